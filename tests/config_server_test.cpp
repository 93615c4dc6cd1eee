// The configuration server against the real manager and a fake camera stack: torch
// de-duplication, registration, wiring, the whole road's log lines, and what each operation does
// when called from inside the host's callbacks.

#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/fixtures.h"
#include "support/thread_lines.h"

using Peer = CamColorSensorManagerTestPeer;
using namespace std::chrono_literals;

namespace {

// Records the statuses the torch callback receives.
class TorchSink {
public:
    std::function<void(int*)> Callback() {
        return [this](int* status) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_statuses.push_back(*status);
        };
    }
    std::vector<int> Statuses() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_statuses;  // guarded by m_mutex
};

class ServerTest : public ServerFixture {
protected:
    void Report(int status) { server->ReportTorchModeStatus(&status); }

    TorchSink torch;
};

// --- Torch mode status ------------------------------------------------------------------------

// One step of a torch scenario: a report of a value, or one of these.
enum class Op { Register, Start, Stop };
using Step = std::variant<int, Op>;

struct TorchCase {
    const char* name;
    bool fillTable;
    std::vector<Step> steps;
    std::vector<int> passedOn;
};

void PrintTo(const TorchCase& c, std::ostream* os) {
    *os << c.name;
}

class TorchScenario : public ServerTest, public ::testing::WithParamInterface<TorchCase> {};

TEST_P(TorchScenario, PassesOnOnlyChangedStatuses) {
    const TorchCase& c = GetParam();
    if (!c.fillTable) server->m_colorSensorEntryFunc = nullptr;
    server->Init();
    for (const Step& step : c.steps) {
        if (const int* value = std::get_if<int>(&step)) {
            Report(*value);
            continue;
        }
        switch (std::get<Op>(step)) {
            case Op::Register:
                server->RegisterTorchModeStatusCb(torch.Callback());
                break;
            case Op::Start:
                server->StartColorSensorNCSLink(kSupportedLinkType);
                break;
            case Op::Stop:
                server->StopColorSensorNCSLink();
                break;
        }
    }
    EXPECT_EQ(torch.Statuses(), c.passedOn);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TorchScenario,
    ::testing::Values(
        TorchCase{"RepeatsAreDropped", true, {Op::Register, Op::Start, 0, 0, 1, 1, 0}, {0, 1, 0}},
        TorchCase{"FirstMinusOneIsNotPassedOn", true, {Op::Register, Op::Start, -1, -1, 0}, {0}},
        TorchCase{"StopClearsTheMemory", true, {Op::Register, Op::Start, 1, Op::Stop, 1}, {1, 1}},
        TorchCase{"StartClearsTheMemory", true, {Op::Register, 1, Op::Start, 1, 1}, {1, 1}},
        TorchCase{"RefusedStartClearsTheMemoryToo", false, {Op::Register, 1, Op::Start, 1}, {1, 1}},
        TorchCase{"RefusedStopClearsTheMemoryToo", false, {Op::Register, 1, Op::Stop, 1}, {1, 1}},
        TorchCase{"ReportsBeforeRegistrationAreRemembered", true, {1, Op::Register, 1, 2}, {2}},
        TorchCase{
            "WithoutAnyStartTheFirstStatusPassesUnlessMinusOne", true, {Op::Register, -1, 3}, {3}}),
    [](const ::testing::TestParamInfo<TorchCase>& info) { return info.param.name; });

// Two reports of one new status at the same time pass it on once: the second waits for the first
// one's call and then finds the status remembered.
TEST_F(ServerTest, ConcurrentReportsOfOneNewStatusReachTheCallbackOnce) {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    server->RegisterTorchModeStatusCb([&](int* status) {
        ++calls;
        if (*status != 1) return;
        inside = true;
        std::this_thread::sleep_for(200ms);
    });
    std::thread first([&] { Report(1); });
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    Report(1);
    first.join();

    EXPECT_EQ(calls, 1);
}

// A start clears the memory before it waits for the link: a status reported while the start is
// held up by a slow poll is remembered, and the same status reported after the start is dropped.
TEST_F(ServerTest, StatusReportedDuringAStartHeldByAPollIsRemembered) {
    std::atomic<bool> armed{false};
    std::atomic<bool> inGetData{false};
    fake.OnGetData([&] {
        if (!armed.exchange(false)) return;
        inGetData = true;
        std::this_thread::sleep_for(400ms);
    });
    Connect();
    server->RegisterTorchModeStatusCb(torch.Callback());
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    armed = true;
    ASSERT_TRUE(WaitUntil([&] { return inGetData.load(); }));
    log.Clear();
    std::thread start([&] { server->StartColorSensorNCSLink(kSupportedLinkType); });
    ASSERT_TRUE(WaitUntil([&] { return log.Count("EnableNCSLink: enter") == 1; }));
    std::this_thread::sleep_for(50ms);  // the start waits for the poll
    Report(1);
    start.join();
    Report(1);

    EXPECT_EQ(torch.Statuses(), std::vector<int>{1});
}
TEST_F(ServerTest, TorchCallbackGetsTheReportedPointerAndItsChangeIsRemembered) {
    int* seen = nullptr;
    server->RegisterTorchModeStatusCb([&](int* status) {
        seen = status;
        *status = 5;
    });
    int status = 1;
    server->ReportTorchModeStatus(&status);
    EXPECT_EQ(seen, &status);
    EXPECT_EQ(status, 5);

    seen = nullptr;
    Report(5);  // remembered: the value the callback left
    EXPECT_EQ(seen, nullptr);
    Report(1);
    EXPECT_NE(seen, nullptr);
}

TEST_F(ServerTest, NullPointersPassNothingOnAndStillWriteBothLines) {
    server->RegisterTorchModeStatusCb(torch.Callback());
    Report(1);
    log.Clear();
    server->ReportTorchModeStatus(nullptr);
    Report(1);  // the memory was not touched by the null report
    EXPECT_EQ(torch.Statuses(), std::vector<int>{1});

    server->RegisterColorSensorDataCb(samples.Callback());
    server->ReportColorSensorData(nullptr);
    EXPECT_EQ(samples.Size(), 0u);

    const std::vector<std::string> expected = {"ReportTorchModeStatus: enter",
                                               "ReportTorchModeStatus: leav",
                                               "ReportTorchModeStatus: enter",
                                               "ReportTorchModeStatus: leav",
                                               "RegisterColorSensorDataCb: enter, line: 83",
                                               "ReportColorSensorData: enter",
                                               "ReportColorSensorData: leav"};
    EXPECT_EQ(log.Texts(kServerTag), expected);
    for (const LogLine& line : log.Lines())
        EXPECT_EQ(line.prio, ANDROID_LOG_INFO) << line.text;
}

// With no callback registered, a changed torch status and a sample each write their two INFO lines
// and nothing else (no call of an empty callable, so no "callback threw" line).
TEST_F(ServerTest, ReportsWithoutACallbackWriteOnlyTheirTwoLines) {
    Report(1);
    ColorSensorSample sample{};
    server->ReportColorSensorData(&sample);
    const std::vector<std::string> expected = {
        "ReportTorchModeStatus: enter", "ReportTorchModeStatus: leav",
        "ReportColorSensorData: enter", "ReportColorSensorData: leav"};
    EXPECT_EQ(log.Texts(kServerTag), expected);
    for (const LogLine& line : log.Lines())
        EXPECT_EQ(line.prio, ANDROID_LOG_INFO) << line.text;
}

// --- Registration -----------------------------------------------------------------------------

TEST_F(ServerTest, EmptyCallablesAreRefusedAndTheSlotsKeepTheirCallbacks) {
    server->Init();
    server->RegisterColorSensorDataCb(samples.Callback());
    server->RegisterTorchModeStatusCb(torch.Callback());
    log.Clear();
    server->RegisterColorSensorDataCb(nullptr);
    server->RegisterTorchModeStatusCb(std::function<void(int*)>());

    const std::vector<std::string> expected = {"RegisterColorSensorDataCb: enter, line: 83",
                                               "RegisterColorSensorDataCb: invalid input func",
                                               "RegisterTorchModeStatusCb: enter, line: 95",
                                               "RegisterTorchModeStatusCb: invalid input func"};
    EXPECT_EQ(log.Texts(kServerTag), expected);
    EXPECT_EQ(
        log.Count(ANDROID_LOG_ERROR, kServerTag, "RegisterColorSensorDataCb: invalid input func"),
        1);

    Report(4);
    EXPECT_EQ(torch.Statuses(), std::vector<int>{4});
    server->StartColorSensorNCSLink(kSupportedLinkType);
    EXPECT_TRUE(WaitForSamples(1));
}

TEST_F(ServerTest, ReplacedCallablesAreDestroyedBeforeTheRegistrationReturns) {
    auto dataToken = std::make_shared<int>(0);
    auto torchToken = std::make_shared<int>(0);
    std::weak_ptr<int> dataWatch = dataToken;
    std::weak_ptr<int> torchWatch = torchToken;
    server->RegisterColorSensorDataCb([dataToken](void*) {});
    server->RegisterTorchModeStatusCb([torchToken](int*) {});
    dataToken.reset();
    torchToken.reset();
    EXPECT_FALSE(dataWatch.expired());
    EXPECT_FALSE(torchWatch.expired());

    server->RegisterColorSensorDataCb(samples.Callback());
    EXPECT_TRUE(dataWatch.expired());
    server->RegisterTorchModeStatusCb(torch.Callback());
    EXPECT_TRUE(torchWatch.expired());

    Report(7);
    EXPECT_EQ(torch.Statuses(), std::vector<int>{7});
}

// --- Wiring the manager -----------------------------------------------------------------------

TEST_F(ServerTest, WholeRoadWritesItsLinesInOrder) {
    EXPECT_EQ(server->Init(), 0);
    server->RegisterColorSensorDataCb(samples.Callback());
    server->RegisterTorchModeStatusCb(torch.Callback());
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(2));
    Report(1);
    server->StopColorSensorNCSLink();
    server->UnInit();

    // What the host's thread wrote, in order; the polling thread's lines are checked apart.
    std::vector<std::string> host;
    for (const LogLine& line : log.Lines()) {
        const bool polling =
            line.text.rfind("Run:", 0) == 0 || line.text.rfind("ReportColorSensorData:", 0) == 0;
        if (polling) continue;
        host.push_back((line.tag == kServerTag ? "server  " : "manager ") + line.text);
    }
    const std::vector<std::string> expected = {
        "server  Init: enter",
        "server  InitCamColorSensorManager: enter",
        "manager GetInstance: enter",
        "manager RegisterClient: enter",
        "manager RegisterEntry: enter",
        "manager RegisterEntry: leav",
        "server  InitCamColorSensorManager: leav",
        "server  Init: leav",
        "server  RegisterColorSensorDataCb: enter, line: 83",
        "server  RegisterTorchModeStatusCb: enter, line: 95",
        "manager GetInstance: enter",
        "manager EnableNCSLink: enter",
        "manager StartEventLoopThread: enter",
        "manager StartEventLoopThread: leva",
        "manager EnableNCSLink: leav",
        "server  ReportTorchModeStatus: enter",
        "server  ReportTorchModeStatus: leav",
        "manager GetInstance: enter",
        "manager DisableNCSLink: enter",
        "manager StopEventLoopThread: enter",
        "manager StopEventLoopThread: leva",
        "manager DisableNCSLink: leav",
        "server  UnInit: enter",
        "manager GetInstance: enter",
        "manager UnInit: enter",
        "manager UnInitInner: enter",
        "manager StopEventLoopThread: enter",
        "manager UnInitInner: leva",
        "server  UnInit: leav",
    };
    EXPECT_EQ(host, expected);
    // Every sample crossed the server with its two INFO lines.
    const int delivered = static_cast<int>(samples.Size());
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kServerTag, "ReportColorSensorData: enter"), delivered);
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kServerTag, "ReportColorSensorData: leav"), delivered);
    EXPECT_EQ(delivered, fake.getDataCalls.load());
    EXPECT_EQ(samples.Samples()[0].primary, FakeCameraStack::PrimaryFor(0));
    EXPECT_EQ(torch.Statuses(), std::vector<int>{1});
}

TEST_F(ServerTest, InitWithoutEntryFunctionLeavesTheLinkUnstartable) {
    server->m_colorSensorEntryFunc = nullptr;
    EXPECT_EQ(server->Init(), 0);
    server->StartColorSensorNCSLink(kSupportedLinkType);
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag, "RegisterEntry: entry null pointer"), 1);
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag,
                        "EnableNCSLink: m_camxColorSensorEntry null pointer!"),
              1);
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kServerTag, "Init: leav"), 1);
}

TEST_F(ServerTest, InitTwiceRegistersAndCallsTheEntryAgainAndPollsAsAfterOne) {
    server->Init();
    server->Init();
    EXPECT_EQ(fake.entryCalls, 2);
    EXPECT_EQ(log.Count("RegisterClient: enter"), 2);

    server->RegisterColorSensorDataCb(samples.Callback());
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(3));
    server->StopColorSensorNCSLink();
    EXPECT_EQ(static_cast<int>(samples.Size()), fake.getDataCalls.load());  // each sample once
    EXPECT_EQ(fake.enableCalls, 1);
}

TEST_F(ServerTest, UnInitThenStartWithoutInitFetchesButDeliversNothing) {
    server->Init();
    server->RegisterColorSensorDataCb(samples.Callback());
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));
    server->UnInit();
    EXPECT_FALSE(Peer::IsRunning());

    const size_t delivered = samples.Size();
    const int fetched = fake.getDataCalls;
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return fake.getDataCalls >= fetched + 2; }));
    EXPECT_EQ(samples.Size(), delivered);
    EXPECT_TRUE(Peer::IsRunning());
}

// --- Calls from inside the host's callbacks ----------------------------------------------------
//
// Each operation called from the torch callback (on the host thread that reports) and from the
// data callback of a delivered sample (on the polling thread, with the manager's lock held): it
// works, with its normal lines and effect, or it is refused with exactly its refusal's lines.

// What a call from inside a callback did, beside its lines: nothing (refused), or one of these.
enum class Effect {
    kNone,
    kMemoryCleared,     // the server forgot the torch status; the manager refused the rest
    kEntryCalledAgain,  // Init: the client registered again, the entry function called again
    kClientDropped,     // UnInit: the link stopped and the manager forgot its client
    kDataSlotReplaced,
    kTorchSlotReplaced,
    kSampleDelivered,  // the data callback got the sample the call reported
    kTorchPassedOn,    // the torch callback got the status the call reported
    kLinkStarted,      // and the torch memory forgotten
    kLinkStopped,      // and the torch memory forgotten
};

struct InsideOutcome {
    Effect effect;
    // The lines the calling thread wrote during the call, as Tagged gives them.
    std::vector<std::string> lines;
};

struct InsideCall {
    const char* name;
    void (*call)(CamCustomCfgServer*);
    InsideOutcome fromTorch;  // the link polls meanwhile, unless the call starts it
    InsideOutcome fromData;
};

void PrintTo(const InsideCall& c, std::ostream* os) {
    *os << c.name;
}

// The primary of the sample a call from inside reports, and of the one the test reports after.
constexpr uint64_t kInsideMarker = 0x15;
constexpr uint64_t kAfterMarker = 0xAF;
// The torch status a call from inside reports.
constexpr int kInsideStatus = 42;

bool Marked(void* data, uint64_t marker) {
    return static_cast<const ColorSensorSample*>(data)->primary == marker;
}

void ReportMarked(CamCustomCfgServer* server, uint64_t marker) {
    ColorSensorSample sample{};
    sample.primary = marker;
    server->ReportColorSensorData(&sample);
}

// The scenario's record. The callables the server holds may outlive the test's objects (they are
// destroyed at exit), so all of it is static.
std::atomic<int> g_originalCalls{0};           // calls of the callback that makes the call
std::atomic<int> g_originalDestroyed{0};       // destructions of it
std::atomic<int> g_originalSawAfter{0};        // of its calls, those with the test's later sample
std::atomic<int> g_callsAtTheCall{0};          // g_originalCalls when the call from inside ended
std::atomic<bool> g_aliveAfterTheCall{false};  // it was not destroyed during its own call
std::atomic<int> g_insideDataCalls{0};         // calls of the data callback a call registered
std::atomic<int> g_insideDataSawAfter{0};      // of those, the ones with the test's later sample
std::atomic<int> g_insideTorchCalls{0};        // calls of the torch callback a call registered
std::mutex g_writtenMutex;
std::vector<LogLine> g_written;  // guarded by g_writtenMutex

// Held by the callback that makes the call: counts its one destruction.
struct CountsDestruction {
    ~CountsDestruction() { g_originalDestroyed++; }
};

// Makes the call from inside the running callback and records what it wrote.
void CallFromInside(const InsideCall& c) {
    std::vector<LogLine> lines =
        LogLinesWrittenDuring([&] { c.call(CamCustomCfgServer::GetInstance()); });
    g_aliveAfterTheCall = g_originalDestroyed == 0;
    g_callsAtTheCall = g_originalCalls.load();
    std::lock_guard<std::mutex> lock(g_writtenMutex);
    g_written = std::move(lines);
}

std::vector<LogLine> Written() {
    std::lock_guard<std::mutex> lock(g_writtenMutex);
    return g_written;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The lines, in order, and each one's priority: the refusals are ERROR lines, the rest INFO.
void ExpectLines(const std::vector<LogLine>& written, const std::vector<std::string>& expected) {
    EXPECT_EQ(Tagged(written), expected);
    for (const LogLine& line : written)
        EXPECT_EQ(line.prio,
                  EndsWith(line.text, ", ignored") ? ANDROID_LOG_ERROR : ANDROID_LOG_INFO)
            << line.text;
}

const std::vector<std::string> kInitLines = {
    "server  InitCamColorSensorManager: enter",
    "manager GetInstance: enter",
    "manager RegisterClient: enter",
    "manager RegisterEntry: enter",
    "manager RegisterEntry: leav",
    "server  InitCamColorSensorManager: leav",
};
const std::vector<std::string> kInitLinesOnThePollingThread = {
    "server  InitCamColorSensorManager: enter",
    "manager GetInstance: enter",
    "manager RegisterClient: enter",
    "manager RegisterClient: called from the polling thread, ignored",
    "manager RegisterEntry: enter",
    "manager RegisterEntry: called from the polling thread, ignored",
    "server  InitCamColorSensorManager: leav",
};

// `lines` between Init's own two lines.
std::vector<std::string> InInit(const std::vector<std::string>& lines) {
    std::vector<std::string> all = {"server  Init: enter"};
    all.insert(all.end(), lines.begin(), lines.end());
    all.emplace_back("server  Init: leav");
    return all;
}

const InsideCall kInsideCalls[] = {
    {"Init",
     [](CamCustomCfgServer* s) { s->Init(); },
     {Effect::kEntryCalledAgain, InInit(kInitLines)},
     {Effect::kNone, InInit(kInitLinesOnThePollingThread)}},
    {"InitCamColorSensorManager",
     [](CamCustomCfgServer* s) { s->InitCamColorSensorManager(); },
     {Effect::kEntryCalledAgain, kInitLines},
     {Effect::kNone, kInitLinesOnThePollingThread}},
    {"UnInit",
     [](CamCustomCfgServer* s) { s->UnInit(); },
     {Effect::kClientDropped,
      {"server  UnInit: enter", "manager GetInstance: enter", "manager UnInit: enter",
       "manager UnInitInner: enter", "manager StopEventLoopThread: enter",
       "manager StopEventLoopThread: leva", "manager UnInitInner: leva", "server  UnInit: leav"}},
     {Effect::kNone,
      {"server  UnInit: enter", "manager GetInstance: enter", "manager UnInit: enter",
       "manager UnInit: called from the polling thread, ignored", "server  UnInit: leav"}}},
    {"RegisterColorSensorDataCb",
     [](CamCustomCfgServer* s) {
         s->RegisterColorSensorDataCb([](void* data) {
             g_insideDataCalls++;
             if (Marked(data, kAfterMarker)) g_insideDataSawAfter++;
         });
     },
     {Effect::kDataSlotReplaced, {"server  RegisterColorSensorDataCb: enter, line: 83"}},
     // The data callback replaces itself: not refused, the replaced one goes when its call ends.
     {Effect::kDataSlotReplaced, {"server  RegisterColorSensorDataCb: enter, line: 83"}}},
    {"RegisterTorchModeStatusCb",
     [](CamCustomCfgServer* s) {
         s->RegisterTorchModeStatusCb([](int*) { g_insideTorchCalls++; });
     },
     // The torch callback replaces itself, likewise.
     {Effect::kTorchSlotReplaced, {"server  RegisterTorchModeStatusCb: enter, line: 95"}},
     {Effect::kTorchSlotReplaced, {"server  RegisterTorchModeStatusCb: enter, line: 95"}}},
    {"ReportColorSensorData",
     [](CamCustomCfgServer* s) { ReportMarked(s, kInsideMarker); },
     {Effect::kSampleDelivered,
      {"server  ReportColorSensorData: enter", "server  ReportColorSensorData: leav"}},
     // Nested in the data callback, on the same thread: data calls take no turn.
     {Effect::kSampleDelivered,
      {"server  ReportColorSensorData: enter", "server  ReportColorSensorData: leav"}}},
    {"ReportTorchModeStatus",
     [](CamCustomCfgServer* s) {
         int status = kInsideStatus;
         s->ReportTorchModeStatus(&status);
     },
     // Nested in the torch callback, within the turn its own thread holds: the callback runs
     // again, nested, for the new status.
     {Effect::kTorchPassedOn,
      {"server  ReportTorchModeStatus: enter", "server  ReportTorchModeStatus: leav"}},
     {Effect::kTorchPassedOn,
      {"server  ReportTorchModeStatus: enter", "server  ReportTorchModeStatus: leav"}}},
    {"StartColorSensorNCSLink",
     [](CamCustomCfgServer* s) { s->StartColorSensorNCSLink(kSupportedLinkType); },
     {Effect::kLinkStarted,
      {"manager GetInstance: enter", "manager EnableNCSLink: enter",
       "manager StartEventLoopThread: enter", "manager StartEventLoopThread: leva",
       "manager EnableNCSLink: leav"}},
     {Effect::kMemoryCleared,
      {"manager GetInstance: enter", "manager EnableNCSLink: enter",
       "manager EnableNCSLink: called from the polling thread, ignored"}}},
    {"StopColorSensorNCSLink",
     [](CamCustomCfgServer* s) { s->StopColorSensorNCSLink(); },
     {Effect::kLinkStopped,
      {"manager GetInstance: enter", "manager DisableNCSLink: enter",
       "manager StopEventLoopThread: enter", "manager StopEventLoopThread: leva",
       "manager DisableNCSLink: leav"}},
     {Effect::kMemoryCleared,
      {"manager GetInstance: enter", "manager DisableNCSLink: enter",
       "manager DisableNCSLink: called from the polling thread, ignored"}}},
};

class CallInsideCallback : public ServerTest, public ::testing::WithParamInterface<InsideCall> {};

TEST_P(CallInsideCallback, FromTheTorchCallbackOnAHostThread) {
    const InsideCall& c = GetParam();
    const Effect effect = c.fromTorch.effect;
    server->Init();
    server->RegisterColorSensorDataCb(samples.Callback());
    server->RegisterTorchModeStatusCb([&c, token = std::make_shared<CountsDestruction>()](int*) {
        if (g_originalCalls++ == 0) CallFromInside(c);
    });
    const bool linkRanBefore = effect != Effect::kLinkStarted;
    if (linkRanBefore) {
        server->StartColorSensorNCSLink(kSupportedLinkType);
        ASSERT_TRUE(WaitForSamples(1));
    }

    Report(1);
    // A nested report of a new status calls the callback inside itself.
    const int nested = effect == Effect::kTorchPassedOn ? 1 : 0;
    EXPECT_EQ(g_originalCalls, 1 + nested);
    ExpectLines(Written(), c.fromTorch.lines);
    // A callback that replaced itself was destroyed when its call ended, not during it.
    EXPECT_TRUE(g_aliveAfterTheCall);
    EXPECT_EQ(g_originalDestroyed, effect == Effect::kTorchSlotReplaced ? 1 : 0);

    // The link and the manager.
    const bool stopped = effect == Effect::kLinkStopped || effect == Effect::kClientDropped;
    EXPECT_EQ(Peer::IsRunning(), !stopped);
    EXPECT_TRUE(WaitUntil([&] { return fake.enableCalls == 1; }));
    EXPECT_EQ(fake.disableCalls, stopped ? 1 : 0);
    if (effect == Effect::kLinkStarted) {
        EXPECT_TRUE(WaitForSamples(1));
    }
    EXPECT_EQ(fake.entryCalls, effect == Effect::kEntryCalledAgain ? 2 : 1);
    EXPECT_EQ(Peer::HasClient(), effect != Effect::kClientDropped);

    // The data slot, and the sample the call reported.
    ReportMarked(server, kAfterMarker);
    const auto delivered = [&](uint64_t marker) {
        const std::vector<ColorSensorSample> all = samples.Samples();
        return std::count_if(all.begin(), all.end(),
                             [marker](const ColorSensorSample& s) { return s.primary == marker; });
    };
    EXPECT_EQ(delivered(kInsideMarker), effect == Effect::kSampleDelivered ? 1 : 0);
    EXPECT_EQ(delivered(kAfterMarker), effect == Effect::kDataSlotReplaced ? 0 : 1);
    EXPECT_EQ(g_insideDataSawAfter, effect == Effect::kDataSlotReplaced ? 1 : 0);

    // The torch memory holds the callback's status: a link start or stop made inside the callback
    // clears it, and the report then re-reads *status after the callback, as every report does.
    // The next new status reaches whichever callback the slot holds.
    Report(1);
    Report(2);
    const int passedOn = 1;
    EXPECT_EQ(g_originalCalls, effect == Effect::kTorchSlotReplaced ? 1 : 1 + nested + passedOn);
    EXPECT_EQ(g_insideTorchCalls, effect == Effect::kTorchSlotReplaced ? passedOn : 0);
}

TEST_P(CallInsideCallback, FromTheDataCallbackOnThePollingThread) {
    const InsideCall& c = GetParam();
    const Effect effect = c.fromData.effect;
    static std::atomic<bool> armed{false};
    static std::atomic<bool> called{false};
    static std::atomic<int> pollsAtTheCall{0};
    server->Init();
    server->RegisterTorchModeStatusCb(torch.Callback());
    server->RegisterColorSensorDataCb(
        [&c, token = std::make_shared<CountsDestruction>()](void* data) {
            g_originalCalls++;
            if (Marked(data, kAfterMarker)) g_originalSawAfter++;
            if (!armed.exchange(false)) return;
            pollsAtTheCall = FakeCameraStack::Get().getDataCalls.load();
            CallFromInside(c);
            called = true;
        });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([] { return g_originalCalls >= 1; }));
    Report(7);  // remembered, for the call to clear or keep
    armed = true;
    ASSERT_TRUE(WaitUntil([] { return called.load(); }));
    // The next poll has begun: the delivery that made the call has ended.
    ASSERT_TRUE(WaitUntil([&] { return fake.getDataCalls > pollsAtTheCall; }));

    ExpectLines(Written(), c.fromData.lines);
    EXPECT_TRUE(g_aliveAfterTheCall);
    EXPECT_EQ(g_originalDestroyed, effect == Effect::kDataSlotReplaced ? 1 : 0);

    // The data slot: a replaced callback is never called again, polls and reports reach the new.
    ReportMarked(server, kAfterMarker);
    if (effect == Effect::kDataSlotReplaced) {
        EXPECT_EQ(g_originalCalls, g_callsAtTheCall);
        EXPECT_EQ(g_originalSawAfter, 0);
        EXPECT_EQ(g_insideDataSawAfter, 1);
        EXPECT_TRUE(WaitUntil([] { return g_insideDataCalls >= 2; }));  // a poll's sample too
    } else {
        EXPECT_EQ(g_originalSawAfter, 1);
        EXPECT_EQ(g_insideDataCalls, 0);
    }

    // The torch slot and memory: 7 is remembered unless the call cleared the memory or reported
    // a status of its own.
    std::vector<int> passedOn = {7};
    if (effect == Effect::kTorchPassedOn) passedOn.push_back(kInsideStatus);
    Report(7);
    Report(8);
    if (effect == Effect::kTorchSlotReplaced) {
        EXPECT_EQ(g_insideTorchCalls, 1);
    } else {
        if (effect == Effect::kMemoryCleared || effect == Effect::kTorchPassedOn)
            passedOn.push_back(7);
        passedOn.push_back(8);
        EXPECT_EQ(g_insideTorchCalls, 0);
    }
    EXPECT_EQ(torch.Statuses(), passedOn);

    // The manager refused every control operation: the link polled on, the client and the table
    // stayed; and the host's stop stops it.
    EXPECT_TRUE(Peer::IsRunning());
    EXPECT_TRUE(Peer::HasClient());
    EXPECT_EQ(fake.entryCalls, 1);
    server->StopColorSensorNCSLink();
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(fake.enableCalls, 1);
    EXPECT_EQ(fake.disableCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(Operations, CallInsideCallback, ::testing::ValuesIn(kInsideCalls),
                         [](const ::testing::TestParamInfo<InsideCall>& info) {
                             return info.param.name;
                         });

// --- Exceptions from host callbacks stop at the server ----------------------------------------

TEST_F(ServerTest, ThrowingCallbacksAreLoggedAndTheOperationCompletes) {
    server->Init();
    server->RegisterTorchModeStatusCb([](int*) { throw std::runtime_error("torch"); });
    std::atomic<int> calls{0};
    server->RegisterColorSensorDataCb([&](void*) {
        if (calls++ == 0) throw 7;
    });

    Report(3);
    EXPECT_EQ(
        log.Count(ANDROID_LOG_ERROR, kServerTag, "ReportTorchModeStatus: callback threw, ignored"),
        1);
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kServerTag, "ReportTorchModeStatus: leav"), 1);
    Report(3);  // remembered although the callback threw
    EXPECT_EQ(log.Count("ReportTorchModeStatus: callback threw, ignored"), 1);

    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }));
    server->StopColorSensorNCSLink();
    EXPECT_EQ(
        log.Count(ANDROID_LOG_ERROR, kServerTag, "ReportColorSensorData: callback threw, ignored"),
        1);
}

// --- A replaced callable is never called after its replacement returned -----------------------

TEST_F(ServerTest, ReplacedTorchCallbackIsNeverCalledAfterTheRegistrationReturned) {
    constexpr int kGenerations = 200;
    std::vector<std::atomic<bool>> retired(kGenerations);
    std::atomic<int> lateCalls{0};
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        for (int i = 0; !done; ++i)
            Report(i % 2);
    });
    for (int g = 0; g < kGenerations; ++g) {
        server->RegisterTorchModeStatusCb([&, g](int*) {
            if (retired[g]) lateCalls++;
        });
        if (g > 0) retired[g - 1] = true;
    }
    done = true;
    reporter.join();
    EXPECT_EQ(lateCalls, 0);
}

}  // namespace
