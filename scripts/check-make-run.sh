#!/usr/bin/env bash
# `make run` builds the two programs and the files they read (sounds, icons), never the tests:
# every build step it plans names its targets, and only those.
#   check-make-run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"; build="$2"
plan="$(make -s -n -C "$src" run BUILD_DIR="$build")"
steps="$(grep -E '^cmake --build' <<<"$plan" || true)"
if [ -z "$steps" ]; then
  echo "make run plans no build: $plan" >&2
  exit 1
fi
allowed=" Zembrol ZembrolHookHelper zembrol_sounds zembrol_icons "
while read -r step; do
  targets="${step#*--target}"
  if [ "$targets" = "$step" ]; then
    echo "make run builds everything, the tests too: $step" >&2
    exit 1
  fi
  for target in $targets; do
    if [[ "$allowed" != *" $target "* ]]; then
      echo "make run builds $target" >&2
      exit 1
    fi
  done
done <<<"$steps"
echo "make run builds: ${steps//$'\n'/; }"
