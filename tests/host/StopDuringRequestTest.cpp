// A PnP stop (a resource rebalance) while KS requests are on their way into the device's filters:
// a request already inside a filter runs to its end before the stop takes the filter away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "adapter/AudioTypes.h"
#include "adapter/DriverGuids.h"
#include "host/AudioEngine.h"
#include "host/AudioEnginePin.h"
#include "host/FilterBrowser.h"
#include "host/KsPin.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "platform/portcls/PortClsHost.h"
#include "tests/support/HostSession.h"

namespace {

using namespace std::chrono_literals;

// The wave filter's capabilities, a property of the driver's own set.
constexpr ULONG kCapabilitiesProperty = 1;

// Which request of the audio stack is held inside the first render filter, and where.
enum class HeldRequest { PinCreate, FilterProperty };

struct HeldCase {
    const char* Profile;
    HeldRequest Request;
    const char* Routine;  // the miniport routine it is held in
};

class HeldKsRequestTest : public ::testing::TestWithParam<HeldCase> {};

// The request is held inside the miniport (a preempted thread) while a rebalance stops the device
// and starts it again. The stop waits for it to return before it takes the filter away, so the
// request never runs on a miniport that is gone; it ends as it would have without the rebalance.
// A pin it made holds the stop until the pin closes; the device then comes back and plays.
TEST_P(HeldKsRequestTest, TheStopWaitsForARequestInsideAFilter)
{
    const HeldCase& c = GetParam();
    kvxtest::HostSession session;
    std::string error;
    ASSERT_EQ(session.StartProfile(c.Profile, false, &error), STATUS_SUCCESS) << error;
    PDEVICE_OBJECT fdo = session.Fdo();

    std::u16string name;
    ULONG pinId = 0;
    host::AudioFormat format;
    std::vector<uint8_t> dataFormat;
    {
        host::AudioEngine engine(fdo);
        ASSERT_EQ(engine.Open(false), STATUS_SUCCESS);
        ASSERT_FALSE(engine.Formats().empty());
        name = engine.FilterName();
        format = engine.Formats().front();
        bool capture = false;
        ASSERT_TRUE(host::EnginePin::StreamingPin(fdo, name, &pinId, &capture));
        ASSERT_EQ(host::EnginePin::Intersect(fdo, name, pinId, format, &dataFormat), STATUS_SUCCESS);
    }
    host::FilterBrowser browser(fdo);
    PFILE_OBJECT filter = browser.Open(name);
    ASSERT_NE(filter, nullptr);
    host::KsPin pin(browser);

    const platform::ProcessId process = platform::ProcessCreate(false);
    platform::HoldInRoutine(c.Routine, process);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    platform::ClientThread requester("ks request", [&] {
        platform::ProcessScope scope(process);
        if (c.Request == HeldRequest::PinCreate) {
            result = pin.Open(filter, pinId, dataFormat);
        } else {
            AudioCapabilities capabilities{};
            result = browser.Get(filter, host::KsTarget::Filter(), DriverPropertySetIid, kCapabilitiesProperty,
                                 &capabilities).Status;
        }
    });
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    std::atomic<NTSTATUS> stopped{STATUS_PENDING};
    std::atomic<NTSTATUS> started{STATUS_PENDING};
    platform::ClientThread rebalance("rebalance", [&] {
        stopped = session.Pnp().Stop(session.Pdo());
        started = session.Pnp().Start(session.Pdo());
    });
    platform::RunFor(100ms);
    EXPECT_EQ(stopped.load(), STATUS_PENDING);
    EXPECT_TRUE(platform::PcIsStarted(fdo));
    platform::ReleaseRoutineHold();
    {
        platform::ExternalWaitScope external;
        requester.Join();
    }
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
    EXPECT_EQ(pin.Close(), STATUS_SUCCESS);
    {
        platform::ExternalWaitScope external;
        rebalance.Join();
    }
    EXPECT_EQ(stopped.load(), STATUS_SUCCESS);
    EXPECT_EQ(started.load(), STATUS_SUCCESS);
    EXPECT_EQ(browser.Close(filter), STATUS_SUCCESS);
    platform::ProcessExit(process);

    ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(fdo));
    EXPECT_EQ(session.Remove(), STATUS_SUCCESS);
    std::string report;
    EXPECT_TRUE(session.End(&report)) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HeldKsRequestTest,
    ::testing::Values(HeldCase{"uac1-headset.json", HeldRequest::PinCreate, "WaveMiniport::ValidateFormat"},
                      HeldCase{"uac2-headset.json", HeldRequest::PinCreate, "WaveMiniport::ValidateFormat"},
                      HeldCase{"v6-effects-headset.json", HeldRequest::PinCreate, "WaveMiniport::ValidateFormat"},
                      HeldCase{"uac2-headset.json", HeldRequest::FilterProperty,
                               "WaveMiniport::CapabilitiesPropertyHandler"}),
    [](const auto& info) {
        std::string profile = info.param.Profile;
        profile = profile.substr(0, profile.find('.'));
        for (char& ch : profile) {
            if (ch == '-') ch = '_';
        }
        return profile + (info.param.Request == HeldRequest::PinCreate ? "_PinCreate" : "_FilterProperty");
    });

}  // namespace
