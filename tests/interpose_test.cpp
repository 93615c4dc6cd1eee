// Faults and traces that need the C library's thread calls interposed: this executable defines
// pthread_create and the condition-variable timed waits itself, forwards them to the real ones,
// and fails or records them on demand. Not built under sanitizers, whose runtimes intercept the
// same calls.

#include <android/log.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "CamCustomCfgServer.h"
#include "support/fixtures.h"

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

}  // namespace
