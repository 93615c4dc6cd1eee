// Captures the library's log lines through the log stand-in's sink, for assertions on exact text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
};

// Installs the capturing sink for its lifetime and starts from an empty record. Lines from every
// thread are kept in the order they were written.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Texts of the lines with `tag`, in order.
    std::vector<std::string> Texts(const std::string& tag) const;
    // Number of lines with exactly this priority, tag and text.
    int Count(int prio, const std::string& tag, const std::string& text) const;
    // Number of lines whose text is `text`, whatever the priority and tag.
    int Count(const std::string& text) const;
    void Clear();

    // Called for every line on the thread that writes it, outside the record's lock and before the
    // line is recorded, so it may block that thread or log itself. Null removes it.
    static void SetHook(std::function<void(const LogLine&)> hook);
    // With false, lines go to the hook and are counted but not kept (Lines and Texts see none of
    // them), so a long run records in bounded memory; the counts stay exact.
    void SetKeepLines(bool keep);
};

inline constexpr const char* kManagerTag = "CamColorSensorManager";
inline constexpr const char* kServerTag = "CamCustomCfgServer";
