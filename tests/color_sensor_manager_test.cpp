// The color sensor manager against a fake camera stack: the main road, the failure table, the
// edge cases of starting and stopping, and the refusal of calls from the polling thread. (Fetch
// failures, entry functions called again and link types are fault_test's.)

#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "support/fixtures.h"
#include "support/thread_lines.h"

using Peer = CamColorSensorManagerTestPeer;
using namespace std::chrono_literals;

namespace {

// Lines written by the polling thread; removed when a test checks what a host thread wrote.
bool IsPollingThreadLine(const std::string& text) {
    return text.rfind("Run:", 0) == 0 || text.rfind("ProcessCamColorSensorData:", 0) == 0;
}

std::vector<std::string> HostLines(const LogCapture& log) {
    std::vector<std::string> texts = log.Texts(kManagerTag);
    texts.erase(std::remove_if(texts.begin(), texts.end(), IsPollingThreadLine), texts.end());
    return texts;
}

using ManagerTest = ManagerFixture;

TEST_F(ManagerTest, PollsEveryIntervalAndDeliversTheFetchedSample) {
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(3));
    manager->DisableNCSLink();

    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(fake.enableCalls, 1);
    EXPECT_EQ(fake.disableCalls, 1);
    EXPECT_EQ(fake.overlappingCalls, 0);
    const std::vector<ColorSensorSample> got = samples.Samples();
    ASSERT_EQ(static_cast<int>(got.size()), fake.getDataCalls.load());
    for (size_t i = 0; i < got.size(); ++i) {
        // getData gets the secondary field first, then the primary one.
        EXPECT_EQ(got[i].primary, FakeCameraStack::PrimaryFor(static_cast<int>(i)));
        EXPECT_EQ(got[i].secondary, FakeCameraStack::SecondaryFor(static_cast<int>(i)));
    }
    EXPECT_TRUE(samples.PaddingZero());

    // Nothing arrives after the stop returned.
    const size_t delivered = samples.Size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(samples.Size(), delivered);
}

TEST_F(ManagerTest, WholeRoadWritesItsLinesInOrder) {
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));
    manager->DisableNCSLink();
    manager->UnInit();

    const std::vector<std::string> expected = {
        "RegisterClient: enter",     "RegisterEntry: enter",        "RegisterEntry: leav",
        "EnableNCSLink: enter",      "StartEventLoopThread: enter", "StartEventLoopThread: leva",
        "EnableNCSLink: leav",       "DisableNCSLink: enter",       "StopEventLoopThread: enter",
        "StopEventLoopThread: leva", "DisableNCSLink: leav",        "UnInit: enter",
        "UnInitInner: enter",        "StopEventLoopThread: enter",  "UnInitInner: leva",
    };
    EXPECT_EQ(HostLines(log), expected);
    EXPECT_EQ(log.Count(ANDROID_LOG_DEBUG, kManagerTag, "Run: enter"), 1);
    EXPECT_EQ(log.Count(ANDROID_LOG_DEBUG, kManagerTag, "Run:  exit Run"), 1);
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kManagerTag, "EnableNCSLink: leav"), 1);
    // A successful poll logs nothing.
    for (const LogLine& line : log.Lines())
        EXPECT_NE(line.prio, ANDROID_LOG_ERROR) << line.text;
}

TEST_F(ManagerTest, GetInstanceLogsOnEveryCallAndReturnsOneInstance) {
    EXPECT_EQ(CamColorSensorManager::GetInstance(), manager);
    EXPECT_EQ(CamColorSensorManager::GetInstance(), manager);
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kManagerTag, "GetInstance: enter"), 2);
    EXPECT_EQ(manager->Init(), 0);
    EXPECT_EQ(log.Lines().size(), 2u);  // Init logs nothing
}

TEST_F(ManagerTest, UnInitOnANeverStartedManagerWritesFourLines) {
    manager->UnInit();
    const std::vector<std::string> expected = {"UnInit: enter", "UnInitInner: enter",
                                               "StopEventLoopThread: enter", "UnInitInner: leva"};
    EXPECT_EQ(log.Texts(kManagerTag), expected);
}

// --- Failures: one ERROR line, no closing line, nothing else changes ---------------------------

TEST_F(ManagerTest, NullEntryFunctionIsRefusedAndTheEarlierTableKept) {
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    log.Clear();
    manager->RegisterEntry(nullptr);

    const std::vector<std::string> expected = {"RegisterEntry: enter",
                                               "RegisterEntry: entry null pointer"};
    EXPECT_EQ(log.Texts(kManagerTag), expected);
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag, "RegisterEntry: entry null pointer"), 1);

    manager->RegisterClient(samples.Callback());
    manager->EnableNCSLink(kSupportedLinkType);
    EXPECT_TRUE(WaitForSamples(1));
}

TEST_F(ManagerTest, EnableWithoutATableStartsNothing) {
    manager->EnableNCSLink(kSupportedLinkType);

    const std::vector<std::string> expected = {
        "EnableNCSLink: enter", "EnableNCSLink: m_camxColorSensorEntry null pointer!"};
    EXPECT_EQ(log.Texts(kManagerTag), expected);
    EXPECT_EQ(log.Lines().back().prio, ANDROID_LOG_ERROR);
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(Peer::LinkType(), kNoLinkType);
}

TEST_F(ManagerTest, DisableWithoutDisableLinkKeepsPollingUntilUnInit) {
    fake.FillSlots(Slots::All().Disable(false));
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));
    log.Clear();

    manager->DisableNCSLink();
    const std::vector<std::string> expected = {
        "DisableNCSLink: enter", "DisableNCSLink: m_camxColorSensorEntry null pointer!"};
    EXPECT_EQ(HostLines(log), expected);
    EXPECT_TRUE(Peer::IsRunning());
    const size_t before = samples.Size();
    EXPECT_TRUE(WaitForSamples(before + 1));

    manager->UnInit();
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(log.Count("Run:  exit Run"), 1);
    EXPECT_EQ(fake.disableCalls, 0);
}

TEST_F(ManagerTest, MissingGetDataLogsEveryPollAndDeliversNothing) {
    fake.FillSlots(Slots::All().GetData(false));
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    const std::string line =
        "ProcessCamColorSensorData: m_camxColorSensorEntry or data null pointer!";
    ASSERT_TRUE(WaitUntil([&] { return log.Count(ANDROID_LOG_ERROR, kManagerTag, line) >= 2; }));
    manager->DisableNCSLink();
    EXPECT_EQ(samples.Size(), 0u);
    EXPECT_EQ(fake.disableCalls, 1);
}

// --- Starting and stopping --------------------------------------------------------------------

TEST_F(ManagerTest, SecondEnableKeepsOneThreadAndTakesTheNewTypeAtTheNextPoll) {
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));
    log.Clear();
    manager->EnableNCSLink(2);

    const std::vector<std::string> expected = {
        "EnableNCSLink: enter", "StartEventLoopThread: enter", "EnableNCSLink: leav"};
    EXPECT_EQ(HostLines(log), expected);
    EXPECT_TRUE(WaitUntil([&] {
        return log.Count("ProcessCamColorSensorData: m_camxColorSensorEntry unsupport type! 2") >=
               1;
    }));
    manager->DisableNCSLink();
    EXPECT_EQ(fake.enableCalls, 1);
    EXPECT_EQ(fake.disableCalls, 1);
}

// A start on a running link waits for the poll in progress before it writes its opening line:
// during a slow getData that writes a line at its end, the start's line comes after that line.
TEST_F(ManagerTest, StartDuringAPollWritesItsLineAfterThePoll) {
    std::atomic<bool> armed{false};
    std::atomic<bool> inGetData{false};
    fake.OnGetData([&] {
        if (!armed) return;
        armed = false;
        inGetData = true;
        std::this_thread::sleep_for(300ms);
        __android_log_print(ANDROID_LOG_INFO, "test", "getData: done");
    });
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));
    log.Clear();
    armed = true;
    ASSERT_TRUE(WaitUntil([&] { return inGetData.load(); }));
    manager->StartEventLoopThread();

    std::vector<std::string> texts;
    for (const LogLine& line : log.Lines())
        texts.push_back(line.text);
    const auto marker = std::find(texts.begin(), texts.end(), "getData: done");
    const auto start = std::find(texts.begin(), texts.end(), "StartEventLoopThread: enter");
    ASSERT_NE(marker, texts.end());
    ASSERT_NE(start, texts.end());
    EXPECT_LT(marker, start);
    manager->DisableNCSLink();
    EXPECT_EQ(fake.enableCalls, 1);
}

TEST_F(ManagerTest, StopWithoutStartWritesOnlyItsOpeningLine) {
    manager->StopEventLoopThread();
    EXPECT_EQ(log.Texts(kManagerTag), std::vector<std::string>{"StopEventLoopThread: enter"});

    log.Clear();
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    log.Clear();
    manager->DisableNCSLink();
    const std::vector<std::string> expected = {
        "DisableNCSLink: enter", "StopEventLoopThread: enter", "DisableNCSLink: leav"};
    EXPECT_EQ(log.Texts(kManagerTag), expected);
    EXPECT_EQ(fake.disableCalls, 0);
}

TEST_F(ManagerTest, StartThenImmediateStopRunsEnableAndDisableOnce) {
    Ready();
    for (int cycle = 1; cycle <= 5; ++cycle) {
        manager->EnableNCSLink(kSupportedLinkType);
        manager->DisableNCSLink();
        EXPECT_FALSE(Peer::IsRunning());
        EXPECT_EQ(fake.enableCalls, cycle);
        EXPECT_EQ(fake.disableCalls, cycle);
        EXPECT_LE(fake.getDataCalls, cycle);  // no poll or exactly one per cycle
    }
    EXPECT_EQ(log.Count("Run: enter"), 5);
    EXPECT_EQ(log.Count("Run:  exit Run"), 5);
}

// A stop asked for before the polling thread first takes the lock means no poll at all: the
// thread is held at its first line until the stop has asked it to end.
TEST_F(ManagerTest, StopAskedForBeforeTheThreadTakesTheLockMeansNoPoll) {
    static std::atomic<bool> atFirstLine{false};
    static std::atomic<bool> release{false};
    LogCapture::SetHook([](const LogLine& line) {
        if (line.text != "Run: enter" || atFirstLine.exchange(true)) return;
        WaitUntil([] { return release.load(); }, 60s);
    });
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    const bool held = WaitUntil([] { return atFirstLine.load(); });
    std::thread stop([&] { manager->DisableNCSLink(); });
    const bool asked = WaitUntil([] { return Peer::StopRequested(); });
    release = true;
    stop.join();
    LogCapture::SetHook(nullptr);

    ASSERT_TRUE(held);
    ASSERT_TRUE(asked);
    EXPECT_EQ(fake.getDataCalls, 0);
    EXPECT_EQ(samples.Size(), 0u);
    EXPECT_EQ(fake.enableCalls, 1);
    EXPECT_EQ(fake.disableCalls, 1);
    EXPECT_EQ(log.Count("Run:  exit Run"), 1);
}

// The wait between polls is the whole interval: on the monotonic clock, two deliveries are at
// least 350 ms apart (the poll itself comes on top). The upper bound only catches a wait that is
// off by far more than any loaded machine lags.
TEST_F(ManagerTest, DeliveriesAreTheIntervalApart) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> times;  // guarded by mutex
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    manager->RegisterClient([&](void*) {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(Clock::now());
    });
    manager->EnableNCSLink(kSupportedLinkType);
    const bool polled = WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size() >= 4;
    });
    manager->DisableNCSLink();
    ASSERT_TRUE(polled);

    Clock::duration shortest = Clock::duration::max();
    for (size_t i = 1; i < times.size(); ++i) {
        const Clock::duration gap = times[i] - times[i - 1];
        EXPECT_GE(gap, std::chrono::milliseconds(kEventLoopWaitMs - 10)) << "gap " << i;
        shortest = std::min(shortest, gap);
    }
    EXPECT_LT(shortest, std::chrono::milliseconds(kEventLoopWaitMs) + 2s);
}

// A stop wakes the thread from its wait between polls: it returns long before the wait would have
// ended by itself. A trial counts only when the stop came early in the wait (a loaded machine may
// leave the test thread waiting); then the wait had at least 200 ms left.
TEST_F(ManagerTest, StopBetweenPollsReturnsLongBeforeTheWaitEnds) {
    using Clock = std::chrono::steady_clock;
    static std::atomic<int> deliveries{0};
    static std::atomic<Clock::rep> lastDelivery{0};
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    manager->RegisterClient([](void*) {
        lastDelivery = Clock::now().time_since_epoch().count();
        deliveries++;
    });
    bool judged = false;
    for (int trial = 0; trial < 5 && !judged; ++trial) {
        manager->EnableNCSLink(kSupportedLinkType);
        const int before = deliveries;
        ASSERT_TRUE(WaitUntil([&] { return deliveries > before; }));
        const Clock::time_point asked = Clock::now();
        manager->DisableNCSLink();
        const Clock::time_point returned = Clock::now();

        const Clock::time_point delivered{Clock::duration(lastDelivery.load())};
        if (asked - delivered > std::chrono::milliseconds(kEventLoopWaitMs - 200)) continue;
        judged = true;
        // The wait began after the delivery; without a wake it ends 350 ms after it at the soonest.
        EXPECT_LT(returned - delivered, std::chrono::milliseconds(kEventLoopWaitMs))
            << "the stop took "
            << std::chrono::duration<double, std::milli>(returned - asked).count() << " ms";
    }
    EXPECT_TRUE(judged) << "no stop came early enough in the wait to judge";
}

TEST_F(ManagerTest, RestartRunsEnableAgainWithTheFirstQueryFlagSet) {
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(2));
    manager->DisableNCSLink();
    const size_t firstLink = fake.FirstQueryFlags().size();

    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(firstLink + 2));
    manager->DisableNCSLink();

    const std::vector<int32_t> flags = fake.FirstQueryFlags();
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(flags[firstLink], 1);
    EXPECT_EQ(flags[firstLink + 1], 0);
    EXPECT_EQ(fake.enableCalls, 2);
    EXPECT_EQ(fake.disableCalls, 2);
}

TEST_F(ManagerTest, WithoutAClientPollsFetchAndDeliverNothing) {
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return fake.getDataCalls >= 2; }));
    manager->DisableNCSLink();
    EXPECT_EQ(fake.disableCalls, 1);
    // Nothing failed: a poll without a client is not an error.
    for (const LogLine& line : log.Lines())
        EXPECT_NE(line.prio, ANDROID_LOG_ERROR) << line.text;
}

TEST_F(ManagerTest, UnInitStopsAndForgetsTheClientButKeepsTableAndLinkType) {
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));
    manager->UnInit();
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_FALSE(Peer::HasClient());
    EXPECT_EQ(Peer::LinkType(), kSupportedLinkType);
    EXPECT_EQ(fake.disableCalls, 1);

    // Polling restarts with the kept table but delivers nothing until a client registers again.
    const size_t delivered = samples.Size();
    const int fetched = fake.getDataCalls;
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return fake.getDataCalls >= fetched + 2; }));
    EXPECT_EQ(samples.Size(), delivered);

    SampleSink again;
    manager->RegisterClient(again.Callback());
    EXPECT_TRUE(WaitUntil([&] { return again.Size() >= 1; }));
}

TEST_F(ManagerTest, ReplacedClientIsDestroyedBeforeRegisterClientReturns) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    manager->RegisterClient([token](void*) {});
    token.reset();
    EXPECT_FALSE(watch.expired());
    manager->RegisterClient(samples.Callback());
    EXPECT_TRUE(watch.expired());
}

// The old client is destroyed with no lock of the manager held, whether a registration or UnInit
// drops it: a manager operation from its destructor (here a start) returns and takes effect.
struct DroppedBy {
    const char* name;
    void (*drop)(CamColorSensorManager*, SampleSink&);
};

void PrintTo(const DroppedBy& d, std::ostream* os) {
    *os << d.name;
}

class ClientDestructorCallingTheManager : public ManagerFixture,
                                          public ::testing::WithParamInterface<DroppedBy> {};

TEST_P(ClientDestructorCallingTheManager, ReturnsAndItsCallTakesEffect) {
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    CamColorSensorManager* const m = manager;
    std::shared_ptr<void> startsOnDestruction(nullptr,
                                              [m](void*) { m->EnableNCSLink(kSupportedLinkType); });
    manager->RegisterClient([startsOnDestruction](void*) {});
    startsOnDestruction.reset();
    const int startsBefore = fake.enableCalls;

    GetParam().drop(manager, samples);

    EXPECT_TRUE(Peer::IsRunning());
    EXPECT_TRUE(WaitUntil([&] { return fake.enableCalls == startsBefore + 1; }));
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kManagerTag, "EnableNCSLink: leav"), 1);
    for (const LogLine& line : log.Lines())
        EXPECT_NE(line.prio, ANDROID_LOG_ERROR) << line.text;
}

INSTANTIATE_TEST_SUITE_P(Drops, ClientDestructorCallingTheManager,
                         ::testing::Values(DroppedBy{"RegisterClient",
                                                     [](CamColorSensorManager* m, SampleSink& s) {
                                                         m->RegisterClient(s.Callback());
                                                     }},
                                           DroppedBy{"UnInit", [](CamColorSensorManager* m,
                                                                  SampleSink&) { m->UnInit(); }}),
                         [](const ::testing::TestParamInfo<DroppedBy>& info) {
                             return std::string(info.param.name);
                         });

// A start and a second stop that come while a stop waits for the join (here: the thread is in
// disableLink) leave at most one thread: the second stop never joins again, and the start either
// does nothing (it got the lock before the first stop cleared m_isRunning) or starts afresh.
TEST_F(ManagerTest, StartAndSecondStopDuringAJoinKeepOneThreadAtMost) {
    std::promise<void> inDisable;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> once{false};
    fake.OnDisable([&, released] {
        if (!once.exchange(true)) {
            inDisable.set_value();
            released.wait();
        }
    });
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);

    std::thread firstStop([&] { manager->DisableNCSLink(); });
    inDisable.get_future().wait();  // the first stop is joining
    std::thread start([&] { manager->StartEventLoopThread(); });
    std::thread secondStop([&] { manager->StopEventLoopThread(); });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    firstStop.join();
    secondStop.join();
    start.join();

    manager->DisableNCSLink();
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(fake.enableCalls, fake.disableCalls);
    EXPECT_LE(fake.enableCalls, 2);
    EXPECT_EQ(fake.overlappingCalls, 0);
}

// What a thread is doing: 'R' running, 'S' asleep (in a wait), ... ; '?' when unknown.
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');  // the state follows the thread's name in parentheses
    return name == std::string::npos || name + 2 >= text.size() ? '?' : text[name + 2];
}

// Holds a thread inside a signal handler until resumed: a thread can so be kept from going on
// after its wait ends, without any lock of the library.
std::atomic<bool> g_paused{false};
std::atomic<bool> g_resume{false};
extern "C" void PauseUntilResumed(int) {
    const int savedErrno = errno;
    g_paused = true;
    while (!g_resume) {
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    errno = savedErrno;
}

// A thread exit that waits: constructed on the polling thread, its destructor runs after Run has
// returned and released the lock, and keeps the thread (and so the stop's join) from ending.
std::atomic<bool> g_inThreadExit{false};
std::atomic<bool> g_endThreadExit{false};
struct HeldThreadExit {
    ~HeldThreadExit() {
        g_inThreadExit = true;
        WaitUntil([] { return g_endThreadExit.load(); }, 60s);
    }
};

// A second stop that waits for a first stop's join returns once that join is done, even when a
// link was started right after the first stop: the new link is not the one it was asked to stop.
// The second stop is held in its wait until the new link has started.
TEST_F(ManagerTest, SecondStopWaitingForAJoinDoesNotWaitOutALinkStartedAfterIt) {
    static std::atomic<bool> once{false};
    fake.OnDisable([] {
        if (once.exchange(true)) return;
        thread_local HeldThreadExit held;
        (void)held;
    });
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));

    struct sigaction pause {};
    pause.sa_handler = &PauseUntilResumed;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &pause, &previous), 0);

    std::atomic<bool> firstDone{false};
    std::thread firstStop([&] {
        manager->DisableNCSLink();
        firstDone = true;
    });
    ASSERT_TRUE(WaitUntil([] { return g_inThreadExit.load(); }));  // the first stop is joining

    std::atomic<pid_t> secondTid{0};
    std::atomic<bool> secondDone{false};
    std::thread secondStop([&] {
        secondTid = static_cast<pid_t>(::syscall(SYS_gettid));
        manager->StopEventLoopThread();
        secondDone = true;
    });
    // The second stop sleeps in its wait for the join (the lock is free, so nothing else puts it
    // to sleep); then it is held there.
    ASSERT_TRUE(WaitUntil([&] { return log.Count("StopEventLoopThread: enter") == 2; }));
    int asleep = 0;
    ASSERT_TRUE(WaitUntil([&] {
        asleep = ThreadState(secondTid) == 'S' ? asleep + 1 : 0;
        return asleep >= 5;
    }));
    ::pthread_kill(secondStop.native_handle(), SIGUSR1);
    ASSERT_TRUE(WaitUntil([] { return g_paused.load(); }));

    g_endThreadExit = true;  // the first stop's join returns
    ASSERT_TRUE(WaitUntil([&] { return firstDone.load(); }));
    firstStop.join();
    manager->EnableNCSLink(kSupportedLinkType);  // a new link, right after the first stop's end
    g_resume = true;

    EXPECT_TRUE(WaitUntil([&] { return secondDone.load(); }))
        << "the second stop waits for a link started after the join it waited for";
    EXPECT_TRUE(Peer::IsRunning());  // the new link was left alone
    manager->DisableNCSLink();
    secondStop.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(fake.enableCalls, 2);
    EXPECT_EQ(fake.disableCalls, 2);
    EXPECT_EQ(fake.overlappingCalls, 0);
}

// --- Calls from the polling thread are refused instead of deadlocking --------------------------

struct PollingThreadCall {
    const char* name;
    void (*call)(CamColorSensorManager*);
    // The line the call writes before it finds itself refused; null when it writes none (its
    // opening line comes only once it holds the lock).
    const char* opening;
};

void PrintTo(const PollingThreadCall& c, std::ostream* os) {
    *os << c.name;
}

class CallFromPollingThread : public ManagerTest,
                              public ::testing::WithParamInterface<PollingThreadCall> {};

TEST_P(CallFromPollingThread, IsRefusedAndTheLinkStillStops) {
    const PollingThreadCall& c = GetParam();
    static std::atomic<int> calls{0};
    static std::mutex mutex;
    static std::vector<std::string> written;  // guarded by mutex
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    manager->RegisterClient([&](void*) {
        if (calls++ != 0) return;
        std::vector<std::string> lines = LinesWrittenDuring([&] { c.call(manager); });
        std::lock_guard<std::mutex> lock(mutex);
        written = std::move(lines);
    });
    manager->EnableNCSLink(kSupportedLinkType);
    const std::string refusal = std::string(c.name) + ": called from the polling thread, ignored";
    ASSERT_TRUE(WaitUntil([&] { return log.Count(ANDROID_LOG_ERROR, kManagerTag, refusal) == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }));  // polling went on

    EXPECT_TRUE(Peer::IsRunning());
    manager->DisableNCSLink();
    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(fake.enableCalls, 1);
    EXPECT_EQ(fake.disableCalls, 1);

    // Exactly its lines, in order: the opening line, if it writes one first, then the refusal.
    std::vector<std::string> expected;
    if (c.opening != nullptr) expected.emplace_back(c.opening);
    expected.push_back(refusal);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(written, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CallFromPollingThread,
    ::testing::Values(
        PollingThreadCall{"EnableNCSLink", [](CamColorSensorManager* m) { m->EnableNCSLink(1); },
                          "EnableNCSLink: enter"},
        PollingThreadCall{"DisableNCSLink", [](CamColorSensorManager* m) { m->DisableNCSLink(); },
                          "DisableNCSLink: enter"},
        PollingThreadCall{"UnInit", [](CamColorSensorManager* m) { m->UnInit(); }, "UnInit: enter"},
        PollingThreadCall{"UnInitInner", [](CamColorSensorManager* m) { m->UnInitInner(); },
                          "UnInitInner: enter"},
        PollingThreadCall{"StartEventLoopThread",
                          [](CamColorSensorManager* m) { m->StartEventLoopThread(); }, nullptr},
        PollingThreadCall{"StopEventLoopThread",
                          [](CamColorSensorManager* m) { m->StopEventLoopThread(); },
                          "StopEventLoopThread: enter"},
        PollingThreadCall{"Run", [](CamColorSensorManager* m) { m->Run(); }, nullptr},
        PollingThreadCall{"RegisterClient",
                          [](CamColorSensorManager* m) { m->RegisterClient(nullptr); },
                          "RegisterClient: enter"},
        PollingThreadCall{
            "RegisterEntry",
            [](CamColorSensorManager* m) { m->RegisterEntry(FakeCameraStack::EntryAddress()); },
            "RegisterEntry: enter"}),
    [](const ::testing::TestParamInfo<PollingThreadCall>& info) { return info.param.name; });

TEST_F(ManagerTest, CameraStackOperationCallingBackIsRefusedToo) {
    fake.OnEnable([this] { manager->DisableNCSLink(); });
    Ready();
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));
    manager->DisableNCSLink();
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag,
                        "DisableNCSLink: called from the polling thread, ignored"),
              1);
    EXPECT_EQ(fake.disableCalls, 1);
}

// --- Exceptions stop at the call that threw ---------------------------------------------------

TEST_F(ManagerTest, ThrowingClientAndCameraStackAreLoggedAndPollingGoesOn) {
    fake.OnEnable([] { throw std::runtime_error("enable"); });
    fake.OnGetData([] {
        static std::atomic<int> n{0};
        if (n++ == 1) throw std::runtime_error("getData");
    });
    std::atomic<int> calls{0};
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    manager->RegisterClient([&](void*) {
        if (calls++ == 0) throw std::runtime_error("client");
    });
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 4; }));
    manager->DisableNCSLink();

    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag, "Run: enableLink threw, ignored"), 1);
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag,
                        "ProcessCamColorSensorData: client callback threw, ignored"),
              1);
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag,
                        "ProcessCamColorSensorData: getData threw, ignored"),
              1);
    EXPECT_EQ(fake.disableCalls, 1);
}

// --- Overlapping starts and stops from several threads ----------------------------------------

TEST_F(ManagerTest, OverlappingStartsAndStopsNeverRunTwoThreads) {
    std::atomic<int> linked{0};
    std::atomic<int> maxLinked{0};
    fake.OnEnable([&] {
        const int now = ++linked;
        int seen = maxLinked.load();
        while (now > seen && !maxLinked.compare_exchange_weak(seen, now)) {
        }
    });
    fake.OnDisable([&] { --linked; });
    Ready();

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            unsigned seed = static_cast<unsigned>(t) * 2654435761U + 1;
            while (!stop) {
                seed = seed * 1103515245U + 12345U;
                switch ((seed >> 16) % 4) {
                    case 0:
                        manager->EnableNCSLink(kSupportedLinkType);
                        break;
                    case 1:
                        manager->DisableNCSLink();
                        break;
                    case 2:
                        manager->StopEventLoopThread();
                        break;
                    default:
                        manager->UnInitInner();
                        break;
                }
            }
        });
    }
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    manager->DisableNCSLink();

    EXPECT_FALSE(Peer::IsRunning());
    EXPECT_EQ(maxLinked, 1);
    EXPECT_EQ(linked, 0);
    EXPECT_EQ(fake.enableCalls, fake.disableCalls);
    EXPECT_EQ(fake.overlappingCalls, 0);
    EXPECT_GT(fake.enableCalls, 1);
}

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

TEST_F(ManagerTest, PollingThreadIsNamedCamColorSensor) {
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

// The sample record is what hosts read; its layout is fixed (its size: ColorSensorTypes.h).
static_assert(offsetof(ColorSensorSample, primary) == 0);
static_assert(offsetof(ColorSensorSample, secondary) == 8);
static_assert(offsetof(ColorSensorEntry, enableLink) == 0);
static_assert(offsetof(ColorSensorEntry, disableLink) == sizeof(void*));
static_assert(offsetof(ColorSensorEntry, getData) == 2 * sizeof(void*));
