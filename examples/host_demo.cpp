// Plays the host process: hands the library a simulated camera stack, follows the host's order of
// use, prints each sample and each torch status it reports on stdout, and at the end a summary,
// the measured cadence of the samples and the count of the library's log lines. Those lines go to
// stderr through liblog's own logger with --log-lines, and are only counted otherwise. SIGINT and
// SIGTERM end the run early: the main thread stops the link as at the end of a full run.

#include <android/log.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "CamCustomCfgServer.h"
#include "ColorSensorTypes.h"
#include "host_demo_usage.h"
#include "library_log.h"
#include "simulated_camera_stack.h"

namespace {

constexpr long kMaxSeconds = 3600;
// The library polls every 350 ms.
constexpr double kPeriodMs = 350.0;

struct Options {
    int seconds = 2;
    std::vector<int> torch;
    int failEvery = 0;
    int linkType = kSupportedLinkType;
    bool logLines = false;
};

// getopt_long's values for the long options; above any character, so that a short option
// never clashes with them.
enum OptionId : int {
    kOptSeconds = 256,
    kOptTorch,
    kOptFailEvery,
    kOptLinkType,
    kOptLogLines,
    kOptQuiet,
    kOptHelp = 'h',
};

const option kLongOptions[] = {
    {"seconds", required_argument, nullptr, kOptSeconds},
    {"torch", required_argument, nullptr, kOptTorch},
    {"fail-every", required_argument, nullptr, kOptFailEvery},
    {"link-type", required_argument, nullptr, kOptLinkType},
    {"log-lines", no_argument, nullptr, kOptLogLines},
    {"quiet", no_argument, nullptr, kOptQuiet},
    {"help", no_argument, nullptr, kOptHelp},
    {nullptr, 0, nullptr, 0},
};

const option* FindOption(int id) {
    for (const option* o = kLongOptions; o->name != nullptr; ++o)
        if (o->val == id) return o;
    return nullptr;
}

bool ParseInt(const char* text, long min, long max, int* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *out = static_cast<int>(value);
    return true;
}

bool ParseList(const char* text, std::vector<int>* out) {
    if (text == nullptr || *text == '\0') return false;
    const std::string list(text);
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma - start);
        int value = 0;
        if (!ParseInt(item.c_str(), INT32_MIN, INT32_MAX, &value)) return false;
        out->push_back(value);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

int BadOption(const char* message, const char* what) {
    std::fprintf(stderr, "camcfg_host_demo: %s%s (try --help)\n", message, what);
    return 2;
}

int BadValue(const char* limits, const char* value) {
    std::fprintf(stderr, "camcfg_host_demo: %s, not '%s' (try --help)\n", limits, value);
    return 2;
}

// Returns 0 to run, 1 after --help, 2 on a bad option (with its one-line error printed).
int ParseOptions(int argc, char** argv, Options* options) {
    opterr = 0;  // the errors below name the limits
    // The leading ':' makes a missing value ':' rather than '?'.
    int id = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread starts
    while ((id = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
        const char* value = optarg != nullptr ? optarg : "";
        switch (id) {
            case kOptSeconds:
                if (!ParseInt(value, 0, kMaxSeconds, &options->seconds))
                    return BadValue("--seconds must be 0..3600", value);
                break;
            case kOptTorch:
                options->torch.clear();
                if (!ParseList(value, &options->torch))
                    return BadValue(
                        "--torch must be comma-separated integers -2147483648..2147483647, "
                        "e.g. 0,0,1,1,0",
                        value);
                break;
            case kOptFailEvery:
                if (!ParseInt(value, 1, INT32_MAX, &options->failEvery))
                    return BadValue("--fail-every must be 1..2147483647", value);
                break;
            case kOptLinkType:
                if (!ParseInt(value, INT32_MIN, INT32_MAX, &options->linkType))
                    return BadValue("--link-type must be -2147483648..2147483647", value);
                break;
            case kOptLogLines:
                options->logLines = true;
                break;
            case kOptQuiet:
                options->logLines = false;
                break;
            case kOptHelp:
                std::fputs(demo::kUsage, stdout);
                return 1;
            default: {
                // ':' or '?': a missing value, a value given to an option that takes none, or
                // an unknown option. glibc and bionic differ in which of the two they return
                // for a value after '=' on --quiet or --log-lines, so look at the option
                // instead.
                const option* known = optopt != 0 ? FindOption(optopt) : nullptr;
                if (known != nullptr) {
                    const std::string name = std::string("--") + known->name;
                    return BadOption(name.c_str(), known->has_arg == required_argument
                                                       ? " needs a value"
                                                       : " takes no value");
                }
                if (optopt != 0) {
                    const char shortName[] = {'\'', '-', static_cast<char>(optopt), '\'', '\0'};
                    return BadOption("unknown option ", shortName);
                }
                const std::string quoted = std::string("'") + argv[optind - 1] + "'";
                return BadOption("unknown option ", quoted.c_str());
            }
        }
    }
    if (optind < argc) {
        const std::string quoted = std::string("'") + argv[optind] + "'";
        return BadOption("unexpected argument ", quoted.c_str());
    }
    return 0;
}

using Clock = std::chrono::steady_clock;

const char* Plural(int n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

// "cadence: mean interval 350.1 ms (period 350 ms), standard deviation 0.3 ms, shortest 349.6 ms,
// longest 350.9 ms, over 8 intervals": the intervals between consecutive deliveries.
void PrintCadence(const std::vector<Clock::time_point>& deliveries) {
    if (deliveries.size() < 2) {
        std::printf("cadence: fewer than two samples, no interval to measure (period %.0f ms)\n",
                    kPeriodMs);
        return;
    }
    std::vector<double> intervals;
    for (size_t i = 1; i < deliveries.size(); ++i)
        intervals.push_back(
            std::chrono::duration<double, std::milli>(deliveries[i] - deliveries[i - 1]).count());
    double sum = 0;
    for (const double ms : intervals)
        sum += ms;
    const double mean = sum / static_cast<double>(intervals.size());
    double squares = 0;
    for (const double ms : intervals)
        squares += (ms - mean) * (ms - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(intervals.size()));
    const auto [shortest, longest] = std::minmax_element(intervals.begin(), intervals.end());
    std::printf(
        "cadence: mean interval %.1f ms (period %.0f ms), standard deviation %.1f ms, shortest "
        "%.1f ms, longest %.1f ms, over %zu %s\n",
        mean, kPeriodMs, deviation, *shortest, *longest, intervals.size(),
        intervals.size() == 1 ? "interval" : "intervals");
}

// The stop signals reach the main thread through a pipe: the handler writes the signal's number
// into it, the main thread waits on it between its steps and stops the link. Both are set before
// the handler is installed, and only the handler writes them afterwards.
int g_stopPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stopAsked = 0;

// Async-signal-safe: a flag, a write and, for a second signal, the default action.
void OnStopSignal(int signo) {
    if (g_stopAsked != 0) {
        // A second signal while the first one's stop is under way: end at once, as the
        // default action does (the signal is blocked until this handler returns).
        std::signal(signo, SIG_DFL);
        std::raise(signo);
        return;
    }
    g_stopAsked = 1;
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signo);
    // Nothing to do if the pipe refused the byte: it is full, so a stop is already on its way.
    [[maybe_unused]] const ssize_t written = ::write(g_stopPipe[1], &byte, 1);
    errno = savedErrno;
}

bool InstallStopSignals() {
    if (::pipe(g_stopPipe) != 0) return false;
    for (const int fd : g_stopPipe)
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
    // The handler must never block on the pipe.
    if (::fcntl(g_stopPipe[1], F_SETFL, O_NONBLOCK) != 0) return false;
    struct sigaction action = {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);  // one handler at a time
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;  // stdout writes go on undisturbed
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

const char* SignalName(int signo) {
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal";
}

// Waits until `deadline` or a stop signal, whichever comes first; returns the signal's number,
// or 0 at the deadline. poll's timeout runs on the monotonic clock.
int WaitForStopUntil(Clock::time_point deadline) {
    for (;;) {
        const Clock::duration left = deadline - Clock::now();
        int timeoutMs = 0;
        if (left > Clock::duration::zero()) {
            // Rounded up, so that the wait never ends before the deadline.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        pollfd stop = {g_stopPipe[0], POLLIN, 0};
        const int ready = ::poll(&stop, 1, timeoutMs);
        if (ready > 0) {
            unsigned char signo = 0;
            if (::read(g_stopPipe[0], &signo, 1) == 1) return signo;
        } else if (ready == 0 && Clock::now() >= deadline) {
            return 0;
        }
        // Interrupted (the handler's byte is then waiting in the pipe) or woken early: again.
    }
}

}  // namespace

int main(int argc, char** argv) {
    // One line at a time, from two threads (samples on the polling thread, the rest on this one).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed != 0) return parsed == 1 ? 0 : 2;
    if (!InstallStopSignals()) {
        std::perror("camcfg_host_demo: signal set-up");
        return 1;
    }
    // Every library line is counted, DEBUG lines included (the polling thread's first and last);
    // with --log-lines each goes on to liblog's own stderr logger.
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    demo::CountLibraryLines(options.logLines);
    demo::SetFailEvery(options.failEvery);

    const Clock::time_point begin = Clock::now();
    auto msSinceStart = [begin] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
    };
    std::atomic<int> samples{0};
    std::atomic<int> torchPassedOn{0};
    std::mutex deliveriesMutex;
    std::vector<Clock::time_point> deliveries;  // when each sample reached the callback

    // The host's order of use.
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = demo::SimulatedColorSensorEntry();
    server->Init();
    server->RegisterColorSensorDataCb([&](void* data) {
        const Clock::time_point now = Clock::now();
        {
            const std::lock_guard<std::mutex> lock(deliveriesMutex);
            deliveries.push_back(now);
        }
        const auto* sample = static_cast<const ColorSensorSample*>(data);
        const int index = ++samples;
        std::printf("sample %d at %lld ms: primary=%llu secondary=%u%s\n", index, msSinceStart(),
                    static_cast<unsigned long long>(sample->primary), sample->secondary,
                    demo::LastFetchFailed() ? " (fetch failed)" : "");
    });
    server->RegisterTorchModeStatusCb([&](int* status) {
        ++torchPassedOn;
        std::printf("torch status %d passed on at %lld ms\n", *status, msSinceStart());
    });

    // The polling thread inherits this thread's signal mask: with the stop signals blocked
    // while it is created, they reach only this thread, which does the stopping.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
    server->StartColorSensorNCSLink(options.linkType);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (options.linkType != kSupportedLinkType) {
        std::printf(
            "link type %d is not supported: the library fetches no samples (it logs an ERROR "
            "line each poll)\n",
            options.linkType);
    }

    // Torch reports spread evenly over the run; a stop signal ends the run at once.
    const auto run = std::chrono::milliseconds(1000LL * options.seconds);
    const size_t reports = options.torch.size();
    int torchReported = 0;
    int stopSignal = 0;
    for (size_t i = 0; i < reports; ++i) {
        stopSignal = WaitForStopUntil(begin + run * static_cast<long>(i + 1) /
                                                  static_cast<long>(reports + 1));
        if (stopSignal != 0) break;
        int status = options.torch[i];
        const int passedBefore = torchPassedOn.load();
        server->ReportTorchModeStatus(&status);  // the callback, if called, runs on this thread
        ++torchReported;
        if (torchPassedOn.load() == passedBefore)
            std::printf("torch status %d dropped as unchanged at %lld ms\n", options.torch[i],
                        msSinceStart());
    }
    if (stopSignal == 0) stopSignal = WaitForStopUntil(begin + run);
    if (stopSignal != 0)
        std::printf("%s received at %lld ms: stopping the link\n", SignalName(stopSignal),
                    msSinceStart());

    server->StopColorSensorNCSLink();
    server->UnInit();
    const int received = samples.load();
    const int failures = demo::FailedFetches();
    const int passedOn = torchPassedOn.load();
    const int dropped = torchReported - passedOn;
    std::printf(
        "summary: %d %s received, %d %s, %d %s reported, %d passed on, %d dropped as "
        "unchanged\n",
        received, Plural(received, "sample", "samples"), failures,
        Plural(failures, "fetch failure", "fetch failures"), torchReported,
        Plural(torchReported, "torch status", "torch statuses"), passedOn, dropped);
    {
        const std::lock_guard<std::mutex> lock(deliveriesMutex);
        PrintCadence(deliveries);
    }
    const int lines = demo::LibraryLines();
    if (options.logLines) {
        std::printf("library log: %d %s, on stderr\n", lines, Plural(lines, "line", "lines"));
    } else {
        std::printf("library log: %d %s, not shown (--log-lines writes them to stderr)\n", lines,
                    Plural(lines, "line", "lines"));
    }
    return 0;
}
