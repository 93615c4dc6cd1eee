// What a hostile or unlucky host does to the library: exit while another thread starts the link,
// create the manager before the server and exit during a delivery, fork while the link polls,
// call back from the destructor of a replaced callable, end a thread inside a callback
// (pthread_exit, cancellation), register two entry functions at once, call the exported Run
// from a host thread. What may crash, hang or abort runs in a trial: this test binary executed
// again in a fresh process (see main), under a watchdog that kills it when it overruns. Each
// suite runs the trials the table gives it; a trial that no suite runs fails a test of its own.

#include <android/log.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/build_kind.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/thread_lines.h"
#include "support/watchdog.h"

using Peer = CamColorSensorManagerTestPeer;
using namespace std::chrono_literals;

namespace {

// --- Trials: one scenario in a fresh process, under a watchdog -----------------------------------

constexpr const char* kTrialEnv = "CAMCFG_HOSTILE_TRIAL";

using camcfg_test::kUnderEmulator;
using camcfg_test::kUnderTsan;

using camcfg_test::ChildOptions;
using camcfg_test::ChildResult;

// Runs the trial `name` in this test binary executed again, in a process group of its own.
ChildResult RunTrial(const std::string& name, std::chrono::milliseconds timeout = 60s) {
    return camcfg_test::RunSelf(
        {}, ChildOptions("trial " + name).Timeout(timeout).OwnProcessGroup().Env(kTrialEnv, name));
}

// --- What the trials share -----------------------------------------------------------------------

// Never destroyed: the library logs while the process exits.
LogCapture& Log() {
    static LogCapture* const log = new LogCapture;
    return *log;
}
SampleSink& Sink() {
    static SampleSink* const sink = new SampleSink;
    return *sink;
}

int Fail(int code, const std::string& why) {
    std::printf("trial failed (%d): %s\n", code, why.c_str());
    std::fflush(stdout);
    return code;
}

// A check made after every static destructor has run (see AfterStaticDestructors).
std::atomic<int (*)()> g_exitCheck{nullptr};
// Set in a forked child: it ends right after the static destructors, without the leak check,
// which cannot see what the parent's other threads held.
std::atomic<bool> g_inForkedChild{false};
// The status the trial's process exits with, as given to ExitTrial.
std::atomic<int> g_exitStatus{0};

// Every end of a trial's process, and of a child it forks, goes through here: an atexit handler
// cannot see the status given to exit, and AfterStaticDestructors must not turn it into 0.
[[noreturn]] void ExitTrial(int status) {
    g_exitStatus = status;
    std::exit(status);
}

// Registered before any singleton exists, so it runs after their destructors. A failed status
// stands; the exit check can only add a failure.
void AfterStaticDestructors() {
    int code = g_exitStatus;
    if (int (*check)() = g_exitCheck.load()) {
        if (code == 0) code = check();
    }
    std::fflush(stdout);
    if (code != 0 || g_inForkedChild) camcfg_test::ExitChild(code);
}

// The server wired to the fake camera stack, with the sample sink as its data callback.
CamCustomCfgServer* WireServer() {
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = FakeCameraStack::EntryAddress();
    server->Init();
    server->RegisterColorSensorDataCb(Sink().Callback());
    return server;
}

bool WaitForMoreSamples(size_t more) {
    const size_t target = Sink().Size() + more;
    return WaitUntil([&] { return Sink().Size() >= target; });
}

// Waits for the child `pid` (a fork of a trial) under its own watchdog; 0 when it ended with 0.
int AwaitForkedChild(pid_t pid) {
    const ChildResult r =
        camcfg_test::AwaitChild(pid, ChildOptions("the forked child").Timeout(30s));
    if (r.Passed()) return 0;
    std::ostringstream why;
    why << r;
    return Fail(40, why.str());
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
    return Log().Count(ANDROID_LOG_ERROR, kManagerTag, kStartRefusal);
}

// From the destructor's stop on (its disableLink), a host thread starts the link again and again,
// until a start is refused (a call after the destructor has finished would be the host's fault).
int TrialStartDuringTheManagersDestructor() {
    Log();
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
    if (!WaitUntil([] { return g_clientCalls >= 1; })) return Fail(2, "no sample");
    g_exitCheck = [] {
        // With libc++ the client is destroyed under the manager's lock, and the host thread's
        // start comes after the destructor.
        if (!WaitUntil([] { return StartRefusals() >= 1; })) return Fail(10, "no start refused");
        if (FakeCameraStack::Get().enableCalls != 1) return Fail(11, "a second polling thread");
        return 0;
    };
    g_slowClientDestructor = true;
    g_startWhenDisabled = true;
    ExitTrial(0);
}

#if defined(__GLIBCXX__)
// The host thread goes on starting after the destructor has finished, which works only where a
// destroyed std::mutex can still be locked (libstdc++'s destructor does nothing; libc++'s makes
// the next lock throw).
int TrialStartLoopWhileMainExits() {
    Log();
    CamCustomCfgServer* server = WireServer();
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (!WaitForMoreSamples(1)) return Fail(2, "no sample");
    std::thread([server] {
        for (;;)
            server->StartColorSensorNCSLink(kSupportedLinkType);
    }).detach();
    std::this_thread::sleep_for(5ms);
    ExitTrial(0);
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
            ExitTrial(0);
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
    const std::vector<LogLine> lines = Log().Lines();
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
    return Fail(12, "lines written at exit:" + got);
}

int TrialExitDuringDelivery(DeliveryExit variant) {
    g_deliveryExit = variant;
    Log();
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
        return Fail(2, "the callback did not exit");
    }
    if (variant.hostStaticBetween) {
        if (!WaitUntil([] { return g_dataCalls >= 3; })) return Fail(2, "no sample");
    } else {
        if (!WaitUntil([] { return g_inSlowCall.load(); })) return Fail(2, "no slow call");
        if (!variant.managerFirst) {
            g_exitMark = Log().Lines().size();
            g_exitCheck = &NothingNewLoggedAtExit;
        }
    }
    g_exiting = true;
    ExitTrial(0);
}

// --- 3. fork() while the link polls --------------------------------------------------------------

enum class ForkFrom { HostBetweenPolls, HostDuringAPoll, DataCallback, TorchCallback };

std::atomic<bool> g_slowPoll{false};
std::atomic<bool> g_inPoll{false};
std::atomic<int> g_forkDataCalls{0};
std::atomic<pid_t> g_forkedChild{0};

// In the child of a fork: the manager is stopped and keeps its table, link type and client; a
// stop returns at once, a start polls and delivers, and exit returns. When the torch callback
// forked, this runs inside it, where the operations work as on any host thread.
[[noreturn]] void CheckForkedChild() {
    g_inForkedChild = true;
    // ThreadSanitizer cannot follow the child of a fork with threads running (it reuses their
    // ids and crashes); under it, only the parent's side of the fork is checked.
    if (kUnderTsan) camcfg_test::ExitChild(0);
    g_slowPoll = false;
    FakeCameraStack& fake = FakeCameraStack::Get();
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    auto stop = [&] { server->StopColorSensorNCSLink(); };
    auto start = [&] { server->StartColorSensorNCSLink(kSupportedLinkType); };
    if (Peer::IsRunning()) ExitTrial(Fail(20, "the child's manager still runs"));
    if (Peer::LinkType() != kSupportedLinkType) ExitTrial(Fail(21, "link type lost"));
    if (!Peer::HasClient()) ExitTrial(Fail(22, "client lost"));
    const int enables = fake.enableCalls;
    const int disables = fake.disableCalls;
    stop();
    if (fake.disableCalls != disables) ExitTrial(Fail(23, "a stop of a stopped link ran disable"));
    if (kUnderEmulator) ExitTrial(0);  // no thread may start here (see kUnderEmulator)
    Log().Clear();
    start();
    if (!WaitForMoreSamples(2)) ExitTrial(Fail(24, "the child's new link delivers nothing"));
    if (Log().Count(ANDROID_LOG_ERROR, kManagerTag, "Run: called from the polling thread, ignored"))
        ExitTrial(Fail(25, "the child's polling thread refused itself"));
    if (fake.enableCalls != enables + 1) ExitTrial(Fail(26, "the child's start enabled no link"));
    stop();
    if (fake.disableCalls != disables + 1) ExitTrial(Fail(27, "the child's stop disabled nothing"));
    if (Peer::IsRunning()) ExitTrial(Fail(28, "the child's manager still runs after its stop"));
    ExitTrial(0);
}

// A data callback that forks on its third call; the child returns from the callback.
struct ForkingDataCallback {
    void operator()(void*) const {
        if (++g_forkDataCalls != 3) return;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (kUnderTsan) camcfg_test::ExitChild(0);  // see CheckForkedChild
            g_inForkedChild = true;
            g_exitCheck = [] {
                const FakeCameraStack& fake = FakeCameraStack::Get();
                if (fake.enableCalls != fake.disableCalls)
                    return Fail(29, "the child's polling thread did not switch the link off");
                return 0;
            };
            return;  // the child's poll goes on, and its polling thread then ends
        }
        g_forkedChild = pid;
    }
};

int TrialFork(ForkFrom from) {
    Log();
    FakeCameraStack& fake = FakeCameraStack::Get();
    fake.OnGetData([] {
        if (!g_slowPoll) return;
        g_inPoll = true;
        std::this_thread::sleep_for(300ms);
    });
    CamCustomCfgServer* server = WireServer();
    if (from == ForkFrom::DataCallback) server->RegisterColorSensorDataCb(ForkingDataCallback{});
    server->RegisterTorchModeStatusCb([](int*) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) CheckForkedChild();
        g_forkedChild = pid;
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (from == ForkFrom::DataCallback) {
        if (!WaitUntil([] { return g_forkedChild != 0; })) return Fail(2, "no fork");
        server->RegisterColorSensorDataCb(Sink().Callback());
    } else if (!WaitForMoreSamples(2)) {
        return Fail(2, "no sample");
    }

    switch (from) {
        case ForkFrom::HostBetweenPolls:
        case ForkFrom::HostDuringAPoll: {
            if (from == ForkFrom::HostDuringAPoll) {
                g_slowPoll = true;
                if (!WaitUntil([] { return g_inPoll.load(); })) return Fail(2, "no slow poll");
            } else {
                WaitForMoreSamples(1);
                std::this_thread::sleep_for(50ms);  // the thread waits between polls
            }
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) CheckForkedChild();
            g_slowPoll = false;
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
    if (g_forkedChild <= 0) return Fail(2, "fork failed");
    if (const int child = AwaitForkedChild(g_forkedChild)) return child;

    // The parent goes on as if nothing happened.
    if (!WaitForMoreSamples(2)) return Fail(30, "the parent's link stopped delivering");
    server->StopColorSensorNCSLink();
    if (Peer::IsRunning()) return Fail(31, "the parent's link did not stop");
    if (fake.enableCalls != 1 || fake.disableCalls != 1)
        return Fail(32, "the parent enabled " + std::to_string(fake.enableCalls) +
                            " and disabled " + std::to_string(fake.disableCalls));
    return 0;
}

// --- 4. Calls from the destructor of a replaced callable -----------------------------------------
//
// The destructor runs inside the registration, with the replaced slot's mutex held: a
// registration from there is refused (it would wait for that mutex, or hold both slots'), every
// other operation works with its normal lines. Either way the registration returns, the callable
// is destroyed once, and the link goes on as the call left it.

enum class Replaced { DataCallback, TorchCallback };
enum class Landing { BetweenPolls, DuringAPoll };  // DuringAPoll: while the polling thread fetches

// What the call from the destructor did, beside its lines.
enum class FromDestructor {
    kRefused,
    kSampleDelivered,   // to the data callback the registration just put in place
    kTorchPassedOn,     // likewise
    kEntryCalledAgain,  // Init
    kLinkStopped,
    kClientDropped,   // UnInit: the link stopped and the manager forgot its client
    kNothingVisible,  // a start of the running link
};

struct DestructorCall {
    const char* name;  // for the test name
    Replaced slot;     // which callback is replaced
    void (*call)(CamCustomCfgServer*);
    Landing landing;  // when the replacement lands
    FromDestructor effect;
    // What the registering thread writes, as Tagged gives it: the registration's line, then the
    // call's.
    std::vector<std::string> lines;
};

const DestructorCall* g_destructorCall = nullptr;
std::atomic<bool> g_callFromDestructor{false};
std::atomic<int> g_destructorCalls{0};
std::atomic<int> g_newTorchCalls{0};
// Calls of a callable that a refused registration from the destructor would have put in place.
std::atomic<int> g_refusedCallableCalls{0};
constexpr uint64_t kDestructorMarker = 0xD7;

// A callable whose destructor, once armed, calls the server.
template <typename Arg>
struct CallingOnDestruction {
    CallingOnDestruction() = default;
    CallingOnDestruction(const CallingOnDestruction&) = default;
    CallingOnDestruction& operator=(const CallingOnDestruction&) = default;
    ~CallingOnDestruction() {
        if (!g_callFromDestructor.exchange(false)) return;
        g_destructorCall->call(CamCustomCfgServer::GetInstance());
        g_destructorCalls++;
    }
    void operator()(Arg) const {}
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += "\n  " + line;
    return all;
}

int TrialCallFromReplacedCallable(const DestructorCall& c) {
    g_destructorCall = &c;
    Log();
    FakeCameraStack& fake = FakeCameraStack::Get();
    fake.OnGetData([] {
        if (!g_slowPoll) return;
        g_inPoll = true;
        std::this_thread::sleep_for(300ms);
    });
    CamCustomCfgServer* server = WireServer();
    if (c.slot == Replaced::DataCallback) {
        server->RegisterColorSensorDataCb(CallingOnDestruction<void*>{});
    } else {
        server->RegisterTorchModeStatusCb(CallingOnDestruction<int*>{});
    }
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (!WaitUntil([&] { return fake.getDataCalls >= 2; })) return Fail(2, "no poll");
    if (c.landing == Landing::DuringAPoll) {
        g_slowPoll = true;
        if (!WaitUntil([] { return g_inPoll.load(); })) return Fail(2, "no slow poll");
    }
    g_callFromDestructor = true;
    const std::vector<LogLine> lines = LogLinesWrittenDuring([&] {
        if (c.slot == Replaced::DataCallback) {
            server->RegisterColorSensorDataCb(Sink().Callback());
        } else {
            server->RegisterTorchModeStatusCb([](int*) { g_newTorchCalls++; });
        }
    });
    g_slowPoll = false;
    if (g_destructorCalls != 1) return Fail(13, "the replaced callable was not destroyed once");
    const std::vector<std::string> written = Tagged(lines);
    if (written != c.lines) return Fail(14, "the registering thread wrote:" + Joined(written));
    for (const LogLine& line : lines) {
        const bool refusal = line.text.find(", ignored") != std::string::npos;
        if (refusal != (line.prio == ANDROID_LOG_ERROR))
            return Fail(14, "priority of " + line.text);
    }

    // What the call did.
    const bool stopped =
        c.effect == FromDestructor::kLinkStopped || c.effect == FromDestructor::kClientDropped;
    if (Peer::IsRunning() == stopped)
        return Fail(15, stopped ? "the link runs" : "the link stopped");
    if (fake.disableCalls != (stopped ? 1 : 0)) return Fail(15, "disableLink calls");
    if (Peer::HasClient() != (c.effect != FromDestructor::kClientDropped))
        return Fail(15, "the manager's client");
    if (fake.entryCalls != (c.effect == FromDestructor::kEntryCalledAgain ? 2 : 1))
        return Fail(15, "entry function calls");
    const std::vector<ColorSensorSample> got = Sink().Samples();
    const auto marked = std::count_if(got.begin(), got.end(), [](const ColorSensorSample& s) {
        return s.primary == kDestructorMarker;
    });
    if (marked != (c.effect == FromDestructor::kSampleDelivered ? 1 : 0))
        return Fail(16, "the reported sample");
    if (g_newTorchCalls != (c.effect == FromDestructor::kTorchPassedOn ? 1 : 0))
        return Fail(16, "the reported torch status");

    // The link delivers to the data callback in place (again after a stop), a new torch status
    // reaches the torch callback in place, and what a refused registration offered gets nothing.
    if (stopped) {
        if (c.effect == FromDestructor::kClientDropped) server->Init();
        server->StartColorSensorNCSLink(kSupportedLinkType);
    }
    if (!WaitForMoreSamples(2)) return Fail(17, "the data callback gets nothing");
    const int torchCalls = g_newTorchCalls;
    int status = 7;
    server->ReportTorchModeStatus(&status);
    if (c.slot == Replaced::TorchCallback && g_newTorchCalls != torchCalls + 1)
        return Fail(17, "the new torch callback was not called");
    server->StopColorSensorNCSLink();
    if (g_refusedCallableCalls != 0) return Fail(18, "a refused registration took effect");
    if (fake.enableCalls != fake.disableCalls) return Fail(19, "enableLink and disableLink");
    return 0;
}

const std::vector<std::string> kDataRegistration = {
    "server  RegisterColorSensorDataCb: enter, line: 83"};
const std::vector<std::string> kTorchRegistration = {
    "server  RegisterTorchModeStatusCb: enter, line: 95"};

// `lines` after the registration's own.
std::vector<std::string> After(std::vector<std::string> registration,
                               const std::vector<std::string>& lines) {
    registration.insert(registration.end(), lines.begin(), lines.end());
    return registration;
}

const std::vector<std::string> kStopLines = {
    "manager GetInstance: enter",         "manager DisableNCSLink: enter",
    "manager StopEventLoopThread: enter", "manager StopEventLoopThread: leva",
    "manager DisableNCSLink: leav",
};

const DestructorCall kDestructorCalls[] = {
    {"DataSlotRegistersAgain", Replaced::DataCallback,
     [](CamCustomCfgServer* s) {
         s->RegisterColorSensorDataCb([](void*) { g_refusedCallableCalls++; });
     },
     Landing::BetweenPolls, FromDestructor::kRefused,
     After(kDataRegistration,
           {"server  RegisterColorSensorDataCb: enter, line: 83",
            "server  RegisterColorSensorDataCb: called from the destructor of a replaced "
            "callback, ignored"})},
    {"DataSlotRegistersTheTorchSlot", Replaced::DataCallback,
     [](CamCustomCfgServer* s) {
         s->RegisterTorchModeStatusCb([](int*) { g_refusedCallableCalls++; });
     },
     Landing::BetweenPolls, FromDestructor::kRefused,
     After(kDataRegistration,
           {"server  RegisterTorchModeStatusCb: enter, line: 95",
            "server  RegisterTorchModeStatusCb: called from the destructor of a replaced "
            "callback, ignored"})},
    {"DataSlotReportsData", Replaced::DataCallback,
     [](CamCustomCfgServer* s) {
         ColorSensorSample sample{};
         sample.primary = kDestructorMarker;
         s->ReportColorSensorData(&sample);
     },
     Landing::BetweenPolls, FromDestructor::kSampleDelivered,
     After(kDataRegistration,
           {"server  ReportColorSensorData: enter", "server  ReportColorSensorData: leav"})},
    {"DataSlotStartsTheLink", Replaced::DataCallback,
     [](CamCustomCfgServer* s) { s->StartColorSensorNCSLink(kSupportedLinkType); },
     Landing::BetweenPolls, FromDestructor::kNothingVisible,
     After(kDataRegistration,
           {"manager GetInstance: enter", "manager EnableNCSLink: enter",
            "manager StartEventLoopThread: enter", "manager EnableNCSLink: leav"})},
    {"DataSlotStopsTheLinkDuringAPoll", Replaced::DataCallback,
     [](CamCustomCfgServer* s) { s->StopColorSensorNCSLink(); }, Landing::DuringAPoll,
     FromDestructor::kLinkStopped, After(kDataRegistration, kStopLines)},
    {"DataSlotUnInitsDuringAPoll", Replaced::DataCallback,
     [](CamCustomCfgServer* s) { s->UnInit(); }, Landing::DuringAPoll,
     FromDestructor::kClientDropped,
     After(kDataRegistration,
           {"server  UnInit: enter", "manager GetInstance: enter", "manager UnInit: enter",
            "manager UnInitInner: enter", "manager StopEventLoopThread: enter",
            "manager StopEventLoopThread: leva", "manager UnInitInner: leva",
            "server  UnInit: leav"})},
    {"TorchSlotRegistersAgain", Replaced::TorchCallback,
     [](CamCustomCfgServer* s) {
         s->RegisterTorchModeStatusCb([](int*) { g_refusedCallableCalls++; });
     },
     Landing::BetweenPolls, FromDestructor::kRefused,
     After(kTorchRegistration,
           {"server  RegisterTorchModeStatusCb: enter, line: 95",
            "server  RegisterTorchModeStatusCb: called from the destructor of a replaced "
            "callback, ignored"})},
    {"TorchSlotReportsTorch", Replaced::TorchCallback,
     [](CamCustomCfgServer* s) {
         int status = 3;
         s->ReportTorchModeStatus(&status);
     },
     Landing::BetweenPolls, FromDestructor::kTorchPassedOn,
     After(kTorchRegistration,
           {"server  ReportTorchModeStatus: enter", "server  ReportTorchModeStatus: leav"})},
    {"TorchSlotStopsTheLink", Replaced::TorchCallback,
     [](CamCustomCfgServer* s) { s->StopColorSensorNCSLink(); }, Landing::BetweenPolls,
     FromDestructor::kLinkStopped, After(kTorchRegistration, kStopLines)},
    {"TorchSlotInits", Replaced::TorchCallback, [](CamCustomCfgServer* s) { s->Init(); },
     Landing::BetweenPolls, FromDestructor::kEntryCalledAgain,
     After(kTorchRegistration, {"server  Init: enter", "server  InitCamColorSensorManager: enter",
                                "manager GetInstance: enter", "manager RegisterClient: enter",
                                "manager RegisterEntry: enter", "manager RegisterEntry: leav",
                                "server  InitCamColorSensorManager: leav", "server  Init: leav"})},
};

// --- 5. Forced unwinding: pthread_exit and cancellation ------------------------------------------
//
// glibc ends a thread by unwinding its stack with a special exception. With libc++ on this
// platform the unwinder it loads cannot walk libc++abi's frames (a crash in any program, with or
// without this library), and Android's C library does not unwind at all; so these run with
// libstdc++ only.
#if defined(__GLIBCXX__)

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
    if (Peer::IsRunning()) return Fail(50, "the stop left the manager running");
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (!WaitForMoreSamples(2)) return Fail(51, "a new start delivers nothing");
    server->StopColorSensorNCSLink();
    if (Peer::IsRunning()) return Fail(52, "the second stop left the manager running");
    if (Log().Count(ANDROID_LOG_ERROR, kManagerTag, "Run: called from the polling thread, ignored"))
        return Fail(53, "the new polling thread refused itself");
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
    Log();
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
    CamCustomCfgServer* server = WireServer();
    SampleSink& sink = Sink();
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
    if (!WaitForMoreSamples(1)) return Fail(2, "no sample");

    switch (how) {
        case Unwind::ExitInDataCallback:
        case Unwind::ExitInGetData: {
            g_endThreadNext = true;
            if (!WaitUntil([] { return g_threadEnding.load(); }))
                return Fail(2, "the thread lives");
            std::this_thread::sleep_for(100ms);
            return CheckLinkRestarts(server);
        }
        case Unwind::ExitInTorchCallback:
        case Unwind::CancelInTorchCallback: {
            pthread_t host;
            if (::pthread_create(&host, nullptr, &ReportTorch, nullptr) != 0)
                return Fail(2, "thread");
            if (how == Unwind::CancelInTorchCallback) {
                if (!WaitUntil([] { return g_inTorchCallback.load(); })) return Fail(2, "no call");
                ::pthread_cancel(host);
            }
            void* result = nullptr;
            ::pthread_join(host, &result);
            if (how == Unwind::CancelInTorchCallback && result != PTHREAD_CANCELED)
                return Fail(54, "the host thread was not cancelled");
            // The torch slot is free again: a report reaches the callback, a registration returns.
            int status = 2;
            server->ReportTorchModeStatus(&status);
            if (g_torchCalls != 2) return Fail(55, "the torch callback is not called any more");
            server->RegisterTorchModeStatusCb([](int*) {});
            return CheckLinkRestarts(server);
        }
        case Unwind::CancelDuringAStopsJoin: {
            // disableLink takes its time: the stop waits in its join meanwhile.
            pthread_t host;
            if (::pthread_create(&host, nullptr, &StopTheLink, nullptr) != 0)
                return Fail(2, "thread");
            if (!WaitUntil([] { return Log().Count("StopEventLoopThread: enter") >= 1; }))
                return Fail(2, "no stop");
            std::this_thread::sleep_for(100ms);  // the stop joins the polling thread
            ::pthread_cancel(host);
            void* result = nullptr;
            ::pthread_join(host, &result);
            if (result != PTHREAD_CANCELED) return Fail(57, "the cancellation was lost");
            if (Peer::IsRunning()) return Fail(58, "the manager still runs");
            if (fake.enableCalls != 1 || fake.disableCalls != 1) return Fail(59, "link calls");
            return CheckLinkRestarts(server);
        }
    }
    return Fail(1, "unknown case");
}

#endif  // __GLIBCXX__

// --- The trial table -----------------------------------------------------------------------------

// One trial: `suite` is the key of the test suite that runs it (see TrialsOf), `name` its test's
// name there; the process runs "<suite>.<name>".
struct Trial {
    std::string suite;
    std::string name;
    std::function<int()> run;
    int rounds = 1;  // how many fresh processes the test runs it in, one after the other

    std::string Id() const { return suite + "." + name; }
};

void PrintTo(const Trial* t, std::ostream* os) {
    *os << t->Id();
}

const std::vector<Trial>& Trials() {
    static const auto* const trials = [] {
        auto* t = new std::vector<Trial>;
        auto add = [t](const char* suite, const std::string& name, std::function<int()> run,
                       int rounds = 1) {
            t->push_back(Trial{suite, name, std::move(run), rounds});
        };
        add("exit", "DuringTheManagersDestructor", &TrialStartDuringTheManagersDestructor);
#if defined(__GLIBCXX__)
        add("exit", "InALoopWhileMainExits", &TrialStartLoopWhileMainExits, 20);
#endif
        add("delivery", "ManagerFirstSlowCallback",
            [] { return TrialExitDuringDelivery(DeliveryExit().ManagerFirst()); });
        add("delivery", "ManagerFirstHostStaticBetween", [] {
            return TrialExitDuringDelivery(DeliveryExit().ManagerFirst().HostStaticBetween());
        });
        add("delivery", "ManagerFirstInsideCallback",
            [] { return TrialExitDuringDelivery(DeliveryExit().ManagerFirst().ExitInCallback()); });
        add("delivery", "ServerFirstSlowCallback",
            [] { return TrialExitDuringDelivery(DeliveryExit()); });
        add("delivery", "ServerFirstInsideCallback",
            [] { return TrialExitDuringDelivery(DeliveryExit().ExitInCallback()); });
        add("fork", "HostBetweenPolls", [] { return TrialFork(ForkFrom::HostBetweenPolls); });
        add("fork", "HostDuringAPoll", [] { return TrialFork(ForkFrom::HostDuringAPoll); });
        add("fork", "DataCallback", [] { return TrialFork(ForkFrom::DataCallback); });
        add("fork", "TorchCallback", [] { return TrialFork(ForkFrom::TorchCallback); });
        for (const DestructorCall& c : kDestructorCalls)
            add("destructor", c.name, [&c] { return TrialCallFromReplacedCallable(c); });
#if defined(__GLIBCXX__)
        add("unwind", "ExitInDataCallback", [] { return TrialUnwind(Unwind::ExitInDataCallback); });
        add("unwind", "ExitInGetdata", [] { return TrialUnwind(Unwind::ExitInGetData); });
        add("unwind", "ExitInTorchCallback",
            [] { return TrialUnwind(Unwind::ExitInTorchCallback); });
        add("unwind", "CancelInTorchCallback",
            [] { return TrialUnwind(Unwind::CancelInTorchCallback); });
        add("unwind", "CancelDuringAStopsJoin",
            [] { return TrialUnwind(Unwind::CancelDuringAStopsJoin); });
#endif
        return t;
    }();
    return *trials;
}

int RunTrialInThisProcess(const std::string& id) {
    std::atexit(&AfterStaticDestructors);
    for (const Trial& trial : Trials())
        if (trial.Id() == id) ExitTrial(trial.run());
    ExitTrial(Fail(1, "no trial named " + id));
}

// The suites that took their trials from the table, by key.
std::vector<std::string>& ClaimedSuites() {
    static std::vector<std::string> claimed;
    return claimed;
}

// The trials of the suite `suite`, for its instantiation; the suite is so known to run them.
std::vector<const Trial*> TrialsOf(const std::string& suite) {
    ClaimedSuites().push_back(suite);
    std::vector<const Trial*> trials;
    for (const Trial& t : Trials())
        if (t.suite == suite) trials.push_back(&t);
    return trials;
}

std::string TrialTestName(const ::testing::TestParamInfo<const Trial*>& info) {
    return info.param->name;
}

// A suite of trials: each test runs its trial in fresh processes, `rounds` times.
class TrialSuite : public ::testing::TestWithParam<const Trial*> {
protected:
    void RunItsTrial() {
        const Trial& trial = *GetParam();
        for (int round = 0; round < trial.rounds; ++round) {
            const ChildResult r = RunTrial(trial.Id());
            ASSERT_TRUE(r.Passed()) << "round " << round << ": " << r;
        }
    }
};

// --- The table and the suites agree --------------------------------------------------------------

TEST(HostileTrialTable, EveryTrialRunsInASuite) {
    ASSERT_FALSE(Trials().empty());
    const std::vector<std::string>& claimed = ClaimedSuites();
    for (const Trial& t : Trials())
        EXPECT_NE(std::find(claimed.begin(), claimed.end(), t.suite), claimed.end())
            << "trial " << t.Id() << " is in the table but no suite runs it";
}

TEST(HostileTrialTable, TrialNamesAreUnique) {
    std::vector<std::string> ids;
    for (const Trial& t : Trials())
        ids.push_back(t.Id());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// --- 1. Exit while another thread starts the link ------------------------------------------------

class HostileExitWhileStarting : public TrialSuite {};

TEST_P(HostileExitWhileStarting, StartIsRefusedOrTheExitEndsCleanly) {
    RunItsTrial();
}

INSTANTIATE_TEST_SUITE_P(Starts, HostileExitWhileStarting, ::testing::ValuesIn(TrialsOf("exit")),
                         &TrialTestName);

// --- 2. Exit during a delivery, in either creation order -----------------------------------------

class HostileExitDuringDelivery : public TrialSuite {};

TEST_P(HostileExitDuringDelivery, NoDeliveryReachesADestroyedServer) {
    RunItsTrial();
}

INSTANTIATE_TEST_SUITE_P(Orders, HostileExitDuringDelivery,
                         ::testing::ValuesIn(TrialsOf("delivery")), &TrialTestName);

// --- 3. fork() while the link polls --------------------------------------------------------------

class HostileFork : public TrialSuite {};

TEST_P(HostileFork, ChildSeesAStoppedManagerThatStartsAgainAndParentGoesOn) {
    RunItsTrial();
}

INSTANTIATE_TEST_SUITE_P(From, HostileFork, ::testing::ValuesIn(TrialsOf("fork")), &TrialTestName);

// --- 4. Calls from the destructor of a replaced callable -----------------------------------------

class HostileReplacedCallable : public TrialSuite {};

TEST_P(HostileReplacedCallable, DestructorsCallWorksOrIsRefusedAndTheRegistrationReturns) {
    RunItsTrial();
}

INSTANTIATE_TEST_SUITE_P(Calls, HostileReplacedCallable,
                         ::testing::ValuesIn(TrialsOf("destructor")), &TrialTestName);

// --- 5. Forced unwinding -------------------------------------------------------------------------

class HostileUnwind : public TrialSuite {};

TEST_P(HostileUnwind, ThreadEndsAndTheLibraryStaysUsable) {
    RunItsTrial();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileUnwind, ::testing::ValuesIn(TrialsOf("unwind")),
                         &TrialTestName);
// The table has these trials with libstdc++ only (see TrialUnwind).
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileUnwind);

// --- 6. Concurrent RegisterEntry calls -----------------------------------------------------------

namespace entry_race {

std::atomic<bool> aFilling{false};
std::atomic<bool> bCalledDuringA{false};
std::atomic<bool> polledDuringA{false};
std::atomic<bool> bCalled{false};
SampleSink* sink = nullptr;
LogCapture* record = nullptr;

constexpr uint64_t kOldPrimary = 1;
constexpr uint64_t kNewPrimary = 2;
constexpr uint64_t kHalfPrimary = 3;  // getData of a table only half filled

int32_t OldEnable() {
    return 0;
}
int32_t OldDisable() {
    return 0;
}
int32_t NewEnable() {
    return 0;
}
int32_t OldGetData(uint32_t*, uint64_t* primary, int32_t) {
    *primary = kOldPrimary;
    return 0;
}
int32_t NewGetData(uint32_t*, uint64_t* primary, int32_t) {
    *primary = kNewPrimary;
    return 0;
}
int32_t HalfGetData(uint32_t*, uint64_t* primary, int32_t) {
    *primary = kHalfPrimary;
    return 0;
}

int32_t EntryOld(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &OldEnable;
    entry->disableLink = &OldDisable;
    entry->getData = &OldGetData;
    return 0;
}

// Writes getData, then takes its time (two polls and more) before it writes enableLink and puts
// getData back: polls go on meanwhile, with the table as it was before the call, never with the
// half-written one. B enters RegisterEntry meanwhile and waits for its turn.
int32_t EntryA(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->getData = &HalfGetData;
    aFilling = true;
    const size_t before = sink->Size();
    polledDuringA = WaitUntil([&] { return sink->Size() >= before + 2; });
    WaitUntil([] { return record->Count("RegisterEntry: enter") >= 3; });  // old, A, B
    std::this_thread::sleep_for(100ms);  // B's entry function would run now, if it did not wait
    bCalledDuringA = bCalled.load();
    entry->getData = &OldGetData;
    entry->enableLink = &NewEnable;
    return 0;
}

// Writes only getData.
int32_t EntryB(void* table) {
    bCalled = true;
    static_cast<ColorSensorEntry*>(table)->getData = &NewGetData;
    return 0;
}

void* Address(ColorSensorEntryFunc entry) {
    void* address = nullptr;
    std::memcpy(&address, &entry, sizeof address);
    return address;
}

}  // namespace entry_race

using HostileManager = ManagerFixture;

TEST_F(HostileManager, ConcurrentRegisterEntryCallsKeepEachOthersSlots) {
    namespace er = entry_race;
    er::sink = &samples;
    er::record = &log;
    manager->RegisterClient(samples.Callback());
    manager->RegisterEntry(er::Address(&er::EntryOld));
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));

    std::thread a([&] { manager->RegisterEntry(er::Address(&er::EntryA)); });
    ASSERT_TRUE(WaitUntil([] { return er::aFilling.load(); }));
    std::thread b([&] { manager->RegisterEntry(er::Address(&er::EntryB)); });
    a.join();
    b.join();

    EXPECT_TRUE(er::polledDuringA) << "no poll ran while the entry function filled the table";
    EXPECT_FALSE(er::bCalledDuringA) << "the two entry functions ran at once";
    const ColorSensorEntry table = Peer::Table();
    EXPECT_EQ(table.enableLink, &er::NewEnable);
    EXPECT_EQ(table.disableLink, &er::OldDisable);
    EXPECT_EQ(table.getData, &er::NewGetData);
    const size_t before = samples.Size();
    ASSERT_TRUE(WaitForSamples(before + 2));
    EXPECT_EQ(samples.Samples().back().primary, er::kNewPrimary);
    for (const ColorSensorSample& s : samples.Samples())
        EXPECT_NE(s.primary, er::kHalfPrimary) << "a poll used a half-written table";
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kManagerTag, "RegisterEntry: leav"), 3);
}

// --- 7. The exported Run called from a host thread -----------------------------------------------

struct RunCase {
    const char* name;
    bool linked;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileRun : public ManagerFixture, public ::testing::WithParamInterface<RunCase> {};

TEST_P(HostileRun, FromAHostThreadIsRefusedAndReturnsAtOnce) {
    const bool linked = GetParam().linked;
    Ready();
    if (linked) {
        manager->EnableNCSLink(kSupportedLinkType);
        ASSERT_TRUE(WaitForSamples(1));
    }
    log.Clear();
    std::atomic<bool> returned{false};
    int result = -1;
    std::thread host([&] {
        result = manager->Run();
        returned = true;
    });
    const bool returnedAtOnce = WaitUntil([&] { return returned.load(); }, 5s);
    manager->StopEventLoopThread();  // also ends a host thread that became a second poller
    host.join();

    EXPECT_TRUE(returnedAtOnce);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(
        log.Count(ANDROID_LOG_ERROR, kManagerTag, "Run: not called on the polling thread, ignored"),
        1);
    EXPECT_EQ(log.Count("Run: enter"), 0);
    EXPECT_EQ(fake.enableCalls, linked ? 1 : 0);
    EXPECT_EQ(fake.disableCalls, linked ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(States, HostileRun,
                         ::testing::Values(RunCase{"WhileLinked", true},
                                           RunCase{"WhileStopped", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The polling thread's name -------------------------------------------------------------------

int ThreadsNamed(const std::string& name) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) ++count;
    }
    ::closedir(dir);
    return count;
}

TEST_F(HostileManager, PollingThreadIsNamedCamColorSensor) {
    ASSERT_EQ(ThreadsNamed("CamColorSensor"), 0);
    Ready();
    for (int link = 0; link < 2; ++link) {
        manager->EnableNCSLink(kSupportedLinkType);
        ASSERT_TRUE(WaitForSamples(samples.Size() + 1));
        EXPECT_EQ(ThreadsNamed("CamColorSensor"), 1);
        manager->DisableNCSLink();
        EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("CamColorSensor") == 0; }));
    }
}

}  // namespace

// Runs one trial when the environment names one (the test executed again by RunTrial), else the
// tests.
#if __has_include(<gtest_extras/IsolateMain.h>)
#include <gtest_extras/IsolateMain.h>
int main(int argc, char** argv, char** envp) {
    if (const char* trial = std::getenv(kTrialEnv)) return RunTrialInThisProcess(trial);
    return IsolateMain(argc, argv, envp);
}
#else
int main(int argc, char** argv) {
    if (const char* trial = std::getenv(kTrialEnv)) return RunTrialInThisProcess(trial);
    ::testing::InitGoogleTest(&argc, argv);
    camcfg_test::WatchEveryTest();
    return RUN_ALL_TESTS();
}
#endif
