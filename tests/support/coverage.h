// Coverage counts of a child process that ends with _exit (a fork or exit trial) are written only
// if the child writes them itself; FlushCoverage does so in coverage builds and nothing elsewhere.
#pragma once

#if defined(CAMCFG_COVERAGE)
extern "C" void __gcov_dump(void);
#endif

namespace camcfg_test {

// Call right before _exit (or any end that skips the atexit handlers) in a child process.
inline void FlushCoverage() {
#if defined(CAMCFG_COVERAGE)
    __gcov_dump();
#endif
}

}  // namespace camcfg_test
