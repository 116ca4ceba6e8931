#!/usr/bin/env bash
# Configures, builds (warnings are errors) and runs the whole test suite.
# build/ is configured exactly as scripts/demo.sh configures it, so either
# reuses what the other built.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
# Tests that need the desktop keychain get a private session bus and an
# unlocked throw-away gnome-keyring; nothing touches the user's own.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  # The program at -O1 with line tables, the sanitizers' usual level; the
  # test-only code unoptimised, which halves its compile time under the
  # sanitizers (the checks themselves do not depend on the level).
  extra=(-DCORV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
         "-DCORV_TEST_OPTIMIZE=-O0;-g0")
fi

cmake -S . -B "$dir" -G Ninja -DCORV_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$dir"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest_cmd=(ctest --test-dir "$PWD/$dir" --output-on-failure -j2 --timeout 300)

if command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  export HOME=$scratch XDG_DATA_HOME=$scratch/.local/share XDG_CACHE_HOME=$scratch/.cache
  export XDG_CONFIG_HOME=$scratch/.config XDG_RUNTIME_DIR=$scratch/run
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  keyring_pass=$(head -c 18 /dev/urandom | base64)
  export CORV_TEST_KEYRING=1
  dbus-run-session -- sh -c 'printf %s "$0" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; shift; exec "$@"' \
    "$keyring_pass" _ "${ctest_cmd[@]}" 2> >(grep -v 'Failed to set fd limit' >&2)
else
  "${ctest_cmd[@]}"
fi
