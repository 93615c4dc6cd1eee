// Waiting for something another thread does, with a bound that no loaded machine misses.
#pragma once

#include <chrono>
#include <thread>

// Polls `done` every few milliseconds until it returns true or `timeout` has passed; returns the
// last result.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
