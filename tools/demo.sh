#!/usr/bin/env bash
# Builds the library and the host demo and runs the demo: the link on for three seconds, five torch
# reports spread over it. Installs what it needs first (tools/setup.sh demo).
#   tools/demo.sh                        --seconds 3 --torch 0,0,1,1,0
#   tools/demo.sh --fail-every 2         further options go to the demo
#   tools/demo.sh --seconds 10           an option given replaces its default
#   tools/demo.sh --log-lines            the library's log lines on stderr too (2>FILE keeps them)
#   tools/demo.sh --help                 the demo's options and what its lines mean (no build)
set -euo pipefail
cd "$(dirname "$0")/.."

for arg in "$@"; do
    case $arg in
    -h | --help)
        sed -n '2,8s/^# \{0,1\}//p' "$0"
        echo
        cat examples/host_demo_usage.txt
        exit 0
        ;;
    esac
done

tools/setup.sh demo

# The README's arguments, less those the caller gives.
seconds=(--seconds 3)
torch=(--torch "0,0,1,1,0")
for arg in "$@"; do
    case $arg in
    --seconds | --seconds=*) seconds=() ;;
    --torch | --torch=*) torch=() ;;
    esac
done

# Configuring and building print one line; their output is kept in a file, shown on a failure.
mkdir -p build/logs
log=build/logs/demo-build.log
start=$SECONDS
echo "==> demo: building the library and the demo (build/default; output: $log)"
if ! { cmake --preset default &&
    cmake --build --preset default --parallel "$(nproc 2>/dev/null || echo 2)" \
        --target camcfg_host_demo; } >"$log" 2>&1; then
    echo "demo: the build failed; its output:" >&2
    sed 's/^/    | /' "$log" >&2
    exit 1
fi
built=$((SECONDS - start))
status=0
build/default/examples/camcfg_host_demo "${seconds[@]}" "${torch[@]}" "$@" || status=$?
ran=$((SECONDS - start - built))
if [ "$status" -eq 0 ]; then
    echo "demo: built in ${built}s, ran ${ran}s, passed (exit status 0)"
else
    echo "demo: built in ${built}s, ran ${ran}s, FAILED (exit status $status)"
fi
exit "$status"
