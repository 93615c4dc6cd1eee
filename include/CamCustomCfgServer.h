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
// thread calls ReportColorSensorData; those calls may overlap. The torch callback runs on the
// thread that called ReportTorchModeStatus, one report at a time: a report waits for a torch
// callback that another thread runs. No mutex of the server is held while a callback runs.
//
// Registration. A registration replaces the slot's callable in the slot's registration turn,
// under the slot's mutex, and destroys the replaced one before it gives up the turn, so a
// registration of the same slot on another thread waits for that destructor. Before destroying
// it, it waits for the calls of the replaced callable that were in progress when it swapped, never
// for calls that begin later, so the replaced callable is never called after the registration
// returns. Two cases do not wait: a call on the registering thread itself (a callback that
// replaces itself), and a call whose thread is itself waiting inside the library for something
// this thread holds or may hold (see below); the replaced callable is then destroyed when the last
// such call ends, by its thread.
//
// What may be called from where. From inside either callback, from the destructor of a callable
// the server drops and from the manager's entry function, every operation may be called, with
// these refusals, each an ERROR line after the operation's opening line, and no other effect:
// - on the manager's polling thread (the data callback of a delivered sample, a camera-stack
//   operation), StartColorSensorNCSLink, StopColorSensorNCSLink, UnInit and Init reach the manager,
//   which refuses what would wait for the lock its own thread holds: "<operation>: called from the
//   polling thread, ignored" with the manager's tag (the torch memory is still cleared);
// - ReportColorSensorData inside the data callback: "ReportColorSensorData: called from the color
//   sensor data callback, ignored"; ReportTorchModeStatus inside the torch callback:
//   "ReportTorchModeStatus: called from the torch mode status callback, ignored";
// - a registration inside the destructor of a callable that a registration replaces (it would
//   wait for the slot's mutex that its own thread holds, or hold both slots' mutexes):
//   "<operation>: called from the destructor of a replaced callback, ignored".
// A torch report or a registration made from inside host code that the library runs (a callback,
// a camera-stack operation, the entry function, a replaced callable's destructor) may meet a
// thread that is itself waiting for this one: a torch callback on another thread that stops the
// link while this thread's poll reports, say. The library cannot tell what a waiting thread waits
// for, so such a report or registration does not wait for a torch callback, or another thread's
// registration of that slot, whose thread is itself waiting inside the library (for any lock,
// join or turn): the torch report is dropped, neither passed on nor remembered:
// "ReportTorchModeStatus: the torch callback runs on a thread that waits for this one, dropped"
// (then its closing line); the registration is refused: "<operation>: the slot is being replaced by
// a thread that waits for this one, ignored". From a host thread that runs no host code of the
// library's, both always wait.
//
// Host code that ends a thread. An exception thrown by a callback is caught, logged at ERROR, and
// the operation completes; pthread_exit or a cancellation inside a callback (glibc with libstdc++)
// unwinds through and leaves nothing held. Cancellation is held off while a registration or a
// report waits, and for the whole of UnInit and StopColorSensorNCSLink.
//
// Limits, which the library cannot see: registering while holding a lock of the host's that the
// running callback takes deadlocks (the registration waits for that call); the limits the
// manager's header lists hold here too.
//
// Lifetime. The instance lives until process exit or library unload; its destructor does not
// call UnInit. When the manager outlives it (the host got the manager first), no delivery reaches
// it once its destructor has begun. At exit a callable that another thread is running is destroyed
// when that call ends, not before; a torch report that would wait for a callback another thread
// runs is dropped once the process exits, and a registration no longer waits for calls in
// progress. A host's own instance (the constructor and destructor are exported) has its own
// callbacks and leaves the singletons working when it ends. Using an instance after its
// destructor has begun (a host thread that goes on calling the server while the process exits) is
// undefined behaviour: a host must not. The one exception is the destructor of a callable that the
// server's destructor drops, which runs inside it and may call the operations (a registration is
// refused, as from any replaced callable's destructor). fork() waits for no callback: in the child
// no slot is left taken by a thread that is not there. Every line carries the tag
// "CamCustomCfgServer"; nothing reports failure to the caller.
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
    // call returns, with m_colorSensorDataCbMutex held, once the calls of it in progress have
    // ended. An empty callable logs "RegisterColorSensorDataCb: invalid input func" at ERROR and
    // keeps the slot.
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
    // The library's own helpers around the server (its core, the calls, the fork handlers).
    friend class CamCustomCfgServerInternal;
    // A registered callable and its calls in progress (defined with the server).
    template <typename Arg>
    struct CallNode;

    // The host's color sensor data callback: a call of the callable m_colorSensorDataNode holds.
    // Guarded by the server's core mutex, which every write holds (a registration holds the
    // slot's mutex too, the instance's end does not); the core is the library's own, so the
    // sources annotate these members there, not here.
    std::function<void(void*)> m_colorSensorDataCb;
    // The host's torch mode status callback, likewise.
    std::function<void(int*)> m_torchModeStatusCb;
    // Held by a registration of the data callback while it replaces the slot and destroys the
    // callable it replaced (host code); never together with the other one. It guards no member:
    // it is taken only in the slot's registration turn, which the core gives one thread at a
    // time, so no thread ever waits for it; it gives that destructor its place in the library's
    // lock order, and its address names the slot's turn.
    std::mutex m_colorSensorDataCbMutex;
    // The same for the torch mode status callback.
    std::mutex m_torchModeStatusCbMutex;

public:
    // Address of the camera stack's ColorSensorEntryFunc. The host assigns it after GetInstance
    // and before Init, from the thread that then calls Init; nothing in the library writes it.
    void* m_colorSensorEntryFunc = nullptr;

private:
    // The registered callables, which calls read. Guarded by the server's core mutex, like the
    // callback members above; each lives until it is replaced and its last call ended.
    CallNode<void*>* m_colorSensorDataNode = nullptr;
    CallNode<int*>* m_torchModeStatusNode = nullptr;
};
