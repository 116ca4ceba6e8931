#!/usr/bin/env bash
# Installs what is needed, builds corv and shows it working.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target corv
echo "+ corv version"
./build/corv version
echo "+ corv --help"
./build/corv --help
