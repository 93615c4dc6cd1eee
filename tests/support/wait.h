// Waiting for something another thread does, with a bound that no loaded machine misses.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

// How many times slower than a native run this one may be: CAMCFG_TIME_SCALE, 1 when unset or
// below 1. The arm64 test preset sets it, as its tests run under qemu-user emulation. It scales
// only generous upper bounds (how long to wait for something that should happen, a watchdog),
// never a lower bound or an exact figure.
inline double TimeScale() {
    static const double scale = [] {
        const char* text = std::getenv("CAMCFG_TIME_SCALE");
        const double value = text != nullptr ? std::strtod(text, nullptr) : 1.0;
        return value > 1.0 ? value : 1.0;
    }();
    return scale;
}

// `bound` stretched by TimeScale().
template <typename Rep, typename Period>
std::chrono::milliseconds ScaledBound(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(bound) * TimeScale());
}

// Polls `done` every few milliseconds until it returns true or `timeout` (stretched by
// TimeScale()) has passed; returns the last result.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + ScaledBound(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
