// Takes the formatted lines of the platform's log library (liblog) in place of its default
// output, for the tests' log capture, the benchmarks and the demo's --quiet.
//
// liblog's logger callback has two signatures: the host build this project runs against
// (Debian's android-liblog) calls `void(const __android_logger_data*, const char* message)`, the
// device headers of API level 30 and later `void(const __android_log_message*)`. Both carry the
// priority, the tag and the formatted text; LoggerAdapter picks the one the headers declare from
// the type of __android_logger_function, so nothing outside this file names either struct.
#pragma once

#include <android/log.h>

#include <atomic>

namespace android_logger {

// Receives each formatted line (no trailing newline), on the thread that logs it, possibly on
// several threads at once; `text` is valid only during the call.
using LineFn = void (*)(int prio, const char* tag, const char* text);

// The function Install set. Atomic: read by every logging thread.
inline std::atomic<LineFn> g_lineFn{nullptr};

inline void Forward(int prio, const char* tag, const char* text) {
    const LineFn fn = g_lineFn.load();
    if (fn != nullptr) fn(prio, tag != nullptr ? tag : "", text != nullptr ? text : "");
}

template <typename Logger>
struct LoggerAdapter;

// Host build of liblog: the data and the message apart.
template <typename Data>
struct LoggerAdapter<void (*)(const Data*, const char*)> {
    static void Call(const Data* data, const char* message) {
        Forward(data->priority, data->tag, message);
    }
};

// Device headers: one message record.
template <typename Message>
struct LoggerAdapter<void (*)(const Message*)> {
    static void Call(const Message* message) {
        Forward(message->priority, message->tag, message->message);
    }
};

// Makes `fn` the process's logger (liblog's logger is process-wide) and lets every line from
// DEBUG up through: liblog drops DEBUG lines by default.
inline void Install(LineFn fn) {
    g_lineFn.store(fn);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    __android_log_set_logger(&LoggerAdapter<__android_logger_function>::Call);
}

// A logger that drops every line after liblog has formatted it.
inline void DiscardLine(int, const char*, const char*) {}

}  // namespace android_logger
