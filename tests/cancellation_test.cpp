// Cancellation: an operation that a cancellation finds pending or that one reaches inside it is
// never left half done. Its log lines are cancellation points where the log backend writes (as
// liblog's does), so the scenarios here log through a backend that makes a system call for each
// line: the operation still completes, and the cancellation acts at the thread's next
// cancellation point after it. Each row runs in a fresh child process under a watchdog.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/child_process.h"
#include "support/manager_peer.h"
#include "support/scenario.h"
#include "support/scenario_stack.h"
#include "support/scenario_threads.h"
#include "support/wait.h"

// Where the C library cancels by unwinding the thread: glibc with libstdc++ (bionic has no
// pthread_cancel).
#if defined(__GLIBCXX__)

using namespace std::chrono_literals;
using camcfg_test::ChildResult;
using Peer = CamColorSensorManagerTestPeer;

namespace {

using scenario::Fail;
using scenario::Scenario;
using scenario::stack::Report;
using scenario::stack::Wired;
namespace stack = scenario::stack;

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
struct Stopping {
    const char* name;
    void (*call)();
    bool dropsTheClient;
};

void PrintTo(const Stopping& s, std::ostream* os) {
    *os << s.name;
}

// The manager, fetched before the cancellation (GetInstance writes a line of its own).
CamColorSensorManager* g_manager = nullptr;

const Stopping kStoppings[] = {
    {"StopColorSensorNCSLink", [] { CamCustomCfgServer::GetInstance()->StopColorSensorNCSLink(); },
     false},
    {"DisableNCSLink", [] { g_manager->DisableNCSLink(); }, false},
    {"StopEventLoopThread", [] { g_manager->StopEventLoopThread(); }, false},
    {"ServerUnInit", [] { CamCustomCfgServer::GetInstance()->UnInit(); }, true},
    {"ManagerUnInit", [] { g_manager->UnInit(); }, true},
    {"UnInitInner", [] { g_manager->UnInitInner(); }, true},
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
                         [](const ::testing::TestParamInfo<Stopping>& info) {
                             return std::string(info.param.name);
                         });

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
        static std::atomic<int> latest{0};
        struct Replaced {
            std::shared_ptr<int> token = std::make_shared<int>(0);
            void operator()(int*) const {
                latest = 1;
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
                    CamCustomCfgServer::GetInstance()->RegisterTorchModeStatusCb(
                        [](int*) { latest = 2; });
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
        if (latest != 2) return Fail(15, "the new callable did not take the slot");
        return scenario::ErrorLines() == 0 ? 0 : Fail(16, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

}  // namespace

#endif
