#!/usr/bin/env bash
# Installs the pinned Codex CLI and prints the path of its `codex` program.
name=codex package=@openai/codex version=0.177.3 program=codex
reports_version() { [[ "$("$1" --version 2>/dev/null)" == *" $version" ]]; }
source "$(dirname "$0")/lib/install-npm-agent.sh"
