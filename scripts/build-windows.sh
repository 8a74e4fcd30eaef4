#!/usr/bin/env bash
# Cross-builds the Windows program on Debian (installing what is missing):
# one statically linked dist/kelvane-overlay-connector.exe that runs on a
# clean Windows.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake --preset windows-release -S "$here" >/dev/null
cmake --build "$here/build/windows-release" --target kelvane-overlay-connector
mkdir -p "$here/dist"
x86_64-w64-mingw32-strip -o "$here/dist/kelvane-overlay-connector.exe" \
  "$here/build/windows-release/kelvane-overlay-connector.exe"
echo "$here/dist/kelvane-overlay-connector.exe"
