#!/bin/sh
# Runs one test program inside a private session bus with a fresh, unlocked
# secret service, so that tests never touch the user's own keyring. Ends with
# the program's exit status, leaving neither its folder nor its keyring
# daemon behind.
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/runtime" "$tmp/config" || exit 1
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config"
export TEST_PROGRAM="$1"
shift
# The keyring daemon is the session's own child, known by its process id:
# it is stopped and waited for before the folder goes, so that it neither
# outlives the test nor writes into a removed folder.
dbus-run-session -- sh -c '
printf %s testpassword | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
keyring=$!
status=1
if gdbus wait --session --timeout 30 org.freedesktop.secrets; then
    "$TEST_PROGRAM" "$@"
    status=$?
fi
kill "$keyring"
wait "$keyring"
exit $status' sh "$@"
