#!/usr/bin/env bash
# Checks the Debian package the way a user gets it: its files and control
# fields, then installed with dpkg, the installed program started headless
# and asked for its status page, its tray half loaded from the installed
# folder, and the package removed again (also when a check fails).
#   tests/package/check-deb.sh dist/kelvane-overlay-connector_<version>_<arch>.deb
# The package is installed system-wide: this needs root, or sudo without a
# password. Run as root, the program runs in a private network namespace, so
# a copy already serving port 4456 on this machine does not get in the way.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
name=kelvane-overlay-connector
version=$(sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
private=/usr/lib/$name
installed_files=(
  "/usr/bin/$name" "$private/$name" "$private/$name-gtk.so"
  "/usr/share/applications/$name.desktop" "/usr/share/icons/hicolor/scalable/apps/$name.svg"
)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

# The installed program, run inside the namespace (see the end): headless it
# answers GET / and ends well on SIGTERM (status 0, a stop line); in tray
# mode it loads the GTK plugin from its own folder, which then finds no
# display (a loopback address where nothing listens).
run_installed() {
  local program code status=0
  # Globals: the EXIT trap needs them after a failure, and after the return.
  home=$(mktemp -d)
  pid=""
  # A failed check leaves no program running.
  trap '[[ -z $pid ]] || kill -KILL "$pid" 2>/dev/null; rm -rf "$home"' EXIT
  local clean=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config")
  program=$("${clean[@]}" sh -c "command -v $name") || fail "$name is not on the PATH"
  [[ $program == /usr/bin/$name ]] || fail "$name is found at $program, not /usr/bin"

  "${clean[@]}" "$name" --no-tray 2>"$home/log" &
  pid=$!
  for _ in $(seq 100); do
    code=$(curl -sS --max-time 2 -o "$home/body" -w '%{http_code}' http://127.0.0.1:4456/ 2>/dev/null) &&
      break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ $(readlink "/proc/$pid/exe") == "$private/$name" ]] ||
    fail "no program from $private/$name runs: $(cat "$home/log")"
  kill -TERM "$pid"
  wait "$pid" || status=$?
  pid=""
  [[ ${code:-} == 200 ]] || fail "GET / did not answer 200 (got ${code:-nothing}): $(cat "$home/log")"
  [[ $(cat "$home/body") == "Kelvane Overlay Connector $version is running." ]] ||
    fail "GET / answered: $(cat "$home/body")"
  ok "GET / answers: $(cat "$home/body")"
  grep -q "Kelvane Overlay Connector $version listening on 127.0.0.1:4456" "$home/log" ||
    fail "no start line in the log: $(cat "$home/log")"
  ((status == 0)) || fail "after SIGTERM the exit status is $status, not 0: $(cat "$home/log")"
  grep -q "Stopped: asked to end by the system or another program" "$home/log" ||
    fail "no stop line in the log: $(cat "$home/log")"
  ok "headless start line logged; SIGTERM ends it well (status 0, its stop line)"

  status=0
  "${clean[@]}" DISPLAY=127.0.0.1:50 GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$name" 2>"$home/log" ||
    status=$?
  if ((status != 2)) || ! grep -q 'GTK cannot open the display' "$home/log"; then
    fail "tray mode did not reach GTK through the installed plugin (status $status): $(cat "$home/log")"
  fi
  ok "tray mode loads the installed plugin: $(cat "$home/log")"
}

if [[ ${1:-} == --run-installed ]]; then
  run_installed
  exit 0
fi

deb=${1:?usage: $0 PACKAGE.deb}
[[ -f $deb ]] || fail "$deb does not exist"
[[ -n $version ]] || fail "no project version found in CMakeLists.txt"
work=$(mktemp -d)
as_root=()
installed=0

# dpkg's lock is shared with every other dpkg and apt run on the machine:
# wait a while for it rather than fail at once.
dpkg_as_root() {
  local out tries
  for tries in $(seq 30 -1 0); do
    if out=$("${as_root[@]}" dpkg "$@" 2>&1); then
      [[ -z $out ]] || echo "$out"
      return 0
    fi
    if ((tries == 0)) || ! grep -q 'lock' <<<"$out"; then break; fi
    sleep 2
  done
  echo "$out" >&2
  return 1
}
cleanup() {
  if ((installed)); then
    dpkg_as_root --purge "$name" >/dev/null || echo "could not remove $name: remove it by hand" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through its EXIT trap, so the package goes too.
trap 'exit 1' INT TERM HUP

# 1. What the package holds and says.
dpkg-deb -c "$deb" >"$work/contents"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$name" ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), the project is $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
for f in Maintainer Section Description Homepage; do
  [[ -n $(field "$f") ]] || fail "no $f field"
done
for f in "${installed_files[@]}"; do
  grep -qE "^[^ ]+ root/root .* \.$f( -> |$)" "$work/contents" || fail "$f is not in the package"
done
grep -qF "./usr/bin/$name -> ../lib/$name/$name" "$work/contents" ||
  fail "/usr/bin/$name is no relative link to $private/$name"
ok "files: ${installed_files[*]}"

depends=$(field Depends)
recommends=$(field Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
[[ $depends == *libc6* ]] || fail "Depends has no libc6"
! grep -qiE 'gtk|ayatana|appindicator|gdk|glib|pango|cairo|libx11' <<<"$depends" ||
  fail "Depends names desktop libraries, which the headless mode does without"
for p in libgtk-3-0 libayatana-appindicator3-1; do
  grep -qE "(^|, )$p( |,|$)" <<<"$recommends" || fail "Recommends has no $p"
done
ok "GTK and AppIndicator are recommended, not required"

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/$name.desktop" ||
  fail "the desktop entry does not validate"
for f in "$private/$name" "$private/$name-gtk.so"; do
  sections=$(readelf -S --wide "$work/root$f") || fail "$f is no ELF file"
  ! grep -q '\.symtab' <<<"$sections" || fail "$f is not stripped"
done
ok "desktop entry valid, program and plugin stripped"

# 2. Installed system-wide.
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
    fail "installing the package needs root, or sudo without a password"
  fi
  as_root=(sudo -n)
fi
# Someone else's installed copy is left alone: this check would remove it.
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q ' installed$'; then
  fail "$name is installed already; remove it first (dpkg --purge $name)"
fi
installed=1
dpkg_as_root --install "$deb"
for f in "${installed_files[@]}"; do
  [[ -e $f ]] || fail "$f is missing after the install"
done
[[ $(readlink -f "/usr/bin/$name") == "$private/$name" ]] || fail "/usr/bin/$name does not lead to $private/$name"
ok "installed"

# 3. The installed program, on loopback only.
isolated=()
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  isolated=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
fi
# timeout ends its whole process group, the program started in there too.
timeout 60 "${isolated[@]}" "$here/tests/package/check-deb.sh" --run-installed ||
  fail "the installed program failed its run"

# 4. Removed again, without leftovers.
installed=0
dpkg_as_root --purge "$name"
for f in "${installed_files[@]}" "$private"; do
  [[ ! -e $f && ! -L $f ]] || fail "$f is still there after the removal"
done
! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q ' installed$' || fail "$name is still installed"
ok "removed"
echo "package check passed: $(basename "$deb")"
