// Micro-benchmarks of the host-facing operations, logging included (formatted, not written).

#include <benchmark/benchmark.h>

#include "CamCustomCfgServer.h"
#include "bench_support.h"

namespace {

// Sets the shared server up on the first call and returns the same pointer afterwards, so each
// benchmark can call it before its timed loop and no set-up cost falls inside one. The static's
// initializer runs once: the discarding logger goes in first, so that lines logged during Init are
// not written, and the entry address is stored before Init, the order the other host programs
// keep.
CamCustomCfgServer* Server() {
    static CamCustomCfgServer* const server = [] {
        bench::FormatLogLinesWithoutWriting();
        CamCustomCfgServer* s = CamCustomCfgServer::GetInstance();
        s->m_colorSensorEntryFunc = bench::EntryAddress();
        s->Init();
        return s;
    }();
    return server;
}

// The benchmarks below register callbacks that capture their own locals by reference; once a
// run is over those locals are gone, so a teardown leaves callbacks that capture nothing.
void RegisterNoOpCallbacks(const benchmark::State&) {
    CamCustomCfgServer* server = Server();
    server->RegisterTorchModeStatusCb([](int*) {});
    server->RegisterColorSensorDataCb([](void*) {});
}

void BM_ReportTorchModeStatus_Same(benchmark::State& state) {
    CamCustomCfgServer* server = Server();
    int calls = 0;
    server->RegisterTorchModeStatusCb([&](int*) { ++calls; });
    int status = 1;
    // Primes the server with 1 outside the timed loop, so that the timed reports repeat a known
    // status and take the dropped-as-unchanged path.
    server->ReportTorchModeStatus(&status);
    for (auto _ : state) {
        server->ReportTorchModeStatus(&status);
    }
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_ReportTorchModeStatus_Same)->Teardown(RegisterNoOpCallbacks);

void BM_ReportTorchModeStatus_Changed(benchmark::State& state) {
    CamCustomCfgServer* server = Server();
    int calls = 0;
    server->RegisterTorchModeStatusCb([&](int*) { ++calls; });
    int status = 0;
    for (auto _ : state) {
        // Flips between 1 and 0 (0^1=1, 1^1=0), so consecutive reports within a run always differ;
        // only the first can equal a status left by an earlier run.
        status ^= 1;
        server->ReportTorchModeStatus(&status);
    }
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_ReportTorchModeStatus_Changed)->Teardown(RegisterNoOpCallbacks);

void BM_ReportColorSensorData(benchmark::State& state) {
    CamCustomCfgServer* server = Server();
    uint64_t sum = 0;
    server->RegisterColorSensorDataCb(
        [&](void* data) { sum += static_cast<ColorSensorSample*>(data)->primary; });
    ColorSensorSample sample{1200, 5000};
    for (auto _ : state) {
        server->ReportColorSensorData(&sample);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ReportColorSensorData)->Teardown(RegisterNoOpCallbacks);

void BM_RegisterTorchModeStatusCb(benchmark::State& state) {
    CamCustomCfgServer* server = Server();
    for (auto _ : state) {
        // Captures nothing, so no teardown is needed here.
        server->RegisterTorchModeStatusCb([](int*) {});
    }
}
BENCHMARK(BM_RegisterTorchModeStatusCb);

// Start, first poll (usually), stop and join: thread creation dominates.
void BM_LinkStartStop(benchmark::State& state) {
    CamCustomCfgServer* server = Server();
    server->RegisterColorSensorDataCb([](void*) {});
    for (auto _ : state) {
        server->StartColorSensorNCSLink(kSupportedLinkType);
        server->StopColorSensorNCSLink();
    }
}
// Wall-clock time is used because the polling thread's work and the wait to join it are missing
// from the calling thread's CPU time.
BENCHMARK(BM_LinkStartStop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
