// Registrations: a registration of a slot waits for the replaced callable's destructor and for
// the call in progress only, never for the calls queued behind it; a registration from a
// replaced callable's destructor is refused, also after a destructor nested in it; the
// manager's client is replaced, by an empty one too, and a replaced client's destructor may call
// the manager. Each scenario runs in a fresh child process under a watchdog.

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

int g_sample = 0;  // what a host passes to ReportColorSensorData

// --- A registration destroys the replaced callable with the slot's mutex held -----------------

// A callable whose destructor, once armed, takes 300 ms and says when it began and ended.
std::atomic<bool> g_slowArmed{false};
std::atomic<bool> g_destructorBegan{false};
std::atomic<bool> g_destructorEnded{false};
template <typename Arg>
struct SlowToDestroy {
    SlowToDestroy() = default;
    SlowToDestroy(const SlowToDestroy&) = default;
    SlowToDestroy& operator=(const SlowToDestroy&) = default;
    ~SlowToDestroy() {
        if (!g_slowArmed.exchange(false)) return;
        g_destructorBegan = true;
        std::this_thread::sleep_for(300ms);
        g_destructorEnded = true;
    }
    void operator()(Arg) const {}
};

class ReplacedUnderTheSlotsMutex : public ::testing::TestWithParam<Slot> {};

// A registration of the same slot that begins while the replaced callable's destructor runs
// returns only after that destructor has returned.
TEST_P(ReplacedUnderTheSlotsMutex, ASecondRegistrationWaitsForTheDestructor) {
    const Slot w = GetParam();
    const ChildResult r = Scenario("registration during a replaced callable's destructor", [w] {
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        if (w == Slot::kData) {
            server->RegisterColorSensorDataCb(SlowToDestroy<void*>{});
        } else {
            server->RegisterTorchModeStatusCb(SlowToDestroy<int*>{});
        }
        g_slowArmed = true;
        std::thread first([server, w] { stack::RegisterEmpty(server, w); });
        if (!WaitUntil([] { return g_destructorBegan.load(); })) return Fail(10, "no destructor");
        stack::RegisterEmpty(server, w);
        const bool ended = g_destructorEnded;
        first.join();
        return ended ? 0 : Fail(11, "the second registration returned during the destructor");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Slots, ReplacedUnderTheSlotsMutex,
                         ::testing::Values(Slot::kData, Slot::kTorch), stack::SlotName);

// --- A registration waits only for the calls in progress when it swaps --------------------------

// Two threads report new statuses into a 300 ms torch callback without pause while a third
// registers a new one: each registration waits for at most the call in progress (300 ms), never
// for the reports that queue behind it, and the replaced callable is never called after the
// registration returned.
TEST(RegistrationWait, WaitsOnlyForTheCallInProgress) {
    const ChildResult r = Scenario("registration beside busy torch reports", [] {
        static std::atomic<bool> stop{false};
        static std::atomic<int> generation{0};  // of the registered callable
        static std::atomic<int> lateCalls{0};   // a callable called after its replacement
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        auto callable = [](int mine) {
            return [mine](int*) {
                if (generation.load() > mine) ++lateCalls;
                std::this_thread::sleep_for(300ms);
            };
        };
        server->RegisterTorchModeStatusCb(callable(0));
        std::vector<std::thread> reporters;
        for (int t = 0; t < 2; ++t) {
            reporters.emplace_back([server, t] {
                for (int n = 0; !stop; ++n)
                    Report(server, 2 * n + t);
            });
        }
        std::this_thread::sleep_for(100ms);
        std::chrono::milliseconds longest{0};
        for (int g = 1; g <= 5; ++g) {
            const auto begin = std::chrono::steady_clock::now();
            server->RegisterTorchModeStatusCb(callable(g));
            generation = g;  // from here on a call of an earlier one is late
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - begin));
        }
        stop = true;
        for (std::thread& t : reporters)
            t.join();
        std::printf("longest registration: %lld ms\n", static_cast<long long>(longest.count()));
        if (lateCalls != 0) return Fail(10, "a replaced callable was called after");
        // One call in progress takes 300 ms; the reports queued behind it must not count.
        return longest < ScaledBound(2000ms) ? 0
                                             : Fail(11, "a registration waited for later calls");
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

// A small client (stored inside std::function's own buffer) whose destructor calls the manager.
TEST(ExitWithHostCode, ReplacedClientWhoseDestructorCallsTheManager) {
    const ChildResult r = QuietScenario("client destructor calls the manager", [] {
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

// An empty client in place of one: the link polls on and nothing is delivered any more.
TEST(WholeOperations, EmptyClientReplacesTheClient) {
    const ChildResult r = QuietScenario("empty client", [] {
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterEntry(stack::EntryAddress());
        manager->RegisterClient([](void*) { ++stack::samples; });
        manager->EnableNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
        manager->RegisterClient(nullptr);
        const int seen = stack::samples;
        const int polls = stack::getDataCalls;
        const bool polled = WaitUntil([polls] { return stack::getDataCalls.load() >= polls + 2; });
        manager->DisableNCSLink();
        if (!polled) return 11;
        return stack::samples == seen ? 0 : 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

}  // namespace
