#!/usr/bin/env bash
# Formatting of every C++ file, and clang-tidy over src/.
#   scripts/lint.sh                     formatting
#   scripts/lint.sh --tidy [BUILD]      formatting, then clang-tidy
#   scripts/lint.sh --tidy-only [BUILD] clang-tidy alone (scripts/test.sh counts
#                                       it as a step of its own)
# clang-tidy reads BUILD's compile database (default build/debug, configured
# here when it has none). clang-tidy-16 comes with scripts/install-deps.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
mode=${1:-}
build=${2:-build/debug}

if [[ $mode != --tidy-only ]]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
  clang-format --dry-run -Werror "${files[@]}"
  echo "format: ${#files[@]} files clean"
fi
if [[ $mode == --tidy || $mode == --tidy-only ]]; then
  if [[ ! -f $build/compile_commands.json ]]; then
    [[ $build == build/debug ]] || { echo "lint: $build has no compile_commands.json" >&2; exit 2; }
    cmake --preset debug >/dev/null
  fi
  # The commands are g++ 12's. clang 16 reads the same library when told the
  # standard by its own name (c++2b), and offers std::expected only at the
  # concepts level libstdc++ 12 asks for, one above its own (as in the fuzz
  # preset).
  run-clang-tidy-16 -p "$build" -quiet -j 2 \
    -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
    "^$here/src/"
fi
