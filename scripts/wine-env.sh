# Sourced: a private, warm Wine for running Windows test programs. Sets
# WINEPREFIX to a new temporary prefix, starts one persistent wineserver for
# it (each program would otherwise start its own, about 3 s each) and
# defines wine_stop to end it and remove the prefix.
export PATH="$PATH:/usr/lib/wine"
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or HTML, and asking for them
# stalls the prefix's creation.
export WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p
wine64 wineboot --init >/dev/null 2>&1
wine_stop() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
