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

#include "CamColorSensorManager.h"

#include <android/log.h>

#include <chrono>
#include <cstring>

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

// Calls an optional camera-stack operation without arguments; a null slot is skipped and an
// exception is logged and swallowed.
void CallLinkOperation(int32_t (*operation)(), const char* op, const char* slot) noexcept {
    if (operation == nullptr) return;
    try {
        operation();
    } catch (...) {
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
// the library; a thread it could not join is left running, as the stop cannot do better.
void JoinPollingThread(std::thread* thread) noexcept {
    if (thread == nullptr || !thread->joinable()) return;
    try {
        thread->join();
    } catch (...) {
        MGR_LOGE("%s: join failed", "StopEventLoopThread");
    }
}

}  // namespace

CamColorSensorManager* CamColorSensorManager::GetInstance() {
    MGR_LOGI("%s: enter", "GetInstance");
    static CamColorSensorManager instance;
    return &instance;
}

CamColorSensorManager::CamColorSensorManager() = default;

CamColorSensorManager::~CamColorSensorManager() {
    MGR_LOGI("%s: enter", "~CamColorSensorManager");
    UnInitInner();
    MGR_LOGI("%s: leav", "~CamColorSensorManager");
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
    if (m_isRunning) return;

    m_isRunning = true;
    m_exitEventLoop.store(false);
    try {
        // The previous thread object, if any, was joined by the stop that cleared m_isRunning.
        m_eventLoopThread = std::make_unique<std::thread>([this] { Run(); });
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
    MGR_LOGD("%s: enter", "Run");

    EventLock lock(m_eventMutex);
    m_pollingThreadId.store(std::this_thread::get_id());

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
    m_pollingThreadId.store(std::thread::id());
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

    // The entry function is camera-stack code: run it with no lock held, on a copy of the table,
    // so that it may take its time without stalling a poll and a poll never sees a half-filled
    // table. Slots it leaves unwritten keep their values through the copy.
    ColorSensorEntry table{};
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        table = m_camxColorSensorEntry;
    }
    ColorSensorEntryFunc fill = nullptr;
    static_assert(sizeof fill == sizeof entryFunc, "function and data pointers have one size");
    std::memcpy(&fill, &entryFunc, sizeof fill);
    try {
        fill(&table);
    } catch (...) {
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
