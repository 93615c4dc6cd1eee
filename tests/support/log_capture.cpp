#include "log_capture.h"

#include <android/log_sink.h>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace {

using Key = std::tuple<int, std::string, std::string>;  // priority, tag, text

struct Store {
    std::mutex mutex;
    std::vector<LogLine> lines;  // guarded by mutex
    std::map<Key, int> counts;   // guarded by mutex; every line, kept or not
    bool keepLines = true;       // guarded by mutex

    std::mutex hookMutex;
    // Copied under hookMutex and called outside it, so a hook may be replaced while it runs.
    std::shared_ptr<const std::function<void(const LogLine&)>> hook;  // guarded by hookMutex
};

// Never destroyed: the manager's destructor logs at process exit, after test objects are gone.
Store& TheStore() {
    static Store* store = new Store;
    return *store;
}

void CaptureSink(int prio, const char* tag, const char* text) {
    Store& store = TheStore();
    LogLine line{prio, tag, text};
    std::shared_ptr<const std::function<void(const LogLine&)>> hook;
    {
        std::lock_guard<std::mutex> lock(store.hookMutex);
        hook = store.hook;
    }
    if (hook) (*hook)(line);

    std::lock_guard<std::mutex> lock(store.mutex);
    ++store.counts[Key(line.prio, line.tag, line.text)];
    if (store.keepLines) store.lines.push_back(std::move(line));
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
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    const auto found = store.counts.find(Key(prio, tag, text));
    return found == store.counts.end() ? 0 : found->second;
}

int LogCapture::Count(const std::string& text) const {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    int n = 0;
    for (const auto& [key, count] : store.counts) {
        if (std::get<2>(key) == text) n += count;
    }
    return n;
}

void LogCapture::Clear() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.lines.clear();
    store.counts.clear();
}

void LogCapture::SetHook(std::function<void(const LogLine&)> hook) {
    Store& store = TheStore();
    auto shared = hook
                      ? std::make_shared<const std::function<void(const LogLine&)>>(std::move(hook))
                      : nullptr;
    std::lock_guard<std::mutex> lock(store.hookMutex);
    store.hook = std::move(shared);
}

void LogCapture::SetKeepLines(bool keep) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.keepLines = keep;
}
