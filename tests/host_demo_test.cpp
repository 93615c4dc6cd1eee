// Runs the host demo as a newcomer would and checks what it prints and how it exits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using camcfg_test::ChildOptions;
using camcfg_test::ChildProcess;
using camcfg_test::ChildResult;

// A run takes a few seconds at most; sanitizers and qemu-user emulation slow it several times.
// Beyond this the demo is killed and the test fails.
constexpr std::chrono::seconds kDemoTimeout(45);

// Splits `args` at whitespace, with no quoting: an argument can't hold a space or be empty.
// "--seconds 1 --torch 4,4,5" gives the program and four words; an empty string gives the program
// alone.
std::vector<std::string> DemoArgv(const std::string& args) {
    std::vector<std::string> argv = {CAMCFG_HOST_DEMO};
    std::istringstream words(args);
    std::string word;
    while (words >> word)
        argv.push_back(word);
    return argv;
}

// Runs the demo with `args`; stdout is kept, stderr (the library's log lines with --log-lines)
// goes to `err`.
ChildResult RunDemo(const std::string& args, const std::string& err = "/dev/null") {
    return camcfg_test::RunProgram(
        DemoArgv(args), ChildOptions("the demo with " + args).Timeout(kDemoTimeout).StderrTo(err));
}

// A file for the demo's stderr, one per test (the tests run side by side), removed at the end.
struct ErrFile {
    // The test's name and the process id keep two tests, or two runs of the same test, from
    // sharing a file. current_test_info() is null outside a running test, so an ErrFile may only
    // be made inside a test body or a helper called from one.
    const std::string path = ::testing::TempDir() + "host_demo_stderr_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                             std::to_string(::getpid()) + ".txt";
    ErrFile() = default;
    // A copy would hold the same path, and whichever object died first would remove the file under
    // the other.
    ErrFile(const ErrFile&) = delete;
    ErrFile& operator=(const ErrFile&) = delete;
    // The result is ignored, because a file that was never created needs no removal.
    ~ErrFile() { std::remove(path.c_str()); }
};

// A file that can't be opened reads as empty, so a caller that must tell a missing file from an
// empty one has to open it itself.
std::string ReadFile(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return text;
    std::array<char, 512> buffer{};
    // fgets hands over at most 511 characters at a time; a longer log line comes in pieces that
    // the appends join again.
    while (std::fgets(buffer.data(), buffer.size(), f) != nullptr)
        text += buffer.data();
    std::fclose(f);
    return text;
}

// `pattern` is a regular expression, so callers escape literal parentheses. With multiline the
// anchors hold at each line's ends, so the pattern must cover a whole line. An alternation at its
// top level needs its own group, or each anchor would bind to one branch only.
bool HasLine(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex("^" + pattern + "$", std::regex::multiline));
}

// The counts start at -1, which no parsed line can give, so a field that was never filled can't
// pass for a real count of 0.
struct Summary {
    int samples = -1;
    int failures = -1;
    int torchReported = -1;
    int torchPassedOn = -1;
    int torchDropped = -1;
    std::string cadence;  // the cadence line's text after "cadence: "
    int libraryLines = -1;
    bool libraryLinesShown = false;
};

// Parses the closing lines, which must be the last three: the summary, the cadence and the library
// log's count; checks that each noun agrees with its count.
::testing::AssertionResult ParseSummary(const std::string& out, Summary* summary) {
    std::smatch m;
    // Without multiline, the closing "\n$" ties the match to the end of the output, so anything
    // printed after the library log line fails it. The groups are numbered by their opening
    // parentheses: 1 to 8 come from the summary, 9 is the cadence, 10 to 12 the library log. A new
    // group shifts all the later indexes.
    if (!std::regex_search(out, m,
                           std::regex("(?:^|\n)summary: ([0-9]+) (samples?) received, ([0-9]+) "
                                      "(fetch failures?), ([0-9]+) (torch status(?:es)?) "
                                      "reported, ([0-9]+) passed on, ([0-9]+) dropped as "
                                      "unchanged\ncadence: ([^\n]+)\nlibrary log: ([0-9]+) "
                                      "(lines?), (on stderr|not shown \\(--log-lines writes "
                                      "them to stderr\\))\n$")))
        return ::testing::AssertionFailure() << "no closing lines at the end of:\n" << out;
    summary->cadence = m[9];
    summary->libraryLines = std::stoi(m[10]);
    summary->libraryLinesShown = m[12] == "on stderr";
    // Only a count of 1 takes the singular: "1 lines" and "0 line" both fail.
    if (m[11] != (summary->libraryLines == 1 ? "line" : "lines"))
        return ::testing::AssertionFailure() << m[10] << " " << m[11] << " in:\n" << out;
    // The pattern admits digits only, so stoi always finds a number here; one too large for an int
    // throws and fails the test.
    summary->samples = std::stoi(m[1]);
    summary->failures = std::stoi(m[3]);
    summary->torchReported = std::stoi(m[5]);
    summary->torchPassedOn = std::stoi(m[7]);
    summary->torchDropped = std::stoi(m[8]);
    // Pairs each count with the noun printed after it and the two forms allowed, so that one loop
    // checks all three.
    const struct {
        int count;
        std::string noun, one, many;
    } nouns[] = {{summary->samples, m[2], "sample", "samples"},
                 {summary->failures, m[4], "fetch failure", "fetch failures"},
                 {summary->torchReported, m[6], "torch status", "torch statuses"}};
    for (const auto& n : nouns)
        if (n.noun != (n.count == 1 ? n.one : n.many))
            return ::testing::AssertionFailure() << n.count << " " << n.noun << " in:\n" << out;
    return ::testing::AssertionSuccess();
}

TEST(HostDemo, RunsTheWholeRoadAndPrintsItsSummary) {
    const ChildResult r = RunDemo("--seconds 1 --torch 0,0,1,1,0 --fail-every 2");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(HasLine(r.out, "sample 1 at [0-9]+ ms: primary=[0-9]+ secondary=[0-9]+")) << r.out;
    Summary s;
    ASSERT_TRUE(ParseSummary(r.out, &s));
    EXPECT_GE(s.samples, 2);               // about three in a second
    // The division rounds down as the failures do: with 3 samples only the second fetch failed, so
    // 3 / 2 = 1.
    EXPECT_EQ(s.failures, s.samples / 2);  // every second fetch fails and is delivered as zero
    EXPECT_EQ(s.torchReported, 5);
    // A status is dropped when it equals the one before it: in 0,0,1,1,0 the first 0, the first 1
    // and the last 0 are passed on, the two repeats dropped.
    EXPECT_EQ(s.torchPassedOn, 3);
    EXPECT_EQ(s.torchDropped, 2);
    EXPECT_NE(r.out.find("torch status 1 passed on"), std::string::npos);
    // By default the library's lines are counted, not shown: the output is the demo's own.
    EXPECT_GT(s.libraryLines, 0);
    EXPECT_FALSE(s.libraryLinesShown);
    // The library's log tag stands for any of its lines leaking into stdout.
    EXPECT_EQ(r.out.find("CamCustomCfgServer"), std::string::npos) << r.out;
}

// "mean interval M ms (period 350 ms), standard deviation D ms, shortest A ms, longest B ms, over
// N intervals", or the line for fewer than two samples.
struct Cadence {
    double mean = -1, deviation = -1, shortest = -1, longest = -1;
    int intervals = -1;
};

// Returns false for the line about fewer than two samples, so callers make sure of two samples
// first. It is also false when the noun disagrees with the count, though the fields are already
// filled by then. The period is part of the pattern: a demo with another period fails here.
bool ParseCadence(const std::string& text, Cadence* c) {
    std::smatch m;
    if (!std::regex_match(text, m,
                          std::regex("mean interval ([0-9.]+) ms \\(period 350 ms\\), standard "
                                     "deviation ([0-9.]+) ms, shortest ([0-9.]+) ms, longest "
                                     "([0-9.]+) ms, over ([0-9]+) (intervals?)")))
        return false;
    c->mean = std::stod(m[1]);
    c->deviation = std::stod(m[2]);
    c->shortest = std::stod(m[3]);
    c->longest = std::stod(m[4]);
    c->intervals = std::stoi(m[5]);
    return m[6] == (c->intervals == 1 ? "interval" : "intervals");
}

TEST(HostDemo, MeasuresTheCadenceOfTheSamples) {
    const ChildResult r = RunDemo("--seconds 2");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    Summary s;
    ASSERT_TRUE(ParseSummary(r.out, &s));
    ASSERT_GE(s.samples, 2) << r.out;
    Cadence c;
    ASSERT_TRUE(ParseCadence(s.cadence, &c)) << s.cadence;
    // Intervals lie between neighbouring samples: 6 samples leave 5.
    EXPECT_EQ(c.intervals, s.samples - 1);
    // The figures are read back from printed text, so 0.05 ms of slack keeps small rounding
    // differences from failing the ordering; with a single interval all three are the same value.
    EXPECT_LE(c.shortest, c.mean + 0.05);
    EXPECT_LE(c.mean, c.longest + 0.05);
    EXPECT_GE(c.deviation, 0.0);
    // A standard deviation can't exceed the spread between the longest and the shortest value,
    // whether it is computed over n or n - 1 intervals.
    EXPECT_LE(c.deviation, c.longest - c.shortest + 0.05);
    // Generous bounds only: the library waits 350 ms between polls, a loaded machine or an
    // emulator may stretch that.
    EXPECT_GT(c.shortest, 200.0) << s.cadence;
    EXPECT_LT(c.mean, 2000.0) << s.cadence;

    // No sample, or one: no interval.
    const ChildResult none = RunDemo("--seconds 1 --link-type 3");
    ASSERT_EQ(none.exitCode, 0) << none.out;
    Summary n;
    ASSERT_TRUE(ParseSummary(none.out, &n));
    EXPECT_EQ(n.samples, 0);
    EXPECT_EQ(n.cadence, "fewer than two samples, no interval to measure (period 350 ms)");
}

TEST(HostDemo, WritesTheLibraryLogToStderrWithLogLines) {
    const ErrFile errFile;
    // A reference into errFile, which must therefore outlive every use of `err`.
    const std::string& err = errFile.path;
    const ChildResult r = RunDemo("--seconds 0 --log-lines", err);
    ASSERT_EQ(r.exitCode, 0);
    const std::string log = ReadFile(err);
    // liblog's stderr logger: tag, priority letter, date and time, pid, tid, text. The polling
    // thread's DEBUG lines are let through.
    const auto has = [&log](const char* pattern) {
        // Multiline lets the patterns' ^ and $ hold at each log line instead of only at the ends
        // of the whole log.
        return std::regex_search(log, std::regex(pattern, std::regex::multiline));
    };
    // This pattern spells out the full prefix, date, time and ids included; the next two check
    // only tag, priority and text. The message texts must match the library's letter for letter.
    EXPECT_TRUE(has(R"(^CamCustomCfgServer I \d\d-\d\d [\d:]+ +\d+ +\d+ Init: enter$)")) << log;
    EXPECT_TRUE(has(R"(^CamColorSensorManager D .* Run: enter$)")) << log;
    EXPECT_TRUE(has(R"(^CamColorSensorManager I .* UnInitInner: leva$)")) << log;
    // The count is of the lines written until the summary (the destructors at exit write more).
    Summary s;
    ASSERT_TRUE(ParseSummary(r.out, &s));
    EXPECT_TRUE(s.libraryLinesShown);
    int written = 0;
    for (const char c : log)
        written += c == '\n' ? 1 : 0;
    EXPECT_GT(s.libraryLines, 0);
    EXPECT_LE(s.libraryLines, written) << log;

    // Without --log-lines, and with --quiet after it, stderr stays empty.
    for (const char* args : {"--seconds 0", "--seconds 0 --log-lines --quiet"}) {
        SCOPED_TRACE(args);
        // The file still holds the first run's log, so the check for an empty file below also
        // relies on each run starting it afresh.
        const ChildResult quiet = RunDemo(args, err);
        ASSERT_EQ(quiet.exitCode, 0);
        // Opened here and not through ReadFile, which gives an empty string for a missing file too
        // and would let this check pass without one.
        FILE* f = std::fopen(err.c_str(), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fgetc(f), EOF) << "the library's lines reached stderr";
        std::fclose(f);
        Summary q;
        ASSERT_TRUE(ParseSummary(quiet.out, &q));
        EXPECT_FALSE(q.libraryLinesShown);
        // Hiding the lines must not stop the count.
        EXPECT_GT(q.libraryLines, 0);
    }
}

TEST(HostDemo, BadOptionsGetAOneLineErrorAndStatusTwo) {
    for (const char* args :
         {"--bogus", "--seconds", "--seconds -1", "--seconds x", "--torch 1,,2", "--fail-every 0",
          "--link-type 9999999999", "--seconds=4000", "--seconds=", "--quiet=1", "--log-lines=1",
          "--bogus=1", "-x", "stray"}) {
        // With --quiet added, a bare "--seconds" finds "--quiet" where its value should be and
        // must still be refused. ErrorsNameTheLimitOrTheFault runs "--seconds" with nothing after
        // it.
        const ChildResult r = RunDemo(std::string(args) + " --quiet");
        EXPECT_EQ(r.exitCode, 2) << args;
        // Stdout must stay empty, so options have to be refused before the demo prints anything
        // there; the error itself goes to stderr, here /dev/null.
        EXPECT_EQ(r.out, "") << args;
    }
    const ChildResult help = RunDemo("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: camcfg_host_demo"), std::string::npos);
}

TEST(HostDemo, ErrorsNameTheLimitOrTheFault) {
    // The range cases use values outside the limits, such as 4000 and -1 for 0..3600 or 0 for a
    // minimum of 1, and mix both ways of giving a value. The message must quote the value as it
    // was typed.
    const struct {
        const char* args;
        const char* message;
    } cases[] = {
        {"--seconds 4000", "--seconds must be 0..3600, not '4000'"},
        {"--seconds=-1", "--seconds must be 0..3600, not '-1'"},
        {"--fail-every=0", "--fail-every must be 1..2147483647, not '0'"},
        {"--link-type 9999999999", "--link-type must be -2147483648..2147483647, not '9999999999'"},
        {"--torch 1,,2",
         "--torch must be comma-separated integers -2147483648..2147483647, e.g. 0,0,1,1,0, not "
         "'1,,2'"},
        {"--seconds", "--seconds needs a value"},
        {"--quiet=1", "--quiet takes no value"},
        {"--log-lines=yes", "--log-lines takes no value"},
        {"--bogus", "unknown option '--bogus'"},
        {"stray", "unexpected argument 'stray'"},
    };
    const ErrFile errFile;
    const std::string& err = errFile.path;
    for (const auto& c : cases) {
        const ChildResult r = RunDemo(c.args, err);
        EXPECT_EQ(r.exitCode, 2) << c.args;
        // Compares all of stderr, so a second line or a leftover from the previous case fails too.
        // For "stray" the file must hold exactly "camcfg_host_demo: unexpected argument 'stray'
        // (try --help)" and a newline.
        EXPECT_EQ(ReadFile(err), std::string("camcfg_host_demo: ") + c.message + " (try --help)\n")
            << c.args;
    }
}

TEST(HostDemo, HelpGivesTheLimitsAndExplainsEachLine) {
    const ChildResult help = RunDemo("--help");
    ASSERT_EQ(help.exitCode, 0);
    // These are plain substrings, not patterns, so parentheses and dots stand for themselves. The
    // wording and spacing must match the help text exactly.
    for (const char* text :
         {"--seconds N     how long the link stays on, 0..3600", "--fail-every N", "1..2147483647",
          "--link-type T", "-2147483648..2147483647", "--opt=VALUE",
          "sample N at T ms:", "(fetch failed)", "torch status S passed on at T ms",
          "torch status S dropped as unchanged at T ms", "link type T is not supported",
          "SIGINT received at T ms: stopping the link",
          "summary:", "cadence:", "library log:", "--log-lines", "exit status"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " in:\n" << help.out;
}

TEST(HostDemo, OptionsTakeTheirValueAfterASpaceOrAnEqualsSign) {
    // The same options in both spellings, held to the same results below.
    for (const char* args : {"--seconds 1 --torch 4,4,5 --fail-every 1 --link-type 1 --quiet",
                             "--seconds=1 --torch=4,4,5 --fail-every=1 --link-type=1 --quiet"}) {
        SCOPED_TRACE(args);
        const ChildResult r = RunDemo(args);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        Summary s;
        ASSERT_TRUE(ParseSummary(r.out, &s));
        EXPECT_GE(s.samples, 1);
        EXPECT_EQ(s.failures, s.samples);  // every fetch fails
        EXPECT_EQ(s.torchReported, 3);
        // Of 4,4,5 the second 4 repeats the first and is dropped; the first 4 and the 5 are passed
        // on.
        EXPECT_EQ(s.torchPassedOn, 2);
        EXPECT_EQ(s.torchDropped, 1);
    }
}

TEST(HostDemo, CountsTorchReportsAsPassedOnOrDroppedAsUnchanged) {
    const struct {
        const char* torch;
        std::vector<std::string> lines;  // in order
    } cases[] = {
        {"0,0,1,1,0",
         {"0 passed on", "0 dropped as unchanged", "1 passed on", "1 dropped as unchanged",
          "0 passed on"}},
        {"7", {"7 passed on"}},
        {"-1", {"-1 dropped as unchanged"}},  // the library remembers -1 at a link start
        {"2,2,2", {"2 passed on", "2 dropped as unchanged", "2 dropped as unchanged"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.torch);
        // Even with a link time of 0 seconds every report has to come out, since the lines are
        // compared with the full list.
        const ChildResult r = RunDemo(std::string("--seconds 0 --torch ") + c.torch);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        std::vector<std::string> lines;
        // The group keeps value and outcome but leaves out the time, which differs from run to
        // run. It needs a name because sregex_iterator keeps a pointer to the expression and can't
        // take a temporary.
        const std::regex torchLine(
            "^torch status (-?[0-9]+ (?:passed on|dropped as unchanged)) "
            "at [0-9]+ ms$",
            std::regex::multiline);
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), torchLine);
             it != std::sregex_iterator(); ++it)
            lines.push_back((*it)[1]);
        EXPECT_EQ(lines, c.lines) << r.out;
        Summary s;
        ASSERT_TRUE(ParseSummary(r.out, &s));
        int passedOn = 0;
        // Takes the expected counts from the table itself: "2,2,2" has one "passed on" line, so 1
        // passed on and 3 - 1 = 2 dropped.
        for (const std::string& line : c.lines)
            passedOn += line.find("passed on") != std::string::npos ? 1 : 0;
        EXPECT_EQ(s.torchReported, static_cast<int>(c.lines.size()));
        EXPECT_EQ(s.torchPassedOn, passedOn);
        EXPECT_EQ(s.torchDropped, s.torchReported - passedOn);
    }
}

TEST(HostDemo, MarksTheSampleOfAFailedFetch) {
    const ChildResult r = RunDemo("--seconds 2 --fail-every 3");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::regex sampleLine(
        "^sample ([0-9]+) at [0-9]+ ms: primary=([0-9]+) "
        "secondary=([0-9]+)( \\(fetch failed\\))?$",
        std::regex::multiline);
    int lines = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), sampleLine);
         it != std::sregex_iterator(); ++it, ++lines) {
        // Refers to the match inside the iterator, so it is valid only until the next ++it.
        const std::smatch& m = *it;
        const int index = std::stoi(m[1]);
        // Samples are numbered from 1 and `lines` from 0, so a gap, a repeat or a swapped order
        // shows at the first line affected.
        EXPECT_EQ(index, lines + 1);
        if (index % 3 == 0) {  // each sample is one fetch: every third failed
            // The fourth group is optional; `matched` tells whether the mark was there at all.
            EXPECT_TRUE(m[4].matched) << m[0];
            EXPECT_EQ(m[2], "0") << m[0];
            EXPECT_EQ(m[3], "0") << m[0];
        } else {
            EXPECT_FALSE(m[4].matched) << m[0];
            EXPECT_NE(m[2], "0") << m[0];  // the simulated reading never reaches zero
        }
    }
    Summary s;
    ASSERT_TRUE(ParseSummary(r.out, &s));
    EXPECT_GE(s.samples, 3);
    EXPECT_EQ(lines, s.samples);
    // Ties the summary to the lines above: 5 samples hold one failure, the third, and 5 / 3 = 1.
    EXPECT_EQ(s.failures, s.samples / 3);
}

TEST(HostDemo, SaysWhyAnUnsupportedLinkTypeFetchesNothing) {
    for (const char* type : {"0", "3", "-1", "2147483647"}) {
        SCOPED_TRACE(type);
        const ChildResult r = RunDemo(std::string("--seconds 1 --link-type ") + type);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // The line goes to stdout, so the reason is seen without --log-lines. Its parentheses are
        // escaped because HasLine takes a pattern.
        EXPECT_TRUE(HasLine(r.out, std::string("link type ") + type +
                                       " is not supported: the library fetches no samples \\(it "
                                       "logs an ERROR line each poll\\)"))
            << r.out;
        Summary s;
        ASSERT_TRUE(ParseSummary(r.out, &s));
        EXPECT_EQ(s.samples, 0);
    }
    const ErrFile errFile;
    const std::string& err = errFile.path;
    const ChildResult loud = RunDemo("--seconds 1 --link-type 3 --log-lines", err);
    ASSERT_EQ(loud.exitCode, 0);
    EXPECT_TRUE(HasLine(ReadFile(err),
                        "CamColorSensorManager E .* ProcessCamColorSensorData: "
                        "m_camxColorSensorEntry unsupport type! 3"));
    // The counterpart: for a supported type the explanation must not appear.
    const ChildResult supported = RunDemo("--seconds 0 --link-type 1");
    ASSERT_EQ(supported.exitCode, 0);
    EXPECT_EQ(supported.out.find("is not supported"), std::string::npos) << supported.out;
}

// Starts a run far longer than the test, sends `signo` once the first sample is out and expects
// the same end as a full run: the link stopped, the summary, exit status 0.
void ExpectSignalStopsTheRunCleanly(int signo, const char* name) {
    // The file is named after the calling test, so the SIGINT and SIGTERM tests can run side by
    // side. A failed ASSERT below leaves only this helper, so callers should do nothing after it
    // that depends on its success.
    const ErrFile errFile;
    const std::string& err = errFile.path;
    ChildProcess demo(
        ChildOptions("the demo stopped by a signal").Timeout(kDemoTimeout).StderrTo(err));
    ASSERT_TRUE(demo.Start(DemoArgv("--seconds 3600 --torch 1 --log-lines")));
    // Waiting for a sample proves that the link is up. A signal sent right after the start could
    // arrive before the demo is ready to handle it.
    ASSERT_TRUE(
        demo.ReadUntil(std::regex("^sample 1 at .*\n", std::regex::multiline), kDemoTimeout))
        << demo.out();
    ASSERT_TRUE(demo.Signal(signo));
    const ChildResult r = demo.Finish();
    // Checked before the exit code, so that a demo that ignores the signal is reported as such and
    // not as a wrong status.
    ASSERT_FALSE(r.timedOut) << name << " did not end the demo:\n" << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(HasLine(r.out, std::string(name) + " received at [0-9]+ ms: stopping the link"))
        << r.out;
    Summary s;
    ASSERT_TRUE(ParseSummary(r.out, &s));
    EXPECT_GE(s.samples, 1);
    EXPECT_EQ(s.torchReported, 0);  // the report was due half an hour in
    // Read only after Finish, when the demo has written its last line.
    const std::string log = ReadFile(err);
    // Steps of the shutdown, spelled as the library logs them, down to the two spaces in "Run:
    // exit Run". Each must end its log line, at DEBUG or INFO priority; their order is not
    // checked.
    for (const char* line : {"DisableNCSLink: enter", "Run:  exit Run", "StopEventLoopThread: leva",
                             "DisableNCSLink: leav", "UnInitInner: leva"})
        EXPECT_TRUE(HasLine(log, std::string("CamColorSensorManager [DI] .* ") + line))
            << line << " missing in:\n"
            << log;
}

TEST(HostDemo, SigintStopsTheLinkPrintsTheSummaryAndExitsZero) {
    // The string must be the name the demo prints for this signal, because the helper looks for it
    // in the output.
    ExpectSignalStopsTheRunCleanly(SIGINT, "SIGINT");
}

TEST(HostDemo, SigtermStopsTheLinkPrintsTheSummaryAndExitsZero) {
    ExpectSignalStopsTheRunCleanly(SIGTERM, "SIGTERM");
}

}  // namespace
