#!/usr/bin/env bash
# Runs fuzz targets on their seed corpora: run.sh BUILD_DIR RUNS SECONDS [NAME...]
# RUNS caps executions per target (-1: no cap); SECONDS caps time per target (empty or 0: none).
# New inputs go to BUILD_DIR/fuzz/corpus/<name>, crashes to BUILD_DIR/fuzz/artifacts/<name>/,
# the whole log to BUILD_DIR/fuzz/<name>.log; one summary line per target. Exits 1 if any fails.
set -uo pipefail
cd "$(dirname "$0")/.."

build="$1"
runs="${2:--1}"
seconds="${3:-0}"
targets=(broker_envelope hook_helper hook_adapter risk_classifier codex_app_server
         settings_installer remote_payload opencode_rules codex_rollout
         codex_daemon_frames codex_ipc_frames claude_usage_lines)
[ $# -gt 3 ] && targets=("${@:4}")

passed=0
failed=0
for name in "${targets[@]}"; do
  program="$build/bin/${name}_fuzzer"
  work="$build/fuzz/corpus/$name"
  artifacts="$build/fuzz/artifacts/$name"
  log="$build/fuzz/$name.log"
  mkdir -p "$work" "$artifacts"
  options=(-timeout=5 -runs="$runs" -dict=fuzz/json.dict -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ "${seconds:-0}" != 0 ] && options+=(-max_total_time="$seconds")
  start=$SECONDS
  # The first folder receives new inputs; the committed seeds are only read.
  "$program" "${options[@]}" "$work" "fuzz/corpus/$name" >"$log" 2>&1
  status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1)
  echo "fuzz $name: ${executions:-?} executions, ${coverage:-no coverage line}, $((SECONDS - start)) s"
  if [ "$status" -ne 0 ]; then
    echo "fuzz $name FAILED (exit $status); end of $log:"
    tail -n 60 "$log"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
