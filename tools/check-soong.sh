#!/usr/bin/env bash
# Checks Android.bp, for this machine's architecture (x86-64) and for arm64:
# 1. its format (bpfmt);
# 2. the test module covers every test source under tests/ but those it lists as left out;
# 3. the library it describes builds with mini-soong against Debian's liblog of that architecture
#    and exports exactly abi/exported_symbols.txt;
# 4. the test module (camcustomcfg_tests), built from Android.bp against that library, passes with
#    every test in its own process, as the device's isolated gtest runner runs it;
# 5. on this machine's architecture only: the fuzzer module (camcustomcfg_fuzzer, a cc_fuzz),
#    built from Android.bp as a fuzzer build makes it (clang, libFuzzer, ASan and UBSan) against
#    its library libcamcustomcfg_poll_on_kick, built by mini-soong with the fuzzer's
#    instrumentation, replays its seed corpus without a crash, sanitizer report or oracle failure.
#   tools/check-soong.sh                 both architectures
#   tools/check-soong.sh amd64|arm64     one of them
# Needs the Debian packages blueprint-tools (bpfmt), mini-soong, android-liblog-dev, libgtest-dev,
# dpkg-dev, make, g++, binutils, clang and libclang-rt-dev (libFuzzer); for arm64 g++-aarch64-linux-gnu, qemu-user,
# android-liblog-dev:arm64 and libgtest-dev:arm64. The arm64 tests run through qemu-aarch64, as do
# the processes they start (the test support is built with the emulator's command): no binfmt_misc
# registration is needed. Nothing in the source tree is written: the builds run in a temporary
# folder.
# What this cannot stand in for: the device's C and C++ libraries (bionic, libc++; the libcxx build
# of tools/run-tests.sh has libc++), Soong's own global flags, and the test suite's packaging.
# Every failure names the step it happened in ("check-soong: failed at <step>: ..."), a failing
# tool's own output above it.
set -Eeuo pipefail
# (No "| grep -q" below: grep -q ends at its first match, and under pipefail the writer's SIGPIPE
# would read as no match.)
cd "$(dirname "$0")/.."
tools/setup.sh soong || exit $?  # what it needs and the machine lacks
root=$PWD
test_module=camcustomcfg_tests
fuzz_module=camcustomcfg_fuzzer
fuzz_library=libcamcustomcfg_poll_on_kick

current_step="checking the tools it needs"
fail() {
    echo "check-soong: failed at $current_step: $*" >&2
    exit 1
}
# step <name>: the step that begins, named in its "==>" line and in any failure until the next.
step() {
    current_step=$*
    echo "==> $*"
}
# A command that fails where no test of its status names the cause (set -e would end the script
# silently): the command, its status and the step. In a subshell only its status is passed on, so
# that the message comes once, from the main shell, when the subshell's failure reaches it (or
# from the background job that sets report_depth, into its log).
report_depth=0
on_error() {
    local status=$1 command=$2 line=$3
    [ "$BASH_SUBSHELL" -eq "$report_depth" ] || exit "$status"
    fail "'$command' (line $line) exited with status $status"
}
trap 'on_error $? "$BASH_COMMAND" "$LINENO"' ERR

host_arch=$(dpkg-architecture -qDEB_HOST_ARCH 2>/dev/null) || fail "dpkg-architecture is missing (dpkg-dev)"
arches=("$@")
if [ ${#arches[@]} -eq 0 ]; then
    arches=("$host_arch")
    [ "$host_arch" = arm64 ] || arches+=(arm64)
fi
for arch in "${arches[@]}"; do
    case "$arch" in amd64 | arm64) ;; *) fail "unknown architecture '$arch' (amd64 or arm64)" ;; esac
done

missing=()
for tool in bpfmt mini-soong make cc c++ clang clang++ nm ar readelf ldd timeout xargs; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [[ " ${arches[*]} " == *" arm64 "* && $host_arch != arm64 ]]; then
    for tool in aarch64-linux-gnu-gcc aarch64-linux-gnu-g++ aarch64-linux-gnu-nm aarch64-linux-gnu-ar qemu-aarch64; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
fi
if [ ${#missing[@]} -gt 0 ]; then
    fail "missing ${missing[*]} (Debian packages: blueprint-tools mini-soong android-liblog-dev" \
        "libgtest-dev dpkg-dev make g++ binutils clang libclang-rt-dev; for arm64" \
        "g++-aarch64-linux-gnu qemu-user)"
fi

# 1. Format: bpfmt -d prints the changes it would make (and exits 0 either way).
step "bpfmt -d Android.bp"
fmt_diff=$(bpfmt -d Android.bp 2>&1) || { printf '%s\n' "$fmt_diff" >&2; fail "bpfmt cannot read Android.bp (above)"; }
if [ -n "$fmt_diff" ]; then
    printf '%s\n' "$fmt_diff"
    fail "Android.bp is not in bpfmt's format (bpfmt -w Android.bp rewrites it)"
fi

# --- Reading Android.bp (in bpfmt's format, checked above) ---------------------------------------
current_step="reading Android.bp"

# bp_module <name>: the module's text, from "<type> {" to its closing "}".
bp_module() {
    local text
    text=$(awk -v name="$1" '
        /^[a-z_]+ \{$/ { block = $0 "\n"; inside = 1; next }
        inside { block = block $0 "\n" }
        inside && /^\}$/ { inside = 0; if (index(block, "\n    name: \"" name "\",\n")) printf "%s", block }
    ' Android.bp)
    [ -n "$text" ] || fail "Android.bp has no module named $1"
    printf '%s\n' "$text"
}
# bp_list <module text> <property>: the strings of a list property, one a line (none when absent).
bp_list() {
    printf '%s\n' "$1" | awk -v prop="$2" '
        $0 ~ "^    " prop ": \\[" { inside = 1 }
        inside { line = $0; while (match(line, /"[^"]*"/)) {
                     print substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) } }
        inside && /\],$/ { inside = 0 }
    '
}
# bp_value <module text> <property>: a string's contents, or a bool, as written; fails when absent.
bp_value() {
    local value
    value=$(printf '%s\n' "$1" | sed -nE "s/^    $2: \"?([^\"]*)\"?,\$/\\1/p")
    [ -n "$value" ] || fail "Android.bp: the module has no $2: $(printf '%s\n' "$1" | head -n 3)"
    printf '%s\n' "$value"
}

library_bp=$(bp_module libcamcustomcfg)
test_bp=$(bp_module "$test_module")
cpp_std=$(bp_value "$library_bp" cpp_std)
version_script=$(bp_value "$library_bp" version_script)
[ -f "$version_script" ] || fail "$version_script (the library's version_script) is missing"
mapfile -t library_exports < <(bp_list "$library_bp" export_include_dirs)
mapfile -t test_srcs < <(bp_list "$test_bp" srcs)
mapfile -t test_includes < <(bp_list "$test_bp" local_include_dirs)
mapfile -t test_cflags < <(bp_list "$test_bp" cflags; bp_list "$test_bp" cppflags)
test_std=$(bp_value "$test_bp" cpp_std)
[ ${#test_srcs[@]} -gt 0 ] || fail "$test_module in Android.bp has no srcs"

# What the device run relies on, which the build below cannot show.
[ "$(bp_value "$test_bp" isolated)" = true ] ||
    fail "$test_module needs isolated: true (every test in its own process)"
[ "$(bp_value "$test_bp" vendor)" = "$(bp_value "$library_bp" vendor)" ] ||
    fail "$test_module and libcamcustomcfg must both be vendor modules, or neither"
# general-tests: the test needs no device-specific capability (see the comment in Android.bp).
bp_list "$test_bp" test_suites | grep -x general-tests >/dev/null ||
    fail "$test_module is not in the test suite general-tests"
for lib in libcamcustomcfg liblog; do
    bp_list "$test_bp" shared_libs | grep -x "$lib" >/dev/null || fail "$test_module does not link $lib"
done
if [ ! -f TEST_MAPPING ] || ! grep -q "\"name\": \"$test_module\"" TEST_MAPPING; then
    fail "TEST_MAPPING does not run $test_module"
fi

# The fuzzer: its library is the shipped library's build with the seam CAMCFG_POLL_ON_KICK, and
# nothing else; the fuzzer links it and liblog, and is no device test.
fuzz_bp=$(bp_module "$fuzz_module")
fuzz_library_bp=$(bp_module "$fuzz_library")
for prop in srcs cppflags export_include_dirs local_include_dirs shared_libs; do
    [ "$(bp_list "$fuzz_library_bp" $prop)" = "$(bp_list "$library_bp" $prop)" ] ||
        fail "the $prop of $fuzz_library differ from libcamcustomcfg's (it is the same library" \
            "with -DCAMCFG_POLL_ON_KICK)"
done
[ "$(bp_list "$fuzz_library_bp" cflags)" = "$(bp_list "$library_bp" cflags; echo -DCAMCFG_POLL_ON_KICK)" ] ||
    fail "the cflags of $fuzz_library must be libcamcustomcfg's followed by -DCAMCFG_POLL_ON_KICK"
for prop in cpp_std vendor; do
    [ "$(bp_value "$fuzz_library_bp" $prop)" = "$(bp_value "$library_bp" $prop)" ] ||
        fail "the $prop of $fuzz_library differs from libcamcustomcfg's"
done
[ "$(bp_value "$fuzz_bp" vendor)" = "$(bp_value "$library_bp" vendor)" ] ||
    fail "$fuzz_module and libcamcustomcfg must both be vendor modules, or neither"
bp_list "$fuzz_bp" static_libs | grep -x "$fuzz_library" >/dev/null ||
    fail "$fuzz_module does not link $fuzz_library"
bp_list "$fuzz_bp" shared_libs | grep -x liblog >/dev/null || fail "$fuzz_module does not link liblog"
if { bp_list "$fuzz_bp" shared_libs; bp_list "$fuzz_bp" static_libs; } | grep -x libcamcustomcfg >/dev/null; then
    fail "$fuzz_module links libcamcustomcfg, which has no CAMCFG_POLL_ON_KICK: link $fuzz_library"
fi
if printf '%s\n' "$fuzz_bp" | grep -E '^    (test_suites|test_config|isolated):' >/dev/null; then
    fail "$fuzz_module has test properties: the fuzzer is no device test"
fi
mapfile -t fuzz_srcs < <(bp_list "$fuzz_bp" srcs)
mapfile -t fuzz_includes < <(bp_list "$fuzz_bp" local_include_dirs)
mapfile -t fuzz_cflags < <(bp_list "$fuzz_bp" cflags; bp_list "$fuzz_bp" cppflags)
mapfile -t fuzz_corpus_globs < <(bp_list "$fuzz_bp" corpus)
fuzz_std=$(bp_value "$fuzz_bp" cpp_std)
[ ${#fuzz_srcs[@]} -gt 0 ] || fail "$fuzz_module in Android.bp has no srcs"
for src in "${fuzz_srcs[@]}"; do
    [ -f "$src" ] || fail "$fuzz_module names $src, which is not in the tree"
    if printf '%s\n' "${test_srcs[@]}" | grep -xF "$src" >/dev/null; then
        fail "$src is in the srcs of both $fuzz_module and $test_module (the fuzzer's sources are no device tests)"
    fi
done
# The sanitizers the check builds with: UBSan only if the module asks for it, as Soong adds it.
printf '%s\n' "$fuzz_bp" | grep -E '^        all_undefined: true,$' >/dev/null ||
    fail "$fuzz_module has no sanitize: { all_undefined: true } (the check builds it with UBSan)"
# fuzz_config: an owner and a component, and the values Soong accepts (it stops the build on
# another; fuzz/fuzz_common.go).
fuzz_config() { # fuzz_config <field>: the string or number of fuzz_config's field, or nothing
    printf '%s\n' "$fuzz_bp" | sed -nE "/^    fuzz_config: \{\$/,/^    \},\$/s/^        $1: \"?([^\"]*)\"?,\$/\1/p"
}
printf '%s\n' "$fuzz_bp" | grep -E '^        cc: \[' >/dev/null || fail "$fuzz_module's fuzz_config has no cc"
[ -n "$(fuzz_config componentid)" ] || fail "$fuzz_module's fuzz_config has no componentid"
check_config() { # check_config <field> <accepted value>...
    local field=$1 value
    shift
    value=$(fuzz_config "$field")
    [ -n "$value" ] || fail "$fuzz_module's fuzz_config has no $field (one of: $*)"
    printf '%s\n' "$@" | grep -xF "$value" >/dev/null ||
        fail "$fuzz_module's fuzz_config: $field \"$value\" is none of those Soong accepts: $*"
}
check_config vector unknown_access_vector remote local_no_privileges_required \
    local_privileges_required host_access local_with_developer_options
check_config service_privilege unknown_service_privilege secure_element trusted_execution \
    privileged unprivileged constrained nsi host_only
check_config users unknown_user_data single_user multi_user
check_config fuzzed_code_usage undefined unknown shipped future_version experimental
# libFuzzer's options on the infrastructure, which the replay below uses too.
mapfile -t fuzz_options < <(printf '%s\n' "$fuzz_bp" |
    awk '/^        libfuzzer_options: \[/ { inside = 1; next } inside && /^        \],/ { inside = 0 }
         inside { gsub(/[ ",]/, ""); print "-" $0 }')

# 2. Every test source under tests/ is built into the test module or listed, with its reason, in the
# comment above it as left out ("//   tests/<file>.cpp: <reason>").
step "the test sources of $test_module"
mapfile -t left_out < <(sed -nE 's|^//   (tests/[^: ]+\.cpp): .+$|\1|p' Android.bp)
mapfile -t tree_sources < <(find tests -name '*.cpp' | sort)
[ ${#tree_sources[@]} -gt 0 ] || fail "no test source under tests/"
problems=()
for src in "${test_srcs[@]}" "${left_out[@]}"; do
    [ -f "$src" ] || problems+=("Android.bp names $src, which is not in the tree (renamed or removed? change or remove it in Android.bp)")
done
for src in "${test_srcs[@]}"; do
    printf '%s\n' "${left_out[@]}" | grep -xF "$src" >/dev/null &&
        problems+=("$src is both in the srcs of $test_module and in its list of left-out test sources")
done
for src in "${tree_sources[@]}"; do
    printf '%s\n' "${test_srcs[@]}" "${left_out[@]}" | grep -xF "$src" >/dev/null && continue
    problems+=("$src is in neither the srcs of $test_module in Android.bp nor its list of left-out test sources: add the line \"$src\", to the srcs of $test_module (in order), or, if it cannot run on a device, the line \"//   $src: <why>\" to the list of left-out test sources in the comment above the module")
done
if [ ${#problems[@]} -gt 0 ]; then
    printf 'check-soong: %s\n' "${problems[@]}" >&2
    exit 1
fi
echo "${#test_srcs[@]} sources in $test_module, ${#left_out[@]} left out with a reason, none forgotten"
# The seed corpus as Soong packages it with the fuzzer: the files the corpus globs match.
mapfile -t fuzz_corpus < <(for glob in "${fuzz_corpus_globs[@]}"; do
    for f in $glob; do [ -f "$f" ] && printf '%s\n' "$f"; done
done)
[ ${#fuzz_corpus[@]} -gt 0 ] || fail "the corpus of $fuzz_module (${fuzz_corpus_globs[*]:-none}) matches no file"

out=$(mktemp -d "${TMPDIR:-/tmp}/camcfg-soong.XXXXXX")
fuzz_build=
trap '[ -z "$fuzz_build" ] || kill "$fuzz_build" 2>/dev/null; rm -rf "$out"' EXIT

# build_library <arch> <dir>: 3. the library, as mini-soong makes it from Android.bp.
build_library() {
    local arch=$1 dir=$2 entry
    # mini-soong turns Android.bp into a Makefile that compiles the sources in place and writes
    # the library into the current folder, so both run in a folder that links to the tree's
    # top-level entries.
    for entry in "$root"/*; do
        ln -s "$entry" "$dir/"
    done
    step "$arch: mini-soong Android.bp (in $dir)"
    # Given the architecture (DEB_HOST_ARCH, DEB_HOST_MULTIARCH), mini-soong makes the Makefile
    # for it and asks dpkg-architecture nothing: it would ask through python3-sh, which runs the
    # command on a pseudo-terminal, and where there is none (no devpts on /dev/pts, as in a chroot)
    # it fails with "OSError: out of pty devices". Its output is kept, and shown if it fails.
    if ! (cd "$dir" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$multiarch \
        mini-soong Android.bp Makefile) > "$dir/mini-soong.log" 2>&1; then
        tail -n 25 "$dir/mini-soong.log" >&2
        if grep -E 'out of pty devices|openpty|/dev/pt' "$dir/mini-soong.log" >/dev/null; then
            fail "mini-soong could not open a pseudo-terminal (its error above): python3-sh runs" \
                "the commands it starts on one, which needs /dev/ptmx and devpts mounted on" \
                "/dev/pts (mount -t devpts devpts /dev/pts)"
        fi
        fail "mini-soong failed (its output above)"
    fi
    # Only the licence modules and the fuzzer are expected to be skipped (cc_test it leaves out
    # silently); the check builds the test module and the fuzzer itself (4, 5).
    if grep -v -E '^WARNING: (package|license|cc_fuzz) not yet supported$' "$dir/mini-soong.log"; then
        fail "mini-soong reported the lines above"
    fi

    # What the generated Makefile lacks, given on the make command line:
    # - CC: the compiler of the architecture (the Makefile compiles and links with $(CC)).
    # - CXXFLAGS: mini-soong ignores cpp_std and compiles with its own -std=c++11, and it drops
    #   -Werror from cflags; this replaces its global C++ flags (-std=c++11 and two C99 macros C++
    #   does not need) with Android.bp's standard and -Werror. The optimisation flags come with
    #   dpkg's CFLAGS.
    # - liblog_INCLUDES: mini-soong knows no include folder for liblog; Debian keeps its headers in
    #   /usr/include/android (android/log.h).
    # - libcamcustomcfg_LDFLAGS: mini-soong ignores version_script. Besides the version script:
    #   the liblog folder of the architecture (mini-soong would give the build machine's), a run
    #   path to it (as Debian's Android libraries carry, so the library loads for the checks
    #   below), and -z defs, so the link proves that every symbol the library uses is found,
    #   __android_log_print in the real liblog.
    local make_args=(
        -C "$dir" --no-print-directory
        "CC=$cc"
        "CXXFLAGS=-std=$cpp_std -Werror"
        "liblog_INCLUDES=-I$android_includedir"
        "libcamcustomcfg_LDFLAGS=-L$android_libdir -Wl,-rpath,$android_libdir -Wl,--version-script=$version_script -Wl,-z,defs"
        libcamcustomcfg.so
    )
    step "$arch: libcamcustomcfg from mini-soong's Makefile"
    echo "make$(printf ' %q' "${make_args[@]}")"
    make "${make_args[@]}" || fail "make could not build the library (above)"

    library=$dir/libcamcustomcfg.so
    [ -f "$library" ] || fail "the build made no $library"
    # The library links the real liblog of its architecture, and exports the two classes and
    # nothing else.
    if [ "$arch" = "$host_arch" ]; then
        if ! ldd -r "$library" > "$dir/ldd.log" 2>&1 ||
            grep -q 'undefined symbol' "$dir/ldd.log" ||
            ! grep -q "liblog.so.0 => $android_libdir/liblog.so.0" "$dir/ldd.log"; then
            cat "$dir/ldd.log" >&2
            fail "the library does not resolve against $android_libdir/liblog.so.0"
        fi
        echo "links $(grep -o "liblog.so.0 => [^ ]*" "$dir/ldd.log")"
    else
        # No ldd for another architecture; -z defs proved the symbols, this the library's needs.
        readelf -d "$library" | grep 'NEEDED.*\[liblog\.so\.0\]' >/dev/null ||
            fail "the $arch library does not need liblog.so.0"
        [ -e "$android_libdir/liblog.so.0" ] || fail "$android_libdir/liblog.so.0 is missing"
        echo "links liblog.so.0 ($android_libdir)"
    fi
    step "$arch: the library's exports against abi/exported_symbols.txt"
    NM=$nm abi/check_exported_symbols.sh "$library" abi/exported_symbols.txt ||
        fail "the $arch library's exports differ from abi/exported_symbols.txt (above)"
}

# build_runner <arch> <dir>: the stand-in for the platform's isolated runner, which Soong links into
# a test with isolated: true as the static library libgtest_isolated_main: one member with main,
# which calls IsolateMain (<gtest_extras/IsolateMain.h>), and one with IsolateMain, which runs every
# test in a fresh process. Built the same way here, so that the link below picks the same members
# as the device's: main only when no source of the module defines one, IsolateMain when main is
# ours or a source's that hands over to it (as bionic's tests do). This IsolateMain runs the tests
# GoogleTest is asked for; run_tests gives each its own process, as the runner's does.
build_runner() {
    local dir=$1
    mkdir -p "$dir/include/gtest_extras"
    cat > "$dir/include/gtest_extras/IsolateMain.h" <<'HEADER'
#pragma once
int IsolateMain(int argc, char** argv, char** envp);
HEADER
    cat > "$dir/IsolateMain.cpp" <<'SOURCE'
#include <gtest/gtest.h>
#include <gtest_extras/IsolateMain.h>
int IsolateMain(int argc, char** argv, char**) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
SOURCE
    cat > "$dir/Main.cpp" <<'SOURCE'
#include <gtest_extras/IsolateMain.h>
int main(int argc, char** argv, char** envp) { return IsolateMain(argc, argv, envp); }
SOURCE
    local member
    for member in Main IsolateMain; do
        "$cxx" -std=c++17 -O2 -Wall -Werror -I"$dir/include" -c "$dir/$member.cpp" -o "$dir/$member.o"
    done
    rm -f "$dir/libgtest_isolated_main.a"
    "$ar" rcs "$dir/libgtest_isolated_main.a" "$dir/Main.o" "$dir/IsolateMain.o"
}

# build_tests <arch> <dir>: 4a. the test module, as Soong would build it for the device: its srcs
# compiled with its cflags, cppflags, cpp_std and include folders (local_include_dirs, the
# library's export_include_dirs, which Soong passes to a module that links it, and the isolated
# runner's), linked with the library built above from the same Android.bp, liblog, the isolated
# runner (build_runner) and GoogleTest as static libraries, as Soong links them into a cc_test
# with isolated: true. A source's own main that does not hand over to IsolateMain would take the
# runner's place and run the whole module in one process on the device: it fails the check.
build_tests() {
    local arch=$1 dir=$2 src obj objs=() flags=() dpkg_flags=() inc
    step "$arch: the isolated runner's stand-in (libgtest_isolated_main.a)"
    build_runner "$dir/runner"
    # The optimisation and hardening flags: dpkg's, as the library's build has them; the test
    # code with line tables only (-g1), as the CMake builds have it (a third less compile time).
    read -r -a dpkg_flags <<< "$(dpkg-buildflags --get CXXFLAGS)"
    flags=(-std="$test_std" "${test_cflags[@]}" "${dpkg_flags[@]}" -g1 -pthread
           "${emulator_flags[@]}")
    for inc in "${test_includes[@]}" "${library_exports[@]}"; do
        flags+=(-I"$root/$inc")
    done
    flags+=(-I"$android_includedir" -I"$dir/runner/include")
    mkdir -p "$dir/obj"
    step "$arch: $test_module: $cxx ${flags[*]} (${#test_srcs[@]} sources)"
    local -A source_of=()
    for src in "${test_srcs[@]}"; do
        obj=$dir/obj/$(printf '%s' "${src%.*}" | tr / _).o
        objs+=("$obj")
        source_of[$obj]=$src
        "$cxx" "${flags[@]}" -c "$root/$src" -o "$obj" > "$obj.log" 2>&1 &
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    done
    wait
    for obj in "${objs[@]}"; do
        [ -f "$obj" ] || { cat "$obj.log" >&2; fail "$arch: ${source_of[$obj]} does not compile"; }
    done
    local own_main=()
    for obj in "${objs[@]}"; do
        "$nm" --defined-only "$obj" | grep -E '^[0-9a-f]+ T main$' >/dev/null || continue
        "$nm" --undefined-only "$obj" | grep IsolateMain >/dev/null && continue
        own_main+=("${source_of[$obj]}")
    done
    if [ ${#own_main[@]} -gt 0 ]; then
        fail "${own_main[*]} defines a main that does not hand over to IsolateMain: in" \
            "$test_module it would replace the isolated runner's, and the device would run all" \
            "the module's tests in one process; give it no main, let it end in" \
            "IsolateMain(argc, argv, envp) (<gtest_extras/IsolateMain.h>), or leave it out of" \
            "$test_module (listed with the reason)"
    fi
    binary=$dir/$test_module
    step "$arch: linking $test_module"
    "$cxx" -o "$binary" "${objs[@]}" "$library" -L"$android_libdir" -llog \
        "$dir/runner/libgtest_isolated_main.a" "$gtest_libdir/libgtest.a" -pthread \
        -Wl,-rpath,"$(dirname "$library"):$android_libdir" $exe_ldflags
}

# run_tests <arch>: 4b. every test of the binary in a process of its own, as the isolated runner
# runs them: the list from --gtest_list_tests, then each test alone (--gtest_filter) under a
# timeout, several at a time (the runner runs as many as the device has cores). A failure, a
# crash, a timeout, a skipped or disabled test, or an empty list fails the check.
run_one() { # run_one <binary> <timeout> <log folder> <index> <test>
    local status=0
    # In the log folder, where a failing test's report leaves a child's whole output
    # (child_output/), not in the source tree.
    # shellcheck disable=SC2086 # the emulator's words, none for the host's own architecture
    (cd "$3" && timeout -k 10 "$2" $CAMCFG_SOONG_EMULATOR "$1" --gtest_filter="$5") > "$3/$4.log" 2>&1 ||
        status=$?
    if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test\.$' "$3/$4.log" &&
        ! grep -q '^\[  SKIPPED \]' "$3/$4.log"; then
        echo "$5" > "$3/$4.passed"
    else
        { [ "$status" -ne 124 ] || echo "(killed after $2 s)"; echo "exit status $status"; } >> "$3/$4.log"
    fi
}
export -f run_one

run_tests() {
    local arch=$1 logs=$out/$1/logs start elapsed i
    local -a tests=()
    mkdir -p "$logs"
    timeout 120 "${emulator[@]}" "$binary" --gtest_list_tests > "$logs/list.txt" ||
        fail "$arch: $binary --gtest_list_tests failed"
    # "Suite." lines, then "  Test" lines (a parameterised one followed by "  # GetParam() = ...").
    mapfile -t tests < <(awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }' "$logs/list.txt")
    [ ${#tests[@]} -gt 0 ] || fail "$arch: $test_module lists no test"
    step "$arch: ${#tests[@]} tests, each in its own process ($run_jobs at a time, timeout ${test_timeout} s each)"
    start=$(date +%s)
    for i in "${!tests[@]}"; do
        printf '%s\0%s\0' "$i" "${tests[$i]}"
    done | env "${run_env[@]}" CAMCFG_SOONG_EMULATOR="${emulator[*]}" xargs -0 -n 2 -P "$run_jobs" \
        bash -c 'run_one "$0" "$1" "$2" "$3" "$4"' "$binary" "$test_timeout" "$logs"
    elapsed=$(($(date +%s) - start))
    local failed=()
    for i in "${!tests[@]}"; do
        [ -f "$logs/$i.passed" ] && continue
        failed+=("${tests[$i]}")
        echo "---- $arch: ${tests[$i]} ----" >&2
        tail -n 60 "$logs/$i.log" >&2
    done
    if [ ${#failed[@]} -gt 0 ]; then
        printf '  %s\n' "${failed[@]}" >&2
        fail "$arch: ${#failed[@]} of ${#tests[@]} tests of $test_module failed, crashed, timed out or were skipped (above)"
    fi
    echo "$arch: all ${#tests[@]} tests of $test_module passed, each in its own process (${elapsed} s)"
    summary+=("$arch: ${#tests[@]} tests")
}

# build_fuzzer <tree> <dir>: 5a. the fuzzer module, as a fuzzer build makes it. Its library first,
# by mini-soong's rule for it in the tree build_library made, compiled by clang with the fuzzer's
# instrumentation and sanitizers (Soong builds a cc_fuzz module's static libraries so); then the
# fuzzer's srcs with its cflags, cppflags, cpp_std and include folders (its local_include_dirs and
# the library's export_include_dirs), linked with libFuzzer, ASan and UBSan (the sanitizers a
# fuzzer build has, UBSan from sanitize: { all_undefined: true }, reporting as diag asks), the
# library and liblog. The optimisation flags are dpkg's, as for the other modules.
fuzz_sanitizers=("-fsanitize=address,undefined" -fno-sanitize-recover=undefined)
build_fuzzer() {
    local tree=$1 dir=$2 src obj objs=() flags=() dpkg_flags=() inc runtime
    current_step="$host_arch: $fuzz_module: clang's libFuzzer"
    runtime=$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a")
    [ -f "$runtime" ] || fail "clang has no libFuzzer runtime ($runtime): apt-get install libclang-rt-dev"
    local make_args=(
        -C "$tree" --no-print-directory
        CC=clang
        # mini-soong's rule for a static library compiles with -c and its link's -lstdc++, which
        # clang warns is unused.
        "CXXFLAGS=-std=$cpp_std -Werror -Wno-unused-command-line-argument -g1 -fsanitize=fuzzer-no-link ${fuzz_sanitizers[*]}"
        "liblog_INCLUDES=-I$android_includedir"
        "$fuzz_library.a"
    )
    step "$host_arch: $fuzz_library from mini-soong's Makefile, with the fuzzer's instrumentation"
    echo "make$(printf ' %q' "${make_args[@]}")"
    make "${make_args[@]}" || fail "make could not build $fuzz_library (above)"
    [ -f "$tree/$fuzz_library.a" ] || fail "the build made no $tree/$fuzz_library.a"

    read -r -a dpkg_flags <<< "$(dpkg-buildflags --get CXXFLAGS)"
    flags=(-std="$fuzz_std" "${fuzz_cflags[@]}" "${dpkg_flags[@]}" -g1 -pthread
           -fsanitize=fuzzer "${fuzz_sanitizers[@]}")
    while read -r inc; do
        [ -z "$inc" ] || flags+=(-I"$root/$inc")
    done < <(printf '%s\n' "${fuzz_includes[@]}"; bp_list "$fuzz_library_bp" export_include_dirs)
    flags+=(-I"$android_includedir")
    mkdir -p "$dir"
    step "$host_arch: $fuzz_module: clang++ ${flags[*]} (${#fuzz_srcs[@]} sources)"
    for src in "${fuzz_srcs[@]}"; do
        obj=$dir/$(printf '%s' "${src%.*}" | tr / _).o
        objs+=("$obj")
        clang++ "${flags[@]}" -c "$root/$src" -o "$obj" || fail "$src does not compile (above)"
    done
    step "$host_arch: linking $fuzz_module"
    clang++ -o "$fuzzer" "${objs[@]}" "$tree/$fuzz_library.a" -L"$android_libdir" -llog -pthread \
        -fsanitize=fuzzer "${fuzz_sanitizers[@]}" -Wl,-rpath,"$android_libdir" ||
        fail "$fuzz_module does not link (above)"
}

# run_fuzzer <dir>: 5b. the fuzzer replays its seed corpus (-runs=0: every input once, no fuzzing),
# with the libFuzzer options of its fuzz_config, in the mode the infrastructure runs it (host code
# throws) and with pthread_exit in host code. A crash, a sanitizer report, an oracle failure or a
# hang fails the check.
run_fuzzer() {
    local dir=$1 mode log f
    mkdir -p "$dir/corpus"
    for f in "${fuzz_corpus[@]}"; do
        ln -s "$root/$f" "$dir/corpus/"
    done
    for mode in 0 1; do
        step "$host_arch: $fuzz_module replays its ${#fuzz_corpus[@]} seeds (CAMCFG_FUZZ_PTHREAD_EXIT=$mode)"
        log=$dir/replay-$mode.log
        if ! (cd "$dir" && CAMCFG_FUZZ_PTHREAD_EXIT=$mode \
            ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            timeout -k 10 300 "$fuzzer" -runs=0 "${fuzz_options[@]}" corpus) > "$log" 2>&1; then
            tail -n 60 "$log" >&2
            # The seed that failed: libFuzzer names the input it keeps by its SHA-1.
            local hash seed=
            hash=$(sed -nE 's/.*Test unit written to .*-([0-9a-f]{40})$/\1/p' "$log" | head -n 1)
            for f in "${fuzz_corpus[@]}"; do
                [ -z "$hash" ] || [ "$(sha1sum < "$f" | cut -c1-40)" != "$hash" ] || seed=$f
            done
            fail "$fuzz_module failed on ${seed:-a seed of its corpus} (above;" \
                "tools/run-fuzz.sh replay ${seed:-FILE} traces it)"
        fi
        grep -E '^#[0-9]+[[:space:]]+DONE ' "$log" || fail "$fuzz_module ended without libFuzzer's DONE line ($log)"
    done
    summary+=("$host_arch: $fuzz_module replayed ${#fuzz_corpus[@]} seeds")
}

# Compilations at a time: one per core. Tests at a time: as tools/run-tests.sh runs them (most of
# them wait on the poll rather than compute).
jobs=$(nproc 2>/dev/null || echo 2)
test_jobs=$((2 * jobs < 8 ? 8 : 2 * jobs))
summary=()
for arch in "${arches[@]}"; do
    current_step="$arch: the compilers, emulator and libraries"
    multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    android_libdir=/usr/lib/$multiarch/android
    android_includedir=/usr/include/android
    gtest_libdir=/usr/lib/$multiarch
    run_env=()
    if [ "$arch" = "$host_arch" ]; then
        cc=cc cxx=c++ nm=nm ar=ar exe_ldflags='' emulator_flags=() emulator=()
        test_timeout=120 run_jobs=$test_jobs
    else
        cc=$multiarch-gcc cxx=$multiarch-g++ nm=$multiarch-nm ar=$multiarch-ar
        # The multiarch loader, which loads the multiarch C library the other arm64 libraries
        # are built against (see cmake/toolchain-aarch64-linux-gnu.cmake).
        exe_ldflags=-Wl,--dynamic-linker=/lib/ld-linux-aarch64.so.1
        # Under qemu-user the tests compute up to ten times slower: their bounds and timeouts
        # stretch as in the CMake arm64 preset.
        test_timeout=600 run_jobs=$test_jobs
        run_env=(CAMCFG_TIME_SCALE=5)
        # The emulator, as the CMake cross build has it (cmake/toolchain-aarch64-linux-gnu.cmake):
        # the tests run through it, and so do the processes they start (the test executed
        # again), through the test support's CAMCFG_TEST_EMULATOR.
        emulator=("$(command -v qemu-aarch64)" -L /)
        # What the CMake cross build tells the tests that qemu-user cannot do (see
        # tests/CMakeLists.txt); a device runs them natively.
        emulator_flags=(-DCAMCFG_TESTS_UNDER_EMULATOR "-DCAMCFG_TEST_EMULATOR=\"${emulator[*]}\"")
        [ -e /lib/ld-linux-aarch64.so.1 ] ||
            fail "no /lib/ld-linux-aarch64.so.1 (apt-get install libc6:arm64)"
        "${emulator[@]}" /lib/ld-linux-aarch64.so.1 --version >/dev/null 2>&1 ||
            fail "arm64 executables do not run here under ${emulator[*]}"
    fi
    for f in "$android_libdir/liblog.so" "$android_includedir/android/log.h" \
        "$gtest_libdir/libgtest.a" /usr/include/gtest/gtest.h; do
        [ -e "$f" ] || fail "$f is missing (install android-liblog-dev:$arch and libgtest-dev:$arch)"
    done
    mkdir -p "$out/$arch/tree" "$out/$arch/test"
    build_library "$arch" "$out/$arch/tree"
    build_tests "$arch" "$out/$arch/test"
    if [ "$arch" = "$host_arch" ]; then
        # 5a beside 4b: the fuzzer compiles (at nice 10) while the tests run, which mostly wait;
        # its output comes after theirs.
        fuzz_start=$(date +%s)
        fuzzer=$out/$arch/fuzz/$fuzz_module
        (
            report_depth=$BASH_SUBSHELL
            renice -n 10 -p "$BASHPID" >/dev/null 2>&1 || true
            build_fuzzer "$out/$arch/tree" "$out/$arch/fuzz"
        ) > "$out/$arch/fuzz-build.log" 2>&1 &
        fuzz_build=$!
    fi
    run_tests "$arch"
    if [ "$arch" = "$host_arch" ]; then
        current_step="$arch: building $fuzz_module"
        fuzz_rc=0
        wait "$fuzz_build" || fuzz_rc=$?
        fuzz_build=
        cat "$out/$arch/fuzz-build.log"
        [ "$fuzz_rc" -eq 0 ] || fail "$fuzz_module's build failed (its output above)"
        run_fuzzer "$out/$arch/fuzz"
        echo "$arch: $fuzz_module built and replayed its ${#fuzz_corpus[@]} seeds in both modes" \
            "($(($(date +%s) - fuzz_start)) s since its build started, beside the tests)"
    fi
done
echo "Android.bp: formatted; the library builds with mini-soong against Debian's liblog and" \
    "exports match; $test_module covers the test sources and passes test by test;" \
    "$fuzz_module builds and replays its seeds" \
    "($(printf '%s; ' "${summary[@]}" | sed 's/; $//'))"
