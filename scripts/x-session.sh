#!/usr/bin/env bash
# The one X session the UI tests share: Xvfb on a free display, openbox as the window manager,
# xcompmgr as the compositor (translucent panels) and trayer as the system tray, with a private
# authority cookie.
#   x-session.sh start DIR          starts it and leaves it running; DIR keeps its state
#   x-session.sh start DIR --no-compositor   the same without xcompmgr (what a lean desktop has)
#   x-session.sh exec DIR -- CMD... runs CMD on it (DISPLAY and XAUTHORITY set)
#   x-session.sh stop DIR           ends it
# CTest runs start and stop as the fixture of every test labelled x11.
set -euo pipefail

# shellcheck source=lib/session.sh
source "$(dirname "$0")/lib/session.sh"

stop_session() {
  stop_programs trayer xcompmgr openbox Xvfb
  rm -f "$dir/env"
}

# Ours once a client with our cookie gets in; a server that has exited ends the wait early.
server_up() {
  if ! alive "$2"; then return 0; fi
  DISPLAY="$1" XAUTHORITY="$auth" xprop -root -len 1 RESOURCE_MANAGER >/dev/null 2>&1
}

# Starts a session program and waits until CHECK (a shell command) sees it. A program that
# exits on the way is started again, twice at most; one that never shows ends the session.
#   start_program NAME CHECK COMMAND...
start_program() {
  local name="$1" check="$2" attempt i
  shift 2
  for attempt in 1 2 3; do
    start_detached "$name" "$@"
    for i in $(seq 400); do
      if sh -c "$check" >/dev/null 2>&1; then return 0; fi
      alive "$(cat "$dir/$name.pid")" || break
      sleep 0.05
    done
    alive "$(cat "$dir/$name.pid")" && break  # running but never seen: no use starting another
  done
  echo "x-session: $name did not start:" >&2; cat "$dir/$name.log" >&2; stop_session; exit 1
}

case "$action" in
  start)
    compositor=yes
    case "${3:-}" in
      "") ;;
      --no-compositor) compositor=no ;;
      *) echo "x-session: unknown option ${3}" >&2; exit 2 ;;
    esac
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    stop_session
    auth="$dir/Xauthority"
    cookie="$(mcookie)"
    rm -f "$auth"
    : >"$auth"; chmod 600 "$auth"
    # A free display: tried from a number of our own, since a server of another user or
    # namespace may hold one without a lock file we can see. A display counts as ours once a
    # client with our cookie gets in.
    display=""
    first=$((20 + $$ % 400))
    for number in $(seq "$first" $((first + 30))); do
      [ -e "/tmp/.X$number-lock" ] && continue
      xauth -q -f "$auth" add ":$number" MIT-MAGIC-COOKIE-1 "$cookie"
      setsid Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp -noreset -auth "$auth" \
        </dev/null >"$dir/Xvfb.log" 2>&1 &
      echo $! >"$dir/Xvfb.pid"
      if wait_for server_up ":$number" "$(cat "$dir/Xvfb.pid")" && alive "$(cat "$dir/Xvfb.pid")"; then
        display=":$number"
        break
      fi
      stop_session
    done
    if [ -z "$display" ]; then
      echo "x-session: Xvfb did not start:" >&2; cat "$dir/Xvfb.log" >&2; exit 1
    fi
    export DISPLAY="$display" XAUTHORITY="$auth"
    unset WAYLAND_DISPLAY
    start_program openbox 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' \
      openbox --sm-disable
    if [ "$compositor" = yes ]; then
      start_program xcompmgr 'xwininfo -root -children | grep -q "\"xcompmgr\""' xcompmgr
    fi
    start_program trayer 'xdotool search --classname trayer' \
      trayer --edge top --align right --widthtype request --height 24 \
      --SetDockType true --SetPartialStrut true --transparent false
    printf 'DISPLAY=%s\nXAUTHORITY=%s\n' "$display" "$auth" >"$dir/env"
    echo "x-session: running on $display"
    ;;
  exec)
    unset WAYLAND_DISPLAY
    export XDG_SESSION_TYPE=x11
    exec_in_session "$@"
    ;;
  stop)
    [ -d "$dir" ] && stop_session
    exit 0
    ;;
  *)
    echo "x-session: unknown action $action" >&2
    exit 2
    ;;
esac
