// A scenario run in a forked child process under a watchdog, with the child's log lines recorded
// (each test binary is its own process, and each scenario its own child, so one record serves).
#pragma once

#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/android_logger.h"
#include "support/child_process.h"

namespace scenario {

using camcfg_test::ChildOptions;
using camcfg_test::ChildResult;

inline std::mutex g_logMutex;
inline std::vector<std::string> g_lines;  // "E/tag: text" or "I/tag: text", guarded by g_logMutex

inline void RecordLine(int prio, const char* tag, const char* text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_lines.push_back(std::string(prio >= ANDROID_LOG_ERROR ? "E/" : "I/") + tag + ": " + text);
}

// Lines that contain `part`.
inline int LinesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    int n = 0;
    for (const std::string& line : g_lines)
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// The ERROR lines, as "tag: text", in order.
inline std::vector<std::string> ErrorTexts() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::vector<std::string> errors;
    for (const std::string& line : g_lines)
        if (line.rfind("E/", 0) == 0) errors.push_back(line.substr(2));
    return errors;
}

inline int ErrorLines() {
    return static_cast<int>(ErrorTexts().size());
}

// Ends the child with `code` after printing why and the ERROR lines it saw, for the report.
inline int Fail(int code, const char* why) {
    std::fprintf(stdout, "failed: %s\n", why);
    for (const std::string& line : ErrorTexts())
        std::fprintf(stdout, "error line: %s\n", line.c_str());
    std::fflush(stdout);
    return code;
}

// A data or torch callable whose destructor runs `g_onDestroy` once, when armed (a registration
// that replaces it, a destructor at exit).
inline std::atomic<bool> g_armed{false};
inline void (*g_onDestroy)() = nullptr;
struct ActsWhenDestroyed {
    ActsWhenDestroyed() = default;
    ActsWhenDestroyed(const ActsWhenDestroyed&) = default;
    ActsWhenDestroyed& operator=(const ActsWhenDestroyed&) = default;
    ~ActsWhenDestroyed() {
        if (g_armed.exchange(false)) g_onDestroy();
    }
    void operator()(void*) const {}
    void operator()(int*) const {}  // a torch callable too
};

// The end of a scenario that forked `child` and goes on from there in both processes: in the
// child, `inChild` runs and its status ends the child; in the parent, `inParent` runs (also when
// the fork failed: it may open a gate that other threads wait at), then the child is awaited
// under its own watchdog. The scenario passes if both did and the parent wrote no ERROR line.
template <typename InChild, typename InParent>
int FinishForkedScenario(pid_t child, InChild&& inChild, InParent&& inParent,
                         std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (child == 0) camcfg_test::ExitChild(inChild());
    const int parentStatus = inParent();
    if (child < 0) return Fail(10, "no fork");
    const camcfg_test::ChildResult c = camcfg_test::AwaitChild(
        child, camcfg_test::ChildOptions("the forked child").Timeout(timeout));
    if (parentStatus != 0) return parentStatus;
    if (!c.Passed()) {
        std::printf("the forked child: exit %d signal %d\n", c.exitCode, c.signal);
        return Fail(11, "the forked child failed");
    }
    return ErrorLines() == 0 ? 0 : Fail(12, "an ERROR line");
}

template <typename InChild>
int FinishForkedScenario(pid_t child, InChild&& inChild) {
    return FinishForkedScenario(child, std::forward<InChild>(inChild), [] { return 0; });
}

// A table of named scenarios, each a function the child runs: a parameterised suite's rows. A
// scenario that ends the process through exit() gives the status it ends with.
struct Case {
    const char* name;
    int (*run)();
    int exitStatus = 0;
};

inline void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A row of a parameterised suite whose test reads more than a scenario: a name, and `Data`'s
// members (Row<Data>{"Name", {...}}).
template <typename Data>
struct Row : Data {
    Row(const char* rowName, Data data) : Data(std::move(data)), name(rowName) {}
    const char* name;
};

template <typename Data>
void PrintTo(const Row<Data>& row, std::ostream* os) {
    *os << row.name;
}

// The name of a row (a Case, a Row, anything with a `name`) in a parameterised suite's test
// names.
struct RowName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return info.param.name;
    }
};
inline constexpr RowName CaseName{};

// What a scenario does with the library's log lines: records them (LinesWith, ErrorTexts), or
// drops them, where it forks while other threads log (a record's lock held at the fork would stay
// locked in the child) or logs without end.
enum class Lines { kRecorded, kDropped };

inline camcfg_test::ChildResult Scenario(const std::string& name, const std::function<int()>& body,
                                         Lines lines = Lines::kRecorded) {
    return camcfg_test::RunForked(
        [&] {
            android_logger::Install(lines == Lines::kRecorded ? &RecordLine
                                                              : &android_logger::DiscardLine);
            return body();
        },
        camcfg_test::ChildOptions(name).Timeout(std::chrono::seconds(60)));
}

// A scenario that drops the library's lines.
inline camcfg_test::ChildResult QuietScenario(const std::string& name,
                                              const std::function<int()>& body) {
    return Scenario(name, body, Lines::kDropped);
}

// A suite of named scenarios: each row runs in a child of its own and ends as it says.
class Cases : public ::testing::TestWithParam<Case> {
protected:
    void RunIt(Lines lines = Lines::kRecorded) {
        const Case& c = GetParam();
        const camcfg_test::ChildResult r = Scenario(c.name, c.run, lines);
        EXPECT_TRUE(r.ExitedWith(c.exitStatus)) << r;
    }
};

}  // namespace scenario
