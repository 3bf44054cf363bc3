#!/usr/bin/env bash
# What the application costs while nothing happens: the whole program in the tray of a private X
# session (the one the UI tests use), left alone for a while after it settles. Each case prints
# the share of one core it used, its wake-ups a second (voluntary and involuntary context switches
# of all its threads) and its resident memory; the processes it starts count too (finished
# children through their CPU time; a child that lives under a second can miss its wake-ups).
#   idle             set up fresh, nothing running. Targets: under 0.5 %, under 80 MB.
#   one waiting      a real helper's PermissionRequest held open, measured twice: while its card
#                    is shown (the glow bright and pulsing), then once the card has folded away
#                    into the pulsing corner pill. Targets: under 2 %, under 100 wake-ups a second.
#   sixteen waiting  the same with sixteen requests. Target: under 4 %.
#   observers on     the session observers on, over a HOME holding fresh Codex session files,
#                    Claude Code transcripts and an OpenCode database.
#   connect          "Connect your agents" open (a second start shows it), nothing else
#                    happening. Target: under 1 %.
#   diagnostics      Gesture Diagnostics open (pressed on that window: four Tabs and Space), first
#                    with "Connect your agents" still open, then alone once Return closed it.
#                    Target: under 1 % alone. Its event history gains a row every 3 s, up to
#                    200: settle 600 s for a full one.
# ZEMBROL_IDLE_CASES picks cases ("idle one sixteen observers connect diagnostics", the default). With
# ZEMBROL_IDLE_WORKING=1 an agent works throughout every case: the real helper sends Claude
# Code's "UserPromptSubmit" and no "Stop", so the tray glows (target: under 3 %).
# Where it may (root, or user namespaces), the run has a process namespace of its own, so that
# agents and their servers running elsewhere on the machine (which the application would find in
# /proc and watch) do not count; ZEMBROL_IDLE_SHARED_PIDS=1 runs it among them.
# With ZEMBROL_BENCH_SMOKE=1 (the test suite's smoke run) every window lasts a second, the card
# is not waited for to fold, the cases are "idle one observers", and a request that did not
# become pending (or a window that did not open) fails the run: it checks that the script still
# works, not the figures.
#   bench/idle_cpu.sh [build folder] [idle seconds] [settle seconds]
set -euo pipefail
smoke="${ZEMBROL_BENCH_SMOKE:-0}"
[ "$smoke" = 0 ] && smoke= || smoke=1
if [ "${ZEMBROL_IDLE_SHARED_PIDS:-0}" != 1 ] && [ -z "${ZEMBROL_IDLE_IN_NAMESPACE:-}" ]; then
  for how in "" "--map-current-user"; do
    # shellcheck disable=SC2086
    if unshare --pid --fork --mount-proc $how true 2>/dev/null; then
      export ZEMBROL_IDLE_IN_NAMESPACE=1
      # shellcheck disable=SC2086
      exec unshare --pid --fork --mount-proc $how "$0" "$@"
    fi
  done
  echo "(no process namespace of its own: agents running on this machine count)" >&2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
idle="${2:-${smoke:+1}}"
idle="${idle:-60}"
settle="${3:-${smoke:+2}}"
settle="${settle:-10}"
all_cases="idle one sixteen observers connect diagnostics"
[ -n "$smoke" ] && all_cases="idle one observers connect diagnostics"
cases="${ZEMBROL_IDLE_CASES:-$all_cases}"
app="$build/bin/Zembrol"
helper="$build/bin/ZembrolHookHelper"
[ -x "$app" ] && [ -x "$helper" ] || { echo "build first: $app or $helper is missing" >&2; exit 1; }
# The card folds away after 20 s without the pointer near it.
card_shown=15
card_folds=20
if [ -n "$smoke" ]; then
  card_shown=1
  card_folds=$((card_shown - 1))
fi

work="$(mktemp -d)"
session="$work/x-session"
waiters=()
stop_waiters() {
  local w
  for w in "${waiters[@]}"; do kill "$w" 2>/dev/null || true; done
  for w in "${waiters[@]}"; do wait "$w" 2>/dev/null || true; done
  waiters=()
}
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "${toucher:-}" ] && kill "$toucher" 2>/dev/null || true
  stop_waiters
  "$root/scripts/x-session.sh" stop "$session" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/x-session.sh" start "$session" >/dev/null

# The application and every process below it.
process_tree() {
  local queue=("$1") next
  while [ "${#queue[@]}" -gt 0 ]; do
    next="${queue[0]}"
    queue=("${queue[@]:1}")
    [ -d "/proc/$next" ] || continue
    echo "$next"
    while read -r child; do queue+=("$child"); done < <(pgrep -P "$next" || true)
  done
}

# One line per thread of the tree: "t<tid> <context switches>", and one per process:
# "p<pid> <utime + stime + cutime + cstime>" (children it waited for count too).
sample() {
  local p
  for p in $(process_tree "$1"); do
    awk -v pid="$p" '{ print "p" pid, $14 + $15 + $16 + $17 }' "/proc/$p/stat" 2>/dev/null || true
    # grep, not awk, over the files: a thread may end between the listing and the read.
    grep -H ctxt_switches "/proc/$p"/task/*/status 2>/dev/null |
      awk -F '[/:]' '{ n[$5] += $NF } END { for (t in n) print "t" t, n[t] }' || true
  done
}

# Samples the tree rooted at $1 once a second for $2 seconds and prints "cpu% wakeups/s":
# what each thread and process did between its first and last sample, from zero for those
# that began during the window (a thread that ends loses at most its last second).
measure_window() {
  local root_pid="$1" seconds="$2" samples="$work/samples" i
  : >"$samples"
  sample "$root_pid" | sed 's/^/0 /' >>"$samples"
  for i in $(seq 1 "$seconds"); do
    sleep 1
    sample "$root_pid" | sed "s/^/$i /" >>"$samples"
  done
  awk -v hz="$(getconf CLK_TCK)" -v s="$seconds" '
    { if (!($2 in first)) first[$2] = ($1 == 0) ? $3 : 0; last[$2] = $3 }
    END {
      for (k in last) {
        d = last[k] - first[k]
        if (d < 0) d = 0
        if (k ~ /^p/) ticks += d; else switches += d
      }
      printf "%.3f %.1f\n", 100 * ticks / hz / s, switches / s
    }' "$samples"
}

report() {
  local label="$1" seconds="$2" figures="$3" app_pid="$4" rss_kb
  rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")"
  awk -v f="$figures" -v rss="$rss_kb" -v label="$label" -v s="$seconds" 'BEGIN {
    split(f, v, " ")
    printf "%s: %d s: cpu %.3f %% of one core, %.1f wake-ups/s, rss %.1f MB\n", label, s, v[1], v[2], rss / 1024 }'
}

# Parks $3 permission requests through real helpers (HOME $1, label $2 for the ids).
park_requests() {
  local home="$1" label="$2" count="$3" n
  for n in $(seq 1 "$count"); do
    printf '{"hook_event_name":"PermissionRequest","session_id":"idle-%s-%d","tool_name":"Bash","tool_use_id":"toolu_idle_%s_%d","tool_input":{"command":"ls -la /tmp/bench/%d"},"cwd":"/tmp/bench"}' \
      "$label" "$n" "$label" "$n" "$n" |
      HOME="$home" XDG_DATA_HOME= "$helper" --provider claude >/dev/null 2>&1 &
    waiters+=($!)
  done
}

# xdotool on the session.
xdo() { "$root/scripts/x-session.sh" exec "$session" -- xdotool "$@"; }

# Waits up to 20 s until a shown window is titled $1 (or, with "gone", until none is).
wait_window() {
  local title="$1" want="${2:-shown}" i
  for i in $(seq 200); do
    if xdo search --onlyvisible --name "^$title\$" >/dev/null 2>&1; then
      [ "$want" = shown ] && return 0
    else
      [ "$want" = gone ] && return 0
    fi
    sleep 0.1
  done
  echo "  (the window \"$title\" is not $want)" >&2
  return 1
}

# Opens what the case $1 measures in the application of HOME $2: "connect" asks a second start
# to show the setup window; "diagnostics" then presses its Gesture Diagnostics button.
open_windows() {
  local what="$1" home="$2" window
  HOME="$home" XDG_DATA_HOME= XDG_CONFIG_HOME= QT_QPA_PLATFORM=xcb \
    "$root/scripts/x-session.sh" exec "$session" -- "$app" >/dev/null 2>&1 || return 1
  wait_window "Connect your agents" || return 1
  [ "$what" = diagnostics ] || return 0
  window="$(xdo search --onlyvisible --name "^Connect your agents\$" | head -1)"
  xdo windowactivate --sync "$window" >/dev/null 2>&1 || true
  # The footer's buttons come first in the focus chain: Check connection, then this one.
  xdo key --delay 150 Tab Tab Tab Tab space
  wait_window "Zembrol Gesture Diagnostics"
}

# Closes "Connect your agents" with Return (its Done).
close_setup() {
  local window
  window="$(xdo search --onlyvisible --name "^Connect your agents\$" | head -1)"
  xdo windowactivate --sync "$window" >/dev/null 2>&1 || true
  xdo key Return
  wait_window "Connect your agents" gone
}

# One run: the HOME folder $1 (made ready by the caller), label $2, $3 requests waiting, $4 the
# windows open ("connect" or "diagnostics"; none by default).
run_case() {
  local home="$1" label="$2" waiting="${3:-0}" windows="${4:-}"
  HOME="$home" XDG_DATA_HOME= XDG_CONFIG_HOME= QT_QPA_PLATFORM=xcb \
    "$root/scripts/x-session.sh" exec "$session" -- "$app" >"$work/app-${label// /-}.log" 2>&1 &
  pid=$!
  sleep "$settle"
  if [ "${ZEMBROL_IDLE_WORKING:-0}" = 1 ]; then
    echo '{"hook_event_name":"UserPromptSubmit","session_id":"idle-bench","cwd":"/tmp/bench"}' |
      HOME="$home" XDG_DATA_HOME= "$helper" --provider claude
    sleep 1
  fi
  # The application is the child of the session's exec wrapper, or the wrapper itself.
  local app_pid figures
  app_pid="$(pgrep -P "$pid" -f "$app" || echo "$pid")"
  if [ -n "$windows" ] && ! open_windows "$windows" "$home"; then
    [ -z "$smoke" ] || { cat "$work/app-${label// /-}.log" >&2; exit 1; }
  fi
  if [ "$windows" = diagnostics ]; then
    figures="$(measure_window "$app_pid" "$idle")"
    report "$label, with Connect your agents" "$idle" "$figures" "$app_pid"
    if ! close_setup; then
      [ -z "$smoke" ] || exit 1
    fi
    sleep 1
    figures="$(measure_window "$app_pid" "$idle")"
    report "$label, alone" "$idle" "$figures" "$app_pid"
  elif [ "$waiting" -gt 0 ]; then
    park_requests "$home" "${label%% *}" "$waiting"
    sleep 2
    figures="$(measure_window "$app_pid" "$card_shown")"
    report "$label, card shown" "$card_shown" "$figures" "$app_pid"
    sleep $((card_folds + 3 - 2 - card_shown))
    figures="$(measure_window "$app_pid" "$idle")"
    report "$label, card folded into the pill" "$idle" "$figures" "$app_pid"
    if [ "$(grep -c 'request pending' "$work/app-${label// /-}.log")" -ne "$waiting" ]; then
      echo "  (not every request was pending: see the log)" >&2
      [ -z "$smoke" ] || { cat "$work/app-${label// /-}.log" >&2; exit 1; }
    fi
  else
    figures="$(measure_window "$app_pid" "$idle")"
    report "$label" "$idle" "$figures" "$app_pid"
  fi
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  pid=
  stop_waiters
}

plain="$work/home"
mkdir -p "$plain/.config/Zembrol"
echo '{"setup.completed": true, "inputMonitoring.reminded": true}' >"$plain/.config/Zembrol/defaults.json"
for c in $cases; do
  case "$c" in
    idle) run_case "$plain" "idle" ;;
    one) run_case "$plain" "one waiting" 1 ;;
    sixteen) run_case "$plain" "sixteen waiting" 16 ;;
    connect) run_case "$plain" "Connect your agents open" 0 connect ;;
    diagnostics) run_case "$plain" "Gesture Diagnostics open" 0 diagnostics ;;
  esac
done

case " $cases " in *" observers "*) ;; *) exit 0 ;; esac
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
run_case "$busy" "observers on"
kill "$toucher" 2>/dev/null || true
