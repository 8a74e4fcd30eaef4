#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the unit
# tests, then the end-to-end tests against the real binary and real peers.
# Ends with one summary line.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
"$here/scripts/install-deps.sh" || exit 1

preset=${KELVANE_PRESET:-debug}
cmake --preset "$preset" >/dev/null || exit 1
cmake --build "build/$preset" || exit 1

passed=0
failed=0
count() { # suite name, passed, failed
  echo "== $1: $2 passed, $3 failed"
  passed=$((passed + $2))
  failed=$((failed + $3))
}

# Unit tests.
log=$(mktemp)
ctest --preset "$preset" -j2 2>&1 | tee "$log"
total=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2/p' "$log")
bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log")
count unit "$(( ${total:-0} - ${bad:-0} ))" "${bad:-1}"

# End-to-end tests: the real program, one at a time on its fixed port. As
# root they run in a private network namespace: a copy of the program that a
# developer has running on the same port does not get in the way, and
# nothing but loopback is reachable.
export KELVANE_BIN="$here/build/$preset/kelvane-overlay-connector"
isolated=()
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  isolated=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
fi
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  "${isolated[@]}" /usr/bin/python3 -m unittest discover -s tests/e2e -p 'test_*.py' -v 2>&1 | tee "$log"
  ran=$(sed -n 's/^Ran \([0-9]*\) tests\{0,1\}.*/\1/p' "$log")
  bad=$(grep -oE '(failures|errors)=[0-9]+' "$log" | cut -d= -f2 | awk '{s+=$1} END {print s+0}')
  [[ -z $ran ]] && bad=1
  count python-e2e "$(( ${ran:-0} - ${bad:-0} ))" "${bad:-0}"
fi
if compgen -G "tests/e2e/*.test.mjs" >/dev/null; then
  "${isolated[@]}" node --test --test-concurrency=1 tests/e2e/*.test.mjs 2>&1 | tee "$log"
  ok=$(sed -n 's/^# pass \([0-9]*\)/\1/p' "$log")
  bad=$(sed -n 's/^# fail \([0-9]*\)/\1/p' "$log")
  [[ -z $ok ]] && bad=1
  count node-e2e "${ok:-0}" "${bad:-0}"
fi
rm -f "$log"

echo
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
