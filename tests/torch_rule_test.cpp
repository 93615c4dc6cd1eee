// The torch rule: a status is passed on when it differs from the one remembered, and every start
// and stop clears the memory, in their order: a report in flight on another thread cannot undo a
// start's clear, and a status reported during a slow stop is remembered after it. Each scenario
// runs in a fresh child process under a watchdog.

#include <android/log.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/build_kind.h"
#include "support/child_process.h"
#include "support/fake_camera_stack.h"
#include "support/log_capture.h"
#include "support/manager_peer.h"
#include "support/scenario.h"
#include "support/scenario_stack.h"
#include "support/scenario_threads.h"
#include "support/thread_lines.h"
#include "support/trial.h"
#include "support/wait.h"

namespace {

using namespace scenario;
using namespace scenario::stack;

// --- Reports, polls and stops done whole ---------------------------------------------------------

// A report in flight on another thread cannot undo the clear of a link start: the first status
// reported after the start reaches the callback (here a refused start, which clears as well).
TEST(WholeOperations, FirstTorchReportAfterAStartIsPassedOnWhateverOthersReport) {
    const ChildResult r = QuietScenario("torch memory against a reporter", [] {
        CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
        static std::atomic<int> phase{0};
        static std::atomic<int> lastCallPhase{-1};
        server->RegisterTorchModeStatusCb([](int*) { lastCallPhase = phase.load(); });
        std::atomic<bool> done{false};
        std::thread other([&] {
            int one = 1;
            while (!done)
                server->ReportTorchModeStatus(&one);
        });
        int missed = 0;
        for (int i = 1; i <= 100000; ++i) {
            int one = 1;
            server->ReportTorchModeStatus(&one);
            phase = i;
            server->StartColorSensorNCSLink(kSupportedLinkType);  // no table: refused, cleared
            server->ReportTorchModeStatus(&one);
            if (lastCallPhase.load() != i) ++missed;
        }
        done = true;
        other.join();
        if (missed != 0) std::fprintf(stderr, "%d first reports after a start dropped\n", missed);
        return missed == 0 ? 0 : 10;
    });
    EXPECT_TRUE(r.Passed()) << r;
}

// --- The torch memory: cleared by every start and stop, in their order -------------------------

// A status reported while a stop is under way (its disableLink slow) came after that stop's
// clear: it is remembered, and the same status reported after the stop is not passed on again.
TEST(TorchMemory, StatusReportedDuringASlowStopIsRememberedAfterIt) {
    const ChildResult r = Scenario("torch report during a slow stop", [] {
        static Gate disabling;
        static std::atomic<int> calls{0};
        stack::onDisable = [] { disabling.Arrive(); };
        CamCustomCfgServer* const server = Wired();
        server->RegisterColorSensorDataCb([](void*) {});
        server->RegisterTorchModeStatusCb([](int*) { ++calls; });
        server->StartColorSensorNCSLink(kSupportedLinkType);
        if (!WaitUntil([] { return stack::getDataCalls.load() >= 1; })) return Fail(10, "no poll");
        Worker stopper([server] { server->StopColorSensorNCSLink(); });
        if (!disabling.Arrived()) return Fail(11, "the stop did not disable the link");
        Report(server, 1);
        disabling.Open();
        if (!stopper.Returns()) return Fail(12, "the stop did not return");
        Report(server, 1);
        if (calls != 1) return Fail(13, "the status was passed on again after the stop");
        Report(server, 2);
        return calls == 2 ? 0 : Fail(14, "a new status was not passed on");
    });
    EXPECT_TRUE(r.Passed()) << r;
}

}  // namespace
