#!/usr/bin/env bash
# Fails when a C++ file of the repository is not formatted by its .clang-format, and names the
# files; `clang-format -i FILE...` mends them.
#   scripts/check-format.sh [repository folder]
set -euo pipefail
repo="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$repo"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
report=$(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 -P "$(nproc)" -n 32 clang-format --dry-run 2>&1 || true)
unformatted=$(grep -- '-Wclang-format-violations' <<<"$report" | cut -d: -f1 | sort -u || true)
if [ -n "$unformatted" ]; then
  printf 'not formatted (clang-format -i):\n%s\n' "$unformatted" >&2
  exit 1
fi
if grep -q 'error' <<<"$report"; then
  printf '%s\n' "$report" >&2
  exit 1
fi
echo "check-format: every file formatted"
