#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "adapter/DriverGuids.h"
#include "adapter/driver/Adapter.h"
#include "host/AudioEngine.h"
#include "host/FilterBrowser.h"
#include "platform/io/IoHost.h"
#include "platform/portcls/PortClsHost.h"
#include "tests/support/HostSession.h"

namespace {

// The driver on the simulated headset, through the host's PnP manager: install, start, then
// removal with or without a surprise removal first; the harness checks that nothing is left.
TEST(AdapterHostTest, TheHeadsetInstallsStartsAndGoesAway)
{
    for (bool surprise : {false, true}) {
        SCOPED_TRACE(surprise);
        kvxtest::HostSession session;
        std::string error;
        ASSERT_EQ(session.StartProfile("uac1-headset.json", false, &error), STATUS_SUCCESS) << error;
        PDEVICE_OBJECT fdo = session.Fdo();
        std::vector<std::u16string> names;
        for (const auto& f : platform::PcSubdevices(fdo)) names.push_back(f.Name);
        EXPECT_EQ(names, (std::vector<std::u16string>{u"GlobalTopo", u"HPOut00Wave", u"MicIn00Wave"}));
        // Each wave filter is connected to its streaming terminal's pin of the topology filter.
        const auto connections = platform::PcPhysicalConnections(fdo);
        ASSERT_EQ(connections.size(), 2u);
        EXPECT_EQ(connections[0].From, u"HPOut00Wave");
        EXPECT_EQ(connections[0].To, u"GlobalTopo");
        EXPECT_EQ(connections[1].From, u"GlobalTopo");
        EXPECT_EQ(connections[1].To, u"MicIn00Wave");
        if (surprise) {
            EXPECT_EQ(session.Pnp().SurpriseRemove(session.Pdo()), STATUS_SUCCESS);
            EXPECT_EQ(platform::PcSubdevices(fdo).size(), 1u);
        }
        EXPECT_EQ(session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(session.End(&report)) << report;
        EXPECT_EQ(platform::PcLivePortCount(), 0u);
    }
}

std::vector<std::u16string> FilterNames(PDEVICE_OBJECT fdo)
{
    std::vector<std::u16string> names;
    for (const auto& f : platform::PcSubdevices(fdo)) names.push_back(f.Name);
    return names;
}

bool InterfaceEnabled(PDEVICE_OBJECT pdo, const GUID& interfaceClass)
{
    for (const auto& r : platform::IoInterfaces()) {
        if (r.PhysicalDevice == pdo && IsEqualGUID(r.InterfaceClass, interfaceClass)) return r.Enabled;
    }
    return false;
}

// A control of the device by its SET_CUR (entity, selector, channel), and the SET_CURs the driver
// sent it from the log's entry `from` on.
using ControlKey = std::tuple<uint8_t, uint8_t, uint8_t>;
std::map<ControlKey, int> SetCurs(sim::SimDevice& device, size_t from)
{
    std::map<ControlKey, int> sent;
    const auto log = device.Log();
    for (size_t i = from; i < log.size(); ++i) {
        const auto& e = log[i];
        if (e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0x21 && e.Setup.bRequest == 0x01) {
            sent[{static_cast<uint8_t>(e.Setup.wIndex >> 8), static_cast<uint8_t>(e.Setup.wValue >> 8),
                  static_cast<uint8_t>(e.Setup.wValue & 0xFF)}]++;
        }
    }
    return sent;
}

// What a resource rebalance sends: a stop, then a start. The stop takes the first start's
// filters and private interfaces away; the start builds the device again, numbering its filters
// on, enabling the interfaces, and writing every stored control value to the device, which plays.
TEST(AdapterHostTest, AStopAndAStartBringTheDeviceBackWithItsSettings)
{
    struct Case {
        const char* Profile;
        std::vector<std::u16string> Before;
        std::vector<std::u16string> After;
        bool Asio;
    } cases[] = {
        {"uac1-headset.json", {u"GlobalTopo", u"HPOut00Wave", u"MicIn00Wave"},
         {u"GlobalTopo", u"HPOut01Wave", u"MicIn01Wave"}, false},
        {"uac2-headset.json", {u"GlobalTopo", u"HPOut00Wave", u"MicIn00Wave"},
         {u"GlobalTopo", u"HPOut01Wave", u"MicIn01Wave"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Profile);
        kvxtest::HostSession session;
        std::string error;
        ASSERT_EQ(session.StartProfile(c.Profile, false, &error), STATUS_SUCCESS) << error;
        EXPECT_EQ(FilterNames(session.Fdo()), c.Before);
        sim::SimDevice& device = session.Device();

        // Every volume node to -10 dB and every mute node to muted, on the first channel.
        {
            host::FilterBrowser browser(session.Fdo());
            const auto description = browser.Describe(u"GlobalTopo");
            ASSERT_TRUE(description.has_value());
            PFILE_OBJECT topology = browser.Open(u"GlobalTopo");
            ASSERT_NE(topology, nullptr);
            const LONG channel[2] = {0, 0};
            for (ULONG n = 0; n < description->Nodes.size(); ++n) {
                const GUID& type = description->Nodes[n].Type;
                if (IsEqualGUID(type, KSNODETYPE_VOLUME)) {
                    EXPECT_EQ(browser.Set(topology, host::KsTarget::Node(n), KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                          LONG{-10 * 65536}, channel, sizeof channel).Status, STATUS_SUCCESS);
                } else if (IsEqualGUID(type, KSNODETYPE_MUTE)) {
                    EXPECT_EQ(browser.Set(topology, host::KsTarget::Node(n), KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                          ULONG{TRUE}, channel, sizeof channel).Status, STATUS_SUCCESS);
                }
            }
            EXPECT_EQ(browser.Close(topology), STATUS_SUCCESS);
        }
        std::map<ControlKey, int64_t> stored;
        for (const auto& [key, count] : SetCurs(device, 0)) {
            const auto [entity, selector, ch] = key;
            stored[key] = device.Control(entity, selector, ch)->Cur;
        }
        ASSERT_GE(stored.size(), 2u);

        ASSERT_EQ(session.Pnp().Stop(session.Pdo()), STATUS_SUCCESS);
        EXPECT_TRUE(FilterNames(session.Fdo()).empty());
        EXPECT_FALSE(platform::PcIsStarted(session.Fdo()));
        EXPECT_FALSE(InterfaceEnabled(session.Pdo(), EnumDeviceInterfaceGuid));
        EXPECT_FALSE(InterfaceEnabled(session.Pdo(), AsioDeviceInterfaceGuid));
        // The device lost its settings meanwhile, as one that was reset does.
        for (const auto& [key, cur] : stored) {
            const auto [entity, selector, ch] = key;
            sim::ControlValues values = *device.Control(entity, selector, ch);
            values.Cur = values.Max;
            device.SetControl(entity, selector, ch, values);
        }
        const size_t stoppedAt = device.Log().size();

        ASSERT_EQ(session.Pnp().Start(session.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(FilterNames(session.Fdo()), c.After);
        EXPECT_TRUE(InterfaceEnabled(session.Pdo(), EnumDeviceInterfaceGuid));
        EXPECT_EQ(InterfaceEnabled(session.Pdo(), AsioDeviceInterfaceGuid), c.Asio);
        const auto restored = SetCurs(device, stoppedAt);
        for (const auto& [key, cur] : stored) {
            const auto [entity, selector, ch] = key;
            EXPECT_EQ(restored.count(key), 1u);
            EXPECT_EQ(device.Control(entity, selector, ch)->Cur, cur);
        }

        // The device plays again.
        ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(session.Fdo()));
        EXPECT_EQ(session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(session.End(&report)) << report;
        EXPECT_EQ(platform::PcLivePortCount(), 0u);
    }
}

}  // namespace
