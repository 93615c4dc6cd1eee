// Drives the installed library's server for about a second and expects to see samples.
#include <CamCustomCfgServer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {
int32_t Enable() {
    return 0;
}
int32_t Disable() {
    return 0;
}
int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t) {
    *secondary = 7;
    *primary = 42;
    return 0;
}
int32_t Entry(void* table) {
    auto* entry = static_cast<ColorSensorEntry*>(table);
    entry->enableLink = &Enable;
    entry->disableLink = &Disable;
    entry->getData = &GetData;
    return 0;
}
}  // namespace

int main() {
    std::atomic<int> samples{0};
    std::atomic<bool> right{true};
    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    ColorSensorEntryFunc entry = &Entry;
    std::memcpy(&server->m_colorSensorEntryFunc, &entry, sizeof entry);
    server->Init();
    server->RegisterColorSensorDataCb([&](void* data) {
        const auto* sample = static_cast<const ColorSensorSample*>(data);
        if (sample->primary != 42 || sample->secondary != 7) right = false;
        samples++;
    });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server->StopColorSensorNCSLink();
    server->UnInit();
    std::printf("consumer: %d samples\n", samples.load());
    return samples >= 2 && right ? 0 : 1;
}
