#!/usr/bin/env bash
# Builds the release binary (installing what is missing for building and
# running it, none of the test tools) and starts it in the mode without tray;
# extra arguments pass through (e.g. --folder DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" --run
cmake --preset release -S "$here" >/dev/null
cmake --build "$here/build/release" --target kelvane-overlay-connector
exec "$here/build/release/kelvane-overlay-connector" --no-tray "$@"
