#!/usr/bin/env bash
# Makes a release in one go, into dist/ (or --dist DIR), from the current tree:
#   kelvane-overlay-connector-<version>-setup.exe    the signed Windows setup
#   kelvane-overlay-connector-<version>-portable.zip the signed program and a
#                                                    read-me, for machines that
#                                                    refuse installers
#   kelvane-overlay-connector_<version>_<arch>.deb   the Debian package
#   SHA256SUMS                                       over the three above
#   winget/<version>/Kelvane.OverlayConnector*.yaml  the Windows Package
#                                                    Manager manifest
#
# Signing takes the certificate scripts/sign-windows.sh takes
# (KELVANE_SIGN_CERT, KELVANE_SIGN_PASSWORD, KELVANE_SIGN_TIMESTAMP_URL); a
# release is never made unsigned. KELVANE_DOWNLOAD_URL is the address the
# setup will be downloaded from, with the file's name appended, as the
# manifest gives it to winget (for example
# https://example.org/releases/1.3.0/).
#
#   scripts/release.sh [--no-deps] [--dist DIR]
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
: "${KELVANE_SIGN_CERT:?names no certificate: a release is signed}"
: "${KELVANE_DOWNLOAD_URL:?names no download address for the setup}"
case $KELVANE_DOWNLOAD_URL in
  https://*) ;;
  *) echo "release: KELVANE_DOWNLOAD_URL must be an https address" >&2; exit 2 ;;
esac
((deps)) && "$here/scripts/install-deps.sh"

version=$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")
[[ -n $version ]] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }

# Everything is made in a folder of its own and moved into dist/ at the end,
# so a failed run leaves no half release behind.
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir -p "$out"

"$here/scripts/build-windows.sh" --no-deps --dist "$work/windows" >/dev/null
setup_name=kelvane-overlay-connector-$version-setup.exe
cp "$work/windows/$setup_name" "$out/"

# The program under the name the setup gives it, which is also the name a
# later setup ends a running copy by.
portable=$work/portable
mkdir -p "$portable"
cp "$work/windows/kelvane-overlay-connector.exe" "$portable/Kelvane Overlay Connector.exe"
sed "s/@VERSION@/$version/g" "$here/installer/portable-readme.txt" |
  sed 's/$/\r/' >"$portable/README.txt"
zip_name=kelvane-overlay-connector-$version-portable.zip
# Fixed times and order: the same program gives the same archive.
touch -d "@${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 315532800)}" \
  "$portable"/*
(cd "$portable" && zip -X -q "$out/$zip_name" "Kelvane Overlay Connector.exe" README.txt)

deb=$("$here/scripts/package-linux.sh" --no-deps --dist "$work/linux" | tail -n 1)
cp "$deb" "$out/"

(cd "$out" && sha256sum -- "$setup_name" "$zip_name" "$(basename "$deb")" >SHA256SUMS)

python3 "$here/scripts/winget-manifest.py" --version "$version" \
  --setup "$out/$setup_name" --url "${KELVANE_DOWNLOAD_URL%/}/$setup_name" \
  --out "$out/winget/$version" >/dev/null

mkdir -p "$dist"
rm -rf "$dist/winget/$version"
cp -r "$out"/. "$dist/"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS)
echo "release $version in $dist:"
(cd "$dist" && find SHA256SUMS "$setup_name" "$zip_name" "$(basename "$deb")" "winget/$version" -type f | sort)
