// The library's waits and hand-overs as a host sees them: a waiter is woken when what it waits
// for ends, also beside other waiters; a thread that holds nothing waits its turn rather than give
// up; the torch memory is cleared in the order of the starts and stops; at exit the waits give
// up; a fork's child keeps what its forking thread holds and no more; nothing reaches a server
// whose destructor has begun; a replaced callable's destructor stays a place where registrations
// are refused; and a test's children end with it. Each scenario runs in a fresh child process under
// a watchdog, and every wait in it is bounded, so a lost wake-up shows as a named failure, not a
// hung suite.

#include <android/log.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/build_kind.h"
#include "support/child_process.h"
#include "support/manager_peer.h"
#include "support/scenario.h"
#include "support/scenario_threads.h"
#include "support/wait.h"
#include "support/watchdog.h"

using namespace std::chrono_literals;
using camcfg_test::ChildOptions;
using camcfg_test::ChildResult;
using Peer = CamColorSensorManagerTestPeer;

namespace {

using scenario::ErrorLines;
using scenario::Fail;
using scenario::LinesWith;
using scenario::Scenario;

using scenario::Gate;
using scenario::Worker;

// --- A camera stack of plain functions --------------------------------------------------------

namespace stack {
std::atomic<int> getDataCalls{0};
std::atomic<int> disableCalls{0};
std::function<void()> onDisable;  // set before the link starts

int32_t Enable() {
    return 0;
}
int32_t Disable() {
    ++disableCalls;
    if (onDisable) onDisable();
    return 0;
}
int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    *primary = 1000 + static_cast<uint64_t>(getDataCalls++);
    *secondary = 7;
    return 0;
}
int32_t Entry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &Enable;
    entry->disableLink = &Disable;
    entry->getData = &GetData;
    return 0;
}
}  // namespace stack

CamCustomCfgServer* Wired() {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = reinterpret_cast<void*>(&stack::Entry);
    server->Init();
    return server;
}

void Report(CamCustomCfgServer* server, int value) {
    int status = value;
    server->ReportTorchModeStatus(&status);
}

int g_sample = 0;  // what a host passes to ReportColorSensorData

// The child of a fork made while other threads ran may start no thread under ThreadSanitizer or
// qemu-user (support/build_kind.h); a stretched time scale means a run under qemu-user
// (support/wait.h), also where this executable was not told so at build time. Such a child then
// checks nothing and the scenario checks the parent only.
bool NoThreadInForkChild() {
    return camcfg_test::kNoThreadInForkChild || TimeScale() > 1.0;
}

using scenario::ActsWhenDestroyed;
using scenario::g_armed;
using scenario::g_onDestroy;

using scenario::Case;
using scenario::CaseName;

// --- A waiter is woken when what it waits for ends ----------------------------------------------

// In the first three nothing else happens while the registration waits (no other report, no
// registration), so the end of the call it waits for is the one thing that can wake it; in the
// last, two threads wait at once for different things, and each must be woken by its own.
const Case kWakeUps[] = {
    {"DataCallOnAHostThreadEnds",
     [] {
         static Gate gate;
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterColorSensorDataCb([](void*) { gate.Arrive(); });
         Worker caller([server] { server->ReportColorSensorData(&g_sample); });
         if (!gate.Arrived()) return Fail(10, "the data callback was not called");
         Worker registration([server] { server->RegisterColorSensorDataCb([](void*) {}); });
         std::this_thread::sleep_for(200ms);  // the registration waits for the call meanwhile
         if (registration.Done()) return Fail(11, "the registration did not wait for the call");
         gate.Open();
         if (!caller.Returns()) return Fail(12, "the report did not return");
         if (!registration.Returns()) return Fail(13, "the registration was not woken");
         return ErrorLines() == 0 ? 0 : Fail(14, "an ERROR line");
     }},
    {"DataCallOnThePollingThreadEnds",
     [] {
         static Gate gate;
         static std::atomic<int> calls{0};
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb([](void*) {
             if (calls++ == 0) gate.Arrive();
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!gate.Arrived()) return Fail(10, "no sample");
         Worker registration([server] { server->RegisterColorSensorDataCb([](void*) {}); });
         std::this_thread::sleep_for(200ms);
         if (registration.Done()) return Fail(11, "the registration did not wait for the call");
         gate.Open();
         if (!registration.Returns()) return Fail(13, "the registration was not woken");
         server->StopColorSensorNCSLink();
         return ErrorLines() == 0 ? 0 : Fail(14, "an ERROR line");
     }},
    {"TorchCallOnAHostThreadEnds",
     [] {
         static Gate gate;
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterTorchModeStatusCb([](int*) { gate.Arrive(); });
         Worker caller([server] { Report(server, 1); });
         if (!gate.Arrived()) return Fail(10, "the torch callback was not called");
         Worker registration([server] { server->RegisterTorchModeStatusCb([](int*) {}); });
         std::this_thread::sleep_for(200ms);
         if (registration.Done()) return Fail(11, "the registration did not wait for the call");
         gate.Open();
         if (!caller.Returns()) return Fail(12, "the report did not return");
         if (!registration.Returns()) return Fail(13, "the registration was not woken");
         return ErrorLines() == 0 ? 0 : Fail(14, "an ERROR line");
     }},
    {"RegistrationTurnFreedWhileATorchReportWaitsToo",
     [] {
         // Two threads wait at once, for different things: a torch report for the turn (it
         // waits first), a registration for the turn of a registration whose replaced callable
         // is slow to destroy. That registration's end must reach the second one even though
         // the report, still without its turn, waits on.
         static Gate destroying;
         static Gate torchGate;
         static std::atomic<int> torchCalls{0};
         struct SlowToDestroy {
             bool armed = true;
             SlowToDestroy() = default;
             SlowToDestroy(const SlowToDestroy&) = default;
             SlowToDestroy& operator=(const SlowToDestroy&) = default;
             ~SlowToDestroy() {
                 if (armed && g_armed.exchange(false)) destroying.Arrive();
             }
             void operator()(void*) const {}
         };
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterColorSensorDataCb(SlowToDestroy{});
         server->RegisterTorchModeStatusCb([](int* status) {
             ++torchCalls;
             if (*status == 1) torchGate.Arrive();
         });
         Worker holder([server] { Report(server, 1); });
         if (!torchGate.Arrived()) return Fail(10, "the torch callback was not called");
         g_armed = true;
         Worker first([server] { server->RegisterColorSensorDataCb([](void*) {}); });
         if (!destroying.Arrived()) return Fail(10, "the replaced callable was not destroyed");
         Worker reporter([server] { Report(server, 2); });
         std::this_thread::sleep_for(100ms);  // the report waits for the turn
         Worker second([server] { server->RegisterColorSensorDataCb([](void*) {}); });
         std::this_thread::sleep_for(200ms);  // the registration waits for the first one
         if (reporter.Done() || second.Done()) return Fail(11, "a call did not wait");
         destroying.Open();
         if (!first.Returns()) return Fail(12, "the first registration did not return");
         if (!second.Returns()) return Fail(13, "the second registration was not woken");
         torchGate.Open();
         if (!holder.Returns()) return Fail(12, "the first torch report did not return");
         if (!reporter.Returns()) return Fail(14, "the waiting torch report was not woken");
         if (torchCalls != 2) return Fail(15, "the waiting torch report was not passed on");
         return ErrorLines() == 0 ? 0 : Fail(16, "an ERROR line");
     }},
};

class Waiter : public ::testing::TestWithParam<Case> {};

TEST_P(Waiter, IsWokenWhenWhatItWaitsForEnds) {
    const Case& c = GetParam();
    const ChildResult r = Scenario(c.name, c.run);
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Calls, Waiter, ::testing::ValuesIn(kWakeUps), CaseName);

// --- A thread that holds nothing never gives up on a turn: it waits --------------------------

// A plain host thread holds nothing, so nobody waits for it and its wait closes no cycle: it waits
// its turn, however long the holder itself waits inside the library, and its call then takes
// effect without an ERROR line.
const Case kPlainThreadsWait[] = {
    {"TorchReportBesideACallbackThatStopsTheLink",
     [] {
         static Gate disabling;
         static std::atomic<int> calls{0};
         static std::atomic<int> lastStatus{0};
         stack::onDisable = [] { disabling.Arrive(); };  // the stop joins meanwhile
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb([](void*) {});
         server->RegisterTorchModeStatusCb([server](int* status) {
             lastStatus = *status;
             if (calls++ == 0) server->StopColorSensorNCSLink();
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return Fail(10, "no poll");
         Worker stopper([server] { Report(server, 1); });
         if (!disabling.Arrived()) return Fail(11, "the callback's stop did not disable the link");
         Worker reporter([server] { Report(server, 2); });
         std::this_thread::sleep_for(200ms);  // the report waits for the turn meanwhile
         if (reporter.Done()) return Fail(12, "the report did not wait for the callback");
         disabling.Open();
         if (!stopper.Returns() || !reporter.Returns()) return Fail(13, "a report did not return");
         if (calls != 2 || lastStatus != 2) return Fail(14, "the waiting report was not passed on");
         return ErrorLines() == 0 ? 0 : Fail(15, "an ERROR line");
     }},
    {"RegistrationBesideAWaitingRegistration",
     [] {
         static Gate gate;
         static std::atomic<int> newest{0};
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterColorSensorDataCb([](void*) { gate.Arrive(); });
         Worker caller([server] { server->ReportColorSensorData(&g_sample); });
         if (!gate.Arrived()) return Fail(10, "the data callback was not called");
         // The first registration waits for that call; the second waits for the first.
         Worker first([server] { server->RegisterColorSensorDataCb([](void*) { newest = 1; }); });
         std::this_thread::sleep_for(200ms);
         Worker second([server] { server->RegisterColorSensorDataCb([](void*) { newest = 2; }); });
         std::this_thread::sleep_for(200ms);
         if (first.Done() || second.Done()) return Fail(11, "a registration did not wait");
         gate.Open();
         if (!caller.Returns() || !first.Returns() || !second.Returns()) {
             return Fail(12, "a registration did not return");
         }
         server->ReportColorSensorData(&g_sample);
         if (newest != 2) return Fail(13, "the second registration did not take the slot");
         return ErrorLines() == 0 ? 0 : Fail(14, "an ERROR line");
     }},
};

class PlainHostThread : public ::testing::TestWithParam<Case> {};

// The other side: the polling thread, in disableLink, reports while the torch callback's thread
// waits for it (a stop joining the polling thread): waiting would close a cycle, so its report is
// dropped with its line, rather than the two waiting for each other.
TEST(ThreadThatHoldsSomething, GivesUpOnATorchCallbackWhoseThreadJoinsIt) {
    const ChildResult r = Scenario("disableLink reports while the torch callback stops", [] {
        static std::atomic<int> calls{0};
        stack::onDisable = [] { Report(CamCustomCfgServer::GetInstance(), 2); };
        CamCustomCfgServer* const server = Wired();
        server->RegisterColorSensorDataCb([](void*) {});
        server->RegisterTorchModeStatusCb([server](int*) {
            ++calls;
            server->StopColorSensorNCSLink();  // joins the polling thread, which reports
        });
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return Fail(10, "no poll");
        Worker reporter([server] { Report(server, 1); });
        if (!reporter.Returns()) return Fail(11, "the stop in the torch callback did not return");
        if (stack::disableCalls != 1 || Peer::IsRunning()) return Fail(12, "the link still runs");
        if (calls != 1) return Fail(13, "the dropped report was passed on");
        const int dropped = LinesWith(
            "ReportTorchModeStatus: the torch callback runs on a thread that waits for this one, "
            "dropped");
        if (dropped != 1) return Fail(14, "no dropped line");
        return ErrorLines() == 1 ? 0 : Fail(15, "another ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// The polling thread, in its data callback, gives up on a registration whose thread waits for it
// (the replaced torch callable's destructor stops the link), and still gives up after a wait of
// its own has begun and ended (it replaces its own data callback, whose call in progress is its
// own): the end of its own wait takes only its own wait out of the record, so its second
// registration does not wait for a thread that waits for it.
TEST(ThreadThatHoldsSomething, GivesUpOnARegistrationThatWaitsForItAlsoAfterAWaitOfItsOwn) {
    const ChildResult r =
        Scenario("a registration that waits for the poll, after its own wait", [] {
            static std::atomic<bool> armed{false};
            static std::atomic<bool> pollInside{false};
            static std::atomic<bool> hostStopping{false};
            static std::atomic<bool> pollDone{false};
            static std::atomic<int> latestData{0};
            static std::atomic<int> newTorchCalls{0};
            static CamCustomCfgServer* server = nullptr;
            server = Wired();
            server->RegisterColorSensorDataCb([](void*) {
                latestData = 1;
                if (!armed.exchange(false)) return;
                pollInside = true;
                WaitUntil([] { return hostStopping.load(); });
                // Given up once the host's registration waits for this thread (this one waits until
                // then).
                server->RegisterTorchModeStatusCb([](int*) {});
                // Its own call of the replaced callable is not waited for: destroyed when it ends.
                server->RegisterColorSensorDataCb([](void*) { latestData = 2; });
                // The host's registration waits for this thread still.
                server->RegisterTorchModeStatusCb([](int*) {});
                pollDone = true;
            });
            g_onDestroy = [] {
                hostStopping = true;
                server->StopColorSensorNCSLink();  // waits for the poll to end
            };
            server->RegisterTorchModeStatusCb(ActsWhenDestroyed{});
            server->StartColorSensorNCSLink(kSupportedLinkType);
            if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; }))
                return Fail(10, "no poll");
            armed = true;
            if (!WaitUntil([] { return pollInside.load(); })) return Fail(11, "no armed poll");
            g_armed = true;
            Worker host([] { server->RegisterTorchModeStatusCb([](int*) { ++newTorchCalls; }); });
            if (!host.Returns()) return Fail(12, "the host's registration did not return");
            if (!pollDone) return Fail(13, "the poll's registrations did not all return");
            if (Peer::IsRunning()) return Fail(14, "the link still runs");
            Report(server, 1);
            if (newTorchCalls != 1) return Fail(15, "the host's registration did not take");
            server->ReportColorSensorData(&g_sample);
            if (latestData != 2) return Fail(16, "the poll's own replacement did not take");
            const int refusals = LinesWith(
                "RegisterTorchModeStatusCb: the slot is being replaced by a thread that waits for "
                "this "
                "one, ignored");
            if (refusals != 2)
                return Fail(17, "not both of the poll's torch registrations refused");
            return ErrorLines() == 2 ? 0 : Fail(18, "another ERROR line");
        });
    EXPECT_TRUE(r.Passed()) << r;
}

TEST_P(PlainHostThread, WaitsForAHolderThatWaitsAndIsNotRefused) {
    const Case& c = GetParam();
    const ChildResult r = Scenario(c.name, c.run);
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Turns, PlainHostThread, ::testing::ValuesIn(kPlainThreadsWait), CaseName);

// --- The torch memory: cleared by every start and stop, in their order -------------------------

// A status reported while a stop is under way (its disableLink slow) came after that stop's
// clear: it is remembered, and the same status reported after the stop is not passed on again.
TEST(TorchMemory, StatusReportedDuringASlowStopIsRememberedAfterIt) {
    const ChildResult r = Scenario("torch report during a slow stop", [] {
        static Gate disabling;
        static std::atomic<int> calls{0};
        stack::onDisable = [] { disabling.Arrive(); };
        CamCustomCfgServer* const server = Wired();
        server->RegisterColorSensorDataCb([](void*) {});
        server->RegisterTorchModeStatusCb([](int*) { ++calls; });
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return Fail(10, "no poll");
        Worker stopper([server] { server->StopColorSensorNCSLink(); });
        if (!disabling.Arrived()) return Fail(11, "the stop did not disable the link");
        Report(server, 1);
        disabling.Open();
        if (!stopper.Returns()) return Fail(12, "the stop did not return");
        Report(server, 1);
        if (calls != 1) return Fail(13, "the status was passed on again after the stop");
        Report(server, 2);
        return calls == 2 ? 0 : Fail(14, "a new status was not passed on");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- At exit the waits give up ----------------------------------------------------------------

// exit() while one host thread is inside a callback that never returns and another waits inside
// the library for that call: once the server's destructor has begun, the waiter gives up and
// returns (a torch report is dropped), so the atexit handler registered before the server was
// made (it runs after the server's destructor) finds it returned.
struct ExitCase {
    const char* name;
    // Makes the second thread's call wait for the first thread's call of `blocking`.
    void (*wait)(CamCustomCfgServer*);
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

std::atomic<bool> g_inside{false};
std::atomic<bool> g_waiterReturned{false};

void Forever(int*) {
    g_inside = true;
    for (;;)
        std::this_thread::sleep_for(10ms);  // until the process ends
}

const ExitCase kExitCases[] = {
    {"TorchReportWaitingForTheTurn", [](CamCustomCfgServer* server) { Report(server, 2); }},
    {"TorchRegistrationWaitingForTheCall",
     [](CamCustomCfgServer* server) { server->RegisterTorchModeStatusCb([](int*) {}); }},
};

class AtExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(AtExit, AThreadWaitingForACallbackThatNeverEndsReturns) {
    const ExitCase c = GetParam();
    const ChildResult r = Scenario(c.name, [c] {
        std::atexit([] {
            if (!WaitUntil([] { return g_waiterReturned.load(); }, 10s)) camcfg_test::ExitChild(12);
        });
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->RegisterTorchModeStatusCb(&Forever);
        std::thread([server] { Report(server, 1); }).detach();
        if (!WaitUntil([] { return g_inside.load(); })) return Fail(10, "no torch callback");
        std::thread([server, c] {
            c.wait(server);
            g_waiterReturned = true;
        }).detach();
        std::this_thread::sleep_for(200ms);  // the second thread waits meanwhile
        if (g_waiterReturned) return Fail(11, "the second call did not wait");
        std::exit(0);
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Waits, AtExit, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             return std::string(info.param.name);
                         });

// --- In a fork's child, what the forking thread holds stays held ------------------------------

// The forking thread goes on in the child with what it held: its call of a callback still counts
// (a registration made there by another thread waits for it), and a registration it was running
// keeps its slot (another registration of that slot waits for it). Each case forks from inside
// host code; the child checks, returns from that host code and ends; the parent awaits it.
std::atomic<pid_t> g_child{-1};

// In the child, inside host code the forking thread runs: another thread's registration of the
// data slot must not return until that host code has returned. Returns the registration's thread.
Worker* RegistrationThatMustWait(std::atomic<bool>* returnedEarly) {
    auto* registration = new Worker(
        [] { CamCustomCfgServer::GetInstance()->RegisterColorSensorDataCb([](void*) {}); });
    std::this_thread::sleep_for(200ms);
    *returnedEarly = registration->Done();
    return registration;
}

const Case kForkChildren[] = {
    {"ForkInsideADataCallOnAHostThread",
     [] {
         static std::atomic<bool> early{false};
         static Worker* registration = nullptr;
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterColorSensorDataCb([](void*) {
             g_child = fork();
             if (g_child == 0) registration = RegistrationThatMustWait(&early);
         });
         server->ReportColorSensorData(&g_sample);  // the child goes on from here too
         return scenario::FinishForkedScenario(g_child, [] {
             if (early) return 20;  // the call in progress was not waited for
             const bool returned = registration->Returns();
             delete registration;  // joined, or let go if it hangs
             return returned ? 0 : 21;
         });
     }},
    {"ForkInsideAReplacedCallablesDestructor",
     [] {
         static std::atomic<bool> early{false};
         static Worker* registration = nullptr;
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterColorSensorDataCb(ActsWhenDestroyed{});
         g_onDestroy = [] {
             g_child = fork();
             if (g_child == 0) registration = RegistrationThatMustWait(&early);
         };
         g_armed = true;
         server->RegisterColorSensorDataCb([](void*) {});  // the child goes on from here too
         return scenario::FinishForkedScenario(g_child, [] {
             if (early) return 20;  // the registration in progress was ignored
             const bool returned = registration->Returns();
             delete registration;  // joined, or let go if it hangs
             return returned ? 0 : 21;
         });
     }},
    {"ForkInsideATorchCall",
     [] {
         // The forking thread goes on with its torch callback in the child: another thread's
         // report there waits for it rather than run a callback beside it.
         static std::atomic<bool> early{false};
         static Worker* reporter = nullptr;
         static std::atomic<int> calls{0};
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterTorchModeStatusCb([](int* status) {
             ++calls;
             if (*status != 1) return;
             g_child = fork();
             if (g_child != 0) return;
             reporter = new Worker([] { Report(CamCustomCfgServer::GetInstance(), 2); });
             std::this_thread::sleep_for(200ms);
             early = reporter->Done() || calls != 1;
         });
         Report(server, 1);  // the child goes on from here too
         return scenario::FinishForkedScenario(g_child, [] {
             if (early) return 20;  // the report did not wait for the callback
             const bool returned = reporter->Returns();
             delete reporter;
             return returned && calls == 2 ? 0 : 21;
         });
     }},
    {"ForkWhileAnotherThreadIsInADataCall",
     [] {
         // The child has no such call: a registration there waits for nothing.
         static Gate gate;
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterColorSensorDataCb([](void*) { gate.Arrive(); });
         Worker caller([server] { server->ReportColorSensorData(&g_sample); });
         if (!gate.Arrived()) return Fail(10, "the data callback was not called");
         std::fflush(nullptr);
         g_child = fork();
         return scenario::FinishForkedScenario(
             g_child,
             [server] {
                 // On the forking thread (no thread is started in this child): a registration
                 // that waited for the parent's call would hang here until the watchdog.
                 server->RegisterColorSensorDataCb([](void*) {});
                 return 0;
             },
             [&caller] {
                 gate.Open();
                 return caller.Returns() ? 0 : Fail(13, "the report did not return");
             },
             15s);
     }},
    {"ForkWhileAnotherThreadWaitsForTheTorchTurn",
     [] {
         // The parent's waiter is not in the child: there a report waits for another thread's
         // callback and is woken when it ends, as in any process.
         static Gate gate;
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->RegisterTorchModeStatusCb([](int* status) {
             if (*status == 1) gate.Arrive();
             if (*status == 5) std::this_thread::sleep_for(300ms);
         });
         Worker holder([server] { Report(server, 1); });
         if (!gate.Arrived()) return Fail(10, "the torch callback was not called");
         Worker waiter([server] { Report(server, 2); });
         std::this_thread::sleep_for(200ms);  // the second report waits for the turn
         std::fflush(nullptr);
         g_child = fork();
         return scenario::FinishForkedScenario(
             g_child,
             [server] {
                 if (NoThreadInForkChild()) return 0;
                 static std::atomic<bool> slowInside{false};
                 static std::atomic<bool> returned{false};
                 std::thread([server] {
                     slowInside = true;
                     Report(server, 5);
                 }).detach();
                 WaitUntil([] { return slowInside.load(); });
                 std::this_thread::sleep_for(100ms);
                 std::thread([server] {
                     Report(server, 6);
                     returned = true;
                 }).detach();
                 return WaitUntil([] { return returned.load(); }) ? 0 : 20;
             },
             [&holder, &waiter] {
                 gate.Open();
                 const bool returned = holder.Returns() && waiter.Returns();
                 return returned ? 0 : Fail(13, "a report did not return");
             });
     }},
    {"ForkWhileAnotherThreadRunsTheEntryFunction",
     [] {
         // That entry function's turn is not held in the child: an entry function registered
         // there runs at once.
         static Gate gate;
         static std::atomic<int> entries{0};
         static int32_t (*const slow)(void*) = [](void* table) {
             ++entries;
             gate.Arrive();
             return stack::Entry(table);
         };
         static int32_t (*const quick)(void*) = [](void*) {
             ++entries;
             return 0;
         };
         CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
         Worker entry([manager] { manager->RegisterEntry(reinterpret_cast<void*>(slow)); });
         if (!gate.Arrived()) return Fail(10, "the entry function was not called");
         std::fflush(nullptr);
         g_child = fork();
         return scenario::FinishForkedScenario(
             g_child,
             [manager] {
                 manager->RegisterEntry(reinterpret_cast<void*>(quick));  // hangs if it is held
                 return entries == 2 ? 0 : 20;
             },
             [&entry] {
                 gate.Open();
                 return entry.Returns() ? 0 : Fail(13, "the entry function did not return");
             },
             15s);
     }},
    {"ForkInsideAPollsDataCallback",
     [] {
         // The forking polling thread goes on with its poll in the child, holding the manager's
         // lock: another thread there that takes that lock waits until the poll has ended.
         static std::atomic<bool> forked{false};
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb([](void*) {
             if (forked.exchange(true)) return;
             std::fflush(nullptr);
             g_child = fork();
             if (g_child != 0) return;
             if (NoThreadInForkChild()) camcfg_test::ExitChild(0);
             static std::atomic<bool> locked{false};
             std::thread([] {
                 (void)Peer::HasClient();  // under the manager's lock
                 locked = true;
             }).detach();
             std::this_thread::sleep_for(200ms);
             static const bool early = locked;
             std::thread([] {
                 const bool later = WaitUntil([] { return locked.load(); });
                 camcfg_test::ExitChild(early ? 20 : later ? 0 : 21);
             }).detach();
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return g_child > 0; })) return Fail(10, "no fork");
         const ChildResult c =
             camcfg_test::AwaitChild(g_child, ChildOptions("the forked child").Timeout(30s));
         server->StopColorSensorNCSLink();
         if (!c.Passed()) {
             std::printf("the forked child: exit %d signal %d\n", c.exitCode, c.signal);
             return Fail(11, "the forked child failed");
         }
         return ErrorLines() == 0 ? 0 : Fail(12, "an ERROR line");
     }},
};

class ForkChild : public ::testing::TestWithParam<Case> {};

TEST_P(ForkChild, KeepsWhatTheForkingThreadHolds) {
    const Case& c = GetParam();
    const ChildResult r = Scenario(c.name, c.run);
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkChild, ::testing::ValuesIn(kForkChildren), CaseName);

// --- The delivery gate: nothing reaches a server whose destructor has begun ---------------------

// The manager made first outlives the server at exit, and polls on between the two destructors
// (an atexit handler registered between the two makes that last a few polls): from the server's
// destructor on, no poll delivers to it, not even the two lines of ReportColorSensorData.
TEST(DeliveryGate, NoLineOrCallAfterTheServersDestructorWhenTheManagerOutlivesIt) {
    const ChildResult r = Scenario("polls between the server's and the manager's destructors", [] {
        static std::atomic<int> callsAfter{0};
        static std::atomic<bool> destroyed{false};
        CamColorSensorManager::GetInstance();  // first: destroyed after the server
        std::atexit([] {
            destroyed = true;  // the server's destructor has run
            const int lines = LinesWith("ReportColorSensorData");
            const int polls = stack::getDataCalls.load();
            if (!WaitUntil([polls] { return stack::getDataCalls.load() >= polls + 2; })) {
                camcfg_test::ExitChild(20);  // no polls to look at
            }
            if (LinesWith("ReportColorSensorData") != lines) camcfg_test::ExitChild(21);
            if (callsAfter != 0) camcfg_test::ExitChild(22);
        });
        CamCustomCfgServer* const server = Wired();
        server->RegisterColorSensorDataCb([](void*) {
            if (destroyed) ++callsAfter;
        });
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return LinesWith("ReportColorSensorData: leav") >= 1; })) {
            return Fail(10, "no delivery");
        }
        std::exit(0);
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- The refusal inside a replaced callable's destructor survives a destructor nested in it ----

// A replaced torch callable's destructor reports a sample to a host's own instance, whose data
// callable ends that instance: the callable, dropped while its call is in progress, is destroyed
// by that call's end, on this thread: a destructor inside the destructor. Back in the outer
// destructor a registration is still refused, and leaves the slot alone.
TEST(RefusalInAReplacedDestructor, HoldsAfterADestructorNestedInIt) {
    const ChildResult r = Scenario("a destructor nested in a replaced callable's destructor", [] {
        static CamCustomCfgServer* own = nullptr;
        static bool inOuter = false;
        static bool nestedDestroyed = false;  // inside the outer destructor
        static std::atomic<int> latest{0};    // which data callable a report reached last
        struct EndsItsInstance {
            void operator()(void*) const {
                delete own;  // drops this callable while this call is in progress
                own = nullptr;
            }
            ~EndsItsInstance() {
                if (own == nullptr && inOuter) nestedDestroyed = true;
            }
        };
        own = new CamCustomCfgServer;
        own->RegisterColorSensorDataCb(EndsItsInstance{});
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->RegisterColorSensorDataCb([](void*) { latest = 2; });
        g_onDestroy = [] {
            inOuter = true;
            own->ReportColorSensorData(&g_sample);  // returns after the nested destructor
            CamCustomCfgServer::GetInstance()->RegisterColorSensorDataCb(
                [](void*) { latest = 3; });  // refused
            inOuter = false;
        };
        server->RegisterTorchModeStatusCb(ActsWhenDestroyed{});
        g_armed = true;
        server->RegisterTorchModeStatusCb([](int*) {});  // destroys the one above
        if (!nestedDestroyed) return Fail(10, "no destructor nested in the outer one");
        server->ReportColorSensorData(&g_sample);
        if (latest != 2) return Fail(11, "the registration inside the destructor was not refused");
        const int refusals = LinesWith(
            "RegisterColorSensorDataCb: called from the destructor of a replaced callback, "
            "ignored");
        if (refusals != 1) return Fail(12, "no refusal line");
        return ErrorLines() == 1 ? 0 : Fail(13, "another ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- A test's children end with it ---------------------------------------------------------------

// A test process that its watchdog aborts takes its children with it: a child the test support
// forked, and one the test forked itself and awaits (the watchdog kills both before it aborts). A
// test process killed outright (ctest's timeout) takes the support's forked child with it too (it
// dies with its parent). The test process here prints its child's pid, then hangs.
struct Orphan {
    const char* name;
    pid_t (*start)();  // starts a child that never ends, and returns its pid
    int ending;        // SIGABRT: the watchdog aborts the test process; SIGKILL: it is killed
};

void PrintTo(const Orphan& o, std::ostream* os) {
    *os << o.name;
}

void Hang() {
    for (;;)
        std::this_thread::sleep_for(1s);
}

const Orphan kOrphans[] = {
    {"ForkedByTheSupport",
     [] {
         static camcfg_test::ChildProcess* const child =
             new camcfg_test::ChildProcess(ChildOptions("a hung child").Timeout(120s));
         child->StartForked([] {
             Hang();
             return 0;
         });
         return child->pid();
     },
     SIGABRT},
    {"ForkedAndAwaitedByTheTest",
     [] {
         std::fflush(nullptr);
         const pid_t pid = fork();
         if (pid == 0) Hang();
         std::thread([pid] {
             camcfg_test::AwaitChild(pid, ChildOptions("a hung child").Timeout(120s));
         }).detach();
         std::this_thread::sleep_for(100ms);  // the wait has begun
         return pid;
     },
     SIGABRT},
    {"ForkedByTheSupportOfAKilledTest",
     [] {
         static camcfg_test::ChildProcess* const child =
             new camcfg_test::ChildProcess(ChildOptions("a hung child").Timeout(120s));
         child->StartForked([] {
             Hang();
             return 0;
         });
         return child->pid();
     },
     SIGKILL},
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

INSTANTIATE_TEST_SUITE_P(Children, ChildOfAnAbortedTest, ::testing::ValuesIn(kOrphans),
                         [](const ::testing::TestParamInfo<Orphan>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
