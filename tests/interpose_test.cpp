// Faults and traces that need the C library's thread calls interposed: this executable defines
// pthread_create and the condition-variable timed waits itself, forwards them to the real ones,
// and fails or records them on demand. Not built under sanitizers, whose runtimes intercept the
// same calls.

#include <android/log.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CamCustomCfgServer.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/scenario_threads.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> g_failThreadCreations{0};
std::atomic<int> g_monotonicWaits{0};
std::atomic<int> g_otherClockWaits{0};
std::atomic<int> g_realtimeTimedWaits{0};
std::atomic<long> g_shortestWaitMs{1L << 30};
std::atomic<long> g_longestWaitMs{0};

// Holding the starting thread: once armed, the first time that thread lets go of the manager's
// lock after it created a thread, it waits there until the new thread's first poll is done.
std::atomic<pthread_mutex_t*> g_holdAfterUnlockOf{nullptr};
std::atomic<pthread_t> g_starter{};
std::atomic<bool> g_threadCreated{false};
std::atomic<bool> g_firstPollDone{false};
std::atomic<bool> g_starterWasHeld{false};

// Counting the locks of one mutex (the destroyed manager's, in the fork after its destructor).
std::atomic<pthread_mutex_t*> g_countLocksOf{nullptr};
std::atomic<int> g_countedLocks{0};

// A late relock: once armed, the next untimed condition-variable wait of that thread, once woken,
// lets go of its mutex, waits until released, and then takes the mutex again (as a wake-up that
// lost the race for the mutex does).
std::atomic<bool> g_lateRelockArmed{false};
std::atomic<pthread_t> g_lateRelockFor{};
std::atomic<bool> g_lateRelockWoken{false};
std::atomic<bool> g_lateRelockGo{false};

// The threads inside an untimed condition-variable wait now (the library's waits for a turn),
// and which they are: a slot per thread, 0 for a free place.
std::atomic<int> g_untimedWaiters{0};
constexpr int kMaxWaiters = 32;
std::atomic<pthread_t> g_waiting[kMaxWaiters];

void NoteWaiting(pthread_t self, bool inside) {
    for (std::atomic<pthread_t>& slot : g_waiting) {
        pthread_t expected = inside ? pthread_t{} : self;
        if (slot.compare_exchange_strong(expected, inside ? self : pthread_t{})) return;
    }
}

bool IsWaiting(pthread_t thread) {
    for (const std::atomic<pthread_t>& slot : g_waiting)
        if (slot.load() == thread) return true;
    return false;
}

// A spurious wake: once armed, the next condition-variable wait of that thread returns at once.
std::atomic<bool> g_spuriousWakeArmed{false};
std::atomic<pthread_t> g_spuriousWakeFor{};
std::atomic<int> g_spuriousWakes{0};

// Holding the polling thread: once armed, the next time that thread lets go of the manager's lock
// by an unlock (not inside a wait), it waits there until released.
std::atomic<pthread_mutex_t*> g_holdPollerUnlockOf{nullptr};
std::atomic<pthread_t> g_poller{};
std::atomic<bool> g_pollerHeld{false};
std::atomic<bool> g_releasePoller{false};

template <typename Fn>
Fn Next(const char* name) {
    void* symbol = ::dlsym(RTLD_NEXT, name);
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof symbol);
    __builtin_memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

long RemainingMs(clockid_t clock, const timespec* deadline) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return (deadline->tv_sec - now.tv_sec) * 1000L + (deadline->tv_nsec - now.tv_nsec) / 1000000L;
}

void NoteWait(long ms) {
    long seen = g_shortestWaitMs;
    while (ms < seen && !g_shortestWaitMs.compare_exchange_weak(seen, ms)) {
    }
    seen = g_longestWaitMs;
    while (ms > seen && !g_longestWaitMs.compare_exchange_weak(seen, ms)) {
    }
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) noexcept {
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Fn real = Next<Fn>("pthread_create");
    int pending = g_failThreadCreations;
    while (pending > 0 && !g_failThreadCreations.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0) return EAGAIN;
    const int result = real(thread, attr, start, arg);
    if (g_holdAfterUnlockOf.load() != nullptr && ::pthread_equal(::pthread_self(), g_starter)) {
        g_threadCreated = true;
    }
    return result;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    using Fn = int (*)(pthread_mutex_t*);
    // No function-local static with a guard: the guard itself may take a mutex.
    static std::atomic<Fn> real{nullptr};
    Fn next = real.load();
    if (next == nullptr) {
        next = Next<Fn>("pthread_mutex_lock");
        real.store(next);
    }
    if (mutex == g_countLocksOf.load()) g_countedLocks++;
    return next(mutex);
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
    using Fn = int (*)(pthread_mutex_t*);
    // No function-local static with a guard: the guard itself may take and release a mutex.
    static std::atomic<Fn> real{nullptr};
    Fn next = real.load();
    if (next == nullptr) {
        next = Next<Fn>("pthread_mutex_unlock");
        real.store(next);
    }
    const int result = next(mutex);
    if (mutex == g_holdPollerUnlockOf.load() && ::pthread_equal(::pthread_self(), g_poller)) {
        g_holdPollerUnlockOf = nullptr;
        g_pollerHeld = true;
        WaitUntil([] { return g_releasePoller.load(); });
    }
    if (mutex == g_holdAfterUnlockOf.load() && g_threadCreated &&
        ::pthread_equal(::pthread_self(), g_starter)) {
        g_holdAfterUnlockOf = nullptr;
        g_starterWasHeld = WaitUntil([] { return g_firstPollDone.load(); });
    }
    return result;
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const timespec* deadline) {
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
    static const Fn real = Next<Fn>("pthread_cond_clockwait");
    if (clock == CLOCK_MONOTONIC) {
        g_monotonicWaits++;
    } else {
        g_otherClockWaits++;
    }
    NoteWait(RemainingMs(clock, deadline));
    return real(cond, mutex, clock, deadline);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*);
    static const Fn real = Next<Fn>("pthread_cond_wait");
    if (g_spuriousWakeArmed.load() && ::pthread_equal(::pthread_self(), g_spuriousWakeFor) &&
        g_spuriousWakeArmed.exchange(false)) {
        g_spuriousWakes++;
        return 0;  // woken with nothing signalled, the mutex still held
    }
    const bool lateRelock = g_lateRelockArmed.load() &&
                            ::pthread_equal(::pthread_self(), g_lateRelockFor) &&
                            g_lateRelockArmed.exchange(false);
    g_untimedWaiters++;
    NoteWaiting(::pthread_self(), true);
    const int result = real(cond, mutex);
    NoteWaiting(::pthread_self(), false);
    g_untimedWaiters--;
    if (lateRelock) {
        ::pthread_mutex_unlock(mutex);
        g_lateRelockWoken = true;
        WaitUntil([] { return g_lateRelockGo.load(); });
        ::pthread_mutex_lock(mutex);
    }
    return result;
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
    static const Fn real = Next<Fn>("pthread_cond_timedwait");
    g_realtimeTimedWaits++;  // the condition variable's clock: the wall clock unless set otherwise
    return real(cond, mutex, deadline);
}

}  // extern "C"

namespace {

class InterposeTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        Connect();
        log.Clear();
    }
};

TEST_F(InterposeTest, FailedThreadCreationLeavesTheManagerStoppedAndTheNextStartWorks) {
    g_failThreadCreations = 1;
    server->StartColorSensorNCSLink(kSupportedLinkType);
    EXPECT_EQ(g_failThreadCreations, 0);
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag, "StartEventLoopThread failed"), 1);
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kManagerTag, "StartEventLoopThread: leva"), 1);
    EXPECT_EQ(log.Count(ANDROID_LOG_INFO, kManagerTag, "EnableNCSLink: leav"), 1);
    EXPECT_FALSE(CamColorSensorManagerTestPeer::IsRunning());

    // Stopped indeed: a stop finds nothing to stop.
    server->StopColorSensorNCSLink();
    EXPECT_EQ(log.Count("StopEventLoopThread: leva"), 0);

    server->StartColorSensorNCSLink(kSupportedLinkType);
    EXPECT_TRUE(CamColorSensorManagerTestPeer::IsRunning());
    EXPECT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    EXPECT_EQ(FakeCameraStack::Get().enableCalls, 1);
}

// The wait between polls is a timed wait on the monotonic clock, so moving the wall clock moves
// nothing: the deadline handed to the C library is 350 ms ahead on CLOCK_MONOTONIC.
TEST_F(InterposeTest, WaitBetweenPollsIsAMonotonicClockWaitOfTheInterval) {
    g_monotonicWaits = 0;
    g_otherClockWaits = 0;
    g_realtimeTimedWaits = 0;
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 3; }));
    server->StopColorSensorNCSLink();

    EXPECT_GE(g_monotonicWaits, 2);
    EXPECT_EQ(g_otherClockWaits, 0);
    EXPECT_EQ(g_realtimeTimedWaits, 0);
    EXPECT_LE(g_longestWaitMs, kEventLoopWaitMs);
    // Each wait's deadline is the whole interval from its start; the time between computing the
    // deadline and handing it over only shortens what is left, so the longest wait shows it.
    EXPECT_GE(g_longestWaitMs, kEventLoopWaitMs - 10);
    EXPECT_GE(g_shortestWaitMs, kEventLoopWaitMs - 150);  // generous: a loaded machine may lag
}

// The link type is stored before the polling thread starts: the link's first poll fetches, also
// when the starting thread is slow to go on once it has let go of the lock.
TEST_F(InterposeTest, FirstPollOfALinkFetchesWhenTheStarterIsSlowToGoOn) {
    FakeCameraStack::Get().OnGetData([] { g_firstPollDone = true; });
    LogCapture::SetHook([](const LogLine& line) {
        if (line.text.rfind("ProcessCamColorSensorData:", 0) == 0) g_firstPollDone = true;
    });
    g_starter = ::pthread_self();
    g_holdAfterUnlockOf = CamColorSensorManagerTestPeer::EventMutexHandle();
    server->StartColorSensorNCSLink(kSupportedLinkType);
    const bool delivered = WaitUntil([&] { return samples.Size() >= 1; });
    server->StopColorSensorNCSLink();
    LogCapture::SetHook(nullptr);

    ASSERT_TRUE(g_starterWasHeld) << "the starting thread was not held until the first poll";
    EXPECT_EQ(log.Count(ANDROID_LOG_ERROR, kManagerTag,
                        "ProcessCamColorSensorData: m_camxColorSensorEntry unsupport type! -1"),
              0);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(samples.Samples()[0].primary, FakeCameraStack::PrimaryFor(0));
}

// A second stop waits for the first stop's join to end, also when its wait is woken with nothing
// signalled: it returns only once the polling thread has ended. (The polling thread is held
// after it let go of the lock for the last time, so the second stop waits while the join does.)
TEST_F(InterposeTest, SecondStopWokenSpuriouslyStillWaitsForTheJoin) {
    FakeCameraStack::Get().OnGetData([] { g_poller = ::pthread_self(); });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    g_holdPollerUnlockOf = CamColorSensorManagerTestPeer::EventMutexHandle();
    std::thread first([&] { server->StopColorSensorNCSLink(); });
    ASSERT_TRUE(WaitUntil([] { return g_pollerHeld.load(); }));
    std::atomic<bool> returnedAfterTheThreadEnded{false};
    std::thread second([&] {
        g_spuriousWakeFor = ::pthread_self();
        g_spuriousWakeArmed = true;
        CamColorSensorManagerTestPeer::Manager().StopEventLoopThread();
        returnedAfterTheThreadEnded = g_releasePoller.load();
    });
    const bool woken = WaitUntil([] { return g_spuriousWakes.load() > 0; });
    std::this_thread::sleep_for(100ms);
    g_releasePoller = true;
    second.join();
    first.join();

    EXPECT_TRUE(woken) << "the second stop never waited";
    EXPECT_TRUE(returnedAfterTheThreadEnded)
        << "the second stop returned while the polling thread ran";
    EXPECT_FALSE(CamColorSensorManagerTestPeer::IsRunning());
    EXPECT_EQ(FakeCameraStack::Get().disableCalls, 1);
}

// The polling thread keeps the lock from its wait to its poll: a stop that comes while the thread
// is slow to go on after a wait (here held in any unlock of the lock it makes there) causes no
// further poll.
TEST_F(InterposeTest, StopAfterAWaitEndsCausesNoFurtherPoll) {
    FakeCameraStack& fake = FakeCameraStack::Get();
    fake.OnGetData([] { g_poller = ::pthread_self(); });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([&] { return samples.Size() >= 1; }));
    g_holdPollerUnlockOf = CamColorSensorManagerTestPeer::EventMutexHandle();
    // Held only if the thread lets go of the lock between a wait and its poll.
    const bool held = WaitUntil([] { return g_pollerHeld.load(); }, 1s);
    g_holdPollerUnlockOf = nullptr;
    const int polls = fake.getDataCalls;
    std::thread stopper([&] { server->StopColorSensorNCSLink(); });
    ASSERT_TRUE(WaitUntil([] { return CamColorSensorManagerTestPeer::StopRequested(); }));
    std::this_thread::sleep_for(50ms);
    g_releasePoller = true;
    stopper.join();

    EXPECT_EQ(fake.getDataCalls, polls)
        << "a poll ran after the stop was asked for"
        << (held ? " (the polling thread let go of the lock between its wait and its poll)" : "");
    EXPECT_FALSE(CamColorSensorManagerTestPeer::IsRunning());
}

// The child of a fork inside the data callback: the forked polling thread finishes its poll and
// ends there. A start that gets the lock once that thread has let go of it for the last time
// starts a new polling thread, also when the forked thread is slow to go on after that unlock.
std::atomic<int> g_forkingCalls{0};
std::atomic<pid_t> g_forkedChild{0};

TEST_F(InterposeTest, StartInTheChildOnceTheForkedPollerLetGoOfTheLockStartsANewPoller) {
    server->RegisterColorSensorDataCb([](void*) {
        if (++g_forkingCalls != 2) return;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid != 0) {
            g_forkedChild = pid;
            return;
        }
#if defined(CAMCFG_TESTS_UNDER_EMULATOR)
        camcfg_test::ExitChild(0);  // qemu-user aborts when this child starts a thread
#endif
        // This thread's next unlock of the lock is its last one, at the end of its loop.
        g_poller = ::pthread_self();
        g_holdPollerUnlockOf = CamColorSensorManagerTestPeer::EventMutexHandle();
        std::thread([] {
            FakeCameraStack& stack = FakeCameraStack::Get();
            const bool held = WaitUntil([] { return g_pollerHeld.load(); }, 5s);
            const int enables = stack.enableCalls;
            CamCustomCfgServer::GetInstance()->StartColorSensorNCSLink(kSupportedLinkType);
            const bool started = WaitUntil([&] { return stack.enableCalls > enables; }, 2s);
            g_releasePoller = true;
            camcfg_test::ExitChild(!held ? 20 : started ? 0 : 21);
        }).detach();
        // This thread returns from the callback and goes on with its poll.
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([] { return g_forkedChild.load() != 0; }));
    const camcfg_test::ChildResult r = camcfg_test::AwaitChild(
        g_forkedChild, camcfg_test::ChildOptions("the forked child").Timeout(20s));
    EXPECT_TRUE(r.Passed()) << r;
    server->StopColorSensorNCSLink();
}

// A fork after the manager's destructor (from an atexit handler registered before the manager was
// made, so run after its destructor) leaves the destroyed manager alone: its fork handlers take
// none of its locks, and both processes end.
std::atomic<pthread_mutex_t*> g_stateMutexOfTheManager{nullptr};

TEST(InterposeExit, ForkAfterTheManagersDestructorTakesNoneOfItsLocks) {
    const camcfg_test::ChildResult r = camcfg_test::RunForked(
        [] {
            std::atexit([] {
                g_countLocksOf = g_stateMutexOfTheManager.load();
                std::fflush(nullptr);
                const pid_t pid = ::fork();
                if (pid == 0) camcfg_test::ExitChild(g_countedLocks == 0 ? 0 : 31);
                const camcfg_test::ChildResult child = camcfg_test::AwaitChild(
                    pid, camcfg_test::ChildOptions("the forked child").Timeout(20s));
                camcfg_test::ExitChild(!child.Passed() ? 32 : g_countedLocks == 0 ? 0 : 30);
            });
            g_stateMutexOfTheManager = CamColorSensorManagerTestPeer::StateMutexHandle();
            CamColorSensorManager* const manager = &CamColorSensorManagerTestPeer::Manager();
            SampleSink samples;
            manager->RegisterClient(samples.Callback());
            manager->RegisterEntry(FakeCameraStack::EntryAddress());
            manager->EnableNCSLink(kSupportedLinkType);
            if (!WaitUntil([&] { return samples.Size() >= 1; })) return 10;
            manager->DisableNCSLink();
            std::exit(0);
        },
        camcfg_test::ChildOptions("fork after the manager's destructor").Timeout(30s));
    EXPECT_TRUE(r.Passed()) << r;
}

}  // namespace

namespace {

// Registrations of one slot that come while its turn is taken take it in the order they came:
// each replaces the one before it, and the last one stays. Each is seen waiting (inside the
// condition-variable wait) before the next comes.
TEST(InterposeRegistrations, OfOneSlotTakeTurnsInTheOrderTheyCame) {
    constexpr int kQueued = 8;
    static scenario::Gate destroying;
    static std::atomic<bool> armed{false};
    static std::mutex orderMutex;
    static std::vector<int> order;  // the registrations' callables, as they were replaced
    static std::atomic<int> latest{-1};
    // The callable's end is its token's (a copy would share it).
    struct Tagged {
        explicit Tagged(int t)
            : tag(t), token(new int(t), [](int* last) {
                  if (*last < 0) {
                      if (armed.exchange(false)) destroying.Arrive();
                  } else {
                      std::lock_guard<std::mutex> lock(orderMutex);
                      order.push_back(*last);
                  }
                  delete last;
              }) {}
        void operator()(void*) const { latest = tag; }
        int tag;
        std::shared_ptr<int> token;
        // Too large for std::function's own buffer, so that moving the function moves a pointer
        // (libc++ copies a callable it keeps in its buffer): one copy lives, in the library.
        char large[64] = {};
    };
    CamCustomCfgServer own;
    own.RegisterColorSensorDataCb(Tagged{-1});
    armed = true;
    scenario::Worker holder([&own] { own.RegisterColorSensorDataCb(Tagged{-2}); });
    ASSERT_TRUE(destroying.Arrived()) << "the turn was not taken";
    std::vector<std::unique_ptr<scenario::Worker>> queued;
    static std::atomic<pthread_t> threads[kQueued];
    for (int i = 0; i < kQueued; ++i) {
        queued.push_back(std::make_unique<scenario::Worker>([&own, i] {
            threads[i] = ::pthread_self();
            own.RegisterColorSensorDataCb(Tagged{i});
        }));
        ASSERT_TRUE(WaitUntil([i] {
            return threads[i].load() != pthread_t{} && IsWaiting(threads[i]);
        })) << "registration "
            << i << " did not wait for its turn";
    }
    destroying.Open();
    for (auto& w : queued)
        ASSERT_TRUE(w->Returns()) << "a registration did not return";
    int sample = 0;
    own.ReportColorSensorData(&sample);
    std::vector<int> expected;  // each but the last, replaced in turn
    for (int i = 0; i < kQueued - 1; ++i)
        expected.push_back(i);
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(latest, kQueued - 1);
}

}  // namespace

namespace {

// A torch callback on host thread A stops the link while another stop joins the polling thread:
// A waits for that stop, and its wait ends by taking the manager's lock again. A newer start comes
// before A has the lock back, and its polling thread reports a torch status from getData, waiting
// for A's torch turn while it holds the lock A waits for: that report gives up (dropped, with its
// line) rather than the two waiting for each other, and A's stop returns.
TEST_F(InterposeTest, SecondStopRelockingMeetsANewPollingThreadThatReportsAndOneGivesUp) {
    // The first stop's polling thread, once out of its loop, is held at its thread's end (a
    // thread-local destructor), so that A finds the first stop joining and waits for it.
    static scenario::Gate threadEnd;
    static std::atomic<bool> armed{false};
    static std::atomic<bool> reporting{false};
    static std::atomic<int> torchCalls{0};
    struct HeldAtThreadEnd {
        void Touch() {}
        ~HeldAtThreadEnd() { threadEnd.Arrive(); }
    };
    Connect();
    CamCustomCfgServer* const s = server;
    fake.OnDisable([] {
        if (!armed.exchange(false)) return;
        static thread_local HeldAtThreadEnd held;
        held.Touch();
    });
    fake.OnGetData([s] {
        if (!g_lateRelockWoken.load() || reporting.exchange(true)) return;
        int status = 2;
        s->ReportTorchModeStatus(&status);  // waits for A's turn, holding the manager's lock
    });
    server->RegisterTorchModeStatusCb([s](int* status) {
        ++torchCalls;
        if (*status != 1) return;
        g_lateRelockFor = ::pthread_self();
        g_lateRelockArmed = true;
        s->StopColorSensorNCSLink();  // the second stop: waits for the first one
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitForSamples(1));
    armed = true;
    scenario::Worker first([s] { s->StopColorSensorNCSLink(); });
    ASSERT_TRUE(threadEnd.Arrived()) << "the polling thread did not end its loop";
    scenario::Worker a([s] {
        int status = 1;
        s->ReportTorchModeStatus(&status);
    });
    ASSERT_TRUE(WaitUntil([] { return g_untimedWaiters.load() == 1; })) << "A does not wait";
    threadEnd.Open();
    ASSERT_TRUE(WaitUntil([] { return g_lateRelockWoken.load(); })) << "A was not woken";
    ASSERT_TRUE(first.Returns()) << "the first stop did not return";
    server->StartColorSensorNCSLink(kSupportedLinkType);  // the newer start
    ASSERT_TRUE(WaitUntil([] { return reporting.load(); })) << "the new poll did not report";
    std::this_thread::sleep_for(50ms);  // it waits for A's turn by now (or gave up)
    g_lateRelockGo = true;
    ASSERT_TRUE(a.Returns()) << "A's stop did not return: the two wait for each other";
    EXPECT_EQ(torchCalls, 1);
    EXPECT_EQ(log.Count("ReportTorchModeStatus: the torch callback runs on a thread that waits "
                        "for this one, dropped"),
              1);
    server->StopColorSensorNCSLink();
    EXPECT_FALSE(CamColorSensorManagerTestPeer::IsRunning());
}

}  // namespace
