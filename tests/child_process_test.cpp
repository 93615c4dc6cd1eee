// The tests' own support for other processes and hangs: a child's status, output and watchdog
// (support/child_process.h), and the in-process watchdog that names what hung (support/watchdog.h).
// A helper that let a status or a hang slip would let the tests that use it pass on nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/scenario.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace {

using namespace std::chrono_literals;
using camcfg_test::ChildOptions;
using camcfg_test::ChildResult;
using camcfg_test::RunForked;
using scenario::CaseName;
using scenario::Row;

// Both streams end up in the one string r.out, and the lambda's return value becomes the child's
// exit status.
TEST(ChildProcess, ForkedChildKeepsItsStatusAndOutput) {
    const ChildResult r = RunForked(
        [] {
            std::printf("to stdout\n");
            // Output to a pipe is fully buffered while stderr is not. Without this flush the
            // stdout line would come out only at exit, after the stderr line, and the exact
            // comparison of r.out below would fail.
            std::fflush(stdout);
            std::fprintf(stderr, "to stderr\n");
            return 7;
        },
        ChildOptions("a child that ends with 7"));
    EXPECT_TRUE(r.ExitedWith(7)) << r;
    EXPECT_FALSE(r.Passed());
    EXPECT_EQ(r.out, "to stdout\nto stderr\n");
}

TEST(ChildProcess, StderrGoesWhereTheOptionsSay) {
    const ChildResult r = RunForked(
        [] {
            std::fprintf(stderr, "dropped\n");
            std::printf("kept\n");
            // There is no flush here, so the expected "kept" also depends on buffered stdout being
            // written out when the child ends.
            return 0;
        },
        ChildOptions("a child with its stderr dropped").StderrTo("/dev/null"));
    EXPECT_TRUE(r.Passed()) << r;
    EXPECT_EQ(r.out, "kept\n");
}

TEST(ChildProcess, ChildEndedBySignalIsReportedSo) {
    const ChildResult r = RunForked(
        [] {
            ::raise(SIGKILL);
            // Not reached, since SIGKILL cannot be caught or blocked; it only gives the lambda its
            // int return type.
            return 0;
        },
        ChildOptions("a child that kills itself"));
    EXPECT_FALSE(r.Passed());
    // A child that dies by a signal of its own must stay distinct from one that was ended for
    // overrunning its time.
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL) << r;
}

// What a process's state letter is ('Z' for a zombie); '?' once it is gone.
char ProcessState(pid_t pid) {
    // If the process is gone the file does not open, text stays empty, the search below finds
    // nothing and the result is '?'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name stands in parentheses and may itself hold spaces or ')', so the last ')' counts. In
    // "4194 (a) b) S 1" it is at index 10, and the state letter is two further on, at 12.
    const size_t name = text.rfind(')');
    return name == std::string::npos || name + 2 >= text.size() ? '?' : text[name + 2];
}

// The watchdog kills a hung child and its process group, names it, and the wait ends although a
// grandchild held the output pipe open.
TEST(ChildProcess, WatchdogKillsAHungChildAndItsGroupAndNamesIt) {
    const auto begin = std::chrono::steady_clock::now();
    const ChildResult r = RunForked(
        [] {
            // The grandchild inherits the write end of the output pipe. A reader sees end of file
            // only when each copy is closed, so killing the child alone would leave the pipe open
            // for up to 60 s.
            if (::fork() == 0) {  // a grandchild that holds the pipe
                std::this_thread::sleep_for(60s);
                // Ends the grandchild here; otherwise it would go on into the child's code below
                // and print "hanging" a second time.
                camcfg_test::ExitChild(0);
            }
            std::printf("hanging\n");
            // A killed process loses what is still in its stdio buffer, so the line must be out
            // before the sleep.
            std::fflush(stdout);
            std::this_thread::sleep_for(60s);
            return 0;
        },
        ChildOptions("the hanging child").Timeout(300ms).OwnProcessGroup());
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(r.timedOut) << r;
    EXPECT_FALSE(r.Passed());
    // The 30 s lies between the 300 ms timeout and the 60 s sleeps: a wait that lasted until the
    // sleepers ended by themselves overruns the bound as long as its scaled value stays below 60
    // s.
    EXPECT_LT(took, ScaledBound(30s));
    EXPECT_EQ(r.out, "hanging\n");
    std::ostringstream report;
    report << r;
    EXPECT_NE(report.str().find("the hanging child: overran its"), std::string::npos)
        << report.str();
}

TEST(ChildProcess, ChildAwaitedByPidKeepsItsStatus) {
    // A fork copies unwritten stdio buffers too. Emptying them first keeps the child from writing
    // the parent's pending text again.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The child must leave at once, or it would run the rest of this test and the test runner as a
    // second copy.
    if (pid == 0) camcfg_test::ExitChild(5);
    // Only the parent gets here; a failed fork gives -1 and ends the test before that value is
    // awaited as a pid.
    ASSERT_GT(pid, 0);
    const ChildResult r = camcfg_test::AwaitChild(pid, ChildOptions("a child forked elsewhere"));
    EXPECT_TRUE(r.ExitedWith(5)) << r;
}

TEST(ChildProcess, ProgramGetsItsArgumentsAndEnvironment) {
    // The binary starts itself, but only to list tests. Without the list flag it would run this
    // very test again, which would start itself once more.
    const ChildResult r = camcfg_test::RunSelf(
        {"--gtest_list_tests", "--gtest_filter=ChildProcess.Program*"},
        ChildOptions("this test binary, listing").Env("CAMCFG_CHILD_PROCESS_TEST", "1"));
    EXPECT_TRUE(r.Passed()) << r;
    EXPECT_NE(r.out.find("ProgramGetsItsArgumentsAndEnvironment"), std::string::npos) << r.out;
    // This name does not match the filter, so its absence shows that the second argument arrived
    // as well.
    EXPECT_EQ(r.out.find("ForkedChildKeepsItsStatusAndOutput"), std::string::npos) << r.out;
}

TEST(ChildProcess, ProgramThatCannotStartIsReportedSo) {
    const ChildResult r =
        camcfg_test::RunProgram({"/nonexistent/program"}, ChildOptions("a missing program"));
    EXPECT_FALSE(r.Passed()) << r;
}

TEST(ChildProcess, ProcessGroupIsGoneAfterTheWatchdog) {
    const ChildResult r = RunForked(
        [] {
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                std::this_thread::sleep_for(60s);
                camcfg_test::ExitChild(0);
            }
            // After the fork the child's variables are its own copy, so the pid travels back to
            // the test as text in the captured output.
            std::printf("%d\n", static_cast<int>(grandchild));
            std::fflush(stdout);
            std::this_thread::sleep_for(60s);
            return 0;
        },
        ChildOptions("a child with a grandchild").Timeout(300ms).OwnProcessGroup());
    ASSERT_TRUE(r.timedOut) << r;
    // The conversion stops at the newline. It throws when there is no number, which is why the
    // timeout is asserted first.
    const pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
    // A failed fork in the child would have printed -1.
    ASSERT_GT(grandchild, 0);
    // Killed: gone, or a zombie until its new parent reaps it.
    EXPECT_TRUE(WaitUntil([&] {
        const char state = ProcessState(grandchild);
        return state == '?' || state == 'Z';
    })) << "the grandchild still runs";
}

// The library's log lines are left out of a report, which names the file with the whole output;
// the child's other lines stay.
TEST(ChildProcess, ReportLeavesTheLibraryLinesInAFileItNames) {
    const ChildResult r = RunForked(
        [] {
            // Two library lines per round make 500 * 2 = 1000, the count the report must state
            // below.
            for (int i = 0; i < 500; ++i) {
                std::printf("CamCustomCfgServer I 12-22 16:19:41  4194  4195 Init: enter\n");
                std::printf("CamColorSensorManager D 12-22 16:19:41  4194  4195 Run: enter\n");
            }
            std::printf("the child's own line\n");
            return 3;
        },
        ChildOptions("a child with library lines"));
    ASSERT_TRUE(r.ExitedWith(3)) << r;
    std::ostringstream report;
    report << r;
    const std::string text = report.str();
    EXPECT_NE(text.find("a child with library lines: exit status 3"), std::string::npos) << text;
    EXPECT_NE(text.find("the child's own line\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Init: enter"), std::string::npos) << text;
    EXPECT_NE(text.find("without its 1000 library log lines"), std::string::npos) << text;
    const std::string marker = "the whole output is in ";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find(')', at);
    ASSERT_NE(end, std::string::npos) << text;
    // Takes what stands between the marker and the next ')'. With the 23-character marker at 0 and
    // the ')' at 29, the path is the 6 characters from index 23.
    const std::string path = text.substr(at + marker.size(), end - at - marker.size());
    // For an empty path, path[0] is the terminating null character, so the check fails cleanly.
    EXPECT_EQ(path[0], '/') << path;
    std::ifstream file(path);
    const std::string whole((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    EXPECT_EQ(whole, r.out) << path;
    // The report's file outlives the report, so the test deletes it, and only after comparing its
    // content.
    std::remove(path.c_str());

    // A short output without library lines stays whole in the report, and no file is written.
    const ChildResult small = RunForked(
        [] {
            std::printf("one line\n");
            return 0;
        },
        ChildOptions("a quiet child"));
    std::ostringstream shortReport;
    shortReport << small;
    EXPECT_EQ(shortReport.str(), "a quiet child: exit status 0; output:\none line\n");
}

// --- The in-process watchdog ---------------------------------------------------------------------

TEST(Watchdog, HungStepAbortsWithALineNamingIt) {
    // The times are staggered: the watchdog is due at 200 ms, the child's timeout at 20 s, the end
    // of the sleep at 30 s. If the watchdog stays silent, the timeout ends the child and timedOut
    // tells the two cases apart.
    const ChildResult r = RunForked(
        [] {
            camcfg_test::Watchdog watchdog("the step under test", 200ms);
            std::this_thread::sleep_for(30s);
            return 0;
        },
        ChildOptions("a child whose step hangs").Timeout(20s));
    EXPECT_FALSE(r.timedOut) << "the watchdog did not fire: " << r;
    EXPECT_EQ(r.signal, SIGABRT) << r;
    EXPECT_NE(r.out.find("watchdog: the step under test still runs after 200 ms: it hangs"),
              std::string::npos)
        << r;
}

TEST(Watchdog, InnermostOverdueStepIsNamedAndAStepThatEndsInTimeIsNot) {
    const ChildResult r = RunForked(
        [] {
            camcfg_test::Watchdog outer("the whole run", 20s);
            { camcfg_test::Watchdog quick("a quick step", 100ms); }
            std::this_thread::sleep_for(300ms);  // past the quick step's deadline: it ended
            // Due about 500 ms into the run (300 + 200), long before the outer step's 20 s, so
            // this is the only step overdue when the abort comes.
            camcfg_test::Watchdog slow("the slow step", 200ms);
            std::this_thread::sleep_for(30s);
            return 0;
        },
        ChildOptions("a child with nested steps").Timeout(25s));
    EXPECT_EQ(r.signal, SIGABRT) << r;
    EXPECT_EQ(r.out.find("a quick step"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("the whole run"), std::string::npos) << r;
    EXPECT_NE(r.out.find("watchdog: the slow step still runs"), std::string::npos) << r;
}

TEST(Watchdog, StepThatEndsInTimeLetsTheProcessGoOn) {
    const ChildResult r = RunForked(
        [] {
            { camcfg_test::Watchdog watchdog("a quick step", 100ms); }
            // Sleeps well past the 100 ms deadline; a watchdog still armed after its scope ended
            // would abort the child here.
            std::this_thread::sleep_for(400ms);
            return 0;
        },
        ChildOptions("a child whose step ends in time"));
    EXPECT_TRUE(r.Passed()) << r;
}

TEST(Watchdog, EveryTestHasOneFromTheBuild) {
    // The build sets the bound below ctest's timeout; by hand it is the default.
    EXPECT_GT(camcfg_test::TestBound().count(), 0);
    // With the variable set, the bound is the build's choice and only has to be positive; the
    // default can be checked only without it.
    if (std::getenv("CAMCFG_WATCHDOG_SECONDS") == nullptr) {
        EXPECT_EQ(camcfg_test::TestBound(), ScaledBound(90s));
    }
}

// --- A test's children end with it ---------------------------------------------------------------

// A test process that its watchdog aborts takes its children with it: a child the test support
// forked, and one the test forked itself and awaits (the watchdog kills both before it aborts). A
// test process killed outright (ctest's timeout) takes the support's forked child with it too (it
// dies with its parent). The test process here prints its child's pid, then hangs.
struct OrphanData {
    pid_t (*start)();  // starts a child that never ends, and returns its pid
    int ending;        // SIGABRT: the watchdog aborts the test process; SIGKILL: it is killed
};
using Orphan = Row<OrphanData>;

void Hang() {
    for (;;)
        std::this_thread::sleep_for(1s);
}

// A child the test support forked, which never ends.
pid_t StartHungForkedChild() {
    static camcfg_test::ChildProcess* const child =
        new camcfg_test::ChildProcess(ChildOptions("a hung child").Timeout(120s));
    child->StartForked([] {
        Hang();
        return 0;
    });
    return child->pid();
}

const Orphan kOrphans[] = {
    {"ForkedByTheSupport", {&StartHungForkedChild, SIGABRT}},
    {"ForkedAndAwaitedByTheTest",
     {[] {
          std::fflush(nullptr);
          const pid_t pid = fork();
          if (pid == 0) Hang();
          std::thread([pid] {
              camcfg_test::AwaitChild(pid, ChildOptions("a hung child").Timeout(120s));
          }).detach();
          std::this_thread::sleep_for(100ms);  // the wait has begun
          return pid;
      },
      SIGABRT}},
    {"ForkedByTheSupportOfAKilledTest", {&StartHungForkedChild, SIGKILL}},
};

// Gone: no such process, or one that ended and waits to be reaped.
bool Gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return true;
    char state = '?';
    const int read = std::fscanf(stat, "%*d %*s %c", &state);
    std::fclose(stat);
    return read == 1 && (state == 'Z' || state == 'X');
}

class ChildOfAnAbortedTest : public ::testing::TestWithParam<Orphan> {};

TEST_P(ChildOfAnAbortedTest, DoesNotOutliveIt) {
    const Orphan o = GetParam();
    const ChildResult r = camcfg_test::RunForked(
        [o] {
            const pid_t pid = o.start();
            std::printf("child %d\n", static_cast<int>(pid));
            std::fflush(stdout);
            if (o.ending == SIGKILL) ::kill(::getpid(), SIGKILL);
            camcfg_test::Watchdog watchdog("the hung test", 300ms);
            Hang();
            return 0;
        },
        ChildOptions("a test whose child hangs").Timeout(30s));
    ASSERT_EQ(r.signal, o.ending) << r;
    int pid = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("child "), "child %d", &pid), 1) << r;
    ASSERT_GT(pid, 0) << r;
    const bool gone = WaitUntil([pid] { return Gone(pid); });
    if (!gone) ::kill(pid, SIGKILL);  // not left behind by this test either
    EXPECT_TRUE(gone) << "the child " << pid << " outlived the test process";
}

INSTANTIATE_TEST_SUITE_P(Children, ChildOfAnAbortedTest, ::testing::ValuesIn(kOrphans), CaseName);

}  // namespace
