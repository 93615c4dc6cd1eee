#!/usr/bin/env bash
# Builds the library and runs the whole suite in five builds: GCC with warnings as errors, under
# AddressSanitizer+UndefinedBehaviorSanitizer, under ThreadSanitizer, with clang + libc++ (the
# Android toolchain's flavour) with the lock annotations checked by -Wthread-safety, and for arm64
# with Debian's cross compiler, its tests run under qemu-user.
#   tools/run-tests.sh                 all five
#   tools/run-tests.sh default tsan    only the named presets (default, asan, tsan, libcxx, arm64)
# Without libc++ on the machine the libcxx build is skipped with a notice (CI installs it and
# requires it: apt-get install clang libc++-dev libc++abi-dev). Likewise the arm64 build without
# the cross compiler (CI: dpkg --add-architecture arm64 && apt-get update && apt-get install
# g++-aarch64-linux-gnu qemu-user libgtest-dev:arm64 libgmock-dev:arm64 android-liblog-dev:arm64);
# its tests need qemu-aarch64 registered with binfmt_misc, which tools/register-qemu-aarch64.sh
# does (as root) before they run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh tests  # installs what the tests need and the machine lacks

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan libcxx arm64)
# Ninja when it is there; CMake's default generator otherwise.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
fi
jobs=$(nproc 2>/dev/null || echo 2)

have_libcxx() {
    command -v clang++ >/dev/null 2>&1 &&
        echo 'int main(){}' | clang++ -stdlib=libc++ -x c++ - -o /dev/null >/dev/null 2>&1
}

for preset in "${presets[@]}"; do
    if [ "$preset" = libcxx ] && [ "${CI:-}" != true ] && ! have_libcxx; then
        echo "==> libcxx: skipped, clang++ with libc++ is not installed"
        continue
    fi
    if [ "$preset" = arm64 ] && [ "${CI:-}" != true ] &&
        ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1; then
        echo "==> arm64: skipped, the cross compiler aarch64-linux-gnu-g++ is not installed"
        continue
    fi
    echo "==> ${preset}: configure, build, test"
    # Tests asked for: without GoogleTest, configuring fails rather than ctest finding no test.
    cmake --preset "${preset}" -DCAMCFG_BUILD_TESTS=ON >/dev/null
    cmake --build --preset "${preset}" --parallel "${jobs}"
    [ "$preset" != arm64 ] || tools/register-qemu-aarch64.sh
    ctest --preset "${preset}"
done
