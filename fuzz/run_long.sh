#!/usr/bin/env bash
# Runs each fuzz target to 10^7 executions (QUILL_FUZZ_RUNS to change it) over a working copy
# of its seed corpus, one target after another; logs go to build/fuzz/logs/<target>.log and
# anything found to build/fuzz/findings/<target>/. Needs a build of the fuzz preset
# (./build.sh fuzz, or cmake --preset fuzz && cmake --build --preset fuzz).
#   fuzz/run_long.sh [target...]     all targets by default
# QUILL_FUZZ_JOBS=N (1) runs N processes of each target over the one corpus, each to its share
# of the executions (logs <target>-<job>.log). The targets that keep a simulated machine for the
# whole run skip libFuzzer's leak scan after each input: their machine's threads allocate
# across inputs, so the scan runs after nearly every one and took most of the time; the
# machine's verifier finds the driver's leaks at unload, and the short runs of ./build.sh fuzz
# keep the scan.
# Prints executions, executions per second and the result of each; fails if any target found
# something.
set -uo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
runs="${QUILL_FUZZ_RUNS:-10000000}"
jobs="${QUILL_FUZZ_JOBS:-1}"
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
    leaks=1
    case "$t" in configuration_descriptors | control_requests | iso_completions | shared_header) leaks=0 ;; esac
    # Absolute paths: with several jobs libFuzzer runs them from the logs folder.
    flags=(-runs=$((runs / jobs)) -print_final_stats=1 -detect_leaks=$leaks -artifact_prefix="$PWD/$findings/")
    if [ "$jobs" -eq 1 ]; then
        "$program" "${flags[@]}" "$corpus" >"$build/logs/$t.log" 2>&1
        status=$?
        logs=("$build/logs/$t.log")
    else
        (cd "$build/logs" && "$PWD/../fuzz/${t}_fuzzer" "${flags[@]}" -jobs="$jobs" -workers="$jobs" \
            "$PWD/../corpus/$t" >"$t.log" 2>&1)
        status=$?
        logs=()
        for ((j = 0; j < jobs; j++)); do
            mv -f "$build/logs/fuzz-$j.log" "$build/logs/$t-$j.log" 2>/dev/null && logs+=("$build/logs/$t-$j.log")
        done
        # A job that ends on a finding does not fail the parent: the logs tell.
        grep -qE '^==[0-9]+==ERROR|^SUMMARY: ' "${logs[@]}" && status=1
    fi
    log="${logs[*]}"
    executions=$(cat "${logs[@]}" | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s}')
    speed=$(cat "${logs[@]}" | sed -n 's/^stat::average_exec_per_sec: *//p' | awk '{s += $1} END {print s}')
    if [ $status -eq 0 ]; then
        echo "$t: ${executions:-?} executions, ${speed:-?}/s, no finding"
    else
        echo "$t: FINDING after ${executions:-?} executions (exit $status); see $log and $findings/"
        failed=1
    fi
done
exit $failed
