#!/bin/sh
# Runs one test program inside a private session bus with a fresh, unlocked
# secret service, so that tests never touch the user's own keyring.
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/runtime" "$tmp/config"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config"
export TEST_PROGRAM="$1"
shift
exec dbus-run-session -- sh -c 'printf %s testpassword | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$TEST_PROGRAM" "$@"' sh "$@"
