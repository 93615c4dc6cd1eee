// What both benchmark programs share: the tests' trivial camera stack, and a logger that lets
// liblog format every line (it formats before it hands the text to the logger) but writes nothing.
#pragma once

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

inline void FormatLogLinesWithoutWriting() {
    android_logger::Install(&android_logger::DiscardLine);
}

}  // namespace bench
