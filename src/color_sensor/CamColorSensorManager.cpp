// The color sensor manager: singleton, event loop and control operations.
//
// Concurrency map, for maintainers. The lock order, every wait and what ends it, and what gives up
// and why are written once, in docs/threading.md; the model in model/manager.pml follows it.
// Change them, this code and the model together.
//
// Host code runs under these, and only these, of the library's locks:
//   enableLink, getData, disableLink, the client callback (and so the server's data callback):
//     the polling thread, m_eventMutex held.
//   The entry function: the calling host thread, m_entryMutex held (by the outermost
//     RegisterEntry; a nested one takes nothing).
//   The server's torch callback: the reporting thread, in the torch turn (not a mutex).
//   The destructor of a callable a server registration replaced: the registering thread, in that
//     slot's registration turn (not a mutex; the slot's mutex is held only for the swap). A
//     replaced client's destructor (the server's adapter): the registering thread (or
//     UnInitInner's), no lock held.
//   Nothing else: the fork handlers and the destructors at exit take only leaves and flags.
// What a thread holds and waits for (camcfg::HoldScope, camcfg::WaitScope in
// src/common/WaitGraph.h):
//   the polling thread holds m_eventMutex for all of Run, and its own life (&m_pollingThreadId)
//   from its start, which a joining stop waits for; the outermost RegisterEntry holds the entry
//   turn (&m_entryMutex) for its whole turn; a joining stop holds &m_stopDoneCond, which a second
//   stop waits for. A thread that holds something records its waits for m_eventMutex, the entry
//   turn, the join and the second stop's wait; the server's waits read the record.
//
// Per-thread markers:
//   m_pollingThreadId (atomic member): set by Run once it holds m_eventMutex, cleared when Run is
//     left, also by unwinding. Read by OnPollingThread: refuses the control operations on the
//     polling thread ("called from the polling thread"), makes Run and ProcessCamColorSensorData
//     refuse a call there (Run's loop polls through its own inline body, so on the polling thread
//     only host code calls them: a nested call), makes a start in a forked child do nothing while
//     the forking polling thread still finishes its poll there, tells the destructor and the fork
//     child handler that they run on the polling thread.
//   t_pollingThreadOf: set by the thread a start creates, before Run. Read by Run only, which
//     refuses on any other thread ("not called on the polling thread").
//   t_eventMutexHeld: set and cleared by EventLock. Read by HoldsEventMutex: the destructor on
//     the polling thread locks only if not held, and the fork child remakes m_eventMutex unless
//     the forking thread holds it.
//   t_inEntryOf: the manager whose entry function this thread runs. Read by RegisterEntry (a
//     nested call runs within the outer call's turn), by EnableNCSLink and DisableNCSLink (they
//     use the table as written so far), and by the fork child handler (the forking thread's entry
//     function goes on in the child; another thread's is undone there).
//   t_lockedForFork: the manager whose m_stateMutex the prepare handler took, for the other two.
//
// Writes of the manager's state: every write of a member that m_eventMutex guards holds
//   m_stateMutex too, except m_isFirstQuery, which only the polling thread uses. The entry
//   functions write m_camxColorSensorEntry with no lock of the manager's, in m_entryMutex's turn
//   while m_activeTable points polls to m_tableBeforeEntry; the library writes it only to undo an
//   entry function that threw (in the same turn) and in a fork's child.
//
// Fork: the library's prepare handler (camcfg::ForkHandlers) takes m_stateMutex, then the wait
//   mutex, and nothing else: m_eventMutex and m_entryMutex may be held across host code. In the
//   child each of those is made anew unless the forking thread holds it.

#include "CamColorSensorManager.h"

#include <android/log.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <new>

#include "color_sensor/PollWait.h"
#include "common/HostCode.h"

namespace {

constexpr const char* kTag = "CamColorSensorManager";

#define MGR_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)
#define MGR_LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define MGR_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// See the map above for what each marker drives. Per thread, so no guard.
thread_local const CamColorSensorManager* t_pollingThreadOf = nullptr;
thread_local const std::mutex* t_eventMutexHeld = nullptr;
thread_local const CamColorSensorManager* t_inEntryOf = nullptr;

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

// Calls an optional camera-stack operation without arguments on the polling thread; a null slot is
// skipped and an exception is logged and swallowed.
void CallLinkOperation(int32_t (*operation)(), const char* op, const char* slot) {
    if (operation == nullptr) return;
    if (!camcfg::CallHostCode([operation] { operation(); })) {
        MGR_LOGE("%s: %s threw, ignored", op, slot);
    }
}

// std::unique_lock on m_eventMutex that keeps t_eventMutexHeld and that the lock annotations can
// follow through an unlock and a relock; the condition variables wait on Native(). With
// kUnlessHeld it locks only if this thread does not hold the mutex already. A thread that holds
// something records that it waits for the mutex while it blocks on it.
class CAMCFG_SCOPED_CAPABILITY EventLock {
public:
    enum Mode { kLock, kUnlessHeld };
    explicit EventLock(std::mutex& mutex, Mode mode = kLock) CAMCFG_ACQUIRE(mutex)
        : m_lock(mutex, std::defer_lock) {
        if (mode == kUnlessHeld && t_eventMutexHeld == &mutex) return;
        Lock();
    }
    ~EventLock() CAMCFG_RELEASE() {
        if (m_lock.owns_lock()) Unlock();
    }
    EventLock(const EventLock&) = delete;
    EventLock& operator=(const EventLock&) = delete;

    void Lock() CAMCFG_ACQUIRE() {
        {
            const camcfg::WaitScope wait(m_lock.mutex());
            m_lock.lock();
        }
        t_eventMutexHeld = m_lock.mutex();
    }
    void Unlock() CAMCFG_RELEASE() {
        t_eventMutexHeld = nullptr;
        m_lock.unlock();
    }
    std::unique_lock<std::mutex>& Native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

// Joins the polling thread. std::thread::join reports failure by throwing, which must not leave
// the library; a thread it could not join is left running, as the stop cannot do better.
// Called only by the stop that asked a running start's thread to end, so the thread is there.
// `life` is what the polling thread holds while it lives.
void JoinPollingThread(std::thread* thread, const void* life) noexcept {
    const camcfg::WaitScope wait(life);
    try {
        thread->join();
    } catch (...) {  // GCOVR_EXCL_START a join fails only for a thread the C library does not know
        MGR_LOGE("%s: join failed", "StopEventLoopThread");
    }  // GCOVR_EXCL_STOP
}

// The host's client behind a shared handle, so that replacing it moves only the handle: no host
// code (a callable's move or destructor) runs while the manager's locks are held. `call` is what
// m_clientCb holds (it calls the host's callable and keeps it alive); `target` is the host's
// callable itself, which the polls call without going through `call`. Empty stays empty.
struct SharedClient {
    explicit SharedClient(std::function<void(void*)>&& cb) {
        if (!cb) return;
        auto shared = std::make_shared<const std::function<void(void*)>>(std::move(cb));
        target = shared.get();
        call = [shared](void* data) { (*shared)(data); };
    }
    std::function<void(void*)> call;
    const std::function<void(void*)>* target = nullptr;
};

}  // namespace

// The library's own helpers around the manager: the polling-thread and lock-holder tests, the
// refusals, and the manager's part of the fork handlers.
//
// fork() copies the manager but only the thread that forks. The prepare handler takes
// m_stateMutex (never held across host code), so the child copies a consistent manager while a
// poll, an entry function or a callback may be running on another thread. In the child the
// manager is stopped, with its table, link type and client kept: the parent's polling thread does
// not exist there, so its thread object is forgotten without a join; the condition variables
// (which may count the parent's waiters) are made anew, and so are m_eventMutex and m_entryMutex
// unless the forking thread holds them; a table that another thread's entry function was writing
// is put back as it was before that call. When the polling thread forked, its poll goes on in the
// child and the loop ends after it. The handlers act on the singleton; the C library drops them
// when the library is unloaded, and the destructor makes them leave the destroyed manager alone.
class CamColorSensorManagerInternal {
public:
    static bool OnPollingThread(const CamColorSensorManager& m) {
        return m.m_pollingThreadId.load() == std::this_thread::get_id();
    }
    static bool HoldsEventMutex(const CamColorSensorManager& m) {
        return t_eventMutexHeld == &m.m_eventMutex;
    }

    // True, after logging why, when a control operation must not run on this thread: on the
    // polling thread it would wait for the lock the thread itself holds, or join its own thread.
    static bool Refused(const CamColorSensorManager& m, const char* op) {
        if (!OnPollingThread(m)) return false;
        MGR_LOGE("%s: called from the polling thread, ignored", op);
        return true;
    }

    // The table the manager uses: m_camxColorSensorEntry, or while an entry function writes it, the
    // table as it was before.
    static const ColorSensorEntry& ActiveTable(const CamColorSensorManager& m)
        CAMCFG_REQUIRES(m.m_eventMutex) {
        return *m.m_activeTable;
    }

    // The table a control operation looks at: the one the manager uses, or, inside the entry
    // function, the one it is writing, which then becomes the one the manager uses.
    static const ColorSensorEntry& TableForControl(CamColorSensorManager& m)
        CAMCFG_REQUIRES(m.m_eventMutex) CAMCFG_NO_LOCK_ANALYSIS {
        if (t_inEntryOf == &m) {
            std::lock_guard<std::mutex> state(m.m_stateMutex);
            m.m_tableBeforeEntry = m.m_camxColorSensorEntry;
        }
        return ActiveTable(m);
    }

    // The table the entry functions write, as they get it: in the entry function's turn.
    static ColorSensorEntry& EntryTable(CamColorSensorManager& m) CAMCFG_NO_LOCK_ANALYSIS {
        return m.m_camxColorSensorEntry;
    }

    // One poll: the steps of ProcessCamColorSensorData, which Run's loop makes inline, so that a
    // poll costs little more than the fetch and the client's call (the exported function refuses
    // every other caller, and so needs no body of its own).
    CAMCFG_ALWAYS_INLINE static void Poll(CamColorSensorManager& m)
        CAMCFG_REQUIRES(m.m_eventMutex) {
        const int32_t linkType = m.m_linkType.load();
        if (linkType != kSupportedLinkType) {
            MGR_LOGE("%s: m_camxColorSensorEntry unsupport type! %d", "ProcessCamColorSensorData",
                     linkType);
            return;
        }

        ColorSensorSample sample;
        std::memset(&sample, 0, sizeof sample);  // the padding too: clients see 16 defined bytes
        const auto getData = ActiveTable(m).getData;
        if (getData == nullptr) {
            MGR_LOGE("%s: m_camxColorSensorEntry or data null pointer!",
                     "ProcessCamColorSensorData");
            return;
        }

        int32_t result = -1;
        const int32_t isFirstQuery = m.m_isFirstQuery;
        if (!camcfg::CallHostCode(
                [&] { result = getData(&sample.secondary, &sample.primary, isFirstQuery); })) {
            MGR_LOGE("%s: %s threw, ignored", "ProcessCamColorSensorData", "getData");
            result = -1;  // a throwing fetch is a failed one
        }
        if (result != 0) {
            sample.secondary = 0;
            sample.primary = 0;
        } else {
            m.m_isFirstQuery = 0;
        }

        const std::function<void(void*)>* const client = m.m_clientTarget;
        if (client != nullptr && !camcfg::CallHostCode(*client, &sample)) {
            MGR_LOGE("%s: %s threw, ignored", "ProcessCamColorSensorData", "client callback");
        }
    }

    static bool IsSingleton(const CamColorSensorManager* m) { return s_manager.load() == m; }
    static void RegisterForFork(CamColorSensorManager* manager) {
        s_manager.store(manager);
        camcfg::ForkPart part;
        part.prepare = &Prepare;
        part.parent = &Parent;
        part.child = &Child;
        camcfg::ForkHandlers::SetOuter(part);
    }
    // Called by the destructor: a later fork leaves the destroyed manager alone.
    static void ForgetForFork(CamColorSensorManager* manager) {
        CamColorSensorManager* expected = manager;
        s_manager.compare_exchange_strong(expected, nullptr);
    }

    static void Prepare() CAMCFG_NO_LOCK_ANALYSIS {
        t_lockedForFork = s_manager.load();
        if (t_lockedForFork != nullptr) t_lockedForFork->m_stateMutex.lock();
    }

    static void Parent() CAMCFG_NO_LOCK_ANALYSIS {
        if (t_lockedForFork != nullptr) t_lockedForFork->m_stateMutex.unlock();
        t_lockedForFork = nullptr;
    }

    static void Child() CAMCFG_NO_LOCK_ANALYSIS {
        CamColorSensorManager* const m = t_lockedForFork;
        t_lockedForFork = nullptr;
        if (m == nullptr) return;
        m->m_exitEventLoop.store(true);
        if (OnPollingThread(*m)) {
            // This thread goes on with its poll, and nobody here joins it. (Its thread object is
            // not joinable if this is the child of a child that forked here too.)
            if (m->m_eventLoopThread->joinable()) m->m_eventLoopThread->detach();
        } else {
            m->m_pollingThreadId.store(std::thread::id());
            // The parent's polling thread is not here to join or detach: end the object's life
            // without its destructor, and put an empty thread object in its place.
            if (m->m_eventLoopThread) new (m->m_eventLoopThread.get()) std::thread();
        }
        m->m_isRunning = false;
        new (&m->m_eventCond) std::condition_variable();
        new (&m->m_stopDoneCond) std::condition_variable();
        // Held, if at all, by a thread that is not here (a poll, an operation): no write of the
        // state it guards was under way, m_stateMutex says so.
        if (!HoldsEventMutex(*m)) new (&m->m_eventMutex) std::mutex();
        if (t_inEntryOf != m) {
            // Another thread's entry function, if one was running, is not here to finish: the
            // table is the one the manager used before it, and its turn is free.
            if (m->m_activeTable != &m->m_camxColorSensorEntry) {
                m->m_camxColorSensorEntry = m->m_tableBeforeEntry;
            }
            m->m_activeTable = &m->m_camxColorSensorEntry;
            new (&m->m_entryMutex) std::mutex();
        }
        m->m_stateMutex.unlock();
    }

private:
    // The singleton, while it lives. Atomic: read by the handlers on whatever thread forks.
    static std::atomic<CamColorSensorManager*> s_manager;
    // The manager whose m_stateMutex this thread's prepare handler took, for the parent or child
    // handler that follows. Per thread, so no guard.
    static thread_local CamColorSensorManager* t_lockedForFork;
};

std::atomic<CamColorSensorManager*> CamColorSensorManagerInternal::s_manager{nullptr};
thread_local CamColorSensorManager* CamColorSensorManagerInternal::t_lockedForFork = nullptr;

namespace {
using Internal = CamColorSensorManagerInternal;
}  // namespace

CamColorSensorManager* CamColorSensorManager::GetInstance() {
    MGR_LOGI("%s: enter", "GetInstance");
    static CamColorSensorManager instance;  // GCOVR_EXCL_BR_LINE a static's guard
    static const bool forkAware = [] {      // GCOVR_EXCL_BR_LINE a static's guard
        Internal::RegisterForFork(&instance);
        return true;
    }();  // GCOVR_EXCL_BR_LINE the same static's guard, on its last line
    (void)forkAware;
    return &instance;
}

CamColorSensorManager::CamColorSensorManager() = default;

CamColorSensorManager::~CamColorSensorManager() {
    const camcfg::NoCancellationScope noCancellation;
    MGR_LOGI("%s: enter", "~CamColorSensorManager");
    // The singleton's end is the library's: from here a poll that would wait for a server
    // callback another thread runs (perhaps the exiting one) gives up, so the stop below never
    // waits for host code on this thread. A host's own instance ends alone.
    if (Internal::IsSingleton(this)) camcfg::Closing::Begin();
    // Closed to new polling threads first: a host thread may start the link while the process
    // exits, and a thread started after the stop below would outlive its thread object. When the
    // process exits from the polling thread (exit() in a callback), that thread holds the lock.
    {
        EventLock lock(m_eventMutex, EventLock::kUnlessHeld);
        std::lock_guard<std::mutex> state(m_stateMutex);
        m_destructorBegun = true;
    }
    UnInitInner();
    MGR_LOGI("%s: leav", "~CamColorSensorManager");
    Internal::ForgetForFork(this);
    // Only when the process exits from the polling thread (exit() in a callback or a camera-stack
    // operation), which holds m_eventMutex, is the polling thread still joinable here: UnInitInner
    // refused, since the stop would wait for this very thread. If a host thread's stop is joining
    // it (it asked for the stop, so the flag is set while the manager still counts as running),
    // that stop owns the thread object: leave the object to it, alive. Otherwise let the thread
    // go, since a joinable std::thread would end the process.
    // (Only the polling thread holds m_eventMutex here, so a start made the thread object.)
    // GCOVR_EXCL_BR_START not joinable only in the child of a fork on the polling thread
    if (Internal::HoldsEventMutex(*this) && m_eventLoopThread->joinable()) {
        // GCOVR_EXCL_BR_STOP
        // (A joinable polling thread is a running start's, so the flag alone tells a stop.)
        if (m_exitEventLoop.load()) {
            (void)m_eventLoopThread.release();
        } else {
            m_eventLoopThread->detach();
        }
    }
}

// --- Event loop -------------------------------------------------------------------------------

void CamColorSensorManager::StartEventLoopThread() {
    if (Internal::Refused(*this, "StartEventLoopThread")) return;
    EventLock lock(m_eventMutex);
    MGR_LOGI("%s: enter", "StartEventLoopThread");
    // A thread inside Run while the manager counts as stopped is the forking polling thread in a
    // forked child, still finishing its poll: one polling thread at a time, so this start does
    // nothing.
    if (m_isRunning || m_pollingThreadId.load() != std::thread::id()) return;
    if (m_destructorBegun) {
        MGR_LOGE("%s: called during the manager's destruction, ignored", "StartEventLoopThread");
        return;
    }

    bool created = false;
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        m_isRunning = true;
        m_exitEventLoop.store(false);
        try {
            // The previous thread object, if any, was joined by the stop that cleared m_isRunning.
            m_eventLoopThread = std::make_unique<std::thread>([this] {
                NameThisThread();
                t_pollingThreadOf = this;
                // A stop joins this thread: it waits for what the thread holds while it lives.
                const camcfg::HoldScope life(&m_pollingThreadId);
                Run();
            });
            ++m_startCount;
            created = true;
        } catch (...) {  // std::system_error when no thread can be created, or std::bad_alloc
            m_isRunning = false;
        }
    }
    if (!created) MGR_LOGE("%s failed", "StartEventLoopThread");
    MGR_LOGI("%s: leva", "StartEventLoopThread");
}

void CamColorSensorManager::StopEventLoopThread() {
    // A cancellation of this thread acts only after the stop, so none is left half done.
    const camcfg::NoCancellationScope noCancellation;
    MGR_LOGI("%s: enter", "StopEventLoopThread");
    if (Internal::Refused(*this, "StopEventLoopThread")) return;

    EventLock lock(m_eventMutex);
    if (!m_isRunning) return;

    const uint64_t start = m_startCount;
    if (m_exitEventLoop.load()) {
        // Another stop is joining this start's thread: only one may join, so wait for it. A start
        // that comes after that stop must not keep this one waiting.
        // It ends by taking m_eventMutex again, which a newer start's polling thread may hold.
        const camcfg::WaitScope wait(&m_stopDoneCond, &m_eventMutex);
        while (m_isRunning && m_startCount == start) {
            m_stopDoneCond.wait(lock.Native());
        }
    } else {
        // Stored with the lock held, so the loop either waits already (and is woken) or tests the
        // flag before its next wait: the request cannot be missed.
        {
            std::lock_guard<std::mutex> state(m_stateMutex);
            m_exitEventLoop.store(true);
        }
        m_eventCond.notify_one();
        // No start replaces the thread object while m_isRunning is true, so the pointer stays
        // valid after the unlock. The thread needs m_eventMutex to finish: unlock before joining.
        std::thread* const thread = m_eventLoopThread.get();
        // A second stop waits for this one until it is done.
        const camcfg::HoldScope joining(&m_stopDoneCond);
        lock.Unlock();
        JoinPollingThread(thread, &m_pollingThreadId);
        lock.Lock();
        {
            std::lock_guard<std::mutex> state(m_stateMutex);
            m_isRunning = false;
        }
        m_stopDoneCond.notify_all();
    }
    lock.Unlock();
    MGR_LOGI("%s: leva", "StopEventLoopThread");
}

namespace {

// The camera stack's link as the polling thread holds it: Enable calls enableLink, and disableLink
// follows once, either when Disable is called at the loop's end or, if the thread is ended by
// host code (pthread_exit or a cancellation in a callback or a camera-stack operation, enableLink
// itself included), as the scope unwinds. The scope is whole before enableLink is called, so
// that its destructor runs on every way out.
class LinkScope {
public:
    explicit LinkScope(CamColorSensorManager& manager) : m_manager(manager) {}
    ~LinkScope() { Disable(); }
    LinkScope(const LinkScope&) = delete;
    LinkScope& operator=(const LinkScope&) = delete;

    void Enable() { CallLinkOperation(Table().enableLink, "Run", "enableLink"); }
    void Disable() {
        if (m_disabled) return;
        m_disabled = true;
        CallLinkOperation(Table().disableLink, "Run", "disableLink");
    }

private:
    // Read when each operation is called, on the polling thread, which holds m_eventMutex.
    const ColorSensorEntry& Table() const CAMCFG_NO_LOCK_ANALYSIS {
        return CamColorSensorManagerInternal::ActiveTable(m_manager);
    }

    CamColorSensorManager& m_manager;
    bool m_disabled = false;
};

}  // namespace

int CamColorSensorManager::Run() {
    if (Internal::OnPollingThread(*this)) {
        MGR_LOGE("%s: called from the polling thread, ignored", "Run");
        return 0;
    }
    // Run from any other thread would make it a second poller.
    if (t_pollingThreadOf != this) {
        MGR_LOGE("%s: not called on the polling thread, ignored", "Run");
        return 0;
    }
    MGR_LOGD("%s: enter", "Run");

    EventLock lock(m_eventMutex);
    // Declared after the lock, so they end before the lock goes, on every way out: the thread runs
    // host code with the lock held, all its life in the loop (the wait between polls lets it go,
    // but nothing is waited for there).
    const PollingThreadMark mark(m_pollingThreadId);
    const camcfg::HoldScope holdsTheLock(&m_eventMutex);
    // The table is read as it is when each operation is called (a RegisterEntry between two polls
    // takes effect at the next one).
    LinkScope link(*this);
    link.Enable();
    m_isFirstQuery = 1;
    // The exit flag is tested before the first poll too: a stop asked for before this thread got
    // the lock means no poll at all. The wait's result is not used; an early wake (only a stop
    // notifies) just leads back to the test.
    while (!m_exitEventLoop.load()) {
        Internal::Poll(*this);
        camcfg::WaitBetweenPolls(m_eventCond, lock.Native(),
                                 std::chrono::milliseconds(kEventLoopWaitMs));
    }
    link.Disable();

    MGR_LOGD("%s:  exit Run", "Run");
    return 0;
}

void CamColorSensorManager::ProcessCamColorSensorData() {
    // Run's loop polls without coming here, so a call on the polling thread comes from host code
    // there (a camera-stack operation, the client callback) and would run the camera stack's
    // operations inside each other; a poll on any other thread would run them beside the polling
    // thread's, without the lock.
    if (Internal::OnPollingThread(*this)) {
        MGR_LOGE("%s: called from the polling thread, ignored", "ProcessCamColorSensorData");
        return;
    }
    MGR_LOGE("%s: not called on the polling thread, ignored", "ProcessCamColorSensorData");
}

// --- Control ----------------------------------------------------------------------------------

int CamColorSensorManager::Init() {
    return 0;
}

namespace {

// The outermost RegisterEntry's hold on the entry function's turn and what it undoes on every way
// out: the table of an entry function that threw (or whose thread host code ended) is put back,
// and the table as it then stands becomes the one the manager uses.
class EntryTurn {
public:
    EntryTurn(std::mutex& turn, bool outermost) : m_turn(turn, std::defer_lock) {
        if (!outermost) return;
        {
            const camcfg::WaitScope wait(&turn);
            m_turn.lock();
        }
        const camcfg::WaitLock lock;
        camcfg::HoldLocked(m_hold, &turn);
    }
    ~EntryTurn() {
        if (!m_turn.owns_lock()) return;
        const camcfg::WaitLock lock;
        camcfg::ReleaseLocked(m_hold);
    }
    EntryTurn(const EntryTurn&) = delete;
    EntryTurn& operator=(const EntryTurn&) = delete;
    bool Outermost() const { return m_turn.owns_lock(); }

private:
    std::unique_lock<std::mutex> m_turn;
    camcfg::Hold m_hold;  // in the record for the whole turn
};

}  // namespace

void CamColorSensorManager::RegisterEntry(void* entryFunc) {
    MGR_LOGI("%s: enter", "RegisterEntry");
    // On the polling thread the table's copy would wait for the lock the thread holds.
    if (Internal::Refused(*this, "RegisterEntry")) return;
    if (entryFunc == nullptr) {
        MGR_LOGE("%s: entry null pointer", "RegisterEntry");
        return;
    }
    ColorSensorEntryFunc fill = nullptr;
    static_assert(sizeof fill == sizeof entryFunc, "function and data pointers have one size");
    std::memcpy(&fill, &entryFunc, sizeof fill);

    // The entry function fills m_camxColorSensorEntry itself, in the turn that m_entryMutex gives
    // (concurrent calls take turns, so none drops the slots another wrote) and with no other lock
    // held, while polls go on with the table as it was (m_tableBeforeEntry). A call from inside
    // the entry function runs in its caller's turn; the outermost call hands the table over when
    // the entry function is done, on every way out.
    const EntryTurn turn(m_entryMutex, t_inEntryOf != this);
    struct Done {
        CamColorSensorManager& m;
        const bool outermost;
        const ColorSensorEntry before;
        bool filled = false;
        const CamColorSensorManager* const previousEntry = t_inEntryOf;
        ~Done() CAMCFG_NO_LOCK_ANALYSIS {
            t_inEntryOf = previousEntry;
            if (!outermost) {
                if (!filled) m.m_camxColorSensorEntry = before;
                return;
            }
            EventLock lock(m.m_eventMutex);
            std::lock_guard<std::mutex> state(m.m_stateMutex);
            // Back to the table the manager used meanwhile: as it was before the call, or as the
            // entry function had written it when it last started or stopped the link from inside
            // (so that the link's enableLink and disableLink come from one table).
            if (!filled) m.m_camxColorSensorEntry = m.m_tableBeforeEntry;
            m.m_activeTable = &m.m_camxColorSensorEntry;
        }
    } done{*this, turn.Outermost(), Internal::EntryTable(*this)};
    if (done.outermost) {
        EventLock lock(m_eventMutex);
        std::lock_guard<std::mutex> state(m_stateMutex);
        m_tableBeforeEntry = m_camxColorSensorEntry;
        m_activeTable = &m_tableBeforeEntry;
    }
    t_inEntryOf = this;
    done.filled = camcfg::CallHostCode([&] { fill(&Internal::EntryTable(*this)); });
    if (!done.filled) {
        MGR_LOGE("%s: %s threw, ignored", "RegisterEntry", "entry function");
        return;
    }
    MGR_LOGI("%s: leav", "RegisterEntry");
}

void CamColorSensorManager::RegisterClient(std::function<void(void*)> cb) {
    MGR_LOGI("%s: enter", "RegisterClient");
    if (Internal::Refused(*this, "RegisterClient")) return;
    std::function<void(void*)> client;
    const std::function<void(void*)>* target = nullptr;
    try {
        SharedClient shared(std::move(cb));
        client.swap(shared.call);
        target = shared.target;
    } catch (...) {  // std::bad_alloc
        MGR_LOGE("%s: out of memory, ignored", "RegisterClient");
        return;
    }
    {
        EventLock lock(m_eventMutex);
        std::lock_guard<std::mutex> state(m_stateMutex);
        m_clientCb.swap(client);
        m_clientTarget = target;
    }
    // `client` now holds the previous client: destroy it here, before returning and outside the
    // locks (its destructor is host code and may call the manager).
    client = nullptr;
}

void CamColorSensorManager::EnableNCSLink(int linkType) {
    MGR_LOGI("%s: enter", "EnableNCSLink");
    if (Internal::Refused(*this, "EnableNCSLink")) return;
    {
        EventLock lock(m_eventMutex);
        if (Internal::TableForControl(*this).enableLink == nullptr) {
            MGR_LOGE("%s: m_camxColorSensorEntry null pointer!", "EnableNCSLink");
            return;
        }
        m_linkType.store(linkType);
    }
    StartEventLoopThread();
    MGR_LOGI("%s: leav", "EnableNCSLink");
}

void CamColorSensorManager::DisableNCSLink() {
    const camcfg::NoCancellationScope noCancellation;
    MGR_LOGI("%s: enter", "DisableNCSLink");
    if (Internal::Refused(*this, "DisableNCSLink")) return;
    {
        EventLock lock(m_eventMutex);
        if (Internal::TableForControl(*this).disableLink == nullptr) {
            MGR_LOGE("%s: m_camxColorSensorEntry null pointer!", "DisableNCSLink");
            return;
        }
    }
    StopEventLoopThread();
    MGR_LOGI("%s: leav", "DisableNCSLink");
}

void CamColorSensorManager::UnInit() {
    const camcfg::NoCancellationScope noCancellation;
    MGR_LOGI("%s: enter", "UnInit");
    if (Internal::Refused(*this, "UnInit")) return;
    UnInitInner();
}

void CamColorSensorManager::UnInitInner() {
    // Cancellation held off for the whole teardown: the client is dropped whatever happens.
    const camcfg::NoCancellationScope noCancellation;
    MGR_LOGI("%s: enter", "UnInitInner");
    if (Internal::Refused(*this, "UnInitInner")) return;

    // Returns with m_isRunning false, unless a start came after it (that start owns the flag).
    StopEventLoopThread();

    std::function<void(void*)> client;
    {
        EventLock lock(m_eventMutex);
        std::lock_guard<std::mutex> state(m_stateMutex);
        client.swap(m_clientCb);
        m_clientTarget = nullptr;
    }
    client = nullptr;  // the registered callable is destroyed here, outside the locks
    MGR_LOGI("%s: leva", "UnInitInner");
}
