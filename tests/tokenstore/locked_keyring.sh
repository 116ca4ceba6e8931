#!/bin/sh
# Runs the locked-keychain tests against a private session bus whose keyring
# daemon holds a login collection it was never asked to unlock. Nothing here
# touches the user's own keyring.
set -eu
bin=$1
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing (install-deps.sh installs it)" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/.local/share" XDG_CACHE_HOME="$scratch/.cache"
export XDG_CONFIG_HOME="$scratch/.config" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY CORV_TEST_KEYRING

# First session: create the login collection, unlocked, with one entry in it.
dbus-run-session -- sh -c '
  printf %s throwaway-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  printf %s "stale-token
3" | secret-tool store --label=corvane-test service corvane username agent-token
' 2>/dev/null

# Second session: the daemon starts with that collection locked and nothing
# that could prompt for its password.
CORV_TEST_LOCKED_KEYRING=1 dbus-run-session -- sh -c '
  gnome-keyring-daemon --start --components=secrets >/dev/null
  exec "$0" --gtest_filter="SystemKeyringLocked.*"
' "$bin"
