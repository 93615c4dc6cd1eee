// Per-thread helpers that the manager and the server share (not part of the exported interface).
#pragma once

#include <exception>

namespace camcfg {

// Sets a per-thread flag for its scope and puts back the value it had, so that scopes nest (a
// callback inside a callback, an entry function that registers again).
class ThreadFlagScope {
public:
    explicit ThreadFlagScope(bool& flag) : m_flag(flag), m_previous(flag) { m_flag = true; }
    ~ThreadFlagScope() { m_flag = m_previous; }
    ThreadFlagScope(const ThreadFlagScope&) = delete;
    ThreadFlagScope& operator=(const ThreadFlagScope&) = delete;

private:
    bool& m_flag;
    bool m_previous;
};

// True inside a catch (...) that caught no C++ exception: above all glibc's forced unwinding, by
// which pthread_exit and cancellation end a thread. Swallowing it aborts the process; the handler
// rethrows it, and the guards on the way release their locks.
inline bool ForcedUnwinding() {
    return !std::current_exception();
}

}  // namespace camcfg
