#!/usr/bin/env bash
# Runs every benchmark built from bench/*.cpp and prints what each measured.
# Heavy and long: at the lowest priority, so the machine stays usable.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  nice -n 19 "$b"
done
