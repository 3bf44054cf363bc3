#!/usr/bin/env bash
# How much the idle application costs: the whole program in the tray of a private X session
# (the one the UI tests use), left alone for a while after it settles. Prints the share of one
# core it used and its resident memory. Targets: under 0.5 % and under 80 MB.
#   bench/idle_cpu.sh [build folder] [idle seconds] [settle seconds]
# With ZEMBROL_IDLE_WORKING=1 an agent works throughout: the real helper sends Claude Code's
# "UserPromptSubmit" and no "Stop", so the tray glows (target: under 3 %).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
idle="${2:-60}"
settle="${3:-10}"
app="$build/bin/Zembrol"
[ -x "$app" ] || { echo "build first: $app is missing" >&2; exit 1; }

work="$(mktemp -d)"
session="$work/x-session"
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  "$root/scripts/x-session.sh" stop "$session" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/x-session.sh" start "$session" >/dev/null
mkdir -p "$work/home/.config/Zembrol"
echo '{"setup.completed": true}' >"$work/home/.config/Zembrol/defaults.json"
HOME="$work/home" XDG_DATA_HOME= XDG_CONFIG_HOME= QT_QPA_PLATFORM=xcb \
  "$root/scripts/x-session.sh" exec "$session" -- "$app" >"$work/app.log" 2>&1 &
pid=$!
sleep "$settle"
if [ "${ZEMBROL_IDLE_WORKING:-0}" = 1 ]; then
  echo '{"hook_event_name":"UserPromptSubmit","session_id":"idle-bench","cwd":"/tmp/bench"}' |
    HOME="$work/home" XDG_DATA_HOME= "$build/bin/ZembrolHookHelper" --provider claude
  sleep 1
fi
# The application is the child of the session's exec wrapper, or the wrapper itself.
app_pid="$(pgrep -P "$pid" -f "$app" || echo "$pid")"
ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
hz="$(getconf CLK_TCK)"
before="$(ticks)"
sleep "$idle"
after="$(ticks)"
rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")"
awk -v t="$((after - before))" -v hz="$hz" -v s="$idle" -v rss="$rss_kb" 'BEGIN {
  printf "idle %d s: cpu %.3f %% of one core, rss %.1f MB\n", s, 100 * t / hz / s, rss / 1024 }'
