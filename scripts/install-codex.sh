#!/usr/bin/env bash
# Installs the pinned Codex CLI from the npm registry into a cache folder outside the source
# tree and prints the path of its `codex` program. Quiet on success; an installed copy of the
# same version is reused. npm checks each tarball against the registry's integrity hash.
set -euo pipefail

version=0.177.3
cache="${ZEMBROL_AGENT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zembrol-agents}"
prefix="$cache/codex-$version"
codex="$prefix/node_modules/.bin/codex"

installed() {
  [ -x "$codex" ] && [[ "$("$codex" --version 2>/dev/null)" == *" $version" ]]
}

if ! installed; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-codex: npm not found; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
  mkdir -p "$cache"
  # Test processes run in parallel: one installs, the others wait and reuse its copy.
  exec 9>"$cache/.codex-$version.lock"
  flock 9
  if ! installed; then
    staging="$(mktemp -d "$cache/.codex-$version.XXXXXX")"
    trap 'rm -rf "$staging" "$staging.log"' EXIT
    echo '{"private": true}' >"$staging/package.json"
    if ! npm install --prefix "$staging" --save-exact --no-audit --no-fund \
        --no-update-notifier --loglevel=error "@openai/codex@$version" \
        >"$staging.log" 2>&1; then
      echo "install-codex: npm install @openai/codex@$version failed:" >&2
      cat "$staging.log" >&2
      exit 1
    fi
    # A half-finished copy left by an interrupted run is replaced whole.
    rm -rf "$prefix"
    mv "$staging" "$prefix"
    if ! installed; then
      echo "install-codex: $codex does not report version $version" >&2
      "$codex" --version >&2 || true
      cat "$staging.log" >&2
      exit 1
    fi
  fi
fi

echo "$codex"
