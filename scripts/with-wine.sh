#!/usr/bin/env bash
# Runs a command with a warm wineserver started here (in this network
# namespace), and ends the wineserver after it. See wine-env.sh.
# Without WINEPREFIX, a temporary prefix is made and removed again.
set -uo pipefail
own_prefix=${WINEPREFIX:+no}
# shellcheck source=scripts/wine-env.sh
source "$(dirname "$0")/wine-env.sh"
wine_start
"$@"
status=$?
wine_stop
[[ -z $own_prefix ]] && rm -rf "$WINEPREFIX"
exit $status
