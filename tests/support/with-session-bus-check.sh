#!/bin/sh
# Checks with-session-bus.sh (its path is the first argument) on a trivial
# program: the program's exit status comes through, and neither the
# wrapper's folder nor the session's keyring daemon outlives it.
own=$(mktemp -d) || exit 1
trap 'rm -rf "$own"' EXIT
mkdir "$own/tmp" || exit 1
TMPDIR="$own/tmp" "$1" sh -c '
dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets >"$1" || exit 1
exit 3' sh "$own/keyring"
status=$?
failed=0
if [ $status -ne 3 ]; then
    echo "exit status $status, not the program's 3"
    failed=1
fi
if [ -n "$(ls -A "$own/tmp")" ]; then
    echo "left behind in its temporary folder:" $(ls -A "$own/tmp")
    failed=1
fi
keyring=$(cat "$own/keyring")
keyring=${keyring##* }
case $keyring:$(ps -o stat= -p "${keyring:-0}") in
:*) echo "the session had no keyring daemon"; failed=1 ;;
*:|*:Z*) ;; # gone (a zombie has ended too)
*) echo "keyring daemon $keyring still runs"; failed=1 ;;
esac
exit $failed
