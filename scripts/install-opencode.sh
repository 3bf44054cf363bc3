#!/usr/bin/env bash
# Installs the pinned OpenCode from the npm registry into a cache folder outside the source
# tree and prints the path of its `opencode` program. Quiet on success; an installed copy of the
# same version is reused. npm checks each tarball against the registry's integrity hash.
set -euo pipefail

version=1.19.5
cache="${ZEMBROL_AGENT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zembrol-agents}"
prefix="$cache/opencode-$version"
opencode="$prefix/node_modules/.bin/opencode"

# OpenCode writes caches under HOME even for --version: give it a throw-away one.
version_of() {
  local home status=0
  home="$(mktemp -d)"
  HOME="$home" XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= XDG_STATE_HOME= \
    OPENCODE_DISABLE_AUTOUPDATE=1 "$opencode" --version || status=$?
  rm -rf "$home"
  return "$status"
}

installed() {
  [ -x "$opencode" ] && [[ "$(version_of 2>/dev/null)" == "$version"* ]]
}

if ! installed; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-opencode: npm not found; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
  mkdir -p "$cache"
  # Test processes run in parallel: one installs, the others wait and reuse its copy.
  exec 9>"$cache/.opencode-$version.lock"
  flock 9
  if ! installed; then
    staging="$(mktemp -d "$cache/.opencode-$version.XXXXXX")"
    trap 'rm -rf "$staging" "$staging.log"' EXIT
    echo '{"private": true}' >"$staging/package.json"
    if ! npm install --prefix "$staging" --save-exact --no-audit --no-fund \
        --no-update-notifier --loglevel=error "opencode-ai@$version" \
        >"$staging.log" 2>&1; then
      echo "install-opencode: npm install opencode-ai@$version failed:" >&2
      cat "$staging.log" >&2
      exit 1
    fi
    # A half-finished copy left by an interrupted run is replaced whole.
    rm -rf "$prefix"
    mv "$staging" "$prefix"
    if ! installed; then
      echo "install-opencode: $opencode does not report version $version" >&2
      version_of >&2 || true
      cat "$staging.log" >&2
      exit 1
    fi
  fi
fi

echo "$opencode"
