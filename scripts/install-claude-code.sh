#!/usr/bin/env bash
# Installs the pinned Claude Code from the npm registry into a cache folder outside the source
# tree and prints the path of its `claude` program. Quiet on success; an installed copy of the
# same version is reused. npm checks each tarball against the registry's integrity hash.
set -euo pipefail

version=2.1.348
cache="${ZEMBROL_AGENT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zembrol-agents}"
prefix="$cache/claude-code-$version"
claude="$prefix/node_modules/.bin/claude"

installed() {
  [ -x "$claude" ] && [[ "$("$claude" --version 2>/dev/null)" == "$version "* ]]
}

if ! installed; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-claude-code: npm not found; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
  mkdir -p "$cache"
  # Test processes run in parallel: one installs, the others wait and reuse its copy.
  exec 9>"$cache/.claude-code-$version.lock"
  flock 9
  if ! installed; then
    staging="$(mktemp -d "$cache/.claude-code-$version.XXXXXX")"
    trap 'rm -rf "$staging" "$staging.log"' EXIT
    echo '{"private": true}' >"$staging/package.json"
    if ! npm install --prefix "$staging" --save-exact --no-audit --no-fund \
        --no-update-notifier --loglevel=error "@anthropic-ai/claude-code@$version" \
        >"$staging.log" 2>&1; then
      echo "install-claude-code: npm install @anthropic-ai/claude-code@$version failed:" >&2
      cat "$staging.log" >&2
      exit 1
    fi
    # A half-finished copy left by an interrupted run is replaced whole.
    rm -rf "$prefix"
    mv "$staging" "$prefix"
    if ! installed; then
      echo "install-claude-code: $claude does not report version $version" >&2
      "$claude" --version >&2 || true
      cat "$staging.log" >&2
      exit 1
    fi
  fi
fi

echo "$claude"
