// Read access to the manager's state for tests, under the manager's own lock.
#pragma once

#include <mutex>

#include "CamColorSensorManager.h"

class CamColorSensorManagerTestPeer {
public:
    static bool IsRunning() {
        CamColorSensorManager& m = Manager();
        std::lock_guard<std::mutex> lock(m.m_eventMutex);
        return m.m_isRunning;
    }
    static int LinkType() { return Manager().m_linkType.load(); }
    // A stop has asked the polling thread to end (true too while no link was ever started).
    static bool StopRequested() { return Manager().m_exitEventLoop.load(); }
    // The C library's mutex under the manager's lock, for tests that interpose the C library.
    static std::mutex::native_handle_type EventMutexHandle() {
        return Manager().m_eventMutex.native_handle();
    }
    // The same for m_stateMutex, the one lock the fork handlers take.
    static std::mutex::native_handle_type StateMutexHandle() {
        return Manager().m_stateMutex.native_handle();
    }
    static bool HasClient() {
        CamColorSensorManager& m = Manager();
        std::lock_guard<std::mutex> lock(m.m_eventMutex);
        return static_cast<bool>(m.m_clientCb);
    }
    static ColorSensorEntry Table() {
        CamColorSensorManager& m = Manager();
        std::lock_guard<std::mutex> lock(m.m_eventMutex);
        return *m.m_activeTable;
    }

    // For a build whose polling thread waits between polls without a time-out (the call-sequence
    // fuzzer): one more poll of the singleton's running link. With the polling thread in a poll,
    // it waits for that poll's wait first (the kick is sent under the lock the wait uses).
    static void KickPollingThread() {
        CamColorSensorManager& m = Manager();
        std::lock_guard<std::mutex> lock(m.m_eventMutex);
        m.m_eventCond.notify_one();
    }

    // The instance, fetched once: call it before a test clears its log record, so that the
    // peer's own GetInstance line does not show up in it.
    static CamColorSensorManager& Manager() {
        static CamColorSensorManager* const instance = CamColorSensorManager::GetInstance();
        return *instance;
    }
};
