// A host that loads the library with dlopen, starts the link and then either unloads the library
// while the thread polls (dlclose N: N times over) or returns from main without stopping (exit).
// Prints one line of results; exits 0 when all went as it should.
//
//     unload_host dlclose 50 path/to/libcamcustomcfg.so
//     unload_host exit 1 path/to/libcamcustomcfg.so

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/trivial_camera_stack.h"

namespace {

std::atomic<int> g_destructorLines{0};
std::atomic<int> g_runExitLines{0};
std::atomic<int> g_samples{0};

// Counts the lines that prove an orderly end, and echoes them to stdout for the test to read.
void Sink(int, const char* tag, const char* text) {
    if (std::strcmp(text, "~CamColorSensorManager: leav") == 0) g_destructorLines++;
    if (std::strcmp(text, "Run:  exit Run") == 0) g_runExitLines++;
    if (std::strcmp(text, "ReportColorSensorData: enter") == 0) g_samples++;
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", tag, text);
    if (n > 0 && ::write(STDOUT_FILENO, line, static_cast<size_t>(n)) < 0) std::abort();
}

int Threads() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir))
            count += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// The count once the threads that have ended are gone, or after about 2 s. A joined thread can be
// listed for a moment after its join returned, while it finishes exiting (for long enough to be
// seen under an emulator such as qemu-user, which ends the thread's host thread after the join
// has returned); a thread that was left running is still listed at the end.
int ThreadsOnceEndedAreGone(int expected) {
    int count = Threads();
    for (int i = 0; i < 1000 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        count = Threads();
    }
    return count;
}

template <typename Fn>
Fn Symbol(void* library, const char* name) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        std::printf("missing symbol %s\n", name);
        std::exit(1);
    }
    Fn fn = nullptr;
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

// Loads the library, starts the link and waits for a first sample to cross the server (seen in
// its log line, which spares this host the standard library's mangled names).
void* LoadAndStart(const char* path) {
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("dlopen failed: %s\n", ::dlerror());
        std::exit(1);
    }
    using GetInstanceFn = CamCustomCfgServer* (*)();
    using InitFn = int (*)(CamCustomCfgServer*);
    using StartFn = void (*)(CamCustomCfgServer*, int);
    CamCustomCfgServer* server =
        Symbol<GetInstanceFn>(library, "_ZN18CamCustomCfgServer11GetInstanceEv")();
    trivial_stack::AssignEntry(&server->m_colorSensorEntryFunc);
    Symbol<InitFn>(library, "_ZN18CamCustomCfgServer4InitEv")(server);
    const int before = g_samples;
    Symbol<StartFn>(library, "_ZN18CamCustomCfgServer23StartColorSensorNCSLinkEi")(server, 1);
    for (int i = 0; i < 5000 && g_samples == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return library;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: unload_host dlclose|exit N library\n");
        return 2;
    }
    android_logger::Install(&Sink);
    const bool unload = std::strcmp(argv[1], "dlclose") == 0;
    const int cycles = std::atoi(argv[2]);
    const char* path = argv[3];
    int threadsAtStart = Threads();

    if (!unload) {
        LoadAndStart(path);
        std::printf("returning from main with the link polling, %d threads\n", Threads());
        std::fflush(stdout);  // before the destructors' lines, which bypass stdio
        return 0;             // the library's destructors stop the polling thread
    }

    for (int cycle = 1; cycle <= cycles; ++cycle) {
        void* library = LoadAndStart(path);
        ::dlclose(library);
        const bool unloaded = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD) == nullptr;
#ifdef UNLOAD_HOST_UNDER_TSAN
        // ThreadSanitizer starts a background thread of its own with the first thread created.
        if (cycle == 1) threadsAtStart = Threads();
#endif
        // Taken as dlclose returned: the polling thread had ended its run and the destructor
        // had finished.
        const int destructorLines = g_destructorLines;
        const int runExitLines = g_runExitLines;
        const int threads = ThreadsOnceEndedAreGone(threadsAtStart);
        if (!unloaded || threads != threadsAtStart || destructorLines != cycle ||
            runExitLines != cycle) {
            std::printf(
                "cycle %d: unloaded=%d threads=%d (at start %d) destructor lines=%d "
                "thread ends=%d\n",
                cycle, unloaded, threads, threadsAtStart, destructorLines, runExitLines);
            return 1;
        }
    }
    std::printf("unload: %d cycles, %d samples, no thread left\n", cycles, g_samples.load());
    return 0;
}
