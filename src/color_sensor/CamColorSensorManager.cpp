// The color sensor manager: singleton, event loop and control operations.
// Its start/stop protocol is modelled in model/manager.pml: change the model with the protocol.
//
// Locking in one paragraph: m_eventMutex is held by the polling thread for everything it does
// (camera-stack operations, the fetch, the client callback) and released only inside the timed
// wait between polls. That keeps the camera stack's operations strictly one at a time and lets a
// registration or a stop take effect only between two polls. The price is that nothing the polling
// thread calls may take m_eventMutex or join the thread, so every such operation first checks
// whether it runs on the polling thread and refuses if it does. A stop releases the mutex before
// it joins, since the thread needs the mutex to finish.
//
// The process around the library is not always kind. The destructor closes the manager to new
// polling threads before it stops the running one (a host thread may start the link while the
// process exits). fork() copies the manager's state but not its polling thread: handlers run
// around every fork so that the child sees a stopped manager it can start again. A thread that
// host code ends inside a callback (pthread_exit, cancellation) unwinds through the library: the
// unwinding passes, the guards release the locks, and the thread stops counting as the polling
// thread.

#include "CamColorSensorManager.h"

#include <android/log.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <new>

#include "common/ThreadFlag.h"

// The fork handlers lock m_eventMutex in one handler and unlock it in another, which the lock
// annotations cannot follow.
#if defined(__clang__)
#define CAMCFG_NO_LOCK_ANALYSIS __attribute__((no_thread_safety_analysis))
#else
#define CAMCFG_NO_LOCK_ANALYSIS
#endif

namespace {

constexpr const char* kTag = "CamColorSensorManager";

#define MGR_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)
#define MGR_LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define MGR_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// True, after logging the refusal, when `op` is called from the polling thread: such a call would
// wait for m_eventMutex, which its own thread holds, or join its own thread.
bool RefusedOnPollingThread(const std::atomic<std::thread::id>& pollingThread, const char* op) {
    if (pollingThread.load() != std::this_thread::get_id()) return false;
    MGR_LOGE("%s: called from the polling thread, ignored", op);
    return true;
}

// The manager whose polling thread this thread is: set by the thread StartEventLoopThread creates,
// before it calls Run. Per thread, so no guard.
thread_local const CamColorSensorManager* t_pollingThreadOf = nullptr;

// True while this thread runs RegisterEntry's entry function, in its turn. Per thread, so no guard.
thread_local bool t_inEntryFunction = false;

// Clears the polling thread's id when Run is left, at its end or by an unwinding that host code
// started (pthread_exit or cancellation inside a callback or a camera-stack operation).
class PollingThreadMark {
public:
    explicit PollingThreadMark(std::atomic<std::thread::id>& id) : m_id(id) {
        m_id.store(std::this_thread::get_id());
    }
    ~PollingThreadMark() { m_id.store(std::thread::id()); }
    PollingThreadMark(const PollingThreadMark&) = delete;
    PollingThreadMark& operator=(const PollingThreadMark&) = delete;

private:
    std::atomic<std::thread::id>& m_id;
};

// Names the calling thread as tools show it (15 characters at most).
void NameThisThread() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "CamColorSensor");
#endif
}

// Calls an optional camera-stack operation without arguments; a null slot is skipped and an
// exception is logged and swallowed.
void CallLinkOperation(int32_t (*operation)(), const char* op, const char* slot) {
    if (operation == nullptr) return;
    try {
        operation();
    } catch (...) {
        if (camcfg::ForcedUnwinding()) throw;
        MGR_LOGE("%s: %s threw, ignored", op, slot);
    }
}

// std::unique_lock that the lock annotations can follow through an unlock and a relock; the
// condition variables wait on Native().
class CAMCFG_SCOPED_CAPABILITY EventLock {
public:
    explicit EventLock(std::mutex& mutex) CAMCFG_ACQUIRE(mutex) : m_lock(mutex) {}
    ~EventLock() CAMCFG_RELEASE() = default;
    EventLock(const EventLock&) = delete;
    EventLock& operator=(const EventLock&) = delete;

    void Lock() CAMCFG_ACQUIRE() { m_lock.lock(); }
    void Unlock() CAMCFG_RELEASE() { m_lock.unlock(); }
    std::unique_lock<std::mutex>& Native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

// Joins the polling thread. std::thread::join reports failure by throwing, which must not leave
// the library; a thread it could not join is left running, as the stop cannot do better. The join
// is a cancellation point: a cancellation of the stopping thread waits until the join is done, so
// that no stop is left half done (its thread then ends at its next cancellation point). Android's
// C library has no cancellation.
void JoinPollingThread(std::thread* thread) noexcept {
    if (thread == nullptr || !thread->joinable()) return;
#if defined(PTHREAD_CANCEL_DISABLE) && !defined(__ANDROID__)
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
#endif
    try {
        thread->join();
    } catch (...) {
        MGR_LOGE("%s: join failed", "StopEventLoopThread");
    }
#if defined(PTHREAD_CANCEL_DISABLE) && !defined(__ANDROID__)
    pthread_setcancelstate(cancelState, nullptr);
#endif
}

}  // namespace

// fork() copies the manager but only the thread that forks. Around every fork, the prepare
// handler waits for a poll or an operation in progress by taking m_eventMutex (unless the polling
// thread itself forks, from a callback or a camera-stack operation: it holds the lock already).
// In the child, the manager is stopped, with its table, link type and client kept: the parent's
// polling thread does not exist there, so its thread object is forgotten without a join, the
// condition variables (which may count the parent's waiters) are made anew, and so is
// m_registerEntryMutex unless this thread holds it. When the polling thread forked, its poll goes
// on in the child and the loop ends after it. Registered once, for the singleton; the C library
// drops the handlers when the library is unloaded.
class CamColorSensorManagerForkHandlers {
public:
    static void Register(CamColorSensorManager* manager) {
        s_manager.store(manager);
        pthread_atfork(&Prepare, &Parent, &Child);
    }
    // Called by the destructor: a later fork leaves the destroyed manager alone.
    static void Forget(CamColorSensorManager* manager) {
        CamColorSensorManager* expected = manager;
        s_manager.compare_exchange_strong(expected, nullptr);
    }

private:
    static bool OnPollingThread(const CamColorSensorManager* m) {
        return m->m_pollingThreadId.load() == std::this_thread::get_id();
    }

    static void Prepare() CAMCFG_NO_LOCK_ANALYSIS {
        t_lockedForFork = false;
        CamColorSensorManager* const m = s_manager.load();
        if (m == nullptr || OnPollingThread(m)) return;
        m->m_eventMutex.lock();
        t_lockedForFork = true;
    }

    static void Parent() CAMCFG_NO_LOCK_ANALYSIS {
        CamColorSensorManager* const m = s_manager.load();
        if (m != nullptr && t_lockedForFork) m->m_eventMutex.unlock();
        t_lockedForFork = false;
    }

    static void Child() CAMCFG_NO_LOCK_ANALYSIS {
        CamColorSensorManager* const m = s_manager.load();
        if (m == nullptr) return;
        m->m_exitEventLoop.store(true);
        if (OnPollingThread(m)) {
            // This thread goes on with its poll, and nobody here joins it.
            if (m->m_eventLoopThread && m->m_eventLoopThread->joinable()) {
                m->m_eventLoopThread->detach();
            }
        } else {
            m->m_pollingThreadId.store(std::thread::id());
            // The parent's polling thread is not here to join or detach: end the object's life
            // without its destructor, and put an empty thread object in its place.
            if (m->m_eventLoopThread) new (m->m_eventLoopThread.get()) std::thread();
        }
        m->m_isRunning = false;
        new (&m->m_eventCond) std::condition_variable();
        new (&m->m_stopDoneCond) std::condition_variable();
        if (!t_inEntryFunction) new (&m->m_registerEntryMutex) std::mutex();
        if (t_lockedForFork) m->m_eventMutex.unlock();
        t_lockedForFork = false;
    }

    // The singleton, while it lives. Atomic: read by the handlers on whatever thread forks.
    static std::atomic<CamColorSensorManager*> s_manager;
    // True in the forking thread from a prepare that took m_eventMutex to the parent or child
    // handler. Per thread, so no guard.
    static thread_local bool t_lockedForFork;
};

std::atomic<CamColorSensorManager*> CamColorSensorManagerForkHandlers::s_manager{nullptr};
thread_local bool CamColorSensorManagerForkHandlers::t_lockedForFork = false;

CamColorSensorManager* CamColorSensorManager::GetInstance() {
    MGR_LOGI("%s: enter", "GetInstance");
    static CamColorSensorManager instance;
    static const bool forkAware = [] {
        CamColorSensorManagerForkHandlers::Register(&instance);
        return true;
    }();
    (void)forkAware;
    return &instance;
}

CamColorSensorManager::CamColorSensorManager() = default;

CamColorSensorManager::~CamColorSensorManager() {
    MGR_LOGI("%s: enter", "~CamColorSensorManager");
    // Closed to new polling threads first: a host thread may start the link while the process
    // exits, and a thread started after the stop below would outlive its thread object. When the
    // process exits from the polling thread (exit() in a callback), that thread holds the lock.
    if (m_pollingThreadId.load() == std::this_thread::get_id()) {
        m_destructorBegun = true;
    } else {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_destructorBegun = true;
    }
    UnInitInner();
    MGR_LOGI("%s: leav", "~CamColorSensorManager");
    CamColorSensorManagerForkHandlers::Forget(this);
    // Only when the process exits from the polling thread itself (exit() in a callback) is the
    // thread still joinable here. That thread holds m_eventMutex and never returns to the loop;
    // a joinable std::thread would terminate the process, so let it go.
    if (m_pollingThreadId.load() == std::this_thread::get_id() && m_eventLoopThread &&
        m_eventLoopThread->joinable()) {
        m_eventLoopThread->detach();
    }
}

// --- Event loop -------------------------------------------------------------------------------

void CamColorSensorManager::StartEventLoopThread() {
    if (RefusedOnPollingThread(m_pollingThreadId, "StartEventLoopThread")) return;
    std::lock_guard<std::mutex> lock(m_eventMutex);
    MGR_LOGI("%s: enter", "StartEventLoopThread");
    // A thread inside Run while the manager counts as stopped is the forking polling thread in a
    // forked child, still finishing its poll: one polling thread at a time.
    if (m_isRunning || m_pollingThreadId.load() != std::thread::id()) return;
    if (m_destructorBegun) {
        MGR_LOGE("%s: called during the manager's destruction, ignored", "StartEventLoopThread");
        return;
    }

    m_isRunning = true;
    m_exitEventLoop.store(false);
    try {
        // The previous thread object, if any, was joined by the stop that cleared m_isRunning.
        m_eventLoopThread = std::make_unique<std::thread>([this] {
            NameThisThread();
            t_pollingThreadOf = this;
            Run();
        });
        ++m_startCount;
    } catch (...) {  // std::system_error when no thread can be created, or std::bad_alloc
        MGR_LOGE("%s failed", "StartEventLoopThread");
        m_isRunning = false;
    }
    MGR_LOGI("%s: leva", "StartEventLoopThread");
}

void CamColorSensorManager::StopEventLoopThread() {
    MGR_LOGI("%s: enter", "StopEventLoopThread");
    if (RefusedOnPollingThread(m_pollingThreadId, "StopEventLoopThread")) return;

    EventLock lock(m_eventMutex);
    if (!m_isRunning) return;

    const uint64_t start = m_startCount;
    if (m_exitEventLoop.load()) {
        // Another stop is joining this start's thread: only one may join, so wait for it. A start
        // that comes after that stop must not keep this one waiting.
        while (m_isRunning && m_startCount == start) {
            m_stopDoneCond.wait(lock.Native());
        }
    } else {
        // Stored with the lock held, so the loop either waits already (and is woken) or tests the
        // flag before its next wait: the request cannot be missed.
        m_exitEventLoop.store(true);
        m_eventCond.notify_one();
        // No start replaces the thread object while m_isRunning is true, so the pointer stays
        // valid after the unlock. The thread needs m_eventMutex to finish: unlock before joining.
        std::thread* const thread = m_eventLoopThread.get();
        lock.Unlock();
        JoinPollingThread(thread);
        lock.Lock();
        m_isRunning = false;
        m_stopDoneCond.notify_all();
    }
    lock.Unlock();
    MGR_LOGI("%s: leva", "StopEventLoopThread");
}

int CamColorSensorManager::Run() {
    if (RefusedOnPollingThread(m_pollingThreadId, "Run")) return 0;
    // Run from any other thread would make it a second poller.
    if (t_pollingThreadOf != this) {
        MGR_LOGE("%s: not called on the polling thread, ignored", "Run");
        return 0;
    }
    MGR_LOGD("%s: enter", "Run");

    EventLock lock(m_eventMutex);
    // Declared after the lock, so it clears the id before the lock goes, on every way out.
    const PollingThreadMark mark(m_pollingThreadId);

    CallLinkOperation(m_camxColorSensorEntry.enableLink, "Run", "enableLink");
    m_isFirstQuery = 1;
    // The exit flag is tested before the first poll too: a stop asked for before this thread got
    // the lock means no poll at all. The wait's result is not used; an early wake (only a stop
    // notifies) just leads back to the test.
    while (!m_exitEventLoop.load()) {
        ProcessCamColorSensorData();
        m_eventCond.wait_for(lock.Native(), std::chrono::milliseconds(kEventLoopWaitMs));
    }
    CallLinkOperation(m_camxColorSensorEntry.disableLink, "Run", "disableLink");

    MGR_LOGD("%s:  exit Run", "Run");
    return 0;
}

void CamColorSensorManager::ProcessCamColorSensorData() {
    const int32_t linkType = m_linkType.load();
    if (linkType != kSupportedLinkType) {
        MGR_LOGE("%s: m_camxColorSensorEntry unsupport type! %d", "ProcessCamColorSensorData",
                 linkType);
        return;
    }

    ColorSensorSample sample;
    std::memset(&sample, 0, sizeof sample);  // the padding too: clients see 16 defined bytes
    if (m_camxColorSensorEntry.getData == nullptr) {
        MGR_LOGE("%s: m_camxColorSensorEntry or data null pointer!", "ProcessCamColorSensorData");
        return;
    }

    int32_t result = -1;
    try {
        result = m_camxColorSensorEntry.getData(&sample.secondary, &sample.primary, m_isFirstQuery);
    } catch (...) {
        if (camcfg::ForcedUnwinding()) throw;
        MGR_LOGE("%s: %s threw, ignored", "ProcessCamColorSensorData", "getData");
    }
    if (result != 0) {
        sample.secondary = 0;
        sample.primary = 0;
    } else {
        m_isFirstQuery = 0;
    }

    if (m_clientCb) {
        try {
            m_clientCb(&sample);
        } catch (...) {
            if (camcfg::ForcedUnwinding()) throw;
            MGR_LOGE("%s: %s threw, ignored", "ProcessCamColorSensorData", "client callback");
        }
    }
}

// --- Control ----------------------------------------------------------------------------------

int CamColorSensorManager::Init() {
    return 0;
}

void CamColorSensorManager::RegisterEntry(void* entryFunc) {
    MGR_LOGI("%s: enter", "RegisterEntry");
    if (RefusedOnPollingThread(m_pollingThreadId, "RegisterEntry")) return;
    if (entryFunc == nullptr) {
        MGR_LOGE("%s: entry null pointer", "RegisterEntry");
        return;
    }

    // The entry function is camera-stack code: run it without m_eventMutex, on a copy of the
    // table, so that it may take its time without stalling a poll and a poll never sees a
    // half-filled table. Slots it leaves unwritten keep their values through the copy. Concurrent
    // calls take turns, or the later install would drop the slots the earlier one wrote; a call
    // from inside the entry function runs within its caller's turn.
    std::unique_lock<std::mutex> turn(m_registerEntryMutex, std::defer_lock);
    if (!t_inEntryFunction) turn.lock();
    ColorSensorEntry table{};
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        table = m_camxColorSensorEntry;
    }
    ColorSensorEntryFunc fill = nullptr;
    static_assert(sizeof fill == sizeof entryFunc, "function and data pointers have one size");
    std::memcpy(&fill, &entryFunc, sizeof fill);
    try {
        const camcfg::ThreadFlagScope inEntryFunction(t_inEntryFunction);
        fill(&table);
    } catch (...) {
        if (camcfg::ForcedUnwinding()) throw;
        MGR_LOGE("%s: %s threw, ignored", "RegisterEntry", "entry function");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_camxColorSensorEntry = table;
    }
    MGR_LOGI("%s: leav", "RegisterEntry");
}

void CamColorSensorManager::RegisterClient(std::function<void(void*)> cb) {
    MGR_LOGI("%s: enter", "RegisterClient");
    if (RefusedOnPollingThread(m_pollingThreadId, "RegisterClient")) return;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_clientCb.swap(cb);
    }
    // `cb` now holds the previous client: destroy it here, before returning and outside the lock.
    cb = nullptr;
}

void CamColorSensorManager::EnableNCSLink(int linkType) {
    MGR_LOGI("%s: enter", "EnableNCSLink");
    if (RefusedOnPollingThread(m_pollingThreadId, "EnableNCSLink")) return;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        if (m_camxColorSensorEntry.enableLink == nullptr) {
            MGR_LOGE("%s: m_camxColorSensorEntry null pointer!", "EnableNCSLink");
            return;
        }
        m_linkType.store(linkType);
    }
    StartEventLoopThread();
    MGR_LOGI("%s: leav", "EnableNCSLink");
}

void CamColorSensorManager::DisableNCSLink() {
    MGR_LOGI("%s: enter", "DisableNCSLink");
    if (RefusedOnPollingThread(m_pollingThreadId, "DisableNCSLink")) return;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        if (m_camxColorSensorEntry.disableLink == nullptr) {
            MGR_LOGE("%s: m_camxColorSensorEntry null pointer!", "DisableNCSLink");
            return;
        }
    }
    StopEventLoopThread();
    MGR_LOGI("%s: leav", "DisableNCSLink");
}

void CamColorSensorManager::UnInit() {
    MGR_LOGI("%s: enter", "UnInit");
    if (RefusedOnPollingThread(m_pollingThreadId, "UnInit")) return;
    UnInitInner();
}

void CamColorSensorManager::UnInitInner() {
    MGR_LOGI("%s: enter", "UnInitInner");
    if (RefusedOnPollingThread(m_pollingThreadId, "UnInitInner")) return;

    uint64_t startsBefore = 0;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        startsBefore = m_startCount;
    }
    StopEventLoopThread();

    std::function<void(void*)> client;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        // A start that came after the stop above owns m_isRunning now; leave its flag alone.
        if (m_startCount == startsBefore) m_isRunning = false;
        client.swap(m_clientCb);
    }
    client = nullptr;  // the registered callable is destroyed here, outside the lock
    MGR_LOGI("%s: leva", "UnInitInner");
}
