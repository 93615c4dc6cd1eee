#include "simulated_camera_stack.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ColorSensorTypes.h"

namespace demo {
namespace {

std::atomic<int> g_failEvery{0};
std::atomic<int> g_failed{0};
std::atomic<bool> g_lastFailed{false};
// Fetch counters; only the library's polling thread calls the sensor, one call at a time.
int g_fetches = 0;
int g_sinceFirstQuery = 0;

int32_t EnableLink() {
    return 0;
}
int32_t DisableLink() {
    return 0;
}

// primary: an illuminance-like 64-bit reading; secondary: a colour-temperature-like 32-bit one.
// A first query (re)starts the sensor's integration, so the drift starts over.
int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t isFirstQuery) {
    ++g_fetches;
    const int failEvery = g_failEvery.load();
    const bool fail = failEvery > 0 && g_fetches % failEvery == 0;
    g_lastFailed.store(fail);
    if (fail) {
        g_failed++;
        return -1;
    }
    if (isFirstQuery != 0) g_sinceFirstQuery = 0;
    const double t = 0.35 * g_sinceFirstQuery++;
    *primary = static_cast<uint64_t>(1200.0 + 150.0 * std::sin(t / 3.0) + 20.0 * std::sin(t * 1.7));
    *secondary = static_cast<uint32_t>(5000.0 + 400.0 * std::cos(t / 5.0));
    return 0;
}

int32_t Entry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &EnableLink;
    entry->disableLink = &DisableLink;
    entry->getData = &GetData;
    return 0;
}

}  // namespace

void* SimulatedColorSensorEntry() {
    ColorSensorEntryFunc entry = &Entry;
    void* address = nullptr;
    std::memcpy(&address, &entry, sizeof address);
    return address;
}

void SetFailEvery(int n) {
    g_failEvery.store(n);
}

int FailedFetches() {
    return g_failed.load();
}

bool LastFetchFailed() {
    return g_lastFailed.load();
}

}  // namespace demo
