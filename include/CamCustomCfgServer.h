// CamCustomCfgServer: the host's front door to the library.
//
// Through its one process-wide instance the host hands over the camera stack's color sensor entry
// function, wires the color sensor manager, registers two callbacks, switches the color sensor link
// on and off, and reports torch mode changes, which reach the host's torch callback only when the
// status differs from the last one reported.
//
//     CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
//     server->m_colorSensorEntryFunc = reinterpret_cast<void*>(&CameraStackColorSensorEntry);
//     server->Init();
//     server->RegisterColorSensorDataCb([](void* data) {
//         const auto* sample = static_cast<const ColorSensorSample*>(data);  // valid in the call
//     });
//     server->RegisterTorchModeStatusCb([](int* status) { /* *status changed */ });
//     server->StartColorSensorNCSLink(kSupportedLinkType);
//     int status = 1;
//     server->ReportTorchModeStatus(&status);
//     server->StopColorSensorNCSLink();
//     server->UnInit();
//
// Threads. Every operation may be called from any host thread, and from inside either callback,
// the entry function and a replaced callable's destructor. The data callback runs on the polling
// thread under the manager's lock for each polled sample, and on the calling thread for
// ReportColorSensorData; such calls may overlap and nest. The torch callback runs on the
// reporting thread, one report at a time (the torch turn); a report from inside the torch
// callback runs within that turn, and the memory then holds the outer report's status. No mutex
// of the server is held while a callback runs. A registration waits for the slot's earlier
// registrations (in the order they came), swaps the callable, waits for the calls of the replaced
// one in progress and destroys it before the slot's next registration begins.
// A wait gives up only where waiting would deadlock (the thread it waits for waits inside the
// library, directly or through others, for this one) and at process exit:
// - a torch report is dropped, neither passed on nor remembered: "ReportTorchModeStatus: the
//   torch callback runs on a thread that waits for this one, dropped";
// - a registration is refused: "<operation>: the slot is being replaced by a thread that waits
//   for this one, ignored";
// - a replaced callable is left to its calls in progress, and the last destroys it on its thread.
// Refused with an ERROR line and no other effect: a start, stop, UnInit or Init on the polling
// thread (the manager's "<operation>: called from the polling thread, ignored"; the torch memory
// is still cleared), and a registration inside a replaced callable's destructor ("<operation>:
// called from the destructor of a replaced callback, ignored"). Host code that throws is logged
// and swallowed; pthread_exit and cancellation unwind through it; cancellation is held off in
// the waits, UnInit and StopColorSensorNCSLink. Exit and fork wait for no host code. Why, and
// every wait: docs/threading.md.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "CamCustomCfgExport.h"
#include "ColorSensorTypes.h"

// Torch mode status value meaning "nothing remembered".
inline constexpr int32_t kNoTorchModeStatus = -1;

class CAMCFG_EXPORT CamCustomCfgServer {
public:
    // Returns the process-wide instance, creating it on the first call. Logs nothing.
    static CamCustomCfgServer* GetInstance();

    // Hosts use GetInstance; neither logs anything.
    CamCustomCfgServer();
    ~CamCustomCfgServer();

    CamCustomCfgServer(const CamCustomCfgServer&) = delete;
    CamCustomCfgServer& operator=(const CamCustomCfgServer&) = delete;

    // Wires the manager (InitCamColorSensorManager). Returns 0 in every case. Assign
    // m_colorSensorEntryFunc first: with it null, the manager logs "RegisterEntry: entry null
    // pointer" and a later link start starts nothing.
    int Init();

    // Registers this server as the manager's client, then has the manager call the entry
    // function. May be called again; it registers and calls again. Logs
    // "InitCamColorSensorManager: camColorSensorManager Init fail" (INFO) if the manager's Init
    // fails, and then registers nothing.
    void InitCamColorSensorManager();

    // Stops the polling thread (waiting for a delivery in progress) and makes the manager forget
    // its client. The callbacks and the entry function stay registered here; no sample reaches the
    // data callback until Init is called again (a link started before that polls, but delivers
    // nothing).
    void UnInit();

    // Replaces the host's color sensor data callback; the previous one is destroyed before the
    // call returns, once the calls of it in progress have ended (see Threads for the exceptions).
    // An empty callable logs "RegisterColorSensorDataCb: invalid input func" at ERROR and keeps
    // the slot.
    void RegisterColorSensorDataCb(std::function<void(void*)> cb);

    // Replaces the host's torch mode status callback, as RegisterColorSensorDataCb does.
    void RegisterTorchModeStatusCb(std::function<void(int*)> cb);

    // Passes `data` (a ColorSensorSample*) to the data callback, if one is registered and data is
    // not null. Every sample is passed on; both INFO lines are written in every case. Called by
    // the manager on the polling thread, and by hosts on their own threads (the callback then runs
    // there).
    void ReportColorSensorData(void* data);

    // Passes `status` to the torch callback when *status differs from the remembered status, then
    // remembers *status as it is after the callback. A null status changes nothing.
    void ReportTorchModeStatus(int* status);

    // Forgets the remembered torch status and enables the link with `linkType` (only
    // kSupportedLinkType fetches samples). Returns once the polling thread is started; that thread
    // inherits the calling thread's signal mask.
    void StartColorSensorNCSLink(int linkType);

    // Forgets the remembered torch status and disables the link: returns after the polling thread
    // has ended. With the camera stack's disableLink missing, the manager logs an ERROR line and
    // polling goes on.
    void StopColorSensorNCSLink();

private:
    // The library's access to the two slots' members, which its sources annotate.
    friend class CamCustomCfgServerInternal;
    // A registered callable and its calls in progress (defined with the server).
    template <typename Arg>
    struct CallNode;

    // The host's color sensor data callback: a call of the callable m_colorSensorDataNode holds.
    // Guarded by the library's wait mutex, which every write holds (a registration holds the
    // slot's mutex too, the instance's end does not); that mutex is the library's own, so the
    // sources annotate these members there, not here.
    std::function<void(void*)> m_colorSensorDataCb;
    // The host's torch mode status callback, likewise.
    std::function<void(int*)> m_torchModeStatusCb;
    // Held by a registration of the data callback while it swaps the slot's callable (no host
    // code runs under it); never together with the other one. It is taken only in the slot's
    // registration turn, one thread at a time, so no thread ever waits for it: it marks the
    // swap, and its address names the slot's turn.
    std::mutex m_colorSensorDataCbMutex;
    // The same for the torch mode status callback.
    std::mutex m_torchModeStatusCbMutex;

public:
    // Address of the camera stack's ColorSensorEntryFunc. The host assigns it after GetInstance
    // and before Init, from the thread that then calls Init; nothing in the library writes it.
    void* m_colorSensorEntryFunc = nullptr;

private:
    // The registered callables, which calls read. Guarded by the library's wait mutex, like the
    // callback members above; each lives until it is replaced and its last call ended.
    CallNode<void*>* m_colorSensorDataNode = nullptr;
    CallNode<int*>* m_torchModeStatusNode = nullptr;
};
