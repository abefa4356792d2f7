// The driver's start on devices with an endpoint that can carry none of its formats, through the
// host's PnP manager: that endpoint is left out and the device's other endpoints start and play.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "host/AudioEngine.h"
#include "platform/portcls/PortClsHost.h"
#include "sim/Profile.h"
#include "tests/support/HostSession.h"

namespace {

// A shipped profile with each (from, to) text replaced once.
std::unique_ptr<sim::SimDevice> EditedProfile(const std::string& name,
                                              const std::vector<std::pair<std::string, std::string>>& edits)
{
    std::ifstream file(std::string(KVX_PROFILE_DIR) + "/" + name);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const auto& [from, to] : edits) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at == std::string::npos) return nullptr;
        text.replace(at, from.size(), to);
    }
    std::string error;
    auto device = sim::ParseProfile(text, KVX_PROFILE_DIR, &error);
    EXPECT_NE(device, nullptr) << error;
    return device;
}

std::vector<std::u16string> RegisteredFilters(PDEVICE_OBJECT fdo)
{
    std::vector<std::u16string> names;
    for (const auto& f : platform::PcSubdevices(fdo)) names.push_back(f.Name);
    return names;
}

TEST(AdapterStartHostTest, AnEndpointThatCarriesNoFormatIsLeftOutAndTheOthersStart)
{
    struct Case {
        const char* What;
        const char* Profile;
        std::vector<std::pair<std::string, std::string>> Edits;
    } cases[] = {
        // The microphone's one rate, 48 kHz, becomes 800 Hz: under one frame a millisecond.
        {"a UAC 1.0 microphone whose one rate is 800 Hz",
         "uac1-headset.json",
         {{"0b 24 02 01 01 02 10 01 80 bb 00", "0b 24 02 01 01 02 10 01 20 03 00"}}},
        // One clock rate, 384 kHz: the headphones' 16-bit setting gets 192-byte packets, 48 frames
        // a microframe; the 16-bit mono microphone's 26 bytes carry 13.
        {"a UAC 2.0 microphone whose packets cannot carry the clock's one rate",
         "uac2-headset.json",
         {{"07 05 01 05 34 00 01", "07 05 01 05 c0 00 01"}, {"44100,\n      48000,\n      96000", "384000"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        auto device = EditedProfile(c.Profile, c.Edits);
        ASSERT_NE(device, nullptr);
        kvxtest::HostSession session;
        const NTSTATUS status = session.Start(std::move(device));
        ASSERT_EQ(status, STATUS_SUCCESS) << session.StartFailure(status);
        EXPECT_EQ(RegisteredFilters(session.Fdo()), (std::vector<std::u16string>{u"GlobalTopo", u"HPOut00Wave"}));
        const auto connections = platform::PcPhysicalConnections(session.Fdo());
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].From, u"HPOut00Wave");
        ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(session.Fdo()));
        EXPECT_EQ(session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(session.End(&report)) << report;
        EXPECT_EQ(platform::PcLivePortCount(), 0u);
    }
}

}  // namespace
