#!/usr/bin/env bash
# The call-sequence fuzzer (tests/fuzz/): builds its harness with the library's sources compiled in
# (CAMCFG_POLL_ON_KICK), and runs it.
#
#   tools/run-fuzz.sh ci           the CI run: replay the seed corpus plain and with pthread_exit
#                                  inside host code, fuzz ASan+UBSan (5 min; beside it on a second
#                                  core, 2 min with pthread_exit, then the corpus replayed under
#                                  TSan, many passes, until the 5 minutes end: about 5.5 minutes
#                                  on 2 cores; on one, 1 min of TSan after the rest, 8.5 minutes).
#                                  Fails on any crash, sanitizer report, oracle failure or hang;
#                                  keeps the input and its trace.
#   tools/run-fuzz.sh long [MIN]   fuzz MIN minutes (default 30) on every core, half the jobs with
#                                  pthread_exit, then merge what was found into the seed corpus.
#   tools/run-fuzz.sh plant NAME   build a copy of the sources with the planted fault
#                                  tests/fuzz/plants/NAME.patch applied and show that it is caught
#                                  (tools/run-fuzz.sh plant lists the names).
#   tools/run-fuzz.sh replay FILE  replay one input with the readable trace of every operation.
#   tools/run-fuzz.sh coverage     replay the corpus in a coverage build; report src/'s lines.
#   tools/run-fuzz.sh fuzz SECONDS [EXIT]   one ASan+UBSan run (EXIT 1: with pthread_exit).
#   tools/run-fuzz.sh tsan SECONDS          the TSan replay alone.
#   tools/run-fuzz.sh build                 build the three harnesses.
#
# Environment: CAMCFG_FUZZ_OUT (build and results folder, default build/fuzz), CAMCFG_FUZZ_SRC
# (the library's sources, default src/), CXX (default clang++), FUZZ_SECONDS and
# FUZZ_EXIT_SECONDS and TSAN_SECONDS (the ci budget: 300, 120, and at least 60).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" fuzz >&2 || exit $?  # what it needs and the machine lacks
out=${CAMCFG_FUZZ_OUT:-$root/build/fuzz}
src=${CAMCFG_FUZZ_SRC:-$root/src}
cxx=${CXX:-clang++}
corpus=$root/tests/fuzz/corpus
harness=$root/tests/fuzz/call_sequence_fuzzer.cpp
replay_main=$root/tests/fuzz/replay_main.cpp
mkdir -p "$out"

# liblog as cmake/FindAndroidLog.cmake finds it: /usr/lib/<triplet>/android, headers in
# /usr/include/android.
liblog_dir=
for d in "/usr/lib/$(${cxx} -print-multiarch 2>/dev/null || true)/android" \
         "/usr/lib/$(gcc -print-multiarch 2>/dev/null || true)/android" /usr/lib/android; do
    if [[ -e $d/liblog.so ]]; then liblog_dir=$d; break; fi
done
[[ -n $liblog_dir ]] || { echo "liblog not found: apt-get install android-liblog-dev" >&2; exit 2; }

common=(-std=c++17 -g -O1 -Wall -Wextra -Wpedantic -Werror -pthread -DCAMCFG_POLL_ON_KICK
        -I "$src" -I "$root/include" -I "$root/tests" -I /usr/include/android)
link=(-L "$liblog_dir" -llog "-Wl,-rpath,$liblog_dir")
sources=("$src/color_sensor/CamColorSensorManager.cpp" "$src/config_server/CamCustomCfgServer.cpp")

# build NAME FLAGS...: the harness with these flags, unless it is newer than its sources.
build() {
    local name=$1; shift
    local bin=$out/$name
    local newest
    newest=$(ls -t "$harness" "$replay_main" "${sources[@]}" "$src/common/HostCode.h" \
        "$root/include/"*.h "$0" | head -1)
    if [[ ! -x $bin || $newest -nt $bin || -n ${CAMCFG_FUZZ_REBUILD:-} ]]; then
        echo "== build $name" >&2
        "$cxx" "${common[@]}" "$@" "$harness" "${sources[@]}" "${link[@]}" -o "$bin"
    fi
    echo "$bin"
}

asan_flags=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
build_asan() { build fuzz-asan "${asan_flags[@]}"; }
build_tsan() { build replay-tsan -fsanitize=thread "$replay_main"; }
build_plain() { build replay-plain "$replay_main"; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# On a failure: keep the inputs that failed, each with the readable trace of its replay.
keep_findings() {
    local dir=$1
    local found=0
    mkdir -p "$out/findings"
    for f in "$dir"/crash-* "$dir"/timeout-* "$dir"/oom-* "$dir"/leak-*; do
        [[ -e $f ]] || continue
        found=1
        cp "$f" "$out/findings/"
        local plain
        plain=$(build_plain)
        CAMCFG_FUZZ_TRACE=1 timeout 30 "$plain" "$f" >"$out/findings/$(basename "$f").trace" 2>&1 || true
        echo "finding: $out/findings/$(basename "$f") (trace beside it)" >&2
    done
    return $found
}

# fuzz SECONDS [EXIT]: ASan+UBSan fuzzing from the corpus, new inputs into a scratch folder.
fuzz() {
    local seconds=$1 exit_mode=${2:-0}
    local bin work
    bin=$(build_asan)
    work=$out/run-$exit_mode
    rm -rf "$work"; mkdir -p "$work/new"
    echo "== fuzz ASan+UBSan ${seconds}s (pthread_exit=$exit_mode)" >&2
    local rc=0
    (cd "$work" && CAMCFG_FUZZ_PTHREAD_EXIT=$exit_mode "$bin" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=4096 -max_len=512 -print_final_stats=1 \
        new "$corpus" >"$work/log" 2>&1) || rc=$?
    grep -E '^stat::number_of_executed_units|^stat::peak_rss|cov: ' "$work/log" | tail -3 >&2 || true
    if [[ $rc -ne 0 ]]; then
        tail -60 "$work/log" >&2
        keep_findings "$work" || true
        return 1
    fi
}

# replay_corpus EXIT: the libFuzzer build over the corpus once.
replay_corpus() {
    local exit_mode=$1 bin
    bin=$(build_asan)
    echo "== replay the corpus (pthread_exit=$exit_mode)" >&2
    local work=$out/replay-$exit_mode
    rm -rf "$work"; mkdir -p "$work"
    (cd "$work" && CAMCFG_FUZZ_PTHREAD_EXIT=$exit_mode "$bin" -runs=0 -timeout=10 \
        "$corpus" >"$work/log" 2>&1) || { tail -60 "$work/log" >&2; keep_findings "$work" || true; return 1; }
}

# tsan_replay SECONDS: passes over the corpus in the TSan build, alternating pthread_exit.
tsan_replay() {
    local seconds=$1 bin
    bin=$(build_tsan)
    echo "== replay the corpus under TSan (${seconds}s)" >&2
    local deadline=$((SECONDS + seconds)) pass=0 total=0
    while ((SECONDS < deadline)); do
        local mode=$((pass % 2))
        local log=$out/tsan-pass.log
        if ! CAMCFG_FUZZ_PTHREAD_EXIT=$mode timeout 120 "$bin" -passes=5 "$corpus" >"$log" 2>&1; then
            tail -80 "$log" >&2
            local failed
            failed=$(sed -n 's/^replaying: //p' "$log" | tail -1)
            if [[ -n $failed ]]; then
                mkdir -p "$out/findings"; cp "$failed" "$out/findings/tsan-$(basename "$failed")"
                echo "finding: $out/findings/tsan-$(basename "$failed")" >&2
            fi
            return 1
        fi
        total=$((total + $(sed -n 's/^replayed: //p' "$log")))
        pass=$((pass + 1))
    done
    echo "TSan: $total inputs replayed" >&2
}

mode=${1:-ci}
case $mode in
    ci)
        start=$SECONDS
        # The planted faults still apply to the sources as they are (each is shown caught by
        # tools/run-fuzz.sh plant NAME, by hand).
        plant_tree=$(mktemp -d "${TMPDIR:-/tmp}/camcfg-plant.XXXXXX")
        cp -R "$src" "$plant_tree/src"
        for p in "$root"/tests/fuzz/plants/*.patch; do
            [[ -e $p ]] || { echo "no planted faults in tests/fuzz/plants" >&2; exit 1; }
            (cd "$plant_tree" && git apply --check "$p") ||
                { echo "$(basename "$p") no longer applies to $src: make it anew" >&2; exit 1; }
        done
        rm -rf "$plant_tree"
        replay_corpus 0
        replay_corpus 1
        # Each fuzzing run and the TSan replay is one process: with two cores or more, the plain
        # fuzzing runs on one lane and the pthread_exit fuzzing, then the TSan replay, on another,
        # each with its whole time (the builds are made first, so the lanes build nothing). The
        # TSan replay goes on until the plain fuzzing ends, if that is longer than its own time.
        fuzz_seconds=${FUZZ_SECONDS:-300} exit_seconds=${FUZZ_EXIT_SECONDS:-120}
        tsan_seconds=${TSAN_SECONDS:-60}
        if [[ $(nproc 2>/dev/null || echo 1) -ge 2 ]]; then
            build_tsan >/dev/null
            build_plain >/dev/null  # for the traces of what a lane finds
            fill=$((fuzz_seconds - exit_seconds))
            ((fill <= tsan_seconds)) || tsan_seconds=$fill
            fuzz "$fuzz_seconds" 0 &
            lane0=$!
            lane1_rc=0
            { fuzz "$exit_seconds" 1 && tsan_replay "$tsan_seconds"; } || lane1_rc=$?
            lane0_rc=0
            wait "$lane0" || lane0_rc=$?
            [[ $lane0_rc -eq 0 && $lane1_rc -eq 0 ]] || exit 1
        else
            fuzz "$fuzz_seconds" 0
            fuzz "$exit_seconds" 1
            tsan_replay "$tsan_seconds"
        fi
        echo "fuzz ci: ok in $((SECONDS - start))s" >&2
        ;;
    long)
        minutes=${2:-30}
        bin=$(build_asan)
        jobs=$(nproc)
        work=$out/long
        rm -rf "$work"; mkdir -p "$work/new0" "$work/new1"
        half=$(((jobs + 1) / 2))
        echo "== fuzz ${minutes} min, $jobs jobs" >&2
        (cd "$work" && CAMCFG_FUZZ_PTHREAD_EXIT=0 "$bin" -max_total_time=$((minutes * 60)) \
            -timeout=10 -rss_limit_mb=4096 -max_len=512 -jobs="$half" -workers="$half" \
            new0 "$corpus" >log0 2>&1) &
        p0=$!
        (cd "$work" && CAMCFG_FUZZ_PTHREAD_EXIT=1 "$bin" -max_total_time=$((minutes * 60)) \
            -timeout=10 -rss_limit_mb=4096 -max_len=512 -jobs=$((jobs - half)) \
            -workers=$((jobs - half)) new1 "$corpus" >log1 2>&1) &
        p1=$!
        rc=0
        wait $p0 || rc=1
        wait $p1 || rc=1
        keep_findings "$work" || rc=1
        # Merged by edges alone (no hit counts), so the corpus stays small: an input joins it only
        # for an edge none of it reaches, in either mode.
        echo "== merge into $corpus" >&2
        "$bin" -merge=1 -use_counters=0 -use_value_profile=0 "$corpus" "$work/new0" "$work/new1" \
            >"$work/merge.log" 2>&1
        CAMCFG_FUZZ_PTHREAD_EXIT=1 "$bin" -merge=1 -use_counters=0 -use_value_profile=0 "$corpus" \
            "$work/new1" >>"$work/merge.log" 2>&1
        grep MERGE-OUTER "$work/merge.log" | grep 'new files' >&2 || true
        exit $rc
        ;;
    plant)
        plants=$root/tests/fuzz/plants
        if [[ -z ${2:-} ]]; then
            echo "tools/run-fuzz.sh plant NAME, with NAME one of:" >&2
            for p in "$plants"/*.patch; do
                printf '  %-28s %s\n' "$(basename "$p" .patch)" "$(sed -n 2p "$p")" >&2
            done
            exit 2
        fi
        name=$2
        patch=$plants/$name.patch
        [[ -f $patch ]] || { echo "no planted fault $name ($patch)" >&2; exit 2; }
        bin_dir=$out/plant-$name
        mkdir -p "$bin_dir"
        # The fault goes into a copy of the sources, outside any git work tree (where git apply
        # would patch paths relative to that tree's top); the product's sources stay as they are.
        tree=$(mktemp -d "${TMPDIR:-/tmp}/camcfg-plant.XXXXXX")
        trap 'rm -rf "$tree"' EXIT
        cp -R "$src" "$tree/src"
        (cd "$tree" && git apply "$patch") || { echo "$name.patch does not apply to $src" >&2; exit 1; }
        if diff -rq "$src" "$tree/src" >/dev/null; then
            echo "$name.patch changed nothing in the copy of $src" >&2
            exit 1
        fi
        echo "== build with the planted fault $name" >&2
        "$cxx" "${common[@]/#$src/$tree/src}" "${asan_flags[@]}" "$harness" \
            "${sources[@]/#$src/$tree/src}" "${link[@]}" -o "$bin_dir/fuzz"
        rm -rf "$bin_dir/new"; mkdir -p "$bin_dir/new"
        start=$SECONDS
        for exit_mode in 0 1; do
            if (cd "$bin_dir" && CAMCFG_FUZZ_PTHREAD_EXIT=$exit_mode ./fuzz -max_total_time=60 \
                -timeout=10 -max_len=512 new "$corpus" >log 2>&1); then
                continue
            fi
            echo "caught $name in $((SECONDS - start))s (pthread_exit=$exit_mode):" >&2
            grep -A12 -m1 '^\*\*\* call-sequence oracle\|ERROR: \(Address\|Thread\|Undefined\)\|runtime error\|ERROR: libFuzzer' \
                "$bin_dir/log" >&2 || tail -20 "$bin_dir/log" >&2
            exit 0
        done
        echo "NOT caught: $name" >&2
        exit 1
        ;;
    fuzz)
        fuzz "${2:-60}" "${3:-0}"
        ;;
    tsan)
        tsan_replay "${2:-60}"
        ;;
    build)
        build_asan >/dev/null
        build_plain >/dev/null
        build_tsan >/dev/null
        ;;
    replay)
        bin=$(build_plain)
        shift
        CAMCFG_FUZZ_TRACE=1 "$bin" "$@"
        ;;
    coverage)
        bin=$(build replay-cov -fprofile-instr-generate -fcoverage-mapping "$replay_main")
        rm -f "$out"/cov-*.profraw
        LLVM_PROFILE_FILE="$out/cov-%p.profraw" CAMCFG_FUZZ_PTHREAD_EXIT=0 "$bin" "$corpus" >/dev/null 2>&1
        LLVM_PROFILE_FILE="$out/cov-%p.profraw" CAMCFG_FUZZ_PTHREAD_EXIT=1 "$bin" "$corpus" >/dev/null 2>&1
        prof=$(command -v llvm-profdata-14 || command -v llvm-profdata)
        cov=$(command -v llvm-cov-14 || command -v llvm-cov)
        "$prof" merge -sparse "$out"/cov-*.profraw -o "$out/cov.profdata"
        "$cov" report "$bin" -instr-profile="$out/cov.profdata" "${sources[@]}" "$src/common/HostCode.h"
        "$cov" show "$bin" -instr-profile="$out/cov.profdata" -show-line-counts-or-regions "${sources[@]}" "$src/common/HostCode.h" >"$out/coverage.txt"
        echo "line by line: $out/coverage.txt" >&2
        ;;
    *)
        echo "usage: $0 ci | long [MINUTES] | plant NAME | replay FILE... | coverage |" \
            "fuzz SECONDS [EXIT] | tsan SECONDS | build" >&2
        exit 2
        ;;
esac
