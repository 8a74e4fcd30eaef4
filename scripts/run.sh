#!/usr/bin/env bash
# Builds the release program without tray (preset run: no desktop or test
# development files, and only what the program needs; installs what is
# missing for that, none of the test tools) and starts it in the mode
# without tray; extra arguments pass through (e.g. --folder DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" --run
cmake --preset run -S "$here" >/dev/null
cmake --build "$here/build/run" --target kelvane-overlay-connector
exec "$here/build/run/kelvane-overlay-connector" --no-tray "$@"
