#!/usr/bin/env bash
# Installs what is needed, builds corv and the test vault, and shows corv's
# main job end to end on this machine: a throw-away vault on 127.0.0.1 with
# the demo fixture, a throw-away configuration directory enrolled with the
# vault's Enrollment Token, then discover, get, totp, run and clean; then the
# write side: secret set (generated and piped), get of it, a rotation (stage,
# get --staged, promote) and a supervised write the owner approves. Nothing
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

# The write side: the owner (here, the vault's admin interface) grants this
# Agent write access to the payments Target, whose Methods are still empty.
admin=$(sed -n 's/^admin: //p' "$work/vault.out")
field() { python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"; }
agent=$(cat "$work/config/agent")

step "the owner grants this Agent write access to payments   (curl \$ADMIN/grants)"
grant=$(curl -sf -X POST "$admin/grants" \
  -d "{\"agent_id\":\"$agent\",\"target\":\"payments\",\"access\":\"write\"}" | field 'd["id"]')
echo "$grant"

step "corv discover payments.example.com --json   (the Auth Method ids to write to)"
found=$("$corv" discover payments.example.com --json)
echo "$found"
methods='d["matches"][0]["identities"][0]["auth_methods"]'
pw_method=$(field "[m['id'] for m in $methods if m['type'] == 'password'][0]" <<<"$found")
key_method=$(field "[m['id'] for m in $methods if m['type'] == 'api-key'][0]" <<<"$found")

step "corv secret set $pw_method --type password --generate"
pw_secret=$("$corv" secret set "$pw_method" --type password --generate)
echo "$pw_secret"
[[ $pw_secret == sec_* ]] || fail "secret set printed no Secret id"

step "printf <api key> | corv secret set $key_method --type api-key --json"
key_secret=$(printf 'demo-only-sk_live_4eC39HqLyjWDarjtT1zdp7dc' |
  "$corv" secret set "$key_method" --type api-key --json | field 'd["secret_id"]')
echo "$key_secret"

step "corv get payments --method api-key"
[ "$("$corv" get payments --method api-key)" = demo-only-sk_live_4eC39HqLyjWDarjtT1zdp7dc ] ||
  fail "get did not return the API key just written"
echo "(the API key just written, decrypted and verified on this machine)"

step "corv secret stage $pw_secret --generate; corv get payments --method password --staged; corv secret promote $pw_secret"
old=$("$corv" get payments --method password)
"$corv" secret stage "$pw_secret" --generate
staged=$("$corv" get payments --method password --staged)
[ -n "$staged" ] && [ "$staged" != "$old" ] || fail "the staged candidate is not a new value"
[ "$("$corv" get payments --method password)" = "$old" ] || fail "staging changed the live value"
"$corv" secret promote "$pw_secret"
[ "$("$corv" get payments --method password)" = "$staged" ] || fail "promote did not make the candidate live"
echo "(the candidate is live now)"

step "the owner makes the Write Grant supervised; corv secret stage $key_secret waits for the owner's approval"
curl -sf -X POST "$admin/grants/$grant/write" -d '{"supervised":true}' >/dev/null
printf 'demo-only-sk_live_rotated' | "$corv" secret stage "$key_secret" >"$work/stage.out" 2>"$work/stage.err" &
stage_pid=$!
wap=
for _ in $(seq 100); do
  wap=$(curl -sf "$admin/state" |
    field "([w['id'] for w in d['write_approvals'] if w['state'] == 'pending'] or [''])[0]")
  [ -n "$wap" ] && break
  sleep 0.1
done
[ -n "$wap" ] || fail "no Write Approval was filed"
echo "pending Write Approval: $wap — the owner approves it:"
echo "  curl -X POST \$ADMIN/write-approvals/$wap -d '{\"decision\":\"approve\"}'"
curl -sf -X POST "$admin/write-approvals/$wap" -d '{"decision":"approve"}' >/dev/null
wait "$stage_pid" || fail "the supervised stage failed: $(cat "$work/stage.err")"
cat "$work/stage.err" "$work/stage.out"
[ "$("$corv" get payments --method api-key --staged)" = demo-only-sk_live_rotated ] ||
  fail "the approved candidate is not what was staged"
echo "(staged after the owner's approval)"

echo
echo "demo done: the vault is stopped and $work is removed"
