// What the manager and the server share about running host code (not part of the exported
// interface): the per-thread flag scope, the one way to call host code, never-destroyed storage,
// the library-wide "closing" state, and the one set of fork handlers, to which each class hands
// its part.
#pragma once

#include <pthread.h>

#include <atomic>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "CamCustomCfgExport.h"
#include "common/WaitGraph.h"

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
    // Sets the state and wakes the waits that give up on it.
    static void Begin() {
        s_closer.store(std::this_thread::get_id());
        s_begun.store(true);
        NotifyWaiters();
    }
    // In a fork's child: the thread that began closing (another thread's exit()) is not there,
    // so the child is not closing; a child forked by that very thread goes on closing.
    static void ChildAfterFork() {
        if (s_closer.load() != std::this_thread::get_id()) s_begun.store(false);
    }

private:
    static inline std::atomic<bool> s_begun{false};
    static inline std::atomic<std::thread::id> s_closer{};
};

// The library's fork handlers, registered once for both classes so that the prepare handler's
// order is one list. A class hands down its part: the outer part's prepare runs before
// g_waitMutex is taken (the manager's m_stateMutex), the inner part's child handler runs with it
// held (the server's state, which g_waitMutex guards). Every lock taken is a leaf, never held
// across host code, so a fork waits for no host code.
struct ForkPart {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

class ForkHandlers {
public:
    static void SetOuter(const ForkPart& part) {
        s_outerPrepare.store(part.prepare);
        s_outerParent.store(part.parent);
        s_outerChild.store(part.child);
        Register();
    }
    static void SetInnerChild(void (*child)()) {
        s_innerChild.store(child);
        Register();
    }

private:
    static void Call(const std::atomic<void (*)()>& part) {
        if (void (*const f)() = part.load()) f();
    }
    static void Prepare() CAMCFG_NO_LOCK_ANALYSIS {
        Call(s_outerPrepare);
        g_waitMutex.lock();
    }
    static void Parent() CAMCFG_NO_LOCK_ANALYSIS {
        g_waitMutex.unlock();
        Call(s_outerParent);
    }
    // Not analysed: g_waitMutex is taken in one handler and let go in another, two functions that
    // the C library calls, which no annotation can tie together.
    static void Child() CAMCFG_NO_LOCK_ANALYSIS {
        Closing::ChildAfterFork();
        ForgetOtherThreadsLocked();
        Call(s_innerChild);
        g_waitMutex.unlock();
        Call(s_outerChild);
    }
    // Once per load of the library, whichever class comes first.
    static void Register() {
        // GCOVR_EXCL_BR_START a static's guard
        static const int registered = pthread_atfork(&Prepare, &Parent, &Child);
        // GCOVR_EXCL_BR_STOP
        (void)registered;
    }

    static inline std::atomic<void (*)()> s_outerPrepare{nullptr};
    static inline std::atomic<void (*)()> s_outerParent{nullptr};
    static inline std::atomic<void (*)()> s_outerChild{nullptr};
    static inline std::atomic<void (*)()> s_innerChild{nullptr};
};

}  // namespace camcfg
