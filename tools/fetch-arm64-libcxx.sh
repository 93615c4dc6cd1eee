#!/usr/bin/env bash
# Downloads Debian's arm64 libc++ runtime and link libraries (libc++, libc++abi and LLVM's
# libunwind, with their -dev packages) and unpacks them into a folder of the build tree, for the
# arm64-libcxx preset (cmake/toolchain-aarch64-linux-gnu-libcxx.cmake links against them and runs
# the tests with them). Debian's libc++-dev:arm64 cannot be installed beside the amd64 one; the
# headers are the machine's own libc++-dev's (tools/setup.sh tests), so the arm64 packages fetched
# are those of the same version.
#   tools/fetch-arm64-libcxx.sh [FOLDER]     default: build/arm64-libcxx/libcxx-arm64
# Needs no root: apt-get download, with apt knowing the arm64 packages (tools/setup.sh arm64).
# Does nothing when FOLDER already holds that version. Prints one line; apt's output goes to
# FOLDER/fetch.log. Exits non-zero, saying why, when it cannot download or unpack.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "fetch-arm64-libcxx: $*" >&2
    exit 1
}

[ $# -le 1 ] || fail "usage: tools/fetch-arm64-libcxx.sh [FOLDER]"
folder=${1:-build/arm64-libcxx/libcxx-arm64}
llvm=${CAMCFG_LLVM_VERSION:-14}
names=("libc++1-$llvm" "libc++abi1-$llvm" "libunwind-$llvm"
       "libc++-$llvm-dev" "libc++abi-$llvm-dev" "libunwind-$llvm-dev")

for tool in apt-get dpkg dpkg-query dpkg-deb; do
    command -v "$tool" >/dev/null || fail "$tool is missing (a Debian or Ubuntu system is needed)"
done
# The version of the headers the build compiles with: the machine's own libc++-dev.
native=$(dpkg --print-architecture)
version=$( (dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "libc++-$llvm-dev:$native" 2>/dev/null ||
    true) | awk '$1 ~ /^[hi]i/ { print $2 }')
[ -n "$version" ] ||
    fail "libc++-$llvm-dev ($native) is not installed, whose headers the arm64 build uses" \
         "(tools/setup.sh tests)"
stamp=$folder/fetched.txt
wanted=$(for n in "${names[@]}"; do printf '%s:arm64=%s\n' "$n" "$version"; done)

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] &&
    [ -e "$folder/usr/lib/aarch64-linux-gnu/libc++.so.1" ]; then
    echo "==> arm64 libc++ $version: already in $folder"
    exit 0
fi

mkdir -p "$folder"
# A usr/ it did not unpack (no log of its own beside it), or the root's, is never replaced.
[ "$(cd "$folder" && pwd -P)" != / ] || fail "FOLDER must not be /"
[ ! -e "$folder/usr" ] || [ -f "$folder/fetch.log" ] ||
    fail "$folder/usr exists and was not unpacked by this script; give another FOLDER"
log=$folder/fetch.log
: > "$log"
staging=$(mktemp -d "$folder/.fetch.XXXXXX")
trap 'rm -rf "$staging"' EXIT
mapfile -t packages <<< "$wanted"
if ! (cd "$staging" && apt-get download "${packages[@]}") >> "$log" 2>&1; then
    hint="see $log"
    grep -qE "Unable to locate|Can't select|not found" "$log" &&
        hint="apt does not know the arm64 packages: run tools/setup.sh arm64 (or dpkg --add-architecture arm64 && apt-get update), see $log"
    fail "could not download the arm64 libc++ $version packages ($hint)"
fi
mkdir "$staging/root"
for deb in "$staging"/*.deb; do
    echo "dpkg-deb -x $(basename "$deb")" >> "$log"
    dpkg-deb -x "$deb" "$staging/root" >> "$log" 2>&1 || fail "could not unpack $deb (see $log)"
done
[ -e "$staging/root/usr/lib/aarch64-linux-gnu/libc++.so.1" ] ||
    fail "the packages hold no usr/lib/aarch64-linux-gnu/libc++.so.1 (see $log)"

# The stamp goes last: an interrupted run is done again.
rm -rf "${folder:?}/usr" "$stamp"
mv "$staging/root/usr" "$folder/usr"
printf '%s\n' "$wanted" > "$stamp"
echo "==> arm64 libc++ $version: ${#names[@]} packages fetched into $folder"
