#!/usr/bin/env bash
# Builds the Debian package from the release build (installing what is
# missing): dist/kelvane-overlay-connector_<version>_<arch>.deb with the
# stripped program and its GTK plugin, a menu entry and the icon. Install it
# with `sudo apt install ./dist/kelvane-overlay-connector_<version>_<arch>.deb`.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake --preset release -S "$here" >/dev/null
# A package left from an earlier version must not be mistaken for this one.
rm -f "$here"/build/release/packages/kelvane-overlay-connector_*.deb
cmake --build "$here/build/release" --target deb
deb=$(find "$here/build/release/packages" -maxdepth 1 -name 'kelvane-overlay-connector_*.deb')
mkdir -p "$here/dist"
cp "$deb" "$here/dist/"
echo "$here/dist/$(basename "$deb")"
