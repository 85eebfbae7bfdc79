#!/usr/bin/env bash
# Runs a Windows program under Wine in a throwaway prefix, quietly and without
# any window or dialog:  wine-run.sh PREFIX --init | wine-run.sh PREFIX PROGRAM [ARGS...]
set -euo pipefail
prefix="$1"; shift
export WINEPREFIX="$prefix" WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko install prompts, no display for any dialog.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

init() {
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
    fi
  ) 9>"$prefix.lock"
  # Keep the server up between the many short runs of a test session.
  wineserver -p 30 2>/dev/null || true  # one may be running already
}

if [ "${1:-}" = "--init" ]; then
  init
  [ -f "$prefix/system.reg" ] && exit 0
  echo "wine prefix $prefix could not be made" >&2
  exit 1
fi
[ -f "$prefix/system.reg" ] || init
exec wine "$@"
