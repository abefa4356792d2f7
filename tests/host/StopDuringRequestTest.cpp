// A PnP stop (a resource rebalance) or a surprise removal while KS requests are on their way into
// the device's filters: a request already inside a filter runs to its end before the stop or the
// removal takes the filter away, and the host's audio engine, opening over and over while the
// device is stopped and started, only ever sees its opens succeed or fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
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

// The wave filter's capabilities on an open filter handle.
NTSTATUS GetCapabilities(host::FilterBrowser& browser, PFILE_OBJECT filter)
{
    AudioCapabilities capabilities{};
    return browser.Get(filter, host::KsTarget::Filter(), DriverPropertySetIid, kCapabilitiesProperty, &capabilities)
        .Status;
}

// Which request of the audio stack is held inside the first render filter, and where.
enum class HeldRequest { PinCreate, FilterProperty };

// How the device's own driver takes that filter away while the request is inside it.
enum class FilterLoss {
    None,
    JackPull,  // the headphone jack (terminal 3) pulled: the filter goes with its endpoint
    Unplug,    // the device leaves the bus: its status thread takes the filter away by presence
};

struct HeldCase {
    const char* Profile;
    HeldRequest Request;
    const char* Routine;  // the miniport routine it is held in
    FilterLoss Loss = FilterLoss::None;
    // A client's pin of the filter is open while a property is held (its stream then holds the
    // miniport's teardown back as well).
    bool PinOpen = false;
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.Profile << (c.Request == HeldRequest::PinCreate ? " pin create" : " filter property") << " in "
        << c.Routine << (c.PinOpen ? " with a pin open" : "");
}

class HeldKsRequestTest : public ::testing::TestWithParam<HeldCase> {
protected:
    // Starts the case's profile, opens its first render filter and sends the case's request into
    // it from a client thread, held inside the miniport (a preempted thread).
    void HoldTheRequest()
    {
        std::string error;
        ASSERT_EQ(m_session.StartProfile(GetParam().Profile, false, &error), STATUS_SUCCESS) << error;
        m_fdo = m_session.Fdo();
        kvxtest::StreamingFilter render;
        ASSERT_NO_FATAL_FAILURE(kvxtest::FindStreamingFilter(m_fdo, false, &render));
        m_name = render.Name;
        m_pinId = render.PinId;
        m_dataFormat = render.Format;
        m_browser = std::make_unique<host::FilterBrowser>(m_fdo);
        m_filter = m_browser->Open(m_name);
        ASSERT_NE(m_filter, nullptr);
        m_pin = std::make_unique<host::KsPin>(*m_browser);

        m_process = platform::ProcessCreate(false);
        platform::HoldInRoutine(GetParam().Routine, m_process);
        m_requester = std::make_unique<platform::ClientThread>("ks request", [this] {
            platform::ProcessScope scope(m_process);
            m_result = Send(*m_pin);
        });
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    }

    // The case's request on the filter (a pin's create makes `pin`).
    NTSTATUS Send(host::KsPin& pin)
    {
        if (GetParam().Request == HeldRequest::PinCreate) {
            return pin.Open(m_filter, m_pinId, m_dataFormat);
        }
        return GetCapabilities(*m_browser, m_filter);
    }

    // Lets the held request go on and waits for its end.
    void LetTheRequestGo()
    {
        platform::ReleaseRoutineHold();
        m_requester->Join();
    }
    // The held request goes on and ends as it would have, the pin it made closes, and the PnP
    // thread that waited for them (a stop, a removal) ends.
    void LetTheRequestGoAndJoin(platform::ClientThread& pnp)
    {
        LetTheRequestGo();
        EXPECT_EQ(m_result.load(), STATUS_SUCCESS);
        EXPECT_EQ(m_pin->Close(), STATUS_SUCCESS);
        pnp.Join();
    }

    kvxtest::HostSession m_session;
    PDEVICE_OBJECT m_fdo = nullptr;
    std::u16string m_name;  // the filter's
    ULONG m_pinId = 0;
    std::vector<uint8_t> m_dataFormat;
    std::unique_ptr<host::FilterBrowser> m_browser;
    PFILE_OBJECT m_filter = nullptr;
    std::unique_ptr<host::KsPin> m_pin;
    platform::ProcessId m_process{};
    std::atomic<NTSTATUS> m_result{STATUS_PENDING};
    std::unique_ptr<platform::ClientThread> m_requester;
};

// A rebalance stops the device and starts it again while the request is held. The stop waits for
// it to return before it takes the filter away, so the request never runs on a miniport that is
// gone. A property ends as it would have without the rebalance; a pin is not made, as the stop's
// query went through before the create ended and a pin would hold the stop. The device then
// comes back and plays.
TEST_P(HeldKsRequestTest, TheStopWaitsForARequestInsideAFilter)
{
    ASSERT_NO_FATAL_FAILURE(HoldTheRequest());
    std::atomic<NTSTATUS> stopped{STATUS_PENDING};
    std::atomic<NTSTATUS> started{STATUS_PENDING};
    platform::ClientThread rebalance("rebalance", [&] {
        stopped = m_session.Pnp().Stop(m_session.Pdo());
        started = m_session.Pnp().Start(m_session.Pdo());
    });
    platform::RunFor(100ms);
    EXPECT_EQ(stopped.load(), STATUS_PENDING);
    EXPECT_TRUE(platform::PcIsStarted(m_fdo));
    LetTheRequestGo();
    EXPECT_EQ(m_result.load(),
              GetParam().Request == HeldRequest::PinCreate ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
    rebalance.Join();
    EXPECT_EQ(stopped.load(), STATUS_SUCCESS);
    EXPECT_EQ(started.load(), STATUS_SUCCESS);
    EXPECT_EQ(m_browser->Close(m_filter), STATUS_SUCCESS);
    platform::ProcessExit(m_process);

    ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(m_fdo));
    EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
    std::string report;
    EXPECT_TRUE(m_session.End(&report)) << report;
}

// The device goes away while the request is held. The surprise removal waits for it to return
// before it takes the filter away (the device stays for its ASIO clients, so this wait is the
// KS requests' own); the request ends as it would have, and a pin it made holds the surprise
// removal until it closes. One sent after the surprise removal is refused; the client closes
// the filter, the removal comes, and nothing is left.
TEST_P(HeldKsRequestTest, TheSurpriseRemovalWaitsForARequestInsideAFilter)
{
    ASSERT_NO_FATAL_FAILURE(HoldTheRequest());
    const size_t filters = platform::PcSubdevices(m_fdo).size();
    std::atomic<NTSTATUS> removed{STATUS_PENDING};
    platform::ClientThread removal("surprise removal",
                                   [&] { removed = m_session.Pnp().SurpriseRemove(m_session.Pdo()); });
    platform::RunFor(100ms);
    EXPECT_EQ(removed.load(), STATUS_PENDING);
    EXPECT_EQ(platform::PcSubdevices(m_fdo).size(), filters);
    LetTheRequestGoAndJoin(removal);
    EXPECT_EQ(removed.load(), STATUS_SUCCESS);
    EXPECT_EQ(platform::PcSubdevices(m_fdo).size(), 1u);  // the topology filter, until the removal
    {
        platform::ProcessScope scope(m_process);
        host::KsPin late(*m_browser);
        EXPECT_EQ(Send(late), STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_EQ(m_browser->Close(m_filter), STATUS_SUCCESS);
    platform::ProcessExit(m_process);

    EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
    std::string report;
    EXPECT_TRUE(m_session.End(&report)) << report;
}

std::string HeldCaseName(const ::testing::TestParamInfo<HeldCase>& info)
{
    std::string profile = info.param.Profile;
    profile = profile.substr(0, profile.find('.'));
    for (char& ch : profile) {
        if (ch == '-') ch = '_';
    }
    const char* loss = info.param.Loss == FilterLoss::JackPull ? "_JackPull"
                       : info.param.Loss == FilterLoss::Unplug ? "_Unplug"
                                                               : "";
    return profile + (info.param.Request == HeldRequest::PinCreate ? "_PinCreate" : "_FilterProperty") + loss +
           (info.param.PinOpen ? "_PinOpen" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HeldKsRequestTest,
    ::testing::Values(HeldCase{"uac1-headset.json", HeldRequest::PinCreate, "WaveMiniport::ValidateFormat"},
                      HeldCase{"uac2-headset.json", HeldRequest::PinCreate, "WaveMiniport::ValidateFormat"},
                      HeldCase{"v6-effects-headset.json", HeldRequest::PinCreate, "WaveMiniport::ValidateFormat"},
                      HeldCase{"uac2-headset.json", HeldRequest::FilterProperty,
                               "WaveMiniport::CapabilitiesPropertyHandler"}),
    HeldCaseName);

// The same held requests while the driver itself takes the filter away: no PnP request comes
// through the dispatch, so nothing waits for the request there.
class HeldKsRequestLossTest : public HeldKsRequestTest {};

// The filter goes while the request is held inside its miniport, and its unregistration does not
// wait for the request. The request runs on to its end on the miniport it entered, which goes
// only after it: a property ends as it would have, and a pin made on a filter that went is
// refused (a stream of it would outlive its filter). With nothing else open, the request alone
// keeps the miniport. With a client's pin of the filter open too, the request returns all the
// same, and the miniport, kept for the pin's stream, goes at the pin's close. A
// request sent afterwards on the same filter handle is refused. A jack plugged back in brings the
// filter back, and it plays.
TEST_P(HeldKsRequestLossTest, ARequestInsideAFilterKeepsItsMiniportWhileTheFilterGoes)
{
    const bool pinCreate = GetParam().Request == HeldRequest::PinCreate;
    ASSERT_NO_FATAL_FAILURE(HoldTheRequest());
    host::KsPin open(*m_browser);
    if (GetParam().PinOpen) {
        ASSERT_EQ(open.Open(m_filter, m_pinId, m_dataFormat), STATUS_SUCCESS);
    }
    if (GetParam().Loss == FilterLoss::JackPull) {
        m_session.Device().SetConnectors(3, 0x0, true);
    } else {
        m_session.Bus().Unplug();
    }
    EXPECT_TRUE(platform::RunUntil([&] { return platform::PcSubdevicePort(m_fdo, m_name) == nullptr; }, 2s));
    EXPECT_TRUE(platform::HeldInRoutine());
    platform::ReleaseRoutineHold();
    EXPECT_TRUE(platform::RunUntil([&] { return m_result.load() != STATUS_PENDING; }, 2s));
    if (GetParam().PinOpen) {
        EXPECT_EQ(open.Close(), STATUS_SUCCESS);
    }
    LetTheRequestGo();
    EXPECT_EQ(m_result.load(), pinCreate ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS);
    {
        platform::ProcessScope scope(m_process);
        host::KsPin late(*m_browser);
        EXPECT_EQ(Send(late), STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_EQ(m_browser->Close(m_filter), STATUS_SUCCESS);
    platform::ProcessExit(m_process);

    if (GetParam().Loss == FilterLoss::JackPull) {
        m_session.Device().SetConnectors(3, 0x3, true);
        ASSERT_TRUE(platform::RunUntil([&] { return platform::PcSubdevicePort(m_fdo, m_name) != nullptr; }, 2s));
        ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(m_fdo));
    } else {
        EXPECT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS);
    }
    EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
    std::string report;
    EXPECT_TRUE(m_session.End(&report)) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Losses, HeldKsRequestLossTest,
    ::testing::Values(HeldCase{"uac1-headset.json", HeldRequest::PinCreate, "WaveMiniport::ValidateFormat",
                               FilterLoss::Unplug},
                      HeldCase{"uac1-headset.json", HeldRequest::FilterProperty,
                               "WaveMiniport::CapabilitiesPropertyHandler", FilterLoss::Unplug},
                      HeldCase{"uac1-headset.json", HeldRequest::FilterProperty,
                               "WaveMiniport::CapabilitiesPropertyHandler", FilterLoss::Unplug, true},
                      HeldCase{"uac2-headset.json", HeldRequest::PinCreate, "WaveMiniport::ValidateFormat",
                               FilterLoss::JackPull},
                      HeldCase{"uac2-headset.json", HeldRequest::FilterProperty,
                               "WaveMiniport::CapabilitiesPropertyHandler", FilterLoss::JackPull},
                      HeldCase{"uac2-headset.json", HeldRequest::FilterProperty,
                               "WaveMiniport::CapabilitiesPropertyHandler", FilterLoss::JackPull, true}),
    HeldCaseName);

// A stop takes the filters and the endpoints away, and a filter's miniport lives on for the
// streams of its open pins: a stop with a render pin merely open (STOP state) would leave that
// stream on a device that stopped. Its query is refused instead, at once, and the device plays on. After a query that went through, no pin is
// made until the stop is cancelled; then one is, and with it closed the stop goes through.
TEST(StopWithAPinOpenTest, TheQueryIsRefusedWhileAPinIsOpenAndNoPinIsMadeAfterOneWentThrough)
{
    kvxtest::HostSession session;
    std::string error;
    ASSERT_EQ(session.StartProfile("uac2-headset.json", false, &error), STATUS_SUCCESS) << error;
    PDEVICE_OBJECT fdo = session.Fdo();
    kvxtest::StreamingFilter render;
    ASSERT_NO_FATAL_FAILURE(kvxtest::FindStreamingFilter(fdo, false, &render));
    host::FilterBrowser browser(fdo);
    PFILE_OBJECT filter = browser.Open(render.Name);
    ASSERT_NE(filter, nullptr);
    {
        host::KsPin pin(browser);
        ASSERT_EQ(pin.Open(filter, render.PinId, render.Format), STATUS_SUCCESS);
        std::atomic<NTSTATUS> stopped{STATUS_PENDING};
        platform::ClientThread rebalance("rebalance", [&] { stopped = session.Pnp().Stop(session.Pdo()); });
        platform::RunFor(100ms);
        EXPECT_EQ(stopped.load(), STATUS_DEVICE_BUSY);
        EXPECT_TRUE(platform::PcIsStarted(fdo));
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin.Close(), STATUS_SUCCESS);
        rebalance.Join();
    }

    ASSERT_EQ(session.Pnp().SendPnp(session.Pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    {
        host::KsPin pin(browser);
        EXPECT_EQ(pin.Open(filter, render.PinId, render.Format), STATUS_DEVICE_BUSY);
    }
    ASSERT_EQ(session.Pnp().SendPnp(session.Pdo(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    {
        host::KsPin pin(browser);
        EXPECT_EQ(pin.Open(filter, render.PinId, render.Format), STATUS_SUCCESS);
        EXPECT_EQ(pin.Close(), STATUS_SUCCESS);
    }
    EXPECT_EQ(browser.Close(filter), STATUS_SUCCESS);
    EXPECT_EQ(session.Pnp().Stop(session.Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(session.Pnp().Start(session.Pdo()), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(fdo));
    EXPECT_EQ(session.Remove(), STATUS_SUCCESS);
    std::string report;
    EXPECT_TRUE(session.End(&report)) << report;
}

// A filter handle opened before a stop stays open across it (the stop does not wait for it), but
// its filter is gone: a pin's create or a property on it is refused with the same status between
// the stop and the start and after the start, whatever the request's other faults.
TEST(StopWithAPinOpenTest, RequestsOnAFilterHandleOfAnEarlierStartAreRefusedWithOneStatus)
{
    for (const char* profile : {"uac1-headset.json", "uac2-headset.json"}) {
        SCOPED_TRACE(profile);
        kvxtest::HostSession session;
        std::string error;
        ASSERT_EQ(session.StartProfile(profile, false, &error), STATUS_SUCCESS) << error;
        PDEVICE_OBJECT fdo = session.Fdo();
        kvxtest::StreamingFilter render;
        ASSERT_NO_FATAL_FAILURE(kvxtest::FindStreamingFilter(fdo, false, &render));
        host::FilterBrowser browser(fdo);
        PFILE_OBJECT filter = browser.Open(render.Name);
        ASSERT_NE(filter, nullptr);
        ASSERT_EQ(session.Pnp().Stop(session.Pdo()), STATUS_SUCCESS);
        for (bool started : {false, true}) {
            SCOPED_TRACE(started ? "after the start" : "between the stop and the start");
            if (started) {
                ASSERT_EQ(session.Pnp().Start(session.Pdo()), STATUS_SUCCESS);
            }
            host::KsPin pin(browser);
            EXPECT_EQ(pin.Open(filter, render.PinId, render.Format), STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(pin.Open(filter, 7, render.Format), STATUS_INVALID_DEVICE_STATE);  // no such pin
            EXPECT_EQ(GetCapabilities(browser, filter), STATUS_INVALID_DEVICE_STATE);
        }
        EXPECT_EQ(browser.Close(filter), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(fdo));
        EXPECT_EQ(session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(session.End(&report)) << report;
    }
}

// A thread of the host opens the first render filter through the audio engine over and over,
// creating a pin and playing a millisecond whenever the open succeeds, while the device is
// stopped and started again and again (a stop whose query finds the pin open is refused, and
// asked again a moment later): whatever a stop takes away meanwhile, each open and each render
// succeeds or fails with an error (or, for a pin made after the stop's query, its refusal), and
// nothing is left behind.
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
                // A pin made once a stop's query went through is refused with STATUS_DEVICE_BUSY
                // (the stop never waits for a client's pin): the one refusal that is not an error.
                if (!NT_SUCCESS(status) && !NT_ERROR(status) && status != STATUS_DEVICE_BUSY) {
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
            NTSTATUS stopped = STATUS_DEVICE_BUSY;
            for (int tries = 0; stopped == STATUS_DEVICE_BUSY && tries < 1000; ++tries) {
                stopped = session.Pnp().Stop(session.Pdo());
                if (stopped == STATUS_DEVICE_BUSY) {
                    platform::RunFor(1ms);
                }
            }
            EXPECT_EQ(stopped, STATUS_SUCCESS);
            EXPECT_EQ(session.Pnp().Start(session.Pdo()), STATUS_SUCCESS);
        }
        done = true;
        opener.Join();
        EXPECT_GT(opened.load(), 0);
        EXPECT_TRUE(notErrors.empty()) << std::hex << notErrors.front();
        EXPECT_EQ(session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(session.End(&report)) << report;
    }
}

}  // namespace
