// Registrations when memory runs out: the library's allocation of the host's callable fails with
// std::bad_alloc. The registration is refused with its line, and the callable registered before
// stays in place. This executable replaces the global operator new with one that fails once when
// armed on the calling thread, so only the registration armed for fails.

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "CamColorSensorManager.h"
#include "CamCustomCfgServer.h"
#include "support/android_logger.h"
#include "support/fake_camera_stack.h"
#include "support/wait.h"

namespace {

// The next allocation on this thread fails; cleared by that allocation.
thread_local bool t_failNextAllocation = false;

}  // namespace

void* operator new(std::size_t size) {
    if (t_failNextAllocation) {
        t_failNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// A logger that allocates nothing (an allocation there would take the armed failure): it counts
// the ERROR lines of one text.
std::atomic<const char*> g_watchedText{nullptr};
std::atomic<int> g_watchedLines{0};

void CountWatched(int prio, const char*, const char* text) {
    const char* watched = g_watchedText.load();
    if (prio == ANDROID_LOG_ERROR && watched != nullptr && std::strcmp(text, watched) == 0)
        ++g_watchedLines;
}

// Runs `registration` with the first allocation on this thread failing; true if it did fail
// there (the registration allocates), and `line` was logged once.
bool RegisterOutOfMemory(const std::function<void()>& registration, const char* line) {
    g_watchedText = line;
    g_watchedLines = 0;
    t_failNextAllocation = true;
    registration();
    const bool failed = !t_failNextAllocation;
    t_failNextAllocation = false;
    return failed && g_watchedLines == 1;
}

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override { android_logger::Install(&CountWatched); }
};

std::atomic<int> g_firstCalls{0};
std::atomic<int> g_secondCalls{0};

TEST_F(OutOfMemory, ManagerKeepsThePreviousClient) {
    CamColorSensorManager* const manager = CamColorSensorManager::GetInstance();
    manager->RegisterEntry(FakeCameraStack::EntryAddress());
    manager->RegisterClient([](void*) { ++g_firstCalls; });
    manager->EnableNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([] { return g_firstCalls.load() >= 1; }));
    std::function<void(void*)> second = [](void*) { ++g_secondCalls; };
    EXPECT_TRUE(RegisterOutOfMemory([&] { manager->RegisterClient(std::move(second)); },
                                    "RegisterClient: out of memory, ignored"));
    const int seen = g_firstCalls;
    EXPECT_TRUE(WaitUntil([seen] { return g_firstCalls.load() >= seen + 2; }));
    manager->UnInit();
    EXPECT_EQ(g_secondCalls, 0);
}

TEST_F(OutOfMemory, ServerKeepsThePreviousDataCallback) {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    server->m_colorSensorEntryFunc = FakeCameraStack::EntryAddress();
    server->Init();
    server->RegisterColorSensorDataCb([](void*) { ++g_firstCalls; });
    server->StartColorSensorNCSLink(kSupportedLinkType);
    ASSERT_TRUE(WaitUntil([] { return g_firstCalls.load() >= 1; }));
    std::function<void(void*)> second = [](void*) { ++g_secondCalls; };
    EXPECT_TRUE(RegisterOutOfMemory([&] { server->RegisterColorSensorDataCb(std::move(second)); },
                                    "RegisterColorSensorDataCb: out of memory, ignored"));
    const int seen = g_firstCalls;
    EXPECT_TRUE(WaitUntil([seen] { return g_firstCalls.load() >= seen + 2; }));
    server->UnInit();
    EXPECT_EQ(g_secondCalls, 0);
}

TEST_F(OutOfMemory, ServerKeepsThePreviousTorchCallback) {
    CamCustomCfgServer* const server = CamCustomCfgServer::GetInstance();
    server->RegisterTorchModeStatusCb([](int*) { ++g_firstCalls; });
    std::function<void(int*)> second = [](int*) { ++g_secondCalls; };
    EXPECT_TRUE(RegisterOutOfMemory([&] { server->RegisterTorchModeStatusCb(std::move(second)); },
                                    "RegisterTorchModeStatusCb: out of memory, ignored"));
    int status = 2;
    server->ReportTorchModeStatus(&status);
    EXPECT_EQ(g_firstCalls, 1);
    EXPECT_EQ(g_secondCalls, 0);
}

}  // namespace
