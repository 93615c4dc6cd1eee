// The camera stack of the scenarios (tests/support/scenario.h): plain functions with counters and
// hooks that a scenario sets before the link starts, and the singleton server wired to it. Each
// scenario runs in a child process of its own, so the counters start at zero in each.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "ColorSensorTypes.h"
#include "support/child_process.h"
#include "support/trivial_camera_stack.h"
#include "support/wait.h"

namespace scenario::stack {

inline std::atomic<int> enableCalls{0};
inline std::atomic<int> disableCalls{0};
inline std::atomic<int> getDataCalls{0};
inline std::atomic<int> otherGetDataCalls{0};
inline std::function<void()> onEnable;  // set before the link starts
inline std::function<void()> onGetData;
inline std::function<void()> onDisable;

// The thread that enabled the link last: the polling thread.
inline std::atomic<std::thread::id> pollingThread{};

inline bool OnPollingThread() {
    return pollingThread.load() == std::this_thread::get_id();
}

inline int32_t Enable() {
    pollingThread = std::this_thread::get_id();
    ++enableCalls;
    if (onEnable) onEnable();
    return 0;
}
inline int32_t Disable() {
    ++disableCalls;
    if (onDisable) onDisable();
    return 0;
}
inline int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    *primary = 1000 + static_cast<uint64_t>(getDataCalls++);
    *secondary = 7;
    if (onGetData) onGetData();
    return 0;
}
// The getData of another camera stack, for a table written part way or again.
inline int32_t OtherGetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    ++otherGetDataCalls;
    *primary = 2;
    *secondary = 2;
    return 0;
}
inline int32_t Entry(void* table) {
    return trivial_stack::Fill(table, &Enable, &Disable, &GetData);
}

// An entry function's address as the library takes it.
inline void* Address(ColorSensorEntryFunc entry) {
    return trivial_stack::Address(entry);
}
inline void* EntryAddress() {
    return Address(&Entry);
}

// The singleton server with its entry function given and Init called.
inline CamCustomCfgServer* Wired() {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = EntryAddress();
    server->Init();
    return server;
}

// The samples the counting data callback got.
inline std::atomic<int> samples{0};

// Wired, with a data callback that counts each sample in `samples` and then passes it to `then`.
inline CamCustomCfgServer* WiredCounting(std::function<void(void*)> then = nullptr) {
    CamCustomCfgServer* const server = Wired();
    server->RegisterColorSensorDataCb([then](void* data) {
        ++samples;
        if (then) then(data);
    });
    return server;
}

// The host's order of use, up to a running link whose samples count in `samples`.
inline CamCustomCfgServer* Linked(std::function<void(void*)> then = nullptr) {
    CamCustomCfgServer* const server = WiredCounting(std::move(then));
    server->StartColorSensorNCSLink(kSupportedLinkType);
    return server;
}

// True once `n` more samples than now have come.
inline bool MoreSamples(int n) {
    const int from = samples.load();
    return WaitUntil([&] { return samples.load() >= from + n; });
}

inline void Report(CamCustomCfgServer* server, int value) {
    int status = value;
    server->ReportTorchModeStatus(&status);
}

// A link started with `start` delivers two samples before `stop` ends it.
template <typename Start, typename Stop>
bool LinkDelivers(Start start, Stop stop) {
    const int from = samples.load();
    start();
    const bool delivered = WaitUntil([from] { return samples.load() >= from + 2; });
    stop();
    return delivered;
}
inline bool ServerLinkDelivers(CamCustomCfgServer* server) {
    return LinkDelivers([server] { server->StartColorSensorNCSLink(kSupportedLinkType); },
                        [server] { server->StopColorSensorNCSLink(); });
}
inline bool ManagerLinkDelivers(CamColorSensorManager* manager) {
    return LinkDelivers([manager] { manager->EnableNCSLink(kSupportedLinkType); },
                        [manager] { manager->DisableNCSLink(); });
}

// What a host thread reports through the server: a torch status (5), or a sample of its own.
inline void ReportAsAHost(CamCustomCfgServer* server, bool torch) {
    if (torch) {
        Report(server, 5);
    } else {
        uint64_t sample[2] = {1, 2};
        server->ReportColorSensorData(sample);
    }
}

// getData reports a torch status (0 and 1 in turn) at every poll while `when` is set, with the
// manager's lock held.
inline void GetDataReportsTorchWhile(const std::atomic<bool>& when) {
    onGetData = [&when] {
        static int status = 0;
        status = 1 - status;
        if (when) CamCustomCfgServer::GetInstance()->ReportTorchModeStatus(&status);
    };
}

// Which of the server's two slots a row is about.
enum class Slot { kData, kTorch };

inline void PrintTo(Slot slot, std::ostream* os) {
    *os << (slot == Slot::kData ? "Data" : "Torch");
}

inline std::string SlotName(const ::testing::TestParamInfo<Slot>& info) {
    return info.param == Slot::kData ? "Data" : "Torch";
}

// Registers an empty callable in `slot`.
inline void RegisterEmpty(CamCustomCfgServer* server, Slot slot) {
    if (slot == Slot::kData) {
        server->RegisterColorSensorDataCb([](void*) {});
    } else {
        server->RegisterTorchModeStatusCb([](int*) {});
    }
}

// Waits for `pid`, the child of a fork a scenario made itself, under its own watchdog: 0 when it
// ended with 0, else `failure`, with the child's end on stderr.
inline int AwaitForked(pid_t pid, int failure) {
    if (pid <= 0) return failure;
    const camcfg_test::ChildResult r = camcfg_test::AwaitChild(
        pid, camcfg_test::ChildOptions("the forked child").Timeout(std::chrono::seconds(30)));
    if (r.Passed()) return 0;
    std::fprintf(stderr, "the forked child: exit %d signal %d%s\n", r.exitCode, r.signal,
                 r.timedOut ? " (overran its watchdog)" : "");
    return failure;
}

// The child of a fork made inside a scenario: what it can do there, then its end. No thread is
// started (ThreadSanitizer does not support that after a multi-threaded fork).
[[noreturn]] inline void ForkedChildChecks() {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    Report(server, 3);
    server->RegisterTorchModeStatusCb([](int*) {});
    server->StopColorSensorNCSLink();
    server->UnInit();
    camcfg_test::ExitChild(0);
}

// Forks, the child running ForkedChildChecks, and awaits it; false if the fork hung in the child.
inline bool ForkAndAwait() {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) ForkedChildChecks();
    return AwaitForked(pid, 1) == 0;
}

}  // namespace scenario::stack
