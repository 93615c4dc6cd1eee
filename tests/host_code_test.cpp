// Host code that forks, exits, reports or ends its thread at the worst moment: each scenario runs
// in a fresh child process under a watchdog, so a hang shows as a named overrun, not a stuck suite.

#include <android/log.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/build_kind.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/manager_peer.h"
#include "support/thread_lines.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using camcfg_test::ChildOptions;
using camcfg_test::ChildResult;
using Peer = CamColorSensorManagerTestPeer;

namespace {

using camcfg_test::kNoThreadInForkChild;
using camcfg_test::kUnderEmulator;
using camcfg_test::kUnderTsan;

// --- A camera stack whose operations run the scenario's hooks ---------------------------------

namespace stack {
std::function<void()> onGetData;
std::function<void()> onDisable;
std::atomic<int> getDataCalls{0};
std::atomic<int> enableCalls{0};
std::atomic<int> disableCalls{0};
std::atomic<std::thread::id> pollingThread{};

int32_t Enable() {
    pollingThread = std::this_thread::get_id();
    ++enableCalls;
    return 0;
}
int32_t Disable() {
    ++disableCalls;
    if (onDisable) onDisable();
    return 0;
}
int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    const int n = getDataCalls++;
    *primary = 1000 + static_cast<uint64_t>(n);
    *secondary = 7;
    if (onGetData) onGetData();
    return 0;
}
int32_t Entry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &Enable;
    entry->disableLink = &Disable;
    entry->getData = &GetData;
    return 0;
}
void* EntryAddress() {
    return reinterpret_cast<void*>(&Entry);
}
}  // namespace stack

std::atomic<int> samplesSeen{0};

// The host's order of use, up to a running link whose samples count in samplesSeen.
CamCustomCfgServer* Linked(std::function<void(void*)> dataCb = nullptr) {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = stack::EntryAddress();
    server->Init();
    server->RegisterColorSensorDataCb([dataCb](void* data) {
        ++samplesSeen;
        if (dataCb) dataCb(data);
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    return server;
}

bool OnPollingThread() {
    return stack::pollingThread.load() == std::this_thread::get_id();
}

// A link started with `start` delivers two samples before `stop` ends it.
template <typename Start, typename Stop>
bool LinkDelivers(Start start, Stop stop) {
    start();
    const bool delivered = WaitUntil([] { return samplesSeen.load() >= 2; });
    stop();
    return delivered;
}
bool ServerLinkDelivers(CamCustomCfgServer* server) {
    return LinkDelivers([server] { server->StartColorSensorNCSLink(kSupportedLinkType); },
                        [server] { server->StopColorSensorNCSLink(); });
}
bool ManagerLinkDelivers(CamColorSensorManager* manager) {
    return LinkDelivers([manager] { manager->EnableNCSLink(kSupportedLinkType); },
                        [manager] { manager->DisableNCSLink(); });
}

// getData reports a torch status (0 and 1 in turn) at every poll while `when` is set, with the
// manager's lock held.
void GetDataReportsTorchWhile(const std::atomic<bool>& when) {
    stack::onGetData = [&when] {
        static int status = 0;
        status = 1 - status;
        if (when) CamCustomCfgServer::GetInstance()->ReportTorchModeStatus(&status);
    };
}

// What a host thread reports through the server: a torch status, or a sample of its own.
void ReportAsAHost(CamCustomCfgServer* server, bool torch) {
    if (torch) {
        int status = 5;
        server->ReportTorchModeStatus(&status);
    } else {
        uint64_t sample[2] = {1, 2};
        server->ReportColorSensorData(sample);
    }
}

// The exported poll, from code whose locks the lock annotations cannot follow (the library
// refuses the call where it does not hold them).
void PollFromHostCode(CamColorSensorManager* manager) CAMCFG_TSA(no_thread_safety_analysis) {
    manager->ProcessCamColorSensorData();
}

// The child of a fork made inside a scenario: what it can do there, then its end. No thread is
// started (ThreadSanitizer does not support that after a multi-threaded fork).
[[noreturn]] void ForkedChildChecks() {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    int status = 3;
    server->ReportTorchModeStatus(&status);
    server->RegisterTorchModeStatusCb([](int*) {});
    server->StopColorSensorNCSLink();
    server->UnInit();
    camcfg_test::ExitChild(0);
}

// Forks and waits for the child under its own watchdog; false if the fork hung in the child.
bool ForkAndAwait() {
    const pid_t pid = fork();
    if (pid == 0) ForkedChildChecks();
    if (pid < 0) return false;
    return camcfg_test::AwaitChild(pid, ChildOptions("the grandchild").Timeout(20s)).Passed();
}

// Waits for `pid`, the child of a fork made in a scenario: 0 when it ended with 0, else `failure`,
// with what the child did on stderr.
int AwaitForked(pid_t pid, int failure) {
    if (pid < 0) return failure;
    const ChildResult r =
        camcfg_test::AwaitChild(pid, ChildOptions("the forked child").Timeout(20s));
    if (r.Passed()) return 0;
    std::ostringstream why;
    why << r;
    std::fprintf(stderr, "%s\n", why.str().c_str());
    return failure;
}

ChildResult Scenario(const char* name, const std::function<int()>& body) {
    return camcfg_test::RunForked(
        [&] {
            android_logger::Install(&android_logger::DiscardLine);
            return body();
        },
        ChildOptions(name).Timeout(60s));
}

// --- fork() and exit() never wait for host code -------------------------------------------------

TEST(ForkWithHostCode, ForkingThreadHoldsALockTheDataCallbackTakes) {
    const ChildResult r = Scenario("fork holding the data callback's lock", [] {
        static std::mutex hostLock;
        Linked([](void*) { std::lock_guard<std::mutex> lock(hostLock); });
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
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
    const ChildResult r = Scenario("host atfork handler", [] {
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
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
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
struct WaitedForCallback {
    const char* name;
    bool torch;  // the torch callback (else the data callback, by ReportColorSensorData)
    bool exits;  // exit() (else fork())
};

void PrintTo(const WaitedForCallback& c, std::ostream* os) {
    *os << c.name;
}

class HostCallbackWhilePollWaits : public ::testing::TestWithParam<WaitedForCallback> {};

TEST_P(HostCallbackWhilePollWaits, ForkOrExitReturns) {
    const WaitedForCallback c = GetParam();
    const ChildResult r = Scenario(c.name, [c] {
        static std::atomic<bool> hostInside{false};
        static std::atomic<bool> exits{false};
        exits = c.exits;
        static std::atomic<bool> called{false};
        const auto hostCallback = [] {
            // Once: the forked child's own report runs nested in this callback.
            if (OnPollingThread() || called.exchange(true)) return;
            hostInside = true;
            // The polling thread reaches this callback's turn meanwhile, holding its lock.
            std::this_thread::sleep_for(400ms);
            if (exits) std::exit(42);
            if (!ForkAndAwait()) camcfg_test::ExitChild(11);
        };
        CamCustomCfgServer* server = nullptr;
        if (c.torch) {
            GetDataReportsTorchWhile(hostInside);
            server = Linked();
            server->RegisterTorchModeStatusCb([hostCallback](int*) { hostCallback(); });
        } else {
            server = Linked([hostCallback](void*) { hostCallback(); });
        }
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
        std::thread([server, c] { ReportAsAHost(server, c.torch); }).join();
        server->StopColorSensorNCSLink();
        return 0;
    });
    EXPECT_TRUE(c.exits ? r.ExitedWith(42) : r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCallbackWhilePollWaits,
                         ::testing::Values(WaitedForCallback{"TorchCallbackForks", true, false},
                                           WaitedForCallback{"TorchCallbackExits", true, true},
                                           WaitedForCallback{"DataCallbackForks", false, false},
                                           WaitedForCallback{"DataCallbackExits", false, true}),
                         [](const ::testing::TestParamInfo<WaitedForCallback>& info) {
                             return info.param.name;
                         });

TEST(ForkWithHostCode, ChildFindsNoSlotLockedByAnotherThread) {
    const ChildResult r = Scenario("fork while a slot is busy", [] {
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
    const ChildResult r = Scenario("fork before any start", [] {
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->m_colorSensorEntryFunc = stack::EntryAddress();
        server->Init();
        server->RegisterColorSensorDataCb([](void*) { ++samplesSeen; });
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
        const int seen = samplesSeen;
        const bool delivered = WaitUntil([seen] { return samplesSeen.load() >= seen + 2; });
        manager->DisableNCSLink();
        if (!delivered) camcfg_test::ExitChild(24);
        if (stack::enableCalls != enables + 1) camcfg_test::ExitChild(25);
        camcfg_test::ExitChild(stack::disableCalls == disables + 2 ? 0 : 26);
    }).detach();
    WaitUntil([] { return starting.load(); });
    std::this_thread::sleep_for(100ms);  // the start waits for the lock that this poll holds
}

struct ForkingPoll {
    const char* name;
    bool nested;  // the child forks again, from the same callback, and the grandchild checks
};

void PrintTo(const ForkingPoll& c, std::ostream* os) {
    *os << c.name;
}

class ForkFromTheDataCallback : public ::testing::TestWithParam<ForkingPoll> {};

TEST_P(ForkFromTheDataCallback, ChildStartsOnlyOnceTheForkedPollHasEnded) {
    const ForkingPoll c = GetParam();
    const ChildResult r = Scenario(c.name, [c] {
        static std::atomic<bool> nested{false};
        static std::atomic<pid_t> child{0};
        nested = c.nested;
        CamCustomCfgServer* const server = Linked([](void*) {
            static std::atomic<bool> forked{false};
            if (!OnPollingThread() || forked.exchange(true)) return;
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid != 0) {
                child = pid;
                return;
            }
            if (kNoThreadInForkChild) camcfg_test::ExitChild(0);
            if (!nested) return CheckStartsInTheChildOfAForkingPoll();
            // The child's polling thread object was let go here: the grandchild finds it so.
            const pid_t grandchild = fork();
            if (grandchild == 0) return CheckStartsInTheChildOfAForkingPoll();
            camcfg_test::ExitChild(AwaitForked(grandchild, 30));
        });
        if (!WaitUntil([] { return child.load() != 0; })) return 10;
        const int forked = AwaitForked(child, 11);
        // The parent's link polls on.
        const int seen = samplesSeen;
        const bool delivered = WaitUntil([seen] { return samplesSeen.load() >= seen + 2; });
        server->StopColorSensorNCSLink();
        return forked != 0 ? forked : delivered ? 0 : 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkFromTheDataCallback,
                         ::testing::Values(ForkingPoll{"Once", false}, ForkingPoll{"Twice", true}),
                         [](const ::testing::TestParamInfo<ForkingPoll>& info) {
                             return info.param.name;
                         });

// A getData of another camera stack.
int32_t OtherGetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    *primary = 1;
    *secondary = 1;
    return 0;
}

// A fork while a host thread's entry function is part way through the table: in the child nobody
// finishes that call, so the table is as it was before it, and a new link polls with the old
// getData. The parent gets the entry function's table.
TEST(ForkWithHostCode, ChildHasTheTableAsBeforeAnEntryFunctionLeftHalfDone) {
    const ChildResult r = Scenario("fork during an entry function", [] {
        static std::atomic<bool> halfDone{false};
        static std::atomic<bool> finish{false};
        CamCustomCfgServer* const server = Linked();
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
        std::thread writer([] {
            CamColorSensorManager::GetInstance()->RegisterEntry(
                reinterpret_cast<void*>(+[](void* table) -> int32_t {
                    static_cast<ColorSensorEntry*>(table)->getData = &OtherGetData;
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
        const bool filled = Peer::Table().getData == &OtherGetData;
        server->StopColorSensorNCSLink();
        return forked != 0 ? forked : filled ? 0 : 13;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A fork after the library's destructors (from an atexit handler that runs after them): the fork
// handlers leave the destroyed classes alone, and both processes end.
TEST(ForkWithHostCode, ForkAfterTheDestructorsAtExit) {
    const ChildResult r = Scenario("fork after the destructors", [] {
        // Registered before either class exists, so it runs after both destructors.
        std::atexit([] {
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) camcfg_test::ExitChild(0);
            const int forked = AwaitForked(pid, 12);
            if (forked != 0) camcfg_test::ExitChild(forked);
        });
        Linked();
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
        std::exit(0);
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A worker pool made before the server (as a host's global would be) has a worker inside a
// callback when the process exits: the callable must outlive that call.
struct ExitDuringCall {
    const char* name;
    bool torch;
};

void PrintTo(const ExitDuringCall& c, std::ostream* os) {
    *os << c.name;
}

class ExitWhileAWorkerIsInside : public ::testing::TestWithParam<ExitDuringCall> {};

TEST_P(ExitWhileAWorkerIsInside, TheCallableOutlivesTheCall) {
    const ExitDuringCall c = GetParam();
    const ChildResult r = Scenario(c.name, [c] {
        struct Pool {
            std::thread worker;
            ~Pool() {
                if (worker.joinable()) worker.join();
            }
        };
        static Pool pool;  // made first, destroyed last
        struct Payload {
            int value = 7;
            ~Payload() { value = 0; }
        };
        static std::atomic<bool> inside{false};
        auto payload = std::make_shared<Payload>();
        const auto slowCall = [payload] {
            inside = true;
            std::this_thread::sleep_for(300ms);
            if (payload->value != 7) std::abort();  // the callable was destroyed under us
        };
        CamCustomCfgServer* const server = Linked([slowCall](void*) {
            if (!OnPollingThread()) slowCall();
        });
        server->RegisterTorchModeStatusCb([slowCall](int*) { slowCall(); });
        payload.reset();
        pool.worker = std::thread([server, c] { ReportAsAHost(server, c.torch); });
        if (!WaitUntil([] { return inside.load(); })) return 10;
        std::exit(0);
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitWhileAWorkerIsInside,
                         ::testing::Values(ExitDuringCall{"TorchCallback", true},
                                           ExitDuringCall{"DataCallback", false}),
                         [](const ::testing::TestParamInfo<ExitDuringCall>& info) {
                             return info.param.name;
                         });

TEST(ExitWithHostCode, ExitInDisableLinkWhileAHostThreadStops) {
    const ChildResult r = Scenario("exit in disableLink", [] {
        CamCustomCfgServer* const server = Linked();
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
        stack::onDisable = [] {
            std::this_thread::sleep_for(100ms);
            std::exit(42);
        };
        std::thread stopper([server] { server->StopColorSensorNCSLink(); });
        stopper.join();  // never returns: the process exits inside the join
        return 11;
    });
    EXPECT_TRUE(r.ExitedWith(42)) << r;
}

// A small client (stored inside std::function's own buffer) whose destructor calls the manager.
TEST(ExitWithHostCode, ReplacedClientWhoseDestructorCallsTheManager) {
    const ChildResult r = Scenario("client destructor calls the manager", [] {
        struct Client {
            bool armed = true;
            Client() = default;
            Client(const Client& other) = default;
            Client(Client&& other) noexcept : armed(other.armed) { other.armed = false; }
            ~Client() {
                if (armed) CamColorSensorManager::GetInstance()->DisableNCSLink();
            }
            void operator()(void*) const {}
        };
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterEntry(stack::EntryAddress());
        manager->RegisterClient(Client());
        manager->RegisterClient(Client());  // destroys the first
        manager->EnableNCSLink(kSupportedLinkType);
        manager->UnInit();  // destroys the second, which stops the link again
        return stack::disableCalls.load() == 1 ? 0 : 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// exit() inside the entry function, which runs with none of the manager's locks: the manager's
// destructor refuses nothing and stops the link as at any exit, whether a link never ran, ran
// and was stopped, or still polls (its disableLink then runs once, in the destructor's stop).
struct ExitInEntry {
    const char* name;
    bool linkRanBefore;   // a start came first
    bool linkStillPolls;  // and no stop after it
};

void PrintTo(const ExitInEntry& c, std::ostream* os) {
    *os << c.name;
}

class ExitInTheEntryFunction : public ::testing::TestWithParam<ExitInEntry> {};

TEST_P(ExitInTheEntryFunction, ManagersDestructorStopsTheLinkAndEnds) {
    const ExitInEntry c = GetParam();
    const ChildResult r = Scenario(c.name, [c] {
        __android_log_set_logger(&__android_log_stderr_logger);
        stack::onDisable = [] { std::fprintf(stderr, "disableLink called\n"); };
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterEntry(stack::EntryAddress());
        if (c.linkRanBefore) {
            manager->EnableNCSLink(kSupportedLinkType);
            if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return 10;
            if (!c.linkStillPolls) manager->DisableNCSLink();
        }
        std::fprintf(stderr, "exit in the entry function\n");
        manager->RegisterEntry(reinterpret_cast<void*>(+[](void*) -> int32_t { std::exit(0); }));
        return 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
    const size_t exitAt = r.out.find("exit in the entry function");
    ASSERT_NE(exitAt, std::string::npos) << r;
    const std::string atExit = r.out.substr(exitAt);
    EXPECT_EQ(atExit.find("called from"), std::string::npos) << r;
    EXPECT_NE(atExit.find("UnInitInner: leva"), std::string::npos) << r;
    EXPECT_NE(atExit.find("~CamColorSensorManager: leav"), std::string::npos) << r;
    // The destructor's stop joined a polling thread only where one ran.
    EXPECT_EQ(atExit.find("StopEventLoopThread: leva") != std::string::npos, c.linkStillPolls) << r;
    const auto disables = [](const std::string& out) {
        int n = 0;
        for (size_t at = out.find("disableLink called"); at != std::string::npos;
             at = out.find("disableLink called", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(disables(atExit), c.linkStillPolls ? 1 : 0) << r;
    EXPECT_EQ(disables(r.out), c.linkRanBefore ? 1 : 0) << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitInTheEntryFunction,
                         ::testing::Values(ExitInEntry{"BeforeAnyStart", false, false},
                                           ExitInEntry{"AfterAStartAndAStop", true, false},
                                           ExitInEntry{"WhileTheLinkPolls", true, true}),
                         [](const ::testing::TestParamInfo<ExitInEntry>& info) {
                             return info.param.name;
                         });

// exit() while one host thread is inside a callback and another registers a new one in its slot,
// waiting for that call to end: once the library is closing the registration waits no more, and
// returns (also where the other slot was never registered).
struct SlotAtExit {
    const char* name;
    void (*registerBlocking)(CamCustomCfgServer*);  // a callable whose call never ends
    void (*report)(CamCustomCfgServer*);            // calls it on this thread
    void (*registerNew)(CamCustomCfgServer*);
    const char* enterLine;  // the registration's opening line
};

void PrintTo(const SlotAtExit& c, std::ostream* os) {
    *os << c.name;
}

std::atomic<bool> g_insideForever{false};
void InsideForever() {
    g_insideForever = true;
    for (;;)
        std::this_thread::sleep_for(10ms);  // until the process ends
}

const SlotAtExit kSlotsAtExit[] = {
    {"Torch",
     [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) { InsideForever(); }); },
     [](CamCustomCfgServer* s) {
         int status = 1;
         s->ReportTorchModeStatus(&status);
     },
     [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); },
     "RegisterTorchModeStatusCb: enter, line: 95"},
    {"Data",
     [](CamCustomCfgServer* s) { s->RegisterColorSensorDataCb([](void*) { InsideForever(); }); },
     [](CamCustomCfgServer* s) {
         ColorSensorSample sample{};
         s->ReportColorSensorData(&sample);
     },
     [](CamCustomCfgServer* s) { s->RegisterColorSensorDataCb([](void*) {}); },
     "RegisterColorSensorDataCb: enter, line: 83"},
};

class RegistrationAtExit : public ::testing::TestWithParam<SlotAtExit> {};

TEST_P(RegistrationAtExit, WaitingForACallReturnsAtExit) {
    static const SlotAtExit* c = nullptr;
    c = &GetParam();
    const ChildResult r = Scenario("registration at exit", [] {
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

INSTANTIATE_TEST_SUITE_P(Slots, RegistrationAtExit, ::testing::ValuesIn(kSlotsAtExit),
                         [](const ::testing::TestParamInfo<SlotAtExit>& info) {
                             return std::string(info.param.name);
                         });

// --- Reports, polls and stops done whole ---------------------------------------------------------

// A report in flight on another thread cannot undo the clear of a link start: the first status
// reported after the start reaches the callback (here a refused start, which clears as well).
TEST(WholeOperations, FirstTorchReportAfterAStartIsPassedOnWhateverOthersReport) {
    const ChildResult r = Scenario("torch memory against a reporter", [] {
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        static std::atomic<int> phase{0};
        static std::atomic<int> lastCallPhase{-1};
        server->RegisterTorchModeStatusCb([](int*) { lastCallPhase = phase.load(); });
        std::atomic<bool> done{false};
        std::thread other([&] {
            int one = 1;
            while (!done)
                server->ReportTorchModeStatus(&one);
        });
        int missed = 0;
        for (int i = 1; i <= 100000; ++i) {
            int one = 1;
            server->ReportTorchModeStatus(&one);
            phase = i;
            server->StartColorSensorNCSLink(kSupportedLinkType);  // no table: refused, cleared
            server->ReportTorchModeStatus(&one);
            if (lastCallPhase.load() != i) ++missed;
        }
        done = true;
        other.join();
        if (missed != 0) std::fprintf(stderr, "%d first reports after a start dropped\n", missed);
        return missed == 0 ? 0 : 10;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

TEST(WholeOperations, ExportedPollOffThePollingThreadIsRefused) {
    const ChildResult r = Scenario("exported poll from a host thread", [] {
        LogCapture log;
        static std::atomic<int> active{0};
        static std::atomic<int> overlaps{0};
        stack::onGetData = [] {
            if (active++ != 0) ++overlaps;
            std::this_thread::sleep_for(1ms);
            --active;
        };
        Linked();
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        for (int i = 0; i < 300; ++i)
            PollFromHostCode(manager);
        CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
        const int refusals =
            log.Count(ANDROID_LOG_ERROR, "CamColorSensorManager",
                      "ProcessCamColorSensorData: not called on the polling thread, ignored");
        if (refusals != 300) return 10;
        return overlaps.load() == 0 ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

#if defined(__GLIBCXX__)
// A cancellation that reaches UnInit while it joins acts only after UnInit has finished: the
// client is dropped, and both closing lines are written. The lines go to liblog's stderr logger,
// whose write is a cancellation point, as a device's log backend is.
TEST(WholeOperations, CancelledUnInitStillDropsTheClient) {
    const ChildResult r = Scenario("cancelled UnInit", [] {
        __android_log_set_logger(&__android_log_stderr_logger);
        CamCustomCfgServer* const server = Linked();
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
        stack::onDisable = [] { std::this_thread::sleep_for(600ms); };
        std::atomic<bool> returned{false};
        std::atomic<bool> started{false};
        pthread_t host{};
        std::thread t([&] {
            host = pthread_self();
            started = true;
            server->UnInit();
            returned = true;
            pthread_testcancel();
        });
        WaitUntil([&] { return started.load(); });
        std::this_thread::sleep_for(200ms);  // inside the join, while disableLink sleeps
        pthread_cancel(host);
        t.join();
        if (!returned) return 11;
        stack::onDisable = nullptr;
        const int seen = samplesSeen;
        server->StartColorSensorNCSLink(kSupportedLinkType);
        const int polls = stack::getDataCalls;
        WaitUntil([&] { return stack::getDataCalls.load() >= polls + 2; });
        server->StopColorSensorNCSLink();
        return samplesSeen.load() == seen ? 0 : 13;
    });
    EXPECT_TRUE(r.Passed()) << r;
    EXPECT_NE(r.out.find("StopEventLoopThread: leva"), std::string::npos) << r;
    EXPECT_NE(r.out.find("UnInitInner: leva"), std::string::npos) << r;
}

// pthread_exit inside the data callback ends the polling thread, and the link is still disabled,
// once.
TEST(WholeOperations, PollingThreadEndedInTheDataCallbackStillDisablesTheLink) {
    const ChildResult r = Scenario("pthread_exit in the data callback", [] {
        static std::atomic<bool> endIt{true};
        CamCustomCfgServer* const server = Linked([](void*) {
            if (endIt.exchange(false)) pthread_exit(nullptr);
        });
        if (!WaitUntil([] { return stack::disableCalls.load() == 1; })) return 10;
        server->StopColorSensorNCSLink();  // joins the ended thread at once
        if (stack::disableCalls != 1) return 11;
        server->StartColorSensorNCSLink(kSupportedLinkType);
        const int seen = samplesSeen;
        if (!WaitUntil([&] { return samplesSeen.load() > seen; })) return 12;
        server->StopColorSensorNCSLink();
        return stack::disableCalls == 2 && stack::enableCalls == 2 ? 0 : 13;
    });
    EXPECT_TRUE(r.Passed()) << r;
}
#endif

// The entry function gets the manager's own table: a camera stack that keeps the address and
// fills a slot later is polled through that slot.
TEST(WholeOperations, EntryFunctionGetsTheTableItself) {
    const ChildResult r = Scenario("entry table address", [] {
        static ColorSensorEntry* kept = nullptr;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++samplesSeen; });
        manager->RegisterEntry(reinterpret_cast<void*>(+[](void* table) -> int32_t {
            kept = static_cast<ColorSensorEntry*>(table);
            kept->enableLink = &stack::Enable;
            kept->disableLink = &stack::Disable;
            return 0;
        }));
        if (kept == nullptr) return 10;
        kept->getData = &stack::GetData;  // later, before the link starts
        return ManagerLinkDelivers(manager) ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A poll's getData reports a torch status (the manager's lock, then the torch turn) while the
// torch callback on a host thread calls a manager operation (the torch turn, then the manager's
// lock): the operation works, and the poll's report, which would wait for a callback whose thread
// waits for the poll, is dropped with its line, neither passed on nor remembered. Nothing waits
// for ever.
struct ManagerCallInTorch {
    const char* name;
    void (*call)(CamColorSensorManager*);
    bool pollsAfter;
};

void PrintTo(const ManagerCallInTorch& c, std::ostream* os) {
    *os << c.name;
}

const ManagerCallInTorch* g_managerCallInTorch = nullptr;
std::vector<LogLine> g_pollReportLines;  // written by the polling thread, read after the stop

class ManagerCallFromTheTorchCallback : public ::testing::TestWithParam<ManagerCallInTorch> {};

TEST_P(ManagerCallFromTheTorchCallback, WorksAndThePollsTorchReportIsDropped) {
    const ManagerCallInTorch c = GetParam();
    const ChildResult r = Scenario(c.name, [&c] {
        LogCapture log;
        static std::atomic<bool> hostInside{false};
        static std::atomic<bool> pollReporting{false};
        static std::mutex statusesMutex;
        static std::vector<int> statuses;  // guarded by statusesMutex
        g_managerCallInTorch = &c;
        // Once, while the host thread is inside the torch callback.
        stack::onGetData = [] {
            if (!hostInside || pollReporting.exchange(true)) return;
            g_pollReportLines = LogLinesWrittenDuring([] {
                int status = 9;
                CamCustomCfgServer::GetInstance()->ReportTorchModeStatus(&status);
            });
        };
        CamCustomCfgServer* const server = Linked();
        server->RegisterTorchModeStatusCb([](int* status) {
            {
                std::lock_guard<std::mutex> lock(statusesMutex);
                statuses.push_back(*status);
            }
            if (hostInside.exchange(true)) return;
            // The poll reports meanwhile, with the manager's lock held, and waits for this turn.
            WaitUntil([] { return pollReporting.load(); });
            std::this_thread::sleep_for(50ms);
            g_managerCallInTorch->call(CamColorSensorManager::GetInstance());
        });
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
        std::thread([server] { ReportAsAHost(server, /*torch=*/true); }).join();
        if (!pollReporting) return 11;
        if (Peer::IsRunning() != c.pollsAfter) return 12;
        // Only the host's 5 reached the callback and is remembered: a 5 again is not new, a 9 is.
        int five = 5;
        int nine = 9;
        server->ReportTorchModeStatus(&five);
        server->ReportTorchModeStatus(&nine);
        {
            std::lock_guard<std::mutex> lock(statusesMutex);
            if (statuses != std::vector<int>{5, 9}) return 13;
        }
        server->StopColorSensorNCSLink();

        const std::vector<std::string> expected = {
            "server  ReportTorchModeStatus: enter",
            "server  ReportTorchModeStatus: the torch callback runs on a thread that waits for "
            "this one, dropped",
            "server  ReportTorchModeStatus: leav",
        };
        if (Tagged(g_pollReportLines) != expected) return 14;
        if (g_pollReportLines[1].prio != ANDROID_LOG_ERROR) return 14;
        for (const LogLine& line : log.Lines()) {
            if (line.text.find("called from") != std::string::npos) return 15;
        }
        // The callback's call ended as the host's own start or stop did.
        const std::string leav = std::string(c.name) + ": leav";
        if (log.Count(ANDROID_LOG_INFO, "CamColorSensorManager", leav) != 2) return 16;
        return stack::enableCalls == 1 && stack::disableCalls == 1 ? 0 : 17;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ManagerCallFromTheTorchCallback,
    ::testing::Values(
        ManagerCallInTorch{"EnableNCSLink",
                           [](CamColorSensorManager* m) { m->EnableNCSLink(kSupportedLinkType); },
                           true},
        ManagerCallInTorch{"DisableNCSLink", [](CamColorSensorManager* m) { m->DisableNCSLink(); },
                           false}),
    [](const ::testing::TestParamInfo<ManagerCallInTorch>& info) { return info.param.name; });

// A control operation from inside the entry function (which runs with none of the manager's
// locks, while the link polls on) works as from any host thread, with its normal lines: a start
// polls with the table as written so far, a stop stops, a client replaces the client, UnInit
// stops and forgets the client. The entry function then ends, and the link stops as usual.
enum class ClientAfter { kServers, kEntryFunctions, kNone };

struct CallFromEntry {
    const char* name;
    void (*call)(CamColorSensorManager*);
    bool pollsBefore;                // the link polls when the entry function is called
    std::vector<std::string> lines;  // the manager's lines the call writes
    bool pollsAfter;
    ClientAfter client;
};

void PrintTo(const CallFromEntry& c, std::ostream* os) {
    *os << c.name;
}

const CallFromEntry* g_callFromEntry = nullptr;
std::vector<LogLine> g_linesFromEntry;  // written by the entry function, read after it
std::atomic<int> entryClientSamples{0};

class ControlCallFromTheEntryFunction : public ::testing::TestWithParam<CallFromEntry> {};

TEST_P(ControlCallFromTheEntryFunction, WorksWithItsNormalLines) {
    const CallFromEntry c = GetParam();
    const ChildResult r = Scenario(c.name, [&c] {
        LogCapture log;
        CamCustomCfgServer* const server = Linked();
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
        if (!c.pollsBefore) server->StopColorSensorNCSLink();
        g_callFromEntry = &c;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterEntry(reinterpret_cast<void*>(+[](void* table) -> int32_t {
            CamColorSensorManager* const m = CamColorSensorManager::GetInstance();
            g_linesFromEntry = LogLinesWrittenDuring([m] { g_callFromEntry->call(m); });
            return stack::Entry(table);
        }));
        if (Tagged(g_linesFromEntry) != c.lines) {
            for (const std::string& line : Tagged(g_linesFromEntry))
                std::fprintf(stderr, "written: %s\n", line.c_str());
            return 11;
        }
        for (const LogLine& line : log.Lines()) {
            if (line.text.find("called from") != std::string::npos) return 12;
        }
        if (Peer::IsRunning() != c.pollsAfter) return 13;
        if (Peer::HasClient() != (c.client != ClientAfter::kNone)) return 14;
        if (c.pollsAfter) {
            const int seen = samplesSeen;
            const int entrySeen = entryClientSamples;
            const int polls = stack::getDataCalls;
            if (!WaitUntil([polls] { return stack::getDataCalls.load() >= polls + 2; })) return 15;
            if (!WaitUntil([] { return Peer::IsRunning(); })) return 15;
            const bool toServer = c.client == ClientAfter::kServers;
            if ((samplesSeen > seen) != toServer) return 16;
            if ((entryClientSamples > entrySeen) != !toServer) return 16;
        }
        server->StopColorSensorNCSLink();
        if (Peer::IsRunning()) return 17;
        return stack::enableCalls == stack::disableCalls ? 0 : 18;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

const std::vector<std::string> kStopsThePollingThread = {
    "manager StopEventLoopThread: enter",
    "manager StopEventLoopThread: leva",
};

INSTANTIATE_TEST_SUITE_P(
    Operations, ControlCallFromTheEntryFunction,
    ::testing::Values(
        CallFromEntry{"EnableNCSLink",
                      [](CamColorSensorManager* m) { m->EnableNCSLink(kSupportedLinkType); },
                      false,
                      {"manager EnableNCSLink: enter", "manager StartEventLoopThread: enter",
                       "manager StartEventLoopThread: leva", "manager EnableNCSLink: leav"},
                      true,
                      ClientAfter::kServers},
        CallFromEntry{"DisableNCSLink",
                      [](CamColorSensorManager* m) { m->DisableNCSLink(); },
                      true,
                      {"manager DisableNCSLink: enter", "manager StopEventLoopThread: enter",
                       "manager StopEventLoopThread: leva", "manager DisableNCSLink: leav"},
                      false,
                      ClientAfter::kServers},
        CallFromEntry{"RegisterClient",
                      [](CamColorSensorManager* m) {
                          m->RegisterClient([](void*) { ++entryClientSamples; });
                      },
                      true,
                      {"manager RegisterClient: enter"},
                      true,
                      ClientAfter::kEntryFunctions},
        CallFromEntry{"UnInit",
                      [](CamColorSensorManager* m) { m->UnInit(); },
                      true,
                      {"manager UnInit: enter", "manager UnInitInner: enter",
                       "manager StopEventLoopThread: enter", "manager StopEventLoopThread: leva",
                       "manager UnInitInner: leva"},
                      false,
                      ClientAfter::kNone}),
    [](const ::testing::TestParamInfo<CallFromEntry>& info) { return info.param.name; });

// The client callback calls the exported poll: refused, so getData never runs inside a poll.
TEST(WholeOperations, PollFromTheClientCallbackIsRefused) {
    const ChildResult r = Scenario("poll from the client callback", [] {
        LogCapture log;
        static std::atomic<int> nestedFetches{0};
        CamCustomCfgServer* const server = Linked([](void*) {
            const int fetches = stack::getDataCalls;
            PollFromHostCode(CamColorSensorManager::GetInstance());
            if (stack::getDataCalls != fetches) ++nestedFetches;
        });
        if (!WaitUntil([] { return samplesSeen.load() >= 3; })) return 10;
        server->StopColorSensorNCSLink();
        const int refusals =
            log.Count(ANDROID_LOG_ERROR, "CamColorSensorManager",
                      "ProcessCamColorSensorData: called from the polling thread, ignored");
        if (refusals != samplesSeen) return 11;
        return nestedFetches == 0 ? 0 : 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// An entry function that registers another: both fill the one table, and both calls end.
TEST(WholeOperations, EntryFunctionThatRegistersAnotherGetsBothSlots) {
    const ChildResult r = Scenario("nested entry function", [] {
        LogCapture log;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++samplesSeen; });
        manager->RegisterEntry(reinterpret_cast<void*>(+[](void* table) -> int32_t {
            auto* entry = static_cast<ColorSensorEntry*>(table);
            entry->enableLink = &stack::Enable;
            entry->disableLink = &stack::Disable;
            CamColorSensorManager::GetInstance()->RegisterEntry(
                reinterpret_cast<void*>(+[](void* inner) -> int32_t {
                    static_cast<ColorSensorEntry*>(inner)->getData = &stack::GetData;
                    return 0;
                }));
            return 0;
        }));
        const ColorSensorEntry table = Peer::Table();
        if (table.enableLink != &stack::Enable || table.disableLink != &stack::Disable ||
            table.getData != &stack::GetData) {
            return 10;
        }
        if (log.Count(ANDROID_LOG_INFO, "CamColorSensorManager", "RegisterEntry: leav") != 2)
            return 11;
        return ManagerLinkDelivers(manager) ? 0 : 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// An empty client in place of one: the link polls on and nothing is delivered any more.
TEST(WholeOperations, EmptyClientReplacesTheClient) {
    const ChildResult r = Scenario("empty client", [] {
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterEntry(stack::EntryAddress());
        manager->RegisterClient([](void*) { ++samplesSeen; });
        manager->EnableNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 10;
        manager->RegisterClient(nullptr);
        const int seen = samplesSeen;
        const int polls = stack::getDataCalls;
        const bool polled = WaitUntil([polls] { return stack::getDataCalls.load() >= polls + 2; });
        manager->DisableNCSLink();
        if (!polled) return 11;
        return samplesSeen == seen ? 0 : 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// Every documented lock pair taken in its order, each at least once, in one process: under
// ThreadSanitizer (detect_deadlocks, halt_on_error) an inversion anywhere in the library, in this
// test or another, is reported as a potential deadlock.
TEST(LockOrder, EveryDocumentedPairInItsOrder) {
    const ChildResult r = Scenario("lock order", [] {
        // getData reports: manager lock -> torch turn -> torch slot, torch memory.
        static const std::atomic<bool> always{true};
        GetDataReportsTorchWhile(always);
        CamCustomCfgServer* const server = Linked();     // manager lock -> state lock (the start)
        server->RegisterTorchModeStatusCb([](int*) {});  // member mutex -> slot mutex
        // A delivery: manager lock -> gate -> data turn -> data slot.
        if (!WaitUntil([] { return samplesSeen.load() >= 3; })) return 10;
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

}  // namespace

// --- Forced unwinding in the entry function and the link operations ---------------------------

#if defined(__GLIBCXX__)
namespace {

// pthread_exit in the entry function, enableLink or disableLink ends only the thread it runs on:
// the process goes on, the call that ran it leaves the manager's lock free, and the link starts,
// polls and stops afterwards. (Swallowing the unwinding would abort the process.)
enum class ExitIn { EntryFunction, EnableLink, DisableLink };

struct UnwindCase {
    const char* name;
    ExitIn where;
};

void PrintTo(const UnwindCase& c, std::ostream* os) {
    *os << c.name;
}

namespace unwind {
std::atomic<ExitIn> where{ExitIn::EntryFunction};
std::atomic<bool> exitNext{true};
std::atomic<bool> exited{false};

void ExitHereIf(ExitIn here) {
    if (where != here || !exitNext.exchange(false)) return;
    exited = true;
    pthread_exit(nullptr);
}
int32_t Enable() {
    ExitHereIf(ExitIn::EnableLink);
    return stack::Enable();
}
int32_t Disable() {
    ExitHereIf(ExitIn::DisableLink);
    return stack::Disable();
}
int32_t Entry(void* table) {
    ExitHereIf(ExitIn::EntryFunction);
    stack::Entry(table);
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &Enable;
    entry->disableLink = &Disable;
    return 0;
}
void* RegisterOnAThread(void*) {
    CamColorSensorManager::GetInstance()->RegisterEntry(reinterpret_cast<void*>(&Entry));
    return nullptr;
}
}  // namespace unwind

class ForcedUnwindInHostCode : public ::testing::TestWithParam<UnwindCase> {};

TEST_P(ForcedUnwindInHostCode, EndsOnlyItsThreadAndTheLinkStillWorks) {
    const UnwindCase c = GetParam();
    const ChildResult r = Scenario(c.name, [c] {
        unwind::where = c.where;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++samplesSeen; });
        if (c.where == ExitIn::EntryFunction) {
            pthread_t host;
            if (pthread_create(&host, nullptr, &unwind::RegisterOnAThread, nullptr) != 0) return 9;
            pthread_join(host, nullptr);
        }
        manager->RegisterEntry(reinterpret_cast<void*>(&unwind::Entry));
        manager->EnableNCSLink(kSupportedLinkType);
        if (c.where == ExitIn::DisableLink) {
            if (!WaitUntil([] { return samplesSeen.load() >= 1; })) return 11;
            manager->DisableNCSLink();
        }
        if (!WaitUntil([] { return unwind::exited.load(); })) return 12;
        manager->DisableNCSLink();  // joins the ended thread
        const int seen = samplesSeen;
        manager->EnableNCSLink(kSupportedLinkType);
        if (!WaitUntil([&] { return samplesSeen.load() >= seen + 2; })) return 14;
        const int disables = stack::disableCalls;
        manager->DisableNCSLink();
        return stack::disableCalls == disables + 1 ? 0 : 15;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, ForcedUnwindInHostCode,
                         ::testing::Values(UnwindCase{"EntryFunction", ExitIn::EntryFunction},
                                           UnwindCase{"EnableLink", ExitIn::EnableLink},
                                           UnwindCase{"DisableLink", ExitIn::DisableLink}),
                         [](const ::testing::TestParamInfo<UnwindCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
#endif

// --- The child of a fork: stops that overlap, a start while the forked poller ends -------------

namespace {

bool AwaitTheForkedChild(pid_t pid) {
    return pid > 0 &&
           camcfg_test::AwaitChild(pid, ChildOptions("the forked child").Timeout(20s)).Passed();
}

// A fork while a second stop waits for the first stop's join: the child's manager keeps no waiter
// of the parent's, so in the child a start and then two overlapping stops return, each time.
TEST(ForkAndStops, ForkWhileASecondStopWaitsGivesAChildWhoseOverlappingStopsReturn) {
    const ChildResult r = Scenario("fork while a second stop waits", [] {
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
        const bool childPassed = AwaitTheForkedChild(pid);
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
    const ChildResult r = Scenario("start in the child of a fork in the data callback", [] {
        static std::atomic<int> calls{0};
        static std::atomic<pid_t> child{0};
        static std::atomic<int> enablesAtDisable{-1};
        Linked([](void*) {
            if (!OnPollingThread() || ++calls != 2) return;
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid != 0) {
                child = pid;
                return;
            }
            if (kNoThreadInForkChild) camcfg_test::ExitChild(0);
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
        const bool childPassed = AwaitTheForkedChild(child);
        CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
        return childPassed ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

}  // namespace

// --- The server's callables dropped at exit -----------------------------------------------------

namespace {

// At exit the server drops the host's callables as host code: a call from a dropped callable's
// destructor there works with its normal lines (the slots are already empty, so a report reaches
// no callback), except a registration, refused as from any replaced callable's destructor. The
// callable is destroyed once. A stop there reaches the manager, which the host got first and so
// still lives, and stops its link.
enum class DroppedSlot { kData, kTorch };

struct DroppedCall {
    const char* name;
    DroppedSlot slot;
    void (*call)(CamCustomCfgServer*);
    bool linkPolls;  // the host got the manager first and started the link
    // What the exiting thread writes from the end of main on, as Tagged gives it.
    std::vector<std::string> lines;
};

void PrintTo(const DroppedCall& c, std::ostream* os) {
    *os << c.name;
}

const DroppedCall* g_droppedCall = nullptr;
std::atomic<int> g_droppedDestructions{0};
std::atomic<std::thread::id> g_exitingThread{};
std::mutex g_exitLinesMutex;
std::vector<LogLine>* g_exitLines = nullptr;  // guarded by g_exitLinesMutex; never destroyed

// Held by the registered callable and its copies: calls the server when the last of them goes.
struct CallsOnDestruction {
    CallsOnDestruction() = default;
    CallsOnDestruction(const CallsOnDestruction&) = delete;
    CallsOnDestruction& operator=(const CallsOnDestruction&) = delete;
    ~CallsOnDestruction() {
        g_droppedDestructions++;
        g_droppedCall->call(CamCustomCfgServer::GetInstance());
    }
};

class ServerCallFromADroppedCallablesDestructor : public ::testing::TestWithParam<DroppedCall> {};

TEST_P(ServerCallFromADroppedCallablesDestructor, AtExitWorksUnlessItRegisters) {
    const DroppedCall c = GetParam();
    const ChildResult r = Scenario(c.name, [&c] {
        g_droppedCall = &c;
        // Registered before the singletons exist, so it runs after their destructors.
        std::atexit([] {
            std::vector<std::string> written;
            {
                std::lock_guard<std::mutex> lock(g_exitLinesMutex);
                written = Tagged(*g_exitLines);
            }
            int code = 0;
            if (written != g_droppedCall->lines) code = 20;
            if (g_droppedDestructions != 1) code = 21;
            if (g_droppedCall->linkPolls && stack::disableCalls != 1) code = 22;
            if (code != 0) {
                for (const std::string& line : written)
                    std::fprintf(stderr, "written at exit: %s\n", line.c_str());
                camcfg_test::ExitChild(code);
            }
        });
        static LogCapture* const log = new LogCapture;  // never destroyed: lines come at exit
        (void)log;
        g_exitLines = new std::vector<LogLine>;
        LogCapture::SetHook([](const LogLine& line) {
            if (std::this_thread::get_id() != g_exitingThread.load()) return;
            std::lock_guard<std::mutex> lock(g_exitLinesMutex);
            g_exitLines->push_back(line);
        });
        if (c.linkPolls) CamColorSensorManager::GetInstance();
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->m_colorSensorEntryFunc = stack::EntryAddress();
        if (c.linkPolls) {
            server->Init();
            server->StartColorSensorNCSLink(kSupportedLinkType);
            if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return 10;
        }
        if (c.slot == DroppedSlot::kData) {
            server->RegisterColorSensorDataCb(
                [token = std::make_shared<CallsOnDestruction>()](void*) {});
        } else {
            server->RegisterTorchModeStatusCb(
                [token = std::make_shared<CallsOnDestruction>()](int*) {});
        }
        if (g_droppedDestructions != 0) return 11;
        g_exitingThread = std::this_thread::get_id();
        std::exit(0);
        return 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

const std::vector<std::string> kManagersEnd = {
    "manager ~CamColorSensorManager: enter", "manager UnInitInner: enter",
    "manager StopEventLoopThread: enter",    "manager UnInitInner: leva",
    "manager ~CamColorSensorManager: leav",
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerCallFromADroppedCallablesDestructor,
    ::testing::Values(
        DroppedCall{
            "TorchSlotReportsTorch",
            DroppedSlot::kTorch,
            [](CamCustomCfgServer* s) {
                int status = 2;
                s->ReportTorchModeStatus(&status);
            },
            false,
            {"server  ReportTorchModeStatus: enter", "server  ReportTorchModeStatus: leav"}},
        DroppedCall{
            "DataSlotReportsData",
            DroppedSlot::kData,
            [](CamCustomCfgServer* s) {
                ColorSensorSample sample{};
                s->ReportColorSensorData(&sample);
            },
            false,
            {"server  ReportColorSensorData: enter", "server  ReportColorSensorData: leav"}},
        DroppedCall{"TorchSlotRegistersAgain",
                    DroppedSlot::kTorch,
                    [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); },
                    false,
                    {"server  RegisterTorchModeStatusCb: enter, line: 95",
                     "server  RegisterTorchModeStatusCb: called from the destructor of a replaced "
                     "callback, ignored"}},
        DroppedCall{"DataSlotRegistersTheOtherSlot",
                    DroppedSlot::kData,
                    [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); },
                    false,
                    {"server  RegisterTorchModeStatusCb: enter, line: 95",
                     "server  RegisterTorchModeStatusCb: called from the destructor of a replaced "
                     "callback, ignored"}},
        DroppedCall{"TorchSlotStopsTheLink", DroppedSlot::kTorch,
                    [](CamCustomCfgServer* s) { s->StopColorSensorNCSLink(); }, true,
                    [] {
                        std::vector<std::string> lines = {
                            "manager GetInstance: enter", "manager DisableNCSLink: enter",
                            "manager StopEventLoopThread: enter",
                            "manager StopEventLoopThread: leva", "manager DisableNCSLink: leav"};
                        lines.insert(lines.end(), kManagersEnd.begin(), kManagersEnd.end());
                        return lines;
                    }()}),
    [](const ::testing::TestParamInfo<DroppedCall>& info) { return info.param.name; });

}  // namespace
