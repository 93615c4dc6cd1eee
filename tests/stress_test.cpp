// Many host threads drive the server at once while the link polls. A watchdog turns a hang into
// a failure; the fake camera stack and the callbacks check the invariants as they go.
//
// CAMCFG_STRESS_SECONDS sets how long it runs (default 2). A long run checks what a short one
// does, in memory that does not grow with its length.

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CamCustomCfgServer.h"
#include "support/fake_camera_stack.h"
#include "support/log_capture.h"
#include "support/manager_peer.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHostThreads = 8;
// Records of callables, reused in turn once their callable is gone: far more than are ever alive
// at once (two registered, one in the making per host thread).
constexpr size_t kCallableRecords = size_t{1} << 16;
constexpr auto kHangBound = 15s;

int StressSeconds() {
    const char* text = std::getenv("CAMCFG_STRESS_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 2;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// What every thread and callback reports into. Never destroyed: callables registered with the
// process-wide server may outlive the test body.
struct Checks {
    std::atomic<bool> linked{false};
    std::atomic<int64_t> doubleEnable{0};
    std::atomic<int64_t> disableWithoutEnable{0};
    std::atomic<int64_t> deliveryOutsideLink{0};
    std::atomic<int64_t> lateCalls{0};
    std::atomic<int64_t> samples{0};
    std::atomic<int64_t> torchCalls{0};
    std::atomic<int64_t> callables{0};
    // Every record was busy when a callable was made (the records are too few).
    std::atomic<int64_t> noFreeRecord{0};
    std::atomic<int64_t> errorLines{0};
    std::mutex errorMutex;
    std::string firstError;  // guarded by errorMutex

    // One record per living callable: 2 * generation while it lives, 2 * generation + 1 once it is
    // destroyed, 0 never used. A record is handed out again only after its callable is destroyed,
    // and a call compares the whole value, so a newer callable in the same record is never taken
    // for a destroyed one, however long the run.
    std::unique_ptr<std::atomic<uint64_t>[]> records {
        new std::atomic<uint64_t>[ kCallableRecords ]()
    };
    std::atomic<uint64_t> nextRecord{0};
    std::atomic<uint64_t> nextGeneration{1};
};

Checks& TheChecks() {
    static Checks* checks = new Checks;
    return *checks;
}

// Marks its record destroyed when the last copy of its callable goes, which is when the slot lets
// it go.
class Life {
public:
    Life() : m_generation(TheChecks().nextGeneration++) {
        Checks& checks = TheChecks();
        checks.callables++;
        for (size_t probe = 0; probe < kCallableRecords; ++probe) {
            const size_t index = checks.nextRecord++ % kCallableRecords;
            uint64_t seen = checks.records[index].load();
            if ((seen == 0 || seen % 2 == 1) &&
                checks.records[index].compare_exchange_strong(seen, Alive())) {
                m_record = &checks.records[index];
                return;
            }
        }
        checks.noFreeRecord++;
    }
    ~Life() {
        if (m_record != nullptr) m_record->store(Alive() + 1);
    }
    Life(const Life&) = delete;
    Life& operator=(const Life&) = delete;

    bool Destroyed() const { return m_record != nullptr && m_record->load() == Alive() + 1; }

private:
    uint64_t Alive() const { return 2 * m_generation; }

    const uint64_t m_generation;
    std::atomic<uint64_t>* m_record = nullptr;
};

// A call of a callable whose replacement already returned (or that is destroyed while it runs)
// is a late call.
template <typename Body>
void CheckedCall(const Life& life, Body body) {
    Checks& checks = TheChecks();
    if (life.Destroyed()) checks.lateCalls++;
    body();
    if (life.Destroyed()) checks.lateCalls++;
}

std::function<void(void*)> NewDataCallback() {
    auto life = std::make_shared<Life>();
    return [life](void*) {
        CheckedCall(*life, [] {
            Checks& c = TheChecks();
            if (!c.linked) c.deliveryOutsideLink++;
            c.samples++;
        });
    };
}

std::function<void(int*)> NewTorchCallback() {
    auto life = std::make_shared<Life>();
    return [life](int*) { CheckedCall(*life, [] { TheChecks().torchCalls++; }); };
}

// One in-flight call per thread, for the watchdog.
struct InFlight {
    std::atomic<int64_t> sinceNs{0};
    std::atomic<const char*> op{nullptr};
};

class Watched {
public:
    Watched(InFlight& slot, const char* op) : m_slot(slot) {
        m_slot.op = op;
        m_slot.sinceNs = NowNs();
    }
    ~Watched() { m_slot.sinceNs = 0; }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

private:
    InFlight& m_slot;
};

TEST(Stress, HostThreadsRacingEveryOperationNeverHangOrBreakTheInvariants) {
    // Lines are counted, not kept, so that a long run records in bounded memory (and stderr stays
    // quiet). Nothing here misuses the library: an ERROR line is a failure.
    LogCapture log;
    LogCapture::SetKeepLines(false);
    LogCapture::SetHook([](const LogLine& line) {
        if (line.prio != ANDROID_LOG_ERROR) return;
        Checks& c = TheChecks();
        if (c.errorLines++ != 0) return;
        std::lock_guard<std::mutex> lock(c.errorMutex);
        c.firstError = line.tag + ": " + line.text;
    });
    Checks& checks = TheChecks();
    FakeCameraStack& fake = FakeCameraStack::Get();
    fake.OnEnable([&] {
        if (checks.linked.exchange(true)) checks.doubleEnable++;
    });
    fake.OnDisable([&] {
        if (!checks.linked.exchange(false)) checks.disableWithoutEnable++;
    });

    CamCustomCfgServer* server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = FakeCameraStack::EntryAddress();
    server->Init();
    server->RegisterColorSensorDataCb(NewDataCallback());
    server->RegisterTorchModeStatusCb(NewTorchCallback());
    server->StartColorSensorNCSLink(kSupportedLinkType);

    std::vector<InFlight> inFlight(kHostThreads);
    std::atomic<bool> stop{false};
    const std::chrono::milliseconds hangBound = ScaledBound(kHangBound);
    std::thread watchdog([&] {
        while (!stop) {
            for (int t = 0; t < kHostThreads; ++t) {
                const int64_t since = inFlight[t].sinceNs;
                if (since != 0 && NowNs() - since > std::chrono::nanoseconds(hangBound).count()) {
                    std::fprintf(
                        stderr, "watchdog: %s on host thread %d has not returned in %lldms\n",
                        inFlight[t].op.load(), t, static_cast<long long>(hangBound.count()));
                    std::abort();
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            InFlight& slot = inFlight[t];
            while (!stop) {
                const int choice = static_cast<int>(random() % (t == 0 ? 7 : 6));
                switch (choice) {
                    case 0: {
                        const Watched w(slot, "StartColorSensorNCSLink");
                        server->StartColorSensorNCSLink(kSupportedLinkType);
                        break;
                    }
                    case 1: {
                        const Watched w(slot, "StopColorSensorNCSLink");
                        server->StopColorSensorNCSLink();
                        break;
                    }
                    case 2:
                    case 3: {
                        int status = static_cast<int>(random() % 3) - 1;
                        const Watched w(slot, "ReportTorchModeStatus");
                        server->ReportTorchModeStatus(&status);
                        break;
                    }
                    case 4: {
                        auto cb = NewDataCallback();
                        const Watched w(slot, "RegisterColorSensorDataCb");
                        server->RegisterColorSensorDataCb(std::move(cb));
                        break;
                    }
                    case 5: {
                        auto cb = NewTorchCallback();
                        const Watched w(slot, "RegisterTorchModeStatusCb");
                        server->RegisterTorchModeStatusCb(std::move(cb));
                        break;
                    }
                    default: {
                        const Watched w(slot, "UnInit then Init");
                        server->UnInit();
                        server->Init();
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            }
        });
    }

    std::this_thread::sleep_for(std::chrono::seconds(StressSeconds()));
    stop = true;
    for (std::thread& host : hosts)
        host.join();
    watchdog.join();
    server->StopColorSensorNCSLink();
    server->UnInit();
    LogCapture::SetHook(nullptr);
    std::printf("stress: %d s, %d links, %lld samples, %lld torch calls, %lld callables\n",
                StressSeconds(), fake.enableCalls.load(),
                static_cast<long long>(checks.samples.load()),
                static_cast<long long>(checks.torchCalls.load()),
                static_cast<long long>(checks.callables.load()));

    EXPECT_FALSE(CamColorSensorManagerTestPeer::IsRunning());
    EXPECT_FALSE(checks.linked);
    EXPECT_EQ(checks.doubleEnable, 0) << "two polling threads at once";
    EXPECT_EQ(checks.disableWithoutEnable, 0);
    EXPECT_EQ(fake.enableCalls, fake.disableCalls);
    EXPECT_EQ(fake.overlappingCalls, 0);
    EXPECT_EQ(checks.deliveryOutsideLink, 0);
    EXPECT_EQ(checks.lateCalls, 0) << "a replaced callable was called";
    EXPECT_EQ(checks.noFreeRecord, 0) << "more callables alive at once than records";
    // Every polling thread wrote its first and last line, and every sample crossed the server.
    EXPECT_EQ(log.Count("Run: enter"), fake.enableCalls);
    EXPECT_EQ(log.Count("Run:  exit Run"), fake.enableCalls);
    EXPECT_EQ(log.Count("ReportColorSensorData: enter"), checks.samples);
    EXPECT_EQ(log.Count("ReportColorSensorData: leav"), checks.samples);
    {
        std::lock_guard<std::mutex> lock(checks.errorMutex);
        EXPECT_EQ(checks.errorLines, 0) << "first: " << checks.firstError;
    }
    // The run did exercise what it claims to.
    EXPECT_GT(fake.enableCalls, 1);
    EXPECT_GT(checks.samples, 0);
    EXPECT_GT(checks.torchCalls, 0);
}

}  // namespace
