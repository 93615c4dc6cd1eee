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
#include "support/manager_peer.h"
#include "support/scenario.h"
#include "support/scenario_stack.h"
#include "support/scenario_threads.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using camcfg_test::ChildResult;
using Peer = CamColorSensorManagerTestPeer;

namespace {

using scenario::Case;
using scenario::CaseName;
using scenario::ErrorLines;
using scenario::Fail;
using scenario::Gate;
using scenario::LinesWith;
using scenario::Scenario;
using scenario::Worker;
using scenario::stack::OnPollingThread;
using scenario::stack::Report;
using scenario::stack::Wired;
namespace stack = scenario::stack;

constexpr const char* kDropped =
    "ReportTorchModeStatus: the torch callback runs on a thread that waits for this one, dropped";
constexpr const char* kTorchRefused =
    "RegisterTorchModeStatusCb: the slot is being replaced by a thread that waits for this one, "
    "ignored";

int g_sample = 0;  // what a host passes to ReportColorSensorData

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

}  // namespace
