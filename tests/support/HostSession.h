// Test-only: the whole driver on a simulated device through the host, as the command-line tool
// runs it: a profile is plugged in, the PnP manager loads the driver and starts the device, and
// at the end the device is removed and the driver unloaded. Test programs using it define
// KVX_PROFILE_DIR and link the tools library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/AudioEngine.h"
#include "host/AudioEnginePin.h"
#include "host/FilterBrowser.h"
#include "platform/nt/Clock.h"
#include "sim/Profile.h"
#include "tools/StreamSession.h"

namespace kvxtest {

class HostSession : public kvx::StreamSession {
public:
    // A profile of sim/profiles, moved to high speed when `highSpeed` and it says full; the
    // start's status (a profile that does not load fails with STATUS_NOT_FOUND and `*error`).
    NTSTATUS StartProfile(const std::string& profile, bool highSpeed = false, std::string* error = nullptr)
    {
        std::ifstream file(std::string(KVX_PROFILE_DIR) + "/" + profile);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::string full = "\"speed\": \"full\"";
        if (highSpeed && text.find(full) != std::string::npos) {
            text.replace(text.find(full), full.size(), "\"speed\": \"high\"");
        }
        std::string ignored;
        auto device = sim::ParseProfile(text, KVX_PROFILE_DIR, error != nullptr ? error : &ignored);
        if (device == nullptr) return STATUS_NOT_FOUND;
        return Start(std::move(device));
    }
};

// The first render or capture filter of a started device, as the audio engine finds it: its name,
// its streaming pin and the first format the filter makes of the engine's.
struct StreamingFilter {
    std::u16string Name;
    ULONG PinId = 0;
    std::vector<uint8_t> Format;
    host::AudioFormat Audio;  // the engine's format the filter made it of
};

// The status of the step that failed, for a client that may find the filter gone (a jack pulled,
// the device stopped) as a user's would.
inline NTSTATUS LookUpStreamingFilter(PDEVICE_OBJECT fdo, bool capture, StreamingFilter* filter)
{
    host::AudioEngine engine(fdo);
    const NTSTATUS status = engine.Open(capture);
    if (!NT_SUCCESS(status)) return status;
    if (engine.Formats().empty()) return STATUS_NO_MATCH;
    filter->Name = engine.FilterName();
    filter->Audio = engine.Formats().front();
    bool pinCaptures = false;
    if (!host::EnginePin::StreamingPin(fdo, filter->Name, &filter->PinId, &pinCaptures)) return STATUS_NOT_FOUND;
    return host::EnginePin::Intersect(fdo, filter->Name, filter->PinId, filter->Audio, &filter->Format);
}

// Call it inside ASSERT_NO_FATAL_FAILURE.
inline void FindStreamingFilter(PDEVICE_OBJECT fdo, bool capture, StreamingFilter* filter)
{
    ASSERT_EQ(LookUpStreamingFilter(fdo, capture, filter), STATUS_SUCCESS);
}

// 50 ms of a pattern rendered through the first render filter of the started device `fdo`, in its
// first format, to the end (call it inside ASSERT_NO_FATAL_FAILURE).
inline void RenderBriefly(PDEVICE_OBJECT fdo)
{
    host::AudioEngine engine(fdo);
    ASSERT_EQ(engine.Open(false), STATUS_SUCCESS);
    ASSERT_FALSE(engine.Formats().empty());
    const host::AudioFormat format = engine.Formats().front();
    std::vector<uint8_t> data(format.BlockAlign() * (format.Rate / 20));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 + 1);
    ASSERT_EQ(engine.StartRender(format, data), STATUS_SUCCESS);
    EXPECT_EQ(engine.Wait(), host::EngineEnd::Finished) << std::hex << engine.Status();
}

// The last node named `name` of the topology filter "GlobalTopo" on `browser`'s device, or ~0u.
inline ULONG TopologyNodeNamed(const host::FilterBrowser& browser, const GUID& name)
{
    ULONG node = ~0u;
    const auto description = browser.Describe(u"GlobalTopo");
    for (ULONG n = 0; description.has_value() && n < description->Nodes.size(); ++n) {
        if (IsEqualGUID(description->Nodes[n].Name, name)) node = n;
    }
    return node;
}

// A render engine of the started device `fdo` playing a steady pattern (48 kHz 16-bit stereo)
// until the test stops it, 50 ms into it (its stream has a recovery to run). Call it inside
// ASSERT_NO_FATAL_FAILURE.
inline void StartSteadyRender(PDEVICE_OBJECT fdo, std::unique_ptr<host::AudioEngine>* engine)
{
    *engine = std::make_unique<host::AudioEngine>(fdo);
    ASSERT_EQ((*engine)->Open(false), STATUS_SUCCESS);
    ASSERT_EQ((*engine)->StartRender({48000, 2, 16, 16},
                                     [](uint8_t* data, size_t bytes) {
                                         std::fill(data, data + bytes, uint8_t{0x11});
                                         return bytes;
                                     }),
              STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(50));
}

}  // namespace kvxtest
