// What the manager and the server share about running host code (not part of the exported
// interface): the per-thread flag scope, the one way to call host code, what a thread holds while
// host code runs on it, the parking that lets a wait give up on a thread that waits for it, the
// library-wide "closing" state, and the one set of fork handlers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "CamCustomCfgExport.h"

// The lock annotations that only the library's sources use (the public headers' few come from
// CamCustomCfgExport.h).
#define CAMCFG_PT_GUARDED_BY(m) CAMCFG_TSA(pt_guarded_by(m))
#define CAMCFG_ACQUIRE(...) CAMCFG_TSA(acquire_capability(__VA_ARGS__))
#define CAMCFG_RELEASE(...) CAMCFG_TSA(release_capability(__VA_ARGS__))
#define CAMCFG_SCOPED_CAPABILITY CAMCFG_TSA(scoped_lockable)
#define CAMCFG_NO_LOCK_ANALYSIS CAMCFG_TSA(no_thread_safety_analysis)
// Inlined also where the optimizer would not (the polling thread's loop).
#define CAMCFG_ALWAYS_INLINE __attribute__((always_inline)) inline
#if defined(__SANITIZE_ADDRESS__)
#define CAMCFG_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAMCFG_ASAN_BUILD 1
#endif
#endif
#if defined(CAMCFG_ASAN_BUILD)
#define CAMCFG_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#else
#define CAMCFG_NO_SANITIZE_ADDRESS
#endif

namespace camcfg {

// Sets a per-thread flag for its scope and puts back the value it had, so that scopes nest (a
// callback inside a callback, an entry function that registers again).
class ThreadFlagScope {
public:
    explicit ThreadFlagScope(bool& flag) : m_flag(flag), m_previous(flag) { m_flag = true; }
    ~ThreadFlagScope() { m_flag = m_previous; }
    ThreadFlagScope(const ThreadFlagScope&) = delete;
    ThreadFlagScope& operator=(const ThreadFlagScope&) = delete;

private:
    bool& m_flag;
    bool m_previous;
};

// The server's record of one call in progress on a thread (defined with the server).
struct CallFrame;

// What a thread holds and does inside the library, in one thread-local object, so that the poll
// path looks it up once. Per thread, so no guard.
struct ThreadState {
    // Things held across host code that another thread may be waiting for: the entry function's
    // turn, a server callback's call in progress, a registration in progress.
    int held = 0;
    // The thread a start created: whenever it runs host code it holds the manager's lock.
    bool pollingThread = false;
    // The server's calls in progress on this thread, innermost first.
    CallFrame* frames = nullptr;
    // The thread is parked (see ParkScope); a parked wait is one blocking call, never nested.
    bool parked = false;
    // The thread destroys a callable that the server dropped.
    bool inReplacedDestructor = false;
};

inline thread_local ThreadState t_thread;

inline ThreadState& ThisThread() {
    return t_thread;
}

// True if the thread holds something another thread may wait for while host code runs on it. A
// thread that holds something never waits for a thread that is itself waiting inside the library
// (see ParkScope): that wait could be for this very thread.
inline bool HoldsSomething(const ThreadState& thread) {
    return thread.held > 0 || thread.pollingThread;
}

// Counts one thing held by this thread for its scope.
class HoldScope {
public:
    HoldScope() : m_thread(ThisThread()) { ++m_thread.held; }
    ~HoldScope() { --m_thread.held; }
    HoldScope(const HoldScope&) = delete;
    HoldScope& operator=(const HoldScope&) = delete;

private:
    ThreadState& m_thread;
};

// Parking: while a thread that holds something waits inside the library (for a lock, a join, a
// turn, a registration), it counts as parked; a registration then does not wait for that thread's
// call of the callable it replaced, and a torch report made by a thread that holds something
// does not wait for a torch callback whose thread is parked. Defined with the server, which keeps
// the calls in progress.
void ParkThisThread();
void UnparkThisThread();

// Parks this thread for the scope, if it holds anything; otherwise costs one load.
class ParkScope {
public:
    ParkScope() : m_parked(HoldsSomething(ThisThread())) {
        if (m_parked) ParkThisThread();
    }
    ~ParkScope() {
        if (m_parked) UnparkThisThread();
    }
    ParkScope(const ParkScope&) = delete;
    ParkScope& operator=(const ParkScope&) = delete;

private:
    const bool m_parked;
};

// Runs host code (a callback, a camera-stack operation, an entry function) with `args`. Returns
// false if it threw a C++ exception, which is swallowed: no exception leaves the library. Forced
// unwinding (glibc's pthread_exit and cancellation, which catch (...) also catches) is let through,
// since swallowing it aborts the process; the guards on the way release their locks. The test is
// std::current_exception() being empty rather than a catch of abi::__forced_unwind, because
// UndefinedBehaviorSanitizer rejects that catch (it is no complete type).
// Not instrumented by AddressSanitizer: its no-return hook before the rethrow walks a stack that
// the forced unwinding left marked, and GCC 12's runtime fails a CHECK on it (a cancelled thread).
// Elsewhere always inlined, so that the polls' calls cost no more than the calls themselves (an
// always-inlined function must be instrumented as its caller is, so not under AddressSanitizer).
#if defined(CAMCFG_ASAN_BUILD)
#define CAMCFG_HOST_CALL CAMCFG_NO_SANITIZE_ADDRESS
#else
#define CAMCFG_HOST_CALL CAMCFG_ALWAYS_INLINE
#endif
template <typename HostCall, typename... Args>
CAMCFG_HOST_CALL bool CallHostCode(HostCall&& call, Args&&... args) {
    try {
        call(std::forward<Args>(args)...);
        return true;
    } catch (...) {
        if (!std::current_exception()) throw;
        return false;
    }
}

// Holds off the thread's cancellation for its scope (where the C library has cancellation), so
// that an operation is never left half done; a cancellation that came meanwhile acts at the next
// cancellation point after it.
class NoCancellationScope {
public:
    NoCancellationScope() {
#if defined(PTHREAD_CANCEL_DISABLE) && !defined(__ANDROID__)
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_previous);
#endif
    }
    ~NoCancellationScope() {
#if defined(PTHREAD_CANCEL_DISABLE) && !defined(__ANDROID__)
        pthread_setcancelstate(m_previous, nullptr);
#endif
    }
    NoCancellationScope(const NoCancellationScope&) = delete;
    NoCancellationScope& operator=(const NoCancellationScope&) = delete;

private:
    int m_previous = 0;
};

// Holds a T in static storage that is never destroyed and never allocated: a thread that runs
// after the static destructors at exit still finds it, and unloading the library leaves nothing
// on the heap.
template <typename T>
class NeverDestroyed {
public:
    NeverDestroyed() { new (static_cast<void*>(m_storage)) T(); }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    T& Get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

// The library's end: process exit or unload. Set at the start of either singleton's destructor;
// from then on a wait for a host callback's turn that another thread holds gives up, so that a
// stop at exit never waits for the exiting thread (which may be inside that callback).
class Closing {
public:
    static bool Begun() { return s_begun.load(); }
    // Sets the state and calls the function that wakes the server's waiters, if one was given.
    static void Begin() {
        s_closer.store(std::this_thread::get_id());
        s_begun.store(true);
        if (void (*const wake)() = s_wake.load()) wake();
    }
    // The server gives the function that wakes its waiters when it makes them.
    static void WakeWith(void (*wake)()) { s_wake.store(wake); }
    // In a fork's child: the thread that began closing (another thread's exit()) is not there,
    // so the child is not closing; a child forked by that very thread goes on closing.
    static void ChildAfterFork() {
        if (s_closer.load() != std::this_thread::get_id()) s_begun.store(false);
    }

private:
    static inline std::atomic<bool> s_begun{false};
    static inline std::atomic<std::thread::id> s_closer{};
    static inline std::atomic<void (*)()> s_wake{nullptr};
};

// The library's fork handlers, registered once for both classes so that the prepare handler's
// order is one list (the manager's m_stateMutex, then the server's core mutex; both leaves, never
// held across host code, so a fork waits for no host code). Each part is defined with its class.
void ManagerPrepareFork();
void ManagerParentAfterFork();
void ManagerChildAfterFork();
void ServerPrepareFork();
void ServerParentAfterFork();
void ServerChildAfterFork();

inline void PrepareFork() {
    ManagerPrepareFork();
    ServerPrepareFork();
}
inline void ParentAfterFork() {
    ServerParentAfterFork();
    ManagerParentAfterFork();
}
inline void ChildAfterFork() {
    Closing::ChildAfterFork();
    ServerChildAfterFork();
    ManagerChildAfterFork();
}

inline int AtFork() {
    return pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork);
}

#if defined(CAMCFG_POLL_ON_KICK)
// In a build that drives the polls itself (the call-sequence fuzzer): one more poll of a running
// link. Defined with the manager.
void KickPollingThread();
#endif

// Registers the handlers above, once per load of the library, whichever class comes first.
inline void RegisterForkHandlers() {
    static const int registered = AtFork();  // GCOVR_EXCL_BR_LINE a static's guard
    (void)registered;
}

}  // namespace camcfg
