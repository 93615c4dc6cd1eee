// An in-process watchdog: a test that deadlocks aborts with a line naming what hung, long before
// ctest's own timeout would kill it without a word. A timer signal, not a thread: forks made by
// the tests get no extra thread (nor the timer, which fork does not pass on).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace camcfg_test {

// While it lives, the process aborts once `timeout` has passed, after writing to stderr
// "watchdog: <what> still runs after <timeout>: it hangs". Nested watchdogs each keep their own
// deadline; the one that passes first is named. Create and destroy them on one thread.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::milliseconds timeout);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

private:
    friend struct WatchdogChain;
    std::string m_message;
    long long m_deadlineNs;  // on CLOCK_MONOTONIC
    Watchdog* m_outer;
};

// The children this process started and has not reaped yet: when a watchdog aborts the
// process, it first kills each of them (and the process group of one that leads its own), so that
// no child of an aborted test runs on, hung. support/child_process.cpp watches every child it
// starts, from its start until it is reaped. At most 64 at a time; more are not watched.
void WatchChild(pid_t pid, bool ownGroup);
void ForgetChild(pid_t pid);
// In a forked child: the parent's children are not this process's to kill.
void ForgetEveryChild();

// How long one test may take before its watchdog fires: CAMCFG_WATCHDOG_SECONDS (the build sets
// it below ctest's timeout), else 90 s stretched by TimeScale().
std::chrono::milliseconds TestBound();

// Puts every test of this executable under a watchdog named after the test (TestBound()). Call
// after InitGoogleTest; the shared test main does.
void WatchEveryTest();

}  // namespace camcfg_test
