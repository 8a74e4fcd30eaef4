# Sourced: Wine for running the Windows test programs. Uses WINEPREFIX when
# set, else a new temporary prefix. wine_start starts one persistent
# wineserver (each program would otherwise start its own, about 3 s each);
# wine_stop ends it. Wine makes sockets in the wineserver: a test in a
# private network namespace starts its wineserver there (scripts/with-wine.sh).
export PATH="$PATH:/usr/lib/wine"
if [[ -z ${WINEPREFIX:-} ]]; then
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-wine.XXXXXX")
fi
export WINEPREFIX
export WINEDEBUG=-all
# Wine reads the command line and file names in the locale's character set.
export LC_ALL=C.UTF-8
# No Mono or Gecko: nothing here needs .NET or HTML, and asking for them
# stalls the prefix's creation.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_start() {
  wineserver -p
  wine64 wineboot --init >/dev/null 2>&1
}
# Under Wine the first window or icon call of a program starts the desktop's
# process (explorer.exe /desktop) and waits for it; the desktop closes about
# a second after the last program on it has ended, so test programs that
# draw would each start it anew, now and then while the last one is still
# closing (the icon test once hung until its time-out). wine_keep_desktop
# KEEPER.exe starts it once and keeps it until wine_release_desktop.
wine_keep_desktop() {
  coproc WINE_DESKTOP_KEEPER { wine64 "$1"; }
  local line=""
  read -r -t 60 line <&"${WINE_DESKTOP_KEEPER[0]}"
  if [[ $line != ready* ]]; then
    echo "wine-env.sh: the desktop did not start ($1)" >&2
    return 1
  fi
}
wine_release_desktop() {
  # Bash forgets both once the keeper has ended.
  local pid=${WINE_DESKTOP_KEEPER_PID:-} input=${WINE_DESKTOP_KEEPER[1]:-}
  [[ -n $input ]] && exec {input}>&-
  [[ -n $pid ]] && wait "$pid" 2>/dev/null
  return 0
}
wine_stop() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
