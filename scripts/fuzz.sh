#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them from a
# seed corpus made here with the real tools (nothing is kept in the
# repository). The time is a budget for the whole run, shared equally by the
# targets, so that adding a target does not lengthen CI.
#   scripts/fuzz.sh [total-seconds]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-300}
dir=build-fuzz

# libFuzzer needs clang. Clang 16 compiles libstdc++ 12's <expected> but does
# not announce the concepts level that header checks for, so we announce it.
if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "fuzz: clang++-16 not installed; skipping" >&2
  exit 0
fi
# -O1 with line tables: quick to build, and the crash reports keep their lines.
CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCORV_FUZZ=ON -DCORV_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" \
  >/dev/null
e2ee_targets=(fuzz_parse_wrap fuzz_read_writer_signature fuzz_parse_grant_attestation
              fuzz_parse_agent_signature fuzz_parse_create_capability fuzz_parse_create_execution
              fuzz_parse_created_grant fuzz_parse_created_signature)
targets=(fuzz_sshkey_read fuzz_parse_pgp "${e2ee_targets[@]}" fuzz_parse_create_plan
         fuzz_open_retrieval fuzz_parse_url fuzz_decode_write_approval fuzz_seeds)
cmake --build "$dir" --target "${targets[@]}"
# fuzz_seeds only writes the seed corpus; every other target gets a share.
fuzzed=$((${#targets[@]} - 1))
seconds=$((total / fuzzed))
if [ "$seconds" -lt 5 ]; then seconds=5; fi

seeds=$(mktemp -d /tmp/cfz.XXXXXX)
trap 'gpgconf --homedir "$seeds/gnupg" --kill gpg-agent >/dev/null 2>&1 || true; rm -rf "$seeds"' EXIT
mkdir -p "$seeds/ssh" "$seeds/pgp"
if command -v ssh-keygen >/dev/null 2>&1; then
  for t in ed25519 ecdsa; do
    ssh-keygen -q -t "$t" -N '' -f "$seeds/k-$t" -C ''
    { printf '\0'; cat "$seeds/k-$t"; } >"$seeds/ssh/$t"
    # The binary body on its own, for the wrapped mode.
    { printf '\2'; sed '1d;$d' "$seeds/k-$t" | base64 -d; } >"$seeds/ssh/$t-body"
  done
  ssh-keygen -q -t ed25519 -a 1 -N fuzz -f "$seeds/k-enc" -C ''
  { printf '\1'; cat "$seeds/k-enc"; } >"$seeds/ssh/enc"
  ssh-keygen -q -t ecdsa -m PEM -N '' -f "$seeds/k-pem" -C ''
  { printf '\0'; cat "$seeds/k-pem"; } >"$seeds/ssh/pem"
fi
if command -v gpg >/dev/null 2>&1; then
  mkdir -m 700 "$seeds/gnupg"
  g=(gpg --batch --no-tty --homedir "$seeds/gnupg" --pinentry-mode loopback --passphrase '')
  "${g[@]}" --quick-gen-key 'Fuzz <fuzz@example.org>' ed25519 default 1y >/dev/null 2>&1
  { printf '\0'; "${g[@]}" --armor --export-secret-keys 2>/dev/null; } >"$seeds/pgp/plain"
  { printf '\0'; "${g[@]}" --armor --export-secret-subkeys 2>/dev/null; } >"$seeds/pgp/stub"
fi

"$dir/fuzz/fuzz_seeds" "$seeds/e2ee"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Runs one target; a crash fails the script after showing libFuzzer's report.
run() {
  local target=$1 corpus=$2
  shift 2
  mkdir -p "$dir/corpus/$target"
  echo "fuzz: $target for ${seconds}s"
  if ! "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$seeds/$target-" "$@" "$dir/corpus/$target" "$corpus" \
      >"$seeds/$target.log" 2>&1; then
    tail -n 60 "$seeds/$target.log" >&2
    echo "fuzz: $target failed" >&2
    exit 1
  fi
  tail -n 3 "$seeds/$target.log"
}
run fuzz_sshkey_read "$seeds/ssh" -max_len=8192 -dict=fuzz/sshkey.dict
run fuzz_parse_pgp "$seeds/pgp" -max_len=8192 -dict=fuzz/pgp.dict
for target in "${e2ee_targets[@]}"; do
  run "$target" "$seeds/e2ee/$target" -max_len=2100 -use_value_profile=1
done
# A creation plan may be up to 8192 bytes.
run fuzz_parse_create_plan "$seeds/e2ee/fuzz_parse_create_plan" -max_len=8192 -use_value_profile=1
# Long enough for a deeply nested value inside a plausible answer.
run fuzz_open_retrieval "$seeds/e2ee/fuzz_open_retrieval" -max_len=65536 -dict=fuzz/json.dict
mkdir -p "$seeds/url"
printf 'https://user@vault.example:8443/api?q#f' >"$seeds/url/https"
printf 'http://[::ffff:127.0.0.1]:8080/api' >"$seeds/url/mapped"
printf 'HTTP://LocalHost:80' >"$seeds/url/localhost"
run fuzz_parse_url "$seeds/url" -max_len=256
mkdir -p "$seeds/wap"
part='{"secret_id":"sec_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","type":"ssh-key","version":2,"empty":false}'
printf '{"id":"wap_1","state":"pending","expires_at":"2030-01-01T00:00:00Z","intent":{"act":"secret_stage","auth_method_id":"am_1","secret":%s,"passphrase":%s,"passphrase_base":%s,"expires_at":null,"target_id":"tgt_1","target_name":"github"}}' \
  "$part" "$part" "$part" >"$seeds/wap/stage"
printf '{"state":"not_required","intent":{"act":"identity_create","target_id":"tgt_1","identity":{"identity_id":"idn_1","name":"deploy"},"auth_method":{"auth_method_id":"am_1","type":"password","env_name":"PW","secrets":[{"secret_id":"sec_1","type":"password","version":1,"expires_at":null,"approval_required":true,"empty":false}]}}}' \
  >"$seeds/wap/graph"
printf '{"id":"wap_2","state":"approved","intent":{"act":"target_create","matchers":["github.com"],"grant":{"grant_id":"g","access":"write","expires_at":null},"capability_id":"cap_1","plan_sha256":"00"}}' \
  >"$seeds/wap/create"
printf '{"id":"wap_3","state":"denied","reason":"no","intent":{"act":"auth_method_update","auth_method_id":"am_1","env_name":null,"expected_env_name":"OLD"}}' \
  >"$seeds/wap/update"
run fuzz_decode_write_approval "$seeds/wap" -max_len=4096 -dict=fuzz/write_intent.dict
