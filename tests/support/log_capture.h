// Captures the library's log lines through liblog's logger hook, for assertions on exact text.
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

// Installs the capturing logger for its lifetime (DEBUG lines included) and starts from an empty
// record. Lines from every thread are kept in the order they were written.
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

    // Called for every line on the thread that writes it, before the line is recorded and with no
    // lock of the capture held, so it may block that thread (to hold the polling thread at a
    // line, say). An empty function removes it.
    static void SetHook(std::function<void(const LogLine&)> hook);
    // With `keep` false, lines are no longer stored, only counted by text (Count(text) still
    // answers, Lines() holds what was kept before): a long run stays in bounded memory as long
    // as its texts are few. True again keeps lines again.
    static void SetKeepLines(bool keep);
};

inline constexpr const char* kManagerTag = "CamColorSensorManager";
inline constexpr const char* kServerTag = "CamCustomCfgServer";
