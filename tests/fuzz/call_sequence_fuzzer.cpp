// A coverage-guided fuzzer of call sequences: both classes' public operations, the calls that the
// threading contract refuses, host callables and a camera stack that throw, end their thread and
// call back in, and blocks of 2-3 host threads released together.
//
// Each input is decoded up front into a program (no thread reads the input). The library is built
// with CAMCFG_POLL_ON_KICK: a start gives exactly one poll, each
// CamColorSensorManagerTestPeer::KickPollingThread one more, so a sequential program is compared
// event by event with a reference model of the library (Model below). Inside a concurrent block
// only order-free invariants are checked, and the block ends by bringing the library back to a
// state the model knows. Every iteration ends in one known state, which is checked. A wait's
// give-up line is checked wherever it comes, against the harness's own record of the threads
// inside host code and inside library calls made from there (Publish).
//
// Environment:
//   CAMCFG_FUZZ_PTHREAD_EXIT=1  host code marked "exit" ends its thread with pthread_exit
//                               (otherwise it throws); never on the harness's main thread.
//   CAMCFG_FUZZ_TRACE=1         print the decoded program and the events of every operation.
#include <android/log.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/manager_peer.h"

namespace {

// --- The decoded program ------------------------------------------------------------------------

// What a host callable does when it is called (the torch callable's kSetStatus changes *status).
enum CbKind : int {
    kNormal,
    kThrow,
    kReportTorch,  // reports `value` as a torch status
    kStart,        // StartColorSensorNCSLink(1)
    kStop,
    kUnInit,
    kReportData,  // ReportColorSensorData with a sample of its own
    kInit,
    kExit,       // pthread_exit (or a throw, see above)
    kRegister,   // registers a plain callable `nestedId` in its own slot
    kSetStatus,  // torch only: *status = value
    // The kinds that only a block's registrations make (the model does not follow them):
    kRegisterOther,  // registers a plain callable `nestedId` in the other slot
    kManagerOp,      // the manager's operation `value` (ManagerOp)
    kDtorOp,         // plain when called; its destructor calls operation `value` (DtorOp)
    kCbKinds
};
// The kinds of the callables that the sequential operations register.
constexpr int kSequentialCbKinds = kSetStatus + 1;

struct HostScript {
    int id = 0;
    int kind = kNormal;
    int value = 0;
    int nestedId = 0;
    bool empty = false;
};

// What one fetch does.
enum FetchOutcome : int { kFetchOk, kFetchFail, kFetchThrow, kFetchExit, kFetchOutcomes };
enum FetchCallIn : int {
    kNoCallIn,
    kCallInTorch,
    kCallInStart,
    kCallInRegisterEntry,
    kCallInRun,      // the manager's Run, nested
    kCallInProcess,  // a nested poll
    kCallIns
};
struct Fetch {
    int outcome = kFetchOk;
    uint64_t primary = 0;
    uint32_t secondary = 0;
    int callIn = kNoCallIn;
    int value = 0;
};

// One entry function's writes: slot 0..2, value 0 null, 1 the A operation, 2 the B one.
struct Write {
    int slot;
    int value;
};
enum EntryCallIn : int { kEntryNothing, kEntryStart, kEntryStop, kEntryCallIns };
struct EntryScript {
    std::vector<Write> before;
    int callIn =
        kEntryNothing;  // after the writes before: the manager's EnableNCSLink(1) or Disable
    int nested = -1;    // index of a later script, run by a nested RegisterEntry
    std::vector<Write> after;
    bool throws = false;
};

enum OpKind : int {
    kSetEntry,
    kServerInit,
    kServerUnInit,
    kRegData,
    kRegTorch,
    kReportDataOp,
    kReportTorchOp,
    kStartOp,
    kStopOp,
    kKick,
    kMgrRegisterEntry,
    kMgrRegisterClient,
    kMgrEnable,
    kMgrDisable,
    kMgrUnInit,
    kMgrStartThread,
    kMgrStopThread,
    kMgrRun,
    kMgrProcess,
    kMgrInit,
    kBlock,
    kOpKinds
};

enum BlockOpKind : int {
    kBTorch,
    kBData,
    kBRegData,  // a plain callable
    kBRegTorch,
    kBStart,
    kBStop,
    kBKick,
    kBRegDataHost,  // a callable of any kind (`script`)
    kBRegTorchHost,
    kBOps
};
struct BlockOp {
    int kind;
    int value;
    int id;
    int script = kNormal;
    int nestedId = 0;
};

struct Op {
    int kind = kServerInit;
    int a = 0;  // entry index, link type, torch value, client kind...
    bool null = false;
    HostScript cb;
    std::vector<std::vector<BlockOp>> threads;
};

struct Program {
    std::vector<EntryScript> entries;
    std::vector<Fetch> fetches;
    std::vector<Op> ops;
};

constexpr int kMaxIds = 4096;
constexpr int kFirstDecodedId = 16;
constexpr int kTorchValues[] = {-1, 0, 1, 2, 3};
constexpr int kLinkTypes[] = {1, 1, 1, 0, 2, -1, INT_MIN, INT_MAX};

int PickTorch(FuzzedDataProvider& p) {
    return kTorchValues[p.ConsumeIntegralInRange<int>(0, 4)];
}

Program Decode(const uint8_t* data, size_t size) {
    FuzzedDataProvider p(data, size);
    Program prog;
    int nextId = kFirstDecodedId;
    const auto newId = [&] { return nextId < kMaxIds - 1 ? nextId++ : kMaxIds - 1; };
    const int nEntries = p.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < nEntries; ++i) {
        EntryScript e;
        const auto writes = [&](std::vector<Write>& w) {
            const int n = p.ConsumeIntegralInRange<int>(0, 3);
            for (int k = 0; k < n; ++k)
                w.push_back(
                    {p.ConsumeIntegralInRange<int>(0, 2), p.ConsumeIntegralInRange<int>(0, 2)});
        };
        if (i == 0) {
            // The first entry function fills the whole table unless the input says otherwise.
            e.before = {{0, 1}, {1, 1}, {2, 1}};
            if (p.ConsumeBool()) writes(e.before);
        } else {
            writes(e.before);
        }
        const int c = p.ConsumeIntegralInRange<int>(0, 5);
        e.callIn = c < 4 ? kEntryNothing : c - 3;
        if (i + 1 < nEntries && p.ConsumeIntegralInRange<int>(0, 3) == 0)
            e.nested = p.ConsumeIntegralInRange<int>(i + 1, nEntries - 1);
        writes(e.after);
        e.throws = p.ConsumeIntegralInRange<int>(0, 5) == 0;
        prog.entries.push_back(e);
    }
    const int nFetches = p.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < nFetches; ++i) {
        Fetch f;
        const int o = p.ConsumeIntegralInRange<int>(0, 9);
        f.outcome = o < 6 ? kFetchOk : o < 8 ? kFetchFail : o < 9 ? kFetchThrow : kFetchExit;
        f.primary = p.ConsumeIntegral<uint64_t>();
        f.secondary = p.ConsumeIntegral<uint32_t>();
        const int c = p.ConsumeIntegralInRange<int>(0, 9);
        f.callIn = c < 4 ? kNoCallIn : c - 3 >= kCallIns ? kCallInTorch : c - 3;
        f.value = PickTorch(p);
        prog.fetches.push_back(f);
    }
    const auto hostScript = [&](bool torch) {
        HostScript cb;
        cb.id = newId();
        cb.empty = p.ConsumeIntegralInRange<int>(0, 15) == 0;
        const int k = p.ConsumeIntegralInRange<int>(0, 2 * kSequentialCbKinds);
        cb.kind = k >= kSequentialCbKinds ? kNormal : k;
        if (!torch && cb.kind == kSetStatus) cb.kind = kNormal;
        cb.value = PickTorch(p);
        cb.nestedId = newId();
        return cb;
    };
    const int nOps = p.ConsumeIntegralInRange<int>(1, 40);
    for (int i = 0; i < nOps && p.remaining_bytes() > 0; ++i) {
        Op op;
        op.kind = p.ConsumeIntegralInRange<int>(0, kOpKinds - 1);
        switch (op.kind) {
            case kSetEntry:
            case kMgrRegisterEntry:
                op.null = p.ConsumeIntegralInRange<int>(0, 5) == 0;
                op.a = p.ConsumeIntegralInRange<int>(0, nEntries - 1);
                break;
            case kRegData:
                op.cb = hostScript(false);
                break;
            case kRegTorch:
                op.cb = hostScript(true);
                break;
            case kReportDataOp:
                op.null = p.ConsumeIntegralInRange<int>(0, 3) == 0;
                break;
            case kReportTorchOp:
                op.null = p.ConsumeIntegralInRange<int>(0, 7) == 0;
                op.a = PickTorch(p);
                break;
            case kStartOp:
            case kMgrEnable:
                op.a = kLinkTypes[p.ConsumeIntegralInRange<int>(0, 7)];
                break;
            case kMgrRegisterClient:
                op.a = p.ConsumeIntegralInRange<int>(0, 2);  // empty, normal, throwing
                op.cb.id = newId();
                break;
            case kBlock: {
                const int nThreads = p.ConsumeIntegralInRange<int>(2, 3);
                op.threads.resize(nThreads);
                for (auto& t : op.threads) {
                    const int n = p.ConsumeIntegralInRange<int>(1, 4);
                    for (int k = 0; k < n; ++k) {
                        BlockOp b{p.ConsumeIntegralInRange<int>(0, kBOps - 1), PickTorch(p),
                                  newId()};
                        if (b.kind == kBRegDataHost || b.kind == kBRegTorchHost) {
                            b.script = p.ConsumeIntegralInRange<int>(0, kCbKinds - 1);
                            if (b.kind == kBRegDataHost && b.script == kSetStatus)
                                b.script = kDtorOp;
                            b.nestedId = newId();
                        }
                        t.push_back(b);
                    }
                }
                break;
            }
            default:
                break;
        }
        prog.ops.push_back(std::move(op));
    }
    return prog;
}

// --- Observations -------------------------------------------------------------------------------

bool g_pthreadExit = false;
bool g_trace = false;
std::string g_traceText;  // the iteration so far (main thread only)

void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_traceText += buf;
    if (g_trace) fputs(buf, stderr);
}

[[noreturn]] void Fail(const std::string& why) {
    if (!g_trace) fputs(g_traceText.c_str(), stderr);
    fprintf(stderr, "\n*** call-sequence oracle: %s\n", why.c_str());
    fflush(stderr);
    abort();
}

// Thread roles: 0 the harness's main thread, 2.. the block's threads; the polling thread (the only
// other thread that runs host code) has no role of ours.
constexpr int kMain = 0;
constexpr int kPolling = 1;
thread_local int t_role = -1;
int Role() {
    return t_role < 0 ? kPolling : t_role;
}
// Lines written by a thread with this set are not recorded (the harness's own barrier calls).
thread_local bool t_silent = false;

// --- Where each thread is: the oracle's own record of host code and library calls -------------
//
// A thread is in host code while one of the harness's host frames runs on it (HostScope: a
// callable's call or destructor, the manager's client, an entry function, a camera-stack
// operation), which the library calls while it holds something for the thread. A library call
// made from inside host code (LibScope) counts the thread in g_hostLibCalls while that call is the
// thread's innermost frame. A give-up line closes a cycle: the giving-up thread holds something
// (so it is in host code), and the thread that holds what it waits for waits, directly or
// through others, for it. Every thread on such a cycle holds something and blocks inside the
// library: inside a library call from its host code, with one exception, a registration made
// outside host code that waits for the calls of the callable it replaced, when the call it waits
// for is the giving-up thread's own (a registration of that slot from inside that callable):
// g_registrations counts the threads inside a registration of each slot. The test is necessary
// for a cycle, so it never flags a legal give-up.
thread_local int t_hostDepth = 0;
thread_local bool t_innermostLib = false;  // the innermost frame is a library call
thread_local bool t_counted = false;       // counted in g_hostLibCalls
thread_local int t_registering[2] = {0, 0};
std::atomic<int> g_hostLibCalls{0};
std::atomic<int> g_registrations[2] = {};  // [0] the data slot, [1] the torch slot

void Publish() {
    const bool counted = t_hostDepth > 0 && t_innermostLib;
    if (counted == t_counted) return;
    t_counted = counted;
    g_hostLibCalls.fetch_add(counted ? 1 : -1);
}

// Both end on every way out, an unwinding by pthread_exit included.
struct HostScope {
    const bool saved = t_innermostLib;
    HostScope() {
        ++t_hostDepth;
        t_innermostLib = false;
        Publish();
    }
    ~HostScope() {
        --t_hostDepth;
        t_innermostLib = saved;
        Publish();
    }
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;
};
struct LibScope {
    const bool saved = t_innermostLib;
    LibScope() {
        t_innermostLib = true;
        Publish();
    }
    ~LibScope() {
        t_innermostLib = saved;
        Publish();
    }
    LibScope(const LibScope&) = delete;
    LibScope& operator=(const LibScope&) = delete;
};
// A library call, made from wherever (outside host code it counts for nothing).
template <typename F>
void Lib(F&& f) {
    const LibScope scope;
    f();
}
struct RegistrationScope {
    const int slot;
    explicit RegistrationScope(int s) : slot(s) {
        ++t_registering[slot];
        g_registrations[slot].fetch_add(1);
    }
    ~RegistrationScope() {
        g_registrations[slot].fetch_sub(1);
        --t_registering[slot];
    }
    RegistrationScope(const RegistrationScope&) = delete;
    RegistrationScope& operator=(const RegistrationScope&) = delete;
};

// An oracle failure seen on another thread than the main one, reported by the main thread at the
// end of the operation.
std::mutex g_lateMutex;
std::string g_lateFailure;  // guarded by g_lateMutex
void FailLater(const std::string& why) {
    const std::lock_guard<std::mutex> lock(g_lateMutex);
    if (g_lateFailure.empty()) g_lateFailure = why;
}

enum EvType : int {
    kEvEnable,
    kEvDisable,
    kEvGetData,
    kEvClient,
    kEvDataCb,
    kEvTorchCb,
    kEvDtor,
    kEvError
};
const char* const kEvNames[] = {"enableLink", "disableLink", "getData", "client",
                                "dataCb",     "torchCb",     "dtor",    "ERROR"};

struct Ev {
    int type;
    int role;
    long a;
    long b;
    std::string text;
    bool operator==(const Ev& o) const {
        return type == o.type && role == o.role && a == o.a && b == o.b && text == o.text;
    }
};

std::string Show(const Ev& e) {
    char buf[400];
    if (e.type == kEvError) {
        snprintf(buf, sizeof buf, "[%d] ERROR %s", e.role, e.text.c_str());
    } else {
        snprintf(buf, sizeof buf, "[%d] %s %ld %ld", e.role, kEvNames[e.type], e.a, e.b);
    }
    return buf;
}

std::mutex g_evMutex;
std::vector<Ev> g_events;  // guarded by g_evMutex
// A block runs: the destructors' operations act only then (a block's end replaces every callable,
// and the known state after it must stay as it is).
std::atomic<bool> g_inBlock{false};

void Record(int type, long a = 0, long b = 0, const char* text = "") {
    std::lock_guard<std::mutex> lock(g_evMutex);
    g_events.push_back({type, Role(), a, b, text});
}

std::vector<Ev> TakeEvents() {
    std::lock_guard<std::mutex> lock(g_evMutex);
    std::vector<Ev> out;
    out.swap(g_events);
    return out;
}

// Polls seen: a fetch, or one of the two lines of a poll that fetches nothing.
std::atomic<int> g_polls{0};
std::atomic<int> g_fetchIndex{0};

const char* const kAllowedErrors[] = {
    "RegisterEntry: entry null pointer",
    "RegisterEntry: entry function threw, ignored",
    "RegisterEntry: called from the polling thread, ignored",
    "RegisterClient: called from the polling thread, ignored",
    "RegisterColorSensorDataCb: invalid input func",
    "RegisterTorchModeStatusCb: invalid input func",
    "RegisterColorSensorDataCb: the slot is being replaced by a thread that waits for this one, "
    "ignored",
    "RegisterTorchModeStatusCb: the slot is being replaced by a thread that waits for this one, "
    "ignored",
    "EnableNCSLink: m_camxColorSensorEntry null pointer!",
    "DisableNCSLink: m_camxColorSensorEntry null pointer!",
    "EnableNCSLink: called from the polling thread, ignored",
    "DisableNCSLink: called from the polling thread, ignored",
    "UnInit: called from the polling thread, ignored",
    "ProcessCamColorSensorData: m_camxColorSensorEntry or data null pointer!",
    "ProcessCamColorSensorData: getData threw, ignored",
    "ProcessCamColorSensorData: client callback threw, ignored",
    "ReportColorSensorData: callback threw, ignored",
    "ReportTorchModeStatus: callback threw, ignored",
    "StartEventLoopThread: called from the polling thread, ignored",
    "StopEventLoopThread: called from the polling thread, ignored",
    "RegisterColorSensorDataCb: called from the destructor of a replaced callback, ignored",
    "RegisterTorchModeStatusCb: called from the destructor of a replaced callback, ignored",
    "ReportTorchModeStatus: the torch callback runs on a thread that waits for this one, dropped",
    "Run: enableLink threw, ignored",
    "Run: disableLink threw, ignored",
    "Run: not called on the polling thread, ignored",
    "Run: called from the polling thread, ignored",
    "ProcessCamColorSensorData: called from the polling thread, ignored",
    "ProcessCamColorSensorData: not called on the polling thread, ignored",
};

const char* const kGiveUps[] = {
    "RegisterColorSensorDataCb: the slot is being replaced by a thread that waits for this one, "
    "ignored",
    "RegisterTorchModeStatusCb: the slot is being replaced by a thread that waits for this one, "
    "ignored",
    "ReportTorchModeStatus: the torch callback runs on a thread that waits for this one, dropped",
};

// A give-up line, on the thread that gave up: allowed only where a cycle may be (see Publish).
void CheckGiveUp(int which, const char* text) {
    const int others = g_hostLibCalls.load() - (t_counted ? 1 : 0);
    bool ok = t_hostDepth > 0 && others > 0;
    if (!ok && which < 2 && t_hostDepth > 0)
        ok = g_registrations[which].load() - t_registering[which] > 0;
    if (ok) return;
    char why[600];
    snprintf(why, sizeof why,
             "a wait gave up where it closes no cycle (on thread [%d], in host code %d deep; "
             "other threads inside a library call from host code: %d): %s",
             Role(), t_hostDepth, others, text);
    FailLater(why);
}

void OnLine(int prio, const char* /*tag*/, const char* text) {
    if (prio != ANDROID_LOG_ERROR) return;
    for (int i = 0; i < 3; ++i)
        if (strcmp(text, kGiveUps[i]) == 0) CheckGiveUp(i, text);
    if (t_silent) return;
    if (strstr(text, "unsupport type!") != nullptr ||
        strstr(text, "or data null pointer!") != nullptr)
        g_polls.fetch_add(1);
    Record(kEvError, 0, 0, text);
}

// --- Host callables and the camera stack
// ----------------------------------------------------------

std::array<std::atomic<int>, kMaxIds> g_live{};  // instances alive per callable id

// What a kDtorOp callable's destructor does, inside a block: operation `op` (DtorOp).
struct DtorScript {
    int op = 0;
    int nestedId = 0;
    bool torch = false;
    bool active = false;
};
void DtorOp(const DtorScript& d);

// Counts the instances of a callable alive; the last one's end is an event (not for the manager's
// client, whose destruction is the manager's affair, outside its locks).
struct Tracker {
    int id;
    bool record = true;
    DtorScript dtor;
    explicit Tracker(int i, bool r = true, DtorScript d = {}) : id(i), record(r), dtor(d) {
        g_live[id].fetch_add(1);
    }
    Tracker(const Tracker& o) : id(o.id), record(o.record), dtor(o.dtor) {
        g_live[id].fetch_add(1);
    }
    Tracker& operator=(const Tracker&) = delete;
    ~Tracker() {
        const HostScope host;
        if (g_live[id].fetch_sub(1) != 1) return;
        if (record) Record(kEvDtor, id);
        if (dtor.active && g_inBlock.load()) DtorOp(dtor);
    }
};

CamCustomCfgServer* Server() {
    return CamCustomCfgServer::GetInstance();
}
CamColorSensorManager* Manager() {
    return CamColorSensorManager::GetInstance();
}

// A sample the thread reported itself (ReportColorSensorData), and the fetch result the polling
// thread expects its clients to see.
thread_local const void* t_reported = nullptr;
thread_local ColorSensorSample t_expected{};

void CheckSample(void* data, const char* who) {
    if (data == nullptr) Fail(std::string(who) + " called with a null sample");
    if (data == t_reported) return;
    if (Role() != kPolling)
        Fail(std::string(who) +
             " called on a host thread with a sample that thread did not report");
    unsigned char want[16] = {};
    std::memcpy(want, &t_expected.primary, 8);
    std::memcpy(want + 8, &t_expected.secondary, 4);
    if (std::memcmp(want, data, 16) != 0)
        Fail(std::string(who) + ": the 16 sample bytes differ from the fetch");
}

[[noreturn]] void EndThread() {
    pthread_exit(nullptr);
}
// Inside a destructor's operation (DtorOp): an unwinding by pthread_exit would leave a noexcept
// destructor, so host code marked "exit" throws there.
thread_local int t_inDtorOp = 0;
bool MayEndThread() {
    return g_pthreadExit && Role() != kMain && t_inDtorOp == 0;
}

void RegisterPlainData(int id);
void RegisterPlainTorch(int id);

void ReportOwnSample() {
    ColorSensorSample sample{};
    sample.primary = 0x5A;
    const void* const previous = t_reported;
    t_reported = &sample;
    Lib([&] { Server()->ReportColorSensorData(&sample); });
    t_reported = previous;
}

void ReportTorchValue(int value) {
    int status = value;
    Lib([&] { Server()->ReportTorchModeStatus(&status); });
}

// The callables' frames on this thread: a callable called inside kMaxCallInDepth others does
// nothing but its own effect, so that callables that call each other end.
constexpr int kMaxCallInDepth = 2;
thread_local int t_callableDepth = 0;
struct CallableFrame {
    CallableFrame() { ++t_callableDepth; }
    ~CallableFrame() { --t_callableDepth; }
    CallableFrame(const CallableFrame&) = delete;
    CallableFrame& operator=(const CallableFrame&) = delete;
};

// The manager's operations that host code may call (the polling thread's are refused).
void ManagerOp(int value) {
    switch (value) {
        case -1:
            Lib([] { Manager()->EnableNCSLink(kSupportedLinkType); });
            break;
        case 0:
            Lib([] { Manager()->DisableNCSLink(); });
            break;
        case 1:
            Lib([] { Manager()->UnInit(); });
            break;
        case 2:
            Lib([] { Manager()->StartEventLoopThread(); });
            break;
        default:
            Lib([] { Manager()->StopEventLoopThread(); });
            break;
    }
}

// What both kinds of callable do besides their own effect.
void CallIn(const HostScript& cb, bool torch) {
    if (t_callableDepth > kMaxCallInDepth) return;
    switch (cb.kind) {
        case kThrow:
            throw std::runtime_error("host callable");
        case kReportTorch:
            ReportTorchValue(cb.value);
            break;
        case kStart:
            Lib([] { Server()->StartColorSensorNCSLink(kSupportedLinkType); });
            break;
        case kStop:
            Lib([] { Server()->StopColorSensorNCSLink(); });
            break;
        case kUnInit:
            Lib([] { Server()->UnInit(); });
            break;
        case kReportData:
            ReportOwnSample();
            break;
        case kInit:
            Lib([] { Server()->Init(); });
            break;
        case kExit:
            if (MayEndThread()) EndThread();
            throw std::runtime_error("host callable");
        case kRegister:
            if (torch) {
                RegisterPlainTorch(cb.nestedId);
            } else {
                RegisterPlainData(cb.nestedId);
            }
            break;
        case kRegisterOther:
            if (torch) {
                RegisterPlainData(cb.nestedId);
            } else {
                RegisterPlainTorch(cb.nestedId);
            }
            break;
        case kManagerOp:
            ManagerOp(cb.value);
            break;
        default:
            break;
    }
}

// A destructor's operation: a torch report, a data report, a start, a stop, or a registration of
// the other slot (refused from the destructor of a callable the server dropped).
void DtorOp(const DtorScript& d) {
    ++t_inDtorOp;
    switch (d.op) {
        case -1:
            ReportTorchValue(1);
            break;
        case 0:
            ReportOwnSample();
            break;
        case 1:
            Lib([] { Server()->StartColorSensorNCSLink(kSupportedLinkType); });
            break;
        case 2:
            Lib([] { Server()->StopColorSensorNCSLink(); });
            break;
        default:
            if (d.torch) {
                RegisterPlainData(d.nestedId);
            } else {
                RegisterPlainTorch(d.nestedId);
            }
            break;
    }
    --t_inDtorOp;
}

struct DataFn {
    Tracker tracker;
    HostScript script;
    void operator()(void* data) const {
        const HostScope host;
        const CallableFrame frame;
        if (g_live[script.id].load() <= 0) Fail("a destroyed data callable was called");
        CheckSample(data, "data callback");
        Record(kEvDataCb, script.id);
        CallIn(script, false);
    }
};

struct TorchFn {
    Tracker tracker;
    HostScript script;
    void operator()(int* status) const {
        const HostScope host;
        const CallableFrame frame;
        if (g_live[script.id].load() <= 0) Fail("a destroyed torch callable was called");
        if (status == nullptr) Fail("torch callback called with null");
        Record(kEvTorchCb, script.id, *status);
        if (script.kind == kSetStatus) {
            *status = script.value;
            return;
        }
        CallIn(script, true);
    }
};

struct ClientFn {
    Tracker tracker;
    bool throws;
    void operator()(void* data) const {
        const HostScope host;
        CheckSample(data, "manager client");
        Record(kEvClient, tracker.id);
        if (throws) throw std::runtime_error("client");
    }
};

void RegisterData(std::function<void(void*)> fn) {
    const RegistrationScope registration(0);
    Lib([&] { Server()->RegisterColorSensorDataCb(std::move(fn)); });
}
void RegisterTorch(std::function<void(int*)> fn) {
    const RegistrationScope registration(1);
    Lib([&] { Server()->RegisterTorchModeStatusCb(std::move(fn)); });
}
void RegisterPlainData(int id) {
    HostScript s;
    s.id = id;
    RegisterData(DataFn{Tracker(id), s});
}
void RegisterPlainTorch(int id) {
    HostScript s;
    s.id = id;
    RegisterTorch(TorchFn{Tracker(id), s});
}

// The camera stack. Operations never overlap, and enableLink and disableLink alternate.
std::atomic<int> g_inOperation{0};
std::atomic<int> g_linkOn{0};
// Checked inside concurrent blocks (the model checks the sequence outside them), when the table
// has both operations.
std::atomic<bool> g_checkPairing{false};
const Program* g_prog = nullptr;
const EntryScript* g_entry =
    nullptr;  // the script the entry function runs (main thread's calls only)
int g_entryDepth = 0;

struct OperationScope {
    OperationScope() {
        if (g_inOperation.fetch_add(1) != 0) Fail("two camera-stack operations overlap");
    }
    ~OperationScope() { g_inOperation.fetch_sub(1); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
};

void Enable(int variant) {
    const HostScope host;
    const OperationScope scope;
    Record(kEvEnable, variant);
    if (g_checkPairing && g_linkOn.exchange(1) != 0) Fail("enableLink twice without disableLink");
    if (variant == 2) throw std::runtime_error("enableLink");
}
void Disable(int variant) {
    const HostScope host;
    const OperationScope scope;
    Record(kEvDisable, variant);
    if (g_checkPairing && g_linkOn.exchange(0) != 1) Fail("disableLink without enableLink");
    if (variant == 2) throw std::runtime_error("disableLink");
}
int32_t EnableA() {
    Enable(1);
    return 0;
}
int32_t EnableB() {
    Enable(2);
    return 0;
}
int32_t DisableA() {
    Disable(1);
    return 0;
}
int32_t DisableB() {
    Disable(2);
    return 0;
}

int32_t EntryFunction(void* table);

int32_t GetData(int variant, uint32_t* secondary, uint64_t* primary, int32_t isFirstQuery) {
    const HostScope host;
    const OperationScope scope;
    if (*secondary != 0 || *primary != 0) Fail("getData got a sample that was not zeroed");
    const int index = g_fetchIndex.fetch_add(1);
    const Fetch& f = g_prog->fetches[static_cast<size_t>(index) % g_prog->fetches.size()];
    Record(kEvGetData, variant, isFirstQuery);
    g_polls.fetch_add(1);
    t_expected = ColorSensorSample{};
    switch (f.callIn) {
        case kCallInTorch:
            ReportTorchValue(f.value);
            break;
        case kCallInStart:
            Lib([] { Server()->StartColorSensorNCSLink(kSupportedLinkType); });
            break;
        case kCallInRegisterEntry:
            Lib([] { Manager()->RegisterEntry(reinterpret_cast<void*>(&EntryFunction)); });
            break;
        case kCallInRun:
            Lib([] {
                if (Manager()->Run() != 0) Fail("a nested Run returned nonzero");
            });
            break;
        case kCallInProcess:
            Lib([] { Manager()->ProcessCamColorSensorData(); });
            break;
        default:
            break;
    }
    *primary = f.primary ^ 0xFFFFFFFFull;  // garbage a failure leaves behind
    *secondary = f.secondary ^ 0xFFFFu;
    switch (f.outcome) {
        case kFetchOk:
            *primary = f.primary;
            *secondary = f.secondary;
            t_expected.primary = f.primary;
            t_expected.secondary = f.secondary;
            return 0;
        case kFetchFail:
            return 1 + variant;
        case kFetchThrow:
            throw std::runtime_error("getData");
        default:
            if (g_pthreadExit) EndThread();
            return -1;
    }
}
int32_t GetDataA(uint32_t* s, uint64_t* p, int32_t q) {
    return GetData(1, s, p, q);
}
int32_t GetDataB(uint32_t* s, uint64_t* p, int32_t q) {
    return GetData(2, s, p, q);
}

void WriteSlot(ColorSensorEntry& t, const Write& w) {
    switch (w.slot) {
        case 0:
            t.enableLink = w.value == 0 ? nullptr : w.value == 1 ? &EnableA : &EnableB;
            break;
        case 1:
            t.disableLink = w.value == 0 ? nullptr : w.value == 1 ? &DisableA : &DisableB;
            break;
        default:
            t.getData = w.value == 0 ? nullptr : w.value == 1 ? &GetDataA : &GetDataB;
            break;
    }
}

// A link the entry function starts polls at once with the table written so far, and from the
// entry function's end on with the table it leaves: the entry function waits for that first poll
// (the model says which one it is), so that the poll's table is known.
std::vector<int> g_entryPollWaits;  // main thread only
size_t g_entryPollNext = 0;
void WaitPolls(int expected);

int32_t EntryFunction(void* table) {
    const EntryScript* const script = g_entry;
    if (script == nullptr || Role() != kMain)
        return 0;  // a call from the polling thread is refused
    const HostScope host;
    auto& t = *static_cast<ColorSensorEntry*>(table);
    for (const Write& w : script->before)
        WriteSlot(t, w);
    if (script->callIn == kEntryStart) {
        Lib([] { Manager()->EnableNCSLink(kSupportedLinkType); });
        if (g_entryPollNext < g_entryPollWaits.size()) {
            const int wait = g_entryPollWaits[g_entryPollNext++];
            if (wait >= 0) WaitPolls(wait);
        }
    }
    if (script->callIn == kEntryStop) Lib([] { Manager()->DisableNCSLink(); });
    if (script->nested >= 0 && g_entryDepth < 3) {
        ++g_entryDepth;
        g_entry = &g_prog->entries[static_cast<size_t>(script->nested)];
        Lib([] { Manager()->RegisterEntry(reinterpret_cast<void*>(&EntryFunction)); });
        g_entry = script;
        --g_entryDepth;
    }
    for (const Write& w : script->after)
        WriteSlot(t, w);
    if (script->throws) throw std::runtime_error("entry function");
    return 0;
}

// --- The reference model
// --------------------------------------------------------------------------

struct Model {
    int table[3] = {0, 0, 0};
    int used[3] = {0, 0, 0};  // while an entry function runs: the table the manager uses
    int linkType = kNoLinkType;
    bool running = false;  // the manager counts a polling thread as started
    bool alive = false;    // that thread is there and waits between polls
    bool linkOn = false;
    int firstQuery = 1;
    int client = 0;  // 0 none, 1 the server, 2 the harness's client
    bool clientThrows = false;
    int clientId = 0;
    HostScript data;  // empty: no data callback
    HostScript torch;
    bool hasData = false;
    bool hasTorch = false;
    int torchMem = kNoTorchModeStatus;
    unsigned clears = 0;
    int fetches = 0;
    int polls = 0;
    int entry = -1;      // m_colorSensorEntryFunc: -1 null, else the entry function's script
    std::vector<Ev> ev;  // expected events of the current operation
    std::vector<int> torchStack;  // roles inside a torch callback
    std::vector<int> dataStack;   // roles inside a data callback
    int pendingDtor = 0;
    int entryDepth = 0;  // the main thread runs an entry function
    // A link started inside the main thread's torch callback (not in an entry function): its
    // first poll's torch report waits for that callback's turn, so the poll is modelled after the
    // report that holds the turn has ended (the polling thread's own events keep their order).
    bool deferredFirstPoll = false;
};

Model g_model;

class Sim {
public:
    explicit Sim(Model& m) : m(m) {}

    void Expect(int type, int role, long a = 0, long b = 0, const std::string& text = "") {
        m.ev.push_back({type, role, a, b, text});
    }
    void Error(int role, const std::string& text) { Expect(kEvError, role, 0, 0, text); }

    bool InTorch(int role) const {
        for (int r : m.torchStack)
            if (r == role) return true;
        return false;
    }

    // A clear inside the torch callback on its own thread is followed by that report's re-read;
    // one elsewhere wins over it.
    void ClearTorch(int role) {
        m.torchMem = kNoTorchModeStatus;
        if (!InTorch(role)) ++m.clears;
    }

    void StartThreadWith(int role, int linkType) {
        if (role == kPolling)
            return Error(role, "EnableNCSLink: called from the polling thread, ignored");
        if (m.table[0] == 0)
            return Error(role, "EnableNCSLink: m_camxColorSensorEntry null pointer!");
        m.linkType = linkType;
        StartThread(role);
    }
    void StartThread(int /*role*/) {
        if (m.running) return;
        m.running = true;
        m.alive = true;
        m.firstQuery = 1;
        m.linkOn = true;
        if (!m.torchStack.empty() && m.entryDepth == 0) {
            m.deferredFirstPoll = true;
            return;
        }
        FirstPoll();
    }
    void FirstPoll() {
        if (m.table[0] != 0) {
            Expect(kEvEnable, kPolling, m.table[0]);
            if (m.table[0] == 2) Error(kPolling, "Run: enableLink threw, ignored");
        }
        Poll();
    }
    void LinkDown() {
        if (!m.linkOn) return;
        m.linkOn = false;
        if (m.table[1] != 0) {
            Expect(kEvDisable, kPolling, m.table[1]);
            if (m.table[1] == 2) Error(kPolling, "Run: disableLink threw, ignored");
        }
    }
    void StopThread() {
        if (!m.running) return;
        if (m.alive) LinkDown();
        m.running = false;
        m.alive = false;
    }
    void DisableLink(int role) {
        if (role == kPolling)
            return Error(role, "DisableNCSLink: called from the polling thread, ignored");
        if (m.table[1] == 0)
            return Error(role, "DisableNCSLink: m_camxColorSensorEntry null pointer!");
        StopThread();
    }
    void UnInit(int role) {
        if (role == kPolling) return Error(role, "UnInit: called from the polling thread, ignored");
        StopThread();
        m.client = 0;
    }
    void Init(int role) {
        if (role == kPolling) {
            Error(role, "RegisterClient: called from the polling thread, ignored");
            Error(role, "RegisterEntry: called from the polling thread, ignored");
            return;
        }
        m.client = 1;
        RegisterEntry(role, m.entry);
    }
    void RegisterEntry(int role, int script) {
        if (role == kPolling)
            return Error(role, "RegisterEntry: called from the polling thread, ignored");
        if (script < 0) return Error(role, "RegisterEntry: entry null pointer");
        ++m.entryDepth;
        RunEntry(script, 0);
        --m.entryDepth;
    }
    void RunEntry(int script, int depth) {
        const EntryScript& e = g_prog->entries[static_cast<size_t>(script)];
        int saved[3];
        std::memcpy(saved, m.table, sizeof saved);
        if (depth == 0) std::memcpy(m.used, m.table, sizeof m.used);
        for (const Write& w : e.before)
            m.table[w.slot] = w.value;
        // The table written so far is the one the manager uses from here (polls included), and
        // the one a throwing entry function leaves.
        if (e.callIn != kEntryNothing) std::memcpy(m.used, m.table, sizeof m.used);
        if (e.callIn == kEntryStart) {
            const int polls = m.polls;
            StartThreadWith(kMain, kSupportedLinkType);
            g_entryPollWaits.push_back(m.polls != polls ? m.polls : -1);
        }
        if (e.callIn == kEntryStop) DisableLink(kMain);
        if (e.nested >= 0 && depth < 3) RunEntry(e.nested, depth + 1);
        for (const Write& w : e.after)
            m.table[w.slot] = w.value;
        if (e.throws) {
            // A nested one's writes are undone; the outermost one leaves the table the manager
            // used meanwhile.
            std::memcpy(m.table, depth == 0 ? m.used : saved, sizeof saved);
            Error(kMain, "RegisterEntry: entry function threw, ignored");
        }
    }

    // One poll on the polling thread. When host code ended the thread, disableLink runs as its
    // stack unwinds, after the frames inside it.
    void Poll() {
        PollInner();
        if (!m.alive) LinkDown();
    }
    void PollInner() {
        ++m.polls;
        if (m.linkType != kSupportedLinkType) {
            Error(kPolling, "ProcessCamColorSensorData: m_camxColorSensorEntry unsupport type! " +
                                std::to_string(m.linkType));
            return;
        }
        if (m.table[2] == 0) {
            Error(kPolling,
                  "ProcessCamColorSensorData: m_camxColorSensorEntry or data null pointer!");
            return;
        }
        const Fetch& f = g_prog->fetches[static_cast<size_t>(m.fetches++) % g_prog->fetches.size()];
        Expect(kEvGetData, kPolling, m.table[2], m.firstQuery);
        switch (f.callIn) {
            case kCallInTorch:
                ReportTorch(kPolling, f.value);
                break;
            case kCallInStart:
                ClearTorch(kPolling);
                Error(kPolling, "EnableNCSLink: called from the polling thread, ignored");
                break;
            case kCallInRegisterEntry:
                Error(kPolling, "RegisterEntry: called from the polling thread, ignored");
                break;
            case kCallInRun:
                Error(kPolling, "Run: called from the polling thread, ignored");
                break;
            case kCallInProcess:
                Error(kPolling,
                      "ProcessCamColorSensorData: called from the polling thread, ignored");
                break;
            default:
                break;
        }
        if (!m.alive) return;
        if (f.outcome == kFetchExit && g_pthreadExit) return ThreadEnded();
        if (f.outcome == kFetchOk) {
            m.firstQuery = 0;
        } else if (f.outcome == kFetchThrow) {
            Error(kPolling, "ProcessCamColorSensorData: getData threw, ignored");
        }
        if (m.client == 2) {
            Expect(kEvClient, kPolling, m.clientId);
            if (m.clientThrows)
                Error(kPolling, "ProcessCamColorSensorData: client callback threw, ignored");
        } else if (m.client == 1 && m.hasData) {
            CallData(kPolling);
        }
    }
    void ThreadEnded() { m.alive = false; }

    // The data callback as the slot holds it now, called on `role`.
    void CallData(int role) {
        const HostScript cb = m.data;
        Expect(kEvDataCb, role, cb.id);
        m.dataStack.push_back(role);
        bool ended = false;
        RunKind(cb, role, false, &ended);
        m.dataStack.pop_back();
        if (m.pendingDtor == cb.id) {
            Expect(kEvDtor, role, cb.id);
            m.pendingDtor = 0;
        }
    }

    // The callables' frames on `role` (see kMaxCallInDepth).
    int Depth(int role) const {
        int n = 0;
        for (int r : m.torchStack)
            n += r == role;
        for (int r : m.dataStack)
            n += r == role;
        return n;
    }

    // From inside the data callback too: the nested report runs on the same thread.
    void ReportData(int role) {
        if (m.hasData) CallData(role);
    }

    // From inside the torch callback, on the thread whose report holds the turn, the report runs
    // within that turn: compared with the memory, the callback called (nested) if it differs, its
    // re-read status stored; the outer report then stores its own.
    void ReportTorch(int role, int value) {
        if (!InTorch(role) && role == kPolling && InTorch(kMain) && m.entryDepth > 0) {
            // The torch callback's thread runs an entry function, which ends by taking the lock
            // this poll holds: it waits for this thread, so the report is dropped.
            return Error(role,
                         "ReportTorchModeStatus: the torch callback runs on a thread that waits "
                         "for this one, dropped");
        }
        int status = value;
        const unsigned clears = m.clears;
        if (m.hasTorch && status != m.torchMem) {
            const HostScript cb = m.torch;
            Expect(kEvTorchCb, role, cb.id, status);
            if (cb.kind == kSetStatus) {
                status = cb.value;
            } else {
                m.torchStack.push_back(role);
                bool ended = false;
                RunKind(cb, role, true, &ended);
                m.torchStack.pop_back();
            }
            if (m.pendingDtor == cb.id) {
                Expect(kEvDtor, role, cb.id);
                m.pendingDtor = 0;
            }
        }
        if (m.clears == clears) m.torchMem = status;
        if (m.torchStack.empty() && m.deferredFirstPoll) {
            m.deferredFirstPoll = false;
            FirstPoll();
        }
    }

    // What a callable of this kind does on `role`; *ended when it ended the polling thread.
    void RunKind(const HostScript& cb, int role, bool torch, bool* ended) {
        if (Depth(role) > kMaxCallInDepth) return;
        switch (cb.kind) {
            case kThrow:
                Error(role, torch ? "ReportTorchModeStatus: callback threw, ignored"
                                  : "ReportColorSensorData: callback threw, ignored");
                break;
            case kReportTorch:
                ReportTorch(role, cb.value);
                break;
            case kStart:
                ClearTorch(role);
                StartThreadWith(role, kSupportedLinkType);
                break;
            case kStop:
                ClearTorch(role);
                DisableLink(role);
                break;
            case kUnInit:
                UnInit(role);
                break;
            case kReportData:
                ReportData(role);
                break;
            case kInit:
                Init(role);
                break;
            case kExit:
                if (g_pthreadExit && role == kPolling) {
                    *ended = true;
                    ThreadEnded();
                    return;
                }
                Error(role, torch ? "ReportTorchModeStatus: callback threw, ignored"
                                  : "ReportColorSensorData: callback threw, ignored");
                break;
            case kRegister: {
                // A callable that replaces itself: its call goes on, and its thread destroys it
                // when the call ends.
                HostScript fresh;
                fresh.id = cb.nestedId;
                if (torch) {
                    if (m.hasTorch && m.torch.id != cb.id) Expect(kEvDtor, role, m.torch.id);
                    if (m.hasTorch && m.torch.id == cb.id) m.pendingDtor = cb.id;
                    m.torch = fresh;
                    m.hasTorch = true;
                } else {
                    if (m.hasData && m.data.id != cb.id) Expect(kEvDtor, role, m.data.id);
                    if (m.hasData && m.data.id == cb.id) m.pendingDtor = cb.id;
                    m.data = fresh;
                    m.hasData = true;
                }
                break;
            }
            default:
                break;
        }
    }

    void Register(bool torch, const HostScript& cb) {
        if (cb.empty) {
            Error(kMain, torch ? "RegisterTorchModeStatusCb: invalid input func"
                               : "RegisterColorSensorDataCb: invalid input func");
            return;
        }
        bool& has = torch ? m.hasTorch : m.hasData;
        HostScript& slot = torch ? m.torch : m.data;
        if (has) Expect(kEvDtor, kMain, slot.id);
        slot = cb;
        has = true;
    }

    Model& m;
};

// --- Running the program
// ----------------------------------------------------------------------------

void WaitPolls(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (g_polls.load() < expected) {
        if (std::chrono::steady_clock::now() > deadline)
            Fail("expected poll " + std::to_string(expected) +
                 " did not come (polls seen: " + std::to_string(g_polls.load()) + ")");
        std::this_thread::yield();
    }
}

// Returns once the polling thread, if any, waits between polls (or has ended): the start of a
// running link takes m_eventMutex and does nothing else.
void Barrier() {
    t_silent = true;
    Manager()->StartEventLoopThread();
    t_silent = false;
}

void CheckLateFailure() {
    std::string why;
    {
        const std::lock_guard<std::mutex> lock(g_lateMutex);
        why.swap(g_lateFailure);
    }
    if (!why.empty()) Fail(why);
}

void Compare(const std::vector<Ev>& expected, const std::vector<Ev>& seen) {
    // Exact per thread; threads may interleave.
    for (int role = 0; role <= 1; ++role) {
        std::vector<Ev> e, s;
        for (const Ev& x : expected)
            if (x.role == role) e.push_back(x);
        for (const Ev& x : seen)
            if (x.role == role) s.push_back(x);
        if (e == s) continue;
        std::string why = "events differ on the ";
        why += role == kMain ? "host thread" : "polling thread";
        why += "\n  expected:";
        for (const Ev& x : e)
            why += "\n    " + Show(x);
        why += "\n  seen:";
        for (const Ev& x : s)
            why += "\n    " + Show(x);
        Fail(why);
    }
}

void RunBlock(const Op& op);

const char* const kOpNames[] = {"SetEntry",
                                "Init",
                                "UnInit",
                                "RegisterColorSensorDataCb",
                                "RegisterTorchModeStatusCb",
                                "ReportColorSensorData",
                                "ReportTorchModeStatus",
                                "StartColorSensorNCSLink",
                                "StopColorSensorNCSLink",
                                "Kick",
                                "mgr.RegisterEntry",
                                "mgr.RegisterClient",
                                "mgr.EnableNCSLink",
                                "mgr.DisableNCSLink",
                                "mgr.UnInit",
                                "mgr.StartEventLoopThread",
                                "mgr.StopEventLoopThread",
                                "mgr.Run",
                                "mgr.ProcessCamColorSensorData",
                                "mgr.Init",
                                "block"};

const char* const kKindNames[] = {"normal",    "throw",         "reportTorch", "start", "stop",
                                  "uninit",    "reportData",    "init",        "exit",  "register",
                                  "setStatus", "registerOther", "managerOp",   "dtorOp"};

const char* const kBlockOpNames[] = {"torch", "data", "regData",     "regTorch",    "start",
                                     "stop",  "kick", "regDataHost", "regTorchHost"};

void RunOp(size_t index, const Op& op) {
    Model& m = g_model;
    Sim sim(m);
    m.ev.clear();
    g_entryPollWaits.clear();
    g_entryPollNext = 0;
    switch (op.kind) {
        case kRegData:
        case kRegTorch:
            Trace("#%zu %s id=%d %s value=%d nested=%d\n", index, kOpNames[op.kind], op.cb.id,
                  op.cb.empty ? "empty" : kKindNames[op.cb.kind], op.cb.value, op.cb.nestedId);
            break;
        case kBlock:
            Trace("#%zu block of %zu threads\n", index, op.threads.size());
            for (size_t t = 0; t < op.threads.size(); ++t) {
                std::string line;
                for (const BlockOp& b : op.threads[t]) {
                    line += " " + std::string(kBlockOpNames[b.kind]);
                    if (b.kind == kBRegDataHost || b.kind == kBRegTorchHost)
                        line += "(" + std::string(kKindNames[b.script]) + " " +
                                std::to_string(b.value) + ")";
                }
                Trace("  [%zu]%s\n", t + 2, line.c_str());
            }
            break;
        default:
            Trace("#%zu %s a=%d%s\n", index, kOpNames[op.kind], op.a, op.null ? " null" : "");
            break;
    }
    const int pollsBefore = m.polls;
    switch (op.kind) {
        case kSetEntry:
            m.entry = op.null ? -1 : op.a;
            g_entry = op.null ? nullptr : &g_prog->entries[static_cast<size_t>(op.a)];
            Server()->m_colorSensorEntryFunc =
                op.null ? nullptr : reinterpret_cast<void*>(&EntryFunction);
            break;
        case kServerInit:
            sim.Init(kMain);
            Server()->Init();
            break;
        case kServerUnInit:
            sim.UnInit(kMain);
            Server()->UnInit();
            break;
        case kRegData:
            sim.Register(false, op.cb);
            if (op.cb.empty) {
                RegisterData(std::function<void(void*)>());
            } else {
                RegisterData(DataFn{Tracker(op.cb.id), op.cb});
            }
            break;
        case kRegTorch:
            sim.Register(true, op.cb);
            if (op.cb.empty) {
                RegisterTorch(std::function<void(int*)>());
            } else {
                RegisterTorch(TorchFn{Tracker(op.cb.id), op.cb});
            }
            break;
        case kReportDataOp:
            if (op.null) {
                Server()->ReportColorSensorData(nullptr);
            } else {
                sim.ReportData(kMain);
                ReportOwnSample();
            }
            break;
        case kReportTorchOp:
            if (op.null) {
                Server()->ReportTorchModeStatus(nullptr);
            } else {
                sim.ReportTorch(kMain, op.a);
                ReportTorchValue(op.a);
            }
            break;
        case kStartOp:
            sim.ClearTorch(kMain);
            sim.StartThreadWith(kMain, op.a);
            Server()->StartColorSensorNCSLink(op.a);
            break;
        case kStopOp:
            sim.ClearTorch(kMain);
            sim.DisableLink(kMain);
            Server()->StopColorSensorNCSLink();
            break;
        case kKick:
            if (m.running && m.alive) {
                sim.Poll();
                CamColorSensorManagerTestPeer::KickPollingThread();
            }
            break;
        case kMgrRegisterEntry:
            sim.RegisterEntry(kMain, op.null ? -1 : op.a);
            if (op.null) {
                Manager()->RegisterEntry(nullptr);
            } else {
                const EntryScript* const saved = g_entry;
                g_entry = &g_prog->entries[static_cast<size_t>(op.a)];
                Manager()->RegisterEntry(reinterpret_cast<void*>(&EntryFunction));
                g_entry = saved;
            }
            break;
        case kMgrRegisterClient:
            if (op.a == 0) {
                m.client = 0;
                Manager()->RegisterClient(std::function<void(void*)>());
            } else {
                m.client = 2;
                m.clientId = op.cb.id;
                m.clientThrows = op.a == 2;
                Manager()->RegisterClient(ClientFn{Tracker(op.cb.id, false), op.a == 2});
            }
            break;
        case kMgrEnable:
            sim.StartThreadWith(kMain, op.a);
            Manager()->EnableNCSLink(op.a);
            break;
        case kMgrDisable:
            sim.DisableLink(kMain);
            Manager()->DisableNCSLink();
            break;
        case kMgrUnInit:
            sim.UnInit(kMain);
            Manager()->UnInit();
            break;
        case kMgrStartThread:
            sim.StartThread(kMain);
            Manager()->StartEventLoopThread();
            break;
        case kMgrStopThread:
            sim.StopThread();
            Manager()->StopEventLoopThread();
            break;
        case kMgrRun:
            sim.Error(kMain, "Run: not called on the polling thread, ignored");
            if (Manager()->Run() != 0) Fail("Run returned nonzero");
            break;
        case kMgrProcess:
            sim.Error(kMain,
                      "ProcessCamColorSensorData: not called on the polling thread, ignored");
            t_silent = false;
            Manager()->ProcessCamColorSensorData();
            break;
        case kMgrInit:
            if (Manager()->Init() != 0) Fail("the manager's Init returned nonzero");
            break;
        case kBlock:
            RunBlock(op);
            return;
        default:
            break;
    }
    if (m.polls != pollsBefore) {
        WaitPolls(m.polls);
        if (m.running) Barrier();
    }
    if (g_polls.load() != m.polls)
        Fail("polls: expected " + std::to_string(m.polls) + ", seen " +
             std::to_string(g_polls.load()));
    const std::vector<Ev> seen = TakeEvents();
    for (const Ev& e : seen)
        Trace("    %s\n", Show(e).c_str());
    CheckLateFailure();
    Compare(m.ev, seen);
}

// --- Concurrent blocks
// -------------------------------------------------------------------------------

bool Allowed(const std::string& text) {
    if (text.rfind("ProcessCamColorSensorData: m_camxColorSensorEntry unsupport type! ", 0) == 0)
        return true;
    for (const char* a : kAllowedErrors)
        if (text == a) return true;
    return false;
}

void RunBlockThread(int role, const std::vector<BlockOp>& ops, std::atomic<int>* ready, int n) {
    t_role = role;
    ready->fetch_add(1);
    while (ready->load() < n)
        std::this_thread::yield();
    for (const BlockOp& b : ops) {
        switch (b.kind) {
            case kBTorch:
                ReportTorchValue(b.value);
                break;
            case kBData:
                ReportOwnSample();
                break;
            case kBRegData:
                RegisterPlainData(b.id);
                break;
            case kBRegTorch:
                RegisterPlainTorch(b.id);
                break;
            case kBRegDataHost:
            case kBRegTorchHost: {
                HostScript s;
                s.id = b.id;
                s.kind = b.script;
                s.value = b.value;
                s.nestedId = b.nestedId;
                const bool torch = b.kind == kBRegTorchHost;
                const Tracker tracker(b.id, true,
                                      {b.value, b.nestedId, torch, b.script == kDtorOp});
                if (torch) {
                    RegisterTorch(TorchFn{tracker, s});
                } else {
                    RegisterData(DataFn{tracker, s});
                }
                break;
            }
            case kBStart:
                Server()->StartColorSensorNCSLink(kSupportedLinkType);
                break;
            case kBStop:
                Server()->StopColorSensorNCSLink();
                break;
            default:
                CamColorSensorManagerTestPeer::KickPollingThread();
                break;
        }
    }
}

// Brings the library to a state the model knows: no polling thread, no client, the torch memory
// clear, fresh plain callables in both slots, and the table and link type as the model says.
int g_baseline = 0;
void Resync() {
    Model& m = g_model;
    t_silent = true;
    Server()->UnInit();
    Server()->StopColorSensorNCSLink();
    if (m.table[1] == 0) g_linkOn.store(0);  // the thread ends without disableLink
    g_baseline ^= 1;
    const int dataId = 1 + 2 * g_baseline;
    const int torchId = 2 + 2 * g_baseline;
    RegisterPlainData(dataId);
    RegisterPlainTorch(torchId);
    t_silent = false;
    m.running = m.alive = m.linkOn = false;
    m.client = 0;
    m.torchMem = kNoTorchModeStatus;
    m.hasData = m.hasTorch = true;
    m.data = HostScript{};
    m.data.id = dataId;
    m.torch = HostScript{};
    m.torch.id = torchId;
    m.pendingDtor = 0;
    m.fetches = g_fetchIndex.load();
    m.polls = g_polls.load();
    m.torchStack.clear();
    m.dataStack.clear();
    TakeEvents();
}

void RunBlock(const Op& op) {
    Model& m = g_model;
    g_linkOn.store(m.running && m.alive && m.linkOn ? 1 : 0);
    g_checkPairing.store(m.table[0] != 0 && m.table[1] != 0);
    TakeEvents();
    {
        g_inBlock = true;
        std::atomic<int> ready{0};
        const int n = static_cast<int>(op.threads.size());
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back(RunBlockThread, 2 + i,
                                 std::cref(op.threads[static_cast<size_t>(i)]), &ready, n);
        for (auto& t : threads)
            t.join();
        g_inBlock = false;
        g_checkPairing.store(false);
    }
    const std::vector<Ev> seen = TakeEvents();
    for (const Ev& e : seen) {
        Trace("    %s\n", Show(e).c_str());
        if (e.type == kEvError && !Allowed(e.text)) Fail("unexpected ERROR line: " + e.text);
    }
    CheckLateFailure();
    // The block's starts store link type 1 when the table has enableLink: make that certain. (Its
    // entry functions wrote nothing: the harness's entry function writes only on the main thread.)
    Resync();
    if (m.table[0] != 0) {
        t_silent = true;
        Manager()->EnableNCSLink(kSupportedLinkType);
        Manager()->UnInit();
        // Its poll, if it came, may have reported a torch status (a fetch that calls in).
        Server()->StopColorSensorNCSLink();
        t_silent = false;
        m.linkType = kSupportedLinkType;
    }
    m.fetches = g_fetchIndex.load();
    m.polls = g_polls.load();
    TakeEvents();
    CheckLateFailure();
    for (int id = kFirstDecodedId; id < kMaxIds; ++id)
        if (g_live[id].load() != 0)
            Fail("callable " + std::to_string(id) + " outlived the block's end");
}

// --- One iteration
// ---------------------------------------------------------------------------------

// The state every iteration starts and ends in: an empty table, link type -1, no thread, no client,
// the torch memory clear, plain callables in both slots, no entry function.
void Reset(bool check) {
    Model& m = g_model;
    // Link type back to -1: a thread started with it, then stopped.
    t_silent = true;
    static EntryScript fill{{{0, 1}, {1, 1}, {2, 0}}, kEntryNothing, -1, {}, false};
    static EntryScript empty{{{0, 0}, {1, 0}, {2, 0}}, kEntryNothing, -1, {}, false};
    Server()->UnInit();
    g_entry = &fill;
    Manager()->RegisterEntry(reinterpret_cast<void*>(&EntryFunction));
    Manager()->EnableNCSLink(kNoLinkType);
    Manager()->UnInit();
    g_entry = &empty;
    Manager()->RegisterEntry(reinterpret_cast<void*>(&EntryFunction));
    g_entry = nullptr;
    Server()->m_colorSensorEntryFunc = nullptr;
    t_silent = false;
    Resync();
    m.table[0] = m.table[1] = m.table[2] = 0;
    m.linkType = kNoLinkType;
    m.entry = -1;
    if (check) {
        // The torch memory is clear: a report of -1 reaches nobody.
        int status = kNoTorchModeStatus;
        Server()->ReportTorchModeStatus(&status);
        for (const Ev& e : TakeEvents())
            if (e.type != kEvError) Fail("the end state is not the known one: " + Show(e));
        CheckLateFailure();
        for (int id = kFirstDecodedId; id < kMaxIds; ++id)
            if (g_live[id].load() != 0)
                Fail("callable " + std::to_string(id) + " outlived the iteration");
    }
    TakeEvents();
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    const char* e = getenv("CAMCFG_FUZZ_PTHREAD_EXIT");
    g_pthreadExit = e != nullptr && *e == '1';
    const char* t = getenv("CAMCFG_FUZZ_TRACE");
    g_trace = t != nullptr && *t == '1';
    t_role = kMain;
    android_logger::Install(&OnLine);
    Reset(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    const Program prog = Decode(data, size);
    g_prog = &prog;
    g_traceText.clear();
    Trace("program: %zu entry functions, %zu fetches, %zu operations\n", prog.entries.size(),
          prog.fetches.size(), prog.ops.size());
    for (size_t i = 0; i < prog.entries.size(); ++i) {
        const EntryScript& e = prog.entries[i];
        std::string w;
        for (const Write& x : e.before)
            w += " " + std::to_string(x.slot) + "=" + std::to_string(x.value);
        if (e.nested >= 0) w += " nested(" + std::to_string(e.nested) + ")";
        for (const Write& x : e.after)
            w += " " + std::to_string(x.slot) + "=" + std::to_string(x.value);
        Trace("  entry %zu:%s%s%s\n", i, w.c_str(),
              e.callIn == kEntryStart  ? " start"
              : e.callIn == kEntryStop ? " stop"
                                       : "",
              e.throws ? " throws" : "");
    }
    for (size_t i = 0; i < prog.fetches.size(); ++i) {
        const Fetch& f = prog.fetches[i];
        Trace("  fetch %zu: outcome %d callIn %d value %d\n", i, f.outcome, f.callIn, f.value);
    }
    for (size_t i = 0; i < prog.ops.size(); ++i)
        RunOp(i, prog.ops[i]);
    Trace("end\n");
    Reset(true);
    g_prog = nullptr;
    return 0;
}
