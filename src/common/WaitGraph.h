// Who holds what and who waits for what, for the waits that run while host code may be holding
// something: the one record from which a wait that may give up learns whether waiting would close
// a cycle. Not part of the exported interface; it names neither of the library's classes.
//
// A thread holds things that another thread may wait for (a lock it keeps across host code, a
// turn, a call in progress of a callable, the life of a thread another one joins), each written as
// a Hold with the address of what is held. A thread that holds something and blocks records what
// it waits for. A wait that may give up (see WaitUntilLocked) gives up only when some thread that
// holds what it waits for is itself waiting, directly or through other threads, for this one: then
// waiting would never end. A thread that holds nothing cannot be on a cycle, so its waits are not
// recorded and cost one load.
//
// Everything here is guarded by g_waitMutex, a leaf: it is taken last and held only for a few
// loads and stores, never across host code, a log line or another lock. The library's waits that
// may give up wait on g_waitChanged with it; every change of the record that may close a cycle
// notifies them, so they look again.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "CamCustomCfgExport.h"

// The lock annotations that only the library's sources use (the public headers' few come from
// CamCustomCfgExport.h).
#define CAMCFG_CAPABILITY(x) CAMCFG_TSA(capability(x))
#define CAMCFG_ACQUIRE(...) CAMCFG_TSA(acquire_capability(__VA_ARGS__))
#define CAMCFG_RELEASE(...) CAMCFG_TSA(release_capability(__VA_ARGS__))
#define CAMCFG_SCOPED_CAPABILITY CAMCFG_TSA(scoped_lockable)
#define CAMCFG_NO_LOCK_ANALYSIS CAMCFG_TSA(no_thread_safety_analysis)

namespace camcfg {

// A plain mutex that is initialised at compile time and never destroyed: a thread that runs after
// the static destructors at exit still finds it, and unloading the library leaves nothing behind.
class CAMCFG_CAPABILITY("mutex") WaitMutex {
public:
    constexpr WaitMutex() = default;
    WaitMutex(const WaitMutex&) = delete;
    WaitMutex& operator=(const WaitMutex&) = delete;

    void lock() CAMCFG_ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    void unlock() CAMCFG_RELEASE() { pthread_mutex_unlock(&m_mutex); }
    pthread_mutex_t* Native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
};

inline WaitMutex g_waitMutex;
// Waited on only with g_waitMutex and without a time-out (so no clock is involved); never
// destroyed, since a waiter may still be inside it at exit.
inline pthread_cond_t g_waitChanged = PTHREAD_COND_INITIALIZER;

class CAMCFG_SCOPED_CAPABILITY WaitLock {
public:
    WaitLock() CAMCFG_ACQUIRE(g_waitMutex) { g_waitMutex.lock(); }
    ~WaitLock() CAMCFG_RELEASE() { g_waitMutex.unlock(); }
    WaitLock(const WaitLock&) = delete;
    WaitLock& operator=(const WaitLock&) = delete;
};

// One thread's part of the record, in thread-local storage (trivially destructible, so it is still
// there while the thread exits).
struct ThreadRecord {
    // Holds of this thread now in the record.
    uint32_t held CAMCFG_GUARDED_BY(g_waitMutex) = 0;
    // What this thread waits for (the address a Hold names), or null; and, for a wait that ends
    // by taking a lock again (a condition variable's), that lock too, or null.
    const void* waitsFor CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
    const void* alsoWaitsFor CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
    // The cycle test's mark: the search that last reached this thread.
    uint64_t seen CAMCFG_GUARDED_BY(g_waitMutex) = 0;
    ThreadRecord* nextPending CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
    // The thread's own copy of `held > 0`, read without the lock (only the thread writes `held`,
    // and only it reads this).
    bool holdsSomething = false;
};

inline thread_local ThreadRecord t_record;

// True if this thread holds something that another thread may wait for: only then can a wait of
// this thread close a cycle.
inline bool HoldsSomething() {
    return t_record.holdsSomething;
}

// One thing a thread holds, linked into the record while held.
struct Hold {
    const void* what = nullptr;
    ThreadRecord* thread = nullptr;
    Hold* prev = nullptr;
    Hold* next = nullptr;
};

// The record's shared part.
struct WaitState {
    Hold* holds CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;  // every hold in the record
    uint32_t waiters CAMCFG_GUARDED_BY(g_waitMutex) = 0;   // threads waiting on g_waitChanged
    uint64_t searches CAMCFG_GUARDED_BY(g_waitMutex) = 0;  // cycle tests so far
};

inline WaitState g_waits;

// Wakes every thread waiting on g_waitChanged, to look at what it waits for and at the record.
inline void NotifyWaitersLocked() CAMCFG_REQUIRES(g_waitMutex) {
    if (g_waits.waiters > 0) pthread_cond_broadcast(&g_waitChanged);
}

inline void NotifyWaiters() {
    const WaitLock lock;
    NotifyWaitersLocked();
}

// Puts `hold` in the record for this thread without waking anyone: for a hold that no thread can
// be waiting for yet (a call of the callable a slot holds, where only a replaced callable's calls
// are waited for).
inline void HoldQuietlyLocked(Hold& hold, const void* what) CAMCFG_REQUIRES(g_waitMutex) {
    ThreadRecord& self = t_record;
    hold.what = what;
    hold.thread = &self;
    hold.prev = nullptr;
    hold.next = g_waits.holds;
    if (hold.next != nullptr) hold.next->prev = &hold;
    g_waits.holds = &hold;
    ++self.held;
    self.holdsSomething = true;
}

// Puts `hold` in the record for this thread: from now on a thread that waits for `what` waits for
// this one. A new hold may close a cycle, so the waiters look again.
inline void HoldLocked(Hold& hold, const void* what) CAMCFG_REQUIRES(g_waitMutex) {
    HoldQuietlyLocked(hold, what);
    NotifyWaitersLocked();
}

// Takes `hold` out of the record (a hold that is not in it is left alone) without waking anyone:
// for a hold whose end no thread waits for.
inline void ReleaseQuietlyLocked(Hold& hold) CAMCFG_REQUIRES(g_waitMutex) {
    if (hold.thread == nullptr) return;
    if (hold.prev != nullptr) hold.prev->next = hold.next;
    if (hold.next != nullptr) hold.next->prev = hold.prev;
    if (g_waits.holds == &hold) g_waits.holds = hold.next;
    ThreadRecord& owner = *hold.thread;
    --owner.held;
    owner.holdsSomething = owner.held > 0;
    hold.thread = nullptr;
}

// Takes `hold` out of the record, and wakes the waiters: one may wait for its end.
inline void ReleaseLocked(Hold& hold) CAMCFG_REQUIRES(g_waitMutex) {
    ReleaseQuietlyLocked(hold);
    NotifyWaitersLocked();
}

// A hold for the scope.
class HoldScope {
public:
    explicit HoldScope(const void* what) {
        const WaitLock lock;
        HoldLocked(m_hold, what);
    }
    ~HoldScope() {
        const WaitLock lock;
        ReleaseLocked(m_hold);
    }
    HoldScope(const HoldScope&) = delete;
    HoldScope& operator=(const HoldScope&) = delete;

private:
    Hold m_hold;
};

// True if this thread's waiting for `what` would close a cycle: a thread that holds `what` is this
// one, or waits for something whose holder is, through any number of such threads.
inline bool WouldCloseLocked(const void* what) CAMCFG_REQUIRES(g_waitMutex) {
    ThreadRecord& self = t_record;
    const uint64_t search = ++g_waits.searches;
    // Depth first, with the threads still to follow in a list through their own records; each
    // thread is followed once per search, so the walk ends.
    ThreadRecord* pending = nullptr;
    // What the thread followed waits for: one thing, or two (then `alsoTarget` differs).
    const void* target = what;
    const void* alsoTarget = what;
    for (;;) {
        for (const Hold* h = g_waits.holds; h != nullptr; h = h->next) {
            if (h->what != target && h->what != alsoTarget) continue;
            ThreadRecord& holder = *h->thread;
            if (&holder == &self) return true;
            if (holder.seen == search || holder.waitsFor == nullptr) continue;
            holder.seen = search;
            holder.nextPending = pending;
            pending = &holder;
        }
        if (pending == nullptr) return false;
        target = pending->waitsFor;
        alsoTarget = pending->alsoWaitsFor != nullptr ? pending->alsoWaitsFor : target;
        pending = pending->nextPending;
    }
}

// Records that this thread waits for `what` for the scope (a lock, a join), if it holds something;
// otherwise costs one load. A condition variable's wait gives its lock as `relock`: the wait ends
// by taking it again, and the thread may block there, so it waits for both all along. A wait is
// one blocking call, never nested, so the scope sets the one record. The thread never gives up
// this wait itself; a new wait may close a cycle, so the waits that may give up look again.
class WaitScope {
public:
    explicit WaitScope(const void* what, const void* relock = nullptr)
        : m_recorded(HoldsSomething()) {
        if (!m_recorded) return;
        const WaitLock lock;
        t_record.waitsFor = what;
        t_record.alsoWaitsFor = relock;
        NotifyWaitersLocked();
    }
    ~WaitScope() {
        if (!m_recorded) return;
        const WaitLock lock;
        t_record.waitsFor = nullptr;
        t_record.alsoWaitsFor = nullptr;
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    const bool m_recorded;
};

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

enum class WaitEnd { kDone, kCycle };

// Waits on g_waitChanged until `done()`, for `what`; gives up (kCycle) as soon as waiting would
// close a cycle, and the thread no longer counts as waiting from then on, so that only one wait
// of a cycle gives up. `done` is called with the lock held, by name (clang 14's analysis maps an
// overloaded call operator's arguments one place off). The thread's cancellation is held off
// during the wait (a cancellation point; an unwinding out of it would end the process).
template <typename Done>
WaitEnd WaitUntilLocked(const void* what, Done done) CAMCFG_REQUIRES(g_waitMutex) {
    if (done.operator()()) return WaitEnd::kDone;
    ThreadRecord& self = t_record;
    const bool recorded = self.holdsSomething;
    if (recorded && WouldCloseLocked(what)) return WaitEnd::kCycle;
    const NoCancellationScope noCancellation;
    if (recorded) {
        self.waitsFor = what;
        NotifyWaitersLocked();
    }
    ++g_waits.waiters;
    WaitEnd end = WaitEnd::kDone;
    while (!done.operator()()) {
        if (recorded && WouldCloseLocked(what)) {
            end = WaitEnd::kCycle;
            break;
        }
        pthread_cond_wait(&g_waitChanged, g_waitMutex.Native());
    }
    --g_waits.waiters;
    if (recorded) self.waitsFor = nullptr;
    return end;
}

// In a fork's child, with g_waitMutex held by this thread (the prepare handler took it): only this
// thread is left, so the record keeps this thread's holds alone and nobody waits.
inline void ForgetOtherThreadsLocked() CAMCFG_REQUIRES(g_waitMutex) {
    ThreadRecord& self = t_record;
    Hold* kept = nullptr;
    for (Hold* h = g_waits.holds; h != nullptr;) {
        Hold* const next = h->next;
        if (h->thread == &self) {
            h->prev = nullptr;
            h->next = kept;
            if (kept != nullptr) kept->prev = h;
            kept = h;
        }
        h = next;
    }
    g_waits.holds = kept;
    self.waitsFor = nullptr;
    self.alsoWaitsFor = nullptr;
    g_waits.waiters = 0;
    pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
    g_waitChanged = fresh;
}

}  // namespace camcfg
