#!/usr/bin/env bash
# Cross-builds the Windows program on Debian (installing what is missing):
# one statically linked dist/kelvane-overlay-connector.exe that runs on a
# clean Windows, and its per-user installer
# dist/kelvane-overlay-connector-<version>-setup.exe.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake --preset windows-release -S "$here" >/dev/null
cmake --build "$here/build/windows-release" --target kelvane-overlay-connector installer
mkdir -p "$here/dist"
x86_64-w64-mingw32-strip -o "$here/dist/kelvane-overlay-connector.exe" \
  "$here/build/windows-release/kelvane-overlay-connector.exe"
setup=$(find "$here/build/windows-release" -maxdepth 1 -name 'kelvane-overlay-connector-*-setup.exe')
cp "$setup" "$here/dist/"
echo "$here/dist/kelvane-overlay-connector.exe"
echo "$here/dist/$(basename "$setup")"
