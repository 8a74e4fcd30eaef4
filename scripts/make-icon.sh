#!/usr/bin/env bash
# Renders assets/icon/kelvane-overlay-connector.svg at the icon sizes and packs
# them into the ICOs that the build embeds: the tray's small sizes, and the
# Windows program's own icon (Explorer, Start menu, installer) up to 256.
# Run by hand after changing the SVG (needs rsvg-convert from librsvg2-bin,
# and python3); the build never runs it.
# Every image is stored as a 32-bit RGBA PNG: ImageMagick would store the
# small ones as bitmaps, so the ICO directory is written here.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
svg=$here/assets/icon/kelvane-overlay-connector.svg

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pack() { # ico sizes...
  local ico=$1 size
  shift
  for size in "$@"; do
    [[ -f $work/$size.png ]] ||
      rsvg-convert --width "$size" --height "$size" --format png "$svg" --output "$work/$size.png"
  done
  python3 - "$ico" "${@/#/$work/}" <<'PY'
import struct
import sys

out, pngs = sys.argv[1], [p + ".png" for p in sys.argv[2:]]
images = []
for path in pngs:
    data = open(path, "rb").read()
    # IHDR: width, height, bit depth, colour type (6 = RGBA).
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if data[:8] != b"\x89PNG\r\n\x1a\n" or depth != 8 or colour != 6 or width != height:
        sys.exit(f"{path}: not a square 8-bit RGBA PNG")
    images.append((width, data))

offset = 6 + 16 * len(images)
directory = struct.pack("<HHH", 0, 1, len(images))
for width, data in images:
    directory += struct.pack("<BBBBHHII", width % 256, width % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open(out, "wb") as f:
    f.write(directory + b"".join(data for _, data in images))
PY
  echo "wrote $ico"
}

pack "$here/assets/icon/kelvane-overlay-connector.ico" 16 20 24 32 40 48 64
pack "$here/assets/icon/kelvane-overlay-connector-app.ico" 256 64 48 32 16
