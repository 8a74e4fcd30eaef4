#!/usr/bin/env bash
# Formatting of every C++ file, and clang-tidy over src/ (with --tidy).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files clean"
if [[ ${1:-} == --tidy ]]; then
  # clang 16 understands the C++23 library that g++ 12 ships; the fuzz preset
  # builds with it, so its compile commands serve.
  command -v run-clang-tidy-16 >/dev/null || apt-get install -y -qq clang-tidy-16
  cmake --preset fuzz >/dev/null
  run-clang-tidy-16 -p build/fuzz -quiet 'src/'
fi
