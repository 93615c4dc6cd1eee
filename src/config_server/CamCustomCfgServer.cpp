// The configuration server: wires the manager, relays samples, de-duplicates torch statuses.
//
// One core, made once and never destroyed (nor allocated), holds all the server's shared state,
// guarded by the library's wait mutex (src/common/WaitGraph.h), whose record of holds and waits
// it shares: which callable each instance's slots hold and the calls of each in progress, the
// torch turn and the torch memory, the registrations in progress (in the order they came), and
// the delivery target. A call takes a count on the registered callable under that mutex and calls
// it with no mutex of the server held; a registration, in its slot's turn, swaps the callable
// under the slot's mutex, waits for the calls of the replaced one that were in progress, and
// destroys it. A callable whose calls outlive its slot (a call that waits for the registering
// thread, exit while a host thread is inside a callback) is destroyed by its last call. What gives
// up and why: docs/threading.md.

#include "CamCustomCfgServer.h"

#include <android/log.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "CamColorSensorManager.h"
#include "common/HostCode.h"

namespace {

constexpr const char* kTag = "CamCustomCfgServer";

#define SRV_LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define SRV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

using camcfg::g_waitMutex;

// What a registered callable carries beside itself.
struct NodeBase {
    uint32_t calls CAMCFG_GUARDED_BY(g_waitMutex) = 0;  // calls in progress
    // Held by an instance's slot, or by the registration replacing it.
    bool owned CAMCFG_GUARDED_BY(g_waitMutex) = true;
    // A registration swapped it out of its slot: only then may a thread wait for its calls.
    bool replaced CAMCFG_GUARDED_BY(g_waitMutex) = false;
    // The core's list of every node alive (for a fork's child).
    NodeBase* prev CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
    NodeBase* next CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
};

// What a slot's member holds: a call of the registered callable (a CallNode).
template <typename N>
struct MemberCall {
    N* node;
    // GCOVR_EXCL_START the library calls the node, never the member
    template <typename Arg>
    void operator()(Arg arg) const {
        node->fn(arg);
    }
    // GCOVR_EXCL_STOP
};

// A registration of one slot, from the time it asks for the slot's turn until it is done. The
// registrations of a slot take their turns in the order they came: the first of the slot's in the
// core's list holds the turn.
struct Registration {
    const std::mutex* slotMutex = nullptr;
    std::thread::id thread;
    Registration* next CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
    camcfg::Hold turn;  // in the record while this registration holds the slot's turn
};

struct Core {
    // The torch turn: a report's callback runs.
    bool torchBusy CAMCFG_GUARDED_BY(g_waitMutex) = false;
    std::thread::id torchHolder CAMCFG_GUARDED_BY(g_waitMutex);
    int32_t lastTorchModeStatus CAMCFG_GUARDED_BY(g_waitMutex) = kNoTorchModeStatus;  // the memory
    uint32_t torchMemoryClears CAMCFG_GUARDED_BY(g_waitMutex) = 0;  // link starts and stops so far
    // The instance the manager's client reaches.
    CamCustomCfgServer* deliveryTarget CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
    // The singleton, once its destructor has begun (the process exits or the library unloads):
    // a registration that comes after that leaves the instance alone.
    const CamCustomCfgServer* endedSingleton CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
    // The registrations in progress, oldest first.
    Registration* registrations CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
    Registration** registrationsEnd CAMCFG_GUARDED_BY(g_waitMutex) = &registrations;
    // Every node alive.
    NodeBase* nodes CAMCFG_GUARDED_BY(g_waitMutex) = nullptr;
};

// Made on first use and never destroyed (nor allocated); later calls test one guard.
inline Core& TheCore() {
    static camcfg::NeverDestroyed<Core> storage;  // GCOVR_EXCL_BR_LINE a static's guard
    return storage.Get();
}

// What a thread waiting for the torch turn waits for.
const void* TorchTurn(const Core& core) {
    return &core.torchBusy;
}

void LinkLocked(Core& core, NodeBase* node) CAMCFG_REQUIRES(g_waitMutex) {
    node->next = core.nodes;
    if (core.nodes != nullptr) core.nodes->prev = node;
    core.nodes = node;
}

void UnlinkLocked(Core& core, NodeBase* node) CAMCFG_REQUIRES(g_waitMutex) {
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (core.nodes == node) core.nodes = node->next;
}

// The thread destroys a callable that the server dropped: a registration from there is refused.
thread_local bool t_inReplacedDestructor = false;

// Destroys a node whose last reference went (host code: the callable's destructor).
template <typename N>
void Destroy(N* node) {
    if (node == nullptr) return;
    const camcfg::ThreadFlagScope scope(t_inReplacedDestructor);
    delete node;  // GCOVR_EXCL_BR_LINE delete's own test for null, after the one above
}

// One call of a registered callable: begun under g_waitMutex (the caller holds it), ended by End()
// or, when host code ends the thread inside the call, by the destructor. While it lasts the thread
// holds the node (a registration that replaced it waits for the call). A node that its slot
// dropped meanwhile is destroyed by its last call, after g_waitMutex is released.
template <typename N>
class Call {
public:
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { End(); }

    // Calls begin only on the callable a slot holds, which nobody waits for: no wake-up.
    void BeginLocked(N* node) CAMCFG_REQUIRES(g_waitMutex) {
        m_node = node;
        ++node->calls;
        camcfg::HoldQuietlyLocked(m_hold, node);
    }
    bool Active() const { return m_node != nullptr; }
    const auto& Callable() const { return m_node->fn; }

    // Returns the node to destroy after g_waitMutex is released, or null.
    N* EndLocked(Core& core) CAMCFG_REQUIRES(g_waitMutex) {
        N* const node = m_node;
        if (node == nullptr) return nullptr;
        m_node = nullptr;
        // A registration that replaced the callable may wait for this call; nobody else does.
        if (node->replaced) {
            camcfg::ReleaseLocked(m_hold);
        } else {
            camcfg::ReleaseQuietlyLocked(m_hold);
        }
        --node->calls;
        if (node->calls > 0 || node->owned) return nullptr;
        UnlinkLocked(core, node);
        return node;
    }
    void End() {
        if (m_node == nullptr) return;
        N* dropped = nullptr;
        {
            const camcfg::WaitLock lock;
            dropped = EndLocked(TheCore());
        }
        Destroy(dropped);
    }

private:
    N* m_node = nullptr;
    camcfg::Hold m_hold;
};

template <typename Arg>
void CallHostCallback(const std::function<void(Arg)>& callback, Arg arg, const char* op) {
    if (!camcfg::CallHostCode([&] { callback(arg); })) {
        SRV_LOGE("%s: callback threw, ignored", op);
    }
}

// A registration's turn of one slot, taken in the order the registrations came. While it is held
// no other registration of the slot swaps or destroys, so the slot's mutex, taken only for the
// swap, is never waited for. A turn that would wait for a thread that waits for this one is given
// up, and so is every wait at the library's end.
class RegistrationTurn {
public:
    enum Outcome { kHeld, kCycle, kEnded };

    RegistrationTurn(const CamCustomCfgServer* server, const std::mutex& slotMutex) {
        Core& core = TheCore();
        const camcfg::WaitLock lock;
        if (core.endedSingleton == server) {
            m_outcome = kEnded;
            return;
        }
        m_entry.slotMutex = &slotMutex;
        m_entry.thread = std::this_thread::get_id();
        *core.registrationsEnd = &m_entry;
        core.registrationsEnd = &m_entry.next;
        m_queued = true;
        const camcfg::WaitEnd end =
            camcfg::WaitUntilLocked(&slotMutex, [&]() CAMCFG_REQUIRES(g_waitMutex) {
                return FirstOfSlot(core) == &m_entry || camcfg::Closing::Begun();
            });
        if (end == camcfg::WaitEnd::kDone && FirstOfSlot(core) == &m_entry) {
            camcfg::HoldLocked(m_entry.turn, &slotMutex);
            m_outcome = kHeld;
            return;
        }
        m_outcome = end == camcfg::WaitEnd::kCycle ? kCycle : kEnded;
        LeaveLocked(core);
    }
    ~RegistrationTurn() {
        if (!m_queued) return;
        const camcfg::WaitLock lock;
        LeaveLocked(TheCore());
    }
    RegistrationTurn(const RegistrationTurn&) = delete;
    RegistrationTurn& operator=(const RegistrationTurn&) = delete;

    Outcome Result() const { return m_outcome; }

    // In a fork's child: the registrations of other threads are not there.
    static void ForgetOtherThreadsLocked(Core& core) CAMCFG_REQUIRES(g_waitMutex) {
        const std::thread::id self = std::this_thread::get_id();
        Registration** link = &core.registrations;
        while (*link != nullptr) {
            Registration* const r = *link;
            if (r->thread == self) {
                link = &r->next;
                continue;
            }
            // Held, if at all, for a swap on a thread that is not here.
            new (const_cast<std::mutex*>(r->slotMutex)) std::mutex();
            *link = r->next;
        }
        core.registrationsEnd = link;
    }

private:
    Registration* FirstOfSlot(Core& core) const CAMCFG_REQUIRES(g_waitMutex) {
        // This registration is in the list while it asks, so the walk ends at it at the latest.
        Registration* r = core.registrations;
        while (r->slotMutex != m_entry.slotMutex)
            r = r->next;
        return r;
    }
    // Only while queued.
    void LeaveLocked(Core& core) CAMCFG_REQUIRES(g_waitMutex) {
        m_queued = false;
        Registration** link = &core.registrations;
        while (*link != &m_entry)
            link = &(*link)->next;
        *link = m_entry.next;
        if (core.registrationsEnd == &m_entry.next) core.registrationsEnd = link;
        // The turn's end wakes the slot's next registration; a registration that leaves without
        // having held the turn was not first, so its leaving changes no one's turn.
        camcfg::ReleaseLocked(m_entry.turn);
    }

    Registration m_entry;
    Outcome m_outcome = kEnded;
    bool m_queued = false;
};

}  // namespace

template <typename Arg>
struct CamCustomCfgServer::CallNode : NodeBase {
    explicit CallNode(std::function<void(Arg)>&& f) : fn(std::move(f)) {}
    std::function<void(Arg)> fn;
};

// The library's access to an instance's two slots (the members are private): the callable each
// holds and the member that names it. g_waitMutex guards them: every write holds it (a
// registration holds the slot's mutex too, the instance's end does not), and calls read the node
// with it held. The header cannot name the mutex, so the annotation is here: the library reaches
// the members only through these, and uses what they return at once, with the mutex still held.
class CamCustomCfgServerInternal {
public:
    template <typename Arg>
    using Node = CamCustomCfgServer::CallNode<Arg>;

    template <typename Arg>
    static Node<Arg>*& SlotNode(CamCustomCfgServer* server) CAMCFG_REQUIRES(g_waitMutex) {
        if constexpr (std::is_same_v<Arg, void*>) {
            return server->m_colorSensorDataNode;
        } else {
            static_assert(std::is_same_v<Arg, int*>, "a slot of the server");
            return server->m_torchModeStatusNode;
        }
    }
    template <typename Arg>
    static std::function<void(Arg)>& SlotMember(CamCustomCfgServer* server)
        CAMCFG_REQUIRES(g_waitMutex) {
        if constexpr (std::is_same_v<Arg, void*>) {
            return server->m_colorSensorDataCb;
        } else {
            static_assert(std::is_same_v<Arg, int*>, "a slot of the server");
            return server->m_torchModeStatusCb;
        }
    }
};

namespace {

using Slots = CamCustomCfgServerInternal;
template <typename Arg>
using Node = Slots::Node<Arg>;

// The deliveries of samples to an instance's data callback.
class Deliveries {
public:
    // ReportColorSensorData's lines and call. Through the manager's client (`throughGate`) a
    // delivery reaches only the instance the client was registered for, and none once that
    // instance's destructor has begun, not even its two lines. A call from inside the data
    // callback runs nested in it, on the same thread: data calls take no turn.
    static void Deliver(CamCustomCfgServer* server, void* data, bool throughGate) {
        Core& core = TheCore();
        Call<Node<void*>> call;
        if (throughGate) {
            const camcfg::WaitLock lock;
            if (core.deliveryTarget != server) return;
            Node<void*>* const node = Slots::SlotNode<void*>(server);
            if (node != nullptr) call.BeginLocked(node);
        }
        SRV_LOGI("%s: enter", "ReportColorSensorData");
        if (data != nullptr) {
            if (!throughGate) {
                const camcfg::WaitLock lock;
                Node<void*>* const node = Slots::SlotNode<void*>(server);
                if (node != nullptr) call.BeginLocked(node);
            }
            if (call.Active()) CallHostCallback(call.Callable(), data, "ReportColorSensorData");
        }
        call.End();
        SRV_LOGI("%s: leav", "ReportColorSensorData");
    }

    static void OpenDelivery(CamCustomCfgServer* server) {
        const camcfg::WaitLock lock;
        TheCore().deliveryTarget = server;
    }
};

// The torch rule: the torch turn and the torch memory.
class TorchRule {
public:
    // The torch rule: one report's callback at a time (the torch turn), the callback only for a
    // status that differs from the memory, and the memory stored after the callback returned. A
    // report from inside the torch callback, on the thread that holds the turn, runs within that
    // turn: compared, called and stored before the outer report's own store, as the two would
    // run one after the other on one thread, so the memory ends with the outer report's status.
    static void Report(CamCustomCfgServer* server, int* status) {
        Core& core = TheCore();
        // The turn (or, nested, this report's share of it), stored and released on every way out
        // of the callback.
        struct Turn {
            Turn(Core& c, int* s) : core(c), status(s) {}
            Turn(const Turn&) = delete;
            Turn& operator=(const Turn&) = delete;
            Core& core;
            int* status;
            uint32_t clears = 0;
            bool held = false;
            bool nested = false;
            camcfg::Hold hold;
            Call<Node<int*>> call;
            ~Turn() { Release(); }
            void Release() {
                if (!held) return;
                held = false;
                Node<int*>* dropped = nullptr;
                {
                    const camcfg::WaitLock lock;
                    dropped = call.EndLocked(core);
                    // Read again: a callback that changed *status leaves the changed value
                    // remembered, and so does one that started or stopped the link. A start or
                    // stop on another thread that cleared the memory meanwhile wins: this report
                    // came before it.
                    if (core.torchMemoryClears == clears) core.lastTorchModeStatus = *status;
                    if (!nested) {  // the turn's end wakes the reports waiting for it
                        core.torchBusy = false;
                        core.torchHolder = std::thread::id();
                        camcfg::ReleaseLocked(hold);
                    }
                }
                Destroy(dropped);
            }
        } turn(core, status);
        bool cycle = false;
        {
            const camcfg::WaitLock lock;
            const std::thread::id self = std::this_thread::get_id();
            if (core.torchBusy && core.torchHolder == self) {
                turn.nested = true;
            } else {
                cycle =
                    camcfg::WaitUntilLocked(TorchTurn(core), [&]() CAMCFG_REQUIRES(g_waitMutex) {
                        return !core.torchBusy || camcfg::Closing::Begun();
                    }) == camcfg::WaitEnd::kCycle;
            }
            if (turn.nested || (!cycle && !core.torchBusy)) {
                if (!turn.nested) {
                    core.torchBusy = true;
                    core.torchHolder = self;
                    camcfg::HoldLocked(turn.hold, TorchTurn(core));
                }
                turn.held = true;
                turn.clears = core.torchMemoryClears;
                Node<int*>* const node = Slots::SlotNode<int*>(server);
                if (node != nullptr && *status != core.lastTorchModeStatus) {
                    turn.call.BeginLocked(node);
                }
            }
        }
        if (!turn.held) {
            // Either the turn's holder waits for this thread, or the library ends and the turn's
            // holder may be the exiting thread: a report then is let go without a line.
            if (cycle) {
                SRV_LOGE("%s: the torch callback runs on a thread that waits for this one, dropped",
                         "ReportTorchModeStatus");
            }
            return;
        }
        if (turn.call.Active()) {
            CallHostCallback(turn.call.Callable(), status, "ReportTorchModeStatus");
        }
        turn.Release();
    }

    // A clear by another thread wins over a report in flight (the report came before it); one
    // made inside the torch callback of the report in flight, on its own thread, is followed by
    // that report's re-read of *status, as every report ends.
    static void ClearMemory() {
        Core& core = TheCore();
        const camcfg::WaitLock lock;
        core.lastTorchModeStatus = kNoTorchModeStatus;
        if (!core.torchBusy || core.torchHolder != std::this_thread::get_id()) {
            ++core.torchMemoryClears;
        }
    }
};

// The registrations of an instance's two slots.
class Registrations {
public:
    // A registration, in the slot's turn: the swap under the slot's mutex, then the wait for the
    // replaced callable's calls in progress, and its destruction.
    template <typename Arg>
    static void Replace(CamCustomCfgServer* server, std::function<void(Arg)>&& cb,
                        std::mutex& slotMutex, const char* op) {
        if (t_inReplacedDestructor) {
            SRV_LOGE("%s: called from the destructor of a replaced callback, ignored", op);
            return;
        }
        Node<Arg>* fresh = nullptr;
        try {
            fresh = new Node<Arg>(std::move(cb));
        } catch (...) {  // std::bad_alloc
            SRV_LOGE("%s: out of memory, ignored", op);
            return;
        }
        const camcfg::NoCancellationScope noCancellation;
        Node<Arg>* replaced = nullptr;
        {
            const RegistrationTurn turn(server, slotMutex);
            if (turn.Result() != RegistrationTurn::kHeld) {
                if (turn.Result() == RegistrationTurn::kCycle) {
                    SRV_LOGE(
                        "%s: the slot is being replaced by a thread that waits for this one, "
                        "ignored",
                        op);
                }
                // Otherwise the singleton's destructor has begun, or the library ends.
                replaced = fresh;
            } else {
                {
                    std::lock_guard<std::mutex> slotLock(slotMutex);
                    const camcfg::WaitLock lock;
                    const bool ended = TheCore().endedSingleton == server;
                    if (ended) {  // GCOVR_EXCL_BR_LINE timing: see below
                        // The singleton's destructor began meanwhile: its members are written no
                        // more. Reached only when exit lands between the turn and this lock,
                        // where no host code runs that a test could hold;
                        // OwnInstance.ExitWhileAnotherThreadRegisters makes it happen in some runs.
                        replaced = fresh;  // GCOVR_EXCL_LINE timing: exit between turn and here
                        fresh = nullptr;   // GCOVR_EXCL_LINE timing: exit before the swap
                    } else {
                        replaced = SwapLocked<Arg>(fresh, server);
                    }
                }
                if (fresh != nullptr) {  // GCOVR_EXCL_BR_LINE timing: exit between turn and swap
                    const camcfg::WaitLock lock;
                    replaced = AwaitCallsLocked(replaced);
                }
            }
            Destroy(replaced);
        }
    }

    // Puts `fresh` in the slot and returns the callable it replaced, or null. The calls that begin
    // later call `fresh`.
    template <typename Arg>
    static Node<Arg>* SwapLocked(Node<Arg>* fresh, CamCustomCfgServer* server)
        CAMCFG_REQUIRES(g_waitMutex) {
        LinkLocked(TheCore(), fresh);
        Node<Arg>*& slotNode = Slots::SlotNode<Arg>(server);
        Node<Arg>* const replaced = slotNode;
        if (replaced != nullptr) replaced->replaced = true;
        slotNode = fresh;
        Slots::SlotMember<Arg>(server) = MemberCall<Node<Arg>>{fresh};
        return replaced;
    }

    // Waits for the calls of a replaced callable in progress and returns it for the caller to
    // destroy, or null (none, or its last call destroys it: when a thread in such a call waits
    // for this one, directly or through others, so that waiting would never end, and at the
    // library's end).
    template <typename N>
    static N* AwaitCallsLocked(N* replaced) CAMCFG_REQUIRES(g_waitMutex) {
        if (replaced == nullptr) return nullptr;
        (void)camcfg::WaitUntilLocked(replaced, [&]() CAMCFG_REQUIRES(g_waitMutex) {
            return replaced->calls == 0 || camcfg::Closing::Begun();
        });
        if (replaced->calls > 0) {
            replaced->owned = false;  // its last call destroys it
            return nullptr;
        }
        UnlinkLocked(TheCore(), replaced);
        return replaced;
    }
};

// An instance's end, the singleton, and the server's part of the fork handlers.
class ServerLifetime {
public:
    // The instance's end: deliveries to it stop, and its callables are dropped without waiting
    // for a call in progress (such a call destroys its callable when it ends, or never, if it
    // runs on this very thread). Takes only g_waitMutex, so it never waits for host code.
    static void Dispose(CamCustomCfgServer* server) {
        Core& core = TheCore();
        Node<void*>* data = nullptr;
        Node<int*>* torch = nullptr;
        {
            const camcfg::WaitLock lock;
            if (IsSingleton(server)) core.endedSingleton = server;
            if (core.deliveryTarget == server) core.deliveryTarget = nullptr;
            data = Drop(core, Slots::SlotNode<void*>(server));
            torch = Drop(core, Slots::SlotNode<int*>(server));
            Slots::SlotMember<void*>(server) = nullptr;
            Slots::SlotMember<int*>(server) = nullptr;
        }
        Destroy(data);
        Destroy(torch);
    }

    static void RegisterForFork(CamCustomCfgServer* server) {
        s_instance.store(server);
        camcfg::ForkHandlers::SetInnerChild(&ChildAfterFork);
    }
    static bool IsSingleton(const CamCustomCfgServer* server) {
        return s_instance.load() == server;
    }
    static void ForgetForFork(CamCustomCfgServer* server) {
        CamCustomCfgServer* expected = server;
        s_instance.compare_exchange_strong(expected, nullptr);
    }

private:
    // Fork: the prepare handler holds g_waitMutex (never held across host code), so the child
    // copies a consistent core. In the child only the forking thread is left, and the record
    // holds its holds alone: the torch turn stays taken only if that thread holds it, the other
    // threads' registrations are gone (a slot's mutex one of them held is made anew), and the
    // calls in progress are that thread's alone. Not analysed: g_waitMutex is held by the
    // prepare handler, which no annotation can tie to this one.
    static void ChildAfterFork() CAMCFG_NO_LOCK_ANALYSIS {
        Core& core = TheCore();
        if (core.torchBusy && core.torchHolder != std::this_thread::get_id()) {
            core.torchBusy = false;
            core.torchHolder = std::thread::id();
        }
        RegistrationTurn::ForgetOtherThreadsLocked(core);
        for (NodeBase* node = core.nodes; node != nullptr; node = node->next) {
            node->calls = 0;
            for (const camcfg::Hold* h = camcfg::g_waits.holds; h != nullptr; h = h->next) {
                if (h->what == node) ++node->calls;
            }
        }
    }

    template <typename N>
    static N* Drop(Core& core, N*& slotNode) CAMCFG_REQUIRES(g_waitMutex) {
        N* const node = slotNode;
        slotNode = nullptr;
        if (node == nullptr) return nullptr;
        if (node->calls > 0) {
            node->owned = false;  // its last call destroys it
            return nullptr;
        }
        UnlinkLocked(core, node);
        return node;
    }

    // The singleton, while it lives. Atomic: read on whatever thread forks or destroys.
    static std::atomic<CamCustomCfgServer*> s_instance;
};

std::atomic<CamCustomCfgServer*> ServerLifetime::s_instance{nullptr};

}  // namespace

CamCustomCfgServer* CamCustomCfgServer::GetInstance() {
    static CamCustomCfgServer instance;  // GCOVR_EXCL_BR_LINE a static's guard
    static const bool forkAware = [] {   // GCOVR_EXCL_BR_LINE a static's guard
        ServerLifetime::RegisterForFork(&instance);
        return true;
    }();  // GCOVR_EXCL_BR_LINE the same static's guard, on its last line
    (void)forkAware;
    return &instance;
}

CamCustomCfgServer::CamCustomCfgServer() = default;

CamCustomCfgServer::~CamCustomCfgServer() {
    // The singleton's end is the library's: from here a wait for a callback another thread runs
    // gives up, so a poll in progress never waits for the exiting thread, which may be inside a
    // callback. A host's own instance ends alone.
    const bool singleton = ServerLifetime::IsSingleton(this);
    if (singleton) camcfg::Closing::Begin();
    ServerLifetime::Dispose(this);
    if (singleton) ServerLifetime::ForgetForFork(this);
}

int CamCustomCfgServer::Init() {
    SRV_LOGI("%s: enter", "Init");
    InitCamColorSensorManager();
    SRV_LOGI("%s: leav", "Init");
    return 0;
}

void CamCustomCfgServer::InitCamColorSensorManager() {
    SRV_LOGI("%s: enter", "InitCamColorSensorManager");
    CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
    // GCOVR_EXCL_START the manager's Init returns 0 in every case, so this branch never runs
    if (manager->Init() != 0) {
        SRV_LOGI("%s: camColorSensorManager Init fail", "InitCamColorSensorManager");
        // GCOVR_EXCL_STOP
    } else {
        // The client first, then the entry function.
        Deliveries::OpenDelivery(this);
        manager->RegisterClient([this](void* data) { Deliveries::Deliver(this, data, true); });
        manager->RegisterEntry(m_colorSensorEntryFunc);
    }
    SRV_LOGI("%s: leav", "InitCamColorSensorManager");
}

void CamCustomCfgServer::UnInit() {
    // A cancellation of this thread acts only once the whole teardown is done.
    const camcfg::NoCancellationScope noCancellation;
    SRV_LOGI("%s: enter", "UnInit");
    CamColorSensorManager::GetInstance()->UnInit();
    SRV_LOGI("%s: leav", "UnInit");
}

void CamCustomCfgServer::RegisterColorSensorDataCb(std::function<void(void*)> cb) {
    SRV_LOGI("%s: enter, line: %d", "RegisterColorSensorDataCb", 83);
    if (!cb) {
        SRV_LOGE("%s: invalid input func", "RegisterColorSensorDataCb");
        return;
    }
    Registrations::Replace(this, std::move(cb), m_colorSensorDataCbMutex,
                           "RegisterColorSensorDataCb");
}

void CamCustomCfgServer::RegisterTorchModeStatusCb(std::function<void(int*)> cb) {
    SRV_LOGI("%s: enter, line: %d", "RegisterTorchModeStatusCb", 95);
    if (!cb) {
        SRV_LOGE("%s: invalid input func", "RegisterTorchModeStatusCb");
        return;
    }
    Registrations::Replace(this, std::move(cb), m_torchModeStatusCbMutex,
                           "RegisterTorchModeStatusCb");
}

void CamCustomCfgServer::ReportColorSensorData(void* data) {
    Deliveries::Deliver(this, data, false);
}

void CamCustomCfgServer::ReportTorchModeStatus(int* status) {
    SRV_LOGI("%s: enter", "ReportTorchModeStatus");
    if (status != nullptr) TorchRule::Report(this, status);
    SRV_LOGI("%s: leav", "ReportTorchModeStatus");
}

void CamCustomCfgServer::StartColorSensorNCSLink(int linkType) {
    TorchRule::ClearMemory();
    CamColorSensorManager::GetInstance()->EnableNCSLink(linkType);
}

void CamCustomCfgServer::StopColorSensorNCSLink() {
    const camcfg::NoCancellationScope noCancellation;
    TorchRule::ClearMemory();
    CamColorSensorManager::GetInstance()->DisableNCSLink();
}
