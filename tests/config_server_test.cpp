// The configuration server against the real manager and a fake camera stack: torch
// de-duplication, registration, wiring, the whole road's log lines, and calls made from inside
// the host's callbacks.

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

// --- Calls from inside a host callback are refused --------------------------------------------

struct InsideCall {
    const char* name;
    void (*call)(CamCustomCfgServer*);
    // The line the call writes before it finds itself refused; null when it has no opening line.
    const char* opening;
};

void PrintTo(const InsideCall& c, std::ostream* os) {
    *os << c.name;
}

const InsideCall kInsideCalls[] = {
    {"Init", [](CamCustomCfgServer* s) { s->Init(); }, "Init: enter"},
    {"InitCamColorSensorManager", [](CamCustomCfgServer* s) { s->InitCamColorSensorManager(); },
     "InitCamColorSensorManager: enter"},
    {"UnInit", [](CamCustomCfgServer* s) { s->UnInit(); }, "UnInit: enter"},
    {"RegisterColorSensorDataCb",
     [](CamCustomCfgServer* s) { s->RegisterColorSensorDataCb([](void*) {}); },
     "RegisterColorSensorDataCb: enter, line: 83"},
    {"RegisterTorchModeStatusCb",
     [](CamCustomCfgServer* s) { s->RegisterTorchModeStatusCb([](int*) {}); },
     "RegisterTorchModeStatusCb: enter, line: 95"},
    {"ReportColorSensorData",
     [](CamCustomCfgServer* s) {
         ColorSensorSample sample{};
         s->ReportColorSensorData(&sample);
     },
     "ReportColorSensorData: enter"},
    {"ReportTorchModeStatus",
     [](CamCustomCfgServer* s) {
         int status = 42;
         s->ReportTorchModeStatus(&status);
     },
     "ReportTorchModeStatus: enter"},
    {"StartColorSensorNCSLink", [](CamCustomCfgServer* s) { s->StartColorSensorNCSLink(1); },
     nullptr},
    {"StopColorSensorNCSLink", [](CamCustomCfgServer* s) { s->StopColorSensorNCSLink(); }, nullptr},
};

// Exactly the lines a refused call writes, in order: its opening line, if any, then the refusal.
std::vector<std::string> RefusedCallLines(const InsideCall& c) {
    std::vector<std::string> lines;
    if (c.opening != nullptr) lines.emplace_back(c.opening);
    lines.push_back(std::string(c.name) + ": called from a host callback, ignored");
    return lines;
}

class CallInsideCallback : public ServerTest, public ::testing::WithParamInterface<InsideCall> {};

TEST_P(CallInsideCallback, FromTheTorchCallbackIsRefused) {
    const InsideCall& c = GetParam();
    std::atomic<int> calls{0};
    std::vector<std::string> written;
    server->Init();
    server->RegisterTorchModeStatusCb([&](int*) {
        if (calls++ == 0) written = LinesWrittenDuring([&] { c.call(server); });
    });
    Report(1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kServerTag,
                        std::string(c.name) + ": called from a host callback, ignored"),
              1);
    EXPECT_EQ(written, RefusedCallLines(c));
    EXPECT_FALSE(Peer::IsRunning());
    // The callback that ran is still the registered one, and the memory holds the reported 1.
    Report(1);
    Report(2);
    EXPECT_EQ(calls, 2);
}

TEST_P(CallInsideCallback, FromTheDataCallbackIsRefusedAndTheLinkStillStops) {
    const InsideCall& c = GetParam();
    static std::atomic<int> calls{0};
    static std::mutex mutex;
    static std::vector<std::string> written;  // guarded by mutex
    server->Init();
    server->RegisterTorchModeStatusCb(torch.Callback());
    server->RegisterColorSensorDataCb([&](void*) {
        if (calls++ != 0) return;
        std::vector<std::string> lines = LinesWrittenDuring([&] { c.call(server); });
        std::lock_guard<std::mutex> lock(mutex);
        written = std::move(lines);
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }));
    server->StopColorSensorNCSLink();

    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kServerTag,
                        std::string(c.name) + ": called from a host callback, ignored"),
              1);
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(fake.enableCalls, 1);
    EXPECT_EQ(fake.disableCalls, 1);
    EXPECT_TRUE(torch.Statuses().empty());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(written, RefusedCallLines(c));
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

// The host reads and writes m_colorSensorEntryFunc at the offset the member order gives.
TEST(ServerLayout, EntryFunctionMemberFollowsTheCallbackSlotsAndMutexes) {
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    const auto offset = reinterpret_cast<const char*>(&server->m_colorSensorEntryFunc) -
                        reinterpret_cast<const char*>(server);
    const size_t slots = sizeof(std::function<void(void*)>) + sizeof(std::function<void(int*)>);
    const size_t expected = slots + 2 * sizeof(std::mutex);
    const size_t align = alignof(void*);
    EXPECT_EQ(static_cast<size_t>(offset), (expected + align - 1) / align * align);
}
