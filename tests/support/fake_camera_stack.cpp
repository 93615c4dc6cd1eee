/*
 * Stands in for the sensor operations of a camera stack: Entry writes the addresses of Enable,
 * Disable and GetData into the caller's table, and calls through that table land in them. Each
 * operation reaches the one instance through Get, because a plain function pointer carries no
 * object, then counts itself and runs the hook a test has set. Settings sit behind m_mutex, while
 * the counters are atomic. Nothing here resets counters, hooks or recorded flags, so they carry
 * over between tests in one process.
 */
#include "fake_camera_stack.h"

#include <cstring>

FakeCameraStack& FakeCameraStack::Get() {
    // Never destroyed: the manager may still call the fakes while the process exits.
    static FakeCameraStack* stack = new FakeCameraStack;
    return *stack;
}

void* FakeCameraStack::EntryAddress() {
    ColorSensorEntryFunc entry = &FakeCameraStack::Entry;
    void* address = nullptr;
    // The bytes are copied because static_cast does not turn a function pointer into void*; this
    // relies on both having the same size, as POSIX platforms provide.
    std::memcpy(&address, &entry, sizeof address);
    return address;
}

void FakeCameraStack::FillSlots(Slots slots) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fillEnable = slots.enable;
    m_fillDisable = slots.disable;
    m_fillGetData = slots.getData;
}

void FakeCameraStack::SetGetDataResult(std::function<int32_t(int)> result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_getDataResult = std::move(result);
}

void FakeCameraStack::OnEnable(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onEnable = std::move(hook);
}

void FakeCameraStack::OnDisable(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onDisable = std::move(hook);
}

void FakeCameraStack::OnGetData(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onGetData = std::move(hook);
}

std::vector<int32_t> FakeCameraStack::FirstQueryFlags() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstQueryFlags;
}

void FakeCameraStack::RunHook(const std::function<void()> FakeCameraStack::*hook) {
    std::function<void()> copy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        copy = this->*hook;
    }
    if (copy) copy();  // without m_mutex: a hook may call back into the library
}

int32_t FakeCameraStack::Entry(void* table) {
    FakeCameraStack& fake = Get();
    fake.entryCalls++;
    auto* entry = static_cast<ColorSensorEntry*>(table);
    // One lock covers the three flags, so a concurrent FillSlots is seen entirely or not at all.
    std::lock_guard<std::mutex> lock(fake.m_mutex);
    if (fake.m_fillEnable) entry->enableLink = &FakeCameraStack::Enable;
    if (fake.m_fillDisable) entry->disableLink = &FakeCameraStack::Disable;
    if (fake.m_fillGetData) entry->getData = &FakeCameraStack::GetData;
    return 0;
}

namespace {
// Counts an operation as running; notes an overlap with another one.
class ActiveScope {
public:
    ActiveScope(std::atomic<int>& active, std::atomic<int>& overlaps) : m_active(active) {
        // fetch_add returns the count before this call: 0 when alone, 1 when another operation is
        // still running, which adds one overlap.
        if (m_active.fetch_add(1) != 0) overlaps++;
    }
    ~ActiveScope() { m_active.fetch_sub(1); }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;

private:
    std::atomic<int>& m_active;
};
}  // namespace

int32_t FakeCameraStack::Enable() {
    FakeCameraStack& fake = Get();
    // Lives until the return, so an operation blocked in its hook still counts as running.
    const ActiveScope active(fake.m_active, fake.overlappingCalls);
    fake.enableCalls++;
    fake.RunHook(&FakeCameraStack::m_onEnable);
    return 0;
}

int32_t FakeCameraStack::Disable() {
    FakeCameraStack& fake = Get();
    const ActiveScope active(fake.m_active, fake.overlappingCalls);
    fake.disableCalls++;
    fake.RunHook(&FakeCameraStack::m_onDisable);
    return 0;
}

int32_t FakeCameraStack::GetData(uint32_t* secondary, uint64_t* primary, int32_t isFirstQuery) {
    FakeCameraStack& fake = Get();
    const ActiveScope active(fake.m_active, fake.overlappingCalls);
    // The old value numbers the call from 0: the first call writes PrimaryFor(0) and asks for
    // result 0.
    const int n = fake.getDataCalls++;
    std::function<int32_t(int)> result;
    {
        std::lock_guard<std::mutex> lock(fake.m_mutex);
        fake.m_firstQueryFlags.push_back(isFirstQuery);
        result = fake.m_getDataResult;
    }
    // Written even when failing: the library must clear what a failed fetch left behind.
    *secondary = SecondaryFor(n);
    *primary = PrimaryFor(n);
    fake.RunHook(&FakeCameraStack::m_onGetData);
    // Uses the copy taken before the hook ran, so a result set inside the hook applies from the
    // next call on.
    return result ? result(n) : 0;
}
