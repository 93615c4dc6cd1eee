// Fixtures the suites share. Both tear the link down before the test's objects go, so that
// nothing polls into a destroyed sink.
#pragma once

#include <gtest/gtest.h>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/fake_camera_stack.h"
#include "support/log_capture.h"
#include "support/manager_peer.h"
#include "support/sample_sink.h"
#include "support/wait.h"

// What every link test has: the log record, the fake camera stack and a sample sink.
class LinkFixture : public ::testing::Test {
protected:
    bool WaitForSamples(size_t n) {
        return WaitUntil([&] { return samples.Size() >= n; });
    }

    LogCapture log;
    FakeCameraStack& fake = FakeCameraStack::Get();
    SampleSink samples;
};

// The manager alone, fetched before the log record starts empty.
class ManagerFixture : public LinkFixture {
protected:
    void SetUp() override {
        manager = &CamColorSensorManagerTestPeer::Manager();
        log.Clear();
    }

    void TearDown() override { manager->UnInit(); }

    // The sample sink as the client, then the fake camera stack's table.
    void Ready() {
        manager->RegisterClient(samples.Callback());
        manager->RegisterEntry(FakeCameraStack::EntryAddress());
    }

    CamColorSensorManager* manager = nullptr;
};

// The server with the fake camera stack's entry function assigned (Init is the test's to call).
class ServerFixture : public LinkFixture {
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

    CamCustomCfgServer* server = nullptr;
};
