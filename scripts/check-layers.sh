#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder on a higher floor: the arrows of
# the libraries point down only (docs/architecture.md, "Folders"). Folders on one floor do not
# include each other either.
#   scripts/check-layers.sh [src folder]
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)/src}"

declare -A floor=(
  [model]=0
  [platform]=1
  [connectors]=2 [activity]=2 [remote]=2
  [integration]=3 [shell]=3
  [hud]=4 [hookhelper]=4
  [approval]=5
  [windows]=6
  [app]=7
)

status=0
for folder in "$src"/*/; do
  name="$(basename "$folder")"
  if [ -z "${floor[$name]+set}" ]; then
    echo "src/$name: a folder without a floor; add it to $(basename "$0")"
    status=1
    continue
  fi
  while IFS=: read -r file line target; do
    [ "$target" = "$name" ] && continue
    if [ -z "${floor[$target]+set}" ] || [ "${floor[$target]}" -ge "${floor[$name]}" ]; then
      echo "${file#"$src"/}:$line includes $target/ (floor ${floor[$target]:-none}) from $name/ (floor ${floor[$name]})"
      status=1
    fi
  done < <(grep -rnoE '^#include "[a-z_]+/' "$folder" | sed -E 's/#include "([a-z_]+)\/$/\1/')
done
exit "$status"
