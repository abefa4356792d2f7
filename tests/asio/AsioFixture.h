// Test-only: the whole driver on the simulated ASIO headset (a 2-channel render and a 1-channel
// capture endpoint, both ASIO-capable), and host ASIO clients on its private interface, beside wave
// streams through the host's engine and clients straight on an endpoint.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "host/AudioEngine.h"
#include "platform/nt/Clock.h"
#include "platform/nt/PoolHost.h"
#include "tests/support/HostSession.h"
#include "stream/UsbStreamEndpoint.h"
#include "stream/WaveStream.h"
#include "tools/StreamSession.h"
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

// A client of an endpoint that is no pin of PortCls, so that nothing pauses it before a sleep: it
// runs on the endpoint in its first format, as the wave stream would (or as a client of another
// kind), and counts what moved.
class DirectClient {
public:
    explicit DirectClient(UsbStreamEndpoint* endpoint, ULONG kind = CLIENT_KIND_WAVE_STREAM)
        : m_endpoint(endpoint), m_kind(kind)
    {
    }
    ~DirectClient() { End(); }
    NTSTATUS Run()
    {
        WaveFormatRecord format{};
        NTSTATUS status = m_endpoint->GetFormat(0, &format);
        if (NT_SUCCESS(status)) {
            status = m_endpoint->RegisterClient(m_kind, &format, WAVE_TRANSFER_MS, 3, Callback, this, &m_record);
        }
        ULONG ms = 0;
        ULONG frame = 0;
        if (NT_SUCCESS(status)) status = m_endpoint->ClientStart(m_record->Registration, &ms, &frame);
        if (NT_SUCCESS(status)) status = m_endpoint->ClientRun(m_record->Registration, frame + 2, &ms, nullptr);
        return status;
    }
    // After Run: the client's pause and stop, each on its own.
    NTSTATUS Pause() { return m_endpoint->ClientPause(m_record->Registration, nullptr); }
    NTSTATUS Stop() { return m_endpoint->ClientStop(m_record->Registration); }
    void End()
    {
        if (m_record == nullptr) return;
        PVOID handle = m_record->Registration;
        m_endpoint->ClientPause(handle, nullptr);
        m_endpoint->ClientStop(handle);
        m_endpoint->UnregisterClient(handle);
        m_record = nullptr;
    }
    uint64_t Moved() const { return m_moved.load(); }
    // The status the endpoint ended the stream with (STATUS_SUCCESS while none came).
    NTSTATUS Failed() const { return m_failed.load(); }

private:
    static VOID Callback(PVOID context, PVOID argument, PVOID)
    {
        auto* self = static_cast<DirectClient*>(context);
        auto* message = static_cast<TransportMessage*>(argument);
        if (self->m_record == nullptr || message->Client != self->m_record) return;
        if (message->Event == TRANSPORT_EVENT_BYTES_MOVED) self->m_moved += message->BytesMoved;
        if (message->Event == TRANSPORT_EVENT_STREAM_FAILED) self->m_failed = message->Status;
    }
    UsbStreamEndpoint* m_endpoint;
    ULONG m_kind;
    EndpointClient* m_record = nullptr;
    std::atomic<uint64_t> m_moved{0};
    std::atomic<NTSTATUS> m_failed{STATUS_SUCCESS};
};

// The interface selections the device took (its SET_INTERFACE requests that succeeded).
inline uint64_t Selections(sim::SimDevice& device)
{
    uint64_t count = 0;
    for (const sim::RequestLogEntry& entry : device.Log()) {
        if (entry.What == sim::RequestLogEntry::Kind::Control && entry.Setup.bRequest == USB_REQUEST_SET_INTERFACE &&
            entry.Outcome == "ok") {
            ++count;
        }
    }
    return count;
}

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

    // A wave stream through the host's engine, in the format or else the filter's first.
    std::unique_ptr<host::AudioEngine> StartWave(bool capture, host::AudioFormat format = {})
    {
        auto wave = std::make_unique<host::AudioEngine>(m_session.Fdo());
        EXPECT_EQ(wave->Open(capture), STATUS_SUCCESS);
        if (format.Rate == 0 && !wave->Formats().empty()) format = wave->Formats().front();
        const NTSTATUS status =
            capture ? wave->StartCapture(format, ~uint64_t{0} >> 1, HostSink) : wave->StartRender(format, HostSource);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return wave;
    }
    // What the device's endpoints of the direction moved on the bus: the bytes it received
    // (render) or put into its IN packets (capture).
    uint64_t BusBytes(bool capture)
    {
        sim::SimDevice& device = m_session.Device();
        uint64_t bytes = 0;
        if (capture) {
            for (uint8_t ep : kvx::SourceEndpoints(device)) bytes += device.SourceBytes(ep);
        } else {
            for (uint8_t ep : kvx::SinkEndpoints(device)) bytes += device.WireByteCount(ep);
        }
        return bytes;
    }
    // An owner with buffers on the device's ASIO endpoints, started.
    host::AsioSession& StartedOwner(const StreamDevice& dev, uint32_t frames, HANDLE* event)
    {
        host::AsioSession& owner = Client();
        std::vector<host::AsioBufferView*> buffers;
        EXPECT_EQ(owner.CreateBuffers(dev.Entries, frames, dev.Endpoints, &buffers), STATUS_SUCCESS);
        *event = owner.NewEvent();
        EXPECT_EQ(owner.Control(host::asio::START, owner.HandleBytes(*event), 0).Status, STATUS_SUCCESS);
        return owner;
    }
    NTSTATUS SetPower(DEVICE_POWER_STATE state) { return m_session.Pnp().SetPower(m_session.Pdo(), state); }

    HostSession m_session;
    std::vector<std::unique_ptr<host::AsioSession>> m_clients;
};

}  // namespace kvxtest
