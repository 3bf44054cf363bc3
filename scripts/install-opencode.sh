#!/usr/bin/env bash
# Installs the pinned OpenCode (or the release $ZEMBROL_OPENCODE_VERSION names) and prints the
# path of its `opencode` program.
name=opencode package=opencode-ai pinned=1.19.5 program=opencode variable=ZEMBROL_OPENCODE_VERSION
# OpenCode writes caches under HOME even for --version: give it a throw-away one.
reports_version() {
  local home reported
  home="$(mktemp -d)"
  reported="$(HOME="$home" XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= XDG_STATE_HOME= \
    OPENCODE_DISABLE_AUTOUPDATE=1 "$1" --version 2>/dev/null || true)"
  rm -rf "$home"
  [[ "$reported" == "$version"* ]]
}
source "$(dirname "$0")/lib/install-npm-agent.sh"
