// What both benchmark programs share: the tests' trivial camera stack, and a log sink that
// formats every line (the log stand-in formats before it hands the text over) but writes nothing.
#pragma once

#include <android/log_sink.h>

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

inline void DiscardLine(int, const char*, const char*) {}
inline void FormatLogLinesWithoutWriting() {
    android_log_set_sink(&DiscardLine);
}

}  // namespace bench
