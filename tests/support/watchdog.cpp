/*
 * Keeps live watchdogs in a chain, innermost first, that shares one real-time timer set for the
 * nearest deadline. Creating or destroying a watchdog relinks the chain and sets the timer again;
 * when SIGALRM arrives, the handler walks the chain and either aborts the process or re-arms. A
 * fixed table of child pids lets the handler kill them before the abort, and a GoogleTest listener
 * gives each test its own watchdog.
 */
#include "support/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/wait.h"

namespace camcfg_test {
namespace {

long long NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::atomic<Watchdog*> g_innermost{nullptr};

// The watched children: 2 * pid + (1 if it leads its own process group), 0 for a free place.
// Lock-free atomics, so the alarm handler may read them.
constexpr int kMaxWatchedChildren = 64;
std::atomic<long long> g_children[kMaxWatchedChildren];

// Kills every watched child (and its group), from the alarm handler: async-signal-safe.
void KillWatchedChildren() {
    for (std::atomic<long long>& slot : g_children) {
        const long long entry = slot.load();
        if (entry == 0) continue;
        const pid_t pid = static_cast<pid_t>(entry / 2);
        // A negative pid signals the whole process group. The plain kill that follows still
        // reaches the child if its group does not exist yet.
        if (entry % 2 != 0) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

}  // namespace

void WatchChild(pid_t pid, bool ownGroup) {
    // A pid of 0 or -1 passed to kill would signal this process's own group or nearly every
    // process, so neither may enter the table.
    if (pid <= 0) return;
    // Pid 1234 leading its own group is stored as 2469: halving gives 1234 back and the odd
    // remainder marks the group.
    const long long entry = 2LL * pid + (ownGroup ? 1 : 0);
    for (std::atomic<long long>& slot : g_children) {
        long long expected = 0;
        // The exchange succeeds only on a place that still holds 0, so two callers cannot claim
        // the same one.
        if (slot.compare_exchange_strong(expected, entry)) return;
    }
}

void ForgetChild(pid_t pid) {
    for (std::atomic<long long>& slot : g_children) {
        const long long entry = slot.load();
        if (entry != 0 && entry / 2 == pid) slot.store(0);
    }
}

void ForgetEveryChild() {
    for (std::atomic<long long>& slot : g_children)
        slot.store(0);
}

struct WatchdogChain {
    // The timer fired: names the first watchdog whose deadline passed and aborts; otherwise the
    // signal was early (a re-arm raced it) and the timer is set again.
    static void OnAlarm(int) {
        const int savedErrno = errno;
        const long long now = NowNs();
        for (Watchdog* w = g_innermost.load(); w != nullptr; w = w->m_outer) {
            if (w->m_deadlineNs > now) continue;
            const ssize_t written =
                ::write(STDERR_FILENO, w->m_message.data(), w->m_message.size());
            (void)written;
            KillWatchedChildren();
            std::abort();
        }
        Arm();
        errno = savedErrno;
    }

    // Sets the timer for the nearest deadline in the chain, or clears it.
    static void Arm() {
        long long nearest = 0;
        // The whole chain is searched because an outer watchdog may expire before an inner one.
        for (Watchdog* w = g_innermost.load(); w != nullptr; w = w->m_outer)
            if (nearest == 0 || w->m_deadlineNs < nearest) nearest = w->m_deadlineNs;
        itimerval timer{};
        if (nearest != 0) {
            const long long left = nearest - NowNs();
            // A zero timer value would disarm the timer, so a deadline already passed or under 2
            // µs away becomes 1 µs. With 1,500,000,000 ns left, us is 1,500,000: 1 s and 500,000
            // µs.
            const long long us = left > 1000 ? left / 1000 : 1;
            timer.it_value.tv_sec = static_cast<time_t>(us / 1000000);
            timer.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
        }
        ::setitimer(ITIMER_REAL, &timer, nullptr);
    }

    static void InstallHandler() {
        static const bool installed = [] {
            struct sigaction action {};
            action.sa_handler = &OnAlarm;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            return ::sigaction(SIGALRM, &action, nullptr) == 0;
        }();
        (void)installed;
    }
};

// The message is built here because the signal handler must not allocate; it only writes the
// finished bytes.
Watchdog::Watchdog(std::string what, std::chrono::milliseconds timeout)
    : m_message("watchdog: " + what + " still runs after " + std::to_string(timeout.count()) +
                " ms: it hangs\n"),
      m_deadlineNs(NowNs() + static_cast<long long>(timeout.count()) * 1000000LL),
      m_outer(g_innermost.load()) {
    WatchdogChain::InstallHandler();
    // Linked before Arm, which reads the chain to find the nearest deadline.
    g_innermost = this;
    WatchdogChain::Arm();
}

Watchdog::~Watchdog() {
    // Unlinked while the members still exist, so an alarm never reads a destroyed message.
    // Restoring m_outer is right only if watchdogs end in reverse order of creation.
    g_innermost = m_outer;
    WatchdogChain::Arm();
}

std::chrono::milliseconds TestBound() {
    if (const char* text = std::getenv("CAMCFG_WATCHDOG_SECONDS")) {
        const double seconds = std::strtod(text, nullptr);
        // An explicit setting is not stretched by TimeScale(): "0.5" gives 500 ms. Unparsable,
        // zero or negative text falls through to the default.
        if (seconds > 0) return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    return ScaledBound(std::chrono::seconds(90));
}

namespace {

class WatchEachTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        m_watchdog.reset(new Watchdog(
            std::string("test ") + test.test_suite_name() + "." + test.name(), TestBound()));
    }
    void OnTestEnd(const ::testing::TestInfo&) override { m_watchdog.reset(); }

    std::unique_ptr<Watchdog> m_watchdog;
};

}  // namespace

void WatchEveryTest() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchEachTest);
}

}  // namespace camcfg_test
