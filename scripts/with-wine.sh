#!/usr/bin/env bash
# Runs a command with a warm wineserver started here (in this network
# namespace), and ends the wineserver after it. See wine-env.sh.
set -uo pipefail
# shellcheck source=scripts/wine-env.sh
source "$(dirname "$0")/wine-env.sh"
wine_start
"$@"
status=$?
wine_stop
exit $status
