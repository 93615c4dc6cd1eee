// Drives the installed library's server for about a second and expects to see samples.
#include <CamCustomCfgServer.h>

#include "trivial_camera_stack.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

// Polls a trivial camera stack through the server, checks each delivered sample against the
// stack's constants and reports the outcome as exit status.
int main() {
    std::atomic<int> samples{0};
    std::atomic<bool> right{true};
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    // Must come before Init, which registers the entry function held here.
    trivial_stack::AssignEntry(&server->m_colorSensorEntryFunc);
    server->Init();
    server->RegisterColorSensorDataCb([&](void* data) {
        const auto* sample = static_cast<const ColorSensorSample*>(data);
        if (sample->primary != trivial_stack::kPrimary ||
            sample->secondary != trivial_stack::kSecondary) {
            right = false;
        }
        samples++;
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Returns only after a delivery in progress ends, so the counters are settled when read below.
    server->StopColorSensorNCSLink();
    server->UnInit();
    std::printf("consumer: %d samples\n", samples.load());
    // A single sample, or one mismatch among many, exits with 1.
    return samples >= 2 && right ? 0 : 1;
}
