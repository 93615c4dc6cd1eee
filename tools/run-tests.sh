#!/usr/bin/env bash
# Builds the library and runs the whole suite in six builds: GCC with warnings as errors, under
# AddressSanitizer+UndefinedBehaviorSanitizer, under ThreadSanitizer, for arm64 with Debian's cross
# compiler, for arm64 with clang + libc++ (the device's own combination), both run under
# qemu-user, and with clang + libc++ on this machine; both clang builds check the lock annotations
# with -Wthread-safety.
#   tools/run-tests.sh                 all six, in that order
#   tools/run-tests.sh default tsan    only the named presets (default, asan, tsan, arm64,
#                                      arm64-libcxx, libcxx)
# It first installs what the builds need and the machine lacks (tools/setup.sh tests, and on an
# amd64 machine tools/setup.sh arm64: the cross compiler, qemu-user and the arm64 libraries).
# The arm64 libc++ build first fetches Debian's arm64 libc++ runtime into its build folder
# (tools/fetch-arm64-libcxx.sh). Where libc++, the cross tools or that runtime still are not
# there, that build is skipped with a notice (with CI=true it fails instead). The arm64 tests run
# through qemu-aarch64 as CMake's CMAKE_CROSSCOMPILING_EMULATOR (the aarch64 toolchain files): no
# binfmt_misc registration is needed.
# A build's tests run while the next build compiles, at a lower priority than the tests. A build
# that fails does not stop the others. Each build prints a line when it is built and a line when
# its tests end; a failure follows in full (the compiler's errors, or each failing test's output
# and ctest's list of failures). The run ends with a summary, one row per build: its result, its
# tests passed, failed and skipped, and its time (from its configuration to the end of its
# tests), and one line with the whole time and what passed. A build whose tests leave a process
# running from its folder fails. The exit status is 0 when every
# build that ran passed, 1 otherwise. Everything, the set-up's, CMake's, the compiler's and
# ctest's output included, is in build/logs/run-tests.log; a build's own parts are in
# build/<preset>/build.log, ctest-output.log and ctest-results.xml (JUnit).
# ctest runs CTEST_PARALLEL_LEVEL tests at a time, by default twice the number of cores and at
# least 8 (most tests wait on the 350 ms poll rather than compute: on two cores, 8 at a time take
# half the time of 4 in the default build, three quarters of it in the TSan and arm64 builds).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# (arm64 before libcxx: its tests, the longest after TSan's, then run while libcxx compiles.)
all=(default asan tsan arm64 arm64-libcxx libcxx)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=("${all[@]}")
for preset in "${presets[@]}"; do
    [[ " ${all[*]} " == *" $preset "* ]] || {
        echo "run-tests: unknown preset '$preset' (${all[*]})" >&2
        exit 1
    }
done

mkdir -p build/logs
full_log=build/logs/run-tests.log
: >"$full_log"
# say: a line on the terminal and in the whole log.
say() {
    printf '%s\n' "$*" | tee -a "$full_log"
}
# keep FILE: a part's output into the whole log.
keep() {
    { echo "----- $1"; cat "$1"; } >>"$full_log" 2>/dev/null
}

tools/setup.sh tests 2>&1 | tee -a "$full_log"  # what the tests need and the machine lacks
setup_status=${PIPESTATUS[0]}
[ "$setup_status" -eq 0 ] || exit "$setup_status"
if [[ " ${presets[*]} " == *" arm64 "* || " ${presets[*]} " == *" arm64-libcxx "* ]] &&
    [ "$(uname -m)" = x86_64 ]; then
    tools/setup.sh arm64 2>&1 | tee -a "$full_log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || say "==> setup: the arm64 packages could not be installed (see above)"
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

# failures_of LOG: ctest's output less the lines of tests that passed: what failed, in full, and
# ctest's own summary.
failures_of() {
    grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$' "$1" |
        sed -E 's/ ?\.{4,}/ /; s/^/    | /'
}

# leftover_processes PRESET: the processes that run from build/PRESET/, one a line (pid and
# command line), after a grace of up to 5 s for children that are just ending.
leftover_processes() {
    local pattern="$PWD/build/$1/" i
    for i in 1 2 3 4 5 6 7 8 9 10; do
        pgrep -f -- "$pattern" >/dev/null 2>&1 || return 0
        sleep 0.5
    done
    pgrep -a -f -- "$pattern" 2>/dev/null | cut -c1-200
}

# finish_tests: waits for the tests running in the background, prints their line (and what
# failed), records them.
finish_tests() {
    [ -n "$testing" ] || return 0
    local preset=$testing status=0
    wait "$testing_pid" || status=$?
    keep "build/$preset/ctest-output.log"
    local junit=$PWD/build/$preset/ctest-results.xml
    local total=- failures=- skipped=- passed=-
    if [ -f "$junit" ]; then
        total=$(junit_count "$junit" tests)
        failures=$(junit_count "$junit" failures)
        skipped=$(($(junit_count "$junit" skipped) + $(junit_count "$junit" disabled)))
        passed=$((total - failures - skipped))
    fi
    local result end left
    end=$(cat "build/$preset/ctest-end" 2>/dev/null || echo "$SECONDS")
    # No process a test started may outlive the run: whatever still runs from this build's
    # folder a few seconds after ctest ended (a forked child, a grandchild, a started program,
    # under qemu too) is named, killed, and fails the build.
    left=$(leftover_processes "$preset")
    if [ -n "$left" ]; then
        say "==> ${preset}: processes started by its tests still run after them; killed:"
        printf '%s\n' "$left" | sed 's/^/    | /' | tee -a "$full_log"
        pkill -KILL -f -- "$PWD/build/$preset/" 2>/dev/null
    fi
    if [ "$status" -eq 0 ] && [ -n "$left" ]; then
        result=FAILED
        failed_builds=$((failed_builds + 1))
        say "==> ${preset}: tests FAILED: $passed passed, $failures failed, $skipped skipped," \
            "but processes they started outlived them (above)"
    elif [ "$status" -eq 0 ] && [ "$passed" != - ] && [ "$passed" -gt 0 ]; then
        result=passed
        say "==> ${preset}: tests passed: $passed passed, $failures failed, $skipped skipped" \
            "($(duration $((end - testing_start))) since its configuration)"
    else
        result=FAILED
        failed_builds=$((failed_builds + 1))
        say "==> ${preset}: tests FAILED: $passed passed, $failures failed, $skipped skipped" \
            "(ctest exit status $status); what failed:"
        failures_of "build/$preset/ctest-output.log"
    fi
    # A test that did not run is named, also when the build passed (CI fails on it).
    if [ "$skipped" != - ] && [ "$skipped" -gt 0 ] && [ "$result" = passed ]; then
        grep -E '\*\*\*Skipped|\((Skipped|Disabled)\)' "build/$preset/ctest-output.log" |
            sed 's/^/    | /'
    fi
    record "$preset" "$result" "$passed" "$failures" "$skipped" $((end - testing_start))
    testing=
}

for preset in "${presets[@]}"; do
    start=$SECONDS
    if [ "$preset" = libcxx ] && [ "${CI:-}" != true ] && ! have_libcxx; then
        say "==> libcxx: skipped, clang++ with libc++ is not installed"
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
            say "==> arm64: skipped, $reason"
            record "$preset" "not run: no cross tools" - - - 0
            continue
        fi
    fi
    # Tests asked for: without GoogleTest, configuring fails rather than ctest finding no test.
    # The default build also compiles the benchmarks (when Google Benchmark is installed), so
    # that they keep building with -Werror.
    extra=()
    [ "$preset" != default ] || extra=(-DCAMCFG_BUILD_BENCH=ON)
    if [ "$preset" = arm64-libcxx ]; then
        # Debian's arm64 libc++ into build/arm64-libcxx/libcxx-arm64 (nothing when it is there).
        reason=
        if [ "${CI:-}" != true ]; then
            have_libcxx || reason="clang++ with libc++ is not installed"
            [ -n "$reason" ] || command -v aarch64-linux-gnu-ld >/dev/null 2>&1 ||
                reason="the cross binutils (g++-aarch64-linux-gnu) are not installed"
            [ -n "$reason" ] || [ "$(uname -m)" = aarch64 ] ||
                command -v qemu-aarch64 >/dev/null 2>&1 ||
                command -v qemu-aarch64-static >/dev/null 2>&1 ||
                reason="qemu-aarch64 (qemu-user) is not installed"
        fi
        if [ -z "$reason" ]; then
            tools/fetch-arm64-libcxx.sh 2>&1 | tee -a "$full_log"
            [ "${PIPESTATUS[0]}" -eq 0 ] || reason="Debian's arm64 libc++ could not be fetched (above)"
        fi
        if [ -n "$reason" ] && [ "${CI:-}" = true ]; then
            say "==> arm64-libcxx: FAILED, $reason"
            record "$preset" "FAILED: no arm64 libc++" - - - $((SECONDS - start))
            failed_builds=$((failed_builds + 1))
            continue
        elif [ -n "$reason" ]; then
            say "==> arm64-libcxx: skipped, $reason"
            record "$preset" "not run: no arm64 libc++" - - - 0
            continue
        fi
    fi
    mkdir -p "build/$preset"
    build_log=build/$preset/build.log
    if ! nice -n 10 cmake --preset "$preset" -DCAMCFG_BUILD_TESTS=ON "${extra[@]}" \
        >"$build_log" 2>&1; then
        keep "$build_log"
        say "==> ${preset}: FAILED to configure; CMake's output:"
        sed 's/^/    | /' "$build_log"
        record "$preset" "FAILED: configure" - - - $((SECONDS - start))
        failed_builds=$((failed_builds + 1))
        continue
    fi
    if ! nice -n 10 cmake --build --preset "$preset" --parallel "$cores" >>"$build_log" 2>&1; then
        keep "$build_log"
        say "==> ${preset}: FAILED to build; the compiler's errors:"
        # From the first failing step on (Ninja marks it FAILED:), else the whole log.
        if grep -q '^FAILED: ' "$build_log"; then
            sed -n '/^FAILED: /,$p' "$build_log" | sed 's/^/    | /'
        else
            sed 's/^/    | /' "$build_log"
        fi
        record "$preset" "FAILED: build" - - - $((SECONDS - start))
        failed_builds=$((failed_builds + 1))
        continue
    fi
    keep "$build_log"
    if [ -n "$testing" ]; then
        say "==> ${preset}: built in $(duration $((SECONDS - start))) (beside the ${testing} tests);" \
            "its tests start"
    else
        say "==> ${preset}: built in $(duration $((SECONDS - start))); its tests start"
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

say
say "Summary of tools/run-tests.sh ${*:-(all builds)}: $cores cores, $test_jobs tests at a time," \
    "$(duration "$SECONDS") in all"
say "$(printf '  %-12s  %-24s  %6s  %6s  %7s  %7s' build result passed failed skipped time)"
total_passed=0 ran_builds=0
for preset in "${presets[@]}"; do
    IFS='|' read -r result passed failures skipped seconds <<< "${rows[$preset]}"
    say "$(printf '  %-12s  %-24s  %6s  %6s  %7s  %7s' "$preset" "$result" "$passed" "$failures" \
        "$skipped" "$(duration "$seconds")")"
    if [ "$passed" != - ]; then
        total_passed=$((total_passed + passed))
    fi
    [[ $result == "not run"* ]] || ran_builds=$((ran_builds + 1))
done
if [ "$failed_builds" -gt 0 ]; then
    say "run-tests: $failed_builds of $ran_builds builds FAILED, in $(duration "$SECONDS");" \
        "the whole log: $full_log"
    exit 1
fi
builds=builds
[ "$ran_builds" -ne 1 ] || builds=build
say "run-tests: $ran_builds $builds passed ($total_passed tests), in $(duration "$SECONDS");" \
    "the whole log: $full_log"
