// Collects what a client callback receives: each sample's 16 bytes, copied during the call.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "ColorSensorTypes.h"

class SampleSink {
public:
    // A callable to register as a client or data callback.
    std::function<void(void*)> Callback() {
        return [this](void* data) {
            ColorSensorSample sample;
            std::memcpy(&sample, data, sizeof sample);
            unsigned char bytes[sizeof sample];
            std::memcpy(bytes, data, sizeof bytes);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_samples.push_back(sample);
            m_padding.push_back(bytes[12] | bytes[13] | bytes[14] | bytes[15]);
        };
    }
    std::vector<ColorSensorSample> Samples() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples.size();
    }
    // True when the last 4 bytes of every sample were zero.
    bool PaddingZero() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (unsigned char p : m_padding) {
            if (p != 0) return false;
        }
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ColorSensorSample> m_samples;  // guarded by m_mutex
    std::vector<unsigned char> m_padding;      // guarded by m_mutex
};
