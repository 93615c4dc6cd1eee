// Measures what a camera user feels of a color sensor link, and prints it as a markdown table,
// side by side with two loops written here:
//   floor: the leanest correct std::thread + condition variable + atomic flag loop with the same
//          semantics (poll, then a timed wait that a stop cuts short);
//   naive: a loop that sleeps 350 ms with std::this_thread::sleep_for, then checks a flag.
// The library runs through CamCustomCfgServer, its log lines formatted by liblog (DEBUG and up)
// into a logger that discards them.
//
// Heap allocations are counted by malloc and friends defined in this executable (forwarding to
// the C library's own), per thread, so the polling thread's count at each delivery gives the
// allocations of one whole poll: fetch, manager, server, liblog and the wait. The executable
// exports them, so liblog's and libstdc++'s calls bind to them; a check at start-up fails the
// run if an allocation inside liblog goes uncounted.
//
// With --svg PATH it also plots the stop latencies and the times to the first sample with
// gnuplot, as empirical distribution functions.

#include <log/logprint.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CamCustomCfgServer.h"
#include "bench_support.h"

// --- Allocation counting ----------------------------------------------------------------------

namespace {
thread_local int64_t t_allocations = 0;
}

// NOLINTBEGIN(bugprone-reserved-identifier): the C library's own allocator entry points
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
// NOLINTEND(bugprone-reserved-identifier)

void* malloc(size_t size) noexcept {
    ++t_allocations;
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
    ++t_allocations;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
    ++t_allocations;
    return __libc_realloc(p, size);
}
void free(void* p) noexcept {
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    ++t_allocations;
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;  // ENOMEM
}
}  // extern "C"

namespace {

using bench::Clock;
using bench::NowNs;
using namespace std::chrono_literals;

int64_t ThreadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// What a delivery records, on the polling thread, into preallocated storage.
class Probe {
public:
    void OnSample() {
        const int i = m_count.load(std::memory_order_relaxed);
        if (i >= kMax) return;
        m_whenNs[i] = NowNs();
        m_cpuNs[i] = ThreadCpuNs();
        m_allocations[i] = t_allocations;
        m_lines[i] = bench::LinesOnThisThread();
        m_count.store(i + 1, std::memory_order_release);
    }
    void Reset() { m_count.store(0); }
    int Count() const { return m_count.load(std::memory_order_acquire); }
    // Read only after the link was stopped (the join orders them).
    int64_t WhenNs(int i) const { return m_whenNs[i]; }
    int64_t CpuNs(int i) const { return m_cpuNs[i]; }
    int64_t Allocations(int i) const { return m_allocations[i]; }
    int64_t Lines(int i) const { return m_lines[i]; }

private:
    static constexpr int kMax = 1024;
    std::atomic<int> m_count{0};
    std::array<int64_t, kMax> m_whenNs{};
    std::array<int64_t, kMax> m_cpuNs{};
    std::array<int64_t, kMax> m_allocations{};
    std::array<int64_t, kMax> m_lines{};
};

void PollOnce(Probe& probe) {
    ColorSensorSample sample{};
    bench::GetData(&sample.secondary, &sample.primary, 0);
    probe.OnSample();
}

class Link {
public:
    virtual ~Link() = default;
    virtual const char* Name() const = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    Probe probe;
};

// The library, driven as a host drives it.
class LibraryLink final : public Link {
public:
    LibraryLink() : m_server(CamCustomCfgServer::GetInstance()) {
        m_server->m_colorSensorEntryFunc = bench::EntryAddress();
        m_server->Init();
        m_server->RegisterColorSensorDataCb([this](void*) { probe.OnSample(); });
    }
    ~LibraryLink() override { m_server->UnInit(); }
    const char* Name() const override { return "library"; }
    void Start() override { m_server->StartColorSensorNCSLink(kSupportedLinkType); }
    void Stop() override { m_server->StopColorSensorNCSLink(); }

private:
    CamCustomCfgServer* m_server;
};

// The floor: what the manager's loop must at least do.
class FloorLink final : public Link {
public:
    const char* Name() const override { return "floor"; }
    void Start() override {
        m_exit = false;
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            bench::Enable();
            while (!m_exit) {
                PollOnce(probe);
                m_cond.wait_for(lock, std::chrono::milliseconds(kEventLoopWaitMs));
            }
            bench::Disable();
        });
    }
    void Stop() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_exit = true;
        }
        m_cond.notify_one();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::atomic<bool> m_exit{true};
    std::thread m_thread;
};

// The loop people write instead: a stop waits for the sleep to run out.
class NaiveLink final : public Link {
public:
    const char* Name() const override { return "naive"; }
    void Start() override {
        m_exit = false;
        m_thread = std::thread([this] {
            bench::Enable();
            while (!m_exit) {
                PollOnce(probe);
                std::this_thread::sleep_for(std::chrono::milliseconds(kEventLoopWaitMs));
            }
            bench::Disable();
        });
    }
    void Stop() override {
        m_exit = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_exit{true};
    std::thread m_thread;
};

using bench::Figure;
using bench::Summarize;

void WaitForSamples(const Probe& probe, int n) {
    const auto deadline = Clock::now() + 10s;
    while (probe.Count() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(50us);
}

struct Results {
    Figure stopUs, firstSampleUs, intervalErrorUs, allocationsPerPoll, linesPerPoll, cpuUsPerSecond,
        cycleUs;
};

// The samples of one figure, per link.
struct Samples {
    std::vector<double> stopUs, firstSampleUs, cycleUs;
};

// One round for one link: start, first sample, a stop from inside the wait that follows the
// first poll (after `waitMs`), then one start+stop back to back.
void MeasureRound(Link& link, int waitMs, Samples& out) {
    link.probe.Reset();
    const int64_t start = NowNs();
    link.Start();
    WaitForSamples(link.probe, 1);
    out.firstSampleUs.push_back(static_cast<double>(link.probe.WhenNs(0) - start) / 1e3);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    const int64_t stop = NowNs();
    link.Stop();
    out.stopUs.push_back(static_cast<double>(NowNs() - stop) / 1e3);

    const int64_t cycle = NowNs();
    link.Start();
    link.Stop();
    out.cycleUs.push_back(static_cast<double>(NowNs() - cycle) / 1e3);
}

// Rounds interleaved across the links, so that a noisy stretch of the machine hits them alike;
// the naive loop, slow to stop, takes part in the first `naiveRounds` only. A few rounds first
// warm every path up (lazy binding, first-touch page faults) and are not counted.
void MeasureStartAndStop(Link* const links[3], int rounds, int naiveRounds, Samples samples[3],
                         Results out[3]) {
    constexpr int kWarmUp = 3;
    std::mt19937 random(42);
    Samples discarded;
    for (int r = -kWarmUp; r < rounds; ++r) {
        const int waitMs = 10 + static_cast<int>(random() % 60);
        // The order turns every round: the link that follows an idle stretch starts cold.
        for (int k = 0; k < 3; ++k) {
            const int i = (r + kWarmUp + k) % 3;
            if (i == 2 && r >= naiveRounds) continue;
            MeasureRound(*links[i], waitMs, r < 0 ? discarded : samples[i]);
        }
    }
    for (int i = 0; i < 3; ++i) {
        out[i].stopUs = Summarize(samples[i].stopUs);
        out[i].firstSampleUs = Summarize(samples[i].firstSampleUs);
        out[i].cycleUs = Summarize(samples[i].cycleUs);
    }
}

// Intervals, allocations and CPU time of a link that stays on; read after it stopped.
void SummarizeSteadyState(const Link& link, Results& out) {
    const Probe& p = link.probe;
    const int n = p.Count();
    std::vector<double> errors;
    std::vector<double> allocations;
    std::vector<double> lines;
    std::vector<double> cpu;
    // The first delivery comes before the first wait; from the second on the loop is steady.
    for (int i = 2; i < n; ++i) {
        const auto intervalNs = static_cast<double>(p.WhenNs(i) - p.WhenNs(i - 1));
        errors.push_back(intervalNs / 1e3 - kEventLoopWaitMs * 1000.0);
        allocations.push_back(static_cast<double>(p.Allocations(i) - p.Allocations(i - 1)));
        lines.push_back(static_cast<double>(p.Lines(i) - p.Lines(i - 1)));
        // The thread's CPU time over one interval, scaled to a second.
        cpu.push_back(static_cast<double>(p.CpuNs(i) - p.CpuNs(i - 1)) / 1e3 / (intervalNs / 1e9));
    }
    out.intervalErrorUs = Summarize(errors);
    out.allocationsPerPoll = Summarize(allocations);
    out.linesPerPoll = Summarize(lines);
    out.cpuUsPerSecond = Summarize(cpu);
}

// Allocations made inside liblog and libstdc++ must reach the counter above, or the per-poll
// figure would miss their share. android_log_format_new allocates its record inside liblog.
int64_t CountedInLiblog() {
    const int64_t before = t_allocations;
    AndroidLogFormat* format = android_log_format_new();
    const int64_t counted = t_allocations - before;
    android_log_format_free(format);
    return counted;
}

int64_t CountedInLibstdcxx() {
    const int64_t before = t_allocations;
    void* volatile block = ::operator new(64);
    const int64_t counted = t_allocations - before;
    ::operator delete(block);
    return counted;
}

// --- The plot ----------------------------------------------------------------------------------

bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): before any thread
    std::string dirs = path != nullptr ? path : "";
    size_t begin = 0;
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > begin ? dirs.substr(begin, end - begin) : ".";
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        begin = end + 1;
    }
    return false;
}

// A gnuplot string literal: single quotes, a quote inside doubled.
std::string GnuplotString(const char* text) {
    std::string quoted = "'";
    for (const char* c = text; *c != '\0'; ++c) {
        quoted += *c;
        if (*c == '\'') quoted += '\'';
    }
    return quoted + "'";
}

// One data block: each value with the fraction of samples at or below it.
void WriteDistribution(FILE* out, const std::string& name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::fprintf(out, "$%s << EOD\n", name.c_str());
    for (size_t i = 0; i < values.size(); ++i)
        std::fprintf(out, "%.3f %.5f\n", values[i],
                     static_cast<double>(i + 1) / static_cast<double>(values.size()));
    std::fprintf(out, "EOD\n");
}

// Two panels, stop latency and start to first sample, each the three links' empirical
// distribution functions on a log time axis. Returns false when gnuplot failed.
bool Plot(Link* const links[3], const Samples samples[3], const char* path) {
    struct Panel {
        const char* title;
        std::vector<double> Samples::*values;
        const char* block;
        const char* xtics;
        const char* key;  // where the panel has no curve
    };
    // Decades across the stop latencies (from microseconds to the naive loop's sleep), a 1-3
    // series across the starts, which lie within a decade or two.
    const Panel panels[] = {
        {"stop latency while waiting", &Samples::stopUs, "stop",
         "('1 µs' 1, '10 µs' 10, '100 µs' 100, '1 ms' 1e3, '10 ms' 1e4, '100 ms' 1e5, '1 s' 1e6)",
         "center center"},
        {"start to first sample", &Samples::firstSampleUs, "first",
         "('1 µs' 1, '3 µs' 3, '10 µs' 10, '30 µs' 30, '100 µs' 100, '300 µs' 300, '1 ms' 1e3, "
         "'3 ms' 3e3, '10 ms' 1e4)",
         "bottom right"},
    };
    const char* const styles[] = {
        "lw 2.5 dt 1 lc rgb '#0072b2'",
        "lw 2.5 dt 2 lc rgb '#009e73'",
        "lw 2.5 dt 4 lc rgb '#d55e00'",
    };

    FILE* gnuplot = ::popen("gnuplot", "w");
    if (gnuplot == nullptr) return false;
    for (const Panel& panel : panels)
        for (int i = 0; i < 3; ++i)
            WriteDistribution(gnuplot, std::string(panel.block) + std::to_string(i),
                              samples[i].*panel.values);
    std::fprintf(gnuplot,
                 "set encoding utf8\n"
                 "set terminal svg size 960,440 font 'sans,13' background '#ffffff'\n"
                 "set output %s\n"
                 "set multiplot layout 1,2 title 'empirical distributions over %zu rounds per "
                 "loop (naive: %zu)'\n"
                 "set logscale x\n"
                 "set mxtics 10\n"
                 "set yrange [0:1.02]\n"
                 "set ytics ('0' 0, '0.25' 0.25, 'median' 0.5, '0.75' 0.75, '1' 1)\n"
                 "set grid xtics ytics lc rgb '#dddddd'\n"
                 "set xlabel 'time (log scale)'\n"
                 "set ylabel 'fraction of rounds at or below'\n",
                 GnuplotString(path).c_str(), samples[0].stopUs.size(), samples[2].stopUs.size());
    for (const Panel& panel : panels) {
        std::fprintf(gnuplot,
                     "set title '%s'\nset xtics %s\nset key %s reverse Left box opaque\nplot ",
                     panel.title, panel.xtics, panel.key);
        for (int i = 0; i < 3; ++i) {
            std::fprintf(gnuplot, "%s$%s%d using 1:2 with steps %s title '%s'", i > 0 ? ", " : "",
                         panel.block, i, styles[i], links[i]->Name());
        }
        std::fprintf(gnuplot, "\n");
    }
    std::fprintf(gnuplot, "unset multiplot\nset output\n");
    return ::pclose(gnuplot) == 0;
}

int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

std::string Cell(const Figure& f, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f / %.*f", decimals, f.median, decimals, f.p99);
    return text;
}

std::string Ratio(const Figure& library, const Figure& floor) {
    auto one = [](double lib, double flo) -> std::string {
        if (flo == 0) return lib == 0 ? "1.00" : "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", lib / flo);
        return text;
    };
    return one(library.median, floor.median) + " / " + one(library.p99, floor.p99);
}

}  // namespace

int main(int argc, char** argv) {
    const char* svgPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--svg") == 0 && i + 1 < argc) {
            svgPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--svg PATH]\n", argv[0]);
            return 2;
        }
    }
    if (svgPath != nullptr && !OnPath("gnuplot")) {
        std::fprintf(stderr, "gnuplot not found (Debian package gnuplot-nox): no plot\n");
        svgPath = nullptr;
    }

    bench::FormatLogLinesWithoutWriting();
    const int64_t countedInLiblog = CountedInLiblog();
    const int64_t countedInLibstdcxx = CountedInLibstdcxx();
    if (countedInLiblog == 0 || countedInLibstdcxx == 0) {
        std::fprintf(stderr,
                     "allocation counting misses allocations in liblog (%lld counted) or "
                     "libstdc++ (%lld counted): is malloc exported from this executable?\n",
                     static_cast<long long>(countedInLiblog),
                     static_cast<long long>(countedInLibstdcxx));
        return 1;
    }
    const int cycles = EnvInt("CAMCFG_BENCH_CYCLES", 300);
    const int naiveCycles = EnvInt("CAMCFG_BENCH_NAIVE_CYCLES", 25);
    const int steadySeconds = EnvInt("CAMCFG_BENCH_STEADY_SECONDS", 15);

    LibraryLink library;
    FloorLink floor;
    NaiveLink naive;
    Link* const links[] = {&library, &floor, &naive};
    Results results[3];
    Samples samples[3];

    std::fprintf(stderr, "start/stop latency: %d cycles each (naive: %d)...\n", cycles,
                 naiveCycles);
    MeasureStartAndStop(links, cycles, naiveCycles, samples, results);

    // The three links stay on side by side, so a noisy machine hits them alike.
    std::fprintf(stderr, "steady state: %d s, the three links at once...\n", steadySeconds);
    for (Link* link : links) {
        link->probe.Reset();
        link->Start();
    }
    std::this_thread::sleep_for(std::chrono::seconds(steadySeconds));
    for (Link* link : links)
        link->Stop();
    for (int i = 0; i < 3; ++i)
        SummarizeSteadyState(*links[i], results[i]);

    struct Row {
        const char* name;
        Figure Results::*figure;
        int decimals;
    };
    const Row rows[] = {
        {"stop latency while waiting (µs)", &Results::stopUs, 1},
        {"start to first sample (µs)", &Results::firstSampleUs, 1},
        {"interval error (µs)", &Results::intervalErrorUs, 1},
        {"heap allocations per steady poll", &Results::allocationsPerPoll, 0},
        {"log lines formatted per steady poll", &Results::linesPerPoll, 0},
        {"CPU time per second of link (µs/s)", &Results::cpuUsPerSecond, 1},
        {"one start+stop cycle (µs)", &Results::cycleUs, 1},
    };
    std::printf("| figure (median / p99) | library | floor | naive | library/floor |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %s | %s |\n", row.name,
                    Cell(results[0].*row.figure, row.decimals).c_str(),
                    Cell(results[1].*row.figure, row.decimals).c_str(),
                    Cell(results[2].*row.figure, row.decimals).c_str(),
                    Ratio(results[0].*row.figure, results[1].*row.figure).c_str());
    }
    std::printf("\n%d start/stop cycles per loop (naive: %d); steady state %d s, %d/%d/%d polls.\n",
                cycles, naiveCycles, steadySeconds, library.probe.Count(), floor.probe.Count(),
                naive.probe.Count());
    std::printf(
        "liblog formatted %lld DEBUG, %lld INFO and %lld ERROR lines into a logger that "
        "discards them; an allocation inside liblog is counted (%lld for "
        "android_log_format_new).\n",
        static_cast<long long>(bench::LinesOfPriority(ANDROID_LOG_DEBUG)),
        static_cast<long long>(bench::LinesOfPriority(ANDROID_LOG_INFO)),
        static_cast<long long>(bench::LinesOfPriority(ANDROID_LOG_ERROR)),
        static_cast<long long>(countedInLiblog));
    if (bench::LinesOfPriority(ANDROID_LOG_DEBUG) == 0) {
        std::fprintf(stderr,
                     "no DEBUG line reached the logger: the polling thread's lines were "
                     "not formatted\n");
        return 1;
    }
    if (svgPath != nullptr) {
        if (!Plot(links, samples, svgPath)) {
            std::fprintf(stderr, "gnuplot failed: %s not written\n", svgPath);
            return 1;
        }
        std::fprintf(stderr, "plot: %s\n", svgPath);
    }
    return 0;
}
