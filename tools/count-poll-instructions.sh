#!/usr/bin/env bash
# Counts the instructions of one polling round (the poll, its wait, the wake) under callgrind, for
# the floor loop, the manager alone and the manager through the server (two INFO lines formatted
# by liblog per sample), and prints them with their ratio to the floor. Instruction counts do not
# depend on the machine's load, so the figures repeat from run to run of one build. Needs
# valgrind; builds the default preset's benchmarks. About a minute.
#   tools/count-poll-instructions.sh [BUILD_DIR]    (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh bench || exit $?  # what it needs and the machine lacks
build=${1:-build/default}
command -v valgrind >/dev/null 2>&1 ||
    { echo "count-poll-instructions: valgrind not found (tools/setup.sh bench installs it)" >&2; exit 1; }
if [ "$build" = build/default ]; then
    cmake --preset default -DCAMCFG_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target camcfg_poll_instructions >/dev/null
program="$build/bench/camcfg_poll_instructions"
work=$(mktemp -d "${TMPDIR:-/tmp}/camcfg-polls.XXXXXX")
trap 'rm -rf "$work"' EXIT

few=4
many=14
# Instructions collected inside the polling thread's body for `polls` polls.
collected() {
    local form=$1 polls=$2 body
    case "$form" in
        floor) body='*FloorLoop*' ;;
        *) body='CamColorSensorManager::Run()' ;;
    esac
    valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect="$body" \
        "$program" "$form" "$polls" >"$work/stdout" 2>"$work/stderr"
    grep -q "^polls: $polls\$" "$work/stdout" || { echo "count-poll-instructions: $form made other than $polls polls" >&2; exit 1; }
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/stderr"
}

echo "| polling round | instructions | /floor |"
echo "|---|---|---|"
floor=""
for form in floor manager server; do
    a=$(collected "$form" "$few")
    b=$(collected "$form" "$many")
    per=$(( (b - a) / (many - few) ))
    [ -n "$floor" ] || floor=$per
    ratio=$(awk -v p="$per" -v f="$floor" 'BEGIN { printf "%.2f", p / f }')
    echo "| $form | $per | $ratio |"
done
