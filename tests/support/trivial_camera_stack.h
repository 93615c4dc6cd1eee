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
// Writes the three operations into the table at `table`, as an entry function does.
inline int32_t Fill(void* table, int32_t (*enable)(), int32_t (*disable)(),
                    int32_t (*getData)(uint32_t*, uint64_t*, int32_t)) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = enable;
    entry->disableLink = disable;
    entry->getData = getData;
    return 0;
}

inline int32_t Entry(void* table) {
    return Fill(table, &Enable, &Disable, &GetData);
}

// An entry function's address as the library takes it, a `void*`.
inline void* Address(ColorSensorEntryFunc entry) {
    void* address = nullptr;
    std::memcpy(&address, &entry, sizeof address);
    return address;
}

// Assigns the entry function to a host's `void*` slot (m_colorSensorEntryFunc).
inline void AssignEntry(void** slot) {
    *slot = Address(&Entry);
}

}  // namespace trivial_stack
