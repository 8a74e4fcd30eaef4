#!/usr/bin/env bash
# Builds the Debian package from the release build (installing what is
# missing): dist/kelvane-overlay-connector_<version>_<arch>.deb with the
# stripped program and its GTK plugin, a menu entry and the icon. Install it
# with `sudo apt install ./dist/kelvane-overlay-connector_<version>_<arch>.deb`.
#
#   scripts/package-linux.sh [--no-deps] [--dist DIR]
#     --no-deps   do not look for missing packages (they are there)
#     --dist DIR  where the package goes (default: dist/)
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
cmake --preset release -S "$here" >/dev/null
# A package left from an earlier version must not be mistaken for this one.
rm -f "$here"/build/release/packages/kelvane-overlay-connector_*.deb
cmake --build "$here/build/release" --target deb
deb=$(find "$here/build/release/packages" -maxdepth 1 -name 'kelvane-overlay-connector_*.deb')
mkdir -p "$dist"
cp "$deb" "$dist/"
echo "$dist/$(basename "$deb")"
