// The smallest working camera stack, header-only, for the programs that cannot link the fake
// camera stack (a host that loads the library with dlopen, a consumer of the installed package).
#pragma once

#include <cstdint>
#include <cstring>

#include "ColorSensorTypes.h"

namespace trivial_stack {

inline constexpr uint64_t kPrimary = 42;
inline constexpr uint32_t kSecondary = 7;

inline int32_t Enable() {
    return 0;
}
inline int32_t Disable() {
    return 0;
}
inline int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    *secondary = kSecondary;
    *primary = kPrimary;
    return 0;
}
inline int32_t Entry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &Enable;
    entry->disableLink = &Disable;
    entry->getData = &GetData;
    return 0;
}

// Assigns the entry function to a host's `void*` slot (m_colorSensorEntryFunc).
inline void AssignEntry(void** slot) {
    ColorSensorEntryFunc entry = &Entry;
    std::memcpy(slot, &entry, sizeof entry);
}

}  // namespace trivial_stack
