#!/usr/bin/env bash
# Runs every end-to-end test (label e2e) against the agents' pinned releases or the npm
# registry's newest ones, each installed into its own cache folder by version, and names the
# versions that ran. What a maintainer runs before moving a pin; CI keeps the pinned ones.
#   test-agents.sh BUILD_DIR pinned|latest [JOBS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-}" which="${2:-}" jobs="${3:-2}"
if [ -z "$build" ] || { [ "$which" != pinned ] && [ "$which" != latest ]; }; then
  echo "usage: $0 BUILD_DIR pinned|latest [JOBS]" >&2
  exit 2
fi

agents=(claude-code codex opencode)
declare -A packages=([claude-code]=@anthropic-ai/claude-code [codex]=@openai/codex
                     [opencode]=opencode-ai)
declare -A variables=([claude-code]=ZEMBROL_CLAUDE_CODE_VERSION [codex]=ZEMBROL_CODEX_VERSION
                      [opencode]=ZEMBROL_OPENCODE_VERSION)

for agent in "${agents[@]}"; do
  variable="${variables[$agent]}"
  if [ "$which" = latest ]; then
    # The install script checks the answer's form before it becomes a folder or a spec.
    if ! newest="$(timeout 120 npm view "${packages[$agent]}" version 2>&1)"; then
      echo "test-agents: the npm registry gave no newest release of ${packages[$agent]}:" >&2
      echo "$newest" >&2
      exit 1
    fi
    export "$variable=$newest"
  else
    unset "$variable"
  fi
  "$here/install-$agent.sh" --print-version >/dev/null
done

versions() {
  local agent
  for agent in "${agents[@]}"; do
    printf '  %-12s %s\n' "$agent" "$("$here/install-$agent.sh" --print-version)"
  done
}
echo "test-agents: the end-to-end tests run against the $which releases:"
versions
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L e2e || status=$?
if [ "$status" -eq 0 ]; then
  echo "test-agents: every end-to-end test passed with the $which releases:"
else
  echo "test-agents: end-to-end tests failed with the $which releases:"
fi
versions
exit "$status"
