// Stand-in for the platform log library's C interface, for builds off the device.
//
// On Android the library links the platform's liblog instead and this header is not used.
// Only what this project calls is declared here.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Log priorities, with the platform's values.
typedef enum android_LogPriority {  // NOLINT(modernize-use-using): also a C header
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
} android_LogPriority;

// Formats one line and writes it to the log. Returns the number of bytes written, or a negative
// value on failure. Safe to call from any thread; never allocates.
int __android_log_print(  // NOLINT(bugprone-reserved-identifier): the platform's name
    int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4), visibility("default")));

#ifdef __cplusplus
}
#endif
