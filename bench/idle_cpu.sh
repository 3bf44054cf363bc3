#!/usr/bin/env bash
# How much the idle application costs: the whole program in the tray of a private X session
# (the one the UI tests use), left alone for a while after it settles. Prints the share of one
# core it used (its finished children, such as lsof, included) and its resident memory, first
# as set up fresh, then with the session observers on over a HOME holding fresh Codex session
# files, Claude Code transcripts and an OpenCode database. Targets: under 0.5 % and under 80 MB.
# With ZEMBROL_IDLE_WORKING=1 an agent works throughout: the real helper sends Claude Code's
# "UserPromptSubmit" and no "Stop", so the tray glows (target: under 3 %). With
# ZEMBROL_IDLE_WAITING=1 an agent waits for the user throughout instead: a real helper's
# PermissionRequest is held open, so its glow is bright and pulses (same target).
#   bench/idle_cpu.sh [build folder] [idle seconds] [settle seconds]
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
  [ -n "${toucher:-}" ] && kill "$toucher" 2>/dev/null || true
  [ -n "${waiter:-}" ] && kill "$waiter" 2>/dev/null || true
  "$root/scripts/x-session.sh" stop "$session" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/x-session.sh" start "$session" >/dev/null

# One idle run: the HOME folder $1 (made ready by the caller), label $2.
measure() {
  local home="$1" label="$2"
  HOME="$home" XDG_DATA_HOME= XDG_CONFIG_HOME= QT_QPA_PLATFORM=xcb \
    "$root/scripts/x-session.sh" exec "$session" -- "$app" >"$work/app-$label.log" 2>&1 &
  pid=$!
  sleep "$settle"
  if [ "${ZEMBROL_IDLE_WORKING:-0}" = 1 ]; then
    echo '{"hook_event_name":"UserPromptSubmit","session_id":"idle-bench","cwd":"/tmp/bench"}' |
      HOME="$home" XDG_DATA_HOME= "$build/bin/ZembrolHookHelper" --provider claude
    sleep 1
  fi
  if [ "${ZEMBROL_IDLE_WAITING:-0}" = 1 ]; then
    # Held open until the run ends; the card it opens folds away on its own.
    ( echo '{"hook_event_name":"PermissionRequest","session_id":"idle-bench","tool_name":"Bash","tool_use_id":"toolu_idle","tool_input":{"command":"ls"},"cwd":"/tmp/bench"}';
      sleep $((idle + 30)) ) |
      HOME="$home" XDG_DATA_HOME= "$build/bin/ZembrolHookHelper" --provider claude >/dev/null 2>&1 &
    waiter=$!
    sleep 1
  fi
  # The application is the child of the session's exec wrapper, or the wrapper itself.
  local app_pid
  app_pid="$(pgrep -P "$pid" -f "$app" || echo "$pid")"
  # utime + stime + cutime + cstime: children the application waited for count too.
  ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$app_pid/stat"; }
  local hz before after rss_kb
  hz="$(getconf CLK_TCK)"
  before="$(ticks)"
  sleep "$idle"
  after="$(ticks)"
  rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")"
  awk -v t="$((after - before))" -v hz="$hz" -v s="$idle" -v rss="$rss_kb" -v label="$label" 'BEGIN {
    printf "%s: idle %d s: cpu %.3f %% of one core, rss %.1f MB\n", label, s, 100 * t / hz / s, rss / 1024 }'
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  pid=
  if [ -n "${waiter:-}" ]; then kill "$waiter" 2>/dev/null || true; waiter=; fi
}

plain="$work/home"
mkdir -p "$plain/.config/Zembrol"
echo '{"setup.completed": true, "inputMonitoring.reminded": true}' >"$plain/.config/Zembrol/defaults.json"
measure "$plain" "fresh"

# The observers on, over files the agents wrote a moment ago (and keep touching).
busy="$work/home-observed"
mkdir -p "$busy/.config/Zembrol" "$busy/.codex/sessions/2026/12/16" "$busy/.claude/projects/-w-app" \
  "$busy/.local/share/opencode"
echo '{"setup.completed": true, "inputMonitoring.reminded": true, "integrations.observeCodex": true, "integrations.glowForPlainChats": true}' \
  >"$busy/.config/Zembrol/defaults.json"
for n in 1 2 3; do
  {
    echo '{"timestamp":"2026-12-16T10:00:00.000Z","type":"session_meta","payload":{"id":"s'$n'","cwd":"/w/app"}}'
    for i in $(seq 1 2000); do
      echo '{"timestamp":"2026-12-16T10:00:00.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"line '$i' of a long answer"}]}}'
    done
  } >"$busy/.codex/sessions/2026/12/16/rollout-2026-12-16T10-00-00-s$n.jsonl"
  for i in $(seq 1 2000); do
    echo '{"type":"assistant","sessionId":"c'$n'","message":{"role":"assistant","stop_reason":"tool_use","content":[]}}'
  done >"$busy/.claude/projects/-w-app/c$n.jsonl"
done
sqlite3 "$busy/.local/share/opencode/opencode.db" \
  "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, time_updated INTEGER);
   INSERT INTO session VALUES ('ses_1', 'idle', 0);"
# Keep the files fresh while the run lasts, as agents at work would.
( while sleep 5; do touch "$busy"/.codex/sessions/2026/12/16/*.jsonl "$busy"/.claude/projects/-w-app/*.jsonl; done ) &
toucher=$!
measure "$busy" "observers on"
kill "$toucher" 2>/dev/null || true
