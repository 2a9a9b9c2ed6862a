#!/usr/bin/env bash
# Builds and runs Quill's portable build. Installs what the build needs when it is missing.
#   ./build.sh run [quillsim arguments]   build, then run quillsim (its main job by default)
#   ./build.sh test                       build and run every test (default preset)
#   ./build.sh asan | tsan                build and run every test under the sanitizers
#   ./build.sh stress                     the suites whose code runs concurrently, under ThreadSanitizer,
#                                         on simulated machines with several processors and seeds
#   ./build.sh bench                      build the benchmarks against the installed resamplers and run them
#   ./build.sh windows                    build the Windows deliverables (64- and 32-bit, MinGW-w64) and
#                                         check them, the 64-bit ones under Wine and Xvfb
#   ./build.sh fuzz                       build the fuzz targets (clang, libFuzzer) and run each for
#                                         QUILL_FUZZ_SECONDS (20) over a copy of its seeds; fails on a
#                                         finding (fuzz/run_long.sh runs each to 10^7 executions)
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev pkg-config libportsmf-dev python3)

# install_missing [apt-get options]
install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" "${missing[@]}" >/dev/null
}

build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
}

command="${1:-test}"
shift || true
# The benchmarks compare the rate converters with established resamplers; only they need these.
if [ "$command" = bench ]; then
    packages+=(pkg-config libsoxr-dev libsamplerate0-dev libspeexdsp-dev libzita-resampler-dev)
fi
# The fuzz targets build with clang and link its libFuzzer runtime.
if [ "$command" = fuzz ]; then
    packages+=(clang libclang-rt-dev)
fi
install_missing
# The Windows build: the cross compilers, 64-bit Wine, a virtual X server for the panel and
# what its screenshots need. Without recommended packages: wine64 recommends the 32-bit Wine,
# which breaks the 64-bit loader on a machine that runs no 32-bit code.
if [ "$command" = windows ]; then
    packages=(mingw-w64 wine64 fonts-wine xvfb imagemagick fonts-ipafont-gothic)
    install_missing --no-install-recommends
fi
case "$command" in
    run)
        build default
        exec ./build/default/tools/quillsim/quillsim "$@"
        ;;
    test | asan | tsan)
        preset=$([ "$command" = test ] && echo default || echo "$command")
        build "$preset"
        ctest --preset "$preset"
        ;;
    stress)
        # Completions of different devices, ticks, worker threads and control requests
        # overlap; each pass orders what is due together differently. Only the suites whose
        # code runs on several threads of a simulated machine: the pure computations
        # (converters, tables, formats, the ASIO driver's arithmetic) run alike on any.
        build tsan
        for pass in "2 1" "4 2" "4 3"; do
            read -r cpus seed <<<"$pass"
            echo "Stress pass: $cpus processors, seed $seed"
            QUILL_SIM_CPUS=$cpus QUILL_SIM_SEED=$seed ctest --preset tsan --output-on-failure \
                -L '^(driver|stream_engine|streaming|ports|midi|asio|asio_object|asio_host|panel)$'
        done
        ;;
    bench)
        build bench
        for b in ./build/bench/bench/*_bench; do [ -x "$b" ] && "$b" "$@"; done
        ;;
    windows)
        for preset in windows-x64 windows-x86; do
            build "$preset"
            ctest --preset "$preset"
        done
        ;;
    fuzz)
        build fuzz
        seconds="${QUILL_FUZZ_SECONDS:-20}"
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
        # One target per processor at a time: each run is a single process.
        slots=$(nproc)
        for seeds in fuzz/corpus/*/; do
            t=$(basename "$seeds")
            mkdir -p "$work/$t/corpus" "$work/$t/findings"
            cp "$seeds"* "$work/$t/corpus/"
            while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
            echo "Fuzzing $t for ${seconds}s"
            (status=0
             ./build/fuzz/fuzz/"${t}"_fuzzer -max_total_time="$seconds" -print_final_stats=1 \
                 -artifact_prefix="$work/$t/findings/" "$work/$t/corpus" >"$work/$t/log" 2>&1 || status=$?
             echo "$status" >"$work/$t/status") &
        done
        wait
        failed=0
        for seeds in fuzz/corpus/*/; do
            t=$(basename "$seeds")
            if [ "$(cat "$work/$t/status")" != 0 ]; then
                echo "$t found a fault:" >&2
                tail -n 60 "$work/$t/log" >&2
                for finding in "$work/$t/findings"/*; do [ -f "$finding" ] && base64 "$finding" >&2; done
                failed=1
            fi
            echo "$t:"
            grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/$t/log" || true
        done
        exit $failed
        ;;
    *)
        echo "usage: $0 run|test|asan|tsan|stress|bench|windows|fuzz" >&2
        exit 2
        ;;
esac
