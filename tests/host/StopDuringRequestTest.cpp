// A PnP stop (a resource rebalance) while KS requests are on their way into the device's filters:
// a request already inside a filter runs to its end before the stop takes the filter away, and
// the host's audio engine, opening over and over while the device is stopped and started, only
// ever sees its opens succeed or fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
#include "platform/nt/Dispatcher.h"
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

// A thread of the host opens the first render filter through the audio engine over and over,
// creating a pin and playing a millisecond whenever the open succeeds, while the device is
// stopped and started again and again: whatever a stop takes away meanwhile, each open and each
// render succeeds or fails with an error, and nothing is left behind.
TEST(StopDuringOpenTest, OpensThroughTheEngineSucceedOrFailAcrossStops)
{
    constexpr int kRebalances = 10;
    for (const char* profile : {"uac2-headset.json", "uac1-asio-headset.json"}) {
        SCOPED_TRACE(profile);
        kvxtest::HostSession session;
        std::string error;
        ASSERT_EQ(session.StartProfile(profile, false, &error), STATUS_SUCCESS) << error;
        PDEVICE_OBJECT fdo = session.Fdo();

        std::atomic<bool> done{false};
        std::atomic<int> opened{0};
        std::mutex lock;
        std::vector<NTSTATUS> notErrors;
        platform::ClientThread opener("opener", [&] {
            while (!done) {
                host::AudioEngine engine(fdo);
                NTSTATUS status = engine.Open(false);
                if (NT_SUCCESS(status)) {
                    ++opened;
                    const std::vector<host::AudioFormat> formats = engine.Formats();
                    if (!formats.empty()) {
                        const host::AudioFormat& format = formats.front();
                        status = engine.StartRender(format, std::vector<uint8_t>(format.BlockAlign() * (format.Rate / 1000)));
                        if (NT_SUCCESS(status)) {
                            engine.Wait();
                        }
                    }
                }
                if (!NT_SUCCESS(status) && !NT_ERROR(status)) {
                    std::lock_guard<std::mutex> guard(lock);
                    notErrors.push_back(status);
                }
                // A moment between opens, in which the clock may move.
                LARGE_INTEGER pause;
                pause.QuadPart = -10000;
                KeDelayExecutionThread(KernelMode, FALSE, &pause);
            }
        });
        for (int i = 0; i < kRebalances; ++i) {
            EXPECT_EQ(session.Pnp().Stop(session.Pdo()), STATUS_SUCCESS);
            EXPECT_EQ(session.Pnp().Start(session.Pdo()), STATUS_SUCCESS);
        }
        done = true;
        {
            platform::ExternalWaitScope external;
            opener.Join();
        }
        EXPECT_GT(opened.load(), 0);
        EXPECT_TRUE(notErrors.empty()) << std::hex << notErrors.front();
        EXPECT_EQ(session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(session.End(&report)) << report;
    }
}

}  // namespace
