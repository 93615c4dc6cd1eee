#!/usr/bin/env bash
# Formatting (clang-format, .clang-format) over every tracked C++ file, and clang-tidy
# (.clang-tidy) over the library, the log stand-in, the demo and the benchmarks, using the
# default preset's compile commands. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
echo "==> clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

[ -f build/default/compile_commands.json ] || cmake --preset default >/dev/null
mapfile -t tidy < <(git ls-files 'src/*.cpp' 'platform/*.cpp' 'examples/*.cpp' 'bench/*.cpp')
echo "==> clang-tidy: ${#tidy[@]} files"
if ! findings=$(clang-tidy -p build/default --quiet "${tidy[@]}" 2>&1); then
    printf '%s\n' "$findings" | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$'
    exit 1
fi
echo "code health: clean"
