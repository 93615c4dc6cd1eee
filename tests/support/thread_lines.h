// The log lines one thread writes during a call, apart from what other threads write meanwhile.
#pragma once

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace thread_lines_detail {
inline thread_local std::vector<std::string>* t_lines = nullptr;
}  // namespace thread_lines_detail

// Runs `call` on the calling thread and returns the texts of the lines that this thread wrote
// meanwhile, in order. Uses the log capture's hook for the duration of the call.
template <typename Call>
std::vector<std::string> LinesWrittenDuring(Call&& call) {
    using thread_lines_detail::t_lines;
    std::vector<std::string> lines;
    LogCapture::SetHook([](const LogLine& line) {
        if (t_lines != nullptr) t_lines->push_back(line.text);
    });
    t_lines = &lines;
    call();
    t_lines = nullptr;
    LogCapture::SetHook(nullptr);
    return lines;
}
