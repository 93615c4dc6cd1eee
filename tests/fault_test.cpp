// Faults from the camera stack and the host: failing fetches in patterns, entry functions that
// fill some slots or are called again, throwing operations, slow callbacks, bad input (link types
// the camera stack does not support). Fetch failures, entry functions called again and link types
// are tested here only, through the server as hosts drive it and through the manager alone.

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/child_process.h"
#include "support/fixtures.h"

using Peer = CamColorSensorManagerTestPeer;
using namespace std::chrono_literals;

namespace {

using FaultTest = ServerFixture;

// Which API a case drives the link through: the server, as hosts do, or the manager alone, with
// the sample sink as its client (what the server does for the host).
enum class Via { Server, Manager };

const char* ViaName(Via via) {
    return via == Via::Server ? "ThroughTheServer" : "ThroughTheManager";
}

// A fault test that starts and stops the link through one API or the other.
class LinkVia : public FaultTest {
protected:
    void TearDown() override {
        manager->UnInit();
        FaultTest::TearDown();
    }

    // Server: Init with the data callback. Manager: the sample sink as its client, then the
    // fake camera stack's table.
    void ConnectVia(Via via) {
        if (via == Via::Server) {
            Connect();
        } else {
            manager->RegisterClient(samples.Callback());
            manager->RegisterEntry(FakeCameraStack::EntryAddress());
        }
    }
    void StartVia(Via via, int32_t linkType) {
        if (via == Via::Server) {
            server->StartColorSensorNCSLink(linkType);
        } else {
            manager->EnableNCSLink(linkType);
        }
    }
    void StopVia(Via via) {
        if (via == Via::Server) {
            server->StopColorSensorNCSLink();
        } else {
            manager->DisableNCSLink();
        }
    }

    CamColorSensorManager* manager = &Peer::Manager();
};

// --- getData failing in patterns --------------------------------------------------------------

struct FetchPattern {
    const char* name;
    Via via;
    int32_t (*result)(int n);
    std::vector<int32_t> flags;  // first-query flags of the first calls
    std::vector<bool> zero;      // which of the first deliveries are all-zero
};

void PrintTo(const FetchPattern& p, std::ostream* os) {
    *os << p.name << ViaName(p.via);
}

class FetchFailures : public LinkVia, public ::testing::WithParamInterface<FetchPattern> {};

TEST_P(FetchFailures, AreDeliveredAsZeroAndKeepTheFirstQueryFlag) {
    const FetchPattern& p = GetParam();
    fake.SetGetDataResult(p.result);
    ConnectVia(p.via);
    StartVia(p.via, kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= p.zero.size(); }));
    StopVia(p.via);

    const std::vector<int32_t> flags = fake.FirstQueryFlags();
    EXPECT_EQ(std::vector<int32_t>(flags.begin(), flags.begin() + p.flags.size()), p.flags);
    const std::vector<ColorSensorSample> got = samples.Samples();
    for (size_t n = 0; n < p.zero.size(); ++n) {
        const bool zero = got[n].primary == 0 && got[n].secondary == 0;
        EXPECT_EQ(zero, p.zero[n]) << "delivery " << n;
        if (!p.zero[n]) {  // a successful fetch delivers what the camera stack wrote
            EXPECT_EQ(got[n].primary, FakeCameraStack::PrimaryFor(static_cast<int>(n))) << n;
            EXPECT_EQ(got[n].secondary, FakeCameraStack::SecondaryFor(static_cast<int>(n))) << n;
        }
    }
    EXPECT_TRUE(samples.PaddingZero());
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag,
                        "ProcessCamColorSensorData: getData threw, ignored"),
              0);
    // A failed fetch is not logged.
    for (const LogLine& line : log.Lines())
        EXPECT_NE(line.prio, ANDROID_LOG_ERROR) << line.text;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FetchFailures,
    ::testing::Values(
        FetchPattern{
            "Always", Via::Server, [](int) { return -1; }, {1, 1, 1, 1}, {true, true, true, true}},
        FetchPattern{"Alternately",
                     Via::Server,
                     [](int n) { return n % 2 == 0 ? 5 : 0; },
                     {1, 1, 0, 0, 0},
                     {true, false, true, false, true}},
        FetchPattern{"AfterSuccess",
                     Via::Server,
                     [](int n) { return n == 0 ? 0 : 1; },
                     {1, 0, 0, 0},
                     {false, true, true, true}},
        // Three failures, two successes, one failure, then successes.
        FetchPattern{"ThreeTwoOne",
                     Via::Manager,
                     [](int n) { return (n < 3 || n == 5) ? -1 : 0; },
                     {1, 1, 1, 1, 0, 0, 0},
                     {true, true, true, false, false, true, false}}),
    [](const ::testing::TestParamInfo<FetchPattern>& info) {
        return std::string(info.param.name) + ViaName(info.param.via);
    });

// A getData that throws fetched nothing: its sample is all zeros, and the next call still gets
// the first-query flag.
TEST_F(LinkVia, ThrowingFetchIsAFailedOneAndKeepsTheFirstQueryFlag) {
    fake.SetGetDataResult([](int n) -> int32_t {
        if (n == 0) throw std::runtime_error("getData");
        return 0;
    });
    ConnectVia(Via::Manager);
    StartVia(Via::Manager, kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 2; }));
    StopVia(Via::Manager);

    const std::vector<int32_t> flags = fake.FirstQueryFlags();
    ASSERT_GE(flags.size(), 2u);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 1);
    const std::vector<ColorSensorSample> got = samples.Samples();
    EXPECT_EQ(got[0].primary, 0u);
    EXPECT_EQ(got[0].secondary, 0u);
    EXPECT_EQ(got[1].primary, FakeCameraStack::PrimaryFor(1));
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag,
                        "ProcessCamColorSensorData: getData threw, ignored"),
              1);
}

// --- Entry functions that fill only some slots ------------------------------------------------

// What a partial table allows, by name: Allows().Start().Deliver().
struct Allows {
    bool starts = false;       // the link starts
    bool stopsByStop = false;  // StopColorSensorNCSLink ends it
    bool delivers = false;     // samples reach the host

    Allows& Start() {
        starts = true;
        return *this;
    }
    Allows& StopByStop() {
        stopsByStop = true;
        return *this;
    }
    Allows& Deliver() {
        delivers = true;
        return *this;
    }
};

struct PartialTable {
    const char* name;
    Slots slots;  // what the entry function writes
    Allows allows;
};

void PrintTo(const PartialTable& t, std::ostream* os) {
    *os << t.name;
}

class PartialEntry : public FaultTest, public ::testing::WithParamInterface<PartialTable> {};

TEST_P(PartialEntry, StartsStopsAndDeliversOnlyWhatTheSlotsAllow) {
    const PartialTable& p = GetParam();
    const Slots& slots = p.slots;
    const Allows& allowed = p.allows;
    fake.FillSlots(slots);
    Connect();
    server->StartColorSensorNCSLink(kSupportedLinkType);
    EXPECT_EQ(Peer::IsRunning(), allowed.starts);
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag,
                        "EnableNCSLink: m_camxColorSensorEntry null pointer!"),
              allowed.starts ? 0 : 1);
    if (allowed.starts) {
        const std::string missing =
            "ProcessCamColorSensorData: m_camxColorSensorEntry or data null pointer!";
        ASSERT_TRUE(WaitUntil(
            [&] { return allowed.delivers ? samples.Size() >= 1 : log.Count(missing) >= 1; }));
    }
    server->StopColorSensorNCSLink();
    EXPECT_EQ(Peer::IsRunning(), allowed.starts && !allowed.stopsByStop);
    server->UnInit();
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(samples.Size() > 0, allowed.delivers);
    EXPECT_EQ(fake.disableCalls, allowed.starts && slots.disable ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, PartialEntry,
    ::testing::Values(
        PartialTable{"None", Slots::None(), Allows()},
        PartialTable{"OnlyGetData", Slots::None().GetData(), Allows()},
        PartialTable{"OnlyEnable", Slots::None().Enable(), Allows().Start()},
        PartialTable{"NoDisable", Slots::All().Disable(false), Allows().Start().Deliver()},
        PartialTable{"NoGetData", Slots::All().GetData(false), Allows().Start().StopByStop()},
        PartialTable{"All", Slots::All(), Allows().Start().StopByStop().Deliver()}),
    [](const ::testing::TestParamInfo<PartialTable>& info) { return info.param.name; });

// A second camera stack, whose entry function writes only getData.
int32_t OtherGetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    *secondary = 77;
    *primary = 7777;
    return 0;
}
int32_t OtherEntry(void* table) {
    static_cast<ColorSensorEntry*>(table)->getData = &OtherGetData;
    return 0;
}

TEST_F(FaultTest, EntryCalledAgainBetweenLinksReplacesOnlyTheSlotsItWrites) {
    Connect();
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    server->StopColorSensorNCSLink();
    const size_t firstLink = samples.Size();

    ColorSensorEntryFunc other = &OtherEntry;
    std::memcpy(&server->m_colorSensorEntryFunc, &other, sizeof other);
    server->Init();
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= firstLink + 2; }));
    server->StopColorSensorNCSLink();

    const std::vector<ColorSensorSample> got = samples.Samples();
    EXPECT_EQ(got[0].primary, FakeCameraStack::PrimaryFor(0));
    EXPECT_EQ(got[firstLink].primary, 7777u);
    EXPECT_EQ(got[firstLink + 1].secondary, 77u);
    // enableLink and disableLink are still the first stack's.
    EXPECT_EQ(fake.enableCalls, 2);
    EXPECT_EQ(fake.disableCalls, 2);
}

// The same through the manager alone, with no link: each call replaces only what it writes.
TEST_F(LinkVia, EntryFunctionCalledAgainThroughTheManagerOnlyReplacesTheSlotsItWrites) {
    fake.FillSlots(Slots::All().GetData(false));
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    EXPECT_EQ(Peer::Table().getData, nullptr);
    fake.FillSlots(Slots::None().GetData());
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    const ColorSensorEntry table = Peer::Table();
    EXPECT_NE(table.enableLink, nullptr);
    EXPECT_NE(table.disableLink, nullptr);
    EXPECT_NE(table.getData, nullptr);
    EXPECT_EQ(fake.entryCalls, 2);
}

// An entry function that registers again from inside itself, twice: each inner call runs within
// the outer call's lock and returns, and the outer call then returns with every slot written.
void* EntryAddressOf(ColorSensorEntryFunc entry) {
    void* address = nullptr;
    std::memcpy(&address, &entry, sizeof address);
    return address;
}
int32_t EntryRegisteringTwice(void* table) {
    Peer::Manager().RegisterEntry(FakeCameraStack::EntryAddress());
    Peer::Manager().RegisterEntry(EntryAddressOf(&OtherEntry));
    static_cast<ColorSensorEntry*>(table)->disableLink = nullptr;  // after both inner calls
    return 0;
}

TEST_F(LinkVia, EntryFunctionRegisteringTwiceFromInsideItselfReturns) {
    manager->RegisterClient(samples.Callback());
    manager->RegisterEntry(EntryAddressOf(&EntryRegisteringTwice));  // the test's watchdog guards

    const ColorSensorEntry table = Peer::Table();
    EXPECT_NE(table.enableLink, nullptr);
    EXPECT_EQ(table.disableLink, nullptr);
    EXPECT_EQ(table.getData, &OtherGetData);
    EXPECT_EQ(fake.entryCalls, 1);
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kManagerTag, "RegisterEntry: leav"), 3);
    for (const LogLine& line : log.Lines())
        EXPECT_NE(line.prio, ANDROID_LOG_ERROR) << line.text;
    // The lock was let go: the link starts and polls through the table as written.
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    EXPECT_EQ(samples.Samples()[0].primary, 7777u);
}

// --- Throwing camera-stack operations and entry functions -------------------------------------

int32_t ThrowingEntry(void* table) {
    static_cast<ColorSensorEntry*>(table)->getData = &OtherGetData;  // half-written, then throws
    throw std::runtime_error("entry");
}

TEST_F(FaultTest, ThrowingEntryFunctionLeavesTheTableAsItWas) {
    Connect();
    ColorSensorEntryFunc throwing = &ThrowingEntry;
    std::memcpy(&server->m_colorSensorEntryFunc, &throwing, sizeof throwing);
    server->Init();
    EXPECT_EQ(
        log.Count(ANDROID_LOG_ERROR, kManagerTag, "RegisterEntry: entry function threw, ignored"),
        1);
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    EXPECT_EQ(samples.Samples()[0].primary, FakeCameraStack::PrimaryFor(0));  // not OtherGetData
}

TEST_F(FaultTest, ThrowingDisableLinkStillEndsTheThread) {
    fake.OnDisable([] { throw std::logic_error("disable"); });
    Connect();
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    server->StopColorSensorNCSLink();
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag, "Run: disableLink threw, ignored"), 1);
    EXPECT_EQ(log.Count("Run:  exit Run"), 1);

    // And the next link works.
    server->StartColorSensorNCSLink(kSupportedLinkType);
    const size_t before = samples.Size();
    EXPECT_TRUE(WaitUntil([&] { return samples.Size() > before; }));
}

// --- A callback that takes its time -----------------------------------------------------------

TEST_F(FaultTest, StopWaitsForASlowDataCallbackAndThenReturns) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    server->Init();
    server->RegisterColorSensorDataCb([&](void*) {
        started++;
        std::this_thread::sleep_for(300ms);
        finished++;
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return started >= 1; }));
    server->StopColorSensorNCSLink();
    EXPECT_EQ(started, finished);  // the delivery in progress ended before the stop returned
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(fake.disableCalls, 1);
}

TEST_F(FaultTest, SlowTorchCallbackHoldsUpOnlyItsOwnSlot) {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    server->Init();
    server->RegisterTorchModeStatusCb([&](int*) {
        inside = true;
        WaitUntil([&] { return release.load(); }, 60s);
        inside = false;
    });
    std::thread reporter([&] {
        int status = 1;
        server->ReportTorchModeStatus(&status);
    });
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));

    // Samples and link control do not wait for the torch callback.
    Connect();
    server->StartColorSensorNCSLink(kSupportedLinkType);
    EXPECT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    server->StopColorSensorNCSLink();
    EXPECT_TRUE(inside);

    // A replacement of the torch callback waits for the call in progress.
    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        server->RegisterTorchModeStatusCb([](int*) {});
        replaced = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(replaced);
    release = true;
    reporter.join();
    replacer.join();
    EXPECT_TRUE(replaced);
}

// --- exit() from inside the data callback -------------------------------------------------------

// exit() called on the polling thread, inside the data callback, runs the static destructors on
// that thread while it still holds the manager's lock: the process must end with the status given
// to exit, not abort or hang. Run in a child process, under a watchdog.
TEST(ExitFromCallback, ExitInsideTheDataCallbackEndsTheProcessWithItsStatus) {
    constexpr int kStatus = 42;
    const camcfg_test::ChildResult r = camcfg_test::RunForked(
        [] {
            static LogCapture quiet;  // the child's lines stay out of the test's output
            CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
            server->m_colorSensorEntryFunc = FakeCameraStack::EntryAddress();
            server->Init();
            server->RegisterColorSensorDataCb([](void*) { std::exit(kStatus); });
            server->StartColorSensorNCSLink(kSupportedLinkType);
            std::this_thread::sleep_for(60s);
            return 1;  // the callback never ran
        },
        camcfg_test::ChildOptions("the child that exits from its data callback").Timeout(30s));
    ASSERT_FALSE(r.timedOut) << "the child hung after exit(): " << r;
    ASSERT_EQ(r.signal, 0) << "the child was ended by signal " << r.signal << ": " << r;
    EXPECT_EQ(r.exitCode, kStatus) << r;
}

// --- Bad input --------------------------------------------------------------------------------

struct LinkTypeCase {
    Via via;
    int32_t linkType;
};

void PrintTo(const LinkTypeCase& c, std::ostream* os) {
    *os << ViaName(c.via) << " " << c.linkType;
}

class BadLinkType : public LinkVia, public ::testing::WithParamInterface<LinkTypeCase> {};

TEST_P(BadLinkType, PollsWithTheErrorLineAndDeliversNothing) {
    const LinkTypeCase& c = GetParam();
    ConnectVia(c.via);
    if (c.via == Via::Server) {
        server->RegisterTorchModeStatusCb([](int*) {});
        int status = 1;
        server->ReportTorchModeStatus(&status);
    }
    StartVia(c.via, c.linkType);
    EXPECT_EQ(Peer::LinkType(), c.linkType);
    const std::string line = "ProcessCamColorSensorData: m_camxColorSensorEntry unsupport type! " +
                             std::to_string(c.linkType);
    ASSERT_TRUE(WaitUntil([&] { return log.Count(ANDROID_LOG_ERROR, kManagerTag, line) >= 2; }));
    StopVia(c.via);
    EXPECT_EQ(samples.Size(), 0u);
    EXPECT_EQ(fake.getDataCalls, 0);
    EXPECT_EQ(fake.enableCalls, 1);
    EXPECT_EQ(fake.disableCalls, 1);
    EXPECT_FALSE(Peer::IsRunning());
    // Nothing but the per-poll line went wrong.
    for (const LogLine& l : log.Lines()) {
        if (l.prio == ANDROID_LOG_ERROR) {
            EXPECT_EQ(l.text, line);
        }
    }
}

std::vector<LinkTypeCase> BadLinkTypes() {
    std::vector<LinkTypeCase> cases;
    for (const Via via : {Via::Server, Via::Manager})
        for (const int32_t type : {0, 2, -1, INT32_MIN, INT32_MAX})
            cases.push_back(LinkTypeCase{via, type});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Values, BadLinkType, ::testing::ValuesIn(BadLinkTypes()),
                         [](const ::testing::TestParamInfo<LinkTypeCase>& info) {
                             const int32_t type = info.param.linkType;
                             const std::string number =
                                 type < 0 ? "Minus" + std::to_string(-static_cast<int64_t>(type))
                                          : std::to_string(type);
                             return std::string(ViaName(info.param.via)) + number;
                         });

TEST_F(FaultTest, NullAndEmptyInputsChangeNothingElse) {
    Connect();
    std::vector<int> statuses;
    server->RegisterTorchModeStatusCb([&](int* s) { statuses.push_back(*s); });
    int status = 1;
    server->ReportTorchModeStatus(&status);
    log.Clear();

    server->ReportTorchModeStatus(nullptr);
    server->ReportColorSensorData(nullptr);
    server->RegisterColorSensorDataCb(nullptr);
    server->RegisterTorchModeStatusCb(nullptr);
    CamColorSensorManager::GetInstance()->RegisterEntry(nullptr);

    std::vector<std::string> errors;
    for (const LogLine& l : log.Lines()) {
        if (l.prio == ANDROID_LOG_ERROR) errors.push_back(l.text);
    }
    const std::vector<std::string> expected = {"RegisterColorSensorDataCb: invalid input func",
                                               "RegisterTorchModeStatusCb: invalid input func",
                                               "RegisterEntry: entry null pointer"};
    EXPECT_EQ(errors, expected);

    // Everything still works as before.
    server->ReportTorchModeStatus(&status);  // still remembered: not passed on
    status = 0;
    server->ReportTorchModeStatus(&status);
    EXPECT_EQ(statuses, (std::vector<int>{1, 0}));
    server->StartColorSensorNCSLink(kSupportedLinkType);
    EXPECT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
}

}  // namespace
