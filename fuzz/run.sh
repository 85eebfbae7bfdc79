#!/usr/bin/env bash
# Runs libFuzzer targets for a set time each and prints one summary line per
# target: executions, coverage (edges) and features, corpus size, findings.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
#
# Targets default to all four. FUZZ_WORK (default BUILD_DIR/fuzz-work) keeps
# the growing corpus per target between runs and the findings under
# findings/TARGET/ (a run fails on findings it adds). FUZZ_ARGS adds
# libFuzzer options (for example
# "-fork=1 -ignore_crashes=1" to go on after a finding). The checked-in seeds
# in fuzz/corpus/ are read, never written.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(zip_reader archive_install manifest page_message)
work=${FUZZ_WORK:-$build/fuzz-work}
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

seeds_of() {
  case $1 in
    zip_reader|archive_install) echo archives zip ;;
    manifest) echo manifests json ;;
    page_message) echo messages messages ;;
    *) echo "unknown target $1" >&2; return 1 ;;
  esac
}

status=0
summary=()
for t in "${targets[@]}"; do
  read -r seeds dict < <(seeds_of "$t") || exit 2
  bin=$build/fuzz/fuzz_$t
  [ -x "$bin" ] || { echo "missing $bin (build with QM_BUILD_FUZZ=ON)" >&2; exit 2; }
  mkdir -p "$work/corpus/$t" "$work/findings/$t"
  log=$work/$t.log
  before=$(find "$work/findings/$t" -type f | wc -l)
  echo "fuzz_$t: ${seconds}s, log $log"
  # shellcheck disable=SC2086
  "$bin" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -dict="$here/dict/$dict.dict" -artifact_prefix="$work/findings/$t/" ${FUZZ_ARGS:-} \
    "$work/corpus/$t" "$here/corpus/$seeds" >"$log" 2>&1
  rc=$?
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$')
  [ -n "$execs" ] || execs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+')
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+')
  corp=$(grep -oE 'corp: [0-9]+' <<<"$last" | grep -oE '[0-9]+')
  found=$(( $(find "$work/findings/$t" -type f | wc -l) - before ))
  line="fuzz_$t: ${execs:-0} executions in ${seconds}s, cov ${cov:-?} edges, ft ${ft:-?}, corpus ${corp:-?}, findings ${found}"
  summary+=("$line")
  if [ $rc -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    echo "FAILED $line" >&2
    grep -E -A12 'fuzz property failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" | head -n 40 >&2
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
