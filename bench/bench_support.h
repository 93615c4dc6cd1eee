// What both benchmark programs share: a minimal camera stack and a log sink that formats every
// line (the log stand-in formats before it hands the text over) but writes nothing.
#pragma once

#include <android/log_sink.h>

#include <cstdint>
#include <cstring>

#include "ColorSensorTypes.h"

namespace bench {

inline int32_t Enable() {
    return 0;
}
inline int32_t Disable() {
    return 0;
}
inline int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    *secondary = 5000;
    *primary = 1200;
    return 0;
}
inline int32_t Entry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &Enable;
    entry->disableLink = &Disable;
    entry->getData = &GetData;
    return 0;
}
inline void* EntryAddress() {
    ColorSensorEntryFunc entry = &Entry;
    void* address = nullptr;
    std::memcpy(&address, &entry, sizeof address);
    return address;
}

inline void DiscardLine(int, const char*, const char*) {}
inline void FormatLogLinesWithoutWriting() {
    android_log_set_sink(&DiscardLine);
}

}  // namespace bench
