#!/usr/bin/env bash
# Starts the application; without a display it runs under Xvfb so the broker still serves hooks.
set -euo pipefail
app="$1"; shift
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
exec xvfb-run -a "$app" "$@"
