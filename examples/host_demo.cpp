// Plays the host process: hands the library a simulated camera stack, follows the host's order of
// use, prints each sample and each torch status it receives on stdout, and a summary at the end.
// The library's own log lines go to stderr through the log layer.

#include <android/log.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CamCustomCfgServer.h"
#include "ColorSensorTypes.h"
#include "simulated_camera_stack.h"
#include "support/android_logger.h"

namespace {

struct Options {
    int seconds = 2;
    std::vector<int> torch;
    int failEvery = 0;
    int linkType = kSupportedLinkType;
    bool quiet = false;
};

const char kUsage[] =
    "usage: camcfg_host_demo [--seconds N] [--torch LIST] [--fail-every N] [--link-type T]"
    " [--quiet] [--help]\n"
    "  --seconds N     how long the link stays on (default 2)\n"
    "  --torch LIST    torch statuses to report, spread over the run, e.g. 0,0,1,1,0\n"
    "  --fail-every N  make every N-th fetch of the simulated sensor fail\n"
    "  --link-type T   link type to start (default 1, the only one that fetches)\n"
    "  --quiet         no library log lines on stderr\n";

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
    std::string list(text);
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

// Returns 0 to run, 1 after --help, 2 on a bad option (with its one-line error printed).
int ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        }
        if (arg == "--quiet") {
            options->quiet = true;
            continue;
        }
        if (arg == "--seconds") {
            ok = ParseInt(value, 0, 3600, &options->seconds);
        } else if (arg == "--torch") {
            ok = ParseList(value, &options->torch);
        } else if (arg == "--fail-every") {
            ok = ParseInt(value, 1, INT32_MAX, &options->failEvery);
        } else if (arg == "--link-type") {
            ok = ParseInt(value, INT32_MIN, INT32_MAX, &options->linkType);
        } else {
            std::fprintf(stderr, "camcfg_host_demo: unknown option '%s' (try --help)\n",
                         arg.c_str());
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "camcfg_host_demo: bad or missing value for %s: '%s'\n",
                         arg.c_str(), value != nullptr ? value : "");
            return 2;
        }
        ++i;
    }
    return 0;
}

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed != 0) return parsed == 1 ? 0 : 2;
    // The library's lines go to stderr through liblog's own stderr logger, DEBUG lines included
    // (the polling thread's first and last); --quiet drops them after formatting.
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    if (options.quiet) android_logger::Install(&android_logger::DiscardLine);
    demo::SetFailEvery(options.failEvery);

    const Clock::time_point begin = Clock::now();
    auto msSinceStart = [begin] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
    };
    std::atomic<int> samples{0};
    std::atomic<int> torchPassedOn{0};

    // The host's order of use.
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = demo::SimulatedColorSensorEntry();
    server->Init();
    server->RegisterColorSensorDataCb([&](void* data) {
        const auto* sample = static_cast<const ColorSensorSample*>(data);
        const int index = ++samples;
        std::printf("sample %d at %lld ms: primary=%llu secondary=%u\n", index, msSinceStart(),
                    static_cast<unsigned long long>(sample->primary), sample->secondary);
        std::fflush(stdout);
    });
    server->RegisterTorchModeStatusCb([&](int* status) {
        ++torchPassedOn;
        std::printf("torch status %d passed on at %lld ms\n", *status, msSinceStart());
        std::fflush(stdout);
    });
    server->StartColorSensorNCSLink(options.linkType);

    // Torch reports spread evenly over the run.
    const auto run = std::chrono::milliseconds(1000LL * options.seconds);
    const size_t reports = options.torch.size();
    for (size_t i = 0; i < reports; ++i) {
        std::this_thread::sleep_until(begin + run * static_cast<long>(i + 1) /
                                                  static_cast<long>(reports + 1));
        int status = options.torch[i];
        server->ReportTorchModeStatus(&status);
    }
    std::this_thread::sleep_until(begin + run);

    server->StopColorSensorNCSLink();
    server->UnInit();
    std::printf("summary: %d samples received, %d fetch failures, %d torch statuses passed on\n",
                samples.load(), demo::FailedFetches(), torchPassedOn.load());
    return 0;
}
