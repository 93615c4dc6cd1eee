// The waits and what gives up: a torch report is dropped, a registration refused and a replaced
// callable's destruction left to its last call only where waiting would close a cycle, that is
// where the thread waited for is itself waiting inside the library, directly or through other
// threads, for this one. Where no cycle is closed the waiter waits, and what the host reported
// arrives. Registrations of a slot have no cap and never wait for another slot's (that they take
// turns in the order they came is tested in interpose_test.cpp, which sees the threads waiting);
// at exit every such wait gives up. Each row runs in a fresh child process
// under a watchdog, and every wait in it is bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/manager_peer.h"
#include "support/scenario.h"
#include "support/scenario_stack.h"
#include "support/scenario_threads.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using camcfg_test::ChildResult;
using Peer = CamColorSensorManagerTestPeer;

namespace {

using scenario::ActsWhenDestroyed;
using scenario::Case;
using scenario::CaseName;
using scenario::ErrorLines;
using scenario::ErrorTexts;
using scenario::Fail;
using scenario::g_armed;
using scenario::g_onDestroy;
using scenario::Gate;
using scenario::LinesWith;
using scenario::QuietScenario;
using scenario::Row;
using scenario::Scenario;
using scenario::Worker;
using scenario::stack::ForkAndAwait;
using scenario::stack::GetDataReportsTorchWhile;
using scenario::stack::Linked;
using scenario::stack::MoreSamples;
using scenario::stack::OnPollingThread;
using scenario::stack::Report;
using scenario::stack::ReportAsAHost;
using scenario::stack::Wired;
using scenario::stack::WiredCounting;
namespace stack = scenario::stack;

constexpr const char* kDropped =
    "ReportTorchModeStatus: the torch callback runs on a thread that waits for this one, dropped";
constexpr const char* kTorchRefused =
    "RegisterTorchModeStatusCb: the slot is being replaced by a thread that waits for this one, "
    "ignored";

int g_sample = 0;  // what a host passes to ReportColorSensorData

// A replaced callable's destructor, once armed: when it began and ended.
std::atomic<bool> g_slowArmed{false};
std::atomic<bool> g_destructorBegan{false};

// The scenario's verdict on its ERROR lines: `expected` of them, all of one text, or none.
int OnlyErrors(int expected, const char* text, int code) {
    if (ErrorLines() != expected) return Fail(code, "not the ERROR lines expected");
    if (expected > 0 && LinesWith(text) != expected) return Fail(code + 1, "another ERROR line");
    return 0;
}

// --- No cycle: the waiter waits, and nothing is lost ------------------------------------------

const Case kNoCycle[] = {
    // A torch callback on host thread A stops the link: the stop waits for the manager's lock
    // while a poll's slow getData runs. Host thread B's data callback reports a torch status:
    // it waits for A's torch turn, since A waits for the fetch, not for B.
    {"ReportBesideAStopThatWaitsForASlowFetch",
     [] {
         static std::atomic<bool> slow{false};
         static std::atomic<bool> inFetch{false};
         static std::vector<int> statuses;
         static std::mutex statusesMutex;
         stack::onGetData = [] {
             if (!slow.exchange(false)) return;
             inFetch = true;
             std::this_thread::sleep_for(600ms);
         };
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb([server](void*) {
             if (!OnPollingThread()) Report(server, 7);
         });
         server->RegisterTorchModeStatusCb([server](int* status) {
             {
                 std::lock_guard<std::mutex> lock(statusesMutex);
                 statuses.push_back(*status);
             }
             if (*status == 1) server->StopColorSensorNCSLink();
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return Fail(10, "no poll");
         slow = true;
         if (!WaitUntil([] { return inFetch.load(); })) return Fail(11, "no slow fetch");
         Worker a([server] { Report(server, 1); });
         std::this_thread::sleep_for(60ms);
         Worker b([server] { server->ReportColorSensorData(&g_sample); });
         if (!a.Returns() || !b.Returns()) return Fail(12, "a report did not return");
         if (Peer::IsRunning()) return Fail(13, "the stop did not stop the link");
         std::lock_guard<std::mutex> lock(statusesMutex);
         if (statuses != std::vector<int>{1, 7}) return Fail(14, "the report of 7 was lost");
         return OnlyErrors(0, "", 15);
     }},
    // Thread R's registration of the data slot runs the replaced callable's slow destructor; A's
    // torch callback registers the same slot and waits for R's turn; the polling thread's new
    // data callback reports a torch status and waits for A's torch turn. R waits for nobody.
    {"ReportBehindARegistrationWaitingForASlowDestructor",
     [] {
         static Gate destroying;
         static std::atomic<bool> armed{false};
         static std::atomic<int> torchCalls{0};
         static std::atomic<bool> pollReported{false};
         struct SlowToDestroy {
             std::shared_ptr<int> token = std::make_shared<int>(0);
             void operator()(void*) const {}
             ~SlowToDestroy() {
                 if (token && token.use_count() == 1 && armed.exchange(false)) {
                     destroying.Arrive();
                 }
             }
         };
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb(SlowToDestroy{});
         server->RegisterTorchModeStatusCb([server](int* status) {
             ++torchCalls;
             if (*status != 1) return;
             server->RegisterColorSensorDataCb([](void*) {});  // waits for R's turn
         });
         armed = true;
         Worker r([server] {
             server->RegisterColorSensorDataCb([server](void*) {
                 if (!OnPollingThread() || pollReported.exchange(true)) return;
                 Report(server, 2);  // waits for A's torch turn
             });
         });
         if (!destroying.Arrived()) return Fail(10, "the replaced callable was not destroyed");
         Worker a([server] { Report(server, 1); });
         std::this_thread::sleep_for(60ms);
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return pollReported.load(); })) return Fail(11, "no poll's report");
         std::this_thread::sleep_for(60ms);
         destroying.Open();
         if (!r.Returns() || !a.Returns()) return Fail(12, "a registration did not return");
         if (!WaitUntil([] { return torchCalls.load() == 2; })) {
             return Fail(13, "the poll's report was lost");
         }
         server->StopColorSensorNCSLink();
         return OnlyErrors(0, "", 14);
     }},
    // Thread R replaces the data callable while a poll is in a slow call of it (R waits for that
    // call); host thread X's torch callback registers the same slot and waits for R's turn.
    // Nobody waits for X: the later registration takes the slot.
    {"RegistrationBehindOneThatWaitsForACall",
     [] {
         static Gate inCall;
         static std::atomic<bool> armed{false};
         static std::atomic<int> latest{0};
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb([](void*) {
             latest = 1;
             if (armed.exchange(false)) inCall.Arrive();
         });
         server->RegisterTorchModeStatusCb(
             [server](int*) { server->RegisterColorSensorDataCb([](void*) { latest = 3; }); });
         armed = true;
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!inCall.Arrived()) return Fail(10, "no slow data call");
         Worker r([server] { server->RegisterColorSensorDataCb([](void*) { latest = 2; }); });
         std::this_thread::sleep_for(60ms);
         Worker x([server] { Report(server, 1); });
         std::this_thread::sleep_for(60ms);
         inCall.Open();
         if (!r.Returns() || !x.Returns()) return Fail(11, "a registration did not return");
         server->StopColorSensorNCSLink();
         server->ReportColorSensorData(&g_sample);
         if (latest != 3) return Fail(12, "the later registration did not take the slot");
         return OnlyErrors(0, "", 13);
     }},
    // The poll's data callback waits for the torch turn, which a host thread's slow torch
    // callback holds; another host thread replaces that data callable, whose destructor stops
    // the link. The registration waits for the call (nobody waits for it), destroys the callable
    // itself, and the stop there works.
    {"ReplacedWhileItsCallWaitsForTheTorchTurn",
     [] {
         static Gate inTorch;
         static std::atomic<bool> armed{false};
         static std::atomic<bool> pollWaits{false};
         static std::atomic<bool> destroyedOnPollingThread{false};
         CamCustomCfgServer* const server = Wired();
         server->RegisterTorchModeStatusCb([](int* status) {
             if (*status == 1) inTorch.Arrive();
         });
         struct StopsWhenDestroyed {
             std::shared_ptr<int> token = std::make_shared<int>(0);
             void operator()(void*) const {
                 if (!armed.exchange(false)) return;
                 pollWaits = true;
                 Report(CamCustomCfgServer::GetInstance(), 2);  // waits for the torch turn
             }
             ~StopsWhenDestroyed() {
                 if (!token || token.use_count() != 1) return;
                 if (OnPollingThread()) destroyedOnPollingThread = true;
                 CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
             }
         };
         server->RegisterColorSensorDataCb(StopsWhenDestroyed{});
         Worker holder([server] { Report(server, 1); });
         if (!inTorch.Arrived()) return Fail(10, "no slow torch callback");
         armed = true;
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return pollWaits.load(); })) return Fail(11, "no waiting poll");
         std::this_thread::sleep_for(60ms);
         Worker y([server] { server->RegisterColorSensorDataCb([](void*) {}); });
         std::this_thread::sleep_for(60ms);
         inTorch.Open();
         if (!y.Returns() || !holder.Returns()) return Fail(12, "the registration did not return");
         if (destroyedOnPollingThread) return Fail(13, "destroyed late, on the polling thread");
         if (Peer::IsRunning()) return Fail(14, "the destructor's stop did not stop the link");
         return OnlyErrors(0, "", 15);
     }},
    // A data callback that passes each sample on to a host's own instance: the nested delivery
    // runs on the same thread.
    {"DataCallbackForwardsToAnotherInstance",
     [] {
         static std::atomic<int> forwarded{0};
         static CamCustomCfgServer own;
         own.RegisterColorSensorDataCb([](void*) { ++forwarded; });
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb([](void* data) { own.ReportColorSensorData(data); });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return forwarded.load() >= 2; })) return Fail(10, "nothing forwarded");
         server->StopColorSensorNCSLink();
         server->ReportColorSensorData(&g_sample);
         const int before = forwarded;
         server->ReportColorSensorData(&g_sample);
         if (forwarded != before + 1) return Fail(11, "a host's report was not forwarded");
         return OnlyErrors(0, "", 12);
     }},
};

class WithoutACycle : public ::testing::TestWithParam<Case> {};

TEST_P(WithoutACycle, TheWaiterWaitsAndNothingIsLost) {
    const ChildResult r = Scenario(GetParam().name, GetParam().run);
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Waits, WithoutACycle, ::testing::ValuesIn(kNoCycle), CaseName);

// --- A cycle: exactly the wait that closes it gives up, with its line ---------------------------

const Case kCycle[] = {
    // The poll's data callback reports a torch status while a host thread's torch callback stops
    // the link: the stop joins the polling thread, which waits for the stopping thread's turn.
    {"PollReportsWhileATorchCallbackStopsTheLink",
     [] {
         static std::atomic<bool> armed{false};
         static std::atomic<bool> pollInside{false};
         static std::atomic<int> calls{0};
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb([server](void*) {
             if (!armed.exchange(false)) return;
             pollInside = true;
             Report(server, 2);
         });
         server->RegisterTorchModeStatusCb([server](int*) {
             ++calls;
             armed = true;
             WaitUntil([] { return pollInside.load(); });
             std::this_thread::sleep_for(60ms);  // the poll waits for this turn meanwhile
             server->StopColorSensorNCSLink();
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return Fail(10, "no poll");
         Worker host([server] { Report(server, 1); });
         if (!host.Returns()) return Fail(11, "the stop in the torch callback did not return");
         if (Peer::IsRunning()) return Fail(12, "the link still runs");
         if (calls != 1) return Fail(13, "the dropped report was passed on");
         return OnlyErrors(1, kDropped, 14);
     }},
    // A registration whose turn holder waits for it: the poll's data callback registers the
    // torch slot while a host thread, in that slot's turn, stops the link from the replaced
    // callable's destructor (the stop joins the polling thread).
    {"PollRegistersWhileTheTurnHolderJoinsIt",
     [] {
         static std::atomic<bool> armed{false};
         static std::atomic<bool> pollInside{false};
         static std::atomic<bool> stopping{false};
         static std::atomic<int> latest{0};
         CamCustomCfgServer* const server = Wired();
         server->RegisterColorSensorDataCb([server](void*) {
             if (!armed.exchange(false)) return;
             pollInside = true;
             WaitUntil([] { return stopping.load(); });
             std::this_thread::sleep_for(60ms);  // the host's stop joins meanwhile
             server->RegisterTorchModeStatusCb([](int*) { latest = 3; });  // refused
         });
         scenario::g_onDestroy = [] {
             stopping = true;
             CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
         };
         server->RegisterTorchModeStatusCb(scenario::ActsWhenDestroyed{});
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return Fail(10, "no poll");
         armed = true;
         if (!WaitUntil([] { return pollInside.load(); })) return Fail(15, "no armed poll");
         scenario::g_armed = true;
         Worker host([server] { server->RegisterTorchModeStatusCb([](int*) { latest = 2; }); });
         if (!host.Returns()) return Fail(11, "the host's registration did not return");
         if (Peer::IsRunning()) return Fail(12, "the link still runs");
         Report(server, 1);
         if (latest != 2) return Fail(13, "the host's registration did not keep the slot");
         return OnlyErrors(1, kTorchRefused, 14);
     }},
    // A registration waits for the calls in progress of the callable it replaced: here a host
    // thread's nested calls of the data callable, whose inner one waits for the torch turn that
    // the registering thread holds. The registration does not wait: the replaced callable is
    // destroyed when its last call ends, on that call's thread, and the report then goes on.
    {"RegistrationWhoseReplacedCallsWaitForIt",
     [] {
         static std::atomic<bool> armed{false};
         static std::atomic<bool> inside{false};
         static std::atomic<bool> inTorch{false};
         static std::atomic<bool> registeredWhileInside{false};
         static std::atomic<std::thread::id> caller{};
         static std::atomic<std::thread::id> destroyedOn{};
         static std::atomic<int> torchCalls{0};
         static CamCustomCfgServer* server = nullptr;
         struct Nests {
             std::shared_ptr<int> token = std::make_shared<int>(0);
             void operator()(void*) const {
                 if (!armed.load()) return;
                 if (!inside.exchange(true)) {
                     server->ReportColorSensorData(&g_sample);  // nested: a second call
                     return;
                 }
                 WaitUntil([] { return inTorch.load(); });
                 Report(server, 2);  // waits for the registering thread's torch turn
             }
             ~Nests() {
                 if (token && token.use_count() == 1) destroyedOn = std::this_thread::get_id();
             }
         };
         server = CamCustomCfgServer::GetInstance();
         server->RegisterColorSensorDataCb(Nests{});
         server->RegisterTorchModeStatusCb([](int* status) {
             ++torchCalls;
             if (*status != 1) return;
             inTorch = true;
             WaitUntil([] { return inside.load(); });
             std::this_thread::sleep_for(60ms);  // the nested call waits for this turn meanwhile
             server->RegisterColorSensorDataCb([](void*) {});
             registeredWhileInside = destroyedOn.load() == std::thread::id();
         });
         armed = true;
         Worker y([] { Report(server, 1); });
         Worker x([] {
             caller = std::this_thread::get_id();
             server->ReportColorSensorData(&g_sample);
         });
         if (!x.Returns() || !y.Returns()) return Fail(10, "a call did not return");
         if (!registeredWhileInside) return Fail(11, "the registration waited for the calls");
         if (destroyedOn.load() != caller.load()) {
             return Fail(12, "not destroyed by its last call, on the caller's thread");
         }
         if (torchCalls != 2) return Fail(13, "the waiting report was lost");
         return OnlyErrors(0, "", 14);
     }},
};

class AtACycle : public ::testing::TestWithParam<Case> {};

TEST_P(AtACycle, OneWaitGivesUp) {
    const ChildResult r = Scenario(GetParam().name, GetParam().run);
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Waits, AtACycle, ::testing::ValuesIn(kCycle), CaseName);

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

// The polling thread's data callback registers a torch callback while a host thread's
// registration of that slot is inside the replaced callable's destructor, which stops the link:
// that registration waits for the polling thread, so the data callback's is refused rather than
// wait for it, and both the stop and the host's registration complete.
TEST(RegistrationWait, FromThePollingThreadMeetingARegistrationThatWaitsForItIsRefused) {
    const ChildResult r = Scenario("registration against a registration that waits for it", [] {
        static std::atomic<bool> armed{false};
        static std::atomic<bool> pollInside{false};
        static std::atomic<bool> hostStopping{false};
        static std::atomic<int> newTorchCalls{0};
        static CamCustomCfgServer* server = nullptr;
        server = WiredCounting();
        server->RegisterColorSensorDataCb([](void*) {
            ++stack::samples;
            if (!armed.exchange(false)) return;
            pollInside = true;
            WaitUntil([] { return hostStopping.load(); });
            std::this_thread::sleep_for(100ms);  // the host thread blocks on the manager's lock
            server->RegisterTorchModeStatusCb([](int*) {});
        });
        struct StopsWhenDestroyed {
            StopsWhenDestroyed() = default;
            StopsWhenDestroyed(const StopsWhenDestroyed&) = default;
            StopsWhenDestroyed& operator=(const StopsWhenDestroyed&) = default;
            ~StopsWhenDestroyed() {
                if (!g_armed.exchange(false)) return;
                hostStopping = true;
                server->StopColorSensorNCSLink();
            }
            void operator()(int*) const {}
        };
        server->RegisterTorchModeStatusCb(StopsWhenDestroyed{});
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!MoreSamples(1)) return Fail(10, "no sample");
        armed = true;
        if (!WaitUntil([] { return pollInside.load(); })) return Fail(11, "no armed poll");
        g_armed = true;
        server->RegisterTorchModeStatusCb([](int*) { ++newTorchCalls; });
        if (Peer::IsRunning()) return Fail(12, "the link still runs");
        Report(server, 1);
        if (newTorchCalls != 1) return Fail(13, "the host's registration did not take");
        const std::vector<std::string> errors = ErrorTexts();
        const std::string refusal =
            "CamCustomCfgServer: RegisterTorchModeStatusCb: the slot is being replaced by a thread "
            "that waits for this one, ignored";
        if (errors.size() != 1 || errors[0] != refusal) {
            std::printf("expected only: %s\n", refusal.c_str());
            return Fail(14, "other ERROR lines");
        }
        return 0;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// The polling thread's data callback registers a torch callback while a host thread's
// registration of that slot runs the replaced callable's destructor, which takes a while but
// waits for nothing of the library's: the data callback's registration waits its turn, and both
// take effect in order.
TEST(RegistrationWait, FromThePollingThreadWaitsForARegistrationThatIsNotWaiting) {
    const ChildResult r = Scenario("registration after a slow destructor", [] {
        static std::atomic<bool> armed{false};
        static std::atomic<bool> pollRegistering{false};
        static std::atomic<bool> destructorEnded{false};
        static std::atomic<bool> pollRegisteredAfterIt{false};
        static std::atomic<int> pollsCallbackCalls{0};
        static CamCustomCfgServer* server = nullptr;
        // Its destructor lasts until the poll's registration has begun, and 100 ms more.
        struct EndsAfterThePollRegisters {
            EndsAfterThePollRegisters() = default;
            EndsAfterThePollRegisters(const EndsAfterThePollRegisters&) = default;
            EndsAfterThePollRegisters& operator=(const EndsAfterThePollRegisters&) = default;
            ~EndsAfterThePollRegisters() {
                if (!g_slowArmed.exchange(false)) return;
                g_destructorBegan = true;
                WaitUntil([] { return pollRegistering.load(); });
                std::this_thread::sleep_for(100ms);
                destructorEnded = true;
            }
            void operator()(int*) const {}
        };
        server = WiredCounting();
        server->RegisterColorSensorDataCb([](void*) {
            ++stack::samples;
            if (!armed.exchange(false)) return;
            pollRegistering = true;
            server->RegisterTorchModeStatusCb([](int*) { ++pollsCallbackCalls; });
            pollRegisteredAfterIt = destructorEnded.load();
        });
        server->RegisterTorchModeStatusCb(EndsAfterThePollRegisters{});
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!MoreSamples(1)) return Fail(10, "no sample");
        g_slowArmed = true;
        std::thread host([] { server->RegisterTorchModeStatusCb([](int*) {}); });
        if (!WaitUntil([] { return g_destructorBegan.load(); })) return Fail(11, "no destructor");
        armed = true;
        host.join();
        if (!WaitUntil([] { return !armed.load() && pollRegistering.load(); })) {
            return Fail(12, "no registration");
        }
        server->StopColorSensorNCSLink();
        if (!pollRegisteredAfterIt) return Fail(13, "it did not wait for the destructor");
        Report(server, 1);
        if (pollsCallbackCalls != 1) return Fail(14, "the later registration is not the one kept");
        return ErrorLines() == 0 ? 0 : Fail(15, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- Registrations: in order, no cap, one slot never waits for another ------------------------

// More registrations in progress than any fixed table holds, each of its own slot and each
// waiting in its replaced callable's destructor: a registration of yet another slot does not wait.
TEST(Registrations, OfAFreeSlotNeverWaitForOtherSlots) {
    const ChildResult r = Scenario("registrations of many slots at once", [] {
        constexpr int kBusy = 24;
        static Gate destroying;
        static std::atomic<bool> armed{false};
        struct WaitsWhenDestroyed {
            std::shared_ptr<int> token = std::make_shared<int>(0);
            void operator()(void*) const {}
            ~WaitsWhenDestroyed() {
                if (token && token.use_count() == 1 && armed.load()) destroying.Arrive();
            }
        };
        static CamCustomCfgServer instances[kBusy + 1];
        for (CamCustomCfgServer& s : instances)
            s.RegisterColorSensorDataCb(WaitsWhenDestroyed{});
        armed = true;
        std::vector<std::unique_ptr<Worker>> busy;
        for (int i = 0; i < kBusy; ++i) {
            busy.push_back(std::make_unique<Worker>(
                [i] { instances[i].RegisterColorSensorDataCb([](void*) {}); }));
        }
        if (!destroying.Arrived(kBusy)) return Fail(10, "not every registration was under way");
        armed = false;
        Worker free([] {
            CamCustomCfgServer own;
            own.RegisterColorSensorDataCb([](void*) {});
            own.RegisterTorchModeStatusCb([](int*) {});
        });
        const bool freeReturned = free.Returns(5s);
        destroying.Open();
        if (!freeReturned) return Fail(11, "a free slot's registration waited for other slots");
        for (auto& w : busy)
            if (!w->Returns()) return Fail(12, "a registration did not return");
        return OnlyErrors(0, "", 13);
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- The lock order --------------------------------------------------------------------------

// The three places where host code that runs under one of the library's locks calls back in, one
// after the other on one thread: a replaced callable's destructor calls Init (the entry
// function's turn, then the manager's lock), the poll's data callback registers (a slot's mutex
// under the manager's lock), and the entry function registers (a slot's mutex in the entry
// function's turn). No two of them take the same two locks in opposite orders, which the thread
// sanitizer's deadlock detector (on in that build) would report.
TEST(LockOrder, HostCodeUnderEachLockCallingBackInKeepsIt) {
    const ChildResult r = Scenario("host code under each lock calls back in", [] {
        static std::atomic<int> step{0};
        static CamCustomCfgServer* server = nullptr;
        struct InitsWhenDestroyed {
            std::shared_ptr<int> token = std::make_shared<int>(0);
            void operator()(int*) const {}
            ~InitsWhenDestroyed() {
                if (token && token.use_count() == 1 && step == 0) {
                    server->Init();
                    step = 1;
                }
            }
        };
        server = Wired();
        server->RegisterTorchModeStatusCb(InitsWhenDestroyed{});
        server->RegisterTorchModeStatusCb([](int*) {});  // the destructor's Init
        if (step != 1) return Fail(10, "the destructor did not run");
        server->RegisterColorSensorDataCb([](void*) {
            if (step != 1) return;
            server->RegisterTorchModeStatusCb([](int*) {});  // under the manager's lock
            step = 2;
        });
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return step.load() == 2; })) return Fail(11, "no poll registered");
        server->StopColorSensorNCSLink();
        server->m_colorSensorEntryFunc = reinterpret_cast<void*>(+[](void* table) -> int32_t {
            stack::Entry(table);
            server->RegisterTorchModeStatusCb([](int*) {});  // in the entry function's turn
            step = 3;
            return 0;
        });
        server->Init();
        if (step != 3) return Fail(12, "the entry function did not register");
        return OnlyErrors(0, "", 13);
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// Every documented lock pair taken in its order, each at least once, in one process: under
// ThreadSanitizer (detect_deadlocks, halt_on_error) an inversion anywhere in the library, in this
// test or another, is reported as a potential deadlock.
TEST(LockOrder, EveryDocumentedPairInItsOrder) {
    const ChildResult r = QuietScenario("lock order", [] {
        // getData reports: manager lock -> torch turn -> torch slot, torch memory.
        static const std::atomic<bool> always{true};
        GetDataReportsTorchWhile(always);
        CamCustomCfgServer* const server = Linked();     // manager lock -> state lock (the start)
        server->RegisterTorchModeStatusCb([](int*) {});  // member mutex -> slot mutex
        // A delivery: manager lock -> gate -> data turn -> data slot.
        if (!WaitUntil([] { return stack::samples.load() >= 3; })) return 10;
        // A host thread's report and delivery (no manager lock), and an entry function that
        // reports and starts the link (entry turn -> torch turn; entry turn -> manager lock ->
        // state lock).
        std::thread([server] {
            ReportAsAHost(server, /*torch=*/true);
            ReportAsAHost(server, /*torch=*/false);
        }).join();
        CamColorSensorManager::GetInstance()->RegisterEntry(
            reinterpret_cast<void*>(+[](void* table) -> int32_t {
                int status = 4;
                CamCustomCfgServer::GetInstance()->ReportTorchModeStatus(&status);
                CamColorSensorManager::GetInstance()->EnableNCSLink(kSupportedLinkType);
                return stack::Entry(table);
            }));
        // A replaced callable's destructor that calls Init and stops the link: slot mutex ->
        // entry turn -> manager lock -> state lock, and slot mutex -> manager lock.
        // (Held by the callable and its copies: it goes with the last of them.)
        struct InitsOnDestruction {
            ~InitsOnDestruction() {
                CamCustomCfgServer::GetInstance()->Init();
                CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
            }
        };
        server->RegisterTorchModeStatusCb(
            [token = std::make_shared<InitsOnDestruction>()](int*) {});
        server->RegisterTorchModeStatusCb([](int*) {});
        server->StartColorSensorNCSLink(kSupportedLinkType);
        // The fork's prepare handlers: state lock -> member mutexes -> gate -> slots -> turns ->
        // torch memory, while the link polls.
        if (!ForkAndAwait()) return 11;
        server->StopColorSensorNCSLink();  // manager lock -> state lock (the stop)
        server->UnInit();
        return 0;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- At exit every wait for host code on another thread gives up -----------------------------

// A poll's data callback waits for a registration's turn that a host thread holds while its
// replaced callable's destructor never ends; exit() then stops the link: the poll's registration
// gives up, the polling thread ends, and the process exits at once.
TEST(AtExit, APollWaitingForARegistrationTurnGivesUp) {
    const ChildResult r = camcfg_test::RunForked(
        [] {
            static std::atomic<bool> armed{false};
            static std::atomic<bool> inDestructor{false};
            static std::atomic<bool> pollWaits{false};
            struct NeverDestroyed {
                std::shared_ptr<int> token = std::make_shared<int>(0);
                void operator()(int*) const {}
                ~NeverDestroyed() {
                    if (!token || token.use_count() != 1 || !armed.exchange(false)) return;
                    inDestructor = true;
                    for (;;)
                        std::this_thread::sleep_for(1s);
                }
            };
            CamColorSensorManager::GetInstance();
            CamCustomCfgServer* const server = Wired();
            server->RegisterTorchModeStatusCb(NeverDestroyed{});
            armed = true;
            std::thread([server] { server->RegisterTorchModeStatusCb([](int*) {}); }).detach();
            if (!WaitUntil([] { return inDestructor.load(); })) return 10;
            server->RegisterColorSensorDataCb([server](void*) {
                if (pollWaits.exchange(true)) return;
                server->RegisterTorchModeStatusCb([](int*) {});  // waits for that turn
            });
            server->StartColorSensorNCSLink(kSupportedLinkType);
            if (!WaitUntil([] { return pollWaits.load(); })) return 11;
            std::this_thread::sleep_for(60ms);
            std::exit(42);
        },
        camcfg_test::ChildOptions("exit while a poll waits for a registration's turn")
            .Timeout(20s));
    EXPECT_TRUE(r.ExitedWith(42)) << r;
}

// exit() while one host thread is inside a callback that never returns and another waits inside
// the library for that call: once the server's destructor has begun, the waiter gives up and
// returns (a torch report is dropped), so the atexit handler registered before the server was
// made (it runs after the server's destructor) finds it returned.
struct ExitCaseData {
    // Makes the second thread's call wait for the first thread's call of `blocking`.
    void (*wait)(CamCustomCfgServer*);
};
using ExitCase = Row<ExitCaseData>;

std::atomic<bool> g_inside{false};
std::atomic<bool> g_waiterReturned{false};

void Forever(int*) {
    g_inside = true;
    for (;;)
        std::this_thread::sleep_for(10ms);  // until the process ends
}

const ExitCase kExitCases[] = {
    {"TorchReportWaitingForTheTurn", {[](CamCustomCfgServer* server) { Report(server, 2); }}},
    {"TorchRegistrationWaitingForTheCall",
     {[](CamCustomCfgServer* server) { server->RegisterTorchModeStatusCb([](int*) {}); }}},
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

INSTANTIATE_TEST_SUITE_P(Waits, AtExit, ::testing::ValuesIn(kExitCases), CaseName);

// exit() while one host thread is inside a callback and another registers a new one in its slot,
// waiting for that call to end: once the library is closing the registration waits no more, and
// returns (also where the other slot was never registered).
struct SlotAtExitData {
    void (*registerBlocking)(CamCustomCfgServer*);  // a callable whose call never ends
    void (*report)(CamCustomCfgServer*);            // calls it on this thread
    void (*registerNew)(CamCustomCfgServer*);
    const char* enterLine;  // the registration's opening line
};
using SlotAtExit = Row<SlotAtExitData>;

std::atomic<bool> g_insideForever{false};
void InsideForever() {
    g_insideForever = true;
    for (;;)
        std::this_thread::sleep_for(10ms);  // until the process ends
}

const SlotAtExit kSlotsAtExit[] = {
    {"Torch",
     {[](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) { InsideForever(); }); },
      [](CamCustomCfgServer* s) {
          int status = 1;
          s->ReportTorchModeStatus(&status);
      },
      [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); },
      "RegisterTorchModeStatusCb: enter, line: 95"}},
    {"Data",
     {[](CamCustomCfgServer* s) { s->RegisterColorSensorDataCb([](void*) { InsideForever(); }); },
      [](CamCustomCfgServer* s) {
          ColorSensorSample sample{};
          s->ReportColorSensorData(&sample);
      },
      [](CamCustomCfgServer* s) { s->RegisterColorSensorDataCb([](void*) {}); },
      "RegisterColorSensorDataCb: enter, line: 83"}},
};

class RegistrationAtExit : public ::testing::TestWithParam<SlotAtExit> {};

TEST_P(RegistrationAtExit, WaitingForACallReturnsAtExit) {
    static const SlotAtExit* c = nullptr;
    c = &GetParam();
    const ChildResult r = QuietScenario("registration at exit", [] {
        static std::atomic<bool> returned{false};
        // Registered before the server exists, so it runs after its destructor.
        std::atexit([] {
            if (!WaitUntil([] { return returned.load(); }, 10s)) camcfg_test::ExitChild(12);
        });
        static LogCapture* const log = new LogCapture;  // never destroyed: lines come at exit
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        c->registerBlocking(server);
        std::thread([server] { c->report(server); }).detach();
        if (!WaitUntil([] { return g_insideForever.load(); })) return 10;
        std::thread([server] {
            c->registerNew(server);
            returned = true;
        }).detach();
        // The first registration's line, then the second's.
        if (!WaitUntil([] { return log->Count(c->enterLine) == 2; })) return 11;
        std::this_thread::sleep_for(50ms);  // the registration waits for the call meanwhile
        std::exit(0);
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Slots, RegistrationAtExit, ::testing::ValuesIn(kSlotsAtExit), CaseName);

}  // namespace
