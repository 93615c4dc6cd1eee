#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that a part of the project needs and the machine lacks.
#   tools/setup.sh demo     the library and the host demo: CMake, g++, Ninja, liblog
#   tools/setup.sh tests    the demo's, plus GoogleTest, pkg-config, git, procps, clang + libc++
#                           (the libcxx preset)
#   tools/setup.sh arm64    the arm64 build on an amd64 machine: the cross compiler, qemu-user
#                           and the arm64 libraries (adds the arm64 architecture to dpkg); nothing
#                           on another machine
#   tools/setup.sh abi      tools/check-abi.sh: the tests', arm64's and libabigail
#   tools/setup.sh health   tools/check-code-health.sh: git, clang-format and clang-tidy
#   tools/setup.sh soong    tools/check-soong.sh: the tests', arm64's, bpfmt and mini-soong, make,
#                           dpkg-dev and clang's sanitizer and libFuzzer runtimes
#   tools/setup.sh coverage tools/check-coverage.sh: the tests' and gcovr
#   tools/setup.sh model    tools/check-model.sh: gcc and spin
#   tools/setup.sh fuzz     tools/run-fuzz.sh: the tests' and clang's sanitizer and libFuzzer
#                           runtimes
#   tools/setup.sh bench    tools/run-bench.sh and tools/count-poll-instructions.sh: the demo's,
#                           Google Benchmark, gnuplot and valgrind
#   tools/setup.sh ci       all of the above: everything .ci/run uses
#   tools/setup.sh --list NEED...   prints the packages, one a line, and installs nothing
# Each script of tools/ runs it for its own need first, so that it works on a machine where only
# the README's two commands ran.
# Several needs may be given at once. As root it runs `apt-get update` once and installs what is
# missing (--no-install-recommends); otherwise it prints the one command that would, and exits 2.
# Exits 0 when everything is there (or after installing it), 1 on a failure or an unknown need.
# CAMCFG_SKIP_SETUP=1 skips all of it, for machines set up some other way.
set -euo pipefail

usage() {
    sed -n '2,26s/^# \{0,1\}//p' "$0" >&2
    exit 1
}

list=false
if [ "${1:-}" = --list ]; then
    list=true
    shift
fi
[ $# -gt 0 ] || usage

if [ "${CAMCFG_SKIP_SETUP:-}" = 1 ] && ! $list; then
    echo "==> setup: skipped (CAMCFG_SKIP_SETUP=1)"
    exit 0
fi

have_dpkg=false
command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && have_dpkg=true
native=
if $have_dpkg; then
    native=$(dpkg --print-architecture)
fi

packages=()
foreign=()  # architectures to add before the packages that name them
add_need() {
    case $1 in
    demo)
        # Ninja: the presets name it, and the commands in docs/ use it.
        packages+=(cmake g++ ninja-build android-liblog-dev)
        ;;
    tests)
        add_need demo
        # binutils: nm for the exported-symbol test; googletest: the sources the libcxx preset
        # builds GoogleTest from.
        # procps: pgrep, for the check that no test leaves a process behind.
        packages+=(libgtest-dev libgmock-dev googletest pkg-config binutils git procps
                   clang libc++-dev libc++abi-dev)
        ;;
    arm64)
        # The arm64 build: a cross compiler, qemu-user to run its tests (as CMake's emulator: no
        # binfmt_misc registration), and the arm64 libraries by multiarch.
        if [ "$native" = amd64 ]; then
            packages+=(g++-aarch64-linux-gnu qemu-user
                       libgtest-dev:arm64 libgmock-dev:arm64 android-liblog-dev:arm64)
            foreign+=(arm64)
        fi
        ;;
    abi)
        add_need tests
        add_need arm64
        packages+=(abigail-tools)
        ;;
    health)
        packages+=(git clang-format clang-tidy)
        ;;
    soong)
        add_need tests
        add_need arm64
        packages+=(blueprint-tools mini-soong dpkg-dev make libclang-rt-dev)
        ;;
    coverage)
        add_need tests
        packages+=(gcovr)
        ;;
    model)
        packages+=(gcc spin)
        ;;
    fuzz)
        add_need tests
        packages+=(libclang-rt-dev)
        ;;
    bench)
        add_need demo
        packages+=(libbenchmark-dev gnuplot-nox valgrind)
        ;;
    ci)
        for need in tests arm64 abi health soong coverage model fuzz bench; do
            add_need "$need"
        done
        ;;
    *)
        echo "setup: unknown need '$1' (demo, tests, arm64, abi, health, soong, coverage, model," \
            "fuzz, bench or ci)" >&2
        exit 1
        ;;
    esac
}
for need in "$@"; do
    add_need "$need"
done
# Each package once, in order.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk 'NF && !seen[$0]++')

if $list; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

if ! $have_dpkg; then
    echo "==> setup: not a Debian or Ubuntu system (no dpkg-query/apt-get); make sure the" \
        "equivalents of these Debian packages are installed: ${packages[*]}" >&2
    exit 0
fi

# Installed means dpkg's state "ii" for the machine's own architecture (or "all"); a name with an
# architecture (libgtest-dev:arm64) means that architecture.
installed() {
    local name=${1%%:*} arch=${1#*:}
    [ "$arch" != "$1" ] || arch=$native
    dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null |
        awk -v arch="$arch" '($1 == arch || $1 == "all") && $2 ~ /^[hi]i/ { found = 1 }
                             END { exit !found }'
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
add_arch=()
for a in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$a" || add_arch+=("$a")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "==> setup ($*): everything is installed"
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    command=
    for a in "${add_arch[@]}"; do
        command+="sudo dpkg --add-architecture $a && "
    done
    [ ${#add_arch[@]} -eq 0 ] || command+="sudo apt-get update && "
    command+="sudo apt-get install --no-install-recommends ${missing[*]}"
    echo "setup: missing packages for $*: ${missing[*]}. Install them with:" >&2
    echo "$command"
    exit 2
fi

if [ ${#add_arch[@]} -gt 0 ] && grep -qs '^ID=ubuntu' /etc/os-release; then
    echo "setup: on Ubuntu the ${add_arch[*]} packages come from ports.ubuntu.com; if apt-get update" \
        "fails below, restrict the apt sources to $native and add that archive for ${add_arch[*]}" >&2
fi
# The package manager's own output goes to a file; one line says what is installed, one how long
# it took. On a failure the file's last lines follow.
log_dir=$(cd "$(dirname "$0")/.." && pwd)/build/logs
mkdir -p "$log_dir"
log=$log_dir/setup.log
names="${missing[*]}"
[ ${#names} -le 64 ] || names="${names:0:61}..."
echo "==> setup ($*): installing ${#missing[@]} packages ($names); apt's output: ${log#"$PWD"/}"
start=$SECONDS
failed() {
    echo "setup: $1 failed; the last lines of $log:" >&2
    tail -n 25 "$log" | sed 's/^/    | /' >&2
    exit 1
}
{
    echo "setup ($*): installing ${missing[*]}"
    date
} >>"$log"
for a in "${add_arch[@]}"; do
    dpkg --add-architecture "$a" >>"$log" 2>&1 || failed "dpkg --add-architecture $a"
done
export DEBIAN_FRONTEND=noninteractive
apt-get update >>"$log" 2>&1 || failed "apt-get update"
apt-get install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 || failed "apt-get install"

still=()
for p in "${missing[@]}"; do
    installed "$p" || still+=("$p")
done
if [ ${#still[@]} -gt 0 ]; then
    echo "setup: still not installed after apt-get install: ${still[*]}" >&2
    exit 1
fi
took=$((SECONDS - start))
echo "==> setup ($*): ${#missing[@]} packages installed in $((took / 60))m$(printf '%02d' $((took % 60)))s"
