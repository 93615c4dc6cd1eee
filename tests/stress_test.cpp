// Many host threads drive the server at once while the link polls. A watchdog turns a hang into
// a failure; the fake camera stack and the callbacks check the invariants as they go.
//
// CAMCFG_STRESS_SECONDS sets how long it runs (default 2).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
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
constexpr int kMaxCallables = 1 << 18;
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
    std::atomic<int> doubleEnable{0};
    std::atomic<int> disableWithoutEnable{0};
    std::atomic<int> deliveryOutsideLink{0};
    std::atomic<int> lateCalls{0};
    std::atomic<int> samples{0};
    std::atomic<int> torchCalls{0};
    std::atomic<int> nextCallable{0};
    std::unique_ptr<std::atomic<bool>[]> destroyed { new std::atomic<bool>[ kMaxCallables ]() };
};

Checks& TheChecks() {
    static Checks* checks = new Checks;
    return *checks;
}

// Marks its callable destroyed when the last copy goes, which is when the slot lets it go.
struct Life {
    explicit Life(int id) : id(id) {}
    ~Life() { TheChecks().destroyed[id] = true; }
    Life(const Life&) = delete;
    Life& operator=(const Life&) = delete;
    const int id;
};

// A call of a callable whose replacement already returned (or that is destroyed while it runs)
// is a late call.
template <typename Body>
void CheckedCall(const Life& life, Body body) {
    Checks& checks = TheChecks();
    if (checks.destroyed[life.id]) checks.lateCalls++;
    body();
    if (checks.destroyed[life.id]) checks.lateCalls++;
}

std::function<void(void*)> NewDataCallback() {
    Checks& checks = TheChecks();
    const int id = checks.nextCallable++ % kMaxCallables;
    auto life = std::make_shared<Life>(id);
    return [life](void*) {
        CheckedCall(*life, [] {
            Checks& c = TheChecks();
            if (!c.linked) c.deliveryOutsideLink++;
            c.samples++;
        });
    };
}

std::function<void(int*)> NewTorchCallback() {
    Checks& checks = TheChecks();
    const int id = checks.nextCallable++ % kMaxCallables;
    auto life = std::make_shared<Life>(id);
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
    LogCapture log;  // keeps stderr quiet; the lines are not checked here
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

    EXPECT_FALSE(CamColorSensorManagerTestPeer::IsRunning());
    EXPECT_FALSE(checks.linked);
    EXPECT_EQ(checks.doubleEnable, 0) << "two polling threads at once";
    EXPECT_EQ(checks.disableWithoutEnable, 0);
    EXPECT_EQ(fake.enableCalls, fake.disableCalls);
    EXPECT_EQ(fake.overlappingCalls, 0);
    EXPECT_EQ(checks.deliveryOutsideLink, 0);
    EXPECT_EQ(checks.lateCalls, 0) << "a replaced callable was called";
    EXPECT_LT(checks.nextCallable, kMaxCallables);
    // The run did exercise what it claims to.
    EXPECT_GT(fake.enableCalls, 1);
    EXPECT_GT(checks.samples, 0);
    EXPECT_GT(checks.torchCalls, 0);
}

}  // namespace
