// The smallest host: the README's walk through the library, with a camera stack of three lines.
// Built against an installed library (docs/building.md shows the commands); it turns the
// library's INFO and DEBUG lines down, prints what it received and exits 0 when samples came.
#include <android/log.h>

#include <CamCustomCfgServer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

int32_t EnableLink() {
    return 0;
}
int32_t DisableLink() {
    return 0;
}
int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t /*isFirstQuery*/) {
    *primary = 1200;
    *secondary = 5400;
    return 0;
}
int32_t CameraStackColorSensorEntry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &EnableLink;
    entry->disableLink = &DisableLink;
    entry->getData = &GetData;
    return 0;
}

}  // namespace

int main() {
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);  // INFO and DEBUG lines are dropped

    std::atomic<int> samples{0};
    std::atomic<int> torchChanges{0};
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = reinterpret_cast<void*>(&CameraStackColorSensorEntry);
    server->Init();  // wires the manager, calls the entry function
    server->RegisterColorSensorDataCb([&samples](void* data) {
        const auto* sample = static_cast<const ColorSensorSample*>(data);  // valid during the call
        if (sample->primary == 1200 && sample->secondary == 5400) {
            samples++;
        }
    });
    server->RegisterTorchModeStatusCb([&torchChanges](int* /*status*/) { torchChanges++; });

    server->StartColorSensorNCSLink(kSupportedLinkType);  // a sample every 350 ms from now on
    int status = 1;
    server->ReportTorchModeStatus(&status);  // passed on: it differs from the last
    server->ReportTorchModeStatus(&status);  // not passed on: the same again
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    server->StopColorSensorNCSLink();  // returns after the polling thread has ended
    server->UnInit();

    std::printf("minimal host: %d samples, %d torch status passed on\n", samples.load(),
                torchChanges.load());
    return samples >= 2 && torchChanges == 1 ? 0 : 1;
}
