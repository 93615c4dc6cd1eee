// The log lines one thread writes during a call, apart from what other threads write meanwhile.
#pragma once

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace thread_lines_detail {
inline thread_local std::vector<LogLine>* t_lines = nullptr;
}  // namespace thread_lines_detail

// Runs `call` on the calling thread and returns the lines (priority, tag and text) that this
// thread wrote meanwhile, in order. Uses the log capture's hook for the duration of the call, so
// one thread at a time may use it.
template <typename Call>
std::vector<LogLine> LogLinesWrittenDuring(Call&& call) {
    using thread_lines_detail::t_lines;
    std::vector<LogLine> lines;
    LogCapture::SetHook([](const LogLine& line) {
        if (t_lines != nullptr) t_lines->push_back(line);
    });
    t_lines = &lines;
    call();
    t_lines = nullptr;
    LogCapture::SetHook(nullptr);
    return lines;
}

// The texts of the lines LogLinesWrittenDuring returns.
template <typename Call>
std::vector<std::string> LinesWrittenDuring(Call&& call) {
    std::vector<std::string> texts;
    for (const LogLine& line : LogLinesWrittenDuring(call))
        texts.push_back(line.text);
    return texts;
}

// A line with the side that wrote it: "server  <text>" or "manager <text>".
inline std::string Tagged(const LogLine& line) {
    return (line.tag == kServerTag ? "server  " : "manager ") + line.text;
}

inline std::vector<std::string> Tagged(const std::vector<LogLine>& lines) {
    std::vector<std::string> tagged;
    for (const LogLine& line : lines)
        tagged.push_back(Tagged(line));
    return tagged;
}
