// Measures how long a registration (RegisterColorSensorDataCb, RegisterTorchModeStatusCb) takes
// while other threads report, and prints it as a markdown table.
//
// A registration waits for every call of the callable it replaces that is in progress, so it
// takes longer the more threads call that callable. Each row starts its reporters (threads that
// call ReportColorSensorData with a sample, or ReportTorchModeStatus with values that alternate
// on each thread, so the torch callback is called), lets them warm up, then times a few thousand
// registrations of the same slot from the main thread, a short sleep apart, and stops and joins
// the reporters. Rows: 0, 1, 4 and 16 reporters for each slot, and two controls with 16:
//   other instance: the reporters report to a host's own CamCustomCfgServer instance, so the
//       registrations of the singleton's slot have no call of their callable to wait for, but
//       meet the same traffic on the server's shared state (one core mutex for every instance);
//   no log lines: liblog's minimum priority above INFO, so the reports format no line.
//
// Each registered callable is a generation of the row. Its calls stamp their return (one
// steady_clock read per call, on the reporting thread), and each report that called it stamps its
// own return, after the library's end of the call and the report's closing log line. Once a
// registration has returned, the callable it replaced is called no more. After the reporters are
// joined, each registration's time is split in three:
//   until the replaced callable's last call returned: the locks taken before the swap, and the
//       host code of the calls in progress;
//   from there until the last report that called it returned (or the registration returned, if
//       first): the calls' ends, which take the server's mutex that every report takes, and the
//       reporting threads waiting for a CPU meanwhile;
//   the rest: the registration's own tail once every such report had returned: its wake-up, its
//       taking the server's mutex again, the replaced callable's destruction, the turn's release.
//
// Logging is as in the other benchmarks: liblog formats every line from DEBUG up into a logger
// that counts it and writes nothing (bench_support.h); the table gives the lines per report.
//
// CAMCFG_BENCH_REGISTRATIONS (default 3000) sets the registrations per row, CAMCFG_BENCH_ROW_MS
// (default 2000) the most time a row's measurement may take; a row stops at whichever comes
// first.

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CamCustomCfgServer.h"
#include "bench_support.h"

namespace {

using bench::Clock;
using bench::NowNs;
using namespace std::chrono_literals;

// What one reporting thread records, by generation: written by that thread only, read by the
// main thread after the join. Counters are atomics, read at the start and end of the measurement.
struct alignas(64) ReporterMarks {
    explicit ReporterMarks(size_t generations)
        : callReturnNs(generations, 0), reportReturnNs(generations, 0) {}
    std::vector<int64_t> callReturnNs;    // the last return of a call of the generation
    std::vector<int64_t> reportReturnNs;  // the last return of a report that called it
    std::atomic<uint64_t> reports{0};
    std::atomic<uint64_t> calls{0};
    uint64_t sum = 0;
};

thread_local ReporterMarks* t_marks = nullptr;
// The generation the current report called, or -1.
thread_local int64_t t_calledGeneration = -1;

// Adds one on a counter that only this thread writes (no locked instruction).
void Bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The body of every callable: counts the call and stamps its return. Generation -1: the control
// instance's callables, which only count.
void OnCall(int64_t generation, uint64_t value) {
    ReporterMarks* const m = t_marks;
    if (m == nullptr) return;
    m->sum += value;
    Bump(m->calls);
    if (generation < 0) return;
    t_calledGeneration = generation;
    m->callReturnNs[static_cast<size_t>(generation)] = NowNs();
}

enum class Slot { kData, kTorch };
enum class Target { kSameInstance, kOtherInstance };

struct Scenario {
    Slot slot;
    int reporters;
    Target target;
    bool logLines;
};

using bench::Figure;
using bench::Summarize;

struct RowResult {
    size_t registrations = 0;
    Figure totalUs, untilCallReturnUs, untilReportReturnUs, restUs;
    double waitedPercent = 0;
    double reportsPerSecond = 0;
    double callsPerSecond = 0;
    double linesPerReport = 0;
};

int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

int64_t AllLines() {
    int64_t lines = 0;
    for (int prio = 0; prio <= ANDROID_LOG_SILENT; ++prio)
        lines += bench::LinesOfPriority(prio);
    return lines;
}

class Bench {
public:
    Bench(int registrations, int rowMs)
        : m_server(CamCustomCfgServer::GetInstance()),
          m_registrations(registrations),
          m_rowNs(static_cast<int64_t>(rowMs) * 1000000) {
        m_server->m_colorSensorEntryFunc = bench::EntryAddress();
        m_server->Init();
        // The control's instance: its callables only count.
        m_other.RegisterColorSensorDataCb(
            [](void* data) { OnCall(-1, static_cast<const ColorSensorSample*>(data)->primary); });
        m_other.RegisterTorchModeStatusCb(
            [](int* status) { OnCall(-1, static_cast<uint64_t>(*status)); });
    }

    ~Bench() {
        m_server->RegisterColorSensorDataCb([](void*) {});
        m_server->RegisterTorchModeStatusCb([](int*) {});
        m_server->UnInit();
    }

    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    RowResult Run(const Scenario& s) {
        // Generations of the row: 0 first, registered before the reporters start, then the
        // warm-up's, then the measured ones.
        const size_t generations = 1 + kWarmUpRegistrations + static_cast<size_t>(m_registrations);
        std::vector<std::unique_ptr<ReporterMarks>> marks;
        marks.reserve(static_cast<size_t>(s.reporters));
        for (int i = 0; i < s.reporters; ++i)
            marks.push_back(std::make_unique<ReporterMarks>(generations));
        std::vector<int64_t> t0(generations, 0);
        std::vector<int64_t> t1(generations, 0);
        int64_t generation = 0;
        Register(s.slot, generation);

        std::atomic<bool> stop{false};
        std::vector<std::thread> reporters;
        reporters.reserve(static_cast<size_t>(s.reporters));
        CamCustomCfgServer* const target = s.target == Target::kSameInstance ? m_server : &m_other;
        if (!s.logLines) __android_log_set_minimum_priority(ANDROID_LOG_WARN);
        for (int i = 0; i < s.reporters; ++i)
            reporters.emplace_back(Report, target, s.slot, marks[static_cast<size_t>(i)].get(),
                                   &stop);

        // Every reporter has reported a while, and the registration path has run (200 times, or
        // for 0.1 s), before the row counts anything.
        const int64_t deadline = NowNs() + 2000000000LL;
        for (const auto& m : marks) {
            while (m->reports.load(std::memory_order_relaxed) < 500 && NowNs() < deadline)
                std::this_thread::sleep_for(100us);
        }
        const int64_t warmUpEnd = NowNs() + 100000000LL;
        for (size_t i = 0; i < kWarmUpRegistrations && NowNs() < warmUpEnd; ++i) {
            Register(s.slot, ++generation);
            std::this_thread::sleep_for(50us);
        }
        const int64_t firstMeasured = generation + 1;

        const auto Sum = [&](std::atomic<uint64_t> ReporterMarks::*counter) {
            uint64_t total = 0;
            for (const auto& m : marks)
                total += ((*m).*counter).load(std::memory_order_relaxed);
            return total;
        };
        const uint64_t reports0 = Sum(&ReporterMarks::reports);
        const uint64_t calls0 = Sum(&ReporterMarks::calls);
        const int64_t lines0 = AllLines() - bench::LinesOnThisThread();
        const int64_t begin = NowNs();
        while (generation - firstMeasured + 1 < m_registrations && NowNs() - begin < m_rowNs) {
            const auto g = static_cast<size_t>(++generation);
            t0[g] = NowNs();
            Register(s.slot, generation);
            t1[g] = NowNs();
            // A host registers now and then, not in a loop: the thread sleeps between two.
            std::this_thread::sleep_for(50us);
        }
        const int64_t end = NowNs();
        const uint64_t reports1 = Sum(&ReporterMarks::reports);
        const uint64_t calls1 = Sum(&ReporterMarks::calls);
        const int64_t lines1 = AllLines() - bench::LinesOnThisThread();

        stop.store(true);
        for (std::thread& t : reporters)
            t.join();
        if (!s.logLines) __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);

        // Registration g replaced generation g - 1.
        std::vector<double> total;
        std::vector<double> untilCallReturn;
        std::vector<double> untilReportReturn;
        std::vector<double> rest;
        size_t waited = 0;
        for (auto g = static_cast<size_t>(firstMeasured); g <= static_cast<size_t>(generation);
             ++g) {
            int64_t callReturn = 0;
            int64_t reportReturn = 0;
            for (const auto& m : marks) {
                callReturn = std::max(callReturn, m->callReturnNs[g - 1]);
                reportReturn = std::max(reportReturn, m->reportReturnNs[g - 1]);
            }
            const int64_t a = std::min(t1[g], std::max(t0[g], callReturn));
            const int64_t b = std::min(t1[g], std::max(a, reportReturn));
            total.push_back(static_cast<double>(t1[g] - t0[g]) / 1e3);
            untilCallReturn.push_back(static_cast<double>(a - t0[g]) / 1e3);
            untilReportReturn.push_back(static_cast<double>(b - a) / 1e3);
            rest.push_back(static_cast<double>(t1[g] - b) / 1e3);
            if (callReturn > t0[g]) ++waited;
        }

        RowResult r;
        r.registrations = total.size();
        r.totalUs = Summarize(std::move(total));
        r.untilCallReturnUs = Summarize(std::move(untilCallReturn));
        r.untilReportReturnUs = Summarize(std::move(untilReportReturn));
        r.restUs = Summarize(std::move(rest));
        const double seconds = static_cast<double>(end - begin) / 1e9;
        const auto reports = static_cast<double>(reports1 - reports0);
        r.waitedPercent = r.registrations > 0 ? 100.0 * static_cast<double>(waited) /
                                                    static_cast<double>(r.registrations)
                                              : 0;
        r.reportsPerSecond = reports / seconds;
        r.callsPerSecond = static_cast<double>(calls1 - calls0) / seconds;
        r.linesPerReport = reports > 0 ? static_cast<double>(lines1 - lines0) / reports : 0;
        return r;
    }

private:
    static constexpr size_t kWarmUpRegistrations = 200;

    void Register(Slot slot, int64_t generation) {
        if (slot == Slot::kData) {
            std::function<void(void*)> fn = [generation](void* data) {
                OnCall(generation, static_cast<const ColorSensorSample*>(data)->primary);
            };
            m_server->RegisterColorSensorDataCb(std::move(fn));
        } else {
            std::function<void(int*)> fn = [generation](int* status) {
                OnCall(generation, static_cast<uint64_t>(*status));
            };
            m_server->RegisterTorchModeStatusCb(std::move(fn));
        }
    }

    static void Report(CamCustomCfgServer* server, Slot slot, ReporterMarks* marks,
                       const std::atomic<bool>* stop) {
        t_marks = marks;
        ColorSensorSample sample{1200, 5000};
        int status = 0;
        while (!stop->load(std::memory_order_relaxed)) {
            t_calledGeneration = -1;
            if (slot == Slot::kData) {
                server->ReportColorSensorData(&sample);
            } else {
                status ^= 1;
                server->ReportTorchModeStatus(&status);
            }
            if (t_calledGeneration >= 0)
                marks->reportReturnNs[static_cast<size_t>(t_calledGeneration)] = NowNs();
            Bump(marks->reports);
        }
        t_marks = nullptr;
    }

    CamCustomCfgServer* m_server;
    CamCustomCfgServer m_other;
    int m_registrations;
    int64_t m_rowNs;
};

int CpusAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

std::string Cell3(const Figure& f) {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f", f.median, f.p99, f.max);
    return text;
}

std::string Cell2(const Figure& f) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f", f.median, f.p99);
    return text;
}

std::string Rate(double perSecond) {
    char text[32];
    if (perSecond == 0) return "-";
    std::snprintf(text, sizeof text, "%.2f M", perSecond / 1e6);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr,
                     "usage: %s\n(CAMCFG_BENCH_REGISTRATIONS and CAMCFG_BENCH_ROW_MS change the "
                     "registrations and the time per row)\n",
                     argv[0]);
        return 2;
    }
    bench::FormatLogLinesWithoutWriting();
    const int registrations = EnvInt("CAMCFG_BENCH_REGISTRATIONS", 3000);
    const int rowMs = EnvInt("CAMCFG_BENCH_ROW_MS", 2000);

    const Scenario scenarios[] = {
        {Slot::kData, 0, Target::kSameInstance, true},
        {Slot::kData, 1, Target::kSameInstance, true},
        {Slot::kData, 4, Target::kSameInstance, true},
        {Slot::kData, 16, Target::kSameInstance, true},
        {Slot::kData, 16, Target::kOtherInstance, true},
        {Slot::kData, 16, Target::kSameInstance, false},
        {Slot::kTorch, 0, Target::kSameInstance, true},
        {Slot::kTorch, 1, Target::kSameInstance, true},
        {Slot::kTorch, 4, Target::kSameInstance, true},
        {Slot::kTorch, 16, Target::kSameInstance, true},
        {Slot::kTorch, 16, Target::kOtherInstance, true},
        {Slot::kTorch, 16, Target::kSameInstance, false},
    };

    const int cpus = CpusAvailable();
    std::fprintf(stderr, "registration latency: %d registrations or %d ms per row, %d CPUs...\n",
                 registrations, rowMs, cpus);
    const int64_t started = NowNs();
    std::vector<RowResult> results;
    {
        Bench bench(registrations, rowMs);
        for (const Scenario& s : scenarios)
            results.push_back(bench.Run(s));
    }
    const double seconds = static_cast<double>(NowNs() - started) / 1e9;

    std::printf(
        "| slot | reporters | registrations | registration (µs): median / p99 / max | (a) until "
        "the replaced callable's last return | (b) until the last report that called it "
        "returned | (c) the rest | waited for a call | reports/s | callback calls/s | "
        "lines/report |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < results.size(); ++i) {
        const Scenario& s = scenarios[i];
        const RowResult& r = results[i];
        std::string reporters = std::to_string(s.reporters);
        if (s.target == Target::kOtherInstance) reporters += ", other instance";
        if (!s.logLines) reporters += ", no log lines";
        std::printf("| %s | %s | %zu | %s | %s | %s | %s | %.0f%% | %s | %s | %.1f |\n",
                    s.slot == Slot::kData ? "data" : "torch", reporters.c_str(), r.registrations,
                    Cell3(r.totalUs).c_str(), Cell2(r.untilCallReturnUs).c_str(),
                    Cell2(r.untilReportReturnUs).c_str(), Cell2(r.restUs).c_str(), r.waitedPercent,
                    Rate(r.reportsPerSecond).c_str(), Rate(r.callsPerSecond).c_str(),
                    r.linesPerReport);
    }
    std::printf(
        "\n(a), (b), (c): the registration's time in three, median / p99 in µs, from its start: "
        "(a) until the replaced callable's last call returned, (b) from there until the last "
        "report that called it returned, (c) from there until the registration returned. "
        "Waited for a call: the registrations during which a call of the replaced callable "
        "returned.\n");
    std::printf(
        "\n%d CPUs available; %.1f s in all. liblog formatted %lld DEBUG, %lld INFO and %lld "
        "ERROR lines into a logger that discards them.\n",
        cpus, seconds, static_cast<long long>(bench::LinesOfPriority(ANDROID_LOG_DEBUG)),
        static_cast<long long>(bench::LinesOfPriority(ANDROID_LOG_INFO)),
        static_cast<long long>(bench::LinesOfPriority(ANDROID_LOG_ERROR)));
    if (bench::LinesOfPriority(ANDROID_LOG_ERROR) != 0) {
        std::fprintf(stderr, "the library logged ERROR lines: a registration or report failed\n");
        return 1;
    }
    return 0;
}
