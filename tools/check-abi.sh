#!/usr/bin/env bash
# Compares the built library's ABI with the checked-in libabigail baselines, one per architecture
# and standard library: this machine's (x86-64, the default preset, abi/libcamcustomcfg.abi), arm64
# (the arm64 preset, Debian's cross compiler and libstdc++, abi/libcamcustomcfg.arm64.abi), and
# arm64 with clang and libc++ (the arm64-libcxx preset, abi/libcamcustomcfg.arm64-libcxx.abi), the
# combination devices run, where the std::function parameters are libc++'s std::__1::function.
# For each: the exported functions,
# the layouts of both classes (size, and every data member with its offset) and of the camera-stack
# types in ColorSensorTypes.h. The types of the C and C++ libraries count only by their place in our
# layouts, not by their insides (see abi/own-types.suppr), so a C library update that rearranges
# pthread_cond_t does not fail the check, while a member added to one of our classes does.
#   tools/check-abi.sh            build the three libraries (default, arm64 and arm64-libcxx
#                                 presets) and check them
#   tools/check-abi.sh --update   rewrite the three baselines after a deliberate ABI change
# The arm64-libcxx build first fetches Debian's arm64 libc++ into its build folder
# (tools/fetch-arm64-libcxx.sh; apt must know the arm64 packages: tools/setup.sh arm64).
#
# Both the baseline and the library are dumped the same way (abidw with the suppression, all types
# loaded so that ColorSensorSample, which crosses the boundary only as a void*, is covered), and
# the check compares the baseline with a fresh dump. Before either, the fresh dump is checked:
# every header under include/ is one the suppression treats as ours, our types are there with their
# layouts, no system type's layout is, and the suppression lost nothing of ours.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh abi || exit $?  # what it needs and the machine lacks
# <preset> <baseline>; the preset builds the library into build/<preset>/src.
targets=(
    "default abi/libcamcustomcfg.abi"
    "arm64 abi/libcamcustomcfg.arm64.abi"
    "arm64-libcxx abi/libcamcustomcfg.arm64-libcxx.abi"
)
suppr=abi/own-types.suppr
own_types=(CamCustomCfgServer CamColorSensorManager ColorSensorEntry ColorSensorSample)

fail() {
    echo "check-abi: $*" >&2
    exit 1
}

update=false
case "${1:-}" in
    "") ;;
    --update) update=true ;;
    *) fail "unknown argument '$1' (use no argument, or --update)" ;;
esac

for tool in abidw abidiff; do
    command -v "$tool" >/dev/null || fail "$tool is missing (Debian package abigail-tools)"
done
command -v aarch64-linux-gnu-g++ >/dev/null ||
    fail "aarch64-linux-gnu-g++ is missing (Debian package g++-aarch64-linux-gnu), needed for arm64"
command -v clang++ >/dev/null ||
    fail "clang++ is missing (Debian packages clang, libc++-dev), needed for arm64-libcxx"
[ -f "$suppr" ] || fail "$suppr is missing"
own_regexp=$(sed -n 's/^ *source_location_not_regexp *= *//p' "$suppr")
[ -n "$own_regexp" ] || fail "$suppr has no source_location_not_regexp"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# libabigail makes the types a dropping suppression matches opaque (rather than removing them, and
# our members of them with them) only for its own private-types suppression, which it knows by its
# label. That label is read from libabigail itself and given to abidw's copy of ours.
abigail_lib=$(ldd "$(command -v abidw)" | awk '$1 ~ /^libabigail/ { print $3; exit }')
[ -f "$abigail_lib" ] || fail "libabigail's library not found (ldd $(command -v abidw))"
private_label=$(grep -aoE -m1 'Artificial private types suppression [[:alpha:]]+' "$abigail_lib" |
    head -n 1)
[ -n "$private_label" ] || fail "$abigail_lib: the label of its private-types suppression not found"
dump_suppr=$work/own-types.suppr
sed "s/^\[suppress_type\]\$/&\n  label = $private_label/" "$suppr" > "$dump_suppr"
grep -q '^  label = ' "$dump_suppr" || fail "$suppr has no [suppress_type] section"
# abidiff's copy: the same types, reports filtered instead of types made opaque.
sed '/^[[:space:]]*drop[[:space:]]*=/d' "$dump_suppr" > "$work/filter.suppr"

dump() { # dump <output> [abidw options...]
    local out=$1
    shift
    abidw --no-corpus-path --no-comp-dir-path --load-all-types "$@" "$library" > "$out" ||
        fail "abidw failed on $library"
}

# The regexp must recognise every public header, or that header's types would be made opaque.
mapfile -t headers < <(find include -name '*.h' | sort)
[ ${#headers[@]} -gt 0 ] || fail "no headers under include/"
for header in "${headers[@]}"; do
    [[ $PWD/$header =~ $own_regexp ]] ||
        fail "$header is not matched by source_location_not_regexp in $suppr; add it there"
done

# check_layouts <dump> <what it is>: our types are defined in it, and no type declared elsewhere is.
check_layouts() {
    local file=$1 what=$2 type path name foreign=""
    for type in "${own_types[@]}"; do
        grep -q "<class-decl name='$type' size-in-bits=" "$file" ||
            fail "$what has no layout of $type"
    done
    while IFS=$'\t' read -r path name; do
        [[ $path =~ $own_regexp ]] || foreign+="  $name ($path)"$'\n'
    done < <(grep -E "^[[:space:]]*<(class|union)-decl " "$file" |
        grep -v "is-declaration-only='yes'" |
        sed -n "s/.* name='\([^']*\)'.* filepath='\([^']*\)'.*/\2\t\1/p")
    [ -z "$foreign" ] ||
        fail "$what has the layouts of types declared outside our headers:"$'\n'"$foreign"
}

# check_target <preset> <baseline>: builds the preset's library, dumps and checks it, and compares it
# with the baseline (or writes the baseline, with --update).
check_target() {
    local preset=$1 baseline=$2 status
    library=build/$preset/src/libcamcustomcfg.so
    if [ "$preset" = arm64-libcxx ]; then
        tools/fetch-arm64-libcxx.sh "build/$preset/libcxx-arm64" ||
            fail "the arm64 libc++ could not be fetched (above)"
    fi
    # The library as the tree is now: a stale build would check (or record) an older ABI.
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target camcustomcfg >/dev/null
    [ -f "$library" ] || fail "the $preset preset built no $library"
    echo "==> $preset: $library"
    dump "$work/current.abi" --suppressions "$dump_suppr"
    check_layouts "$work/current.abi" "the dump of $library"
    # Without the suppression the dump must compare equal: opaque types stand for the full ones, and
    # none of our members, functions or parameters went missing.
    dump "$work/unfiltered.abi"
    status=0
    abidiff "$work/unfiltered.abi" "$work/current.abi" > "$work/lost.txt" || status=$?
    [ $((status & 3)) -eq 0 ] || fail "abidiff failed (exit status $status)"
    if [ "$status" -ne 0 ]; then
        cat "$work/lost.txt" >&2
        fail "$suppr removes parts of our ABI (above); it must only hide the insides of system types"
    fi

    if $update; then
        cp "$work/current.abi" "$baseline"
        echo "wrote $baseline"
        return 0
    fi

    [ -f "$baseline" ] || fail "$baseline is missing (tools/check-abi.sh --update writes it)"
    check_layouts "$baseline" "$baseline"
    status=0
    abidiff --non-reachable-types --suppressions "$work/filter.suppr" "$baseline" "$work/current.abi" ||
        status=$?
    if [ "$status" -eq 0 ]; then
        echo "ABI of $library matches $baseline"
    elif [ $((status & 3)) -ne 0 ]; then
        fail "abidiff failed (exit status $status)"
    else
        echo "The ABI of $library differs from $baseline. If the change is deliberate (and the" >&2
        echo "SONAME bumped when it is incompatible), run tools/check-abi.sh --update and commit the" >&2
        echo "new baselines." >&2
        different=true
    fi
}

different=false
for target in "${targets[@]}"; do
    read -r preset baseline <<< "$target"
    check_target "$preset" "$baseline"
done
! $different || exit 1
