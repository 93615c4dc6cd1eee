// Threads and gates of the scenarios, every wait bounded: a lost wake-up in the library shows as a
// named failure, not a hung test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/wait.h"

namespace scenario {

// A thread the scenario may leave behind, blocked for ever in a faulty library: the child ends
// with _exit, so it is let go rather than joined when the scenario has already failed.
class Worker {
public:
    explicit Worker(std::function<void()> body)
        : m_thread([this, body] {
              body();
              m_done = true;
          }) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (m_done) {
            m_thread.join();
        } else {
            m_thread.detach();
        }
    }
    // True once the body returned, within a generous bound.
    bool Returns(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return WaitUntil([this] { return m_done.load(); }, bound);
    }
    bool Done() const { return m_done; }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A gate a callback waits at until the scenario opens it (bounded, so nothing waits for ever).
class Gate {
public:
    void Arrive() {
        ++m_arrived;
        WaitUntil([this] { return m_open.load(); }, std::chrono::seconds(20));
    }
    bool Arrived(int count = 1, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return WaitUntil([this, count] { return m_arrived.load() >= count; }, bound);
    }
    void Open() { m_open = true; }

private:
    std::atomic<int> m_arrived{0};
    std::atomic<bool> m_open{false};
};

}  // namespace scenario
