#include "log_capture.h"

#include <android/log_sink.h>

#include <algorithm>
#include <mutex>

namespace {

struct Store {
    std::mutex mutex;
    std::vector<LogLine> lines;  // guarded by mutex
};

// Never destroyed: the manager's destructor logs at process exit, after test objects are gone.
Store& TheStore() {
    static Store* store = new Store;
    return *store;
}

void CaptureSink(int prio, const char* tag, const char* text) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.lines.push_back(LogLine{prio, tag, text});
}

}  // namespace

LogCapture::LogCapture() {
    Clear();
    android_log_set_sink(&CaptureSink);
}

LogCapture::~LogCapture() {
    android_log_set_sink(nullptr);
}

std::vector<LogLine> LogCapture::Lines() const {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.lines;
}

std::vector<std::string> LogCapture::Texts(const std::string& tag) const {
    std::vector<std::string> texts;
    for (const LogLine& line : Lines()) {
        if (line.tag == tag) texts.push_back(line.text);
    }
    return texts;
}

int LogCapture::Count(int prio, const std::string& tag, const std::string& text) const {
    const std::vector<LogLine> lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.prio == prio && line.tag == tag && line.text == text;
    }));
}

int LogCapture::Count(const std::string& text) const {
    const std::vector<LogLine> lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const LogLine& line) { return line.text == text; }));
}

void LogCapture::Clear() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.lines.clear();
}
