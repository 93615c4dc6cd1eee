// The configuration server: wires the manager, relays samples, de-duplicates torch statuses.
//
// One core, made once and never destroyed (nor allocated), holds all the server's shared state
// under one mutex and one condition variable: which callable each instance's slots hold and the
// calls of each in progress, the torch turn (one report's callback at a time) and the torch
// memory, the registrations in progress, and the delivery target. A call takes a count on the
// registered callable under the core's mutex and calls it with no mutex of the server held; a
// registration swaps the callable under the slot's mutex and the core's, waits for the calls of
// the replaced one that were in progress, and destroys it with the slot's mutex still held. A
// callable whose calls outlive its slot (a call that waits inside the library, exit while a host
// thread is inside a callback) is destroyed by its last call. The lock order, the host code that
// runs under each lock and the parking that keeps the waits from closing a cycle are mapped at the
// top of src/color_sensor/CamColorSensorManager.cpp.

#include "CamCustomCfgServer.h"

#include <android/log.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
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

// What a registered callable carries beside itself. Its fields are guarded by the core's mutex.
// They carry no annotation: clang's analysis does not see that the `Core&` a function keeps is
// TheCore(), so no expression written here names the mutex the functions hold. Every function
// that touches them takes the core and requires its mutex instead, which the analysis checks.
struct NodeBase {
    uint32_t calls = 0;        // calls in progress
    uint32_t parked = 0;       // of those, the ones whose thread is parked
    bool owned = true;         // held by an instance's slot, or by the registration replacing it
    NodeBase* prev = nullptr;  // the core's list of every node alive (for a fork's child)
    NodeBase* next = nullptr;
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

enum class Slot { kData, kTorch };

}  // namespace

// One call in progress on a thread: a thread's calls form a list from the innermost out
// (camcfg::ThreadState::frames).
struct camcfg::CallFrame {
    NodeBase* node;
    Slot slot;
    CallFrame* outer;
};

namespace {

using Frame = camcfg::CallFrame;

// A registration in progress: the slot's mutex it holds (or is about to take) and its thread.
struct Registration {
    const std::mutex* slotMutex = nullptr;
    std::thread::id thread;
    bool parked = false;
};

// More registrations at once wait for a free place.
constexpr int kMaxRegistrations = 16;

struct Core {
    std::mutex mutex;                 // guards everything below; never held across host code
    std::condition_variable changed;  // notified (all) by every change a waiter may wait for
    uint32_t waiters CAMCFG_GUARDED_BY(mutex) = 0;    // threads waiting on `changed`
    bool torchBusy CAMCFG_GUARDED_BY(mutex) = false;  // the torch turn: a report's callback runs
    std::thread::id torchHolder CAMCFG_GUARDED_BY(mutex);
    bool torchHolderParked CAMCFG_GUARDED_BY(mutex) = false;
    int32_t lastTorchModeStatus CAMCFG_GUARDED_BY(mutex) = kNoTorchModeStatus;  // the torch memory
    uint32_t torchMemoryClears CAMCFG_GUARDED_BY(mutex) = 0;  // link starts and stops so far
    // The instance the manager's client reaches.
    CamCustomCfgServer* deliveryTarget CAMCFG_GUARDED_BY(mutex) = nullptr;
    // The singleton, once its destructor has begun (the process exits or the library unloads):
    // a registration that comes after that leaves the instance alone.
    const CamCustomCfgServer* endedSingleton CAMCFG_GUARDED_BY(mutex) = nullptr;
    Registration registrations[kMaxRegistrations] CAMCFG_GUARDED_BY(mutex);
    // Every node alive; the nodes' own fields are guarded by this mutex too.
    NodeBase* nodes CAMCFG_GUARDED_BY(mutex) CAMCFG_PT_GUARDED_BY(mutex) = nullptr;
};

// std::unique_lock on the core's mutex that the lock annotations can follow (libc++ annotates
// std::mutex and std::lock_guard, not std::unique_lock); the condition variable waits on Native().
class CAMCFG_SCOPED_CAPABILITY CoreLock {
public:
    explicit CoreLock(std::mutex& mutex) CAMCFG_ACQUIRE(mutex) : m_lock(mutex) {}
    ~CoreLock() CAMCFG_RELEASE() = default;
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

    std::unique_lock<std::mutex>& Native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

void WakeAll();

// Made on first use, with the closing's wake, and never destroyed; later calls test one guard.
inline Core& TheCore() {
    static Core& core = []() -> Core& {               // GCOVR_EXCL_BR_LINE a static's guard
        static camcfg::NeverDestroyed<Core> storage;  // GCOVR_EXCL_BR_LINE a static's guard
        camcfg::Closing::WakeWith(&WakeAll);
        return storage.Get();
    }();  // GCOVR_EXCL_BR_LINE the same static's guard, on its last line
    return core;
}

void NotifyLocked(Core& core) CAMCFG_REQUIRES(core.mutex) {
    if (core.waiters > 0) core.changed.notify_all();
}

// Wakes every waiter to look at camcfg::Closing::Begun().
void WakeAll() {
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    NotifyLocked(core);
}

void ParkLocked(Core& core) CAMCFG_REQUIRES(core.mutex) {
    camcfg::ThreadState& thread = camcfg::ThisThread();
    thread.parked = true;
    for (Frame* f = thread.frames; f != nullptr; f = f->outer)
        ++f->node->parked;
    const std::thread::id self = std::this_thread::get_id();
    if (core.torchBusy && core.torchHolder == self) core.torchHolderParked = true;
    for (Registration& r : core.registrations) {
        if (r.slotMutex != nullptr && r.thread == self) r.parked = true;
    }
    NotifyLocked(core);
}

void UnparkLocked(Core& core) CAMCFG_REQUIRES(core.mutex) {
    camcfg::ThreadState& thread = camcfg::ThisThread();
    thread.parked = false;
    for (Frame* f = thread.frames; f != nullptr; f = f->outer)
        --f->node->parked;
    const std::thread::id self = std::this_thread::get_id();
    if (core.torchBusy && core.torchHolder == self) core.torchHolderParked = false;
    for (Registration& r : core.registrations) {
        if (r.slotMutex != nullptr && r.thread == self) r.parked = false;
    }
}

// Waits on the core's condition variable until `done(core)`; the thread is parked meanwhile if it
// holds anything, and its cancellation is held off (the wait is a cancellation point, and an
// unwinding out of it would end the process). `done` is given the core, so that it can require
// the core's mutex; it is called as operator() by name, because clang 14's analysis maps the
// arguments of an overloaded call operator one place off (it would check the requirement on the
// lambda object instead of the core).
template <typename Done>
void WaitUntil(Core& core, CoreLock& lock, Done done) CAMCFG_REQUIRES(core.mutex) {
    if (done.operator()(core)) return;
    const camcfg::NoCancellationScope noCancellation;
    const bool park = camcfg::HoldsSomething(camcfg::ThisThread());
    if (park) ParkLocked(core);
    ++core.waiters;
    while (!done.operator()(core))
        core.changed.wait(lock.Native());
    --core.waiters;
    if (park) UnparkLocked(core);
}

void LinkLocked(Core& core, NodeBase* node) CAMCFG_REQUIRES(core.mutex) {
    node->next = core.nodes;
    if (core.nodes != nullptr) core.nodes->prev = node;
    core.nodes = node;
}

void UnlinkLocked(Core& core, NodeBase* node) CAMCFG_REQUIRES(core.mutex) {
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (core.nodes == node) core.nodes = node->next;
}

// Marks the thread as destroying a callable that the server dropped, for the scope.
class ReplacedDestructorScope {
public:
    ReplacedDestructorScope() : m_flag(camcfg::ThisThread().inReplacedDestructor) {}

private:
    camcfg::ThreadFlagScope m_flag;
};

// Destroys a node whose last reference went (host code: the callable's destructor).
template <typename N>
void Destroy(N* node) {
    if (node == nullptr) return;
    const ReplacedDestructorScope scope;
    delete node;  // GCOVR_EXCL_BR_LINE delete's own test for null, after the one above
}

// True if this thread is inside a call of `slot`'s callback.
bool InCallOf(Slot slot) {
    for (const Frame* f = camcfg::ThisThread().frames; f != nullptr; f = f->outer) {
        if (f->slot == slot) return true;
    }
    return false;
}

// One call of a registered callable: begun under the core's mutex (the caller holds it), ended
// by End() or, when host code ends the thread inside the call, by the destructor. A node that its
// slot dropped meanwhile is destroyed by its last call, after the core's mutex is released.
template <typename N>
class Call {
public:
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { End(); }

    // Under the core's mutex.
    void BeginLocked([[maybe_unused]] Core& core, N* node, Slot slot) CAMCFG_REQUIRES(core.mutex) {
        m_node = node;
        ++node->calls;
        m_thread = &camcfg::ThisThread();
        m_frame = Frame{node, slot, m_thread->frames};
        m_thread->frames = &m_frame;
        ++m_thread->held;
    }
    bool Active() const { return m_node != nullptr; }
    const auto& Callable() const { return m_node->fn; }

    // Under the core's mutex; returns the node to destroy after it is released, or null.
    N* EndLocked(Core& core) CAMCFG_REQUIRES(core.mutex) {
        N* const node = m_node;
        if (node == nullptr) return nullptr;
        m_node = nullptr;
        m_thread->frames = m_frame.outer;
        --m_thread->held;
        --node->calls;
        NotifyLocked(core);
        if (node->calls > 0 || node->owned) return nullptr;
        UnlinkLocked(core, node);
        return node;
    }
    void End() {
        if (m_node == nullptr) return;
        Core& core = TheCore();
        N* dropped = nullptr;
        {
            std::lock_guard<std::mutex> lock(core.mutex);
            dropped = EndLocked(core);
        }
        Destroy(dropped);
    }

private:
    N* m_node = nullptr;
    camcfg::ThreadState* m_thread = nullptr;
    Frame m_frame{};
};

template <typename Arg>
void CallHostCallback(const std::function<void(Arg)>& callback, Arg arg, const char* op) {
    if (!camcfg::CallHostCode([&] { callback(arg); })) {
        SRV_LOGE("%s: callback threw, ignored", op);
    }
}

// The turn of a registration of one slot: taken before the slot's mutex, so that a waiter can see
// who holds that mutex and give up on a holder that waits for it. False if it gave up, or if the
// instance is the singleton and its destructor has begun (`*ended` set).
bool TakeRegistrationTurn(const CamCustomCfgServer* server, const std::mutex& slotMutex,
                          bool* ended) {
    Core& core = TheCore();
    CoreLock lock(core.mutex);
    *ended = core.endedSingleton == server;
    if (*ended) return false;
    const std::thread::id self = std::this_thread::get_id();
    const bool holds = camcfg::HoldsSomething(camcfg::ThisThread());
    bool gaveUp = false;
    Registration* free = nullptr;
    WaitUntil(core, lock, [&](Core& c) CAMCFG_REQUIRES(c.mutex) {
        free = nullptr;
        for (Registration& r : c.registrations) {
            if (r.slotMutex == &slotMutex) {
                // The holder waits for this thread, perhaps. (It is never this thread: the one
                // place a registration runs host code, the replaced callable's destructor,
                // refuses registrations.)
                if (holds && r.parked) gaveUp = true;
                return gaveUp;
            }
            if (r.slotMutex == nullptr && free == nullptr) free = &r;
        }
        return free != nullptr;
    });
    if (gaveUp) return false;
    free->slotMutex = &slotMutex;
    free->thread = self;
    free->parked = false;
    return true;
}

void ReleaseRegistrationTurn(const std::mutex& slotMutex) {
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    for (Registration& r : core.registrations) {
        if (r.slotMutex == &slotMutex) r = Registration{};
    }
    NotifyLocked(core);
}

}  // namespace

template <typename Arg>
struct CamCustomCfgServer::CallNode : NodeBase {
    explicit CallNode(std::function<void(Arg)>&& f) : fn(std::move(f)) {}
    std::function<void(Arg)> fn;
};

// The library's own helpers around the server: the deliveries, the registrations, and the
// server's part of the fork handlers.
class CamCustomCfgServerInternal {
public:
    template <typename Arg>
    using Node = CamCustomCfgServer::CallNode<Arg>;

    // ReportColorSensorData's lines and call. Through the manager's client (`throughGate`) a
    // delivery reaches only the instance the client was registered for, and none once that
    // instance's destructor has begun, not even its two lines.
    static void Deliver(CamCustomCfgServer* server, void* data, bool throughGate) {
        Core& core = TheCore();
        Call<Node<void*>> call;
        if (throughGate) {
            std::lock_guard<std::mutex> lock(core.mutex);
            if (core.deliveryTarget != server) return;
            Node<void*>* const node = SlotNode<void*>(core, server);
            if (node != nullptr) call.BeginLocked(core, node, Slot::kData);
        }
        SRV_LOGI("%s: enter", "ReportColorSensorData");
        if (data != nullptr) {
            if (!throughGate) {
                std::lock_guard<std::mutex> lock(core.mutex);
                Node<void*>* const node = SlotNode<void*>(core, server);
                if (node != nullptr) call.BeginLocked(core, node, Slot::kData);
            }
            if (call.Active()) CallHostCallback(call.Callable(), data, "ReportColorSensorData");
        }
        call.End();
        SRV_LOGI("%s: leav", "ReportColorSensorData");
    }

    static void ReportTorch(CamCustomCfgServer* server, int* status) {
        Core& core = TheCore();
        // The turn, released (with the memory stored) on every way out of the callback.
        struct Turn {
            Turn(Core& c, int* s) : core(c), status(s) {}
            Turn(const Turn&) = delete;
            Turn& operator=(const Turn&) = delete;
            Core& core;
            int* status;
            uint32_t clears = 0;
            bool held = false;
            Call<Node<int*>> call;
            ~Turn() { Release(); }
            void Release() {
                if (!held) return;
                held = false;
                Node<int*>* dropped = nullptr;
                {
                    std::lock_guard<std::mutex> lock(core.mutex);
                    dropped = call.EndLocked(core);
                    // Read again: a callback that changed *status leaves the changed value
                    // remembered, and so does one that started or stopped the link. A start or
                    // stop on another thread that cleared the memory meanwhile wins: this report
                    // came before it.
                    if (core.torchMemoryClears == clears) core.lastTorchModeStatus = *status;
                    core.torchBusy = false;
                    core.torchHolder = std::thread::id();
                    core.torchHolderParked = false;
                    NotifyLocked(core);
                }
                Destroy(dropped);
            }
        } turn(core, status);
        {
            CoreLock lock(core.mutex);
            const bool holds = camcfg::HoldsSomething(camcfg::ThisThread());
            WaitUntil(core, lock, [&](const Core& c) CAMCFG_REQUIRES(c.mutex) {
                return !c.torchBusy || camcfg::Closing::Begun() || (holds && c.torchHolderParked);
            });
            if (!core.torchBusy) {
                core.torchBusy = true;
                core.torchHolder = std::this_thread::get_id();
                core.torchHolderParked = false;
                turn.held = true;
                turn.clears = core.torchMemoryClears;
                Node<int*>* const node = SlotNode<int*>(core, server);
                if (node != nullptr && *status != core.lastTorchModeStatus) {
                    turn.call.BeginLocked(core, node, Slot::kTorch);
                }
            }
        }
        if (!turn.held) {
            if (!camcfg::Closing::Begun()) {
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

    // Steps 3 of a registration: the swap under the slot's mutex and the core's, the wait for the
    // replaced callable's calls in progress, and its destruction before the slot's mutex goes.
    template <typename Arg>
    static void Replace(CamCustomCfgServer* server, std::function<void(Arg)>&& cb,
                        std::mutex& slotMutex, const char* op) {
        if (camcfg::ThisThread().inReplacedDestructor) {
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
        bool ended = false;
        if (!TakeRegistrationTurn(server, slotMutex, &ended)) {
            if (!ended) {  // ended: the singleton's destructor has begun
                SRV_LOGE(
                    "%s: the slot is being replaced by a thread that waits for this one, "
                    "ignored",
                    op);
            }
            Destroy(fresh);
            return;
        }
        {
            const camcfg::HoldScope holdsTheTurn;
            std::lock_guard<std::mutex> slotLock(slotMutex);
            Node<Arg>* replaced = nullptr;
            {
                Core& core = TheCore();
                CoreLock lock(core.mutex);
                if (core.endedSingleton == server) {  // GCOVR_EXCL_BR_LINE timing: see below
                    // The singleton's destructor began meanwhile: its members are written no more.
                    // Reached only when exit lands between the turn and this lock, where no host
                    // code runs that a test could hold; OwnInstance.ExitWhileAnotherThreadRegisters
                    // makes it happen in some runs.
                    replaced = fresh;  // GCOVR_EXCL_LINE timing: exit between the turn and here
                } else {
                    replaced = SwapLocked(core, lock, fresh, server);
                }
            }
            Destroy(replaced);
        }
        ReleaseRegistrationTurn(slotMutex);
    }

    // Under the core's mutex: puts `fresh` in the slot, waits for the calls of the replaced
    // callable in progress, and returns it for the caller to destroy, or null (none, or its last
    // call destroys it). The calls that begin later call `fresh`. A call on this thread, or one
    // whose thread waits inside the library, is not waited for (this thread is parked while it
    // waits, so its own calls count as parked).
    template <typename Arg>
    static Node<Arg>* SwapLocked(Core& core, CoreLock& lock, Node<Arg>* fresh,
                                 CamCustomCfgServer* server) CAMCFG_REQUIRES(core.mutex) {
        LinkLocked(core, fresh);
        Node<Arg>*& slotNode = SlotNode<Arg>(core, server);
        Node<Arg>* const replaced = slotNode;
        slotNode = fresh;
        SlotMember<Arg>(core, server) = MemberCall<Node<Arg>>{fresh};
        if (replaced == nullptr) return nullptr;
        WaitUntil(core, lock, [&](const Core&) {
            return replaced->calls <= replaced->parked || camcfg::Closing::Begun();
        });
        if (replaced->calls > 0) {
            replaced->owned = false;  // its last call destroys it
            return nullptr;
        }
        UnlinkLocked(core, replaced);
        return replaced;
    }

    static void OpenDelivery(CamCustomCfgServer* server) {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        core.deliveryTarget = server;
    }

    // A clear by another thread wins over a report in flight (the report came before it); one
    // made inside the torch callback of the report in flight, on its own thread, is followed by
    // that report's re-read of *status, as every report ends.
    static void ClearTorchMemory() {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        core.lastTorchModeStatus = kNoTorchModeStatus;
        if (!core.torchBusy || core.torchHolder != std::this_thread::get_id()) {
            ++core.torchMemoryClears;
        }
    }

    // The instance's end: deliveries to it stop, and its callables are dropped without waiting
    // for a call in progress (such a call destroys its callable when it ends, or never, if it
    // runs on this very thread). Takes only the core's mutex, so it never waits for host code.
    static void Dispose(CamCustomCfgServer* server) {
        Core& core = TheCore();
        Node<void*>* data = nullptr;
        Node<int*>* torch = nullptr;
        {
            std::lock_guard<std::mutex> lock(core.mutex);
            if (IsSingleton(server)) core.endedSingleton = server;
            if (core.deliveryTarget == server) core.deliveryTarget = nullptr;
            data = Drop(core, SlotNode<void*>(core, server));
            torch = Drop(core, SlotNode<int*>(core, server));
            SlotMember<void*>(core, server) = nullptr;
            SlotMember<int*>(core, server) = nullptr;
        }
        Destroy(data);
        Destroy(torch);
    }

    static void RegisterForFork(CamCustomCfgServer* server) {
        s_instance.store(server);
        camcfg::RegisterForkHandlers();
    }
    static bool IsSingleton(const CamCustomCfgServer* server) {
        return s_instance.load() == server;
    }
    static void ForgetForFork(CamCustomCfgServer* server) {
        CamCustomCfgServer* expected = server;
        s_instance.compare_exchange_strong(expected, nullptr);
    }

    // Fork: the prepare handler holds the core's mutex (never held across host code), so the
    // child copies a consistent core. In the child only the forking thread is left: the torch
    // turn stays taken only if that thread holds it, a slot's mutex that another thread's
    // registration held is made anew, and the calls in progress are that thread's alone.
    // Not analysed: the mutex is taken in one handler and released in another, two functions
    // that the C library calls, which no annotation can tie together.
    static void PrepareFork() CAMCFG_NO_LOCK_ANALYSIS { TheCore().mutex.lock(); }
    static void ParentAfterFork() CAMCFG_NO_LOCK_ANALYSIS { TheCore().mutex.unlock(); }
    static void ChildAfterFork() CAMCFG_NO_LOCK_ANALYSIS {
        Core& core = TheCore();
        ResetInChildLocked(core);
        core.mutex.unlock();
    }

private:
    // The child's core, with the prepare handler's lock still held.
    static void ResetInChildLocked(Core& core) CAMCFG_REQUIRES(core.mutex) {
        const std::thread::id self = std::this_thread::get_id();
        if (core.torchBusy && core.torchHolder != self) {
            core.torchBusy = false;
            core.torchHolder = std::thread::id();
        }
        core.torchHolderParked = false;
        for (Registration& r : core.registrations) {
            if (r.slotMutex == nullptr || r.thread == self) continue;
            new (const_cast<std::mutex*>(r.slotMutex)) std::mutex();
            r = Registration{};
        }
        for (NodeBase* node = core.nodes; node != nullptr; node = node->next) {
            node->calls = 0;
            node->parked = 0;
        }
        for (Frame* f = camcfg::ThisThread().frames; f != nullptr; f = f->outer)
            ++f->node->calls;
        core.waiters = 0;
        new (&core.changed) std::condition_variable();
    }

    // An instance's slot members. The core's mutex guards them: every write holds it (a
    // registration holds the slot's mutex too, the instance's end does not), and calls read the
    // node with it held. The header cannot name the core, so the annotation is here: the library
    // reaches the members only through these, and uses what they return at once, with the mutex
    // still held.
    template <typename Arg>
    static Node<Arg>*& SlotNode([[maybe_unused]] Core& core, CamCustomCfgServer* server)
        CAMCFG_REQUIRES(core.mutex) {
        if constexpr (std::is_same_v<Arg, void*>) {
            return server->m_colorSensorDataNode;
        } else {
            static_assert(std::is_same_v<Arg, int*>, "a slot of the server");
            return server->m_torchModeStatusNode;
        }
    }
    template <typename Arg>
    static std::function<void(Arg)>& SlotMember([[maybe_unused]] Core& core,
                                                CamCustomCfgServer* server)
        CAMCFG_REQUIRES(core.mutex) {
        if constexpr (std::is_same_v<Arg, void*>) {
            return server->m_colorSensorDataCb;
        } else {
            static_assert(std::is_same_v<Arg, int*>, "a slot of the server");
            return server->m_torchModeStatusCb;
        }
    }

    template <typename N>
    static N* Drop(Core& core, N*& slotNode) CAMCFG_REQUIRES(core.mutex) {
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

std::atomic<CamCustomCfgServer*> CamCustomCfgServerInternal::s_instance{nullptr};

namespace camcfg {
void ServerPrepareFork() {
    CamCustomCfgServerInternal::PrepareFork();
}
void ServerParentAfterFork() {
    CamCustomCfgServerInternal::ParentAfterFork();
}
void ServerChildAfterFork() {
    CamCustomCfgServerInternal::ChildAfterFork();
}
void ParkThisThread() {
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    ParkLocked(core);
}
void UnparkThisThread() {
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    UnparkLocked(core);
}
}  // namespace camcfg

namespace {
using Internal = CamCustomCfgServerInternal;
}  // namespace

CamCustomCfgServer* CamCustomCfgServer::GetInstance() {
    static CamCustomCfgServer instance;  // GCOVR_EXCL_BR_LINE a static's guard
    static const bool forkAware = [] {   // GCOVR_EXCL_BR_LINE a static's guard
        Internal::RegisterForFork(&instance);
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
    const bool singleton = Internal::IsSingleton(this);
    if (singleton) camcfg::Closing::Begin();
    Internal::Dispose(this);
    if (singleton) Internal::ForgetForFork(this);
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
        Internal::OpenDelivery(this);
        manager->RegisterClient([this](void* data) { Internal::Deliver(this, data, true); });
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
    Internal::Replace(this, std::move(cb), m_colorSensorDataCbMutex, "RegisterColorSensorDataCb");
}

void CamCustomCfgServer::RegisterTorchModeStatusCb(std::function<void(int*)> cb) {
    SRV_LOGI("%s: enter, line: %d", "RegisterTorchModeStatusCb", 95);
    if (!cb) {
        SRV_LOGE("%s: invalid input func", "RegisterTorchModeStatusCb");
        return;
    }
    Internal::Replace(this, std::move(cb), m_torchModeStatusCbMutex, "RegisterTorchModeStatusCb");
}

void CamCustomCfgServer::ReportColorSensorData(void* data) {
    if (InCallOf(Slot::kData)) {
        // It would run the callback inside itself.
        SRV_LOGI("%s: enter", "ReportColorSensorData");
        SRV_LOGE("%s: called from the color sensor data callback, ignored",
                 "ReportColorSensorData");
        return;
    }
    Internal::Deliver(this, data, false);
}

void CamCustomCfgServer::ReportTorchModeStatus(int* status) {
    SRV_LOGI("%s: enter", "ReportTorchModeStatus");
    if (InCallOf(Slot::kTorch)) {
        // It would wait for the turn its own thread holds.
        SRV_LOGE("%s: called from the torch mode status callback, ignored",
                 "ReportTorchModeStatus");
        return;
    }
    if (status != nullptr) Internal::ReportTorch(this, status);
    SRV_LOGI("%s: leav", "ReportTorchModeStatus");
}

void CamCustomCfgServer::StartColorSensorNCSLink(int linkType) {
    Internal::ClearTorchMemory();
    CamColorSensorManager::GetInstance()->EnableNCSLink(linkType);
}

void CamCustomCfgServer::StopColorSensorNCSLink() {
    const camcfg::NoCancellationScope noCancellation;
    Internal::ClearTorchMemory();
    CamColorSensorManager::GetInstance()->DisableNCSLink();
}
