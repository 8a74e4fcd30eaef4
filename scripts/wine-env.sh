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
wine_stop() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
