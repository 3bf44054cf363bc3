#!/usr/bin/env bash
# The layers check on small trees of its own: an include that points up is caught in either
# form, "app/x.h" or <app/x.h>, while system headers in angle brackets (<sys/stat.h>,
# <nlohmann/json.hpp>) and a folder's own headers pass.
#   tests/check_layers_test.sh scripts/check-layers.sh
set -euo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# One case: the include in src/model/x.cpp, and whether the check must refuse it.
expect() {
  local include="$1" refused="$2" tree="$work/$RANDOM$RANDOM" output status
  mkdir -p "$tree/model" "$tree/app"
    printf 'add_library(zembrol_%s x.cpp)\ntarget_link_libraries(zembrol_%s PRIVATE Threads::Threads)\n' \
    model model >"$tree/model/CMakeLists.txt"
  printf 'add_library(zembrol_%s x.cpp)\ntarget_link_libraries(zembrol_%s PUBLIC zembrol_model)\n' \
    app app >"$tree/app/CMakeLists.txt"
  printf '%s\n' "$include" >"$tree/model/x.cpp"
  status=0
  output="$("$check" "$tree" 2>&1)" || status=$?
  if [ "$refused" = yes ] && { [ "$status" = 0 ] || ! grep -q '^model/x.cpp:1 includes app/' <<<"$output"; }; then
    echo "not caught: $include"$'\n'"$output"
    failures=$((failures + 1))
  elif [ "$refused" = no ] && [ "$status" != 0 ]; then
    echo "refused: $include"$'\n'"$output"
    failures=$((failures + 1))
  fi
}

expect '#include "app/app_lifecycle.h"' yes
expect '#include <app/app_lifecycle.h>' yes
expect '#include <sys/stat.h>' no
expect '#include <nlohmann/json.hpp>' no
expect '#include <model/text.h>' no
expect '#include "model/text.h"' no
[ "$failures" = 0 ] && echo "check-layers: every case as expected"
exit "$failures"
