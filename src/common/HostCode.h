// What the manager and the server share about running host code (not part of the exported
// interface): the per-thread flag scope, the one way to call host code, the turn that keeps calls
// of one host callback from overlapping, and the library-wide "closing" state that lets a waiter
// give up once the process exits or the library is unloaded.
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
#define CAMCFG_ACQUIRE(...) CAMCFG_TSA(acquire_capability(__VA_ARGS__))
#define CAMCFG_RELEASE(...) CAMCFG_TSA(release_capability(__VA_ARGS__))
#define CAMCFG_SCOPED_CAPABILITY CAMCFG_TSA(scoped_lockable)
#define CAMCFG_NO_LOCK_ANALYSIS CAMCFG_TSA(no_thread_safety_analysis)
#if defined(__SANITIZE_ADDRESS__)
#define CAMCFG_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAMCFG_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#else
#define CAMCFG_NO_SANITIZE_ADDRESS
#endif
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

// True while this thread runs one of the server's host callbacks, or the destructor of a callable
// that the server destroys: server and manager operations that would wait for a lock or a turn
// this thread holds refuse then. Per thread, so no guard.
inline thread_local bool t_inHostCallback = false;

// Runs host code (a callback, a camera-stack operation, an entry function) with `args`. Returns
// false if it threw a C++ exception, which is swallowed: no exception leaves the library. Forced
// unwinding (glibc's pthread_exit and cancellation, which catch (...) also catches) is let through,
// since swallowing it aborts the process; the guards on the way release their locks. The test is
// std::current_exception() being empty rather than a catch of abi::__forced_unwind, because
// UndefinedBehaviorSanitizer rejects that catch (it is no complete type).
// Not instrumented by AddressSanitizer: its no-return hook before the rethrow walks a stack that
// the forced unwinding left marked, and GCC 12's runtime fails a CHECK on it (a cancelled thread).
template <typename HostCall, typename... Args>
CAMCFG_NO_SANITIZE_ADDRESS bool CallHostCode(HostCall&& call, Args&&... args) {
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
    // Sets the state and calls the function that wakes the turns' waiters, if one was given.
    static void Begin() {
        s_begun.store(true);
        if (void (*const wake)() = s_wake.load()) wake();
    }
    // The server gives the function that wakes its turns' waiters when it makes them.
    static void WakeWith(void (*wake)()) { s_wake.store(wake); }

private:
    static inline std::atomic<bool> s_begun{false};
    static inline std::atomic<void (*)()> s_wake{nullptr};
};

// Keeps calls of one host callback one at a time without holding any of the server's mutexes
// while the callback runs. Lives for the process (never destroyed), so a thread that returns
// from a callback after the server's destruction still finds it. Take() waits for the turn, and
// gives up once the library is closing while another thread holds it (Closing::Begin wakes it).
class HostTurn {
public:
    HostTurn() = default;
    HostTurn(const HostTurn&) = delete;
    HostTurn& operator=(const HostTurn&) = delete;

    // True once the turn is this thread's; false if the library is closing and it is not free.
    bool Take() noexcept {
        m_mutex.lock();
        while (m_busy && !Closing::Begun()) {
            std::unique_lock<std::mutex> wait(m_mutex, std::adopt_lock);
            m_free.wait(wait);
            wait.release();  // still locked, by this thread
        }
        const bool taken = !m_busy;
        if (taken) {
            m_busy = true;
            m_holder = std::this_thread::get_id();
        }
        m_mutex.unlock();
        return taken;
    }
    void Release() noexcept {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_busy = false;
            m_holder = std::thread::id();
        }
        m_free.notify_one();
    }
    bool HeldByThisThread() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_busy && m_holder == std::this_thread::get_id();
    }
    // Wakes every waiter to look at Closing::Begun().
    void WakeAll() {
        { std::lock_guard<std::mutex> lock(m_mutex); }
        m_free.notify_all();
    }

    // Fork: the prepare handler holds m_mutex (never held across host code), so the child copies
    // a consistent turn; in the child the turn stays taken only if the forking thread holds it
    // (it forked from inside the callback), and the waiters of other threads are gone.
    void PrepareFork() CAMCFG_NO_LOCK_ANALYSIS { m_mutex.lock(); }
    void ParentAfterFork() CAMCFG_NO_LOCK_ANALYSIS { m_mutex.unlock(); }
    void ChildAfterFork() CAMCFG_NO_LOCK_ANALYSIS {
        if (m_busy && m_holder != std::this_thread::get_id()) {
            m_busy = false;
            m_holder = std::thread::id();
        }
        new (&m_free) std::condition_variable();
        m_mutex.unlock();
    }

private:
    std::mutex m_mutex;              // guards the two fields below; never held across host code
    std::condition_variable m_free;  // notified when the turn is released or closing begins
    bool m_busy CAMCFG_GUARDED_BY(m_mutex) = false;
    std::thread::id m_holder CAMCFG_GUARDED_BY(m_mutex);
};

}  // namespace camcfg
