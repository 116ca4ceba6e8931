#!/usr/bin/env bash
# Installs what is needed, builds corv and the test vault, and shows corv's
# main job end to end on this machine: a throw-away vault on 127.0.0.1 with
# the demo fixture, a throw-away configuration directory enrolled with the
# vault's Enrollment Token, then discover, get, totp, run and clean. Nothing
# is left running and nothing is written outside one temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The same configuration as scripts/test.sh, so that the tests reuse what
# the demo built.
cmake -S . -B build -G Ninja -DCORV_WERROR=ON >/dev/null
cmake --build build --target corv corv-testvault

corv=$PWD/build/corv
vault=$PWD/build/tests/vault/corv-testvault
work=$(mktemp -d /tmp/corv-demo.XXXXXX)
vault_pid=
cleanup() {
  [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null && wait "$vault_pid" 2>/dev/null
  # The reaper of this throw-away directory would exit by itself within a
  # minute once nothing is left to delete; stop it now.
  pkill -f "__reap $work/config/deliveries" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$vault" --fixture tests/vault/fixtures/demo.json >"$work/vault.out" 2>&1 &
vault_pid=$!
for _ in $(seq 100); do
  grep -q '^enrollment token: ' "$work/vault.out" 2>/dev/null && break
  sleep 0.1
done

export CORVANE_SERVER
CORVANE_SERVER=$(sed -n 's/^base URL: //p' "$work/vault.out")
export CORVANE_CONFIG_DIR=$work/config
# The demo keeps its token and key in files of the throw-away directory, not
# in your desktop keychain.
unset DBUS_SESSION_BUS_ADDRESS

step() { printf '\n$ %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}

step "corv enroll --token -   (the vault's Enrollment Token on stdin)"
sed -n 's/^enrollment token: //p' "$work/vault.out" | "$corv" enroll --token -

step corv discover github.com
"$corv" discover github.com

step corv get github --method password
password=$("$corv" get github --method password)
echo "$password"
[ -n "$password" ] || fail "get printed no password"

step "corv get build-box --identity plain   (an ssh-key: a 0600 file that deletes itself)"
key=$("$corv" get build-box --identity plain)
echo "$key"
ls -l "$key"
[ "$(stat -c %a "$key")" = 600 ] || fail "the key file is not mode 0600"
ssh-keygen -l -f "$key" 2>/dev/null || true

step corv totp mail
"$corv" totp mail

step "corv run github --method api-key -- sh -c 'echo \"token: \$GITHUB_TOKEN\"'   (output masked)"
masked=$("$corv" run github --method api-key -- sh -c 'echo "token: $GITHUB_TOKEN"')
echo "$masked"
[ "$masked" = "token: ███" ] || fail "run did not mask the value"

step corv clean
"$corv" clean
[ ! -e "$key" ] || fail "corv clean left the key file"

echo
echo "demo done: the vault is stopped and $work is removed"
