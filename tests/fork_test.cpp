// fork() in every form a host makes it: from a host thread between polls and during one, from
// inside either callback, the entry function and a replaced callable's destructor, with a lock the
// data callback takes held, beside a stop that waits, before any start and after the library's
// destructors. The child keeps what its forking thread holds and nothing another thread held, and
// its link starts, polls and stops; the parent goes on. Each scenario runs in a fresh child
// process under a watchdog.

#include <android/log.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/build_kind.h"
#include "support/child_process.h"
#include "support/fake_camera_stack.h"
#include "support/log_capture.h"
#include "support/manager_peer.h"
#include "support/scenario.h"
#include "support/scenario_stack.h"
#include "support/scenario_threads.h"
#include "support/thread_lines.h"
#include "support/trial.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using Peer = CamColorSensorManagerTestPeer;

namespace {

using camcfg_test::kNoThreadInForkChild;
using camcfg_test::kUnderEmulator;
using camcfg_test::kUnderTsan;
using namespace scenario;
using namespace scenario::stack;

int g_sample = 0;  // what a host passes to ReportColorSensorData

// --- fork() and exit() never wait for host code -------------------------------------------------

TEST(ForkWithHostCode, ForkingThreadHoldsALockTheDataCallbackTakes) {
    const ChildResult r = QuietScenario("fork holding the data callback's lock", [] {
        static std::mutex hostLock;
        Linked([](void*) { std::lock_guard<std::mutex> lock(hostLock); });
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
        bool forked = false;
        {
            std::lock_guard<std::mutex> lock(hostLock);
            // The next delivery blocks in the callback, with the manager's lock held.
            const int before = stack::getDataCalls;
            WaitUntil([&] { return stack::getDataCalls.load() > before; }, 2s);
            std::this_thread::sleep_for(50ms);
            forked = ForkAndAwait();
        }
        CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
        return forked ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

TEST(ForkWithHostCode, HostPrepareHandlerTakesTheDataCallbacksLock) {
    const ChildResult r = QuietScenario("host atfork handler", [] {
        static std::mutex hostLock;
        static std::atomic<bool> inGetData{false};
        static std::atomic<bool> armed{false};
        stack::onGetData = [] {
            if (!armed) return;
            inGetData = true;
            std::this_thread::sleep_for(150ms);
            inGetData = false;
        };
        Linked([](void*) { std::lock_guard<std::mutex> lock(hostLock); });
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
        // The host's own prepare handler, registered after Init, takes the lock that the data
        // callback takes; the fork comes while a poll is in getData (the manager's lock held).
        // (The lock annotations cannot pair a lock and an unlock in different handlers.)
        pthread_atfork([]() CAMCFG_TSA(no_thread_safety_analysis) { hostLock.lock(); },
                       []() CAMCFG_TSA(no_thread_safety_analysis) { hostLock.unlock(); },
                       []() CAMCFG_TSA(no_thread_safety_analysis) { hostLock.unlock(); });
        armed = true;
        for (int i = 0; i < 3; ++i) {
            if (!WaitUntil([] { return inGetData.load(); })) return 11;
            if (!ForkAndAwait()) return 12;
        }
        CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
        return 0;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A callback that runs on a host thread while the polling thread waits for its turn (a torch
// status reported from getData, or a sample delivered), and then forks or exits.
// `torch`: the torch callback (else the data callback, by ReportColorSensorData); `exits`:
// exit(42) (else fork()).
int HostCallbackForksOrExits(bool torch, bool exits) {
    static std::atomic<bool> hostInside{false};
    static std::atomic<bool> exitsInside{false};
    exitsInside = exits;
    static std::atomic<bool> called{false};
    const auto hostCallback = [] {
        // Once: the forked child's own report runs nested in this callback.
        if (OnPollingThread() || called.exchange(true)) return;
        hostInside = true;
        // The polling thread reaches this callback's turn meanwhile, holding its lock.
        std::this_thread::sleep_for(400ms);
        if (exitsInside) std::exit(42);
        if (!ForkAndAwait()) camcfg_test::ExitChild(11);
    };
    CamCustomCfgServer* server = nullptr;
    if (torch) {
        GetDataReportsTorchWhile(hostInside);
        server = Linked();
        server->RegisterTorchModeStatusCb([hostCallback](int*) { hostCallback(); });
    } else {
        server = Linked([hostCallback](void*) { hostCallback(); });
    }
    if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
    std::thread([server, torch] { ReportAsAHost(server, torch); }).join();
    server->StopColorSensorNCSLink();
    return 0;
}

const Case kCallbacksWhileThePollWaits[] = {
    {"TorchCallbackForks", [] { return HostCallbackForksOrExits(true, false); }},
    {"TorchCallbackExits", [] { return HostCallbackForksOrExits(true, true); }, 42},
    {"DataCallbackForks", [] { return HostCallbackForksOrExits(false, false); }},
    {"DataCallbackExits", [] { return HostCallbackForksOrExits(false, true); }, 42},
};

using HostCallbackWhilePollWaits = scenario::Cases;

TEST_P(HostCallbackWhilePollWaits, ForkOrExitReturns) {
    RunIt(scenario::Lines::kDropped);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCallbackWhilePollWaits,
                         ::testing::ValuesIn(kCallbacksWhileThePollWaits), CaseName);

TEST(ForkWithHostCode, ChildFindsNoSlotLockedByAnotherThread) {
    const ChildResult r = QuietScenario("fork while a slot is busy", [] {
        CamCustomCfgServer* const server = Linked();
        static std::atomic<bool> inside{false};
        server->RegisterTorchModeStatusCb([](int*) {
            inside = true;
            std::this_thread::sleep_for(600ms);
        });
        // One thread inside the torch callback, another registering (it waits for that call).
        std::thread reporter([server] {
            int status = 1;
            server->ReportTorchModeStatus(&status);
        });
        if (!WaitUntil([] { return inside.load(); })) return 10;
        std::thread registrar([server] { server->RegisterTorchModeStatusCb([](int*) {}); });
        std::this_thread::sleep_for(100ms);
        const bool forked = ForkAndAwait();
        reporter.join();
        registrar.join();
        server->StopColorSensorNCSLink();
        return forked ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A fork before any start: the child's manager has no thread object yet, and its link starts,
// polls and stops as the parent's does. No other thread runs at the fork, so the child may start
// one under every build.
TEST(ForkWithHostCode, ForkBeforeAnyStartGivesAChildWhoseLinkPolls) {
    const ChildResult r = QuietScenario("fork before any start", [] {
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->m_colorSensorEntryFunc = stack::EntryAddress();
        server->Init();
        server->RegisterColorSensorDataCb([](void*) { ++stack::samples; });
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!ServerLinkDelivers(server)) camcfg_test::ExitChild(20);
            camcfg_test::ExitChild(stack::enableCalls == 1 && stack::disableCalls == 1 ? 0 : 21);
        }
        const int forked = AwaitForked(pid, 10);
        const bool delivered = ServerLinkDelivers(server);
        return forked != 0 ? forked : delivered ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// In the child of a fork made by the data callback on the polling thread, inside that callback:
// the forking thread goes on with its poll there and the loop then ends. A start from a thread of
// the child's own while that poll runs is ignored (one polling thread at a time); once the loop
// has ended and switched the link off, a start polls again. The helper thread ends the process.
void CheckStartsInTheChildOfAForkingPoll() {
    if (kNoThreadInForkChild) camcfg_test::ExitChild(0);
    static std::atomic<bool> starting{false};
    const int enables = stack::enableCalls;
    const int disables = stack::disableCalls;
    std::thread([enables, disables] {
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        starting = true;
        // Gets the lock while the ending loop waits, the forking thread still inside Run.
        manager->EnableNCSLink(kSupportedLinkType);
        if (Peer::IsRunning()) camcfg_test::ExitChild(21);  // a second polling thread
        if (!WaitUntil([manager] {
                manager->EnableNCSLink(kSupportedLinkType);
                return Peer::IsRunning();
            })) {
            camcfg_test::ExitChild(22);
        }
        if (stack::disableCalls != disables + 1) camcfg_test::ExitChild(23);
        const int seen = stack::samples;
        const bool delivered = WaitUntil([seen] { return stack::samples.load() >= seen + 2; });
        manager->DisableNCSLink();
        if (!delivered) camcfg_test::ExitChild(24);
        if (stack::enableCalls != enables + 1) camcfg_test::ExitChild(25);
        camcfg_test::ExitChild(stack::disableCalls == disables + 2 ? 0 : 26);
    }).detach();
    WaitUntil([] { return starting.load(); });
    std::this_thread::sleep_for(100ms);  // the start waits for the lock that this poll holds
}

// Forks from host code on the polling thread: in the parent stores the child's pid in `child` and
// returns false; in the child returns true, or ends it where it may start no thread.
bool ForkAndGoOnInTheChild(std::atomic<pid_t>* child) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        *child = pid;
        return false;
    }
    if (kNoThreadInForkChild) camcfg_test::ExitChild(0);
    return true;
}

// `twice`: the child forks again, from the same callback, and the grandchild checks.
int ForkFromTheDataCallback(bool twice) {
    static std::atomic<bool> nested{false};
    static std::atomic<pid_t> child{0};
    nested = twice;
    CamCustomCfgServer* const server = Linked([](void*) {
        static std::atomic<bool> forked{false};
        if (!OnPollingThread() || forked.exchange(true)) return;
        if (!ForkAndGoOnInTheChild(&child)) return;
        if (!nested) return CheckStartsInTheChildOfAForkingPoll();
        // The child's polling thread object was let go here: the grandchild finds it so.
        const pid_t grandchild = fork();
        if (grandchild == 0) return CheckStartsInTheChildOfAForkingPoll();
        camcfg_test::ExitChild(AwaitForked(grandchild, 30));
    });
    if (!WaitUntil([] { return child.load() != 0; })) return 10;
    const int forked = AwaitForked(child, 11);
    // The parent's link polls on.
    const int seen = stack::samples;
    const bool delivered = WaitUntil([seen] { return stack::samples.load() >= seen + 2; });
    server->StopColorSensorNCSLink();
    return forked != 0 ? forked : delivered ? 0 : 12;
}

const Case kForkingPolls[] = {
    {"Once", [] { return ForkFromTheDataCallback(false); }},
    {"Twice", [] { return ForkFromTheDataCallback(true); }},
};

using ForkFromTheDataCallbackCases = scenario::Cases;

TEST_P(ForkFromTheDataCallbackCases, ChildStartsOnlyOnceTheForkedPollHasEnded) {
    RunIt(scenario::Lines::kDropped);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkFromTheDataCallbackCases, ::testing::ValuesIn(kForkingPolls),
                         CaseName);

// A fork while a host thread's entry function is part way through the table: in the child nobody
// finishes that call, so the table is as it was before it, and a new link polls with the old
// getData. The parent gets the entry function's table.
TEST(ForkWithHostCode, ChildHasTheTableAsBeforeAnEntryFunctionLeftHalfDone) {
    const ChildResult r = QuietScenario("fork during an entry function", [] {
        static std::atomic<bool> halfDone{false};
        static std::atomic<bool> finish{false};
        CamCustomCfgServer* const server = Linked();
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
        std::thread writer([] {
            CamColorSensorManager::GetInstance()->RegisterEntry(
                reinterpret_cast<void*>(+[](void* table) -> int32_t {
                    static_cast<ColorSensorEntry*>(table)->getData = &stack::OtherGetData;
                    halfDone = true;
                    while (!finish)
                        std::this_thread::sleep_for(1ms);
                    return 0;
                }));
        });
        if (!WaitUntil([] { return halfDone.load(); })) return 11;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const ColorSensorEntry table = Peer::Table();
            if (table.getData != &stack::GetData || table.enableLink != &stack::Enable ||
                table.disableLink != &stack::Disable) {
                camcfg_test::ExitChild(20);
            }
            if (kNoThreadInForkChild) camcfg_test::ExitChild(0);
            const int polls = stack::getDataCalls;
            server->StartColorSensorNCSLink(kSupportedLinkType);
            const bool polled =
                WaitUntil([polls] { return stack::getDataCalls.load() >= polls + 2; });
            server->StopColorSensorNCSLink();
            camcfg_test::ExitChild(polled ? 0 : 21);
        }
        finish = true;
        writer.join();
        const int forked = AwaitForked(pid, 12);
        const bool filled = Peer::Table().getData == &stack::OtherGetData;
        server->StopColorSensorNCSLink();
        return forked != 0 ? forked : filled ? 0 : 13;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A fork after the library's destructors (from an atexit handler that runs after them): the fork
// handlers leave the destroyed classes alone, and both processes end.
TEST(ForkWithHostCode, ForkAfterTheDestructorsAtExit) {
    const ChildResult r = QuietScenario("fork after the destructors", [] {
        // Registered before either class exists, so it runs after both destructors.
        std::atexit([] {
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) camcfg_test::ExitChild(0);
            const int forked = AwaitForked(pid, 12);
            if (forked != 0) camcfg_test::ExitChild(forked);
        });
        Linked();
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
        std::exit(0);
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- The child of a fork: stops that overlap, a start while the forked poller ends -------------

// A fork while a second stop waits for the first stop's join: the child's manager keeps no waiter
// of the parent's, so in the child a start and then two overlapping stops return, each time.
TEST(ForkAndStops, ForkWhileASecondStopWaitsGivesAChildWhoseOverlappingStopsReturn) {
    const ChildResult r = QuietScenario("fork while a second stop waits", [] {
        static std::atomic<bool> inDisable{false};
        stack::onDisable = [] {
            inDisable = true;
            std::this_thread::sleep_for(500ms);  // the stop joins meanwhile
        };
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterEntry(stack::EntryAddress());
        manager->EnableNCSLink(kSupportedLinkType);
        std::thread first([manager] { manager->DisableNCSLink(); });
        if (!WaitUntil([] { return inDisable.load(); })) return 10;
        std::thread second([manager] { manager->StopEventLoopThread(); });
        std::this_thread::sleep_for(150ms);  // the second stop waits for the first one's join
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (kNoThreadInForkChild) camcfg_test::ExitChild(0);
            // Twice: a waiter the parent left behind shows only at a second wake of the waiters.
            for (int round = 0; round < 2; ++round) {
                inDisable = false;
                manager->EnableNCSLink(kSupportedLinkType);
                std::thread a([manager] { manager->DisableNCSLink(); });
                WaitUntil([] { return inDisable.load(); });
                std::thread b([manager] { manager->StopEventLoopThread(); });
                std::this_thread::sleep_for(100ms);  // b waits for a's join
                a.join();
                b.join();
            }
            camcfg_test::ExitChild(stack::disableCalls == 3 ? 0 : 20);
        }
        const bool childPassed = (AwaitForked(pid, 1) == 0);
        first.join();
        second.join();
        return childPassed ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A fork inside the data callback: in the child the forked polling thread finishes its poll and
// ends. A start made meanwhile, during that thread's last wait, makes no second polling thread:
// the link is not enabled again before that thread has disabled it.
TEST(ForkAndStops, StartInTheChildOfAForkInTheDataCallbackMakesNoSecondPoller) {
    const ChildResult r = QuietScenario("start in the child of a fork in the data callback", [] {
        static std::atomic<int> calls{0};
        static std::atomic<pid_t> child{0};
        static std::atomic<int> enablesAtDisable{-1};
        Linked([](void*) {
            if (!OnPollingThread() || ++calls != 2) return;
            if (!ForkAndGoOnInTheChild(&child)) return;
            const int enables = stack::enableCalls;
            stack::onDisable = [] {
                int unset = -1;
                enablesAtDisable.compare_exchange_strong(unset, stack::enableCalls.load());
            };
            std::thread([enables] {
                std::this_thread::sleep_for(100ms);  // the forked thread is in its last wait
                CamColorSensorManager::GetInstance()->EnableNCSLink(kSupportedLinkType);
                const bool disabled = WaitUntil([] { return enablesAtDisable.load() != -1; }, 5s);
                camcfg_test::ExitChild(disabled && enablesAtDisable == enables ? 0 : 20);
            }).detach();
            // This thread returns from the callback and goes on with its poll.
        });
        if (!WaitUntil([] { return child.load() != 0; })) return 10;
        const bool childPassed = (AwaitForked(child, 1) == 0);
        CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
        return childPassed ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// fork() inside the destructor of a callable that a registration replaces: the child goes on
// with that registration (its thread holds the slot's mutex there too), and registers and
// reports afterwards as any process would.
TEST(RegistrationWait, ForkInsideAReplacedCallablesDestructor) {
    const ChildResult r = Scenario("fork inside a replaced callable's destructor", [] {
        static pid_t child = -1;
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->RegisterColorSensorDataCb(ActsWhenDestroyed{});
        g_onDestroy = [] { child = fork(); };
        g_armed = true;
        server->RegisterColorSensorDataCb([](void*) {});
        return scenario::FinishForkedScenario(child, [] {
            // The registration that forked has returned here too.
            static std::atomic<int> torchCalls{0};
            CamCustomCfgServer* const s = CamCustomCfgServer::GetInstance();
            s->RegisterColorSensorDataCb([](void*) {});
            s->RegisterTorchModeStatusCb([](int*) { ++torchCalls; });
            Report(s, 1);
            return torchCalls == 1 && ErrorLines() == 0 ? 0 : 20;
        });
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// fork() half way through the entry function: in the child the entry function goes on, so the
// table holds all it writes, and the child's link polls with it.
TEST(EntryFunction, AForkInsideItLeavesTheChildTheWholeTable) {
    const ChildResult r = Scenario("fork inside the entry function", [] {
        static pid_t child = -1;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++stack::samples; });
        manager->RegisterEntry(stack::Address(+[](void* table) -> int32_t {
            auto* entry = static_cast<ColorSensorEntry*>(table);
            entry->enableLink = &stack::Enable;
            child = fork();
            entry->disableLink = &stack::Disable;
            entry->getData = &stack::GetData;
            return 0;
        }));
        return scenario::FinishForkedScenario(child, [manager] {
            const ColorSensorEntry table = Peer::Table();
            if (table.enableLink == nullptr || table.disableLink == nullptr ||
                table.getData == nullptr) {
                return 20;
            }
            manager->EnableNCSLink(kSupportedLinkType);
            const int status = MoreSamples(2) ? 0 : 21;
            manager->DisableNCSLink();
            return status != 0 ? status : (ErrorLines() == 0 ? 0 : 22);
        });
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// The child of a fork made while other threads ran may start no thread under ThreadSanitizer or
// qemu-user (support/build_kind.h); a stretched time scale means a run under qemu-user
// (support/wait.h), also where this executable was not told so at build time. Such a child then
// checks nothing and the scenario checks the parent only.
bool NoThreadInForkChild() {
    return camcfg_test::kNoThreadInForkChild || TimeScale() > 1.0;
}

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

// The end of a fork's child whose `waiter` had to wait for what the forking thread held: 20 if it
// returned early, 21 if it did not return once that was over.
int WaitedFor(bool early, Worker* waiter) {
    if (early) return 20;
    const bool returned = waiter->Returns();
    delete waiter;  // joined, or let go if it hangs
    return returned ? 0 : 21;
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
         // In the child: the call in progress is waited for.
         return scenario::FinishForkedScenario(g_child,
                                               [] { return WaitedFor(early, registration); });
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
         // In the child: the registration in progress is waited for.
         return scenario::FinishForkedScenario(g_child,
                                               [] { return WaitedFor(early, registration); });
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

using ForkChild = scenario::Cases;

TEST_P(ForkChild, KeepsWhatTheForkingThreadHolds) {
    RunIt();
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkChild, ::testing::ValuesIn(kForkChildren), CaseName);

// --- 3. fork() while the link polls --------------------------------------------------------------

enum class ForkFrom { HostBetweenPolls, HostDuringAPoll, DataCallback, TorchCallback };

std::atomic<int> g_forkDataCalls{0};
std::atomic<pid_t> g_forkedChild{0};

// In the child of a fork: the manager is stopped and keeps its table, link type and client; a
// stop returns at once, a start polls and delivers, and exit returns. When the torch callback
// forked, this runs inside it, where the operations work as on any host thread.
[[noreturn]] void CheckForkedChild() {
    trial::g_inForkedChild = true;
    // ThreadSanitizer cannot follow the child of a fork with threads running (it reuses their
    // ids and crashes); under it, only the parent's side of the fork is checked.
    if (kUnderTsan) camcfg_test::ExitChild(0);
    trial::g_slowPoll = false;
    FakeCameraStack& fake = FakeCameraStack::Get();
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    auto stop = [&] { server->StopColorSensorNCSLink(); };
    auto start = [&] { server->StartColorSensorNCSLink(kSupportedLinkType); };
    if (Peer::IsRunning()) trial::Exit(trial::Fail(20, "the child's manager still runs"));
    if (Peer::LinkType() != kSupportedLinkType) trial::Exit(trial::Fail(21, "link type lost"));
    if (!Peer::HasClient()) trial::Exit(trial::Fail(22, "client lost"));
    const int enables = fake.enableCalls;
    const int disables = fake.disableCalls;
    stop();
    if (fake.disableCalls != disables)
        trial::Exit(trial::Fail(23, "a stop of a stopped link ran disable"));
    if (kUnderEmulator) trial::Exit(0);  // no thread may start here (see kUnderEmulator)
    trial::Log().Clear();
    start();
    if (!trial::WaitForMoreSamples(2))
        trial::Exit(trial::Fail(24, "the child's new link delivers nothing"));
    if (trial::Log().Count(ANDROID_LOG_ERROR, kManagerTag,
                           "Run: called from the polling thread, ignored"))
        trial::Exit(trial::Fail(25, "the child's polling thread refused itself"));
    if (fake.enableCalls != enables + 1)
        trial::Exit(trial::Fail(26, "the child's start enabled no link"));
    stop();
    if (fake.disableCalls != disables + 1)
        trial::Exit(trial::Fail(27, "the child's stop disabled nothing"));
    if (Peer::IsRunning())
        trial::Exit(trial::Fail(28, "the child's manager still runs after its stop"));
    trial::Exit(0);
}

// A data callback that forks on its third call; the child returns from the callback.
struct ForkingDataCallback {
    void operator()(void*) const {
        if (++g_forkDataCalls != 3) return;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (kUnderTsan) camcfg_test::ExitChild(0);  // see CheckForkedChild
            trial::g_inForkedChild = true;
            trial::g_exitCheck = [] {
                const FakeCameraStack& fake = FakeCameraStack::Get();
                if (fake.enableCalls != fake.disableCalls)
                    return trial::Fail(29,
                                       "the child's polling thread did not switch the link off");
                return 0;
            };
            return;  // the child's poll goes on, and its polling thread then ends
        }
        g_forkedChild = pid;
    }
};

int TrialFork(ForkFrom from) {
    trial::Log();
    FakeCameraStack& fake = FakeCameraStack::Get();
    trial::SlowPollsWhenAsked();
    CamCustomCfgServer* server = trial::WireServer();
    if (from == ForkFrom::DataCallback) server->RegisterColorSensorDataCb(ForkingDataCallback{});
    server->RegisterTorchModeStatusCb([](int*) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) CheckForkedChild();
        g_forkedChild = pid;
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (from == ForkFrom::DataCallback) {
        if (!WaitUntil([] { return g_forkedChild != 0; })) return trial::Fail(2, "no fork");
        server->RegisterColorSensorDataCb(trial::Sink().Callback());
    } else if (!trial::WaitForMoreSamples(2)) {
        return trial::Fail(2, "no sample");
    }

    switch (from) {
        case ForkFrom::HostBetweenPolls:
        case ForkFrom::HostDuringAPoll: {
            if (from == ForkFrom::HostDuringAPoll) {
                trial::g_slowPoll = true;
                if (!WaitUntil([] { return trial::g_inPoll.load(); }))
                    return trial::Fail(2, "no slow poll");
            } else {
                trial::WaitForMoreSamples(1);
                std::this_thread::sleep_for(50ms);  // the thread waits between polls
            }
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) CheckForkedChild();
            trial::g_slowPoll = false;
            g_forkedChild = pid;
            break;
        }
        case ForkFrom::TorchCallback: {
            std::thread host([server] {
                int status = 1;
                server->ReportTorchModeStatus(&status);
            });
            host.join();
            break;
        }
        case ForkFrom::DataCallback:
            break;
    }
    if (g_forkedChild <= 0) return trial::Fail(2, "fork failed");
    if (const int child = trial::AwaitForkedChild(g_forkedChild)) return child;

    // The parent goes on as if nothing happened.
    if (!trial::WaitForMoreSamples(2))
        return trial::Fail(30, "the parent's link stopped delivering");
    server->StopColorSensorNCSLink();
    if (Peer::IsRunning()) return trial::Fail(31, "the parent's link did not stop");
    if (fake.enableCalls != 1 || fake.disableCalls != 1)
        return trial::Fail(32, "the parent enabled " + std::to_string(fake.enableCalls) +
                                   " and disabled " + std::to_string(fake.disableCalls));
    return 0;
}

const trial::Trial kForksWhileThePolls[] = {
    {"HostBetweenPolls", [] { return TrialFork(ForkFrom::HostBetweenPolls); }},
    {"HostDuringAPoll", [] { return TrialFork(ForkFrom::HostDuringAPoll); }},
    {"DataCallback", [] { return TrialFork(ForkFrom::DataCallback); }},
    {"TorchCallback", [] { return TrialFork(ForkFrom::TorchCallback); }},
};

using ForkWhileTheLinkPolls = trial::Trials;

TEST_P(ForkWhileTheLinkPolls, ChildSeesAStoppedManagerThatStartsAgainAndParentGoesOn) {
    RunIt();
}

INSTANTIATE_TEST_SUITE_P(From, ForkWhileTheLinkPolls, ::testing::ValuesIn(kForksWhileThePolls),
                         CaseName);

}  // namespace
