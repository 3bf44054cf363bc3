#!/usr/bin/env bash
# Runs one benchmark program (the arguments) in the test suite's smoke mode, with a temporary
# folder of its own that goes when it ends: runs of other build folders on the same machine
# never share its generated files.
set -euo pipefail
work="$(mktemp -d "${TMPDIR:-/tmp}/zembrol-bench-smoke.XXXXXX")"
trap 'rm -rf "$work"' EXIT
TMPDIR="$work" ZEMBROL_BENCH_SMOKE=1 "$@"
