// Export and lock-annotation macros shared by the public headers.
#pragma once

// The library is built with hidden visibility; only what carries this macro is exported.
#if defined(_WIN32)
#define CAMCFG_EXPORT
#else
#define CAMCFG_EXPORT __attribute__((visibility("default")))
#endif

// Lock annotations on the classes' members. With clang and CAMCFG_THREAD_SAFETY_ANALYSIS defined
// (the CI's clang/libc++ build, where std::mutex carries capability attributes) they let
// -Wthread-safety check the locking contract; everywhere else they expand to nothing.
#if defined(__clang__) && defined(CAMCFG_THREAD_SAFETY_ANALYSIS)
#define CAMCFG_TSA(x) __attribute__((x))
#else
#define CAMCFG_TSA(x)
#endif

#define CAMCFG_GUARDED_BY(m) CAMCFG_TSA(guarded_by(m))
#define CAMCFG_REQUIRES(...) CAMCFG_TSA(requires_capability(__VA_ARGS__))
#define CAMCFG_ACQUIRED_AFTER(...) CAMCFG_TSA(acquired_after(__VA_ARGS__))
