#!/usr/bin/env bash
# Builds the library and runs the whole suite in five builds: GCC with warnings as errors, under
# AddressSanitizer+UndefinedBehaviorSanitizer, under ThreadSanitizer, for arm64 with Debian's cross
# compiler, its tests run under qemu-user, and with clang + libc++ (the Android toolchain's
# flavour) with the lock annotations checked by -Wthread-safety.
#   tools/run-tests.sh                 all five, in that order
#   tools/run-tests.sh default tsan    only the named presets (default, asan, tsan, arm64, libcxx)
# It first installs what the builds need and the machine lacks (tools/setup.sh tests, and on an
# amd64 machine tools/setup.sh arm64: the cross compiler, qemu-user and the arm64 libraries).
# Where libc++ or the cross compiler still is not there, that build is skipped with a notice
# (with CI=true it fails instead). The arm64 tests run through qemu-aarch64 as CMake's
# CMAKE_CROSSCOMPILING_EMULATOR (cmake/toolchain-aarch64-linux-gnu.cmake): no binfmt_misc
# registration is needed.
# A build's tests run while the next build compiles, at a lower priority than the tests; their
# output follows that build's. A build that fails does not stop the others. The run ends with a
# summary, one row per build: its result, its tests passed, failed and skipped, and its time
# (from its configuration to the end of its tests); the exit status is 0 when every
# build that ran passed, 1 otherwise. A build's ctest results are also in
# build/<preset>/ctest-results.xml (JUnit).
# ctest runs CTEST_PARALLEL_LEVEL tests at a time, by default twice the number of cores and at
# least 8 (most tests wait on the 350 ms poll rather than compute: on two cores, 8 at a time take
# half the time of 4 in the default build, three quarters of it in the TSan and arm64 builds).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# (arm64 before libcxx: its tests, the longest after TSan's, then run while libcxx compiles.)
all=(default asan tsan arm64 libcxx)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=("${all[@]}")
for preset in "${presets[@]}"; do
    [[ " ${all[*]} " == *" $preset "* ]] || {
        echo "run-tests: unknown preset '$preset' (${all[*]})" >&2
        exit 1
    }
done

tools/setup.sh tests || exit $?  # installs what the tests need and the machine lacks
if [[ " ${presets[*]} " == *" arm64 "* ]] && [ "$(uname -m)" = x86_64 ] &&
    ! tools/setup.sh arm64; then
    echo "==> setup: the arm64 packages could not be installed (see above)"
fi

# Ninja when it is there; CMake's default generator otherwise.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
fi
cores=$(nproc 2>/dev/null || echo 2)
test_jobs=${CTEST_PARALLEL_LEVEL:-$((2 * cores < 8 ? 8 : 2 * cores))}

have_libcxx() {
    command -v clang++ >/dev/null 2>&1 &&
        echo 'int main(){}' | clang++ -stdlib=libc++ -x c++ - -o /dev/null >/dev/null 2>&1
}

# JUnit attribute of the <testsuite> element: junit_count <file> <attribute>.
junit_count() {
    sed -n "s/^[[:space:]]*$2=\"\\([0-9]*\\)\".*/\\1/p" "$1" | head -n 1
}

duration() {
    printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

declare -A rows=()  # preset -> result|passed|failed|skipped|seconds (printed in run order)
failed_builds=0
record() {
    rows[$1]="$2|$3|$4|$5|$6"
}

# While one build's tests run, the next build compiles: the tests mostly wait, so the compiler
# takes the cores they leave. The compiler runs at a lower priority (nice 10), so that the tests
# still get the processor at once when they need it. One build's tests run at a time.
testing=          # the build whose tests run in the background
testing_pid=
testing_start=0
trap 'if [ -n "$testing" ]; then kill "$testing_pid" 2>/dev/null; fi' EXIT

# finish_tests: waits for the tests running in the background, prints their output, records them.
finish_tests() {
    [ -n "$testing" ] || return 0
    local preset=$testing status=0
    wait "$testing_pid" || status=$?
    echo "==> ${preset}: tests"
    cat "build/$preset/ctest-output.log"
    local junit=$PWD/build/$preset/ctest-results.xml
    local total=- failures=- skipped=- passed=-
    if [ -f "$junit" ]; then
        total=$(junit_count "$junit" tests)
        failures=$(junit_count "$junit" failures)
        skipped=$(($(junit_count "$junit" skipped) + $(junit_count "$junit" disabled)))
        passed=$((total - failures - skipped))
    fi
    local result
    if [ "$status" -eq 0 ] && [ "$passed" != - ] && [ "$passed" -gt 0 ]; then
        result=passed
    else
        result=FAILED
        failed_builds=$((failed_builds + 1))
        echo "==> ${preset}: FAILED (ctest exit status $status)"
    fi
    local end
    end=$(cat "build/$preset/ctest-end" 2>/dev/null || echo "$SECONDS")
    record "$preset" "$result" "$passed" "$failures" "$skipped" $((end - testing_start))
    testing=
}

for preset in "${presets[@]}"; do
    start=$SECONDS
    if [ "$preset" = libcxx ] && [ "${CI:-}" != true ] && ! have_libcxx; then
        echo "==> libcxx: skipped, clang++ with libc++ is not installed"
        record "$preset" "not run: no libc++" - - - 0
        continue
    fi
    if [ "$preset" = arm64 ] && [ "${CI:-}" != true ]; then
        reason=
        command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 ||
            reason="the cross compiler aarch64-linux-gnu-g++ is not installed"
        [ -n "$reason" ] || [ "$(uname -m)" = aarch64 ] ||
            command -v qemu-aarch64 >/dev/null 2>&1 ||
            command -v qemu-aarch64-static >/dev/null 2>&1 ||
            reason="qemu-aarch64 (qemu-user) is not installed"
        if [ -n "$reason" ]; then
            echo "==> arm64: skipped, $reason"
            record "$preset" "not run: no cross tools" - - - 0
            continue
        fi
    fi
    if [ -n "$testing" ]; then
        echo "==> ${preset}: configure, build (beside the ${testing} tests)"
    else
        echo "==> ${preset}: configure, build"
    fi
    # Tests asked for: without GoogleTest, configuring fails rather than ctest finding no test.
    # The default build also compiles the benchmarks (when Google Benchmark is installed), so
    # that they keep building with -Werror.
    extra=()
    [ "$preset" != default ] || extra=(-DCAMCFG_BUILD_BENCH=ON)
    if ! nice -n 10 cmake --preset "$preset" -DCAMCFG_BUILD_TESTS=ON "${extra[@]}" >/dev/null; then
        echo "==> ${preset}: FAILED to configure"
        record "$preset" "FAILED: configure" - - - $((SECONDS - start))
        failed_builds=$((failed_builds + 1))
        continue
    fi
    if ! nice -n 10 cmake --build --preset "$preset" --parallel "$cores"; then
        echo "==> ${preset}: FAILED to build"
        record "$preset" "FAILED: build" - - - $((SECONDS - start))
        failed_builds=$((failed_builds + 1))
        continue
    fi
    finish_tests
    rm -f "build/$preset/ctest-results.xml" "build/$preset/ctest-end"
    (
        ctest --preset "$preset" --parallel "$test_jobs" --no-tests=error \
            --output-junit "$PWD/build/$preset/ctest-results.xml" >"build/$preset/ctest-output.log" 2>&1
        status=$?
        echo "$SECONDS" >"build/$preset/ctest-end"  # (a subshell's SECONDS goes on from ours)
        exit "$status"
    ) &
    testing=$preset testing_pid=$! testing_start=$start
done
finish_tests

echo
echo "Summary of tools/run-tests.sh ${*:-(all builds)}: $cores cores, $test_jobs tests at a time," \
    "$(duration "$SECONDS") in all"
printf '  %-8s  %-24s  %6s  %6s  %7s  %7s\n' build result passed failed skipped time
for preset in "${presets[@]}"; do
    IFS='|' read -r result passed failures skipped seconds <<< "${rows[$preset]}"
    printf '  %-8s  %-24s  %6s  %6s  %7s  %7s\n' "$preset" "$result" "$passed" "$failures" \
        "$skipped" "$(duration "$seconds")"
done
if [ "$failed_builds" -gt 0 ]; then
    echo "run-tests: $failed_builds of ${#rows[@]} builds FAILED"
    exit 1
fi
echo "run-tests: every build that ran passed"
