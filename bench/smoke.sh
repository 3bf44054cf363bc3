#!/usr/bin/env bash
# Runs one benchmark program (the arguments) in the test suite's smoke mode, with a temporary
# folder of its own that goes when it ends: runs of other build folders on the same machine
# never share its generated files.
# smoke.sh --report-check CHECKER PROGRAM ARGS...: a Google Benchmark program, asked for the
# library's JSON report on standard output (--benchmark_format) and in a file (--benchmark_out);
# CHECKER (report_check --check) then reads both.
set -euo pipefail
work="$(mktemp -d "${TMPDIR:-/tmp}/zembrol-bench-smoke.XXXXXX")"
trap 'rm -rf "$work"' EXIT
if [ "${1:-}" = --report-check ]; then
  check="$2"
  shift 2
  TMPDIR="$work" ZEMBROL_BENCH_SMOKE=1 "$@" --benchmark_format=json \
    --benchmark_out="$work/report-file.json" --benchmark_out_format=json >"$work/report.json"
  cat "$work/report.json"
  "$check" --check "$work/report.json" "$work/report-file.json"
  exit
fi
TMPDIR="$work" ZEMBROL_BENCH_SMOKE=1 "$@"
