// Log stand-in: formats into a fixed stack buffer and writes each line to stderr with one write(2),
// so lines from several threads never interleave. The form follows logcat's "threadtime" layout,
// with seconds since boot (monotonic clock) in place of the date:
//     "   12.345  4321  4325 I CamColorSensorManager: GetInstance: enter"

#include "android/log.h"
#include "android/log_sink.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Longest line kept; longer messages are cut, as logcat cuts them.
constexpr int kMaxLine = 1024;

// Replaces the stderr writer when set. Atomic: installed by one thread, read by every logger.
std::atomic<android_log_sink_fn> g_sink{nullptr};

char PriorityLetter(int prio) {
    switch (prio) {
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        default:
            return prio < ANDROID_LOG_DEBUG ? 'V' : 'F';
    }
}

int WriteAll(const char* data, int size) {
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDERR_FILENO, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<int>(n);
    }
    return done;
}

}  // namespace

extern "C" void android_log_set_sink(android_log_sink_fn sink) {
    g_sink.store(sink, std::memory_order_release);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    if (tag == nullptr) tag = "";
    if (fmt == nullptr) fmt = "";

    char text[kMaxLine];
    va_list args;
    va_start(args, fmt);
    const int length = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (length < 0) return -1;

    if (const android_log_sink_fn sink = g_sink.load(std::memory_order_acquire)) {
        sink(prio, tag, text);
        return length < kMaxLine ? length : kMaxLine - 1;
    }

    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[kMaxLine + 128];
    int size = std::snprintf(line, sizeof line - 1, "%5ld.%03ld %5d %5ld %c %s: %s",
                             static_cast<long>(now.tv_sec), now.tv_nsec / 1000000L,
                             static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)),
                             PriorityLetter(prio), tag, text);
    if (size < 0) return -1;
    if (size > static_cast<int>(sizeof line) - 2) size = static_cast<int>(sizeof line) - 2;
    line[size++] = '\n';
    return WriteAll(line, size);
}
