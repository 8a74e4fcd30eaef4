#!/usr/bin/env bash
# Builds the fuzzers and runs each for a bounded time (default 60 s) over its
# seed corpus. New inputs go to a scratch folder, crashes to build/fuzz/crashes.
# Usage: scripts/fuzz.sh [seconds] [fuzzer ...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(http_head ws_read response_head valid_path json)

# The longest input each fuzzer is given: the head readers past their 1 MiB
# limit, the frame reader past the 16-bit length form.
declare -A max_len=([http_head]=1056768 [response_head]=1056768 [ws_read]=131072)

cmake --preset fuzz >/dev/null
cmake --build build/fuzz
mkdir -p build/fuzz/crashes
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
python3 tests/fuzz/large_seeds.py "$seeds"
# One fuzzer per core at a time: each is single-threaded.
parallel=$(nproc 2>/dev/null || echo 1)
run_one() { # target
  local t=$1 work
  work=$(mktemp -d)
  local corpora=("tests/fuzz/corpus/$t")
  [[ -d $seeds/$t ]] && corpora+=("$seeds/$t")
  # A unit that takes minutes is a hang; seconds are a busy machine.
  "build/fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-16384}" \
    -rss_limit_mb=4096 -timeout=120 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/crashes/$t-" "$work" "${corpora[@]}" \
    > "build/fuzz/$t.log" 2>&1
  local rc=$?
  rm -rf "$work"
  return $rc
}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  { if run_one "$t"; then echo 0; else echo 1; fi >"build/fuzz/$t.status"; } &
done
wait
# Reported in the order given, whatever order they ended in.
status=0
for t in "${targets[@]}"; do
  echo "== fuzz_$t for ${seconds}s (inputs up to ${max_len[$t]:-16384} bytes)"
  if [[ $(cat "build/fuzz/$t.status") != 0 ]]; then
    echo "fuzz_$t FAILED:"
    grep -E 'ERROR|SUMMARY|Test unit written' "build/fuzz/$t.log" | head -20
    status=1
  else
    grep -E '^stat::number_of_executed_units' "build/fuzz/$t.log" || true
  fi
done
exit $status
