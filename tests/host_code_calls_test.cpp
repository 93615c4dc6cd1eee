// Calls from inside host code the library runs: the operations from either callback and from a
// replaced callable's destructor (which work, but for registrations there), the manager's
// operations from the torch callback, the exported poll and Run off the polling thread (refused),
// and a host's own instances beside the singletons. Each scenario runs in a fresh child process
// under a watchdog.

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
#include "support/fixtures.h"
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

using namespace scenario;
using namespace scenario::stack;

std::atomic<int> g_torchCalls{0};

// The exported poll, from code whose locks the lock annotations cannot follow (the library
// refuses the call where it does not hold them).
void PollFromHostCode(CamColorSensorManager* manager) CAMCFG_TSA(no_thread_safety_analysis) {
    manager->ProcessCamColorSensorData();
}

// --- Calls from inside the callbacks and from a replaced callable's destructor ------------------

// One thing an ordinary host does from inside host code the library runs, and what must follow.
using scenario::ActsWhenDestroyed;
using scenario::g_armed;
using scenario::g_onDestroy;

const Case kInsideCalls[] = {
    {"TorchCallbackStopsTheLink",
     [] {
         CamCustomCfgServer* const server = WiredCounting();
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(1)) return Fail(10, "no sample");
         server->RegisterTorchModeStatusCb([server](int*) { server->StopColorSensorNCSLink(); });
         std::thread([server] { Report(server, 1); }).join();
         if (Peer::IsRunning()) return Fail(11, "the link still runs");
         if (stack::disableCalls != 1) return Fail(12, "disableLink not called once");
         return ErrorLines() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"TorchCallbackStartsTheLink",
     [] {
         CamCustomCfgServer* const server = WiredCounting();
         server->RegisterTorchModeStatusCb(
             [server](int*) { server->StartColorSensorNCSLink(kSupportedLinkType); });
         std::thread([server] { Report(server, 1); }).join();
         if (!MoreSamples(2)) return Fail(10, "no samples after the start");
         server->StopColorSensorNCSLink();
         return ErrorLines() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"TorchCallbackUnInits",
     [] {
         CamCustomCfgServer* const server = WiredCounting();
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(1)) return Fail(10, "no sample");
         server->RegisterTorchModeStatusCb([server](int*) { server->UnInit(); });
         std::thread([server] { Report(server, 1); }).join();
         if (Peer::IsRunning()) return Fail(11, "the link still runs");
         if (Peer::HasClient()) return Fail(12, "the manager kept its client");
         return ErrorLines() == 0 ? 0 : Fail(13, "an ERROR line");
     }},
    {"TorchCallbackRegistersTheDataCallback",
     [] {
         static std::atomic<int> newSamples{0};
         CamCustomCfgServer* const server = WiredCounting();
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(1)) return Fail(10, "no sample");
         server->RegisterTorchModeStatusCb(
             [server](int*) { server->RegisterColorSensorDataCb([](void*) { ++newSamples; }); });
         std::thread([server] { Report(server, 1); }).join();
         const int before = stack::samples.load();
         if (!WaitUntil([] { return newSamples.load() >= 2; })) return Fail(11, "no new samples");
         server->StopColorSensorNCSLink();
         if (stack::samples.load() != before) return Fail(12, "the replaced callback still called");
         return ErrorLines() == 0 ? 0 : Fail(13, "an ERROR line");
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
             if (stack::samples.load() < 3) Report(server, 1);
             ++stack::samples;
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(3)) return Fail(10, "no samples");
         server->StopColorSensorNCSLink();
         if (g_torchCalls != 1) return Fail(11, "the torch callback not called exactly once");
         return ErrorLines() == 0 ? 0 : Fail(13, "an ERROR line");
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
             ++stack::samples;
             if (done.exchange(true)) return;
             server->RegisterTorchModeStatusCb([](int*) { ++newTorchCalls; });
         });
         server->StartColorSensorNCSLink(kSupportedLinkType);
         if (!MoreSamples(2)) return Fail(10, "no samples");
         Report(server, 1);
         server->StopColorSensorNCSLink();
         if (newTorchCalls != 1 || g_torchCalls != 0) return Fail(11, "the report missed");
         return ErrorLines() == 0 ? 0 : Fail(13, "an ERROR line");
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
         server->RegisterColorSensorDataCb([](void*) { ++stack::samples; });
         if (g_armed) return Fail(11, "the replaced callable was not destroyed");
         if (Peer::IsRunning()) return Fail(12, "the link still runs");
         if (stack::disableCalls != 1) return Fail(13, "disableLink not called once");
         return ErrorLines() == 0 ? 0 : Fail(14, "an ERROR line");
     }},
};

using FromInsideHostCode = scenario::Cases;

TEST_P(FromInsideHostCode, WorksWithoutARefusal) {
    RunIt();
}

INSTANTIATE_TEST_SUITE_P(Calls, FromInsideHostCode, ::testing::ValuesIn(kInsideCalls), CaseName);

// --- A host's own instances ---------------------------------------------------------------------

// Destroying a server or manager the host made itself leaves the singletons working: every
// distinct report reaches the torch callback, every poll's sample is delivered, and a
// registration still waits for the call in progress. The host's own server has callbacks of its
// own.
TEST(OwnInstance, ItsEndLeavesTheSingletonsWorking) {
    const ChildResult r = Scenario("a host's own instances", [] {
        static std::atomic<int> ownTorchCalls{0};
        CamCustomCfgServer* const server = WiredCounting();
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
        if (stack::samples != stack::getDataCalls) return Fail(13, "a polled sample not delivered");
        return ErrorLines() == 0 ? 0 : Fail(14, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

TEST(WholeOperations, ExportedPollOffThePollingThreadIsRefused) {
    const ChildResult r = QuietScenario("exported poll from a host thread", [] {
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

// A poll's getData reports a torch status (the manager's lock, then the torch turn) while the
// torch callback on a host thread calls a manager operation (the torch turn, then the manager's
// lock): the operation works, and the poll's report, which would wait for a callback whose thread
// waits for the poll, is dropped with its line, neither passed on nor remembered. Nothing waits
// for ever.
struct ManagerCallInTorchData {
    void (*call)(CamColorSensorManager*);
    bool pollsAfter;
};
using ManagerCallInTorch = Row<ManagerCallInTorchData>;

const ManagerCallInTorch* g_managerCallInTorch = nullptr;
std::vector<LogLine> g_pollReportLines;  // written by the polling thread, read after the stop

class ManagerCallFromTheTorchCallback : public ::testing::TestWithParam<ManagerCallInTorch> {};

TEST_P(ManagerCallFromTheTorchCallback, WorksAndThePollsTorchReportIsDropped) {
    const ManagerCallInTorch c = GetParam();
    const ChildResult r = QuietScenario(c.name, [&c] {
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
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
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
        ManagerCallInTorch{
            "EnableNCSLink",
            {[](CamColorSensorManager* m) { m->EnableNCSLink(kSupportedLinkType); }, true}},
        ManagerCallInTorch{"DisableNCSLink",
                           {[](CamColorSensorManager* m) { m->DisableNCSLink(); }, false}}),
    CaseName);

// The client callback calls the exported poll: refused, so getData never runs inside a poll.
TEST(WholeOperations, PollFromTheClientCallbackIsRefused) {
    const ChildResult r = QuietScenario("poll from the client callback", [] {
        LogCapture log;
        static std::atomic<int> nestedFetches{0};
        CamCustomCfgServer* const server = Linked([](void*) {
            const int fetches = stack::getDataCalls;
            PollFromHostCode(CamColorSensorManager::GetInstance());
            if (stack::getDataCalls != fetches) ++nestedFetches;
        });
        if (!WaitUntil([] { return stack::samples.load() >= 3; })) return 10;
        server->StopColorSensorNCSLink();
        const int refusals =
            log.Count(ANDROID_LOG_ERROR, "CamColorSensorManager",
                      "ProcessCamColorSensorData: called from the polling thread, ignored");
        if (refusals != stack::samples) return 11;
        return nestedFetches == 0 ? 0 : 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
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

struct DestructorCallData {
    Replaced slot;  // which callback is replaced
    void (*call)(CamCustomCfgServer*);
    Landing landing;  // when the replacement lands
    FromDestructor effect;
    // What the registering thread writes, as Tagged gives it: the registration's line, then the
    // call's.
    std::vector<std::string> lines;
};
using DestructorCall = Row<DestructorCallData>;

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
    trial::Log();
    FakeCameraStack& fake = FakeCameraStack::Get();
    trial::SlowPollsWhenAsked();
    CamCustomCfgServer* server = trial::WireServer();
    if (c.slot == Replaced::DataCallback) {
        server->RegisterColorSensorDataCb(CallingOnDestruction<void*>{});
    } else {
        server->RegisterTorchModeStatusCb(CallingOnDestruction<int*>{});
    }
    server->StartColorSensorNCSLink(kSupportedLinkType);
    if (!WaitUntil([&] { return fake.getDataCalls >= 2; })) return trial::Fail(2, "no poll");
    if (c.landing == Landing::DuringAPoll) {
        trial::g_slowPoll = true;
        if (!WaitUntil([] { return trial::g_inPoll.load(); }))
            return trial::Fail(2, "no slow poll");
    }
    g_callFromDestructor = true;
    const std::vector<LogLine> lines = LogLinesWrittenDuring([&] {
        if (c.slot == Replaced::DataCallback) {
            server->RegisterColorSensorDataCb(trial::Sink().Callback());
        } else {
            server->RegisterTorchModeStatusCb([](int*) { g_newTorchCalls++; });
        }
    });
    trial::g_slowPoll = false;
    if (g_destructorCalls != 1)
        return trial::Fail(13, "the replaced callable was not destroyed once");
    const std::vector<std::string> written = Tagged(lines);
    if (written != c.lines)
        return trial::Fail(14, "the registering thread wrote:" + Joined(written));
    for (const LogLine& line : lines) {
        const bool refusal = line.text.find(", ignored") != std::string::npos;
        if (refusal != (line.prio == ANDROID_LOG_ERROR))
            return trial::Fail(14, "priority of " + line.text);
    }

    // What the call did.
    const bool stopped =
        c.effect == FromDestructor::kLinkStopped || c.effect == FromDestructor::kClientDropped;
    if (Peer::IsRunning() == stopped)
        return trial::Fail(15, stopped ? "the link runs" : "the link stopped");
    if (fake.disableCalls != (stopped ? 1 : 0)) return trial::Fail(15, "disableLink calls");
    if (Peer::HasClient() != (c.effect != FromDestructor::kClientDropped))
        return trial::Fail(15, "the manager's client");
    if (fake.entryCalls != (c.effect == FromDestructor::kEntryCalledAgain ? 2 : 1))
        return trial::Fail(15, "entry function calls");
    const std::vector<ColorSensorSample> got = trial::Sink().Samples();
    const auto marked = std::count_if(got.begin(), got.end(), [](const ColorSensorSample& s) {
        return s.primary == kDestructorMarker;
    });
    if (marked != (c.effect == FromDestructor::kSampleDelivered ? 1 : 0))
        return trial::Fail(16, "the reported sample");
    if (g_newTorchCalls != (c.effect == FromDestructor::kTorchPassedOn ? 1 : 0))
        return trial::Fail(16, "the reported torch status");

    // The link delivers to the data callback in place (again after a stop), a new torch status
    // reaches the torch callback in place, and what a refused registration offered gets nothing.
    if (stopped) {
        if (c.effect == FromDestructor::kClientDropped) server->Init();
        server->StartColorSensorNCSLink(kSupportedLinkType);
    }
    if (!trial::WaitForMoreSamples(2)) return trial::Fail(17, "the data callback gets nothing");
    const int torchCalls = g_newTorchCalls;
    int status = 7;
    server->ReportTorchModeStatus(&status);
    if (c.slot == Replaced::TorchCallback && g_newTorchCalls != torchCalls + 1)
        return trial::Fail(17, "the new torch callback was not called");
    server->StopColorSensorNCSLink();
    if (g_refusedCallableCalls != 0) return trial::Fail(18, "a refused registration took effect");
    if (fake.enableCalls != fake.disableCalls) return trial::Fail(19, "enableLink and disableLink");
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
    {"DataSlotRegistersAgain",
     {Replaced::DataCallback,
      [](CamCustomCfgServer* s) {
          s->RegisterColorSensorDataCb([](void*) { g_refusedCallableCalls++; });
      },
      Landing::BetweenPolls, FromDestructor::kRefused,
      After(kDataRegistration,
            {"server  RegisterColorSensorDataCb: enter, line: 83",
             "server  RegisterColorSensorDataCb: called from the destructor of a replaced "
             "callback, ignored"})}},
    {"DataSlotRegistersTheTorchSlot",
     {Replaced::DataCallback,
      [](CamCustomCfgServer* s) {
          s->RegisterTorchModeStatusCb([](int*) { g_refusedCallableCalls++; });
      },
      Landing::BetweenPolls, FromDestructor::kRefused,
      After(kDataRegistration,
            {"server  RegisterTorchModeStatusCb: enter, line: 95",
             "server  RegisterTorchModeStatusCb: called from the destructor of a replaced "
             "callback, ignored"})}},
    {"DataSlotReportsData",
     {Replaced::DataCallback,
      [](CamCustomCfgServer* s) {
          ColorSensorSample sample{};
          sample.primary = kDestructorMarker;
          s->ReportColorSensorData(&sample);
      },
      Landing::BetweenPolls, FromDestructor::kSampleDelivered,
      After(kDataRegistration,
            {"server  ReportColorSensorData: enter", "server  ReportColorSensorData: leav"})}},
    {"DataSlotStartsTheLink",
     {Replaced::DataCallback,
      [](CamCustomCfgServer* s) { s->StartColorSensorNCSLink(kSupportedLinkType); },
      Landing::BetweenPolls, FromDestructor::kNothingVisible,
      After(kDataRegistration,
            {"manager GetInstance: enter", "manager EnableNCSLink: enter",
             "manager StartEventLoopThread: enter", "manager EnableNCSLink: leav"})}},
    {"DataSlotStopsTheLinkDuringAPoll",
     {Replaced::DataCallback, [](CamCustomCfgServer* s) { s->StopColorSensorNCSLink(); },
      Landing::DuringAPoll, FromDestructor::kLinkStopped, After(kDataRegistration, kStopLines)}},
    {"DataSlotUnInitsDuringAPoll",
     {Replaced::DataCallback, [](CamCustomCfgServer* s) { s->UnInit(); }, Landing::DuringAPoll,
      FromDestructor::kClientDropped,
      After(kDataRegistration,
            {"server  UnInit: enter", "manager GetInstance: enter", "manager UnInit: enter",
             "manager UnInitInner: enter", "manager StopEventLoopThread: enter",
             "manager StopEventLoopThread: leva", "manager UnInitInner: leva",
             "server  UnInit: leav"})}},
    {"TorchSlotRegistersAgain",
     {Replaced::TorchCallback,
      [](CamCustomCfgServer* s) {
          s->RegisterTorchModeStatusCb([](int*) { g_refusedCallableCalls++; });
      },
      Landing::BetweenPolls, FromDestructor::kRefused,
      After(kTorchRegistration,
            {"server  RegisterTorchModeStatusCb: enter, line: 95",
             "server  RegisterTorchModeStatusCb: called from the destructor of a replaced "
             "callback, ignored"})}},
    {"TorchSlotReportsTorch",
     {Replaced::TorchCallback,
      [](CamCustomCfgServer* s) {
          int status = 3;
          s->ReportTorchModeStatus(&status);
      },
      Landing::BetweenPolls, FromDestructor::kTorchPassedOn,
      After(kTorchRegistration,
            {"server  ReportTorchModeStatus: enter", "server  ReportTorchModeStatus: leav"})}},
    {"TorchSlotStopsTheLink",
     {Replaced::TorchCallback, [](CamCustomCfgServer* s) { s->StopColorSensorNCSLink(); },
      Landing::BetweenPolls, FromDestructor::kLinkStopped, After(kTorchRegistration, kStopLines)}},
    {"TorchSlotInits",
     {Replaced::TorchCallback, [](CamCustomCfgServer* s) { s->Init(); }, Landing::BetweenPolls,
      FromDestructor::kEntryCalledAgain,
      After(kTorchRegistration,
            {"server  Init: enter", "server  InitCamColorSensorManager: enter",
             "manager GetInstance: enter", "manager RegisterClient: enter",
             "manager RegisterEntry: enter", "manager RegisterEntry: leav",
             "server  InitCamColorSensorManager: leav", "server  Init: leav"})}},
};

using CallFromAReplacedCallablesDestructor = ::testing::TestWithParam<DestructorCall>;

TEST_P(CallFromAReplacedCallablesDestructor, WorksOrIsRefusedAndTheRegistrationReturns) {
    const DestructorCall& c = GetParam();
    const ChildResult r = trial::Run(c.name, [&c] { return TrialCallFromReplacedCallable(c); });
    EXPECT_TRUE(r.Passed()) << r;
}

INSTANTIATE_TEST_SUITE_P(Calls, CallFromAReplacedCallablesDestructor,
                         ::testing::ValuesIn(kDestructorCalls), CaseName);

// --- 7. The exported Run called from a host thread -----------------------------------------------

struct RunCaseData {
    bool linked;
};
using RunCase = Row<RunCaseData>;

class RunOffThePollingThread : public ManagerFixture,
                               public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunOffThePollingThread, FromAHostThreadIsRefusedAndReturnsAtOnce) {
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

INSTANTIATE_TEST_SUITE_P(States, RunOffThePollingThread,
                         ::testing::Values(RunCase{"WhileLinked", {true}},
                                           RunCase{"WhileStopped", {false}}),
                         CaseName);

}  // namespace
