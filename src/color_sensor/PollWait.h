// The polling thread's wait between two polls: the one point where a build that drives the polls
// itself (the call-sequence fuzzer, built with CAMCFG_POLL_ON_KICK) differs from the shipped
// library. There the wait has no time-out: it ends on a stop's notification, on the fuzzer's kick
// (a notification of the same condition variable, through the test peer) or on a spurious wake.
// Not part of the exported interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace camcfg {

inline void WaitBetweenPolls(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds period) {
#if defined(CAMCFG_POLL_ON_KICK)
    (void)period;
    changed.wait(lock);
#else
    changed.wait_for(lock, period);
#endif
}

}  // namespace camcfg
