#!/usr/bin/env bash
# The headless Wayland desktop the Wayland tests share: weston with its headless backend, a
# 1280x800 output and XWayland (started by weston on the first X client), in a private runtime
# folder. XWayland there has no pointer of its own: move it with XTEST's relative motion
# (`xdotool mousemove_relative`), since xdotool's absolute move is a warp, which it cannot do.
#   wayland-session.sh start DIR          starts it and leaves it running; DIR keeps its state
#   wayland-session.sh exec DIR -- CMD... runs CMD on it (WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
#                                         DISPLAY, XWayland's, set)
#   wayland-session.sh stop DIR           ends it
# CTest runs start and stop as the fixture of every test labelled wayland.
set -euo pipefail

# shellcheck source=lib/session.sh
source "$(dirname "$0")/lib/session.sh"

stop_session() {
  # weston ends its XWayland and its own clients as it goes.
  stop_programs weston
  rm -f "$dir/env"
}

# The X display weston's XWayland listens on, once weston has said it.
xwayland_display() {
  sed -n 's/.*xserver listening on display \(:[0-9]\+\).*/\1/p' "$dir/weston.log" | head -n 1
}

case "$action" in
  start)
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    stop_session
    runtime="$dir/runtime"
    rm -rf "$runtime"
    mkdir -m 700 "$runtime"
    socket="zembrol-wayland-$$"
    start_detached weston env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$runtime" \
      weston --backend=headless-backend.so --xwayland --socket="$socket" --width=1280 \
      --height=800 --idle-time=0
    pid="$(cat "$dir/weston.pid")"
    up() { alive "$pid" && [ -S "$runtime/$socket" ] && [ -n "$(xwayland_display)" ]; }
    if ! wait_for up; then
      echo "wayland-session: weston did not start:" >&2; cat "$dir/weston.log" >&2
      stop_session; exit 1
    fi
    display="$(xwayland_display)"
    # The first X client starts XWayland.
    if ! wait_for env DISPLAY="$display" xprop -root -len 1 RESOURCE_MANAGER; then
      echo "wayland-session: XWayland did not start on $display:" >&2; cat "$dir/weston.log" >&2
      stop_session; exit 1
    fi
    printf 'WAYLAND_DISPLAY=%s\nXDG_RUNTIME_DIR=%s\nDISPLAY=%s\n' "$socket" "$runtime" \
      "$display" >"$dir/env"
    echo "wayland-session: weston on $socket, XWayland on $display"
    ;;
  exec)
    unset XAUTHORITY
    export XDG_SESSION_TYPE=wayland
    exec_in_session "$@"
    ;;
  stop)
    [ -d "$dir" ] && stop_session
    exit 0
    ;;
  *)
    echo "wayland-session: unknown action $action" >&2
    exit 2
    ;;
esac
