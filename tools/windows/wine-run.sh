#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly and without any window or dialog,
# in a prefix made by tests/windows/wine-prefix.sh (or made here when missing):
#   wine-run.sh PREFIX PROGRAM [ARGS...]
# Wine's own service processes must never start from here: they would inherit
# this program's output and ctest would wait for them. `wine-prefix.sh up`
# starts them once, with their output in its log, under a persistent server.
set -euo pipefail
prefix="$1"; shift
here="$(cd "$(dirname "$0")" && pwd)"
export WINEPREFIX="$prefix" WINEARCH=win64
while IFS= read -r kv; do export "$kv"; done < <(sh "$here/../../tests/windows/wine-prefix.sh" env)
unset DISPLAY WAYLAND_DISPLAY
if [ ! -d "$prefix/drive_c/windows/system32" ]; then
  # Run on its own (no fixture): make the prefix, one program at a time.
  (
    flock 9
    [ -d "$prefix/drive_c/windows/system32" ] || sh "$here/../../tests/windows/wine-prefix.sh" up "$prefix" >&2
  ) 9>"$prefix.lock"
fi
exec wine "$@"
