#!/usr/bin/env bash
# Checks the Promela model of the library's concurrency protocol (model/manager.pml: the
# manager's start/stop, its lock and fork handlers, the entry function called without the lock
# while polls go on, the server's core with its record of holds and waits and its cycle test, the
# torch turn, the registration turns, the drain of a replaced callable's calls, the torch memory
# and the delivery gate) with SPIN: every
# configuration must verify with no error, every planted fault must be found, and no statement
# may stay unreached in all configurations unless its line carries an "@unreached <name>" tag
# with a name listed below (docs/testing.md names them too).
#
#   tools/check-model.sh                 the CI set: two hosts, about six and a half CPU minutes
#                                        (three and a half minutes on two cores)
#   tools/check-model.sh --three-hosts   also the callbacks set, and three hosts with three operations each (the core
#                                        set: 139 million states, about six minutes and 6.3 GB
#                                        with collapse compression; not in CI)
#   tools/check-model.sh --three-hosts --sampled
#                                        also the large sets with three hosts (fork, forkunwind,
#                                        delivery, torch, slots, slotsfork, exit, serverexit,
#                                        closing), which no memory here holds exhaustively: each is
#                                        searched in bitstate mode (a 2^33-bit hash, 1 GB each) for
#                                        at most CHECK_MODEL_SAMPLE_MINUTES (5) minutes, and its
#                                        line says "sampled" with SPIN's hash factor, the measure of
#                                        how much of what the search visited it told apart (above
#                                        100, nearly all), and whether it stopped at its time limit
#                                        or searched to its end. An error fails as anywhere; a
#                                        sampled search proves no absence. The nightly-size run:
#                                        16 minutes on four cores, 1.1 to 2.3e8 states per sampled
#                                        set in its 5 minutes (see docs/testing.md).
#   tools/check-model.sh --open-faults   only the open faults (see below): each must be found; with
#                                        none modelled this says so and fails
#   tools/check-model.sh --keep          keeps the work folder (pan sources, outputs, trails)
#
# CHECK_MODEL_JOBS sets how many searches run at a time (4); CHECK_MODEL_SAMPLE_MINUTES the time
# limit of each sampled search (5).
#
# Each configuration is generated (spin -a), compiled (gcc -DCOLLAPSE, with -DSAFETY for the
# safety runs and without it for the LTL runs; -O2 for the large searches, -O0 for the others)
# and searched exhaustively; the table gives its
# states, memory, time and verdict. A search that pan cut short (its memory bound, "reached
# -DMEMLIM bound", "Search not completed", "max search depth too small", out of memory) fails,
# unless it stopped at the error a planted fault was expected to give. A failing run leaves its
# trail; the script prints how to replay it. A statement counts as reached when any process of
# any passing safety run reached it.
set -euo pipefail
cd "$(dirname "$0")/.."

model=model/manager.pml
jobs=${CHECK_MODEL_JOBS:-4}   # searches at a time
sample_minutes=${CHECK_MODEL_SAMPLE_MINUTES:-5}   # the time limit of each sampled search
memlim=3000                # MB for one search (pan stops at "reached -DMEMLIM bound" beyond it)
memlim_three_hosts=12000
three_hosts=0
sampled=0
open_faults=0
keep=0
for arg in "$@"; do
    case "$arg" in
        --three-hosts) three_hosts=1 ;;
        --sampled) sampled=1 ;;
        --open-faults) open_faults=1 ;;
        --keep) keep=1 ;;
        -h | --help)
            awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
            exit 0
            ;;
        *)
            echo "check-model: unknown option $arg" >&2
            exit 2
            ;;
    esac
done

tools/setup.sh model || exit $?  # what it needs and the machine lacks
for tool in spin gcc; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "check-model: $tool not found (Debian packages: spin, gcc)" >&2
        exit 1
    fi
done
[ -f "$model" ] || { echo "check-model: $model missing" >&2; exit 1; }

# Statements no configuration may reach, by tag name. Keep in step with docs/testing.md.
allowed_unreached=(
    callin-not-refused   # a call back in from the polling thread that is not refused
    entry-turn-holds-nothing  # a wait for the entry turn by a thread that holds something (hosts
                         # call RegisterEntry at the top of their sequence only): neither recorded
                         # nor passed by a cycle test
    torch-slot-queue     # a cycle test passing a thread queued for the torch slot's turn (two
                         # torch registrations with other callbacks: no CI set)
)

# Optional behaviours (see the model's header), in sets that are searched together. What each
# set shows of the mended cases:
#   core      starts, stops and UnInit racing, refused calls back in from the polling thread
#   exit      exit() in disableLink while a host thread's stop joins: the destructor leaves the
#             thread object to that stop (neither detached nor destroyed joinable)
#   unwind    pthread_exit inside enableLink, a callback or a wait: enableLink and disableLink
#             alternate on every way out
#   entry     concurrent and nested RegisterEntry with the entry function called without the lock
#             while polls go on (they use the table as before), starts and stops from inside it
#   entrytorch  the entry function reports a torch status
#   fork      fork() from a host thread, the entry function (and exit() there) or the client
#             callback; a fork while another thread's entry function writes the table; a thread
#             born in the child of the polling thread's fork starts the link while the forking
#             poller still polls
#   delivery  a fork while the forking thread holds a host mutex that the data callback (on the
#             polling thread, under m_eventMutex) waits for, or while the host's atfork handler
#             takes it; fork() and exit() inside the data callback on a host thread
#   torch     getData (holding m_eventMutex) reporting a torch status while the torch callback on
#             a host thread stops the link (waits for m_eventMutex or the join: a cycle, so the
#             poll's report is dropped), forks or exits
#   torchmem  reports of both statuses from several threads, callbacks that change *status, and
#             starts and stops clearing the memory while reports are in flight
#   slots     registrations of the data callback while calls of the old one run (on the polling
#             thread and host threads, the callback replacing itself), their destructors stopping
#             the link, exit (in either order of the destructors) while calls run
#   slots2    two registrations of one slot: the registration turns in order, and their give-up
#             at a cycle
#   slotsfork a fork while calls and registrations run (also inside the data callback), the
#             child's reports; with two registrations per slot and forks from the top only, the
#             child's registration of a slot another thread was registering
#   serverexit  exit() on the polling thread, in a callback or in disableLink, with both slots
#   closing   a callback that never returns while exit() runs: the waits for it end at closing
#   callbacks the data callback, the torch callback and registrations of both slots together:
#             the cycles through a call, the torch turn and a slot's turn (the give-up property)
declare -A sets=(
    [plain]=""
    [core]="-DFAILCREATE -DCALLIN"
    [exit]="-DFAILCREATE -DCALLIN -DDTOR -DEXITCB"
    [entry]="-DCALLIN -DREGENTRY"
    [entrytorch]="-DREGENTRY -DTORCH"
    [unwind]="-DFAILCREATE -DCALLIN -DUNWIND"
    [fork]="-DCALLIN -DREGENTRY -DDTOR -DFORK"
    [forkunwind]="-DCALLIN -DUNWIND -DFORK"
    [entryunwind]="-DCALLIN -DREGENTRY -DUNWIND"
    [delivery]="-DCALLIN -DDELIVERY -DHOSTLOCK -DFORK -DDTOR"
    [torch]="-DCALLIN -DTORCH -DFORK -DDTOR"
    [torchmem]="-DCALLIN -DTORCH -DTORCHMEM"
    [slots]="-DCALLIN -DDELIVERY -DREGCB -DDTOR"
    [slots2]="-DCALLIN -DDELIVERY -DREGCB -DREGS=2"
    [slotsfork]="-DDELIVERY -DREGCB -DFORK"
    [serverexit]="-DCALLIN -DDELIVERY -DTORCH -DDTOR -DEXITCB"
    [closing]="-DDELIVERY -DTORCH -DDTOR -DHANG"
    [callbacks]="-DDELIVERY -DTORCH -DREGCB"
    [hostrun]="-DHOSTRUN"
)

# name, mode (safety or ltl), expected (ok, or an extended regex the error line must match),
# spin defines; the fields are separated by the unit separator (US)
US=$'\x1f'
configs=()
open_configs=()
add() { configs+=("$1$US$2$US$3$US$4"); }
add_open() { open_configs+=("$1$US$2$US$3$US$4"); }
hosts() { # hosts ops timeouts: the size defines; no timeout means no spurious wake either
    local spur=1
    [ "$3" = 0 ] && spur=0
    echo "-DNHOSTS=$1 -DNOPS=$2 -DTIMEOUTS=$3 -DSPURIOUS=$spur"
}

for set in plain core; do
    for ops in 2 3; do
        for to in 0 1 2; do
            add "$set.h2.o$ops.t$to" safety ok "$(hosts 2 "$ops" "$to") ${sets[$set]}"
        done
    done
done
for to in 0 1 2; do
    add "exit.h2.o3.t$to" safety ok "$(hosts 2 3 "$to") ${sets[exit]}"
    add "unwind.h2.o3.t$to" safety ok "$(hosts 2 3 "$to") ${sets[unwind]}"
done
for to in 0 1; do
    add "entry.h2.o3.t$to" safety ok "$(hosts 2 3 "$to") ${sets[entry]}"
done
add "fork.h2.o3.t0" safety ok "$(hosts 2 3 0) ${sets[fork]}"
add "entrytorch.h2.o2.t0" safety ok "$(hosts 2 2 0) ${sets[entrytorch]}"
add "forkunwind.h2.o3.t1" safety ok "$(hosts 2 3 1) ${sets[forkunwind]}"
add "entryunwind.h2.o3.t0" safety ok "$(hosts 2 3 0) ${sets[entryunwind]}"
add "hostrun.h2.o3.t1" safety ok "$(hosts 2 3 1) ${sets[hostrun]}"
add "core.h2.o3.t1.s2" safety ok "-DNHOSTS=2 -DNOPS=3 -DTIMEOUTS=1 -DSPURIOUS=2 ${sets[core]}"
add "delivery.h2.o3.t0" safety ok "$(hosts 2 3 0) ${sets[delivery]}"
add "torch.h2.o2.t0" safety ok "$(hosts 2 2 0) ${sets[torch]}"
add "torchmem.h2.o3.t0" safety ok "$(hosts 2 3 0) ${sets[torchmem]}"
add "torchmem.h2.o2.t1" safety ok "$(hosts 2 2 1) ${sets[torchmem]}"
add "slots.h2.o3.t0" safety ok "$(hosts 2 3 0) ${sets[slots]}"
add "slots.h2.o2.t1" safety ok "$(hosts 2 2 1) ${sets[slots]}"
add "slots2.h2.o2.t0" safety ok "$(hosts 2 2 0) ${sets[slots2]}"
add "slotsfork.h2.o2.t0" safety ok "$(hosts 2 2 0) ${sets[slotsfork]}"
add "slotsfork.h2.o2.t0.r2" safety ok "$(hosts 2 2 0) ${sets[slotsfork]} -DREGS=2 -DFORK_TOP_ONLY"
add "serverexit.h2.o2.t0" safety ok "$(hosts 2 2 0) ${sets[serverexit]}"
add "closing.h2.o3.t1" safety ok "$(hosts 2 3 1) ${sets[closing]}"
add "ltl.core.h2.o3.t0" ltl ok "$(hosts 2 3 0) ${sets[core]}"
add "ltl.core.h2.o3.t1" ltl ok "$(hosts 2 3 1) ${sets[core]}"
add "ltl.exit.h2.o3.t1" ltl ok "$(hosts 2 3 1) ${sets[exit]}"
add "ltl.unwind.h2.o3.t1" ltl ok "$(hosts 2 3 1) ${sets[unwind]}"
add "ltl.entry.h2.o3.t0" ltl ok "$(hosts 2 3 0) ${sets[entry]}"
add "ltl.fork.h2.o2.t0" ltl ok "$(hosts 2 2 0) ${sets[fork]}"
add "ltl.delivery.h2.o2.t0" ltl ok "$(hosts 2 2 0) ${sets[delivery]}"
add "ltl.torch.h2.o2.t0" ltl ok "$(hosts 2 2 0) ${sets[torch]}"
add "ltl.slots.h2.o2.t0" ltl ok "$(hosts 2 2 0) ${sets[slots]}"

# Planted faults: each must be found, with an error of the expected kind.
plant() { # name set expected-error-regex [ops [timeouts]]
    add "$1" safety "$3" "$(hosts 2 "${4:-3}" "${5:-1}") ${sets[$2]} -D$1"
}
# The mended cases, each found in a set of its own where the set alone cannot show which case
# the first error SPIN finds is (NAME.SET).
plant_in() { # name set expected-error-regex [extra defines]
    add "$1.$2" safety "$3" "$(hosts 2 3 1) ${sets[$2]} -D$1 ${4:-}"
}
# the manager
plant PLANT_SECOND_STOP_IGNORES_NEWER_START core "invalid end state"
# A second stop inside the torch callback, woken after a newer start, locks m_eventMutex again
# while its record says only that it waits for &m_stopDoneCond; the new polling thread holds
# m_eventMutex and waits in getData for the torch turn this thread holds: no wait sees the cycle.
add PLANT_STOP_RELOCK_UNRECORDED.torch safety "invalid end state" "$(hosts 2 2 0) ${sets[torch]} -DPLANT_STOP_RELOCK_UNRECORDED"
add "PLANT_SECOND_STOP_IGNORES_NEWER_START.ltl" ltl "acceptance cycle" \
    "$(hosts 2 3 0) -DPLANT_SECOND_STOP_IGNORES_NEWER_START"
plant PLANT_UNINIT_CLEARS_RUNNING core 'assertion violated .*(joinable|live==0|isRunning\|\|)'
plant PLANT_START_AFTER_DESTRUCTOR exit 'assertion violated +\( *!\(joinable\)\|\|leaked\)'
plant PLANT_DTOR_DETACHES_JOINED_THREAD exit 'assertion violated +!\(joining\)'
plant PLANT_RUN_FROM_HOST_THREAD hostrun 'assertion violated \(inRun==1\)'
plant PLANT_FORCED_UNWIND_SWALLOWED unwind 'assertion violated 0'
plant PLANT_UNWIND_KEEPS_POLLING_ID unwind 'assertion violated \(isRunning\|\|'
plant PLANT_UNWIND_SKIPS_DISABLE_LINK unwind 'assertion violated .*(linkOn|lit)'
# pthread_exit inside enableLink: the old scope, left while being made, skipped disableLink
plant PLANT_ENABLE_UNWIND_SKIPS_DISABLE unwind 'assertion violated .*(linkOn|lit)'
plant PLANT_STOP_CANCELLABLE unwind "invalid end state"
# the entry function
plant PLANT_NESTED_ENTRY_TAKES_TURN entry 'assertion violated \(emtx!=_pid\)'
plant PLANT_ENTRY_UNDER_EVENT_MUTEX entry 'assertion violated \(mtx!=_pid\)'
plant PLANT_POLL_USES_LIVE_TABLE entry 'assertion violated .*&240\)==0'
plant PLANT_ENTRY_WITHOUT_TURN entry 'assertion violated .*(&240\)==0|wrote)'
# fork
plant PLANT_FORK_WITHOUT_HANDLERS fork "invalid end state" 3 0
plant PLANT_CHILD_KEEPS_HALF_TABLE fork 'assertion violated .*&240\)==0' 3 0
plant PLANT_CHILD_KEEPS_ENTRY_MUTEX fork "invalid end state" 3 0
plant PLANT_CHILD_REMAKES_HELD_EVENT_MUTEX fork 'assertion violated \(mtx==_pid\)' 3 0
# the start in a fork's child while the forking poller still polls (a thread born there)
plant PLANT_START_IGNORES_POLLING_ID fork 'assertion violated \(inRun==1\)' 3 0
# a fork while the forking thread holds a host mutex the data callback waits for (only forks
# outside callbacks, so this alone deadlocks with a prepare handler that takes m_eventMutex)
plant_in PLANT_FORK_PREPARE_TAKES_EVENT_MUTEX delivery "invalid end state" -DFORK_TOP_ONLY
# the server: the record of holds and waits, the cycle test, the torch turn
# (the give-up property: given up only where the threads really wait in a cycle, or at closing)
cycle='assertion violated \(closing\|\|\(\(tcR&'
plant PLANT_GIVE_UP_ON_WAITING_HOLDER slots2 "$cycle" 2 0     # the old parking rule
# a notify before the change it announces, and a wake lost to the waiter count
plant PLANT_WAIT_RECORDED_AFTER_NOTIFY torch "invalid end state" 2 0
plant PLANT_WAITER_UNCOUNTED_AFTER_WAKE torch "invalid end state" 2 0
# a hold, and a recorded wait, left in the record
plant PLANT_TORCH_HOLD_KEPT torch "assertion violated .*(rh\[|tcR)" 2 0
plant PLANT_GIVE_UP_KEEPS_WAIT slots2 "$cycle" 2 0
plant PLANT_TORCH_NEVER_GIVES_UP torch "invalid end state" 2 0
plant PLANT_CHILD_KEEPS_TURN torch "invalid end state" 2 0
plant PLANT_TORCH_IGNORES_CLOSING closing "invalid end state"
plant PLANT_CLOSING_WAKES_FIRST closing "invalid end state"
# the torch memory
plant PLANT_REPORT_UNDOES_CLEAR torchmem 'assertion violated \(mem==memRef\)'
plant PLANT_TORCH_MEMORY_NOT_REREAD torchmem 'assertion violated \(mem==memRef\)'
plant PLANT_OWN_CLEAR_WINS torchmem 'assertion violated \(mem==memRef\)'
# registrations
plant PLANT_DRAIN_NEVER_GIVES_UP slots "invalid end state" 2 0
plant PLANT_REGISTRATION_DOES_NOT_DRAIN slots "$cycle" 2 0
plant PLANT_CALL_END_WITHOUT_NOTIFY slots "invalid end state" 2 0
plant PLANT_LAST_CALL_KEEPS_NODE slots 'assertion violated .*dropping' 2 0
plant PLANT_DESTROY_AFTER_TURN slots2 'assertion violated .*xDtor' 2 0
plant PLANT_REG_TURN_NEVER_GIVES_UP slots2 "invalid end state" 2 0
plant_in PLANT_CHILD_KEEPS_REGISTRATION slotsfork "invalid end state" "-DREGS=2 -DFORK_TOP_ONLY"
# the server's destructor and the delivery gate
plant PLANT_SERVER_DTOR_DESTROYS_CALLABLE slots 'assertion violated .*runm' 2 0
plant PLANT_DELIVERY_WITHOUT_GATE slots 'assertion violated +!\(dLate\)' 2 0

# A fork while another thread's exit() has begun closing: the child forgets that closing, so a
# registration there still waits for the calls in progress of the callable it replaces.
add "childclosing.h2.o3.t0" safety ok "$(hosts 2 3 0) -DDELIVERY -DREGCB -DDTOR -DFORK -DCHILD_CLOSING_IS_FAULT"
add PLANT_CHILD_INHERITS_CLOSING safety 'assertion violated .*retired' \
    "$(hosts 2 3 0) -DDELIVERY -DREGCB -DDTOR -DFORK -DCHILD_CLOSING_IS_FAULT -DPLANT_CHILD_INHERITS_CLOSING"

# Open faults of the code as it is: the model must find each. Should one be mended, its
# configuration joins the CI set above (the limits the threading notes state are outside the
# model).

if [ "$open_faults" = 1 ]; then
    if [ ${#open_configs[@]} -eq 0 ]; then
        echo "check-model: no open faults are modelled: nothing for --open-faults to search" >&2
        exit 1
    fi
    configs=("${open_configs[@]}")
else
    if [ ${#open_configs[@]} -eq 0 ]; then
        echo "check-model: no open faults are modelled (--open-faults would have nothing to search)"
    else
        echo "check-model: ${#open_configs[@]} open fault(s) modelled, searched by --open-faults only"
    fi
fi

if [ "$three_hosts" = 1 ]; then
    add "core.h3.o3.t1" safety ok "$(hosts 3 3 1) ${sets[core]}"
    # (two hosts, but 9.3 million states, 20 CPU seconds: kept out of CI's time)
    add "callbacks.h2.o2.t0" safety ok "$(hosts 2 2 0) ${sets[callbacks]}"
    if [ "$sampled" = 1 ]; then
        for set in fork forkunwind delivery torch slots slotsfork exit serverexit closing; do
            add "$set.h3.o3.t1" bitstate ok "$(hosts 3 3 1) ${sets[$set]}"
        done
    fi
elif [ "$sampled" = 1 ]; then
    echo "check-model: --sampled goes with --three-hosts" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/check-model.XXXXXX")
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

# SPIN's own use of cpp drops the line markers cpp writes for a long skipped #ifdef region, so the
# statements of an inline after one get wrong line numbers. This preprocessor writes blank lines
# instead of the markers: every statement keeps its line in every configuration.
pp="$work/cpp-keep-lines"
cat >"$pp" <<'PP'
#!/usr/bin/env bash
gcc -E -x c "$@" | awk '
    /^# [0-9]+ "/ { n = $2 + 0; if (seen) { while (line < n - 1) { print ""; line++ } } seen = 1; next }
    { print; line++ }'
PP
chmod +x "$pp"

# is_large NAME: a search that takes ten seconds or more (at -O0, on one core). These are compiled
# with optimisation and start first.
is_large() {
    case "$1" in
        *.h3.* | childclosing.* | fork.h2.o3.t0 | forkunwind.* | entry.h2.o3.t1 | delivery.* | \
            torch.* | slots.h2.* | serverexit.* | callbacks.* | ltl.fork.* | ltl.delivery.* | ltl.torch.*)
            return 0 ;;
    esac
    return 1
}

# Runs one configuration in its own folder; writes "result" there. The safety runs also list
# every statement of the model (pan -d) and the unreached ones, as "proctype|file:line|statement".
run_config() {
    local idx=$1 entry=$2
    local name mode expect defs dir cflags panflags lim=$memlim
    IFS=$US read -r name mode expect defs <<<"$entry"
    dir="$work/$idx.$name"
    mkdir -p "$dir"
    cp "$model" "$dir/"
    case "$name" in *.h3.*) lim=$memlim_three_hosts ;; esac
    # pan.c is one large file: GCC compiles it in about 1 s at -O0 and 3 to 6 s at -O2, and the
    # search then runs one and a half times as fast (-Og and -O1 compile slower than -O0 and
    # search hardly faster; measured on this model). So the large searches are compiled with -O2,
    # the others, most of which take less time than that compilation, with -O0.
    local opt=-O0
    if is_large "$name"; then opt=-O2; fi
    cflags="$opt -DSAFETY -DNOCLAIM -DCOLLAPSE -DMEMLIM=$lim"
    panflags="-m20000 -w22"
    if [ "$mode" = ltl ]; then
        cflags="$opt -DCOLLAPSE -DMEMLIM=$lim"
        panflags="-a -m40000 -w22"
    elif [ "$mode" = bitstate ]; then
        cflags="$opt -DSAFETY -DNOCLAIM -DBITSTATE -DMEMLIM=$lim"
        panflags="-m200000 -w33 -Q$sample_minutes"
    fi
    case "$name" in
        *.h3.*) panflags="${panflags/-w22/-w27}" ;;
        # The search tries each process's transitions last to first: it reaches this fault after
        # 2.3 million states rather than 38 million (which order it tries proves nothing else).
        PLANT_CHILD_INHERITS_CLOSING) cflags="$cflags -DT_REVERSE" ;;
    esac
    (
        cd "$dir"
        # shellcheck disable=SC2086
        spin -P"$pp" -a $defs manager.pml >spin.txt 2>&1 || { echo "spin failed" >result; exit 0; }
        if grep -qE '(^|: )(Error|error):|syntax error' spin.txt; then echo "spin failed" >result; exit 0; fi
        # shellcheck disable=SC2086
        gcc $cflags -o pan pan.c >gcc.txt 2>&1 || { echo "gcc failed" >result; exit 0; }
        # shellcheck disable=SC2086
        ./pan $panflags >pan.txt 2>&1 || true
        if [ "$mode" = safety ]; then  # (a sampled search's unreached list means nothing)
            ./pan -d 2>/dev/null | awk '
                /^(proctype |init)/ { p = ($1 == "init") ? "init" : $2; next }
                /^claim / { p = ""; next }
                p != "" && / => / {
                    t = $0; sub(/^.* => /, "", t)
                    m = $0; sub(/ => .*$/, "", m); n = split(m, w, " ")
                    print p "|" w[2] "|" w[n] "|" t }' | sort -u >statements.txt
            awk '
                /^unreached in proctype / { p = $4; next }
                /^unreached in init/ { p = "init"; next }
                /^unreached in / { p = ""; next }
                p != "" && /^\t[^(]/ {
                    l = $0; sub(/^\t/, "", l)
                    loc = l; sub(/,.*$/, "", loc)
                    st = l; sub(/^[^,]*, state /, "", st); sub(/,.*$/, "", st)
                    t = l; sub(/^[^"]*"/, "", t); sub(/"$/, "", t)
                    print p "|" st "|" loc "|" t }' pan.txt | sort -u >unreached.txt
        fi
        echo "ran" >result
    )
}

echo "check-model: ${#configs[@]} configurations, $jobs at a time, in $work"
started=$SECONDS
# The large searches start first, the longest (the three-host ones, then the fork child's
# closing) before the others, so that none of them is left running alone at the end while the
# other cores have nothing to do (the table below keeps the list's order).
first=() large=() rest=()
for i in "${!configs[@]}"; do
    IFS=$US read -r name _ <<<"${configs[$i]}"
    case "$name" in
        *.h3.* | childclosing.*) first+=("$i") ;;
        *) if is_large "$name"; then large+=("$i"); else rest+=("$i"); fi ;;
    esac
done
order=("${first[@]}" "${large[@]}" "${rest[@]}")
for i in "${order[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_config "$i" "${configs[$i]}" &
done
wait

failures=0
printf '%-44s %12s %10s %8s  %s\n' configuration states "memory MB" "time s" verdict
i=0
coverage=()   # folders of the passing safety runs: their statements and unreached lists
for entry in "${configs[@]}"; do
    IFS=$US read -r name mode expect defs <<<"$entry"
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
    # A search that pan cut short (its memory bound, its depth bound) proves nothing: it fails,
    # unless it stopped at the error a planted fault was expected to give.
    cut=
    if grep -q 'out of memory' "$out"; then
        cut="out of memory"
    elif grep -q 'reached -DMEMLIM bound' "$out"; then
        cut="memory bound reached"
    elif grep -q 'max search depth too small' "$out"; then
        cut="search depth too small"
    elif grep -q 'Search not completed' "$out"; then
        cut="search not completed"
    fi
    verdict=
    hashfactor=$(sed -n 's/^hash factor: \([0-9.e+]*\).*/\1/p' "$out" | head -1)
    if [ "$mode" = bitstate ] && [ "$errors" = 0 ] && [ "$cut" != "search depth too small" ]; then
        verdict="sampled (hash factor ${hashfactor:-?}"
        if grep -q 'Time limit of .* exceeded' "$out"; then
            verdict+=", stopped at its ${sample_minutes}-minute limit)"
        else
            verdict+=", searched to its end)"
        fi
    elif [ -z "$errors" ]; then
        verdict="FAIL (no result from pan${cut:+: $cut})"
    elif [ -n "$cut" ] && [ "$errors" = 0 ]; then
        verdict="FAIL (search cut short: $cut)"
    elif [ "$expect" = ok ]; then
        if [ "$errors" = 0 ]; then
            verdict=ok
            [ "$mode" = safety ] && coverage+=("$dir")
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
                echo "    replay: (cd $dir && spin -t -p -g -k manager.pml.trail $defs manager.pml)"
                keep=1
            fi
            ;;
    esac
done

# A statement counts as reached when some passing safety run reached it in one of the places
# it stands (an inline is expanded once per use; each expansion is a state of its own). Those
# never reached must carry an allowed tag.
echo
if [ "$open_faults" = 1 ]; then
    echo "Statements no configuration reaches: not looked at (open faults only)"
else
echo "Statements no configuration reaches:"
if [ ${#coverage[@]} -eq 0 ]; then
    echo "  no passing safety run to take them from"
    failures=$((failures + 1))
else
    for d in "${coverage[@]}"; do
        comm -23 "$d/statements.txt" "$d/unreached.txt" | cut -d'|' -f3-
    done | sort -u >"$work/reached.txt"
    for d in "${coverage[@]}"; do cut -d'|' -f3- "$d/unreached.txt"; done | sort -u |
        comm -23 - "$work/reached.txt" | grep -vE '\|\(+exited[|)]' >"$work/never.txt" || true
    bad=0
    while IFS='|' read -r loc text; do
        proc=-
        lineno=${loc##*:}
        tag=$(sed -n "${lineno}p" "$model" | sed -n 's/.*@unreached \([a-z0-9-]*\).*/\1/p')
        ok=0
        for allowed in "${allowed_unreached[@]}"; do
            [ "$tag" = "$allowed" ] && ok=1
        done
        if [ "$ok" = 1 ]; then
            echo "  [$tag] $proc $loc $text"
        else
            echo "  UNEXPECTED: $proc $loc $text"
            bad=$((bad + 1))
        fi
    done <"$work/never.txt"
    [ -s "$work/never.txt" ] || echo "  none"
    [ "$bad" = 0 ] || failures=$((failures + 1))
fi
fi

echo
echo "check-model: $((SECONDS - started)) s"
if [ "$failures" -gt 0 ]; then
    echo "check-model: FAILED ($failures)"
    [ "$keep" = 1 ] && echo "check-model: work folder kept: $work"
    exit 1
fi
echo "check-model: passed (${#configs[@]} configurations)"
