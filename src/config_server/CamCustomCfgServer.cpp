// The configuration server: wires the manager, relays samples, de-duplicates torch statuses.
//
// Each callback slot keeps the host's callable behind a shared handle. A call takes the slot's
// turn (one call of a callback at a time), then a reference under the slot's mutex (a reference
// count, no allocation), and calls with no mutex of the server held; a registration swaps the
// handle under the mutexes, then waits for the turn (so no call of the replaced callable is left)
// and destroys it before it returns. The slots, their turns and the torch memory live for the whole
// process, so a thread that returns from a callback after the server's destruction (exit() while
// a host thread is inside one) touches nothing destroyed, and the callable it ran is destroyed
// only then, by it. The lock order and the host code that runs under each lock are mapped at the
// top of src/color_sensor/CamColorSensorManager.cpp.

#include "CamCustomCfgServer.h"

#include <android/log.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <utility>

#include "CamColorSensorManager.h"
#include "common/HostCode.h"

namespace {

constexpr const char* kTag = "CamCustomCfgServer";

#define SRV_LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define SRV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// Marks the thread as inside host code under one of the server's turns, or inside the destructor
// of a callable the server drops, for the scope.
class HostCallbackScope : public camcfg::ThreadFlagScope {
public:
    HostCallbackScope() : ThreadFlagScope(camcfg::t_inHostCallback) {}
};

// What a registered callback's slot holds for calls, beside the server's member of that name.
template <typename Arg>
class CallbackSlot {
public:
    using Handle = std::shared_ptr<const std::function<void(Arg)>>;

    // The registered callable, or null; the copy holds it alive for a call.
    Handle Current() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handle;
    }
    // Installs `handle` and returns the one it replaces.
    Handle Exchange(Handle handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handle.swap(handle);
        return handle;
    }
    camcfg::HostTurn& Turn() { return m_turn; }

    void PrepareFork() CAMCFG_NO_LOCK_ANALYSIS {
        m_mutex.lock();
        m_turn.PrepareFork();
    }
    void ParentAfterFork() CAMCFG_NO_LOCK_ANALYSIS {
        m_turn.ParentAfterFork();
        m_mutex.unlock();
    }
    void ChildAfterFork() CAMCFG_NO_LOCK_ANALYSIS {
        m_turn.ChildAfterFork();
        m_mutex.unlock();
    }

private:
    std::mutex m_mutex;  // guards m_handle; never held across host code
    Handle m_handle CAMCFG_GUARDED_BY(m_mutex);
    camcfg::HostTurn m_turn;
};

// Made once and never destroyed (nor allocated): see the top of the file.
CallbackSlot<void*>& DataSlot();
CallbackSlot<int*>& TorchSlot();

// What the library's closing wakes: the waiters of both turns.
void WakeTurns() {
    DataSlot().Turn().WakeAll();
    TorchSlot().Turn().WakeAll();
}

// Both slots, made together on first use, with the library's closing told how to wake their turns.
struct Slots {
    CallbackSlot<void*> data;
    CallbackSlot<int*> torch;
};
Slots& TheSlots() {
    static camcfg::NeverDestroyed<Slots> slots;  // GCOVR_EXCL_BR_LINE a static's guard
    static const bool wakes = [] {               // GCOVR_EXCL_BR_LINE a static's guard
        camcfg::Closing::WakeWith(&WakeTurns);
        return true;
    }();  // GCOVR_EXCL_BR_LINE the same static's guard, on its last line
    (void)wakes;
    return slots.Get();
}
CallbackSlot<void*>& DataSlot() {
    return TheSlots().data;
}
CallbackSlot<int*>& TorchSlot() {
    return TheSlots().torch;
}

// The wrapper a server member holds: a handle to the host's callable.
template <typename Arg>
std::function<void(Arg)> MemberFor(const typename CallbackSlot<Arg>::Handle& handle) {
    return [handle](Arg arg) { (*handle)(arg); };
}

// One call of the registered callback, if any, in the slot's turn: the reference is taken inside
// the turn, so a registration that has waited for the turn knows no call of the replaced callable
// is left. The thread counts as inside host code for the call and for dropping the reference (the
// callable's destructor runs there when this was the last one, as at exit). Once the library is
// closing, a call that would wait for another thread's turn is dropped: the process is going away.
template <typename Arg, typename Body>
void InTurn(CallbackSlot<Arg>& slot, Body body) {
    struct Call {
        CallbackSlot<Arg>& slot;
        typename CallbackSlot<Arg>::Handle handle;
        bool turn;
        ~Call() {
            {
                const HostCallbackScope scope;
                handle.reset();
            }
            if (turn) slot.Turn().Release();
        }
    } call{slot, nullptr, slot.Turn().Take()};
    if (!call.turn) return;
    call.handle = slot.Current();
    body(call.handle);
}

template <typename Arg>
void CallHostCallback(const std::function<void(Arg)>& callback, Arg arg, const char* op) {
    const HostCallbackScope scope;
    if (!camcfg::CallHostCode([&] { callback(arg); })) {
        SRV_LOGE("%s: callback threw, ignored", op);
    }
}

// The torch mode status of the last report with a non-null pointer, kNoTorchModeStatus after every
// link start and stop, and the number of such clears. Guarded by s_torchMemoryMutex, which is
// never held across host code and never destroyed: a start or stop clears the memory without
// waiting for a torch callback, and a report that began before the clear does not store over it.
camcfg::NeverDestroyed<std::mutex> s_torchMemoryMutexStorage;
std::mutex& s_torchMemoryMutex = s_torchMemoryMutexStorage.Get();
int32_t s_lastTorchModeStatus CAMCFG_GUARDED_BY(s_torchMemoryMutex) = kNoTorchModeStatus;
uint32_t s_torchMemoryClears CAMCFG_GUARDED_BY(s_torchMemoryMutex) = 0;

void ClearTorchMemory() {
    std::lock_guard<std::mutex> lock(s_torchMemoryMutex);
    s_lastTorchModeStatus = kNoTorchModeStatus;
    ++s_torchMemoryClears;
}

// Deliveries from the manager's polling thread pass a gate: the manager may outlive the server
// (when the host created it first), and its polling thread must then deliver nothing, not even the
// two log lines. The server's destructor closes it; a delivery holds the gate's mutex only while
// it looks, so the destructor never waits for host code.
class DeliveryGate {
public:
    void Open(CamCustomCfgServer* server) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = server;
    }
    void Close(CamCustomCfgServer* server) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_target == server) m_target = nullptr;
    }
    // True if deliveries may reach `server`. What a delivery then uses lives for the process.
    bool IsOpenTo(CamCustomCfgServer* server) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_target == server;
    }
    void PrepareFork() CAMCFG_NO_LOCK_ANALYSIS { m_mutex.lock(); }
    void AfterFork() CAMCFG_NO_LOCK_ANALYSIS { m_mutex.unlock(); }

private:
    std::mutex m_mutex;  // guards m_target; never held across host code
    CamCustomCfgServer* m_target CAMCFG_GUARDED_BY(m_mutex) = nullptr;
};

DeliveryGate& Gate() {
    static camcfg::NeverDestroyed<DeliveryGate> gate;  // GCOVR_EXCL_BR_LINE a static's guard
    return gate.Get();
}

// ReportColorSensorData's lines and call.
void ReportData(void* data) {
    SRV_LOGI("%s: enter", "ReportColorSensorData");
    if (data != nullptr) {
        InTurn(DataSlot(), [data](const CallbackSlot<void*>::Handle& handle) {
            if (handle) CallHostCallback(*handle, data, "ReportColorSensorData");
        });
    }
    SRV_LOGI("%s: leav", "ReportColorSensorData");
}

// True, after logging the refusal, when `op` is called from inside a host callback: the thread
// holds that callback's turn (and, for the data callback on the polling thread, the manager's
// lock too), or is destroying a callable the server dropped.
bool RefusedInsideHostCallback(const char* op) {
    if (!camcfg::t_inHostCallback) return false;
    SRV_LOGE("%s: called from a host callback, ignored", op);
    return true;
}

}  // namespace

// The server's fork handlers: the prepare handler takes the server's leaf mutexes (never held
// across host code), so the child copies consistent slots; in the child a turn stays taken only if
// the forking thread holds it.
class CamCustomCfgServerForkHandlers {
public:
    static void Register(CamCustomCfgServer* server) {
        s_server.store(server);
        pthread_atfork(&Prepare, &Parent, &Child);
    }
    static void Forget(CamCustomCfgServer* server) {
        CamCustomCfgServer* expected = server;
        s_server.compare_exchange_strong(expected, nullptr);
    }

private:
    static void Prepare() CAMCFG_NO_LOCK_ANALYSIS {
        t_server = s_server.load();
        if (t_server != nullptr) {
            t_server->m_colorSensorDataCbMutex.lock();
            t_server->m_torchModeStatusCbMutex.lock();
        }
        Gate().PrepareFork();
        DataSlot().PrepareFork();
        TorchSlot().PrepareFork();
        s_torchMemoryMutex.lock();
    }
    static void Parent() CAMCFG_NO_LOCK_ANALYSIS {
        s_torchMemoryMutex.unlock();
        TorchSlot().ParentAfterFork();
        DataSlot().ParentAfterFork();
        Unlock();
    }
    static void Child() CAMCFG_NO_LOCK_ANALYSIS {
        s_torchMemoryMutex.unlock();
        TorchSlot().ChildAfterFork();
        DataSlot().ChildAfterFork();
        Unlock();
    }
    static void Unlock() CAMCFG_NO_LOCK_ANALYSIS {
        Gate().AfterFork();
        if (t_server != nullptr) {
            t_server->m_torchModeStatusCbMutex.unlock();
            t_server->m_colorSensorDataCbMutex.unlock();
        }
        t_server = nullptr;
    }

    // The singleton, while it lives. Atomic: read by the handlers on whatever thread forks.
    static std::atomic<CamCustomCfgServer*> s_server;
    // The server whose mutexes this thread's prepare handler took. Per thread, so no guard.
    static thread_local CamCustomCfgServer* t_server;
};

std::atomic<CamCustomCfgServer*> CamCustomCfgServerForkHandlers::s_server{nullptr};
thread_local CamCustomCfgServer* CamCustomCfgServerForkHandlers::t_server = nullptr;

CamCustomCfgServer* CamCustomCfgServer::GetInstance() {
    static CamCustomCfgServer instance;  // GCOVR_EXCL_BR_LINE a static's guard
    static const bool forkAware = [] {   // GCOVR_EXCL_BR_LINE a static's guard
        CamCustomCfgServerForkHandlers::Register(&instance);
        return true;
    }();  // GCOVR_EXCL_BR_LINE the same static's guard, on its last line
    (void)forkAware;
    return &instance;
}

CamCustomCfgServer::CamCustomCfgServer() = default;

CamCustomCfgServer::~CamCustomCfgServer() {
    // From here a wait for another thread's turn gives up: a poll in progress never waits for the
    // exiting thread, which may be inside a callback.
    camcfg::Closing::Begin();
    Gate().Close(this);
    CamCustomCfgServerForkHandlers::Forget(this);
    // The host's callables are dropped under their mutexes, without waiting for a call in progress:
    // such a call holds its own reference, and the callable goes when that call ends (or never, if
    // it runs on this very thread). A server call from their destructors is refused as from a
    // callback.
    std::function<void(void*)> data;
    std::function<void(int*)> torch;
    CallbackSlot<void*>::Handle dataHandle;
    CallbackSlot<int*>::Handle torchHandle;
    {
        std::lock_guard<std::mutex> lock(m_colorSensorDataCbMutex);
        data.swap(m_colorSensorDataCb);
        dataHandle = DataSlot().Exchange(nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(m_torchModeStatusCbMutex);
        torch.swap(m_torchModeStatusCb);
        torchHandle = TorchSlot().Exchange(nullptr);
    }
    const HostCallbackScope scope;
    data = nullptr;
    torch = nullptr;
    dataHandle.reset();
    torchHandle.reset();
}

int CamCustomCfgServer::Init() {
    SRV_LOGI("%s: enter", "Init");
    if (RefusedInsideHostCallback("Init")) return 0;
    InitCamColorSensorManager();
    SRV_LOGI("%s: leav", "Init");
    return 0;
}

void CamCustomCfgServer::InitCamColorSensorManager() {
    SRV_LOGI("%s: enter", "InitCamColorSensorManager");
    if (RefusedInsideHostCallback("InitCamColorSensorManager")) return;
    CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
    // GCOVR_EXCL_START the manager's Init returns 0 in every case, so this branch never runs
    if (manager->Init() != 0) {
        SRV_LOGI("%s: camColorSensorManager Init fail", "InitCamColorSensorManager");
        // GCOVR_EXCL_STOP
    } else {
        // The client first, then the entry function.
        Gate().Open(this);
        manager->RegisterClient([this](void* data) {
            if (Gate().IsOpenTo(this)) ReportData(data);
        });
        manager->RegisterEntry(m_colorSensorEntryFunc);
    }
    SRV_LOGI("%s: leav", "InitCamColorSensorManager");
}

void CamCustomCfgServer::UnInit() {
    // A cancellation of this thread acts only once the whole teardown is done.
    const camcfg::NoCancellationScope noCancellation;
    SRV_LOGI("%s: enter", "UnInit");
    if (RefusedInsideHostCallback("UnInit")) return;
    CamColorSensorManager::GetInstance()->UnInit();
    SRV_LOGI("%s: leav", "UnInit");
}

namespace {

// A registration in three steps: Prepare (the opening line and the refusals are done), the swap
// under the member's mutex (in the operation itself, where the lock annotations see the member),
// and Finish: wait for a call of the replaced callable, destroy it before returning.
template <typename Arg>
struct Replacement {
    typename CallbackSlot<Arg>::Handle handle;  // the new callable; after the swap, the old one
    std::function<void(Arg)> member;            // the member's new value; after the swap, the old
};

template <typename Arg>
bool Prepare(std::function<void(Arg)>&& cb, Replacement<Arg>& r, const char* op) {
    try {
        r.handle = std::make_shared<const std::function<void(Arg)>>(std::move(cb));
        r.member = MemberFor<Arg>(r.handle);
        return true;
    } catch (...) {  // std::bad_alloc
        SRV_LOGE("%s: out of memory, ignored", op);
        return false;
    }
}

template <typename Arg>
void Finish(CallbackSlot<Arg>& slot, Replacement<Arg>& r) {
    // A call of the replaced callable in progress holds the turn (and a reference): wait for it,
    // so that the callable is destroyed here, before this returns, and never called after. Its
    // destructor is host code, like a callback: a server call from it is refused. (Once the
    // library is closing the turn is not waited for; a call in progress then keeps the callable
    // alive until it ends.)
    if (slot.Turn().Take()) slot.Turn().Release();
    const HostCallbackScope scope;
    r.member = nullptr;
    r.handle.reset();
}

}  // namespace

void CamCustomCfgServer::RegisterColorSensorDataCb(std::function<void(void*)> cb) {
    SRV_LOGI("%s: enter, line: %d", "RegisterColorSensorDataCb", 83);
    if (RefusedInsideHostCallback("RegisterColorSensorDataCb")) return;
    if (!cb) {
        SRV_LOGE("%s: invalid input func", "RegisterColorSensorDataCb");
        return;
    }
    Replacement<void*> r;
    if (!Prepare(std::move(cb), r, "RegisterColorSensorDataCb")) return;
    {
        std::lock_guard<std::mutex> lock(m_colorSensorDataCbMutex);
        m_colorSensorDataCb.swap(r.member);
        r.handle = DataSlot().Exchange(std::move(r.handle));
    }
    Finish(DataSlot(), r);
}

void CamCustomCfgServer::RegisterTorchModeStatusCb(std::function<void(int*)> cb) {
    SRV_LOGI("%s: enter, line: %d", "RegisterTorchModeStatusCb", 95);
    if (RefusedInsideHostCallback("RegisterTorchModeStatusCb")) return;
    if (!cb) {
        SRV_LOGE("%s: invalid input func", "RegisterTorchModeStatusCb");
        return;
    }
    Replacement<int*> r;
    if (!Prepare(std::move(cb), r, "RegisterTorchModeStatusCb")) return;
    {
        std::lock_guard<std::mutex> lock(m_torchModeStatusCbMutex);
        m_torchModeStatusCb.swap(r.member);
        r.handle = TorchSlot().Exchange(std::move(r.handle));
    }
    Finish(TorchSlot(), r);
}

void CamCustomCfgServer::ReportColorSensorData(void* data) {
    if (camcfg::t_inHostCallback) {
        SRV_LOGI("%s: enter", "ReportColorSensorData");
        RefusedInsideHostCallback("ReportColorSensorData");
        return;
    }
    ReportData(data);
}

void CamCustomCfgServer::ReportTorchModeStatus(int* status) {
    SRV_LOGI("%s: enter", "ReportTorchModeStatus");
    if (RefusedInsideHostCallback("ReportTorchModeStatus")) return;
    if (status != nullptr) {
        // Reports take turns, so that two reports of one new status never both pass it on.
        InTurn(TorchSlot(), [status](const CallbackSlot<int*>::Handle& handle) {
            int32_t last = kNoTorchModeStatus;
            uint32_t clears = 0;
            {
                std::lock_guard<std::mutex> lock(s_torchMemoryMutex);
                last = s_lastTorchModeStatus;
                clears = s_torchMemoryClears;
            }
            if (handle && *status != last) {
                CallHostCallback(*handle, status, "ReportTorchModeStatus");
            }
            // Read again: a callback that changed *status leaves the changed value remembered.
            // A link start or stop that cleared the memory meanwhile wins: this report came
            // before it.
            std::lock_guard<std::mutex> lock(s_torchMemoryMutex);
            if (s_torchMemoryClears == clears) s_lastTorchModeStatus = *status;
        });
    }
    SRV_LOGI("%s: leav", "ReportTorchModeStatus");
}

void CamCustomCfgServer::StartColorSensorNCSLink(int linkType) {
    if (RefusedInsideHostCallback("StartColorSensorNCSLink")) return;
    ClearTorchMemory();
    CamColorSensorManager::GetInstance()->EnableNCSLink(linkType);
}

void CamCustomCfgServer::StopColorSensorNCSLink() {
    const camcfg::NoCancellationScope noCancellation;
    if (RefusedInsideHostCallback("StopColorSensorNCSLink")) return;
    ClearTorchMemory();
    CamColorSensorManager::GetInstance()->DisableNCSLink();
}
