#!/usr/bin/env bash
# Builds the release configuration and runs the benchmarks: the micro-benchmarks, then the
# latency table (about a minute and a half), which also plots its distributions to
# build/default/bench/latency.svg when gnuplot is installed, then the registration latency while
# other threads report (about 12 s). Absolute times vary from machine to
# machine; compare the library/floor ratios. CMAKE_BUILD_PARALLEL_LEVEL caps the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh bench || exit $?  # what it needs and the machine lacks
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
fi
cmake --preset default -DCAMCFG_BUILD_BENCH=ON >/dev/null
cmake --build --preset default --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}" \
    --target bench
