#!/usr/bin/env bash
# Formats the C++ sources with clang-format (.clang-format at the root).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; fails when a file is not formatted
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
if [ "${1:-}" = "--check" ]; then
  mode=(--dry-run --Werror)
fi
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format "${mode[@]}"
