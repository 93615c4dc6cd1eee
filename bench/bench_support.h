// What both benchmark programs share: the tests' trivial camera stack, and a logger that lets
// liblog format every line (it formats before it hands the text to the logger), counts it and
// writes nothing. The minimum priority is DEBUG, as on a device with debug logging on, so the
// polling thread's DEBUG lines are formatted too.
#pragma once

#include <android/log.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "support/android_logger.h"
#include "support/trivial_camera_stack.h"

namespace bench {

using trivial_stack::Disable;
using trivial_stack::Enable;
using trivial_stack::GetData;

inline void* EntryAddress() {
    void* address = nullptr;
    trivial_stack::AssignEntry(&address);
    return address;
}

// Lines liblog handed to the logger, by priority, from every thread. Atomic: counted on each
// logging thread, read by the main thread.
inline std::array<std::atomic<int64_t>, ANDROID_LOG_SILENT + 1> g_linesByPriority{};

// Lines liblog handed to the logger on this thread; no lock, each thread counts its own.
inline thread_local int64_t t_lines = 0;

inline void CountAndDiscardLine(int prio, const char*, const char*) {
    ++t_lines;
    if (prio >= 0 && prio <= ANDROID_LOG_SILENT)
        g_linesByPriority[static_cast<size_t>(prio)].fetch_add(1, std::memory_order_relaxed);
}

inline int64_t LinesOnThisThread() {
    return t_lines;
}

inline int64_t LinesOfPriority(int prio) {
    return g_linesByPriority[static_cast<size_t>(prio)].load(std::memory_order_relaxed);
}

inline void FormatLogLinesWithoutWriting() {
    android_logger::Install(&CountAndDiscardLine);
}

}  // namespace bench
