// CamColorSensorManager: the process-wide owner of the camera stack's color sensor operations, of
// the one client callback that receives samples, and of the polling thread.
//
// Usage (inside the library, the configuration server does this for the host):
//
//     CamColorSensorManager* mgr = CamColorSensorManager::GetInstance();
//     mgr->Init();
//     mgr->RegisterClient([](void* sample) { /* a ColorSensorSample*, valid during the call */ });
//     mgr->RegisterEntry(reinterpret_cast<void*>(&CameraStackColorSensorEntry));
//     mgr->EnableNCSLink(kSupportedLinkType);   // polls every 350 ms on the polling thread
//     ...
//     mgr->DisableNCSLink();                     // returns after the polling thread has ended
//     mgr->UnInit();                             // stops polling and forgets the client
//
// Threads. Every operation may be called from any host thread, except Run and
// ProcessCamColorSensorData, which run only on the polling thread that StartEventLoopThread
// creates (named "CamColorSensor"; elsewhere "<operation>: not called on the polling thread,
// ignored"). The polling thread holds m_eventMutex for all its work (camera-stack operations, the
// fetch, the client callback, its lines) and lets it go only between polls, so every start, stop,
// UnInit and RegisterClient waits for a poll in progress. It inherits the starting thread's
// signal mask. On the polling thread (the client callback, a camera-stack operation) every
// operation that starts, stops, tears down or registers would wait for its own lock: "<operation>:
// called from the polling thread, ignored" at ERROR, no effect; so is a nested Run or poll.
// RegisterEntry calls the entry function with no lock held, on m_camxColorSensorEntry, in a turn
// (concurrent calls take turns; a nested one runs within its caller's); polls go on with the
// table as it was before the call, and use the new one from the first poll after the call.
// EnableNCSLink and DisableNCSLink inside the entry function use the table written so far. An
// entry function that throws or whose thread ends leaves the table as the manager used it.
// Host code that throws is logged at ERROR and the operation goes on (a throwing getData is a
// failed fetch); pthread_exit or cancellation (glibc with libstdc++) unwinds through it, and
// disableLink still follows enableLink once. Cancellation is held off for a whole stop,
// DisableNCSLink, UnInit and UnInitInner. Limits: host code that waits, inside a callback or a
// camera-stack operation, for a thread that needs the lock it runs under deadlocks; so does an
// entry function that waits for another thread's RegisterEntry, and a stalling log backend stalls
// the polling thread. Exit stops and joins the polling thread and waits for no host code on
// another thread; fork waits for none, and the child gets a stopped manager with its table, link
// type and client. Every line carries the tag "CamColorSensorManager". Why, and every wait:
// docs/threading.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "CamCustomCfgExport.h"
#include "ColorSensorTypes.h"

class CAMCFG_EXPORT CamColorSensorManager {
public:
    // Returns the process-wide instance, creating it on the first call. Logs "GetInstance: enter"
    // at INFO on every call.
    static CamColorSensorManager* GetInstance();

    // Hosts use GetInstance; the constructor and destructor exist for the singleton.
    CamColorSensorManager();
    // Stops the polling thread as UnInitInner does, then destroys the members.
    ~CamColorSensorManager();

    CamColorSensorManager(const CamColorSensorManager&) = delete;
    CamColorSensorManager& operator=(const CamColorSensorManager&) = delete;

    // --- Event loop -------------------------------------------------------------------------

    // Starts the polling thread unless one runs. If no thread can be created, logs
    // "StartEventLoopThread failed" at ERROR and stays stopped. A start that comes while a stop
    // waits for the join does nothing.
    void StartEventLoopThread();

    // Asks the polling thread to end, wakes it and joins it: returns after the thread has run
    // disableLink and ended. Does nothing beyond its opening line when no thread runs. When two
    // stops overlap, one joins and the other waits for it.
    void StopEventLoopThread();

    // The polling thread's body: enableLink, then a poll every 350 ms until a stop is asked for,
    // then disableLink. Returns 0. Runs only on the thread that StartEventLoopThread creates: on
    // any other thread it logs "Run: not called on the polling thread, ignored" at ERROR and
    // returns 0 at once.
    int Run();

    // One poll: fetches a sample into a record on the stack and hands its address to the client.
    // Run's loop makes its polls through these same steps; called from anywhere else it polls
    // nothing: on another thread it logs "ProcessCamColorSensorData: not called on the polling
    // thread, ignored" at ERROR, and on the polling thread (so from a camera-stack operation or
    // the client callback) "ProcessCamColorSensorData: called from the polling thread, ignored".
    void ProcessCamColorSensorData() CAMCFG_REQUIRES(m_eventMutex);

    // --- Control ----------------------------------------------------------------------------

    // Does nothing and returns 0; logs nothing.
    int Init();

    // Calls the camera stack's entry function (a ColorSensorEntryFunc, as a void*) with the address
    // of m_camxColorSensorEntry, so that it fills the operation table; slots it leaves unwritten
    // keep their values. The entry function runs on the calling thread with no lock of the
    // manager's held, while polls go on with the table as it was before. A null entryFunc logs
    // "RegisterEntry: entry null pointer" at ERROR and keeps the table; an entry function that
    // throws leaves the table as it was. Concurrent calls take turns, so each keeps the slots the
    // others wrote.
    void RegisterEntry(void* entryFunc);

    // Replaces the client callback; the previous one is destroyed before the call returns, with
    // no lock held (its destructor may call the manager). An empty callable leaves the manager
    // without a client. Waits for a poll in progress.
    void RegisterClient(std::function<void(void*)> cb);

    // Stores the link type and starts the polling thread. Only kSupportedLinkType fetches samples;
    // any other value logs one ERROR line per poll. With a null enableLink slot, logs
    // "EnableNCSLink: m_camxColorSensorEntry null pointer!" at ERROR and starts nothing.
    void EnableNCSLink(int linkType);

    // Stops the polling thread and returns after it has ended. With a null disableLink slot, logs
    // "DisableNCSLink: m_camxColorSensorEntry null pointer!" at ERROR and polling goes on.
    void DisableNCSLink();

    // Stops the polling thread (whatever the table holds) and forgets the client. The table and
    // the link type are kept, so a later EnableNCSLink restarts polling without a new
    // RegisterEntry. Returns after the polling thread has ended.
    void UnInit();
    // The body of UnInit and of the destructor.
    void UnInitInner();

private:
    friend class CamColorSensorManagerTestPeer;
    // The library's own helpers around the manager (the fork handlers, the polling-thread test).
    friend class CamColorSensorManagerInternal;

    // The thread object of the latest start; replaced only by a start, and only after the thread
    // it holds was joined. Guarded by m_eventMutex, written with m_stateMutex held too (a stop
    // joins it outside the lock, which is safe because no start replaces it while m_isRunning is
    // true).
    std::unique_ptr<std::thread> m_eventLoopThread CAMCFG_GUARDED_BY(m_eventMutex);
    // Stop request, read by the loop before every poll. Atomic; stored only with m_eventMutex held.
    std::atomic<bool> m_exitEventLoop{true};
    // The loop waits on it between polls; only a stop notifies it. Used with m_eventMutex.
    std::condition_variable m_eventCond;
    // A polling thread was started and not yet joined. Guarded by m_eventMutex, written with
    // m_stateMutex held too.
    bool m_isRunning CAMCFG_GUARDED_BY(m_eventMutex) = false;
    // Link type of the last effective EnableNCSLink. Atomic, and written with m_eventMutex held.
    std::atomic<int32_t> m_linkType{kNoLinkType};
    // Receives the address of each sample. Guarded by m_eventMutex, written with m_stateMutex
    // held too. The host's callable sits behind a shared handle, so that replacing it under the
    // locks moves only the handle and the callable itself is destroyed outside them.
    std::function<void(void*)> m_clientCb CAMCFG_GUARDED_BY(m_eventMutex);
    // The host's callable inside m_clientCb's handle (null when m_clientCb is empty), which the
    // polls call directly. Guarded by m_eventMutex, written with m_clientCb.
    const std::function<void(void*)>* m_clientTarget CAMCFG_GUARDED_BY(m_eventMutex) = nullptr;
    // The camera stack's operations, which the entry functions write. Guarded by m_eventMutex
    // while no entry function runs; while one runs (m_activeTable says so), only that entry
    // function writes it, with no lock, and polls use m_tableBeforeEntry instead.
    ColorSensorEntry m_camxColorSensorEntry CAMCFG_GUARDED_BY(m_eventMutex){};
    // Held by the polling thread for all of its work except its waits, and briefly by every
    // control operation.
    std::mutex m_eventMutex;
    // First-query flag for getData. Only the polling thread uses it, with m_eventMutex held (a
    // fork's child and the start of Run write it on the thread that will poll).
    int32_t m_isFirstQuery CAMCFG_GUARDED_BY(m_eventMutex) = 0;

    // Number of threads started so far; tells a stop which start it is stopping. Guarded by
    // m_eventMutex, written with m_stateMutex held too.
    uint64_t m_startCount CAMCFG_GUARDED_BY(m_eventMutex) = 0;
    // A stop that finds another stop joining waits on it. Used with m_eventMutex.
    std::condition_variable m_stopDoneCond;
    // Id of the thread inside Run while it holds m_eventMutex, else the empty id. Atomic: read by
    // every operation to refuse calls from the polling thread itself.
    std::atomic<std::thread::id> m_pollingThreadId{};
    // The destructor has begun: from then on a start creates no thread. Guarded by m_eventMutex,
    // written with m_stateMutex held too.
    bool m_destructorBegun CAMCFG_GUARDED_BY(m_eventMutex) = false;
    // The table as it was before the entry function in progress began to write it: polls and the
    // control operations use it meanwhile, and an entry function that throws, or a fork while
    // another thread runs one, gets the table back. The table the manager uses: this one while an
    // entry function is in progress, m_camxColorSensorEntry otherwise. Both guarded by
    // m_eventMutex, written with m_stateMutex held too.
    ColorSensorEntry m_tableBeforeEntry CAMCFG_GUARDED_BY(m_eventMutex){};
    const ColorSensorEntry* m_activeTable CAMCFG_GUARDED_BY(m_eventMutex) = &m_camxColorSensorEntry;
    // Held by the outermost RegisterEntry across the entry function (host code), so that calls
    // take turns. Taken before m_eventMutex, never after it.
    std::mutex m_entryMutex;
    // Held, after m_eventMutex, for every write of the members that m_eventMutex guards, and never
    // across host code, a log line or a wait: the fork's prepare handler takes it, so a fork never
    // waits for host code and the child still copies a consistent manager.
    std::mutex m_stateMutex CAMCFG_ACQUIRED_AFTER(m_eventMutex);
};
