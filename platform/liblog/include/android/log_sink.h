// Host-side hook of the log stand-in: lets a test, a benchmark or a demo take the formatted lines
// instead of stderr. Not part of the platform's log library; off the device only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Receives each formatted line (without a trailing newline) in place of the stderr write. Called on
// the logging thread, possibly on several threads at once; `text` is valid only during the call.
typedef void (*android_log_sink_fn)(  // NOLINT(modernize-use-using): also a C header
    int prio, const char* tag, const char* text);

// Installs `sink`, or restores the stderr writer when `sink` is null. Takes effect for lines
// started after the call; a line in progress on another thread may still reach the previous sink.
void android_log_set_sink(android_log_sink_fn sink) __attribute__((visibility("default")));

#ifdef __cplusplus
}
#endif
