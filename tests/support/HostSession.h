// Test-only: the whole driver on a simulated device through the host, as the command-line tool
// runs it: a profile is plugged in, the PnP manager loads the driver and starts the device, and
// at the end the device is removed and the driver unloaded. Test programs using it define
// KVX_PROFILE_DIR and link the tools library.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/AudioEngine.h"
#include "host/AudioEnginePin.h"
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

// The first render filter of a started device, as the audio engine finds it: its name, its
// streaming pin and the first format the filter makes of the engine's.
struct RenderFilter {
    std::u16string Name;
    ULONG PinId = 0;
    std::vector<uint8_t> Format;
};

// Call it inside ASSERT_NO_FATAL_FAILURE.
inline void FindRenderFilter(PDEVICE_OBJECT fdo, RenderFilter* filter)
{
    host::AudioEngine engine(fdo);
    ASSERT_EQ(engine.Open(false), STATUS_SUCCESS);
    ASSERT_FALSE(engine.Formats().empty());
    filter->Name = engine.FilterName();
    bool capture = false;
    ASSERT_TRUE(host::EnginePin::StreamingPin(fdo, filter->Name, &filter->PinId, &capture));
    ASSERT_EQ(host::EnginePin::Intersect(fdo, filter->Name, filter->PinId, engine.Formats().front(), &filter->Format),
              STATUS_SUCCESS);
}

}  // namespace kvxtest
