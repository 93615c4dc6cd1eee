// The camera stack of the scenarios (tests/support/scenario.h): plain functions with counters and
// hooks that a scenario sets before the link starts, and the singleton server wired to it. Each
// scenario runs in a child process of its own, so the counters start at zero in each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "CamCustomCfgServer.h"
#include "ColorSensorTypes.h"

namespace scenario::stack {

inline std::atomic<int> enableCalls{0};
inline std::atomic<int> disableCalls{0};
inline std::atomic<int> getDataCalls{0};
inline std::function<void()> onGetData;  // set before the link starts
inline std::function<void()> onDisable;

// The thread that enabled the link last: the polling thread.
inline std::atomic<std::thread::id> pollingThread{};

inline bool OnPollingThread() {
    return pollingThread.load() == std::this_thread::get_id();
}

inline int32_t Enable() {
    pollingThread = std::this_thread::get_id();
    ++enableCalls;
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
inline int32_t Entry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &Enable;
    entry->disableLink = &Disable;
    entry->getData = &GetData;
    return 0;
}

// The singleton server with its entry function given and Init called.
inline CamCustomCfgServer* Wired() {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = reinterpret_cast<void*>(&Entry);
    server->Init();
    return server;
}

inline void Report(CamCustomCfgServer* server, int value) {
    int status = value;
    server->ReportTorchModeStatus(&status);
}

}  // namespace scenario::stack
