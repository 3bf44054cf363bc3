#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder on a higher floor ("app/x.h" or
# <app/x.h>), or when a library links one: the arrows of the libraries point down only
# (docs/architecture.md, "Floors"). Folders on one floor do not include or link each other
# either. The folders that link no Qt do not get it through what they link publicly either (a
# header of theirs could then include Qt).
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

# Folders whose libraries carry no Qt to their users.
qt_free=(model hookhelper connectors activity integration)

status=0
for folder in "$src"/*/; do
  name="$(basename "$folder")"
  if [ -z "${floor[$name]+set}" ]; then
    echo "src/$name: a folder without a floor; add it to $(basename "$0")"
    status=1
    continue
  fi
  while IFS=: read -r file line target form; do
    [ "$target" = "$name" ] && continue
    # <folder/...> is a system header unless it names one of ours.
    [ "$form" = "<" ] && [ -z "${floor[$target]+set}" ] && continue
    if [ -z "${floor[$target]+set}" ] || [ "${floor[$target]}" -ge "${floor[$name]}" ]; then
      echo "${file#"$src"/}:$line includes $target/ (floor ${floor[$target]:-none}) from $name/ (floor ${floor[$name]})"
      status=1
    fi
  done < <(grep -rnoE '^#include ["<][a-z_]+/' "$folder" | sed -E 's/#include (["<])([a-z_]+)\/$/\2:\1/')
done
# Each link statement as one line: "folder target item item ...", comments dropped.
links="$(for file in "$src"/*/CMakeLists.txt; do
  name="$(basename "$(dirname "$file")")"
  sed 's/#.*//' "$file" | tr '\n' ' ' | grep -oE 'target_link_libraries\([^)]*\)' |
    sed -E "s/^target_link_libraries\(//; s/\)$//; s/^/$name /"
done)"

# The folder each of our libraries is made in.
declare -A home=()
while IFS=: read -r file target; do
  home[$target]="$(basename "$(dirname "$file")")"
done < <(grep -oE 'add_library\(zembrol_[a-z_]+' "$src"/*/CMakeLists.txt | sed 's/add_library(//')

# Which of our libraries pass Qt on: through a PUBLIC Qt link, or a PUBLIC link to one that does.
declare -A public=() carriesQt=()
while read -r name target items; do
  scope=PUBLIC
  for item in $items; do
    case "$item" in
      PUBLIC | INTERFACE | PRIVATE) scope="$item" ;;
      *)
        if [[ "$item" == zembrol_* ]] && [ -n "${home[$target]+set}" ] && [ -n "${home[$item]+set}" ] &&
          [ "${home[$item]}" != "${home[$target]}" ] &&
          [ "${floor[${home[$item]}]}" -ge "${floor[${home[$target]}]}" ]; then
          echo "src/$name/CMakeLists.txt: $target links $item (src/${home[$item]}/, floor ${floor[${home[$item]}]}) from floor ${floor[${home[$target]}]}"
          status=1
        fi
        if [ "$scope" != PRIVATE ]; then
          [[ "$item" == Qt6::* ]] && carriesQt[$target]=1
          public[$target]+=" $item"
        fi
        ;;
    esac
  done
done <<<"$links"
changed=1
while [ "$changed" = 1 ]; do
  changed=0
  for target in "${!public[@]}"; do
    [ -n "${carriesQt[$target]+set}" ] && continue
    for item in ${public[$target]}; do
      if [ -n "${carriesQt[$item]+set}" ]; then carriesQt[$target]=1; changed=1; break; fi
    done
  done
done
for target in "${!home[@]}"; do
  for name in "${qt_free[@]}"; do
    if [ "${home[$target]}" = "$name" ] && [ -n "${carriesQt[$target]+set}" ]; then
      echo "src/$name/CMakeLists.txt: $target passes Qt on to its users (src/$name/ links no Qt)"
      status=1
    fi
  done
done
exit "$status"
