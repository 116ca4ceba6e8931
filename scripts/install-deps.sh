#!/usr/bin/env bash
# Installs every Debian package corv needs to build, test and run.
# Idempotent; run as root or with sudo available. Debian 12.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-format
  # libraries
  libssl-dev openssl ca-certificates libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  librnp-dev libbotan-2-dev libutf8proc-dev libsecret-1-dev libcpp-httplib-dev
  # tests and benchmarks (and Unicode's normalisation data, read compressed at test time)
  libgtest-dev libgmock-dev libbenchmark-dev python3 unicode-data libbz2-dev
  # the shells the generated completions are tested in (bash is always there), and man
  zsh fish man-db
  # fuzzing (libFuzzer)
  clang-16 libclang-rt-16-dev
  # run time, and the real tools the tests talk to
  gnupg openssh-client dbus gnome-keyring libsecret-tools
  # pkill (stops the reapers of throw-away directories), curl (the floor of a request in bench/)
  procps curl
)

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: run as root or install sudo" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
