#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each for a bounded time,
# starting from a corpus of valid inputs. Fails on the first crash.
#   scripts/fuzz.sh [seconds-per-target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-fuzz/tests/fuzz/fuzz_seeds "$work/corpus"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in fuzz_parse_wrap fuzz_read_writer_signature fuzz_parse_grant_attestation \
              fuzz_parse_agent_signature; do
  mkdir -p "$work/corpus/$target" "$work/artifacts"
  echo "fuzz: $target for ${seconds}s"
  build-fuzz/tests/fuzz/$target -max_total_time="$seconds" -use_value_profile=1 \
    -max_len=2100 -print_final_stats=0 -artifact_prefix="$work/artifacts/$target-" \
    "$work/corpus/$target" 2> "$work/$target.log" || {
      tail -n 60 "$work/$target.log" >&2
      echo "fuzz: $target failed; the crashing input follows in base64" >&2
      base64 "$work/artifacts/$target-"* >&2 || true
      exit 1
    }
  grep -E '^#[0-9]+ +DONE' "$work/$target.log" || tail -n 1 "$work/$target.log"
done
