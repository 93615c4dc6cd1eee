#!/usr/bin/env bash
# Checks the Promela model of the manager's start/stop protocol (model/manager.pml) with SPIN:
# every configuration must verify with no error, every planted fault must be found, and no
# statement may stay unreached in all configurations of one option set unless its line carries
# an "@unreached <name>" tag with a name listed below (the README names them too).
#
#   tools/check-model.sh                 the CI set: two hosts, about a minute
#   tools/check-model.sh --three-hosts   also three hosts with three operations each, every
#                                        optional behaviour on (minutes and several GB; not in CI)
#   tools/check-model.sh --keep          keeps the work folder (pan sources, outputs, trails)
#
# Each configuration is generated (spin -a), compiled (gcc -O2 -DSAFETY for the safety runs, and
# without it for the LTL runs) and searched exhaustively; the table gives its states, memory,
# time and verdict. A failing run leaves its trail; the script prints how to replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

model=model/manager.pml
jobs=4
three_hosts=0
keep=0
for arg in "$@"; do
    case "$arg" in
        --three-hosts) three_hosts=1 ;;
        --keep) keep=1 ;;
        -h | --help)
            sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "check-model: unknown option $arg" >&2
            exit 2
            ;;
    esac
done

for tool in spin gcc; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "check-model: $tool not found (Debian packages: spin, gcc)" >&2
        exit 1
    fi
done
[ -f "$model" ] || { echo "check-model: $model missing" >&2; exit 1; }

# Statements no configuration may reach, by tag name. Keep in step with the README.
allowed_unreached=(
    callin-not-refused   # a call back in from the polling thread that is not refused
)

# Optional behaviours (see the model's header).
all_opts="-DFAILCREATE -DCALLIN -DREGENTRY -DDTOR -DEXITCB -DHOSTRUN"

# name | mode (safety or ltl) | expected (ok, or an extended regex the error line must match) |
# spin defines
configs=()
add() { configs+=("$1|$2|$3|$4"); }

for ops in 2 3; do
    for to in 0 1 2; do
        spur=1
        [ "$to" = 0 ] && spur=0   # no timeout, no spurious wake: stops complete on notifications
        base="-DNHOSTS=2 -DNOPS=$ops -DTIMEOUTS=$to -DSPURIOUS=$spur"
        add "plain.h2.o$ops.t$to" safety ok "$base"
        add "all.h2.o$ops.t$to" safety ok "$base $all_opts"
    done
done
for opt in $all_opts; do
    name=$(echo "${opt#-D}" | tr 'A-Z' 'a-z')
    add "$name.h2.o3.t1" safety ok "-DNHOSTS=2 -DNOPS=3 -DTIMEOUTS=1 -DSPURIOUS=1 $opt"
done
add "all.h2.o3.t1.s2" safety ok "-DNHOSTS=2 -DNOPS=3 -DTIMEOUTS=1 -DSPURIOUS=2 $all_opts"
add "ltl.plain.h2.o3.t0" ltl ok "-DNHOSTS=2 -DNOPS=3 -DTIMEOUTS=0 -DSPURIOUS=0"
add "ltl.all.h2.o3.t1" ltl ok "-DNHOSTS=2 -DNOPS=3 -DTIMEOUTS=1 -DSPURIOUS=1 $all_opts"

# Planted faults: each must be found, with an error of the expected kind.
plant_base="-DNHOSTS=2 -DNOPS=3 -DTIMEOUTS=1 -DSPURIOUS=1 $all_opts"
add "PLANT_SECOND_STOP_IGNORES_NEWER_START" safety "invalid end state" \
    "$plant_base -DPLANT_SECOND_STOP_IGNORES_NEWER_START"
add "PLANT_SECOND_STOP_IGNORES_NEWER_START.ltl" ltl "acceptance cycle" \
    "-DNHOSTS=2 -DNOPS=3 -DTIMEOUTS=0 -DSPURIOUS=0 -DPLANT_SECOND_STOP_IGNORES_NEWER_START"
add "PLANT_UNINIT_CLEARS_RUNNING" safety "assertion violated" \
    "$plant_base -DPLANT_UNINIT_CLEARS_RUNNING"

if [ "$three_hosts" = 1 ]; then
    add "all.h3.o3.t1" safety ok "-DNHOSTS=3 -DNOPS=3 -DTIMEOUTS=1 -DSPURIOUS=1 $all_opts"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/check-model.XXXXXX")
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

# Runs one configuration in its own folder; writes "result" there.
run_config() {
    local idx=$1 entry=$2
    local name mode expect defs dir cflags panflags
    IFS='|' read -r name mode expect defs <<<"$entry"
    dir="$work/$idx.$name"
    mkdir -p "$dir"
    cp "$model" "$dir/"
    cflags="-O2 -DSAFETY -DNOCLAIM"
    panflags="-m20000 -w22"
    if [ "$mode" = ltl ]; then
        cflags="-O2"
        panflags="-a -m40000 -w22"
    fi
    case "$name" in
        *.h3.*)
            cflags="$cflags -DCOLLAPSE"
            panflags="${panflags/-w22/-w27}"
            ;;
    esac
    (
        cd "$dir"
        # shellcheck disable=SC2086
        spin -a $defs manager.pml >spin.txt 2>&1 || { echo "spin failed" >result; exit 0; }
        # shellcheck disable=SC2086
        gcc $cflags -o pan pan.c >gcc.txt 2>&1 || { echo "gcc failed" >result; exit 0; }
        # shellcheck disable=SC2086
        ./pan $panflags >pan.txt 2>&1 || true
        echo "ran" >result
    )
}

echo "check-model: ${#configs[@]} configurations, $jobs at a time, in $work"
i=0
for entry in "${configs[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_config "$i" "$entry" &
    i=$((i + 1))
done
wait

failures=0
printf '%-44s %12s %10s %8s  %s\n' configuration states "memory MB" "time s" verdict
i=0
declare -A group_unreached=() group_count=()
for entry in "${configs[@]}"; do
    IFS='|' read -r name mode expect defs <<<"$entry"
    dir="$work/$i.$name"
    i=$((i + 1))
    result=$(cat "$dir/result" 2>/dev/null || echo "not run")
    if [ "$result" != ran ]; then
        printf '%-44s %12s %10s %8s  %s\n' "$name" - - - "FAIL ($result)"
        cat "$dir/spin.txt" "$dir/gcc.txt" 2>/dev/null | head -20
        failures=$((failures + 1))
        continue
    fi
    out="$dir/pan.txt"
    states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "$out" | head -1)
    mem=$(sed -n 's/^ *\([0-9.]*\).total actual memory usage.*/\1/p' "$out" | head -1)
    secs=$(sed -n 's/^pan: elapsed time \([0-9.e+-]*\) seconds.*/\1/p' "$out" | head -1)
    errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$out" | head -1)
    errline=$(grep -m1 -E '^pan:1: ' "$out" || true)
    verdict=
    if [ -z "$errors" ]; then
        verdict="FAIL (no result from pan)"
    elif grep -q 'max search depth too small' "$out"; then
        verdict="FAIL (search depth too small)"
    elif [ "$expect" = ok ]; then
        if [ "$errors" = 0 ]; then
            verdict=ok
        else
            verdict="FAIL: ${errline#pan:1: }"
        fi
    else
        if [ "$errors" != 0 ] && echo "$errline" | grep -qE "$expect"; then
            verdict="found: ${errline#pan:1: }"
        elif [ "$errors" != 0 ]; then
            verdict="FAIL (another error: ${errline#pan:1: })"
        else
            verdict="FAIL (planted fault not found)"
        fi
    fi
    printf '%-44s %12s %10s %8s  %s\n' "$name" "${states:--}" "${mem:--}" "${secs:--}" "$verdict"
    case "$verdict" in
        FAIL*)
            failures=$((failures + 1))
            if [ -f "$dir/manager.pml.trail" ]; then
                echo "    replay: (cd $dir && spin -t -p -k manager.pml.trail $defs manager.pml)"
                keep=1
            fi
            ;;
    esac
    # Unreached statements count for configurations that are expected to pass; they are grouped
    # by option set (same model text, so the same state numbers), whatever NOPS and TIMEOUTS.
    if [ "$expect" = ok ] && [ "$mode" = safety ] && [ "$errors" = 0 ]; then
        key=$(echo "$defs" | tr ' ' '\n' | { grep -vE '^-D(NHOSTS|NOPS|TIMEOUTS|SPURIOUS)=|^$' || true; } |
            sort | tr '\n' ' ')
        key=${key:-none}
        list=$(awk '/^unreached in (proctype|init)/ { p = $0; next }
                    /^unreached in claim/ { p = ""; next }
                    p != "" && /^\t[^(]/ && !/"\(exited\)"$/ { sub(/^\t/, ""); print p " | " $0 }' "$out" |
            sed 's/^unreached in //' | sort -u)
        if [ -z "${group_count[$key]:-}" ]; then
            group_unreached[$key]=$list
            group_count[$key]=1
        else
            group_unreached[$key]=$(comm -12 <(echo "${group_unreached[$key]}") <(echo "$list"))
            group_count[$key]=$((group_count[$key] + 1))
        fi
    fi
done

echo
echo "Unreached statements (in every configuration of one option set):"
for key in "${!group_unreached[@]}"; do
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        # "proctype Poller | manager.pml:109, state 15, "..."" -> source line 109
        lineno=$(echo "$line" | sed -n 's/.*manager\.pml:\([0-9]*\),.*/\1/p')
        tag=
        if [ -n "$lineno" ]; then
            tag=$(sed -n "${lineno}p" "$model" | sed -n 's/.*@unreached \([a-z0-9-]*\).*/\1/p')
        fi
        ok=0
        for name in "${allowed_unreached[@]}"; do
            [ "$tag" = "$name" ] && ok=1
        done
        if [ "$ok" = 1 ]; then
            echo "  [$tag] $line"
        else
            echo "  UNEXPECTED ($key): $line"
        fi
    done <<<"${group_unreached[$key]}"
done | sort -u | tee "$work/unreached.txt"
if grep -q UNEXPECTED "$work/unreached.txt"; then
    failures=$((failures + 1))
fi

echo
if [ "$failures" -gt 0 ]; then
    echo "check-model: FAILED ($failures)"
    [ "$keep" = 1 ] && echo "check-model: work folder kept: $work"
    exit 1
fi
echo "check-model: passed (${#configs[@]} configurations)"
