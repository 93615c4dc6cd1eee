// A thread ended inside the library, by pthread_exit or a cancellation, where glibc unwinds it:
// in the entry function, enableLink, disableLink, getData, either callback, a stop's join and
// UnInit, an operation that a cancellation finds pending, a registration or a report that one
// reaches in its wait. The thread ends, nothing is left half done or held, and the library works
// on. Log lines are cancellation points where the log backend writes (as liblog's does), so the
// cancellation scenarios log through a backend that makes a system call for each line: the
// operation still completes, and the cancellation acts at the thread's next cancellation point
// after it. Each row runs in a fresh child process under a watchdog.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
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
using camcfg_test::ChildResult;

// Where the C library ends a thread by unwinding it: glibc with libstdc++ (bionic has no
// pthread_cancel and does not unwind).
#if defined(__GLIBCXX__)

using Peer = CamColorSensorManagerTestPeer;

namespace {

using namespace scenario;
using namespace scenario::stack;

// Records each line as the scenarios do, then writes it: a system call, so a cancellation point,
// as a log backend that writes to a file, a socket or the console is.
int g_sink = -1;
void WritingLine(int prio, const char* tag, const char* text) {
    scenario::RecordLine(prio, tag, text);
    if (g_sink >= 0) (void)!write(g_sink, text, std::strlen(text));
}

void InstallWritingLogger() {
    g_sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    android_logger::Install(&WritingLine);
}

// Runs `call` on a thread of its own whose cancellation is pending from the start, and waits for
// that thread: true if `call` returned (the cancellation then acts after it) and the thread ended
// cancelled.
bool CallWithACancellationPending(void (*call)()) {
    static void (*s_call)() = nullptr;
    static std::atomic<bool> returned{false};
    s_call = call;
    returned = false;
    pthread_t thread;
    if (pthread_create(
            &thread, nullptr,
            [](void*) -> void* {
                pthread_cancel(pthread_self());  // deferred: pending until a cancellation point
                s_call();
                returned = true;
                for (;;)
                    pthread_testcancel();
            },
            nullptr) != 0) {
        return false;
    }
    void* result = nullptr;
    pthread_join(thread, &result);
    return returned && result == PTHREAD_CANCELED;
}

// An operation that stops the link, and whether it drops the manager's client too.
struct StoppingData {
    void (*call)();
    bool dropsTheClient;
};
using Stopping = Row<StoppingData>;

// The manager, fetched before the cancellation (GetInstance writes a line of its own).
CamColorSensorManager* g_manager = nullptr;

const Stopping kStoppings[] = {
    {"StopColorSensorNCSLink",
     {[] { CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink(); }, false}},
    {"DisableNCSLink", {[] { g_manager->DisableNCSLink(); }, false}},
    {"StopEventLoopThread", {[] { g_manager->StopEventLoopThread(); }, false}},
    {"ServerUnInit", {[] { CamCustomCfgServer::GetInstance()->UnInit(); }, true}},
    {"ManagerUnInit", {[] { g_manager->UnInit(); }, true}},
    {"UnInitInner", {[] { g_manager->UnInitInner(); }, true}},
};

class CancellationPending : public ::testing::TestWithParam<Stopping> {};

// The stop is whole: the link stopped, disableLink called once, the client dropped where the
// operation drops it; and the library works on.
TEST_P(CancellationPending, TheStopCompletesAndTheCancellationActsAfterIt) {
    const Stopping s = GetParam();
    const ChildResult r = Scenario(s.name, [s] {
        InstallWritingLogger();
        g_manager = CamColorSensorManager::GetInstance();
        CamCustomCfgServer* const server = Wired();
        server->RegisterColorSensorDataCb([](void*) {});
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return Fail(10, "no poll");
        if (!CallWithACancellationPending(s.call)) return Fail(11, "the stop was cut short");
        if (Peer::IsRunning() || stack::disableCalls != 1) return Fail(12, "the link still runs");
        if (Peer::HasClient() == s.dropsTheClient) return Fail(13, "the client is not as it was");
        server->Init();
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return stack::enableCalls.load() == 2; })) {
            return Fail(14, "the link did not start again");
        }
        server->StopColorSensorNCSLink();
        return scenario::ErrorLines() == 0 ? 0 : Fail(15, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Operations, CancellationPending, ::testing::ValuesIn(kStoppings),
                         CaseName);

std::atomic<int> g_latestTorchCallable{0};

// The registration of the cancelled thread, in a frame that returns before the cancellation
// unwinds the thread: AddressSanitizer leaves the marks of a frame's ended temporaries on a stack
// that an unwinding leaves, and then trips over them itself when the thread ends.
__attribute__((noinline)) void RegisterInAFrameOfItsOwn() {
    CamCustomCfgServer::GetInstance()->RegisterTorchModeStatusCb(
        [](int*) { g_latestTorchCallable = 2; });
}

// A registration whose thread is cancelled while it waits for a call of the callable it replaces:
// the registration completes (the new callable takes the slot, the replaced one is destroyed once,
// whole), and the cancellation acts after it.
TEST(CancelledRegistration, CompletesAndDestroysTheReplacedCallableWhole) {
    const ChildResult r = Scenario("a registration cancelled in its wait", [] {
        InstallWritingLogger();
        static scenario::Gate inCall;
        static std::atomic<bool> armed{false};
        static std::atomic<int> destroyed{0};
        static std::atomic<bool> destructorEnded{false};
        struct Replaced {
            std::shared_ptr<int> token = std::make_shared<int>(0);
            void operator()(int*) const {
                g_latestTorchCallable = 1;
                if (armed.exchange(false)) inCall.Arrive();
            }
            ~Replaced() {
                if (!token || token.use_count() != 1) return;
                ++destroyed;
                // A log line inside the destructor: a cancellation point, were it not held off.
                CamCustomCfgServer::GetInstance()->ReportTorchModeStatus(nullptr);
                destructorEnded = true;
            }
        };
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        server->RegisterTorchModeStatusCb(Replaced{});
        armed = true;
        scenario::Worker holder([server] { Report(server, 1); });
        if (!inCall.Arrived()) return Fail(10, "no call in progress");
        static pthread_t registering;
        static std::atomic<bool> returned{false};
        if (pthread_create(
                &registering, nullptr,
                [](void*) -> void* {
                    RegisterInAFrameOfItsOwn();
                    returned = true;
                    for (;;)
                        pthread_testcancel();
                },
                nullptr) != 0) {
            return Fail(11, "no thread");
        }
        std::this_thread::sleep_for(100ms);  // it waits for the call by now
        pthread_cancel(registering);
        std::this_thread::sleep_for(50ms);
        inCall.Open();
        void* result = nullptr;
        pthread_join(registering, &result);
        if (!holder.Returns()) return Fail(12, "the report did not return");
        if (!returned || result != PTHREAD_CANCELED) return Fail(13, "cut short");
        if (destroyed != 1 || !destructorEnded) return Fail(14, "not destroyed once, whole");
        Report(server, 5);
        if (g_latestTorchCallable != 2) return Fail(15, "the new callable did not take the slot");
        return scenario::ErrorLines() == 0 ? 0 : Fail(16, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A cancellation that reaches UnInit while it joins acts only after UnInit has finished: the
// client is dropped, and both closing lines are written. The lines go to liblog's stderr logger,
// whose write is a cancellation point, as a device's log backend is.
TEST(WholeOperations, CancelledUnInitStillDropsTheClient) {
    const ChildResult r = QuietScenario("cancelled UnInit", [] {
        __android_log_set_logger(&__android_log_stderr_logger);
        CamCustomCfgServer* const server = Linked();
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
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
        const int seen = stack::samples;
        server->StartColorSensorNCSLink(kSupportedLinkType);
        const int polls = stack::getDataCalls;
        WaitUntil([&] { return stack::getDataCalls.load() >= polls + 2; });
        server->StopColorSensorNCSLink();
        return stack::samples.load() == seen ? 0 : 13;
    });
    EXPECT_TRUE(r.Passed()) << r;
    EXPECT_NE(r.out.find("StopEventLoopThread: leva"), std::string::npos) << r;
    EXPECT_NE(r.out.find("UnInitInner: leva"), std::string::npos) << r;
}

// pthread_exit inside the data callback ends the polling thread, and the link is still disabled,
// once.
TEST(WholeOperations, PollingThreadEndedInTheDataCallbackStillDisablesTheLink) {
    const ChildResult r = QuietScenario("pthread_exit in the data callback", [] {
        static std::atomic<bool> endIt{true};
        CamCustomCfgServer* const server = Linked([](void*) {
            if (endIt.exchange(false)) pthread_exit(nullptr);
        });
        if (!WaitUntil([] { return stack::disableCalls.load() == 1; })) return 10;
        server->StopColorSensorNCSLink();  // joins the ended thread at once
        if (stack::disableCalls != 1) return 11;
        server->StartColorSensorNCSLink(kSupportedLinkType);
        const int seen = stack::samples;
        if (!WaitUntil([&] { return stack::samples.load() > seen; })) return 12;
        server->StopColorSensorNCSLink();
        return stack::disableCalls == 2 && stack::enableCalls == 2 ? 0 : 13;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- Forced unwinding in the entry function and the link operations ---------------------------

// pthread_exit in the entry function, enableLink or disableLink ends only the thread it runs on:
// the process goes on, the call that ran it leaves the manager's lock free, and the link starts,
// polls and stops afterwards. (Swallowing the unwinding would abort the process.)
enum class ExitIn { EntryFunction, EnableLink, DisableLink };

struct UnwindCaseData {
    ExitIn where;
};
using UnwindCase = Row<UnwindCaseData>;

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
    const ChildResult r = QuietScenario(c.name, [c] {
        unwind::where = c.where;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++stack::samples; });
        if (c.where == ExitIn::EntryFunction) {
            pthread_t host;
            if (pthread_create(&host, nullptr, &unwind::RegisterOnAThread, nullptr) != 0) return 9;
            pthread_join(host, nullptr);
        }
        manager->RegisterEntry(reinterpret_cast<void*>(&unwind::Entry));
        manager->EnableNCSLink(kSupportedLinkType);
        if (c.where == ExitIn::DisableLink) {
            if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 11;
            manager->DisableNCSLink();
        }
        if (!WaitUntil([] { return unwind::exited.load(); })) return 12;
        manager->DisableNCSLink();  // joins the ended thread
        const int seen = stack::samples;
        manager->EnableNCSLink(kSupportedLinkType);
        if (!WaitUntil([&] { return stack::samples.load() >= seen + 2; })) return 14;
        const int disables = stack::disableCalls;
        manager->DisableNCSLink();
        return stack::disableCalls == disables + 1 ? 0 : 15;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, ForcedUnwindInHostCode,
                         ::testing::Values(UnwindCase{"EntryFunction", {ExitIn::EntryFunction}},
                                           UnwindCase{"EnableLink", {ExitIn::EnableLink}},
                                           UnwindCase{"DisableLink", {ExitIn::DisableLink}}),
                         CaseName);

// pthread_exit inside enableLink ends the polling thread (glibc with libstdc++ unwinds it):
// disableLink still follows, once, before the next start, so the two alternate.
TEST(EntryFunction, EnableAndDisableAlternateAfterAnExitInEnableLink) {
    const ChildResult r = Scenario("pthread_exit in enableLink", [] {
        CamCustomCfgServer* const server = WiredCounting();
        stack::onEnable = [] {
            static std::atomic<bool> exitNow{true};
            if (exitNow.exchange(false)) pthread_exit(nullptr);
        };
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

// --- 5. Forced unwinding: pthread_exit and cancellation ------------------------------------------
//
// glibc ends a thread by unwinding its stack with a special exception. With libc++ on this
// platform the unwinder it loads cannot walk libc++abi's frames (a crash in any program, with or
// without this library), and Android's C library does not unwind at all; so these run with
// libstdc++ only.

enum class Unwind {
    ExitInDataCallback,
    ExitInGetData,
    ExitInTorchCallback,
    CancelInTorchCallback,
    CancelDuringAStopsJoin
};

std::atomic<bool> g_endThreadNext{false};
std::atomic<bool> g_threadEnding{false};
std::atomic<bool> g_inTorchCallback{false};
std::atomic<int> g_torchCalls{0};

// Polls go on after a thread ended inside the library: a stop returns, a new start delivers.
int CheckLinkRestarts(CamCustomCfgServer* server) {
    server->StopColorSensorNCSLink();
    if (Peer::IsRunning()) return trial::Fail(50, "the stop left the manager running");
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (!trial::WaitForMoreSamples(2)) return trial::Fail(51, "a new start delivers nothing");
    server->StopColorSensorNCSLink();
    if (Peer::IsRunning()) return trial::Fail(52, "the second stop left the manager running");
    if (trial::Log().Count(ANDROID_LOG_ERROR, kManagerTag,
                           "Run: called from the polling thread, ignored"))
        return trial::Fail(53, "the new polling thread refused itself");
    return 0;
}

void* ReportTorch(void*) {
    int status = 1;
    CamCustomCfgServer::GetInstance()->ReportTorchModeStatus(&status);
    return nullptr;
}

void* StopTheLink(void*) {
    CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink();
    ::pthread_testcancel();
    return nullptr;
}

int TrialUnwind(Unwind how) {
    trial::Log();
    FakeCameraStack& fake = FakeCameraStack::Get();
    fake.OnGetData([how] {
        if (how == Unwind::ExitInGetData && g_endThreadNext.exchange(false)) {
            g_threadEnding = true;
            ::pthread_exit(nullptr);
        }
    });
    fake.OnDisable([how] {
        if (how == Unwind::CancelDuringAStopsJoin) std::this_thread::sleep_for(500ms);
    });
    CamCustomCfgServer* server = trial::WireServer();
    SampleSink& sink = trial::Sink();
    server->RegisterColorSensorDataCb([how, cb = sink.Callback()](void* data) {
        cb(data);
        if (how == Unwind::ExitInDataCallback && g_endThreadNext.exchange(false)) {
            g_threadEnding = true;
            ::pthread_exit(nullptr);
        }
    });
    server->RegisterTorchModeStatusCb([how](int*) {
        g_torchCalls++;
        if (g_torchCalls != 1) return;
        if (how == Unwind::ExitInTorchCallback) ::pthread_exit(nullptr);
        g_inTorchCallback = true;
        // Blocked until cancelled. (A cancellation inside a blocking call that ThreadSanitizer
        // intercepts, such as sleep, leaves its record of the thread's locks wrong.)
        for (;;) {
            ::pthread_testcancel();
            std::this_thread::yield();
        }
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (!trial::WaitForMoreSamples(1)) return trial::Fail(2, "no sample");

    switch (how) {
        case Unwind::ExitInDataCallback:
        case Unwind::ExitInGetData: {
            g_endThreadNext = true;
            if (!WaitUntil([] { return g_threadEnding.load(); }))
                return trial::Fail(2, "the thread lives");
            std::this_thread::sleep_for(100ms);
            return CheckLinkRestarts(server);
        }
        case Unwind::ExitInTorchCallback:
        case Unwind::CancelInTorchCallback: {
            pthread_t host;
            if (::pthread_create(&host, nullptr, &ReportTorch, nullptr) != 0)
                return trial::Fail(2, "thread");
            if (how == Unwind::CancelInTorchCallback) {
                if (!WaitUntil([] { return g_inTorchCallback.load(); }))
                    return trial::Fail(2, "no call");
                ::pthread_cancel(host);
            }
            void* result = nullptr;
            ::pthread_join(host, &result);
            if (how == Unwind::CancelInTorchCallback && result != PTHREAD_CANCELED)
                return trial::Fail(54, "the host thread was not cancelled");
            // The torch slot is free again: a report reaches the callback, a registration returns.
            int status = 2;
            server->ReportTorchModeStatus(&status);
            if (g_torchCalls != 2)
                return trial::Fail(55, "the torch callback is not called any more");
            server->RegisterTorchModeStatusCb([](int*) {});
            return CheckLinkRestarts(server);
        }
        case Unwind::CancelDuringAStopsJoin: {
            // disableLink takes its time: the stop waits in its join meanwhile.
            pthread_t host;
            if (::pthread_create(&host, nullptr, &StopTheLink, nullptr) != 0)
                return trial::Fail(2, "thread");
            if (!WaitUntil([] { return trial::Log().Count("StopEventLoopThread: enter") >= 1; }))
                return trial::Fail(2, "no stop");
            std::this_thread::sleep_for(100ms);  // the stop joins the polling thread
            ::pthread_cancel(host);
            void* result = nullptr;
            ::pthread_join(host, &result);
            if (result != PTHREAD_CANCELED) return trial::Fail(57, "the cancellation was lost");
            if (Peer::IsRunning()) return trial::Fail(58, "the manager still runs");
            if (fake.enableCalls != 1 || fake.disableCalls != 1)
                return trial::Fail(59, "link calls");
            return CheckLinkRestarts(server);
        }
    }
    return trial::Fail(1, "unknown case");
}

const trial::Trial kThreadsEndedInTheLibrary[] = {
    {"ExitInDataCallback", [] { return TrialUnwind(Unwind::ExitInDataCallback); }},
    {"ExitInGetdata", [] { return TrialUnwind(Unwind::ExitInGetData); }},
    {"ExitInTorchCallback", [] { return TrialUnwind(Unwind::ExitInTorchCallback); }},
    {"CancelInTorchCallback", [] { return TrialUnwind(Unwind::CancelInTorchCallback); }},
    {"CancelDuringAStopsJoin", [] { return TrialUnwind(Unwind::CancelDuringAStopsJoin); }},
};

using ThreadEndedInsideTheLibrary = trial::Trials;

TEST_P(ThreadEndedInsideTheLibrary, ThreadEndsAndTheLibraryStaysUsable) {
    RunIt();
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadEndedInsideTheLibrary,
                         ::testing::ValuesIn(kThreadsEndedInTheLibrary), CaseName);

}  // namespace

#endif

namespace {

using scenario::CaseName;
using scenario::Fail;
using scenario::Row;
using scenario::Scenario;
using scenario::stack::Report;

// --- A cancellation inside the library's waits -------------------------------------------------

#if !defined(__ANDROID__)
// A thread cancelled while a registration or a report waits for a torch callback that another
// thread runs: the wait is not cut short and does not end the process; the call completes and
// the cancellation acts after it.
struct CancelledWaitData {
    void (*call)(CamCustomCfgServer*);
    // Nothing in the call after the wait is a cancellation point, so it returns; otherwise the
    // cancellation may act at its closing log line, with nothing left held.
    bool returns;
};
using CancelledWait = Row<CancelledWaitData>;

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
    {"Registration",
     {[](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); }, true}},
    {"Report", {[](CamCustomCfgServer* s) { Report(s, 2); }, false}},
};

INSTANTIATE_TEST_SUITE_P(Waits, CancelledWhileWaiting, ::testing::ValuesIn(kCancelledWaits),
                         CaseName);
#endif

}  // namespace
