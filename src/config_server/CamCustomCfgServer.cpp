// The configuration server: wires the manager, relays samples, de-duplicates torch statuses.

#include "CamCustomCfgServer.h"

#include <android/log.h>

#include <atomic>
#include <utility>

#include "CamColorSensorManager.h"
#include "common/ThreadFlag.h"

namespace {

constexpr const char* kTag = "CamCustomCfgServer";

#define SRV_LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define SRV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// Torch mode status of the last report with a non-null pointer; kNoTorchModeStatus after every
// link start and stop. Atomic: a start or stop clears it without waiting for a torch callback;
// reports read and write it with m_torchModeStatusCbMutex held, so reports never interleave.
std::atomic<int32_t> s_lastTorchModeStatus{kNoTorchModeStatus};

// True while this thread runs host code under one of the server's locks: one of the host's
// callbacks, or the destructor of a callable that a registration replaces. Per thread, so no
// guard.
thread_local bool t_inHostCallback = false;

// Marks the thread as inside host code under one of the server's locks, for the scope.
class HostCallbackScope : public camcfg::ThreadFlagScope {
public:
    HostCallbackScope() : ThreadFlagScope(t_inHostCallback) {}
};

// Deliveries from the manager's polling thread pass a gate that outlives the server: the manager
// may be destroyed after the server (when the host created it first), and its polling thread must
// then deliver nothing to the destroyed server. Each delivery holds s_deliveryMutex throughout;
// the server's destructor takes it (waiting for a delivery in progress) and closes the gate.
std::mutex s_deliveryMutex;
// The server that deliveries reach: set by InitCamColorSensorManager, cleared by that server's
// destructor. Atomic; written with s_deliveryMutex held (by this thread, when the destructor runs
// inside a delivery).
std::atomic<CamCustomCfgServer*> s_deliveryTarget{nullptr};
// True while this thread delivers a sample from the manager, holding s_deliveryMutex. Per thread,
// so no guard.
thread_local bool t_delivering = false;

// The manager's client: passes the sample on as ReportColorSensorData does, to a living server.
void DeliverFromManager(CamCustomCfgServer* server, void* data) {
    std::lock_guard<std::mutex> lock(s_deliveryMutex);
    if (s_deliveryTarget.load() != server) return;
    const camcfg::ThreadFlagScope delivering(t_delivering);
    server->ReportColorSensorData(data);
}

// True, after logging the refusal, when `op` is called from inside a host callback: the callback's
// slot mutex is held by this very thread (and, for the data callback, the manager's lock too).
bool RefusedInsideHostCallback(const char* op) {
    if (!t_inHostCallback) return false;
    SRV_LOGE("%s: called from a host callback, ignored", op);
    return true;
}

// Calls a host callback with the thread marked as inside it; an exception is logged and dropped.
template <typename Callback, typename Arg>
void CallHostCallback(const Callback& callback, Arg arg, const char* op) {
    const HostCallbackScope scope;
    try {
        callback(arg);
    } catch (...) {
        if (camcfg::ForcedUnwinding()) throw;
        SRV_LOGE("%s: callback threw, ignored", op);
    }
}

}  // namespace

CamCustomCfgServer* CamCustomCfgServer::GetInstance() {
    static CamCustomCfgServer instance;
    return &instance;
}

CamCustomCfgServer::CamCustomCfgServer() = default;

CamCustomCfgServer::~CamCustomCfgServer() {
    // No delivery reaches this server from now on, and one in progress ends first; unless it is
    // this very thread's (exit() inside the data callback), which holds the gate already.
    if (t_delivering) {
        CamCustomCfgServer* expected = this;
        s_deliveryTarget.compare_exchange_strong(expected, nullptr);
    } else {
        std::lock_guard<std::mutex> lock(s_deliveryMutex);
        CamCustomCfgServer* expected = this;
        s_deliveryTarget.compare_exchange_strong(expected, nullptr);
    }
    // The host's callables go while the mutexes still exist; a call into the server from their
    // destructors is refused as from a callback.
    const HostCallbackScope scope;
    m_colorSensorDataCb = nullptr;
    m_torchModeStatusCb = nullptr;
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
    if (manager->Init() != 0) {
        SRV_LOGI("%s: camColorSensorManager Init fail", "InitCamColorSensorManager");
    } else {
        // The client first, then the entry function.
        {
            std::lock_guard<std::mutex> lock(s_deliveryMutex);
            s_deliveryTarget.store(this);
        }
        manager->RegisterClient([this](void* data) { DeliverFromManager(this, data); });
        manager->RegisterEntry(m_colorSensorEntryFunc);
    }
    SRV_LOGI("%s: leav", "InitCamColorSensorManager");
}

void CamCustomCfgServer::UnInit() {
    SRV_LOGI("%s: enter", "UnInit");
    if (RefusedInsideHostCallback("UnInit")) return;
    CamColorSensorManager::GetInstance()->UnInit();
    SRV_LOGI("%s: leav", "UnInit");
}

void CamCustomCfgServer::RegisterColorSensorDataCb(std::function<void(void*)> cb) {
    SRV_LOGI("%s: enter, line: %d", "RegisterColorSensorDataCb", 83);
    if (RefusedInsideHostCallback("RegisterColorSensorDataCb")) return;
    if (!cb) {
        SRV_LOGE("%s: invalid input func", "RegisterColorSensorDataCb");
        return;
    }
    std::lock_guard<std::mutex> lock(m_colorSensorDataCbMutex);
    // Moving in destroys the previous callable now, with the mutex held. Its destructor is host
    // code running under the slot's lock, like a callback: a server call from it is refused.
    const HostCallbackScope scope;
    m_colorSensorDataCb = std::move(cb);
}

void CamCustomCfgServer::RegisterTorchModeStatusCb(std::function<void(int*)> cb) {
    SRV_LOGI("%s: enter, line: %d", "RegisterTorchModeStatusCb", 95);
    if (RefusedInsideHostCallback("RegisterTorchModeStatusCb")) return;
    if (!cb) {
        SRV_LOGE("%s: invalid input func", "RegisterTorchModeStatusCb");
        return;
    }
    std::lock_guard<std::mutex> lock(m_torchModeStatusCbMutex);
    const HostCallbackScope scope;  // for the replaced callable's destructor
    m_torchModeStatusCb = std::move(cb);
}

void CamCustomCfgServer::ReportColorSensorData(void* data) {
    SRV_LOGI("%s: enter", "ReportColorSensorData");
    if (RefusedInsideHostCallback("ReportColorSensorData")) return;
    if (data != nullptr) {
        std::lock_guard<std::mutex> lock(m_colorSensorDataCbMutex);
        if (m_colorSensorDataCb) {
            CallHostCallback(m_colorSensorDataCb, data, "ReportColorSensorData");
        }
    }
    SRV_LOGI("%s: leav", "ReportColorSensorData");
}

void CamCustomCfgServer::ReportTorchModeStatus(int* status) {
    SRV_LOGI("%s: enter", "ReportTorchModeStatus");
    if (RefusedInsideHostCallback("ReportTorchModeStatus")) return;
    if (status != nullptr) {
        std::lock_guard<std::mutex> lock(m_torchModeStatusCbMutex);
        if (m_torchModeStatusCb && *status != s_lastTorchModeStatus.load()) {
            CallHostCallback(m_torchModeStatusCb, status, "ReportTorchModeStatus");
        }
        // Read again: a callback that changed *status leaves the changed value remembered.
        s_lastTorchModeStatus.store(*status);
    }
    SRV_LOGI("%s: leav", "ReportTorchModeStatus");
}

void CamCustomCfgServer::StartColorSensorNCSLink(int linkType) {
    if (RefusedInsideHostCallback("StartColorSensorNCSLink")) return;
    s_lastTorchModeStatus.store(kNoTorchModeStatus);
    CamColorSensorManager::GetInstance()->EnableNCSLink(linkType);
}

void CamCustomCfgServer::StopColorSensorNCSLink() {
    if (RefusedInsideHostCallback("StopColorSensorNCSLink")) return;
    s_lastTorchModeStatus.store(kNoTorchModeStatus);
    CamColorSensorManager::GetInstance()->DisableNCSLink();
}
