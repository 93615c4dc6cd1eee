/*
 * Routes log lines into one process-wide store that LogCapture objects read and empty. The
 * constructor clears the record, installs CaptureLine and only then opens g_capturing; after that
 * a line passes the hook first and then joins either the ordered list or a tally by text. A
 * LogCapture holds no state of its own, so the hook and the keep setting outlast it until they are
 * set again.
 */
#include "log_capture.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "support/android_logger.h"

namespace {

struct Store {
    std::mutex mutex;
    std::vector<LogLine> lines;         // guarded by mutex
    std::map<std::string, int> counts;  // guarded by mutex; lines not kept, by text
    bool keep = true;                   // guarded by mutex
    std::mutex hookMutex;
    // Guarded by hookMutex; a copy is called with no lock held.
    std::shared_ptr<const std::function<void(const LogLine&)>> hook;
};

// Never destroyed: the manager's destructor logs at process exit, after test objects are gone.
Store& TheStore() {
    static Store* store = new Store;
    return *store;
}

// Set while a LogCapture lives: lines logged outside one are dropped. Atomic: read by every
// logging thread.
std::atomic<bool> g_capturing{false};

void CaptureLine(int prio, const char* tag, const char* text) {
    if (!g_capturing.load()) return;
    Store& store = TheStore();
    LogLine line{prio, tag, text};
    std::shared_ptr<const std::function<void(const LogLine&)>> hook;
    {
        std::lock_guard<std::mutex> lock(store.hookMutex);
        // The shared pointer keeps the callable alive through the call below, even if SetHook
        // replaces it meanwhile.
        hook = store.hook;
    }
    if (hook) (*hook)(line);
    std::lock_guard<std::mutex> lock(store.mutex);
    if (store.keep) {
        store.lines.push_back(std::move(line));
    } else {
        // Priority and tag are dropped here, so only the Count that takes just a text sees these
        // lines.
        ++store.counts[line.text];
    }
}

}  // namespace

LogCapture::LogCapture() {
    Clear();
    android_logger::Install(&CaptureLine);
    g_capturing.store(true);
}

LogCapture::~LogCapture() {
    // Closed before the logger is switched, so a thread entering CaptureLine from here on drops
    // its line; one already past the check may still record.
    g_capturing.store(false);
    __android_log_set_logger(&__android_log_stderr_logger);  // liblog's default on a host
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
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    // A lookup with find leaves the map unchanged for a text never seen, where operator[] would
    // add an entry.
    const auto counted = store.counts.find(text);
    const int notKept = counted == store.counts.end() ? 0 : counted->second;
    // A text can be in both places when keeping was switched midway: 3 tallied and 2 stored give
    // 5.
    return notKept +
           static_cast<int>(std::count_if(store.lines.begin(), store.lines.end(),
                                          [&](const LogLine& line) { return line.text == text; }));
}

void LogCapture::Clear() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.lines.clear();
    store.counts.clear();
}

void LogCapture::SetHook(std::function<void(const LogLine&)> hook) {
    Store& store = TheStore();
    std::shared_ptr<const std::function<void(const LogLine&)>> installed;
    // An empty function leaves the pointer null, which CaptureLine takes as no hook.
    if (hook)
        installed = std::make_shared<const std::function<void(const LogLine&)>>(std::move(hook));
    std::lock_guard<std::mutex> lock(store.hookMutex);
    // The swap moves the old hook into the local, which was declared before the lock and so is
    // released after it: a destructor that logs does not meet a held hookMutex.
    store.hook.swap(installed);
}

void LogCapture::SetKeepLines(bool keep) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.keep = keep;
}
