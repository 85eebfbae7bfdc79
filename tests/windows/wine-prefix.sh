#!/bin/sh
# One throwaway Wine prefix for a test run.
#   wine-prefix.sh up PREFIX    make it (removing any old one), start a wineserver
#                               that stays until `down`, and let wineboot start
#                               Wine's services, so each test's program starts at once
#   wine-prefix.sh down PREFIX  stop its wineserver and every Wine process in it, remove it
#   wine-prefix.sh env          print the settings the programs of a test run use
# No window or dialog is opened: no display, no Mono/Gecko installers.
set -eu

settings() {
    echo "WINEARCH=win64"
    echo "WINEDEBUG=-all"
    echo "WINEDLLOVERRIDES=mscoree,mshtml="
}

[ "${1:-}" = env ] && { settings; exit 0; }
[ $# -eq 2 ] || { echo "usage: $0 up|down PREFIX | env" >&2; exit 2; }

case "$2" in
    /*) WINEPREFIX=$2 ;;
    *) WINEPREFIX=$(pwd)/$2 ;;
esac
export WINEPREFIX
for kv in $(settings); do export "$kv"; done
unset DISPLAY WAYLAND_DISPLAY

log="$WINEPREFIX.log"

case "$1" in
up)
    command -v wine >/dev/null || { echo "wine is not installed (Debian: apt-get install wine wine64)" >&2; exit 1; }
    [ -d "$WINEPREFIX" ] && { wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"; }
    mkdir -p "$WINEPREFIX"
    # Every Wine process gets the log, not our output: ctest waits until
    # the test's output closes, and these run on after this script.
    if ! { wineserver -p && wineboot -i; } </dev/null >"$log" 2>&1; then
        cat "$log" >&2
        exit 1
    fi
    [ -d "$WINEPREFIX/drive_c/windows/system32" ] || { cat "$log" >&2; echo "wineboot made no prefix" >&2; exit 1; }
    echo "Wine prefix ready: $WINEPREFIX ($(wine --version 2>/dev/null))"
    ;;
down)
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
    rm -f "$log"
    ;;
*)
    echo "usage: $0 up|down PREFIX | env" >&2
    exit 2
    ;;
esac
