#!/usr/bin/env bash
# Cross-builds the Windows program on Debian (installing what is missing):
# one statically linked dist/kelvane-overlay-connector.exe that runs on a
# clean Windows, and its per-user installer
# dist/kelvane-overlay-connector-<version>-setup.exe.
#
# Signed when KELVANE_SIGN_CERT names a PKCS#12 certificate (password in
# KELVANE_SIGN_PASSWORD, time-stamp server in KELVANE_SIGN_TIMESTAMP_URL if
# any; see scripts/sign-windows.sh): the program, the uninstaller and the
# installer.
#
#   scripts/build-windows.sh [--no-deps] [--dist DIR]
#     --no-deps   do not look for missing packages (they are there)
#     --dist DIR  where the results go (default: dist/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps=1 dist=$here/dist
while (($#)); do
  case $1 in
    --no-deps) deps=0 ;;
    --dist) dist=$2; shift ;;
    *) echo "usage: $0 [--no-deps] [--dist DIR]" >&2; exit 2 ;;
  esac
  shift
done
((deps)) && "$here/scripts/install-deps.sh"
build=$here/build/windows-release
cmake --preset windows-release -S "$here" >/dev/null
# The installer is packed again on every run (a few seconds), so that it is
# signed or not as asked now, whatever the last run did.
rm -f "$build"/kelvane-overlay-connector-*-setup.exe
# The installer target builds the program, strips it into installer/ and,
# when asked, signs it there before packing it.
cmake --build "$build" --target installer
mkdir -p "$dist"
# The program as packed.
cp "$build/installer/kelvane-overlay-connector.exe" "$dist/"
setup=$(find "$build" -maxdepth 1 -name 'kelvane-overlay-connector-*-setup.exe')
cp "$setup" "$dist/"
if [[ -n ${KELVANE_SIGN_CERT:-} ]]; then
  echo "signed with $KELVANE_SIGN_CERT: the program, the uninstaller and the installer"
else
  echo "not signed: KELVANE_SIGN_CERT names no certificate"
fi
echo "$dist/kelvane-overlay-connector.exe"
echo "$dist/$(basename "$setup")"
