#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   the formatting check, unit tests (debug), clang-tidy, end-to-end tests against the real
#   program and real peers, the unit tests again under AddressSanitizer+UBSan and under
#   ThreadSanitizer, and each fuzzer for a bounded time.
# Ends with one summary line. KELVANE_QUICK=1 stops after the end-to-end tests.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
"$here/scripts/install-deps.sh" || exit 1

passed=0
failed=0
failing=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Each suite's line says how long it took since the one before, so a slow
# or failing suite is named in the summary at the end of a long log.
SECONDS=0
since=0
count() { # suite, passed, failed
  echo "== $1: $2 passed, $3 failed ($((SECONDS - since)) s)"
  since=$SECONDS
  passed=$((passed + $2))
  failed=$((failed + $3))
  if (($3)); then failing+=("$1"); fi
}

unit() { # preset [name ctest-arguments...]
  local preset=$1 name=unit-$1
  shift
  (($#)) && { name=$1; shift; }
  if ! { cmake --preset "$preset" >/dev/null && cmake --build "build/$preset"; }; then
    count "$name (build)" 0 1
    return
  fi
  ctest --preset "$preset" -j2 "$@" 2>&1 | tee "$log"
  local total bad
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2/p' "$log")
  bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log")
  [[ -z $total ]] && total=1 bad=1
  count "$name" "$((total - bad))" "$bad"
}

# End-to-end tests: the real program, one at a time on its fixed port. As
# root they run in a private network namespace: a copy of the program that a
# developer has running on the same port does not get in the way, and
# nothing but loopback is reachable.
#   e2e NAME BINARY PYTHON-MODULES NODE-FILES...   (modules "": every test_*.py)
# KELVANE_RUNNER runs the binary (wine64); a runner's own servers start
# inside the namespace (scripts/with-wine.sh, or with KELVANE_WINE_DESKTOP
# the tests' own tests/e2e/wine_desktop.py).
e2e() {
  local name=$1 modules=$3
  export KELVANE_BIN=$2
  shift 3
  local isolated=() ran bad ok python=()
  if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null && command -v ip >/dev/null; then
    isolated=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
  fi
  # Desktop runs start their wineserver themselves, after their display.
  [[ ${KELVANE_RUNNER:-} == wine64 && -z ${KELVANE_WINE_DESKTOP:-} ]] &&
    isolated+=("$here/scripts/with-wine.sh")
  if [[ -z $modules ]]; then
    python=(discover -s tests/e2e -p 'test_*.py')
  else
    # shellcheck disable=SC2206  # a list of module names
    python=($modules)
  fi
  if compgen -G "tests/e2e/test_*.py" >/dev/null; then
    PYTHONPATH=tests/e2e "${isolated[@]}" /usr/bin/python3 -m unittest "${python[@]}" -v 2>&1 |
      tee "$log"
    ran=$(sed -n 's/^Ran \([0-9]*\) tests\{0,1\}.*/\1/p' "$log")
    bad=$(grep -oE '(failures|errors)=[0-9]+' "$log" | cut -d= -f2 | awk '{s+=$1} END {print s+0}')
    [[ -z $ran ]] && ran=1 bad=1
    count "$name-python" "$((ran - bad))" "$bad"
  fi
  if (($#)); then
    "${isolated[@]}" node --test --test-concurrency=1 "$@" 2>&1 | tee "$log"
    ok=$(sed -n 's/^# pass \([0-9]*\)/\1/p' "$log")
    bad=$(sed -n 's/^# fail \([0-9]*\)/\1/p' "$log")
    [[ -z $ok ]] && ok=0 bad=1
    count "$name-node" "$ok" "${bad:-0}"
  fi
}

# The Windows program, cross-built: its unit tests, the end-to-end suites
# that need no desktop of Wine's (front door, relay, shared folder, start-up,
# panels with the real OBS Studio) under a private Wine, and those that need
# one (the installer, the tray) on a private Wine desktop
# (tests/e2e/wine_desktop.py starts its own wineserver).
windows() {
  # What users get: the release .exe and its installer, warnings as errors
  # like every build.
  if cmake --preset windows-release >/dev/null && cmake --build build/windows-release; then
    count build-windows-release 1 0
  else
    count build-windows-release 0 1
  fi
  local setup=""
  if cmake --build build/windows-release --target installer; then
    count build-windows-installer 1 0
    setup=$(find "$here/build/windows-release" -maxdepth 1 -name 'kelvane-overlay-connector-*-setup.exe')
  else
    count build-windows-installer 0 1
  fi
  # Signing packs the built program again, with a throw-away certificate and
  # without one.
  python3 -m unittest -v tests/package/test_signing.py 2>&1 | tee "$log"
  local ran bad
  ran=$(sed -n 's/^Ran \([0-9]*\) tests\{0,1\}.*/\1/p' "$log")
  bad=$(grep -oE '(failures|errors)=[0-9]+' "$log" | cut -d= -f2 | awk '{s+=$1} END {print s+0}')
  [[ -z $ran ]] && ran=1 bad=1
  count windows-signing "$((ran - bad))" "$bad"
  # The release: signed with a throw-away certificate, the manifest checked
  # against its schemas and against the setup under Wine.
  python3 -m unittest -v tests/package/test_release.py 2>&1 | tee "$log"
  ran=$(sed -n 's/^Ran \([0-9]*\) tests\{0,1\}.*/\1/p' "$log")
  bad=$(grep -oE '(failures|errors)=[0-9]+' "$log" | cut -d= -f2 | awk '{s+=$1} END {print s+0}')
  [[ -z $ran ]] && ran=1 bad=1
  count release "$((ran - bad))" "$bad"
  if ! { cmake --preset windows >/dev/null && cmake --build build/windows; }; then
    count "windows (build)" 0 1
    return
  fi
  # One prefix for every Wine run here, removed at the end.
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-wine.XXXXXX")
  export WINEPREFIX
  # shellcheck source=scripts/wine-env.sh
  source "$here/scripts/wine-env.sh"
  wine_start
  wine_keep_desktop "$here/build/windows/tests/kelvane-desktop-keeper.exe"
  # Wine now and then fails to start a process at all (a test failing
  # within 0.02 s, before the program printed anything): scripts/wine-test.sh
  # starts such a test again, and only such a test; one that ran and failed
  # fails. Programs run several times slower under Wine, and more so beside
  # the tests' own load: deadlines stretch as for the sanitizers.
  KELVANE_TEST_TIME_SCALE=${KELVANE_TEST_TIME_SCALE:-3} unit windows unit-windows \
    -E '^ShareWatch\.'
  # The watch's own tests wait on the watch alone, and Wine's
  # ReadDirectoryChangesW now and then loses an event on a loaded machine
  # (the 1.5 s refresh finds such a change in use): these, and only these,
  # get a second run.
  KELVANE_TEST_TIME_SCALE=${KELVANE_TEST_TIME_SCALE:-3} unit windows unit-windows-watch \
    -R '^ShareWatch\.' --repeat until-pass:2
  wine_release_desktop
  wine_stop
  export KELVANE_RUNNER=wine64
  e2e e2e-wine "$here/build/windows/kelvane-overlay-connector.exe" \
    "test_http test_relay test_files test_startup" tests/e2e/relay.test.mjs \
    tests/e2e/obs.browser.test.mjs
  rm -rf "${WINEPREFIX:?}"
  unset WINEPREFIX
  # Each run of the desktop harness makes its own prefix.
  KELVANE_WINE_DESKTOP=1 KELVANE_SETUP=$setup e2e e2e-wine-desktop \
    "$here/build/windows/kelvane-overlay-connector.exe" "test_installer test_wine_tray"
  unset KELVANE_RUNNER
}

fuzz() {
  local seconds=${KELVANE_FUZZ_SECONDS:-60}
  if "$here/scripts/fuzz.sh" "$seconds" 2>&1 | tee "$log"; then
    count "fuzz (${seconds}s each)" "$(grep -c '^stat::number_of_executed_units' "$log")" 0
  else
    count "fuzz (${seconds}s each)" 0 "$(grep -c 'FAILED' "$log")"
  fi
}

if "$here/scripts/lint.sh"; then count format 1 0; else count format 0 1; fi
unit debug
# clang-tidy over src/ with the debug build's compile commands (minutes on 2 cores).
if "$here/scripts/lint.sh" --tidy-only build/debug; then count tidy 1 0; else count tidy 0 1; fi
# The optimiser finds warnings that debug builds do not; the release binary
# is what users run. The benchmark programs are built here too, so that they
# keep building.
if cmake --preset release -DKELVANE_BUILD_BENCH=ON >/dev/null && cmake --build build/release; then
  count build-release 1 0
else
  count build-release 0 1
fi
# The Debian package from the release build: its files and fields, then
# installed system-wide, its program run from /usr/bin, and removed again.
# The packaging script names the package on its last line.
if scripts/package-linux.sh 2>&1 | tee "$log"; then
  count package-linux 1 0
  if tests/package/check-deb.sh "$(tail -n 1 "$log")"; then
    count package-check 1 0
  else
    count package-check 0 1
  fi
else
  count package-linux 0 1
fi
e2e e2e "$here/build/debug/kelvane-overlay-connector" "" tests/e2e/*.test.mjs
windows
if [[ ${KELVANE_QUICK:-0} != 1 ]]; then
  # Sanitized code runs several times slower: its test deadlines stretch.
  KELVANE_TEST_TIME_SCALE=${KELVANE_TEST_TIME_SCALE:-3} unit asan
  KELVANE_TEST_TIME_SCALE=${KELVANE_TEST_TIME_SCALE:-3} unit tsan
  fuzz
fi

echo
((${#failing[@]})) && echo "failing suites: ${failing[*]}"
echo "$passed passed, $failed failed in $((SECONDS / 60)) min"
[[ $failed -eq 0 ]]
