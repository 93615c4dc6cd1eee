// The entry function runs without the manager's lock, beside the polls: polls go on with the
// table as it was, the table it gets is the manager's own, concurrent and nested calls keep each
// other's slots, a nested one that throws is undone alone, a fork inside it leaves the child the
// whole table, and a start, a stop, a client or UnInit from inside it work with their normal
// lines. Each scenario runs in a fresh child process under a watchdog.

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

// --- The entry function runs without the manager's lock -----------------------------------------

// A host thread's stop during the entry function returns; an entry function that waits for it
// (a camera stack that brings its sensor down before it fills the table again) ends.
TEST(EntryFunction, AStopFromAnotherThreadDuringItReturns) {
    const ChildResult r = Scenario("stop during the entry function", [] {
        static std::atomic<bool> stopped{false};
        static std::atomic<bool> sawTheStop{false};
        CamCustomCfgServer* const server = WiredCounting();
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
        server->RegisterColorSensorDataCb([](void*) { ++stack::samples; });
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
        return ErrorLines() == 0 ? 0 : Fail(12, "an ERROR line");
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
        CamCustomCfgServer* const server = WiredCounting();
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!MoreSamples(1)) return Fail(10, "no sample");
        server->m_colorSensorEntryFunc = stack::Address(+[](void* table) -> int32_t {
            auto* entry = static_cast<ColorSensorEntry*>(table);
            entry->getData = &stack::OtherGetData;  // half of what it writes
            const int before = stack::samples.load();
            inEntry = true;
            std::this_thread::sleep_for(1200ms);
            samplesDuring = stack::samples.load() - before;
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
        return ErrorLines() == 0 ? 0 : Fail(14, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// Concurrent RegisterEntry calls take turns, and one nested in an entry function runs within it:
// all return, and each keeps the slots the others wrote.
TEST(EntryFunction, ConcurrentAndNestedCallsKeepEachOthersSlots) {
    const ChildResult r = Scenario("concurrent and nested entry functions", [] {
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++stack::samples; });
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
        return ErrorLines() == 0 ? 0 : Fail(12, "an ERROR line");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A RegisterEntry nested in the entry function whose own entry function writes a slot and then
// throws: its write is undone, the outer call's writes are kept, and the link works with them.
TEST(EntryFunction, ANestedOneThatThrowsLeavesTheOuterCallsSlots) {
    const ChildResult r = Scenario("nested throwing entry function", [] {
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++stack::samples; });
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

// The entry function gets the manager's own table: a camera stack that keeps the address and
// fills a slot later is polled through that slot.
TEST(WholeOperations, EntryFunctionGetsTheTableItself) {
    const ChildResult r = QuietScenario("entry table address", [] {
        static ColorSensorEntry* kept = nullptr;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++stack::samples; });
        manager->RegisterEntry(reinterpret_cast<void*>(+[](void* table) -> int32_t {
            kept = static_cast<ColorSensorEntry*>(table);
            kept->enableLink = &stack::Enable;
            kept->disableLink = &stack::Disable;
            return 0;
        }));
        if (kept == nullptr) return 10;
        kept->getData = &stack::GetData;  // later, before the link starts
        return ManagerLinkDelivers(manager) ? 0 : 11;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// A control operation from inside the entry function (which runs with none of the manager's
// locks, while the link polls on) works as from any host thread, with its normal lines: a start
// polls with the table as written so far, a stop stops, a client replaces the client, UnInit
// stops and forgets the client. The entry function then ends, and the link stops as usual.
enum class ClientAfter { kServers, kEntryFunctions, kNone };

struct CallFromEntryData {
    void (*call)(CamColorSensorManager*);
    bool pollsBefore;                // the link polls when the entry function is called
    std::vector<std::string> lines;  // the manager's lines the call writes
    bool pollsAfter;
    ClientAfter client;
};
using CallFromEntry = Row<CallFromEntryData>;

const CallFromEntry* g_callFromEntry = nullptr;
std::vector<LogLine> g_linesFromEntry;  // written by the entry function, read after it
std::atomic<int> entryClientSamples{0};

class ControlCallFromTheEntryFunction : public ::testing::TestWithParam<CallFromEntry> {};

TEST_P(ControlCallFromTheEntryFunction, WorksWithItsNormalLines) {
    const CallFromEntry c = GetParam();
    const ChildResult r = QuietScenario(c.name, [&c] {
        LogCapture log;
        CamCustomCfgServer* const server = Linked();
        if (!WaitUntil([] { return stack::samples.load() >= 1; })) return 10;
        if (!c.pollsBefore) server->StopColorSensorNCSLink();
        g_callFromEntry = &c;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterEntry(reinterpret_cast<void*>(+[](void* table) -> int32_t {
            CamColorSensorManager* const m = CamColorSensorManager::GetInstance();
            g_linesFromEntry = LogLinesWrittenDuring([m] { g_callFromEntry->call(m); });
            return stack::Entry(table);
        }));
        if (Tagged(g_linesFromEntry) != c.lines) {
            for (const std::string& line : Tagged(g_linesFromEntry))
                std::fprintf(stderr, "written: %s\n", line.c_str());
            return 11;
        }
        for (const LogLine& line : log.Lines()) {
            if (line.text.find("called from") != std::string::npos) return 12;
        }
        if (Peer::IsRunning() != c.pollsAfter) return 13;
        if (Peer::HasClient() != (c.client != ClientAfter::kNone)) return 14;
        if (c.pollsAfter) {
            const int seen = stack::samples;
            const int entrySeen = entryClientSamples;
            const int polls = stack::getDataCalls;
            if (!WaitUntil([polls] { return stack::getDataCalls.load() >= polls + 2; })) return 15;
            if (!WaitUntil([] { return Peer::IsRunning(); })) return 15;
            const bool toServer = c.client == ClientAfter::kServers;
            if ((stack::samples > seen) != toServer) return 16;
            if ((entryClientSamples > entrySeen) != !toServer) return 16;
        }
        server->StopColorSensorNCSLink();
        if (Peer::IsRunning()) return 17;
        return stack::enableCalls == stack::disableCalls ? 0 : 18;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

const std::vector<std::string> kStopsThePollingThread = {
    "manager StopEventLoopThread: enter",
    "manager StopEventLoopThread: leva",
};

INSTANTIATE_TEST_SUITE_P(
    Operations, ControlCallFromTheEntryFunction,
    ::testing::Values(
        CallFromEntry{"EnableNCSLink",
                      {[](CamColorSensorManager* m) { m->EnableNCSLink(kSupportedLinkType); },
                       false,
                       {"manager EnableNCSLink: enter", "manager StartEventLoopThread: enter",
                        "manager StartEventLoopThread: leva", "manager EnableNCSLink: leav"},
                       true,
                       ClientAfter::kServers}},
        CallFromEntry{"DisableNCSLink",
                      {[](CamColorSensorManager* m) { m->DisableNCSLink(); },
                       true,
                       {"manager DisableNCSLink: enter", "manager StopEventLoopThread: enter",
                        "manager StopEventLoopThread: leva", "manager DisableNCSLink: leav"},
                       false,
                       ClientAfter::kServers}},
        CallFromEntry{"RegisterClient",
                      {[](CamColorSensorManager* m) {
                           m->RegisterClient([](void*) { ++entryClientSamples; });
                       },
                       true,
                       {"manager RegisterClient: enter"},
                       true,
                       ClientAfter::kEntryFunctions}},
        CallFromEntry{"UnInit",
                      {[](CamColorSensorManager* m) { m->UnInit(); },
                       true,
                       {"manager UnInit: enter", "manager UnInitInner: enter",
                        "manager StopEventLoopThread: enter", "manager StopEventLoopThread: leva",
                        "manager UnInitInner: leva"},
                       false,
                       ClientAfter::kNone}}),
    CaseName);

// An entry function that registers another: both fill the one table, and both calls end.
TEST(WholeOperations, EntryFunctionThatRegistersAnotherGetsBothSlots) {
    const ChildResult r = QuietScenario("nested entry function", [] {
        LogCapture log;
        CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
        manager->RegisterClient([](void*) { ++stack::samples; });
        manager->RegisterEntry(reinterpret_cast<void*>(+[](void* table) -> int32_t {
            auto* entry = static_cast<ColorSensorEntry*>(table);
            entry->enableLink = &stack::Enable;
            entry->disableLink = &stack::Disable;
            CamColorSensorManager::GetInstance()->RegisterEntry(
                reinterpret_cast<void*>(+[](void* inner) -> int32_t {
                    static_cast<ColorSensorEntry*>(inner)->getData = &stack::GetData;
                    return 0;
                }));
            return 0;
        }));
        const ColorSensorEntry table = Peer::Table();
        if (table.enableLink != &stack::Enable || table.disableLink != &stack::Disable ||
            table.getData != &stack::GetData) {
            return 10;
        }
        if (log.Count(ANDROID_LOG_INFO, "CamColorSensorManager", "RegisterEntry: leav") != 2)
            return 11;
        return ManagerLinkDelivers(manager) ? 0 : 12;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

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

using EntryFunctionRace = ManagerFixture;

TEST_F(EntryFunctionRace, ConcurrentRegisterEntryCallsKeepEachOthersSlots) {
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

}  // namespace
