#!/usr/bin/env bash
# Runs each fuzz target to 10^7 executions (QUILL_FUZZ_RUNS to change it) over a working copy
# of its seed corpus, one target after another; logs go to build/fuzz/logs/<target>.log and
# anything found to build/fuzz/findings/<target>/. Needs a build of the fuzz preset
# (./build.sh fuzz, or cmake --preset fuzz && cmake --build --preset fuzz).
#   fuzz/run_long.sh [target...]     all targets by default
# Prints executions, executions per second and the result of each; fails if any target found
# something.
set -uo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
runs="${QUILL_FUZZ_RUNS:-10000000}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
mkdir -p "$build/logs"

failed=0
for t in "${targets[@]}"; do
    program="$build/fuzz/${t}_fuzzer"
    if [ ! -x "$program" ]; then
        echo "$t: $program is not built" >&2
        failed=1
        continue
    fi
    corpus="$build/corpus/$t"
    findings="$build/findings/$t"
    mkdir -p "$corpus" "$findings"
    cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
    log="$build/logs/$t.log"
    "$program" -runs="$runs" -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1
    status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    if [ $status -eq 0 ]; then
        echo "$t: ${executions:-?} executions, ${speed:-?}/s, no finding"
    else
        echo "$t: FINDING after ${executions:-?} executions (exit $status); see $log and $findings/"
        failed=1
    fi
done
exit $failed
