// The fixture the server's tests share: the server with the fake camera stack's entry function
// assigned (Init is the test's to call), a log record started empty, and a sample sink. The link
// is torn down before the test's objects go.
#pragma once

#include <gtest/gtest.h>

#include "CamCustomCfgServer.h"
#include "support/fake_camera_stack.h"
#include "support/log_capture.h"
#include "support/manager_peer.h"
#include "support/sample_sink.h"
#include "support/wait.h"

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CamColorSensorManagerTestPeer::Manager();
        server = CamCustomCfgServer::GetInstance();
        server->m_colorSensorEntryFunc = FakeCameraStack::EntryAddress();
        log.Clear();
    }

    void TearDown() override { server->UnInit(); }

    // Init, and the sample sink registered as the data callback.
    void Connect() {
        server->Init();
        server->RegisterColorSensorDataCb(samples.Callback());
    }

    bool WaitForSamples(size_t n) {
        return WaitUntil([&] { return samples.Size() >= n; });
    }

    LogCapture log;
    FakeCameraStack& fake = FakeCameraStack::Get();
    SampleSink samples;
    CamCustomCfgServer* server = nullptr;
};
