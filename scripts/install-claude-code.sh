#!/usr/bin/env bash
# Installs the pinned Claude Code (or the release $ZEMBROL_CLAUDE_CODE_VERSION names) and prints
# the path of its `claude` program.
name=claude-code package=@anthropic-ai/claude-code pinned=2.1.349 program=claude
variable=ZEMBROL_CLAUDE_CODE_VERSION
reports_version() { [[ "$("$1" --version 2>/dev/null)" == "$version "* ]]; }
source "$(dirname "$0")/lib/install-npm-agent.sh"
