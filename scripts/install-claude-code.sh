#!/usr/bin/env bash
# Installs the pinned Claude Code and prints the path of its `claude` program.
name=claude-code package=@anthropic-ai/claude-code version=2.1.348 program=claude
reports_version() { [[ "$("$1" --version 2>/dev/null)" == "$version "* ]]; }
source "$(dirname "$0")/lib/install-npm-agent.sh"
