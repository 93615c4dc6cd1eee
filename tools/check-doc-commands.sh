#!/usr/bin/env bash
# Runs the commands of README.md, docs/ and bench/results/README.md as a person would type them:
# every ```sh block, in a fresh clone of the committed tree, in a clean environment (no
# CMAKE_GENERATOR, CC, CXX or CI of the caller's), one block after the other in the order of the
# pages. A block may carry a note on the line just above its fence:
#   <!-- doc-check: not run -- REASON -->       never run here (a device, a platform tree)
#   <!-- doc-check: long -- REASON -->          run only with --all (a long run)
#   <!-- doc-check: elsewhere PREFIX -- REASON -->
#                                               its commands that start with PREFIX are not run
#                                               here, because .ci/run runs them itself
#   tools/check-doc-commands.sh           the blocks CI runs (.ci/run calls this)
#   tools/check-doc-commands.sh --all     the long blocks too
#   tools/check-doc-commands.sh --list    lists the blocks and what is done with each; runs none
#   tools/check-doc-commands.sh --here    in this work tree as it is, not in a clone
# It prints one line per block, its result and time; the output of a failing block follows it in
# full, and all of it is in the log named at the end. Exits 1 if any block failed, or if no block
# ran. Needs the machine the README's two commands set up (as root: some blocks install).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
top=$PWD

all=false list=false here=false
for arg in "$@"; do
    case $arg in
    --all) all=true ;;
    --list) list=true ;;
    --here) here=true ;;
    *)
        sed -n '2,20s/^# \{0,1\}//p' "$0" >&2
        exit 1
        ;;
    esac
done

pages=(README.md docs/building.md docs/log-lines.md docs/demo.md docs/android.md docs/testing.md
       docs/fuzzing.md bench/results/README.md)

# Each block as: "@@ page line note" then its commands, then "@@end". A line ending in a
# backslash is joined with the next, so that each command is one line.
extract() {
    awk -v page="$1" '
        /^<!-- doc-check: .* -->$/ { note = $0; sub(/^<!-- doc-check: /, "", note); sub(/ -->$/, "", note); noteline = NR; next }
        !inb && /^```sh$/ { inb = 1; start = NR; cur = ""
                            print "@@ " page " " NR " " (noteline == NR - 1 ? note : "")
                            next }
        inb && /^```/ { inb = 0; print "@@end"; next }
        inb { text = $0; more = sub(/\\$/, "", text); cur = cur text
              if (!more) { print cur; cur = "" } }
    ' "$1"
}

work=$top
log_dir=$top/build/doc-commands
if ! $list && ! $here; then
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/camcfg-doc-commands.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    if ! git clone -q "$top" "$tmp/clone"; then
        echo "check-doc-commands: git clone of $top failed" >&2
        exit 1
    fi
    work=$tmp/clone
fi
mkdir -p "$log_dir"
log=$log_dir/check-doc-commands.log
: >"$log"

ran=0 failed=0 skipped=0
start_all=$SECONDS
run_block() {
    local page=$1 line=$2 note=$3 script=$4 first
    first=$(printf '%s\n' "$script" | sed -n '1{s/[[:space:]]*#.*$//;p}')
    [ -z "$note" ] || note=" ($note)"
    if $list; then
        printf '  %-26s %s%s\n' "$page:$line" "$first" "$note"
        return
    fi
    local start=$SECONDS status=0 out
    out=$(mktemp "${TMPDIR:-/tmp}/camcfg-doc-block.XXXXXX")
    # A clean environment: what a person has after logging in, nothing of this script's caller.
    (cd "$work" && env -i HOME="$HOME" USER="${USER:-root}" TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -e -o pipefail -c "$script") </dev/null >"$out" 2>&1 || status=$?
    local took=$((SECONDS - start))
    {
        echo "=== $page:$line (exit $status, ${took}s)"
        printf '%s\n' "$script"
        echo "--- output"
        cat "$out"
    } >>"$log"
    ran=$((ran + 1))
    if [ "$status" -eq 0 ]; then
        printf '  ok      %-26s %4ds  %s\n' "$page:$line" "$took" "$first"
    else
        failed=$((failed + 1))
        printf '  FAILED  %-26s %4ds  %s  (exit %d); its output:\n' "$page:$line" "$took" "$first" \
            "$status"
        sed 's/^/    | /' "$out"
    fi
    rm -f "$out"
}

for page in "${pages[@]}"; do
    [ -f "$page" ] || { echo "check-doc-commands: $page is missing" >&2; exit 1; }
    page_line= note= script=
    while IFS= read -r text; do
        if [[ $text == "@@ "* ]]; then
            read -r _ _ page_line note <<<"$text"
            script=
            continue
        fi
        if [ "$text" = "@@end" ]; then
            case $note in
            "not run -- "*)
                $list && printf '  %-26s not run: %s\n' "$page:$page_line" "${note#not run -- }"
                skipped=$((skipped + 1))
                ;;
            "long -- "*)
                if $all || $list; then
                    run_block "$page" "$page_line" "$note" "$script"
                else
                    printf '  long    %-26s        not run without --all: %s\n' "$page:$page_line" \
                        "${note#long -- }"
                    skipped=$((skipped + 1))
                fi
                ;;
            "elsewhere "*)
                prefix=${note#elsewhere }
                prefix=${prefix%% -- *}
                kept=
                while IFS= read -r command; do
                    [[ $command == "$prefix"* ]] && continue
                    kept+=$command$'\n'
                done <<<"$script"
                [ -z "$kept" ] || run_block "$page" "$page_line" "$note" "$kept"
                ;;
            *) run_block "$page" "$page_line" "$note" "$script" ;;
            esac
            continue
        fi
        script+=$text$'\n'
    done < <(extract "$page")
done

$list && exit 0
took=$((SECONDS - start_all))
echo "check-doc-commands: $ran blocks run, $failed failed, $skipped not run, in" \
    "$((took / 60))m$(printf '%02d' $((took % 60)))s; the whole log: ${log#"$top"/}"
[ "$ran" -gt 0 ] || { echo "check-doc-commands: no block ran" >&2; exit 1; }
[ "$failed" -eq 0 ]
