#!/usr/bin/env bash
# Formatting (clang-format, .clang-format) over every tracked C++ file, and clang-tidy
# (.clang-tidy) over the library, the demo and the benchmarks, using the default preset's compile
# commands. Any finding fails, and so does a check that finds no file to check (outside a git
# checkout, or with no tracked file that matches).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh health || exit $?  # what it needs and the machine lacks

for tool in git clang-format clang-tidy; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "check-code-health: $tool is not installed (tools/setup.sh health installs it)" >&2
        exit 1
    }
done

# Prints the tracked files that match the patterns, one a line; fails when git fails or lists none.
tracked() {
    local listed
    if ! listed=$(git ls-files -- "$@"); then
        echo "check-code-health: git ls-files failed (not a git checkout?)" >&2
        return 1
    fi
    if [ -z "$listed" ]; then
        echo "check-code-health: git ls-files lists no file for $*" >&2
        return 1
    fi
    printf '%s\n' "$listed"
}

listed=$(tracked '*.cpp' '*.h')
mapfile -t sources <<< "$listed"
echo "==> clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

# The benchmarks are built only when asked: their compile commands too.
cmake --preset default -DCAMCFG_BUILD_BENCH=ON >/dev/null
listed=$(tracked 'src/*.cpp' 'examples/*.cpp' 'bench/*.cpp')
mapfile -t tidy <<< "$listed"
echo "==> clang-tidy: ${#tidy[@]} files"
if ! findings=$(clang-tidy -p build/default --quiet "${tidy[@]}" 2>&1); then
    printf '%s\n' "$findings" | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$'
    exit 1
fi
echo "code health: clean"
