// What the benchmark programs share: the tests' trivial camera stack, a logger that lets
// liblog format every line (it formats before it hands the text to the logger), counts it and
// writes nothing (the minimum priority is DEBUG, as on a device with debug logging on, so the
// polling thread's DEBUG lines are formatted too), and the summary of a set of times.
#pragma once

#include <android/log.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// The monotonic clock's time in nanoseconds.
inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The median, the 99th percentile (nearest rank) and the largest of a set of figures.
struct Figure {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

inline Figure Summarize(std::vector<double> values) {
    Figure f;
    if (values.empty()) return f;
    std::sort(values.begin(), values.end());
    f.median = values[values.size() / 2];
    const size_t p99 = std::min(values.size() - 1, (values.size() * 99 + 99) / 100 - 1);
    f.p99 = values[p99];
    f.max = values.back();
    return f;
}

}  // namespace bench
