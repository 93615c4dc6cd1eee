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
// Threads (the normative contract, with CamColorSensorManager.h). Every operation may be called
// from any host thread. The color sensor data callback runs on the manager's polling thread while
// the manager's lock is held, for each sample the link delivers (it delays the next poll, and
// every start, stop and UnInit, for as long as it runs), and on the calling thread whenever a host
// thread calls ReportColorSensorData. The torch callback runs on the thread that called
// ReportTorchModeStatus. No mutex of the server is held while a callback runs; calls of one
// callback never overlap (each callback has a turn, which a call holds), so a registration that
// replaces a callback waits for a call in progress, and the replaced callable is destroyed before
// the registration returns and never called after it.
//
// From inside either callback, and from the destructor of a callable the server drops, no server
// operation may be called: it is refused with "<operation>: called from a host callback, ignored"
// and returns without effect; the manager's operations that start, stop, tear down or register are
// refused the same way (with the manager's tag). An exception thrown by a callback is caught,
// logged at ERROR, and the operation completes; pthread_exit or a cancellation inside a callback
// (glibc with libstdc++) unwinds through and gives the turn back. Cancellation is held off for the
// whole of UnInit and StopColorSensorNCSLink. The limits the manager's header lists hold here too.
//
// Lifetime. The instance lives until process exit or library unload; its destructor does not
// call UnInit. When the manager outlives it (the host got the manager first), no delivery reaches
// it once its destructor has begun. At exit a callable that another thread is running is destroyed
// when that call ends, not before; a delivery that would wait for a callback another thread runs
// is dropped once the process exits. fork() waits for no callback: in the child no slot is left
// taken by a thread that is not there. Every line carries the tag "CamCustomCfgServer"; nothing
// reports failure to the caller.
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
    // its client. The callbacks and the entry function stay registered here.
    void UnInit();

    // Replaces the host's color sensor data callback; the previous one is destroyed before the
    // call returns, and a server call from its destructor is refused as from a callback. Waits
    // for a call of the callback in progress. An empty callable logs
    // "RegisterColorSensorDataCb: invalid input func" at ERROR and keeps the slot.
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
    // kSupportedLinkType fetches samples). Returns once the polling thread is started.
    void StartColorSensorNCSLink(int linkType);

    // Forgets the remembered torch status and disables the link: returns after the polling thread
    // has ended. With the camera stack's disableLink missing, the manager logs an ERROR line and
    // polling goes on.
    void StopColorSensorNCSLink();

private:
    // The fork handlers take the slots' mutexes (defined with the server).
    friend class CamCustomCfgServerForkHandlers;

    // The host's color sensor data callback, behind a shared handle that each call holds for its
    // duration. Guarded by m_colorSensorDataCbMutex.
    std::function<void(void*)> m_colorSensorDataCb CAMCFG_GUARDED_BY(m_colorSensorDataCbMutex);
    // The host's torch mode status callback, likewise. Guarded by m_torchModeStatusCbMutex.
    std::function<void(int*)> m_torchModeStatusCb CAMCFG_GUARDED_BY(m_torchModeStatusCbMutex);
    // Held while m_colorSensorDataCb is replaced, never across host code; never together with
    // the other one.
    std::mutex m_colorSensorDataCbMutex;
    // Held while m_torchModeStatusCb is replaced, never across host code.
    std::mutex m_torchModeStatusCbMutex;

public:
    // Address of the camera stack's ColorSensorEntryFunc. The host assigns it after GetInstance
    // and before Init, from the thread that then calls Init; nothing in the library writes it.
    void* m_colorSensorEntryFunc = nullptr;
};
