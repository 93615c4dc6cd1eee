// Seeded random sequences of API calls, each step checked against the documented states as the
// test keeps them: the manager's table, client and polling thread, and the server's torch memory
// and callback slots. Each sequence runs in a fresh child process, so it starts from the
// singletons' first state and replays alone: CAMCFG_CALL_SEQUENCE_SEED=<seed> runs that one
// sequence.
//
// Only what does not depend on timing is compared: torch deliveries, enableLink/disableLink
// counts once the thread is known to have started or ended, whether a thread runs, and the ERROR
// lines of refused operations.

#include <android/log.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CamCustomCfgServer.h"
#include "support/child_process.h"
#include "support/fake_camera_stack.h"
#include "support/log_capture.h"
#include "support/manager_peer.h"
#include "support/wait.h"

using Peer = CamColorSensorManagerTestPeer;

namespace {

constexpr int kSequences = 300;
constexpr int kStepsPerSequence = 40;

// The documented state, as the host can know it.
struct DocumentedState {
    Slots table;           // the manager's table (never cleared)
    bool client = false;   // the manager has the server's adapter
    bool running = false;  // a polling thread runs
    int torchMemory = kNoTorchModeStatus;
    int torchCb = 0;   // id of the registered torch callable, 0 = none
    int dataCb = 0;    // id of the registered data callable, 0 = none
    int enables = 0;   // enableLink calls so far
    int disables = 0;  // disableLink calls so far
    std::vector<std::pair<int, int>> torchDeliveries;  // (callable id, status)
    int enableRefusals = 0;
    int disableRefusals = 0;
    int entryRefusals = 0;
    int emptyDataCallables = 0;
    int emptyTorchCallables = 0;
};

// What the callables observed. Written on host threads and the polling thread.
struct Observed {
    std::vector<std::pair<int, int>> torchDeliveries;  // host thread only
    std::atomic<int> dataToWrongCallable{0};
    std::atomic<int> deliveriesWithoutLink{0};
    std::atomic<int> retiredDataCbs{0};    // data callables with this id or lower were replaced
    std::atomic<bool> linkAllowed{false};  // a delivery may happen now
};

class Sequence {
public:
    explicit Sequence(unsigned seed) : m_random(seed) {}

    // Runs the sequence; returns an empty string or the first mismatch, with the steps so far.
    std::string Run() {
        m_server = CamCustomCfgServer::GetInstance();
        for (int step = 0; step < kStepsPerSequence; ++step) {
            const std::string did = Step();
            m_trace << step << ": " << did << "\n";
            const std::string mismatch = Compare();
            if (!mismatch.empty()) return m_trace.str() + "mismatch: " + mismatch;
        }
        m_server->UnInit();
        m_observed.linkAllowed = false;
        return "";
    }

private:
    int Pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }

    std::string Step() {
        switch (Pick(10)) {
            case 0:
                return DoInit();
            case 1:
                return DoUnInit();
            case 2:
                return DoStart();
            case 3:
                return DoStop();
            case 4:
                return DoRegisterData();
            case 5:
                return DoRegisterTorch();
            default:
                return DoReport();
        }
    }

    std::string DoInit() {
        // Which entry function the host hands over, and which slots it fills.
        const int kind = Pick(6);
        Slots fill = Slots::All();
        if (kind == 1) fill.Disable(false);
        if (kind == 2) fill.Enable(false);
        if (kind == 3) fill.GetData(false);
        const bool nullEntry = kind == 4;
        FakeCameraStack::Get().FillSlots(fill);
        m_server->m_colorSensorEntryFunc = nullEntry ? nullptr : FakeCameraStack::EntryAddress();

        m_expected.client = true;
        m_observed.linkAllowed = m_expected.running && m_expected.dataCb != 0;
        m_server->Init();
        if (nullEntry) {
            m_expected.entryRefusals++;
        } else {
            m_expected.table.enable |= fill.enable;
            m_expected.table.disable |= fill.disable;
            m_expected.table.getData |= fill.getData;
        }
        std::ostringstream s;
        s << "Init(entry " << (nullEntry ? "null" : "fills") << " enable=" << fill.enable
          << " disable=" << fill.disable << " getData=" << fill.getData << ")";
        return s.str();
    }

    std::string DoUnInit() {
        // A delivery may still be in progress until UnInit returns (it waits for it).
        m_server->UnInit();
        m_observed.linkAllowed = false;
        if (m_expected.running) {
            m_expected.running = false;
            if (m_expected.table.disable) m_expected.disables++;
        }
        m_expected.client = false;
        return "UnInit";
    }

    std::string DoStart() {
        const int type = Pick(4) == 0 ? 2 : kSupportedLinkType;
        m_expected.torchMemory = kNoTorchModeStatus;
        if (!m_expected.table.enable) {
            m_expected.enableRefusals++;
        } else if (!m_expected.running) {
            m_expected.running = true;
            m_expected.enables++;
        }
        m_observed.linkAllowed = m_expected.running && m_expected.client;
        m_server->StartColorSensorNCSLink(type);
        return "StartColorSensorNCSLink(" + std::to_string(type) + ")";
    }

    std::string DoStop() {
        m_expected.torchMemory = kNoTorchModeStatus;
        if (!m_expected.table.disable) {
            m_expected.disableRefusals++;
            m_server->StopColorSensorNCSLink();
        } else {
            m_server->StopColorSensorNCSLink();
            if (m_expected.running) {
                m_expected.running = false;
                m_expected.disables++;
            }
            m_observed.linkAllowed = false;
        }
        return "StopColorSensorNCSLink";
    }

    std::string DoRegisterData() {
        if (Pick(4) == 0) {
            m_server->RegisterColorSensorDataCb(nullptr);
            m_expected.emptyDataCallables++;
            return "RegisterColorSensorDataCb(empty)";
        }
        const int id = ++m_nextId;
        Observed* observed = &m_observed;
        m_server->RegisterColorSensorDataCb([observed, id](void*) {
            if (id <= observed->retiredDataCbs) observed->dataToWrongCallable++;
            if (!observed->linkAllowed) observed->deliveriesWithoutLink++;
        });
        m_observed.retiredDataCbs = id - 1;
        m_expected.dataCb = id;
        return "RegisterColorSensorDataCb(#" + std::to_string(id) + ")";
    }

    std::string DoRegisterTorch() {
        if (Pick(4) == 0) {
            m_server->RegisterTorchModeStatusCb(nullptr);
            m_expected.emptyTorchCallables++;
            return "RegisterTorchModeStatusCb(empty)";
        }
        const int id = ++m_nextId;
        Observed* observed = &m_observed;
        m_server->RegisterTorchModeStatusCb(
            [observed, id](int* status) { observed->torchDeliveries.emplace_back(id, *status); });
        m_expected.torchCb = id;
        return "RegisterTorchModeStatusCb(#" + std::to_string(id) + ")";
    }

    std::string DoReport() {
        if (Pick(8) == 0) {
            m_server->ReportTorchModeStatus(nullptr);
            return "ReportTorchModeStatus(null)";
        }
        int status = Pick(4) - 1;
        const int reported = status;
        if (m_expected.torchCb != 0 && reported != m_expected.torchMemory) {
            m_expected.torchDeliveries.emplace_back(m_expected.torchCb, reported);
        }
        m_expected.torchMemory = reported;
        m_server->ReportTorchModeStatus(&status);
        return "ReportTorchModeStatus(" + std::to_string(reported) + ")";
    }

    std::string Compare() {
        std::ostringstream why;
        FakeCameraStack& fake = FakeCameraStack::Get();
        if (Peer::IsRunning() != m_expected.running)
            why << "running=" << !m_expected.running << "; ";
        // A started thread runs enableLink soon; a stopped one has run disableLink already.
        if (!WaitUntil([&] { return fake.enableCalls == m_expected.enables; })) {
            why << "enableLink calls " << fake.enableCalls << " != " << m_expected.enables << "; ";
        }
        if (fake.disableCalls != m_expected.disables) {
            why << "disableLink calls " << fake.disableCalls << " != " << m_expected.disables
                << "; ";
        }
        if (m_observed.torchDeliveries != m_expected.torchDeliveries) why << "torch deliveries; ";
        if (m_observed.dataToWrongCallable != 0) why << "sample to a replaced callable; ";
        if (m_observed.deliveriesWithoutLink != 0) why << "sample outside a link; ";
        struct Expected {
            const char* tag;
            const char* text;
            int count;
        };
        const Expected lines[] = {
            {kManagerTag, "EnableNCSLink: m_camxColorSensorEntry null pointer!",
             m_expected.enableRefusals},
            {kManagerTag, "DisableNCSLink: m_camxColorSensorEntry null pointer!",
             m_expected.disableRefusals},
            {kManagerTag, "RegisterEntry: entry null pointer", m_expected.entryRefusals},
            {kServerTag, "RegisterColorSensorDataCb: invalid input func",
             m_expected.emptyDataCallables},
            {kServerTag, "RegisterTorchModeStatusCb: invalid input func",
             m_expected.emptyTorchCallables},
        };
        for (const Expected& line : lines) {
            const int seen = m_log.Count(ANDROID_LOG_ERROR, line.tag, line.text);
            if (seen != line.count) {
                why << "'" << line.text << "' " << seen << " != " << line.count << "; ";
            }
        }
        return why.str();
    }

    std::mt19937 m_random;
    CamCustomCfgServer* m_server = nullptr;
    LogCapture m_log;
    DocumentedState m_expected;
    Observed m_observed;
    int m_nextId = 0;
    std::ostringstream m_trace;
};

// Runs one sequence in a child process, under a watchdog; returns its report (empty when it
// matched).
std::string RunInChild(unsigned seed) {
    const camcfg_test::ChildResult r = camcfg_test::RunForked(
        [seed] {
            const std::string report = Sequence(seed).Run();
            const ssize_t written = ::write(STDOUT_FILENO, report.data(), report.size());
            return written == static_cast<ssize_t>(report.size()) ? 0 : 3;
        },
        camcfg_test::ChildOptions("the sequence of seed " + std::to_string(seed))
            .Timeout(std::chrono::seconds(60))
            .StderrTo("/dev/null"));
    std::string report = r.out;
    if (!r.Passed()) {
        std::ostringstream why;
        why << "\nthe child did not end cleanly: " << r;
        report += why.str();
    }
    return report;
}

TEST(CallSequence, RandomSequencesMatchTheDocumentedStates) {
    std::vector<unsigned> seeds;
    if (const char* only = std::getenv("CAMCFG_CALL_SEQUENCE_SEED")) {
        seeds.push_back(static_cast<unsigned>(std::strtoul(only, nullptr, 10)));
    } else {
        for (unsigned s = 1; s <= kSequences; ++s)
            seeds.push_back(s * 7919U);
    }
    int failures = 0;
    for (const unsigned seed : seeds) {
        const std::string report = RunInChild(seed);
        if (!report.empty()) {
            ADD_FAILURE() << "seed " << seed << " (replay: CAMCFG_CALL_SEQUENCE_SEED=" << seed
                          << ")\n"
                          << report;
            if (++failures == 3) break;
        }
    }
}

}  // namespace
