// Test-only: the whole driver on the simulated ASIO headset (a 2-channel render and a 1-channel
// capture endpoint, both ASIO-capable), and host ASIO clients on its private interface.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/AdapterExtension.h"
#include "adapter/SettingsStore.h"
#include "host/AsioSession.h"
#include "platform/nt/Clock.h"
#include "platform/nt/PoolHost.h"
#include "tests/support/HostSession.h"
#include "usb/UsbAudioDevice.h"

namespace kvxtest {

inline std::vector<uint8_t> Longs(std::initializer_list<int32_t> values)
{
    std::vector<uint8_t> bytes(values.size() * 4);
    size_t at = 0;
    for (int32_t v : values) {
        std::memcpy(&bytes[at], &v, 4);
        at += 4;
    }
    return bytes;
}

inline int32_t LongAt(const std::vector<uint8_t>& bytes, size_t index)
{
    int32_t v = 0;
    if ((index + 1) * 4 <= bytes.size()) std::memcpy(&v, &bytes[index * 4], 4);
    return v;
}

// A device and the buffers its ASIO endpoints get. The UAC1 headset streams both ways; on UAC2
// only capture endpoints are ASIO-capable, except the headphones of a device whose capabilities
// are fixed by its identity.
struct StreamDevice {
    const char* Profile;
    std::vector<std::pair<uint32_t, int32_t>> Entries;
    ULONG Endpoints;
    bool Render;
    bool Capture;
};

inline const StreamDevice UAC1_HEADSET{"uac1-asio-headset.json", {{0, 0}, {0, 1}, {1, 0}}, 2, true, true};
inline const StreamDevice UAC2_HEADPHONES{"uac2-asio-headphones.json", {{0, 0}, {0, 1}}, 1, true, false};
inline const StreamDevice UAC2_HEADSET{"uac2-headset.json", {{1, 0}}, 1, false, true};

class AsioFixture : public ::testing::Test {
protected:
    // A wave render source and capture sink for the host's audio engine that also take its thread
    // out of the injected pool failures: the engine is the host, and only the driver's
    // allocations are under test.
    static size_t HostSource(uint8_t* data, size_t bytes)
    {
        platform::PoolSetThreadExempt(true);
        std::fill(data, data + bytes, uint8_t{0x11});
        return bytes;
    }
    static void HostSink(const uint8_t*, size_t) { platform::PoolSetThreadExempt(true); }

    void StartDevice(const std::string& profile = "uac1-asio-headset.json", bool highSpeed = false)
    {
        std::string error;
        ASSERT_EQ(m_session.StartProfile(profile, highSpeed, &error), STATUS_SUCCESS) << error;
    }
    // The profile with its text changed first (`from` must occur).
    void StartEdited(const std::string& from, const std::string& to, const std::string& profile = "uac1-asio-headset.json")
    {
        StartEdited({{from, to}}, profile);
    }
    // Each edit in turn, the first occurrence of its `from`.
    void StartEdited(const std::vector<std::pair<std::string, std::string>>& edits, const std::string& profile)
    {
        std::ifstream file(std::string(KVX_PROFILE_DIR) + "/" + profile);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (const auto& [from, to] : edits) {
            const size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        std::string error;
        auto device = sim::ParseProfile(text, KVX_PROFILE_DIR, &error);
        ASSERT_NE(device, nullptr) << error;
        ASSERT_EQ(m_session.Start(std::move(device)), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_clients.clear();
        std::string report;
        EXPECT_TRUE(m_session.End(&report)) << report;
    }
    // A client with its handle open.
    host::AsioSession& Client(bool is32bit = false)
    {
        m_clients.push_back(std::make_unique<host::AsioSession>(m_session.Fdo(), is32bit));
        EXPECT_EQ(m_clients.back()->Open(), STATUS_SUCCESS);
        return *m_clients.back();
    }
    UsbAudioDevice* Device()
    {
        IAudioHal* hal = GetAdapterExtension(m_session.Fdo())->Device;
        return static_cast<UsbAudioDevice*>(hal);
    }
    // A stored ASIO setting as the registry holds it (a missing value reads as -1).
    int64_t StoredSetting(PCWSTR name)
    {
        ULONG value = 0;
        const NTSTATUS status = AccessSettingsBinary(m_session.Fdo(), SETTINGS_READ, &value, sizeof value, name);
        return NT_SUCCESS(status) ? int64_t{value} : -1;
    }
    // No endpoint record of the first `endpoints` holds a buffer or an endpoint client.
    // Every endpoint record of the device (not only the first `endpoints`: the ASIO endpoint of a
    // device can be its last), and at least that many of them.
    void ExpectNoBuffers(ULONG endpoints)
    {
        ULONG i = 0;
        for (AsioEndpointRecord record{}; Device()->AsioRecord(i, &record); record = {}, ++i) {
            EXPECT_EQ(record.Buffer, nullptr) << "endpoint " << i;
            EXPECT_EQ(record.Client, nullptr) << "endpoint " << i;
        }
        EXPECT_GE(i, endpoints);
    }

    HostSession m_session;
    std::vector<std::unique_ptr<host::AsioSession>> m_clients;
};

}  // namespace kvxtest
