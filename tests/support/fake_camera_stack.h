// A fake camera stack: an entry function that fills the operation table with counting fakes whose
// behaviour each test sets. Process-wide, like the camera stack itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ColorSensorTypes.h"

// Which slots of the operation table an entry function writes, by name:
// Slots::All().Disable(false), Slots::None().GetData().
struct Slots {
    bool enable = false;
    bool disable = false;
    bool getData = false;

    static Slots None() { return Slots(); }
    static Slots All() { return Slots().Enable().Disable().GetData(); }
    Slots& Enable(bool on = true) {
        enable = on;
        return *this;
    }
    Slots& Disable(bool on = true) {
        disable = on;
        return *this;
    }
    Slots& GetData(bool on = true) {
        getData = on;
        return *this;
    }
};

class FakeCameraStack {
public:
    static FakeCameraStack& Get();

    // Address of the entry function, as a host hands it to the library.
    static void* EntryAddress();

    // Which slots the entry function writes (a slot it leaves unwritten keeps its value).
    void FillSlots(Slots slots);
    // Result of the n-th getData call (n counts from 0); 0 = success. Default: always 0.
    void SetGetDataResult(std::function<int32_t(int n)> result);
    // Runs on the polling thread inside the named operation (after it was counted).
    void OnEnable(std::function<void()> hook);
    void OnDisable(std::function<void()> hook);
    void OnGetData(std::function<void()> hook);

    // The values getData writes for its n-th call.
    static uint64_t PrimaryFor(int n) { return 0x0123456700000000ULL + static_cast<uint64_t>(n); }
    static uint32_t SecondaryFor(int n) { return 0x89AB0000U + static_cast<uint32_t>(n); }

    std::vector<int32_t> FirstQueryFlags() const;

    std::atomic<int> entryCalls{0};
    std::atomic<int> enableCalls{0};
    std::atomic<int> disableCalls{0};
    std::atomic<int> getDataCalls{0};
    // Set while an operation runs; a second one at the same time is counted here.
    std::atomic<int> overlappingCalls{0};

private:
    static int32_t Entry(void* table);
    static int32_t Enable();
    static int32_t Disable();
    static int32_t GetData(uint32_t* secondary, uint64_t* primary, int32_t isFirstQuery);

    void RunHook(const std::function<void()> FakeCameraStack::*hook);

    mutable std::mutex m_mutex;
    bool m_fillEnable = true;                     // guarded by m_mutex
    bool m_fillDisable = true;                    // guarded by m_mutex
    bool m_fillGetData = true;                    // guarded by m_mutex
    std::function<int32_t(int)> m_getDataResult;  // guarded by m_mutex
    std::function<void()> m_onEnable;             // guarded by m_mutex
    std::function<void()> m_onDisable;            // guarded by m_mutex
    std::function<void()> m_onGetData;            // guarded by m_mutex
    std::vector<int32_t> m_firstQueryFlags;       // guarded by m_mutex
    std::atomic<int> m_active{0};
};
