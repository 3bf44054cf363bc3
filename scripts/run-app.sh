#!/usr/bin/env bash
# Starts the application. Without a display it starts a private X session first (Xvfb, openbox
# and trayer with the tray at the top right: scripts/x-session.sh), so the tray icon has a home
# and the broker serves hooks; the session ends when the application does.
set -euo pipefail
app="$1"; shift
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
here="$(cd "$(dirname "$0")" && pwd)"
session="$(mktemp -d)"
trap '"$here/x-session.sh" stop "$session" >/dev/null 2>&1 || true; rm -rf "$session"' EXIT
"$here/x-session.sh" start "$session"
echo "Zembrol runs in a private X session: $(sed -n 's/^DISPLAY=//p' "$session/env")"
"$here/x-session.sh" exec "$session" -- "$app" "$@"
