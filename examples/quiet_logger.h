// The demo's --quiet: liblog's logger replaced by one that drops every line after liblog has
// formatted it. liblog's logger callback has two signatures (Debian's android-liblog passes the
// line's data and its message apart, the device headers of API level 30 and later one message
// record); DropLine takes whatever __android_logger_function's parameters are, so nothing here
// names either struct.
#pragma once

#include <android/log.h>

namespace demo {

template <typename Logger>
struct DropLine;

template <typename... Args>
struct DropLine<void (*)(Args...)> {
    static void Call(Args...) {}
};

// Makes the dropping logger the process's logger (liblog's logger is process-wide).
inline void DropLibraryLines() {
    __android_log_set_logger(&DropLine<__android_logger_function>::Call);
}

}  // namespace demo
