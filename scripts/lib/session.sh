# shellcheck shell=bash
# What the shared test sessions' scripts (x-session.sh, wayland-session.sh) have in common:
# their arguments, waiting, starting programs detached, ending them by their recorded ids and
# running a command in the session. Sourced with the script's arguments; sets `action` and
# `dir`, the folder that keeps the session's state.

action="${1:-}"
dir="${2:-}"
if [ -z "$action" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR | exec DIR -- COMMAND..." >&2
  exit 2
fi

# Waits up to twenty seconds (a loaded machine is slow to start a server) for a condition
# given as a command.
wait_for() {
  local i
  for i in $(seq 400); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Whether a process still runs (a zombie left for its reaper does not count).
alive() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Ends the named programs an earlier start left, by their recorded ids, and only processes that
# still run the program we started (an id may have been reused since): all asked at once, then
# waited for.
stop_programs() {
  local name pid pids=()
  for name in "$@"; do
    [ -f "$dir/$name.pid" ] || continue
    pid="$(cat "$dir/$name.pid")"
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "$name"; then
      kill "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
    rm -f "$dir/$name.pid"
  done
  for pid in "${pids[@]}"; do
    local i
    for i in $(seq 100); do alive "$pid" || break; sleep 0.05; done
    if alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
  done
}

# Starts a program in its own session with no tie to our output, so the test runner does not
# wait for it; records its id.
start_detached() {
  local name="$1"; shift
  setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

# `exec DIR -- COMMAND...`: runs the command with the variables the start wrote to DIR/env.
exec_in_session() {
  shift 2
  [ "${1:-}" = "--" ] && shift
  if [ ! -f "$dir/env" ]; then
    echo "$(basename "$0" .sh): no session in $dir (run: $0 start $dir)" >&2
    exit 1
  fi
  local line
  while IFS= read -r line; do export "${line?}"; done <"$dir/env"
  exec "$@"
}
