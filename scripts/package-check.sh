#!/usr/bin/env bash
# Installs corv into a temporary prefix and checks what lands there (binary,
# man page, completions), then builds the Debian package and examines it.
# With --system (CI, as root) it also installs the package with apt-get and
# runs the installed corv.
# usage: scripts/package-check.sh [--system] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
system=0
if [ "${1:-}" = "--system" ]; then
  system=1
  shift
fi
build=${1:-build}

cmake -S . -B "$build" -G Ninja >/dev/null
targets=(corv corv_docs)
if ninja -C "$build" -t query corv-testvault >/dev/null 2>&1; then targets+=(corv-testvault); fi
cmake --build "$build" --target "${targets[@]}"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "+ installed files"
(cd "$prefix" && find . -type f | sort)
"$prefix/bin/corv" version >/dev/null
test -f "$prefix/share/man/man1/corv.1"
test -f "$prefix/share/bash-completion/completions/corv"
test -f "$prefix/share/zsh/vendor-completions/_corv"
test -f "$prefix/share/fish/vendor_completions.d/corv.fish"

if command -v man >/dev/null 2>&1; then
  echo "+ man -l $prefix/share/man/man1/corv.1"
  man -l "$prefix/share/man/man1/corv.1" 2>&1 | sed -n 1,12p
  man -l "$prefix/share/man/man1/corv.1" 2>/dev/null | grep "COMMAND USAGE" >/dev/null
else
  echo "package-check: man not installed, page rendering not checked"
fi

echo "+ bash -c 'source <completion>; complete -p corv'"
bash -c "source '$prefix/share/bash-completion/completions/corv'; complete -p corv"

echo "+ cpack -G DEB"
(cd "$build" && rm -f corv_*.deb && cpack -G DEB >/dev/null)
deb=$(cd "$build" && ls "$PWD"/corv_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
dpkg-deb --field "$deb" Depends | grep gnupg >/dev/null
dpkg-deb --field "$deb" Depends | grep libc6 >/dev/null

if [ "$system" = 1 ]; then
  echo "+ apt-get install $deb"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null
  command -v corv
  corv version
fi
echo "package-check: ok"
