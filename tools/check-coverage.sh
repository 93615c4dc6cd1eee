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
#   tools/check-coverage.sh --report-only   the same report; gaps, markers and failing tests only warn
#   tools/check-coverage.sh --build-dir DIR build there instead of the preset's build/coverage
# gcovr's reports (HTML with the source, text, JSON) are left in <build dir>/coverage/.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh coverage || exit $?  # what it needs and the machine lacks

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

command -v gcovr >/dev/null || fail "gcovr is missing (Debian package gcovr; tools/setup.sh coverage)"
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
# Tests at a time, as tools/run-tests.sh runs them: most of them wait on the poll rather than
# compute. Processes that end at once merge their counts safely: libgcov locks each .gcda file
# while it adds to it.
test_jobs=${CTEST_PARALLEL_LEVEL:-$((2 * jobs < 8 ? 8 : 2 * jobs))}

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
    ctest --preset coverage --parallel "$test_jobs" || tests_ok=false
else
    ctest --test-dir "$build_dir" --output-on-failure --timeout 120 --parallel "$test_jobs" ||
        tests_ok=false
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
# The reports to read: gcovr's, of src/ and include/ only, without the edges to a call's
# exception handling (which the compiler adds for every call that may throw; what catches an
# exception is ordinary code and counts). The compiler-identification objects that CMake builds
# with the preset's flags (CMakeFiles/<version>/) are no part of it.
gcovr --root . --object-directory "$build_dir" \
    --filter 'src/' --filter 'include/' \
    --exclude-directories '.*/CMakeFiles/[0-9][^/]*' \
    --exclude-pattern-prefix GCOVR \
    --exclude-throw-branches --gcov-ignore-parse-errors \
    -j "$jobs" --print-summary \
    --txt "$out/coverage.txt" --json "$out/coverage.json" \
    --html-details "$out/index.html" 2>"$out/gcovr.log" | sed 's/^/    gcovr: /' ||
    { cat "$out/gcovr.log" >&2; fail "gcovr failed"; }
# A process that writes its counts while another of its threads runs (a test that exits with the
# polling thread alive) can leave them torn: gcov then derives a negative count for a branch never
# taken, which gcovr 5.2 cannot parse. Its reports skip such a line; the check below counts it as
# not taken.
if grep -q . "$out/gcovr.log"; then
    echo "    gcovr's warnings (in $out/gcovr.log):"
    grep -E 'Unrecognized|taken -|WARNING|ERROR' "$out/gcovr.log" | head -n 10 | sed 's/^/    /'
fi

# The verdict, from gcov's own JSON of every object: gcovr 5.2 reads gcov's text, where GCC 12
# leaves the "(throw)" mark off a branch that never ran, so the never-run copy of a header's
# inline function (one copy per object, the linker keeps one) adds throw edges back as untaken
# branches. The JSON marks them whether they ran or not. Counts of one line are summed over the
# objects and the template instances, branch by branch; the exclusion markers work as gcovr's do.
echo "==> coverage: the check"
gaps=0
find "$build_dir" -name '*.gcda' -not -path '*/CMakeFiles/[0-9]*' -print0 |
    (cd "$out" && xargs -0 -r gcov --json-format --stdout --branch-probabilities 2>/dev/null) \
        >"$out/gcov.jsonl" || fail "gcov could not read the counts"
python3 - "$out/gcov.jsonl" >"$out/gaps.txt" <<'EOF' || gaps=$?
import json, os, re, sys

root = os.getcwd()
ours = ("src" + os.sep, "include" + os.sep)
lines = {}     # (file, line) -> count
branches = {}  # (file, line) -> {index: [count, throw]}
objects = 0
torn = set()   # lines where gcov derived a negative count
with open(sys.argv[1], encoding="utf-8") as stream:
    for text in stream:
        if not text.strip():
            continue
        objects += 1
        for f in json.loads(text)["files"]:
            name = os.path.relpath(os.path.realpath(f["file"]), root)
            if not name.startswith(ours):
                continue
            for line in f["lines"]:
                key = (name, line["line_number"])
                lines[key] = lines.get(key, 0) + max(line["count"], 0)
                slots = branches.setdefault(key, {})
                for i, b in enumerate(line["branches"]):
                    slot = slots.setdefault(i, [0, False])
                    if b["count"] < 0:  # torn counts (see above): this branch was never taken
                        torn.add((name, line["line_number"]))
                    slot[0] += max(b["count"], 0)
                    slot[1] = slot[1] or b["throw"]

# The markers: GCOVR_EXCL_LINE and GCOVR_EXCL_START..STOP leave out lines with their branches,
# the BR_ forms the branches only; a region runs from its START line to the line before STOP.
marker = re.compile(r"GCOVR_EXCL_(BR_)?(LINE|START|STOP)")
excluded_lines, excluded_branches = set(), set()
for name in sorted({n for n, _ in lines}):
    start = {"": None, "BR_": None}
    with open(name, encoding="utf-8") as source:
        for number, text in enumerate(source, 1):
            for kind, what in marker.findall(text):
                target = excluded_branches if kind else excluded_lines
                if what == "LINE":
                    target.add((name, number))
                elif what == "START":
                    start[kind] = number
                elif start[kind] is not None:
                    target.update((name, n) for n in range(start[kind], number))
                    start[kind] = None

files = sorted({n for n, _ in lines})
expected = sorted(os.path.join(d, n) for top in ("src", "include")
                  for d, _, names in os.walk(top) for n in names if n.endswith(".cpp"))
missing = [n for n in expected if n not in files]
source_cache = {}
def text_of(name, number):
    if name not in source_cache:
        with open(name, encoding="utf-8") as source:
            source_cache[name] = source.read().split("\n")
    return source_cache[name][number - 1].strip()

# As gcovr: a line never run that holds only a brace, an else or a comment is no code (the end of
# a block whose other lines are counted).
def no_code(text):
    text = re.sub(r"/\*.*?\*/", "", re.sub(r"//.*$", "", text)).strip()
    return text in ("", "{", "}", "else")

line_total = line_hit = branch_total = branch_hit = 0
gaps = []
for key in sorted(lines):
    name, number = key
    if key in excluded_lines or (lines[key] == 0 and no_code(text_of(name, number))):
        continue
    line_total += 1
    if lines[key] > 0:
        line_hit += 1
    else:
        gaps.append(f"{name}:{number}: line not reached | {text_of(name, number)}")
    if key in excluded_branches:
        continue
    counts = [c for i, (c, throw) in sorted(branches[key].items()) if not throw]
    branch_total += len(counts)
    branch_hit += sum(1 for c in counts if c > 0)
    missed = [str(i) for i, c in enumerate(counts) if c == 0]
    if not missed:
        continue
    if lines[key] > 0:
        gaps.append(f"{name}:{number}: branch {','.join(missed)} of {len(counts)} not taken"
                    f" | {text_of(name, number)}")
    else:
        gaps.append(f"{name}:{number}: its {len(counts)} branches not taken (line not reached)")

def percent(hit, total):
    return f"{100.0 * hit / total:.1f} %" if total else "-"

print(f"    objects read: {objects}; files: {', '.join(files) or 'none'}")
print(f"    lines: {line_hit} of {line_total} reached ({percent(line_hit, line_total)})")
print(f"    branches: {branch_hit} of {branch_total} taken ({percent(branch_hit, branch_total)})"
      " (without the exception edges)")
print(f"    left out by markers: {len(excluded_lines)} line(s),"
      f" the branches of {len(excluded_branches)} more")
if torn:
    print("    torn counts (a negative count read as 0) at: "
          + ", ".join(f"{n}:{l}" for n, l in sorted(torn)))
for gap in gaps:
    print("    " + gap)
if missing:
    print("    sources with no coverage data (not built or not run): " + ", ".join(missing))
if not files or line_total == 0 or branch_total == 0:
    print("    no coverage data for src/ or include/")
    sys.exit(2)
sys.exit(1 if gaps or missing else 0)
EOF
cat "$out/gaps.txt"
[ "$gaps" -le 1 ] || fail "nothing to check: no coverage data"
echo "==> coverage: gcovr's reports in $out (index.html, coverage.txt, coverage.json);" \
    "$(($(date +%s) - start)) s in all"

status=0
if [ "$problems" -gt 0 ]; then
    echo "check-coverage: $problems problem(s) with the exclusion markers, listed above" >&2
    $report_only || status=1
fi
if ! $tests_ok; then
    echo "check-coverage: the suite failed; the figures above are of a failing run" >&2
    $report_only || status=1
fi
if [ "$gaps" -ne 0 ]; then
    echo "check-coverage: the lines and branches above are not reached and not marked" >&2
    $report_only || status=1
fi
if [ "$problems" -eq 0 ] && $tests_ok && [ "$gaps" -eq 0 ]; then
    echo "==> coverage: every line and branch reached or marked with its reason"
fi
exit "$status"
