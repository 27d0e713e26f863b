# Sourced by the scripts that run tabulon.exe under wine. start_wine makes a throwaway wine prefix
# for this run in the given folder (created without a display, its Mono and Gecko installers
# turned off) and keeps one wineserver running for every process of the run, which saves each
# start of tabulon.exe its own; stop_wine ends that server and removes the prefix.
start_wine() {  # folder
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # The persistent server first, so that wineboot and every later process use it: started after
  # wineboot it would find wineboot's own server still running and refuse (status 2). Without it
  # each process only starts its own, more slowly.
  wineserver -p || true
  wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; return 1; }
}

stop_wine() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
