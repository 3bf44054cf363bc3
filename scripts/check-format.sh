#!/usr/bin/env bash
# Fails when a C++ file of the repository is not formatted by its .clang-format with clang-format
# 14, and names the files; `clang-format-14 -i FILE...` mends them.
#   scripts/check-format.sh [repository folder]
set -euo pipefail
repo="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$repo"
# Each major version of clang-format wraps some lines its own way: the style is held to
# Debian 12's, clang-format 14.
wanted=14
format=
for candidate in "clang-format-$wanted" clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then
    format="$candidate"
    break
  fi
done
if [ -z "$format" ]; then
  echo "check-format: clang-format $wanted is missing: apt-get install clang-format-$wanted" \
    "(scripts/install-deps.sh installs it)" >&2
  exit 1
fi
found="$("$format" --version | sed -nE 's/.*clang-format version ([0-9]+).*/\1/p')"
if [ "$found" != "$wanted" ]; then
  echo "check-format: $format is version ${found:-unknown}, and the style is held to version" \
    "$wanted, which wraps some lines differently: apt-get install clang-format-$wanted (Debian" \
    "12; elsewhere LLVM $wanted's clang-format), then format with clang-format-$wanted -i" >&2
  exit 1
fi
report=$(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 -P "$(nproc)" -n 32 "$format" --dry-run 2>&1 || true)
unformatted=$(grep -- '-Wclang-format-violations' <<<"$report" | cut -d: -f1 | sort -u || true)
if [ -n "$unformatted" ]; then
  printf 'not formatted (%s -i):\n%s\n' "$format" "$unformatted" >&2
  exit 1
fi
if grep -q 'error' <<<"$report"; then
  printf '%s\n' "$report" >&2
  exit 1
fi
echo "check-format: every file formatted"
