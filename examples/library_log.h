// The demo's handling of the library's log lines: liblog's logger replaced by one that counts
// every line liblog hands it and passes it on to liblog's own stderr logger only when asked
// (--log-lines). liblog's logger callback has two signatures (Debian's android-liblog passes the
// line's data and its message apart, the device headers of API level 30 and later one message
// record); CountingLogger takes whatever __android_logger_function's parameters are, so nothing
// here names either struct.
#pragma once

#include <android/log.h>

#include <atomic>

namespace demo {

inline std::atomic<int> g_libraryLines{0};
inline std::atomic<bool> g_showLibraryLines{false};

template <typename Logger>
struct CountingLogger;

template <typename... Args>
struct CountingLogger<void (*)(Args...)> {
    static void Call(Args... args) {
        ++g_libraryLines;
        if (g_showLibraryLines.load()) __android_log_stderr_logger(args...);
    }
};

// Makes the counting logger the process's logger (liblog's logger is process-wide); `show` writes
// each line to stderr as liblog's own logger does.
inline void CountLibraryLines(bool show) {
    g_showLibraryLines = show;
    __android_log_set_logger(&CountingLogger<__android_logger_function>::Call);
}

// Lines the library logged so far.
inline int LibraryLines() {
    return g_libraryLines.load();
}

}  // namespace demo
