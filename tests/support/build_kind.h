// What the test build runs under, for the few cases that must be told apart.
#pragma once

namespace camcfg_test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderTsan = true;
#else
inline constexpr bool kUnderTsan = false;
#endif
#else
inline constexpr bool kUnderTsan = false;
#endif

// Set for a cross build, whose tests run under qemu-user: its qemu (7.2) aborts when the child of
// a fork with threads running starts a thread, in any program.
#if defined(CAMCFG_TESTS_UNDER_EMULATOR)
inline constexpr bool kUnderEmulator = true;
#else
inline constexpr bool kUnderEmulator = false;
#endif

// The child of a fork made while other threads ran may start no thread (ThreadSanitizer reuses
// the gone threads' ids and crashes, qemu-user aborts): a test then checks the parent only.
inline constexpr bool kNoThreadInForkChild = kUnderTsan || kUnderEmulator;

}  // namespace camcfg_test
