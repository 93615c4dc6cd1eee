#!/usr/bin/env bash
# Builds the library and runs the whole suite three times: a warnings-as-errors build, then under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer.
#   tools/run-tests.sh            all three
#   tools/run-tests.sh default    only the named presets (default, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)
# Ninja when it is there; CMake's default generator otherwise.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
fi
jobs=$(nproc 2>/dev/null || echo 2)

for preset in "${presets[@]}"; do
    echo "==> ${preset}: configure, build, test"
    cmake --preset "${preset}" >/dev/null
    cmake --build --preset "${preset}" --parallel "${jobs}"
    ctest --preset "${preset}"
done
