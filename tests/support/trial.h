// A trial: a scenario that ends its process through exit() as a host's process does, static
// destructors and all, in a forked child under a watchdog, with a check that runs after every
// static destructor (the library's singletons' included). It drives the library with the fake
// camera stack (support/fake_camera_stack.h), a log record and a sample sink that are never
// destroyed, since the library logs and delivers while the process exits.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/child_process.h"
#include "support/fake_camera_stack.h"
#include "support/log_capture.h"
#include "support/sample_sink.h"
#include "support/wait.h"

namespace trial {

inline LogCapture& Log() {
    static LogCapture* const log = new LogCapture;
    return *log;
}
inline SampleSink& Sink() {
    static SampleSink* const sink = new SampleSink;
    return *sink;
}

inline int Fail(int code, const std::string& why) {
    std::printf("trial failed (%d): %s\n", code, why.c_str());
    std::fflush(stdout);
    return code;
}

// A check made after every static destructor has run (see AfterStaticDestructors).
inline std::atomic<int (*)()> g_exitCheck{nullptr};
// Set in a forked child of the trial: it ends right after the static destructors, without the
// leak check, which cannot see what the parent's other threads held.
inline std::atomic<bool> g_inForkedChild{false};
// The status the trial's process exits with, as given to Exit.
inline std::atomic<int> g_exitStatus{0};

// Every end of a trial's process, and of a child it forks, goes through here: an atexit handler
// cannot see the status given to exit, and AfterStaticDestructors must not turn it into 0.
[[noreturn]] inline void Exit(int status) {
    g_exitStatus = status;
    std::exit(status);
}

// Registered before any singleton exists, so it runs after their destructors. A failed status
// stands; the exit check can only add a failure.
inline void AfterStaticDestructors() {
    int code = g_exitStatus;
    if (int (*check)() = g_exitCheck.load()) {
        if (code == 0) code = check();
    }
    std::fflush(stdout);
    if (code != 0 || g_inForkedChild) camcfg_test::ExitChild(code);
}

// The server wired to the fake camera stack, with the sample sink as its data callback.
inline CamCustomCfgServer* WireServer() {
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = FakeCameraStack::EntryAddress();
    server->Init();
    server->RegisterColorSensorDataCb(Sink().Callback());
    return server;
}

inline bool WaitForMoreSamples(size_t more) {
    const size_t target = Sink().Size() + more;
    return WaitUntil([&] { return Sink().Size() >= target; });
}

// A poll's getData that takes 300 ms while g_slowPoll is set, and says so in g_inPoll.
inline std::atomic<bool> g_slowPoll{false};
inline std::atomic<bool> g_inPoll{false};
inline void SlowPollsWhenAsked() {
    FakeCameraStack::Get().OnGetData([] {
        if (!g_slowPoll) return;
        g_inPoll = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
}

// Waits for the child `pid` (a fork of a trial) under its own watchdog; 0 when it ended with 0.
inline int AwaitForkedChild(pid_t pid) {
    const camcfg_test::ChildResult r = camcfg_test::AwaitChild(
        pid, camcfg_test::ChildOptions("the forked child").Timeout(std::chrono::seconds(30)));
    if (r.Passed()) return 0;
    std::ostringstream why;
    why << r;
    return Fail(40, why.str());
}

// Runs `run` as a trial named `name`, in a forked child that leads a process group of its own
// (its watchdog kills the forks the trial makes too), and ends through exit() with its status.
inline camcfg_test::ChildResult Run(const std::string& name, const std::function<int()>& run,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return camcfg_test::RunForked(
        [&]() -> int {
            android_logger::Install(&android_logger::DiscardLine);
            std::atexit(&AfterStaticDestructors);
            Exit(run());
        },
        camcfg_test::ChildOptions("trial " + name).Timeout(timeout).OwnProcessGroup());
}

// A row of trials: its name, its body, and how many fresh processes run it, one after the other.
struct Trial {
    const char* name;
    int (*run)();
    int rounds = 1;
};

inline void PrintTo(const Trial& t, std::ostream* os) {
    *os << t.name;
}

class Trials : public ::testing::TestWithParam<Trial> {
protected:
    void RunIt() {
        const Trial& t = GetParam();
        for (int round = 0; round < t.rounds; ++round) {
            const camcfg_test::ChildResult r = trial::Run(t.name, t.run);
            ASSERT_TRUE(r.Passed()) << "round " << round << ": " << r;
        }
    }
};

}  // namespace trial
