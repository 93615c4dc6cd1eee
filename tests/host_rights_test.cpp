// What an ordinary host may do and gets done: calls from inside the callbacks, from the
// destructor of a replaced callable and from the entry function, registrations that wait only for
// the calls they must, cancellations inside the library's waits, a host's own instances, and the
// entry function running beside the polls. Each scenario runs in a fresh child process under a
// watchdog, so a deadlock shows as a named overrun.

#include <android/log.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/child_process.h"
#include "support/manager_peer.h"
#include "support/scenario.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using camcfg_test::ChildOptions;
using camcfg_test::ChildResult;
using Peer = CamColorSensorManagerTestPeer;

namespace {

using scenario::ErrorTexts;
using scenario::Fail;
using scenario::Scenario;

int ErrorCount() {
    return scenario::ErrorLines();
}

// --- A camera stack of plain functions --------------------------------------------------------

namespace stack {
std::atomic<int> enableCalls{0};
std::atomic<int> disableCalls{0};
std::atomic<int> getDataCalls{0};
std::atomic<int> otherGetDataCalls{0};
std::atomic<bool> exitInEnable{false};
std::function<void()> onGetData;  // set before the link starts

int32_t Enable() {
    ++enableCalls;
    if (exitInEnable.exchange(false)) pthread_exit(nullptr);
    return 0;
}
int32_t Disable() {
    ++disableCalls;
    return 0;
}
int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    *primary = 1000 + static_cast<uint64_t>(getDataCalls++);
    *secondary = 7;
    if (onGetData) onGetData();
    return 0;
}
int32_t OtherGetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    ++otherGetDataCalls;
    *primary = 2;
    *secondary = 2;
    return 0;
}
int32_t Entry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &Enable;
    entry->disableLink = &Disable;
    entry->getData = &GetData;
    return 0;
}
void* Address(int32_t (*entry)(void*)) {
    return reinterpret_cast<void*>(entry);
}
}  // namespace stack

std::atomic<int> g_samples{0};
std::atomic<int> g_torchCalls{0};

// The server, wired to the stack, with a data callback that counts samples.
CamCustomCfgServer* Wired() {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = stack::Address(&stack::Entry);
    server->Init();
    server->RegisterColorSensorDataCb([](void*) { ++g_samples; });
    return server;
}

bool MoreSamples(int n) {
    const int from = g_samples.load();
    return WaitUntil([&] { return g_samples.load() >= from + n; });
}

void Report(CamCustomCfgServer* server, int value) {
    int status = value;
    server->ReportTorchModeStatus(&status);
}

// --- Calls from inside the callbacks and from a replaced callable's destructor ------------------

// One thing an ordinary host does from inside host code the library runs, and what must follow.
struct InsideCall {
    const char* name;
    int (*run)();
};

void PrintTo(const InsideCall& c, std::ostream* os) {
    *os << c.name;
}

using scenario::ActsWhenDestroyed;
using scenario::g_armed;
using scenario::g_onDestroy;

const InsideCall kInsideCalls[] = {
    {"TorchCallbackStopsTheLink",
     [] {
         CamCustomCfgServer* const server = Wired();
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(1)) return Fail(10, "no sample");
         server->RegisterTorchModeStatusCb([server](int*) { server->StopColorSensorNCSLink(); });
         std::thread([server] { Report(server, 1); }).join();
         if (Peer::IsRunning()) return Fail(11, "the link still runs");
         if (stack::disableCalls != 1) return Fail(12, "disableLink not called once");
         return ErrorCount() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"TorchCallbackStartsTheLink",
     [] {
         CamCustomCfgServer* const server = Wired();
         server->RegisterTorchModeStatusCb(
             [server](int*) { server->StartColorSensorNCSLink(kSupportedLinkType); });
         std::thread([server] { Report(server, 1); }).join();
         if (!MoreSamples(2)) return Fail(10, "no samples after the start");
         server->StopColorSensorNCSLink();
         return ErrorCount() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"TorchCallbackUnInits",
     [] {
         CamCustomCfgServer* const server = Wired();
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(1)) return Fail(10, "no sample");
         server->RegisterTorchModeStatusCb([server](int*) { server->UnInit(); });
         std::thread([server] { Report(server, 1); }).join();
         if (Peer::IsRunning()) return Fail(11, "the link still runs");
         if (Peer::HasClient()) return Fail(12, "the manager kept its client");
         return ErrorCount() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"TorchCallbackRegistersTheDataCallback",
     [] {
         static std::atomic<int> newSamples{0};
         CamCustomCfgServer* const server = Wired();
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(1)) return Fail(10, "no sample");
         server->RegisterTorchModeStatusCb(
             [server](int*) { server->RegisterColorSensorDataCb([](void*) { ++newSamples; }); });
         std::thread([server] { Report(server, 1); }).join();
         const int before = g_samples.load();
         if (!WaitUntil([] { return newSamples.load() >= 2; })) return Fail(11, "no new samples");
         server->StopColorSensorNCSLink();
         if (g_samples.load() != before) return Fail(12, "the replaced callback still called");
         return ErrorCount() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"DataCallbackReportsATorchStatus",
     [] {
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->m_colorSensorEntryFunc = stack::Address(&stack::Entry);
         server->Init();
         server->RegisterTorchModeStatusCb([](int*) { ++g_torchCalls; });
         // One change, then the same status twice. Counted after the report, and only the first
         // three samples report: the stop clears the torch memory before it waits for the poll in
         // progress, so a report of a later poll would rightly be passed on again.
         server->RegisterColorSensorDataCb([server](void*) {
             if (g_samples.load() < 3) Report(server, 1);
             ++g_samples;
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(3)) return Fail(10, "no samples");
         server->StopColorSensorNCSLink();
         if (g_torchCalls != 1) return Fail(11, "the torch callback not called exactly once");
         return ErrorCount() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"DataCallbackRegistersTheTorchCallback",
     [] {
         static std::atomic<int> newTorchCalls{0};
         static std::atomic<bool> done{false};
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->m_colorSensorEntryFunc = stack::Address(&stack::Entry);
         server->Init();
         server->RegisterTorchModeStatusCb([](int*) { ++g_torchCalls; });
         server->RegisterColorSensorDataCb([server](void*) {
             ++g_samples;
             if (done.exchange(true)) return;
             server->RegisterTorchModeStatusCb([](int*) { ++newTorchCalls; });
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(2)) return Fail(10, "no samples");
         Report(server, 1);
         server->StopColorSensorNCSLink();
         if (newTorchCalls != 1 || g_torchCalls != 0) return Fail(11, "the report missed");
         return ErrorCount() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"ReplacedCallablesDestructorStopsTheLink",
     [] {
         CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
         server->m_colorSensorEntryFunc = stack::Address(&stack::Entry);
         server->Init();
         server->RegisterColorSensorDataCb(ActsWhenDestroyed{});
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!WaitUntil([] { return stack::getDataCalls.load() >= 2; })) return Fail(10, "no poll");
         g_onDestroy = [] { CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink(); };
         g_armed = true;
         server->RegisterColorSensorDataCb([](void*) { ++g_samples; });
         if (g_armed) return Fail(11, "the replaced callable was not destroyed");
         if (Peer::IsRunning()) return Fail(12, "the link still runs");
         if (stack::disableCalls != 1) return Fail(13, "disableLink not called once");
         return ErrorCount() == 0 ? 0 : Fail(14, "an ERROR line");
     }},
};

class FromInsideHostCode : public ::testing::TestWithParam<InsideCall> {};

TEST_P(FromInsideHostCode, WorksWithoutARefusal) {
    const InsideCall& c = GetParam();
    const ChildResult r = Scenario(c.name, c.run);
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Calls, FromInsideHostCode, ::testing::ValuesIn(kInsideCalls),
                         [](const ::testing::TestParamInfo<InsideCall>& info) {
                             return std::string(info.param.name);
                         });

// --- A registration destroys the replaced callable with the slot's mutex held -----------------

enum class Which { kData, kTorch };

void PrintTo(Which w, std::ostream* os) {
    *os << (w == Which::kData ? "data" : "torch");
}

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

void Register(CamCustomCfgServer* server, Which w) {
    if (w == Which::kData) {
        server->RegisterColorSensorDataCb([](void*) {});
    } else {
        server->RegisterTorchModeStatusCb([](int*) {});
    }
}

class ReplacedUnderTheSlotsMutex : public ::testing::TestWithParam<Which> {};

// A registration of the same slot that begins while the replaced callable's destructor runs
// returns only after that destructor has returned.
TEST_P(ReplacedUnderTheSlotsMutex, ASecondRegistrationWaitsForTheDestructor) {
    const Which w = GetParam();
    const ChildResult r = Scenario("registration during a replaced callable's destructor", [w] {
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        if (w == Which::kData) {
            server->RegisterColorSensorDataCb(SlowToDestroy<void*>{});
        } else {
            server->RegisterTorchModeStatusCb(SlowToDestroy<int*>{});
        }
        g_slowArmed = true;
        std::thread first([server, w] { Register(server, w); });
        if (!WaitUntil([] { return g_destructorBegan.load(); })) return Fail(10, "no destructor");
        Register(server, w);
        const bool ended = g_destructorEnded;
        first.join();
        return ended ? 0 : Fail(11, "the second registration returned during the destructor");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Slots, ReplacedUnderTheSlotsMutex,
                         ::testing::Values(Which::kData, Which::kTorch),
                         [](const ::testing::TestParamInfo<Which>& info) {
                             return std::string(info.param == Which::kData ? "Data" : "Torch");
                         });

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
        server = Wired();
        server->RegisterColorSensorDataCb([](void*) {
            ++g_samples;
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
            return torchCalls == 1 && ErrorCount() == 0 ? 0 : 20;
        });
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
        server = Wired();
        server->RegisterColorSensorDataCb([](void*) {
            ++g_samples;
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
        return ErrorCount() == 0 ? 0 : Fail(15, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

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

// --- A cancellation inside the library's waits -------------------------------------------------

#if !defined(__ANDROID__)
// A thread cancelled while a registration or a report waits for a torch callback that another
// thread runs: the wait is not cut short and does not end the process; the call completes and
// the cancellation acts after it.
struct CancelledWait {
    const char* name;
    void (*call)(CamCustomCfgServer*);
    // Nothing in the call after the wait is a cancellation point, so it returns; otherwise the
    // cancellation may act at its closing log line, with nothing left held.
    bool returns;
};

void PrintTo(const CancelledWait& c, std::ostream* os) {
    *os << c.name;
}

class CancelledWhileWaiting : public ::testing::TestWithParam<CancelledWait> {};

TEST_P(CancelledWhileWaiting, CompletesAndTheProcessGoesOn) {
    const CancelledWait c = GetParam();
    const ChildResult r = Scenario(c.name, [c] {
        static std::atomic<bool> inside{false};
        static std::atomic<bool> release{false};
        static std::atomic<bool> waiterReturned{false};
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->RegisterTorchModeStatusCb([](int*) {
            inside = true;
            WaitUntil([] { return release.load(); }, 30s);
        });
        std::thread holder([server] { Report(server, 1); });
        if (!WaitUntil([] { return inside.load(); })) return Fail(10, "no callback");
        static void (*call)(CamCustomCfgServer*) = nullptr;
        call = c.call;
        pthread_t waiter;
        if (pthread_create(
                &waiter, nullptr,
                [](void* s) -> void* {
                    call(static_cast<CamCustomCfgServer*>(s));
                    waiterReturned = true;
                    for (;;)
                        pthread_testcancel();
                },
                server) != 0) {
            return Fail(11, "no thread");
        }
        std::this_thread::sleep_for(100ms);  // the waiter is inside the wait by now
        pthread_cancel(waiter);
        std::this_thread::sleep_for(100ms);
        release = true;
        holder.join();
        pthread_join(waiter, nullptr);
        if (c.returns && !waiterReturned) return Fail(12, "the call was cut short");
        // The server still works.
        Report(server, 5);
        return 0;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

const CancelledWait kCancelledWaits[] = {
    {"Registration", [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); },
     true},
    {"Report", [](CamCustomCfgServer* s) { Report(s, 2); }, false},
};

INSTANTIATE_TEST_SUITE_P(Waits, CancelledWhileWaiting, ::testing::ValuesIn(kCancelledWaits),
                         [](const ::testing::TestParamInfo<CancelledWait>& info) {
                             return std::string(info.param.name);
                         });
#endif

// --- A host's own instances ---------------------------------------------------------------------

// Destroying a server or manager the host made itself leaves the singletons working: every
// distinct report reaches the torch callback, every poll's sample is delivered, and a
// registration still waits for the call in progress. The host's own server has callbacks of its
// own.
TEST(OwnInstance, ItsEndLeavesTheSingletonsWorking) {
    const ChildResult r = Scenario("a host's own instances", [] {
        static std::atomic<int> ownTorchCalls{0};
        CamCustomCfgServer* const server = Wired();
        server->RegisterTorchModeStatusCb([](int*) { ++g_torchCalls; });
        {
            CamCustomCfgServer own;
            own.RegisterTorchModeStatusCb([](int*) { ++ownTorchCalls; });
            Report(&own, 3);
        }
        { CamColorSensorManager ownManager; }
        if (ownTorchCalls != 1) return Fail(10, "the own instance's callback missed its report");
        for (int n = 0; n < 900; ++n)
            Report(server, n);
        if (g_torchCalls != 900) return Fail(11, "reports lost after the own instance ended");
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return stack::getDataCalls.load() >= 5; })) return Fail(12, "no polls");
        server->StopColorSensorNCSLink();
        if (g_samples != stack::getDataCalls) return Fail(13, "a polled sample not delivered");
        return ErrorCount() == 0 ? 0 : Fail(14, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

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
class RegistrationAfterTheServersEnd : public ::testing::TestWithParam<Which> {};

TEST_P(RegistrationAfterTheServersEnd, ReturnsAndDestroysTheCallableItWasGiven) {
    const Which w = GetParam();
    const ChildResult r = Scenario("a registration after the server's end began", [w]() -> int {
        static std::atomic<bool> go{false};
        static std::atomic<bool> returned{false};
        static std::atomic<long> copiesKept{-1};  // of the callable the late registration got
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->RegisterColorSensorDataCb(ActsWhenDestroyed{});
        std::thread([server, w] {
            if (!WaitUntil([] { return go.load(); }, 30s)) return;
            const auto token = std::make_shared<int>(0);
            if (w == Which::kData) {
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
            if (ErrorCount() != 0) camcfg_test::ExitChild(23);
        };
        g_armed = true;
        std::exit(7);
    });
    EXPECT_TRUE(r.ExitedWith(7)) << r;
}

INSTANTIATE_TEST_SUITE_P(Slots, RegistrationAfterTheServersEnd,
                         ::testing::Values(Which::kData, Which::kTorch),
                         [](const ::testing::TestParamInfo<Which>& info) {
                             return std::string(info.param == Which::kData ? "Data" : "Torch");
                         });

// --- The entry function runs without the manager's lock -----------------------------------------

// A host thread's stop during the entry function returns; an entry function that waits for it
// (a camera stack that brings its sensor down before it fills the table again) ends.
TEST(EntryFunction, AStopFromAnotherThreadDuringItReturns) {
    const ChildResult r = Scenario("stop during the entry function", [] {
        static std::atomic<bool> stopped{false};
        static std::atomic<bool> sawTheStop{false};
        CamCustomCfgServer* const server = Wired();
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!MoreSamples(1)) return Fail(10, "no sample");
        static CamCustomCfgServer* s = server;
        std::thread stopper([] {
            std::this_thread::sleep_for(100ms);
            s->StopColorSensorNCSLink();
            stopped = true;
        });
        CamColorSensorManager::GetInstance()->RegisterEntry(
            stack::Address(+[](void* table) -> int32_t {
                sawTheStop = WaitUntil([] { return stopped.load(); }, 20s);
                return stack::Entry(table);
            }));
        stopper.join();
        if (!sawTheStop) return Fail(11, "the stop did not return during the entry function");
        return Peer::IsRunning() ? Fail(12, "the link still runs") : 0;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// An entry function that fills the table and then starts the link gets its samples.
TEST(EntryFunction, ItStartsTheLinkAndSamplesCome) {
    const ChildResult r = Scenario("the entry function starts the link", [] {
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->RegisterColorSensorDataCb([](void*) { ++g_samples; });
        server->m_colorSensorEntryFunc = stack::Address(+[](void* table) -> int32_t {
            stack::Entry(table);
            CamCustomCfgServer::GetInstance()->StartColorSensorNCSLink(kSupportedLinkType);
            return 0;
        });
        server->Init();
        if (!MoreSamples(2)) return Fail(10, "no samples");
        server->StopColorSensorNCSLink();
        if (stack::enableCalls != 1 || stack::disableCalls != 1) {
            return Fail(11, "enableLink and disableLink not once each");
        }
        return ErrorCount() == 0 ? 0 : Fail(12, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A second Init whose entry function takes 1.2 s while the link runs: polls go on with the table
// as it was (never a half-filled one), and the table it wrote is used once it returns.
TEST(EntryFunction, PollsGoOnWithTheOldTableMeanwhile) {
    const ChildResult r = Scenario("polls during a slow entry function", [] {
        static std::atomic<bool> inEntry{false};
        static std::atomic<int> samplesDuring{0};
        static std::atomic<int> otherDuring{0};
        CamCustomCfgServer* const server = Wired();
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!MoreSamples(1)) return Fail(10, "no sample");
        server->m_colorSensorEntryFunc = stack::Address(+[](void* table) -> int32_t {
            auto* entry = static_cast<ColorSensorEntry*>(table);
            entry->getData = &stack::OtherGetData;  // half of what it writes
            const int before = g_samples.load();
            inEntry = true;
            std::this_thread::sleep_for(1200ms);
            samplesDuring = g_samples.load() - before;
            otherDuring = stack::otherGetDataCalls.load();
            inEntry = false;
            return 0;
        });
        server->Init();
        if (samplesDuring < 1) return Fail(11, "no sample during the entry function");
        if (otherDuring != 0) return Fail(12, "a poll used the half-written table");
        if (!WaitUntil([] { return stack::otherGetDataCalls.load() >= 1; })) {
            return Fail(13, "the new table not used after the entry function");
        }
        server->StopColorSensorNCSLink();
        return ErrorCount() == 0 ? 0 : Fail(14, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// Concurrent RegisterEntry calls take turns, and one nested in an entry function runs within it:
// all return, and each keeps the slots the others wrote.
TEST(EntryFunction, ConcurrentAndNestedCallsKeepEachOthersSlots) {
    const ChildResult r = Scenario("concurrent and nested entry functions", [] {
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++g_samples; });
        auto fillsLink = +[](void* table) -> int32_t {
            auto* entry = static_cast<ColorSensorEntry*>(table);
            entry->enableLink = &stack::Enable;
            std::this_thread::sleep_for(200ms);
            CamColorSensorManager::GetInstance()->RegisterEntry(
                stack::Address(+[](void* inner) -> int32_t {
                    static_cast<ColorSensorEntry*>(inner)->disableLink = &stack::Disable;
                    return 0;
                }));
            return 0;
        };
        auto fillsData = +[](void* table) -> int32_t {
            static_cast<ColorSensorEntry*>(table)->getData = &stack::GetData;
            return 0;
        };
        std::thread other([manager, fillsData] {
            std::this_thread::sleep_for(50ms);
            manager->RegisterEntry(stack::Address(fillsData));
        });
        manager->RegisterEntry(stack::Address(fillsLink));
        other.join();
        const ColorSensorEntry table = Peer::Table();
        if (table.enableLink == nullptr || table.disableLink == nullptr ||
            table.getData == nullptr) {
            return Fail(10, "a slot was lost");
        }
        manager->EnableNCSLink(kSupportedLinkType);
        if (!MoreSamples(2)) return Fail(11, "no samples");
        manager->DisableNCSLink();
        return ErrorCount() == 0 ? 0 : Fail(12, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// fork() half way through the entry function: in the child the entry function goes on, so the
// table holds all it writes, and the child's link polls with it.
TEST(EntryFunction, AForkInsideItLeavesTheChildTheWholeTable) {
    const ChildResult r = Scenario("fork inside the entry function", [] {
        static pid_t child = -1;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++g_samples; });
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
            return status != 0 ? status : (ErrorCount() == 0 ? 0 : 22);
        });
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A RegisterEntry nested in the entry function whose own entry function writes a slot and then
// throws: its write is undone, the outer call's writes are kept, and the link works with them.
TEST(EntryFunction, ANestedOneThatThrowsLeavesTheOuterCallsSlots) {
    const ChildResult r = Scenario("nested throwing entry function", [] {
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++g_samples; });
        manager->RegisterEntry(stack::Address(+[](void* table) -> int32_t {
            stack::Entry(table);
            CamColorSensorManager::GetInstance()->RegisterEntry(
                stack::Address(+[](void* inner) -> int32_t {
                    static_cast<ColorSensorEntry*>(inner)->getData = &stack::OtherGetData;
                    throw std::runtime_error("camera stack");
                }));
            return 0;
        }));
        if (Peer::Table().getData != &stack::GetData) return Fail(10, "the nested write stayed");
        manager->EnableNCSLink(kSupportedLinkType);
        if (!MoreSamples(2)) return Fail(11, "no samples");
        manager->DisableNCSLink();
        if (stack::otherGetDataCalls != 0) return Fail(12, "the undone getData was called");
        const std::vector<std::string> errors = ErrorTexts();
        const std::string threw =
            "CamColorSensorManager: RegisterEntry: entry function threw, ignored";
        if (errors.size() != 1 || errors[0] != threw) return Fail(13, "other ERROR lines");
        return 0;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

#if defined(__GLIBCXX__)
// pthread_exit inside enableLink ends the polling thread (glibc with libstdc++ unwinds it):
// disableLink still follows, once, before the next start, so the two alternate.
TEST(EntryFunction, EnableAndDisableAlternateAfterAnExitInEnableLink) {
    const ChildResult r = Scenario("pthread_exit in enableLink", [] {
        CamCustomCfgServer* const server = Wired();
        stack::exitInEnable = true;
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return stack::enableCalls.load() == 1; })) return Fail(10, "no enable");
        server->StopColorSensorNCSLink();
        if (stack::disableCalls != 1)
            return Fail(11, "no disableLink after the exit in enableLink");
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!MoreSamples(1)) return Fail(12, "no sample after the restart");
        server->StopColorSensorNCSLink();
        if (stack::enableCalls != 2 || stack::disableCalls != 2) {
            return Fail(13, "enableLink and disableLink do not alternate");
        }
        return 0;
    });
    EXPECT_TRUE(r.Passed()) << r;
}
#endif

}  // namespace
