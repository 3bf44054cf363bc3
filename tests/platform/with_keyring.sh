#!/bin/sh
# Runs a test program in a temporary HOME on a private session bus of its own:
#   with_keyring.sh keyring PROGRAM ARGS...  a gnome-keyring unlocked by a throw-away password
#   with_keyring.sh none PROGRAM ARGS...     a bus on which no keyring runs or can be started
# Fails (never skips) when gnome-keyring or dbus is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
shift

if [ "$mode" = inside ]; then
  # On the private bus: a non-empty password, or the daemon looks for a prompter on a display.
  printf '%s' "zembrol-test-password" |
    gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  exec "$@"
fi

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache" XDG_RUNTIME_DIR="$root/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS

case $mode in
  keyring) dbus-run-session -- "$0" inside "$@" ;;
  none) dbus-run-session --config-file="$here/bus_without_services.conf" -- "$@" ;;
  *) echo "with_keyring.sh: unknown mode $mode" >&2; exit 2 ;;
esac
