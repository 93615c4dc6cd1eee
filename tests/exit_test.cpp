// exit() while the library works: during a delivery in either creation order, while another
// thread starts the link or registers, with a worker inside a callback, inside disableLink and
// the entry function, and the calls a dropped callable's destructor makes at exit; nothing reaches
// a server whose destructor has begun. (Unloading with dlclose: unload_test.cpp.) Each scenario
// runs in a fresh child process under a watchdog, and ends through exit() as a host's does.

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

namespace {

using namespace scenario;
using namespace scenario::stack;

// A worker pool made before the server (as a host's global would be) has a worker inside a
// callback when the process exits: the callable must outlive that call.
struct ExitDuringCallData {
    bool torch;
};
using ExitDuringCall = Row<ExitDuringCallData>;

class ExitWhileAWorkerIsInside : public ::testing::TestWithParam<ExitDuringCall> {};

TEST_P(ExitWhileAWorkerIsInside, TheCallableOutlivesTheCall) {
    const ExitDuringCall c = GetParam();
    const ChildResult r = QuietScenario(c.name, [c] {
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
                         ::testing::Values(ExitDuringCall{"TorchCallback", {true}},
                                           ExitDuringCall{"DataCallback", {false}}),
                         CaseName);

TEST(ExitWithHostCode, ExitInDisableLinkWhileAHostThreadStops) {
    const ChildResult r = QuietScenario("exit in disableLink", [] {
        CamCustomCfgServer* const server = Linked();
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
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

// exit() inside the entry function, which runs with none of the manager's locks: the manager's
// destructor refuses nothing and stops the link as at any exit, whether a link never ran, ran
// and was stopped, or still polls (its disableLink then runs once, in the destructor's stop).
struct ExitInEntryData {
    bool linkRanBefore;   // a start came first
    bool linkStillPolls;  // and no stop after it
};
using ExitInEntry = Row<ExitInEntryData>;

class ExitInTheEntryFunction : public ::testing::TestWithParam<ExitInEntry> {};

TEST_P(ExitInTheEntryFunction, ManagersDestructorStopsTheLinkAndEnds) {
    const ExitInEntry c = GetParam();
    const ChildResult r = QuietScenario(c.name, [c] {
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
                         ::testing::Values(ExitInEntry{"BeforeAnyStart", {false, false}},
                                           ExitInEntry{"AfterAStartAndAStop", {true, false}},
                                           ExitInEntry{"WhileTheLinkPolls", {true, true}}),
                         CaseName);

// At exit the server drops the host's callables as host code: a call from a dropped callable's
// destructor there works with its normal lines (the slots are already empty, so a report reaches
// no callback), except a registration, refused as from any replaced callable's destructor. The
// callable is destroyed once. A stop there reaches the manager, which the host got first and so
// still lives, and stops its link.
enum class DroppedSlot { kData, kTorch };

struct DroppedCallData {
    DroppedSlot slot;
    void (*call)(CamCustomCfgServer*);
    bool linkPolls;  // the host got the manager first and started the link
    // What the exiting thread writes from the end of main on, as Tagged gives it.
    std::vector<std::string> lines;
};
using DroppedCall = Row<DroppedCallData>;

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
    const ChildResult r = QuietScenario(c.name, [&c] {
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
            {DroppedSlot::kTorch,
             [](CamCustomCfgServer* s) {
                 int status = 2;
                 s->ReportTorchModeStatus(&status);
             },
             false,
             {"server  ReportTorchModeStatus: enter", "server  ReportTorchModeStatus: leav"}}},
        DroppedCall{
            "DataSlotReportsData",
            {DroppedSlot::kData,
             [](CamCustomCfgServer* s) {
                 ColorSensorSample sample{};
                 s->ReportColorSensorData(&sample);
             },
             false,
             {"server  ReportColorSensorData: enter", "server  ReportColorSensorData: leav"}}},
        DroppedCall{"TorchSlotRegistersAgain",
                    {DroppedSlot::kTorch,
                     [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); },
                     false,
                     {"server  RegisterTorchModeStatusCb: enter, line: 95",
                      "server  RegisterTorchModeStatusCb: called from the destructor of a replaced "
                      "callback, ignored"}}},
        DroppedCall{"DataSlotRegistersTheOtherSlot",
                    {DroppedSlot::kData,
                     [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); },
                     false,
                     {"server  RegisterTorchModeStatusCb: enter, line: 95",
                      "server  RegisterTorchModeStatusCb: called from the destructor of a replaced "
                      "callback, ignored"}}},
        DroppedCall{
            "TorchSlotStopsTheLink",
            {DroppedSlot::kTorch, [](CamCustomCfgServer* s) { s->StopColorSensorNCSLink(); }, true,
             [] {
                 std::vector<std::string> lines = {
                     "manager GetInstance: enter", "manager DisableNCSLink: enter",
                     "manager StopEventLoopThread: enter", "manager StopEventLoopThread: leva",
                     "manager DisableNCSLink: leav"};
                 lines.insert(lines.end(), kManagersEnd.begin(), kManagersEnd.end());
                 return lines;
             }()}}),
    CaseName);

// exit() while another thread registers callbacks without pause: the server's destructor and
// the registrations share their locks, so ThreadSanitizer sees no race, and the process ends
// with its status.
TEST(OwnInstance, ExitWhileAnotherThreadRegisters) {
    const ChildResult r = camcfg_test::RunForked(
        [] {
            android_logger::Install(&android_logger::DiscardLine);
            CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
            static std::atomic<int> rounds{0};
            std::thread([server] {
                for (;;) {
                    server->RegisterColorSensorDataCb([](void*) {});
                    server->RegisterTorchModeStatusCb([](int*) {});
                    ++rounds;
                }
            }).detach();
            WaitUntil([] { return rounds.load() >= 100; });
            std::exit(7);
            return 0;
        },
        ChildOptions("exit beside registrations").Timeout(60s));
    EXPECT_TRUE(r.ExitedWith(7)) << r;
}

// exit() with a registration held back until the server's destructor has begun, so that the order
// is made rather than hoped for: the data callable that the destructor drops lets another thread
// register and waits until that registration has returned. A registration that comes after the
// destructor has begun leaves the instance alone: it returns without an ERROR line, having
// destroyed the callable it was given (none of its copies is kept), and the process ends with its
// status.
class RegistrationAfterTheServersEnd : public ::testing::TestWithParam<Slot> {};

TEST_P(RegistrationAfterTheServersEnd, ReturnsAndDestroysTheCallableItWasGiven) {
    const Slot w = GetParam();
    const ChildResult r = Scenario("a registration after the server's end began", [w]() -> int {
        static std::atomic<bool> go{false};
        static std::atomic<bool> returned{false};
        static std::atomic<long> copiesKept{-1};  // of the callable the late registration got
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->RegisterColorSensorDataCb(ActsWhenDestroyed{});
        std::thread([server, w] {
            if (!WaitUntil([] { return go.load(); }, 30s)) return;
            const auto token = std::make_shared<int>(0);
            if (w == Slot::kData) {
                server->RegisterColorSensorDataCb([token](void*) {});
            } else {
                server->RegisterTorchModeStatusCb([token](int*) {});
            }
            copiesKept = token.use_count() - 1;
            returned = true;
        }).detach();
        g_onDestroy = [] {  // inside the server's destructor, at exit
            go = true;
            if (!WaitUntil([] { return returned.load(); })) camcfg_test::ExitChild(20);
            if (copiesKept != 0) camcfg_test::ExitChild(21);
            const int registrations = scenario::LinesWith("RegisterColorSensorDataCb: enter") +
                                      scenario::LinesWith("RegisterTorchModeStatusCb: enter");
            if (registrations != 2) camcfg_test::ExitChild(22);  // the late one never came
            if (ErrorLines() != 0) camcfg_test::ExitChild(23);
        };
        g_armed = true;
        std::exit(7);
    });
    EXPECT_TRUE(r.ExitedWith(7)) << r;
}

INSTANTIATE_TEST_SUITE_P(Slots, RegistrationAfterTheServersEnd,
                         ::testing::Values(Slot::kData, Slot::kTorch), stack::SlotName);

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

// --- 1. A start while the manager is destroyed ---------------------------------------------------

std::atomic<bool> g_startWhenDisabled{false};
std::atomic<bool> g_slowClientDestructor{false};
std::atomic<int> g_clientCalls{0};

// A client whose destructor, once armed, takes its time: the manager's destructor destroys it
// after its own stop, and a start that comes meanwhile finds the manager stopped.
struct SlowToDestroyClient {
    SlowToDestroyClient() = default;
    SlowToDestroyClient(const SlowToDestroyClient&) = default;
    SlowToDestroyClient& operator=(const SlowToDestroyClient&) = default;
    ~SlowToDestroyClient() {
        if (g_slowClientDestructor.exchange(false)) std::this_thread::sleep_for(300ms);
    }
    void operator()(void*) const { g_clientCalls++; }
};

constexpr const char* kStartRefusal =
    "StartEventLoopThread: called during the manager's destruction, ignored";

int StartRefusals() {
    return trial::Log().Count(ANDROID_LOG_ERROR, kManagerTag, kStartRefusal);
}

// From the destructor's stop on (its disableLink), a host thread starts the link again and again,
// until a start is refused (a call after the destructor has finished would be the host's fault).
int TrialStartDuringTheManagersDestructor() {
    trial::Log();
    CamColorSensorManager* manager = CamColorSensorManager::GetInstance();
    FakeCameraStack::Get().OnDisable([manager] {
        if (!g_startWhenDisabled.exchange(false)) return;
        std::thread([manager] {
            while (StartRefusals() == 0)
                manager->EnableNCSLink(kSupportedLinkType);
        }).detach();
    });
    manager->RegisterClient(SlowToDestroyClient{});
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    manager->EnableNCSLink(kSupportedLinkType);
    if (!WaitUntil([] { return g_clientCalls >= 1; })) return trial::Fail(2, "no sample");
    trial::g_exitCheck = [] {
        // With libc++ the client is destroyed under the manager's lock, and the host thread's
        // start comes after the destructor.
        if (!WaitUntil([] { return StartRefusals() >= 1; }))
            return trial::Fail(10, "no start refused");
        if (FakeCameraStack::Get().enableCalls != 1)
            return trial::Fail(11, "a second polling thread");
        return 0;
    };
    g_slowClientDestructor = true;
    g_startWhenDisabled = true;
    trial::Exit(0);
}

#if defined(__GLIBCXX__)
// The host thread goes on starting after the destructor has finished, which works only where a
// destroyed std::mutex can still be locked (libstdc++'s destructor does nothing; libc++'s makes
// the next lock throw).
int TrialStartLoopWhileMainExits() {
    trial::Log();
    CamCustomCfgServer* server = trial::WireServer();
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (!trial::WaitForMoreSamples(1)) return trial::Fail(2, "no sample");
    std::thread([server] {
        for (;;)
            server->StartColorSensorNCSLink(kSupportedLinkType);
    }).detach();
    std::this_thread::sleep_for(5ms);
    trial::Exit(0);
}
#endif

// --- 2. Exit during a delivery, in either creation order -----------------------------------------

// Which exit: DeliveryExit().ManagerFirst().ExitInCallback(), say. By default the server comes
// first, nothing is built between, and main exits during a slow callback.
struct DeliveryExit {
    bool managerFirst = false;  // the host gets the manager before the server
    bool hostStaticBetween =
        false;                    // a host static with a slow destructor is built between the two
    bool exitInCallback = false;  // exit() from inside the data callback, else from main

    DeliveryExit& ManagerFirst() {
        managerFirst = true;
        return *this;
    }
    DeliveryExit& HostStaticBetween() {
        hostStaticBetween = true;
        return *this;
    }
    DeliveryExit& ExitInCallback() {
        exitInCallback = true;
        return *this;
    }
};

DeliveryExit g_deliveryExit{};
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_slotCallableDestroyed{false};
std::atomic<bool> g_inSlowCall{false};
std::atomic<int> g_dataCalls{0};

[[noreturn]] void LateCall(const char* what) {
    std::printf("trial failed (3): %s\n", what);
    std::fflush(stdout);
    camcfg_test::ExitChild(3);
}

// The host's data callback; it knows when the server destroyed it. The third sample is the one
// the exit meets: exit() from inside it, or a slow call during which main exits.
struct WatchedDataCallback {
    WatchedDataCallback() = default;
    WatchedDataCallback(const WatchedDataCallback&) = default;
    WatchedDataCallback& operator=(const WatchedDataCallback&) = default;
    ~WatchedDataCallback() {
        if (g_exiting) g_slotCallableDestroyed = true;
    }
    void operator()(void*) const {
        if (g_slotCallableDestroyed) LateCall("a delivery reached the destroyed server");
        if (++g_dataCalls != 3) return;
        if (g_deliveryExit.exitInCallback) {
            g_exiting = true;
            trial::Exit(0);
        }
        if (g_deliveryExit.hostStaticBetween) return;
        g_inSlowCall = true;
        std::this_thread::sleep_for(300ms);
        if (g_slotCallableDestroyed) LateCall("the callback was destroyed while it ran");
    }
};

// A host static whose destructor takes a while (three polls).
struct SlowToDestroy {
    ~SlowToDestroy() { std::this_thread::sleep_for(1s); }
};

std::atomic<size_t> g_exitMark{0};

// In the normal creation order the exit writes only the manager's destructor lines (and the end
// of the delivery in progress).
int NothingNewLoggedAtExit() {
    std::vector<std::string> texts;
    const std::vector<LogLine> lines = trial::Log().Lines();
    for (size_t i = g_exitMark; i < lines.size(); ++i)
        texts.push_back(lines[i].text);
    std::vector<std::string> expected = {"~CamColorSensorManager: enter",
                                         "UnInitInner: enter",
                                         "StopEventLoopThread: enter",
                                         "ReportColorSensorData: leav",
                                         "Run:  exit Run",
                                         "StopEventLoopThread: leva",
                                         "UnInitInner: leva",
                                         "~CamColorSensorManager: leav"};
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    if (texts == expected) return 0;
    std::string got;
    for (const std::string& t : texts)
        got += "\n  " + t;
    return trial::Fail(12, "lines written at exit:" + got);
}

int TrialExitDuringDelivery(DeliveryExit variant) {
    g_deliveryExit = variant;
    trial::Log();
    if (variant.managerFirst) CamColorSensorManager::GetInstance();
    if (variant.hostStaticBetween) {
        static SlowToDestroy slow;
        (void)slow;
    }
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = FakeCameraStack::EntryAddress();
    server->Init();
    server->RegisterColorSensorDataCb(WatchedDataCallback{});
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (variant.exitInCallback) {
        std::this_thread::sleep_for(20s);
        return trial::Fail(2, "the callback did not exit");
    }
    if (variant.hostStaticBetween) {
        if (!WaitUntil([] { return g_dataCalls >= 3; })) return trial::Fail(2, "no sample");
    } else {
        if (!WaitUntil([] { return g_inSlowCall.load(); })) return trial::Fail(2, "no slow call");
        if (!variant.managerFirst) {
            g_exitMark = trial::Log().Lines().size();
            trial::g_exitCheck = &NothingNewLoggedAtExit;
        }
    }
    g_exiting = true;
    trial::Exit(0);
}

const trial::Trial kExitsWhileStarting[] = {
    {"DuringTheManagersDestructor", &TrialStartDuringTheManagersDestructor},
#if defined(__GLIBCXX__)
    {"InALoopWhileMainExits", &TrialStartLoopWhileMainExits, 20},
#endif
};

using ExitWhileStarting = trial::Trials;

TEST_P(ExitWhileStarting, StartIsRefusedOrTheExitEndsCleanly) {
    RunIt();
}

INSTANTIATE_TEST_SUITE_P(Starts, ExitWhileStarting, ::testing::ValuesIn(kExitsWhileStarting),
                         CaseName);

const trial::Trial kExitsDuringADelivery[] = {
    {"ManagerFirstSlowCallback",
     [] { return TrialExitDuringDelivery(DeliveryExit().ManagerFirst()); }},
    {"ManagerFirstHostStaticBetween",
     [] { return TrialExitDuringDelivery(DeliveryExit().ManagerFirst().HostStaticBetween()); }},
    {"ManagerFirstInsideCallback",
     [] { return TrialExitDuringDelivery(DeliveryExit().ManagerFirst().ExitInCallback()); }},
    {"ServerFirstSlowCallback", [] { return TrialExitDuringDelivery(DeliveryExit()); }},
    {"ServerFirstInsideCallback",
     [] { return TrialExitDuringDelivery(DeliveryExit().ExitInCallback()); }},
};

using ExitDuringDelivery = trial::Trials;

TEST_P(ExitDuringDelivery, NoDeliveryReachesADestroyedServer) {
    RunIt();
}

INSTANTIATE_TEST_SUITE_P(Orders, ExitDuringDelivery, ::testing::ValuesIn(kExitsDuringADelivery),
                         CaseName);

}  // namespace
