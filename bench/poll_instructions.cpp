// One poll's cost in instructions, for tools/count-poll-instructions.sh to measure under
// callgrind: runs a link for a number of polls in one of three forms and prints how many polls it
// made. The script collects only inside the polling thread's body (the floor's loop, the
// manager's Run) and runs each form twice with different poll counts: the difference divided by
// the difference in polls is one whole loop round (the poll, its wait, the wake), without the
// thread's start and end, whatever the machine is doing meanwhile.
//   floor    the leanest loop's poll: a sample on the stack, the fetch, a std::function call
//   manager  the manager's poll, with a client that counts (CamColorSensorManager alone)
//   server   the manager's poll through the server to a data callback that counts, with liblog
//            formatting the server's two lines per sample (as in the latency table)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "bench_support.h"

namespace {

std::atomic<int> g_samples{0};

void Count(void*) {
    g_samples.fetch_add(1, std::memory_order_relaxed);
}

// The floor's poll, kept out of line so that the script can collect inside it alone.
__attribute__((noinline)) void FloorPoll(const std::function<void(void*)>& client) {
    ColorSensorSample sample;
    std::memset(&sample, 0, sizeof sample);
    if (bench::GetData(&sample.secondary, &sample.primary, 0) != 0) {
        sample.primary = 0;
        sample.secondary = 0;
    }
    if (client) client(&sample);
}

void WaitForSamples(int polls) {
    while (g_samples.load() < polls)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct FloorState {
    std::mutex mutex;
    std::condition_variable cond;
    bool exit = false;  // guarded by mutex
    std::function<void(void*)> client = &Count;
};

// The floor's polling thread body, out of line so that the script can collect inside it alone.
__attribute__((noinline)) void FloorLoop(FloorState& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    bench::Enable();
    while (!s.exit) {
        FloorPoll(s.client);
        s.cond.wait_for(lock, std::chrono::milliseconds(kEventLoopWaitMs));
    }
    bench::Disable();
}

void RunFloor(int polls) {
    FloorState state;
    std::mutex& mutex = state.mutex;
    std::condition_variable& cond = state.cond;
    bool& exit = state.exit;
    std::thread thread([&state] { FloorLoop(state); });
    WaitForSamples(polls);
    {
        std::lock_guard<std::mutex> lock(mutex);
        exit = true;
    }
    cond.notify_one();
    thread.join();
}

void RunManager(int polls) {
    CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
    manager->RegisterClient(&Count);
    manager->RegisterEntry(bench::EntryAddress());
    manager->EnableNCSLink(kSupportedLinkType);
    WaitForSamples(polls);
    manager->DisableNCSLink();
    manager->UnInit();
}

void RunServer(int polls) {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = bench::EntryAddress();
    server->Init();
    server->RegisterColorSensorDataCb(&Count);
    server->StartColorSensorNCSLink(kSupportedLinkType);
    WaitForSamples(polls);
    server->StopColorSensorNCSLink();
    server->UnInit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s floor|manager|server POLLS\n", argv[0]);
        return 2;
    }
    const int polls = std::atoi(argv[2]);
    bench::FormatLogLinesWithoutWriting();
    if (std::strcmp(argv[1], "floor") == 0) {
        RunFloor(polls);
    } else if (std::strcmp(argv[1], "manager") == 0) {
        RunManager(polls);
    } else if (std::strcmp(argv[1], "server") == 0) {
        RunServer(polls);
    } else {
        std::fprintf(stderr, "unknown form %s\n", argv[1]);
        return 2;
    }
    std::printf("polls: %d\n", g_samples.load());
    return 0;
}
