#!/usr/bin/env bash
# Line and branch coverage of the library (src/ and include/) by the whole suite. Builds the
# coverage preset (GCC, --coverage, no optimisation), runs every test with ctest, and reads the
# counts with gcovr. Branches that exist only because a call may throw (the compiler's exception
# edges) are left out; everything else must be reached. A line or branch no test can reach is
# marked in the source with one of gcovr's exclusion comments, and the reason follows the marker
# on the same line:
#     } catch (const std::system_error&) {  // GCOVR_EXCL_LINE: join fails only on a self-join
#     GCOVR_EXCL_LINE  GCOVR_EXCL_START ... GCOVR_EXCL_STOP       lines (and their branches)
#     GCOVR_EXCL_BR_LINE  GCOVR_EXCL_BR_START ... GCOVR_EXCL_BR_STOP   branches only
# The check prints every marker with its reason, then the figures, then what is not reached.
# It fails when a marker has no reason, a region is not closed, a test fails, gcovr finds no
# data, or a line or branch outside the markers is not reached.
#   tools/check-coverage.sh                 the check
#   tools/check-coverage.sh --report-only   the same report, but gaps and failing tests only warn
#   tools/check-coverage.sh --build-dir DIR build there instead of the preset's build/coverage
# The gcovr reports (text, JSON) are left in <build dir>/coverage/.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "check-coverage: $*" >&2
    exit 1
}

report_only=false
build_dir=
while [ $# -gt 0 ]; do
    case $1 in
        --report-only) report_only=true ;;
        --build-dir)
            [ $# -ge 2 ] || fail "--build-dir needs a folder"
            build_dir=$2
            shift
            ;;
        *) fail "unknown argument '$1' (--report-only, --build-dir DIR)" ;;
    esac
    shift
done

command -v gcovr >/dev/null || fail "gcovr is missing (Debian package gcovr; tools/setup.sh ci)"
command -v gcov >/dev/null || fail "gcov is missing (it comes with GCC: Debian package gcc)"
# gcov must be GCC's own for the compiler that built the counts: the preset uses g++.
gcc_major=$(g++ -dumpversion | cut -d. -f1)
gcov_major=$(gcov --version | sed -nE '1s/.* ([0-9]+)\.[0-9]+\.[0-9]+.*/\1/p')
[ "$gcc_major" = "$gcov_major" ] ||
    fail "gcov ($gcov_major) is not the one of g++ ($gcc_major): their data formats differ"

if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
    export CMAKE_GENERATOR=Ninja
fi
jobs=$(nproc 2>/dev/null || echo 2)

start=$(date +%s)
echo "==> coverage: configure, build"
configure=(cmake --preset coverage -DCAMCFG_BUILD_TESTS=ON)
if [ -n "$build_dir" ]; then
    configure+=(-B "$build_dir")
else
    build_dir=build/coverage
fi
"${configure[@]}" >/dev/null
cmake --build "$build_dir" --parallel "$jobs"
build_dir=$(cd "$build_dir" && pwd)

# Counts of this run only: a test removed since the last run must not count.
find "$build_dir" -name '*.gcda' -delete

echo "==> coverage: the suite"
tests_ok=true
if [ "$build_dir" = "$PWD/build/coverage" ]; then
    ctest --preset coverage || tests_ok=false
else
    ctest --test-dir "$build_dir" --output-on-failure --timeout 120 -j 8 || tests_ok=false
fi

echo "==> coverage: exclusion markers in src/ and include/"
# Every marker of gcovr's, and the look-alikes of other tools (LCOV_EXCL_LINE, GCOV_EXCL_LINE)
# that this check does not honour: those fail, so none of them seems to exclude and does not.
markers=$(grep -rnE '[A-Z]+_EXCL_(BR_)?(LINE|START|STOP)' src include || true)
problems=0
if [ -z "$markers" ]; then
    echo "    none"
else
    while IFS= read -r hit; do
        location=${hit%%:*}:$(cut -d: -f2 <<<"$hit")
        text=${hit#*:*:}
        marker=$(grep -oE '[A-Z]+_EXCL_(BR_)?(LINE|START|STOP)' <<<"$text" | head -n1)
        reason=$(sed -E 's/.*[A-Z]+_EXCL_(BR_)?(LINE|START|STOP)[[:space:]:.,-]*//' <<<"$text")
        case $marker in
            GCOVR_EXCL_*) ;;
            *)
                echo "    $location: $marker is not honoured here, use GCOVR_${marker#*_}" >&2
                problems=$((problems + 1))
                continue
                ;;
        esac
        if [[ $marker == *_STOP ]]; then
            printf '    %-50s %s\n' "$location" "$marker"
        elif [ "$(tr -cd '[:alpha:]' <<<"$reason" | wc -c)" -lt 10 ]; then
            echo "    $location: $marker without a reason after it on the same line" >&2
            problems=$((problems + 1))
        else
            printf '    %-50s %-20s %s\n' "$location" "$marker" "$reason"
        fi
    done <<<"$markers"
    # Regions: each START closed by its STOP in the same file, none nested.
    while IFS= read -r region_problem; do
        [ -n "$region_problem" ] || continue
        echo "    $region_problem" >&2
        problems=$((problems + 1))
    done < <(grep -rnoE 'GCOVR_EXCL_(BR_)?(START|STOP)' src include | awk -F: '
        { file = $1; line = $2; kind = ($3 ~ /BR_/) ? "BR_" : ""; what = ($3 ~ /START$/) ? "START" : "STOP"
          key = file SUBSEP kind }
        what == "START" && (key in open) { print file ":" line ": GCOVR_EXCL_" kind "START inside the region opened on line " open[key] }
        what == "START" { open[key] = line; next }
        !(key in open) { print file ":" line ": GCOVR_EXCL_" kind "STOP without a START" ; next }
        { delete open[key] }
        END { for (k in open) { split(k, p, SUBSEP); print p[1] ":" open[k] ": GCOVR_EXCL_" p[2] "START never closed" } }')
fi

echo "==> coverage: gcovr"
out=$build_dir/coverage
mkdir -p "$out"
# --exclude-throw-branches: the edges to a call's exception handling, which the compiler adds for
# every call that may throw; what catches an exception is ordinary code and counts.
# The compiler's own folder of test objects (CMakeFiles/<version>/CompilerId*) is left out.
gcovr --root . --object-directory "$build_dir" \
    --filter 'src/' --filter 'include/' \
    --exclude-directories '.*/CMakeFiles/[0-9][^/]*' \
    --exclude-pattern-prefix GCOVR \
    --exclude-throw-branches \
    -j "$jobs" \
    --txt "$out/coverage.txt" --json "$out/coverage.json" 2>"$out/gcovr.log" ||
    { cat "$out/gcovr.log" >&2; fail "gcovr failed"; }
if grep -v '^$' "$out/gcovr.log" >&2; then
    echo "check-coverage: gcovr's warnings above" >&2
    problems=$((problems + 1))
fi

# The figures and the gaps, from gcovr's JSON: a line with code, not excluded, that ran 0 times;
# a branch of a line not excluded that was taken 0 times.
gaps=0
python3 - "$out/coverage.json" "$build_dir" >"$out/gaps.txt" <<'EOF' || gaps=$?
import json, os, sys

report = json.load(open(sys.argv[1]))
files = {f["file"]: f for f in report["files"]}
expected = []
for top in ("src", "include"):
    for folder, _, names in os.walk(top):
        expected += [os.path.join(folder, n) for n in names if n.endswith(".cpp")]
missing = sorted(set(expected) - set(files))

lines = lines_hit = branches = branches_hit = 0
gaps = []
for name in sorted(files):
    source = open(name, encoding="utf-8").read().split("\n")
    for line in files[name]["lines"]:
        if line["gcovr/noncode"] or line["gcovr/excluded"]:
            continue
        number = line["line_number"]
        text = source[number - 1].strip() if number <= len(source) else ""
        lines += 1
        if line["count"] > 0:
            lines_hit += 1
        else:
            gaps.append(f"{name}:{number}: line not reached | {text}")
        counts = [b["count"] for b in line["branches"]]
        branches += len(counts)
        branches_hit += sum(1 for c in counts if c > 0)
        missed = [str(i) for i, c in enumerate(counts) if c == 0]
        if missed and line["count"] > 0:
            gaps.append(f"{name}:{number}: branch {','.join(missed)} of {len(counts)} not taken | {text}")
        elif missed:
            gaps.append(f"{name}:{number}: its {len(counts)} branches not taken (line not reached)")

def percent(hit, total):
    return f"{100.0 * hit / total:.1f} %" if total else "-"

print(f"files: {len(files)} ({', '.join(sorted(files))})")
print(f"lines: {lines_hit} of {lines} reached ({percent(lines_hit, lines)})")
print(f"branches: {branches_hit} of {branches} taken ({percent(branches_hit, branches)})")
for gap in gaps:
    print("    " + gap)
if missing:
    print("sources with no coverage data (not built or not run): " + ", ".join(missing))
if not files or lines == 0 or branches == 0:
    print("gcovr found no coverage data for src/ or include/")
    sys.exit(2)
sys.exit(1 if gaps or missing else 0)
EOF
cat "$out/gaps.txt"
[ "$gaps" -le 1 ] || fail "nothing to check: no coverage data"
echo "==> coverage: reports in $out (coverage.txt, coverage.json); $(($(date +%s) - start)) s"

status=0
if [ "$problems" -gt 0 ]; then
    echo "check-coverage: $problems problem(s) with the exclusion markers or gcovr's run" >&2
    status=1
fi
if ! $tests_ok; then
    echo "check-coverage: the suite failed; the figures above are of a failing run" >&2
    $report_only || status=1
fi
if [ "$gaps" -ne 0 ]; then
    echo "check-coverage: the lines and branches above are not reached and not marked" >&2
    $report_only || status=1
fi
[ "$status" -ne 0 ] || echo "==> coverage: every line and branch reached or marked with its reason"
exit "$status"
