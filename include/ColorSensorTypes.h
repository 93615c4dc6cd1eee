// Types that cross the boundary between this library and the device's camera stack.
//
// The camera stack offers its color sensor through one entry function. Called with the address of
// a ColorSensorEntry, it fills the table's three operations; after that only the table is used.
// Every operation runs on the library's polling thread, one at a time.
#pragma once

#include <cstdint>

// The camera stack's entry function: fills the ColorSensorEntry at `entry`. Its result is not read.
// Hosts hand its address to the library as a void*.
using ColorSensorEntryFunc = int32_t (*)(void* entry);

// The camera stack's color sensor operations, in this order. A slot the entry function leaves
// unwritten keeps its earlier value; the library never clears the table.
struct ColorSensorEntry {
    // Switches the sensor link on; runs once before the first poll. Result not read.
    int32_t (*enableLink)();
    // Switches the sensor link off; runs once after the last poll. Result not read.
    int32_t (*disableLink)();
    // Fetches one sample into *secondary and *primary. `isFirstQuery` is 1 until the first
    // successful fetch of a link, 0 after it. Returns 0 on success, anything else on failure.
    int32_t (*getData)(uint32_t* secondary, uint64_t* primary, int32_t isFirstQuery);
};

// One color sensor sample, as fetched by getData and handed to clients by address (as a void*,
// valid only during the callback). 16 bytes with natural alignment; the last 4 are zero.
// The library zeroes both fields before each fetch and after a failed one and never interprets
// them.
struct ColorSensorSample {
    uint64_t primary;    // byte offset 0
    uint32_t secondary;  // byte offset 8
};

static_assert(sizeof(ColorSensorSample) == 16, "ColorSensorSample is 16 bytes");
static_assert(alignof(ColorSensorSample) == 8, "ColorSensorSample is 8-byte aligned");

// The only link type for which samples are fetched.
inline constexpr int32_t kSupportedLinkType = 1;
// Link type value meaning "none set".
inline constexpr int32_t kNoLinkType = -1;
// Wait between two polls of the color sensor, in milliseconds.
inline constexpr int32_t kEventLoopWaitMs = 350;
