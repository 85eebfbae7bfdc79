#!/usr/bin/env bash
# Runs every benchmark built from bench/*.cpp and prints what each measured.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
