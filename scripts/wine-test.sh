#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest: wine-test.sh WINE
# PROGRAM ARGS... Now and then Wine fails to start a process at all: wine64
# exits with an error a few hundredths of a second after it was called,
# before the program has written anything. That case alone is tried again,
# twice at most; a program that started and failed fails like any other.
# GoogleTest writes its first line before any test runs, so a test program
# that started has always written something.
set -uo pipefail
wine=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  "$wine" "$@" | tee "$out"
  status=${PIPESTATUS[0]}
  if [[ $status -eq 0 || -s $out ]]; then
    exit "$status"
  fi
  echo "wine-test.sh: Wine did not start $1 (attempt $attempt, status $status)" >&2
done
exit "$status"
