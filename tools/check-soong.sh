#!/usr/bin/env bash
# Checks Android.bp: its format (bpfmt), and that the library it describes builds on this host
# against Debian's liblog and exports exactly abi/exported_symbols.txt.
#   tools/check-soong.sh
# Needs the Debian packages blueprint-tools (bpfmt), mini-soong, android-liblog-dev, dpkg-dev, make,
# g++ and binutils. Nothing in the source tree is written: the build runs in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

missing=()
for tool in bpfmt mini-soong make cc nm readelf ldd dpkg-architecture; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "check-soong: missing ${missing[*]} (Debian packages: blueprint-tools mini-soong" \
        "android-liblog-dev dpkg-dev make g++ binutils)" >&2
    exit 1
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
android_libdir=/usr/lib/$multiarch/android
android_includedir=/usr/include/android
for f in "$android_libdir/liblog.so" "$android_includedir/android/log.h"; do
    [ -e "$f" ] || { echo "check-soong: $f is missing (install android-liblog-dev)" >&2; exit 1; }
done

# 1. Format: bpfmt -d prints the changes it would make (and exits 0 either way).
echo "==> bpfmt -d Android.bp"
fmt_diff=$(bpfmt -d Android.bp)
if [ -n "$fmt_diff" ]; then
    printf '%s\n' "$fmt_diff"
    echo "check-soong: Android.bp is not in bpfmt's format (bpfmt -w Android.bp rewrites it)" >&2
    exit 1
fi

# The two properties mini-soong ignores, read from Android.bp so the build below follows it.
bp_property() {
    local values
    values=$(sed -nE "s/^ +$1: \"([^\"]+)\",$/\\1/p" Android.bp)
    if [ "$(printf '%s\n' "$values" | grep -c .)" != 1 ]; then
        echo "check-soong: expected one $1 in Android.bp, found: ${values:-none}" >&2
        exit 1
    fi
    printf '%s\n' "$values"
}
cpp_std=$(bp_property cpp_std)
version_script=$(bp_property version_script)
[ -f "$version_script" ] || { echo "check-soong: $version_script is missing" >&2; exit 1; }

# 2. Build: mini-soong turns Android.bp into a Makefile that compiles the sources in place and
# writes the library into the current folder, so both run in a temporary folder that links to the
# tree's top-level entries.
out=$(mktemp -d "${TMPDIR:-/tmp}/camcfg-soong.XXXXXX")
trap 'rm -rf "$out"' EXIT
for entry in "$root"/*; do
    ln -s "$entry" "$out/"
done
echo "==> mini-soong Android.bp (in $out)"
(cd "$out" && mini-soong Android.bp Makefile) 2> "$out/mini-soong.log"
# Only the licence modules are expected to be skipped.
if grep -v -E '^WARNING: (package|license) not yet supported$' "$out/mini-soong.log"; then
    echo "check-soong: mini-soong reported the lines above" >&2
    exit 1
fi

# What the generated Makefile lacks, given on the make command line:
# - CXXFLAGS: mini-soong ignores cpp_std and compiles with its own -std=c++11, and it drops -Werror
#   from cflags; this replaces its global C++ flags (-std=c++11 and two C99 macros C++ does not
#   need) with Android.bp's standard and -Werror. The optimisation flags come with dpkg's CFLAGS.
# - liblog_INCLUDES: mini-soong knows no include folder for liblog; Debian keeps its headers in
#   /usr/include/android (android/log.h).
# - libcamcustomcfg_LDFLAGS: mini-soong ignores version_script. Besides the version script: the
#   liblog folder (which mini-soong would give itself), a run path to it (as Debian's Android
#   libraries carry, so the library loads for the check below), and -z defs, so the link proves
#   that every symbol the library uses is found, __android_log_print in the real liblog.
make_args=(
    -C "$out" --no-print-directory
    "CXXFLAGS=-std=$cpp_std -Werror"
    "liblog_INCLUDES=-I$android_includedir"
    "libcamcustomcfg_LDFLAGS=-L$android_libdir -Wl,-rpath,$android_libdir -Wl,--version-script=$version_script -Wl,-z,defs"
    build
)
echo "==> make$(printf ' %q' "${make_args[@]}")"
make "${make_args[@]}"

library=$out/libcamcustomcfg.so
[ -f "$library" ] || { echo "check-soong: the build made no $library" >&2; exit 1; }

# 3. The library links the real liblog, and exports the two classes and nothing else.
if ! ldd -r "$library" > "$out/ldd.log" 2>&1 ||
    grep -q 'undefined symbol' "$out/ldd.log" ||
    ! grep -q "liblog.so.0 => $android_libdir/liblog.so.0" "$out/ldd.log"; then
    cat "$out/ldd.log" >&2
    echo "check-soong: the library does not resolve against $android_libdir/liblog.so.0" >&2
    exit 1
fi
echo "links $(grep -o "liblog.so.0 => [^ ]*" "$out/ldd.log")"
abi/check_exported_symbols.sh "$library" abi/exported_symbols.txt
echo "Android.bp: formatted, builds with mini-soong against Debian's liblog, exports match"
