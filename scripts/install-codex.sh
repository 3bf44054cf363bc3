#!/usr/bin/env bash
# Installs the pinned Codex CLI (or the release $ZEMBROL_CODEX_VERSION names) and prints the
# path of its `codex` program.
name=codex package=@openai/codex pinned=0.177.3 program=codex variable=ZEMBROL_CODEX_VERSION
reports_version() { [[ "$("$1" --version 2>/dev/null)" == *" $version" ]]; }
source "$(dirname "$0")/lib/install-npm-agent.sh"
