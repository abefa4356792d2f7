// A device sleep meeting a pin request, each placed with the test bed's routine hold: a pin's RUN
// held inside the driver (selecting its interface) when the device gets D3 or S3, and the sleep
// held inside the driver (pausing a running pin) when a client opens, runs and closes another pin,
// pauses the running one, or closes it. The sleep waits for the pin, or the pin for the sleep, on
// the stand-in's own locks: the clock keeps moving for the thread that waits on the bus, every
// call returns, and after the wake the pins left at RUN move.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/FilterBrowser.h"
#include "host/KsPin.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "tests/support/CaseName.h"
#include "tests/support/HostSession.h"

namespace kvxtest {
namespace {

using namespace std::chrono_literals;

// What meets the sleep.
enum class Request {
    RunInTheDriver,   // the render pin's RUN, held selecting its interface as the sleep comes
    OpenRunAndClose,  // a capture pin opened, run and closed while the sleep pauses the render pin
    PauseTheRunning,  // the running render pin paused while the sleep pauses it
    CloseTheRunning,  // the running render pin closed while the sleep pauses it
};

struct SleepCase {
    const char* name;
    const char* Profile;
    Request What;
    bool System;  // S3/S0 rather than D3/D0
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

const SleepCase kSleepCases[] = {
    {"a RUN in the driver meets D3, UAC2 ASIO quirk", "uac2-asio-quirk.json", Request::RunInTheDriver, false},
    {"a RUN in the driver meets D3, UAC2 ASIO headphones", "uac2-asio-headphones.json", Request::RunInTheDriver,
     false},
    {"a RUN in the driver meets S3, UAC1 headset", "uac1-headset.json", Request::RunInTheDriver, true},
    {"D3 in the driver meets a capture pin, UAC2 headset", "uac2-headset.json", Request::OpenRunAndClose, false},
    {"S3 in the driver meets a capture pin, UAC1 headset", "uac1-headset.json", Request::OpenRunAndClose, true},
    {"D3 in the driver meets a pause, UAC2 headset", "uac2-headset.json", Request::PauseTheRunning, false},
    {"D3 in the driver meets a close, V6 headset", "v6-effects-headset.json", Request::CloseTheRunning, false},
};

class SleepMeetsPinRequestTest : public ::testing::TestWithParam<SleepCase> {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_EQ(m_session.StartProfile(GetParam().Profile, false, &error), STATUS_SUCCESS) << error;
        m_browser = std::make_unique<host::FilterBrowser>(m_session.Fdo());
    }
    void TearDown() override
    {
        m_render.reset();
        m_capture.reset();
        m_browser.reset();
        std::string report;
        EXPECT_TRUE(m_session.End(&report)) << report;
    }

    // A raw pin on the device's first filter of the direction, in the filter's first format, at STOP.
    void OpenPin(bool capture, std::unique_ptr<host::KsPin>* pin)
    {
        StreamingFilter filter;
        ASSERT_NO_FATAL_FAILURE(FindStreamingFilter(m_session.Fdo(), capture, &filter));
        PFILE_OBJECT file = m_browser->Open(filter.Name);
        ASSERT_NE(file, nullptr);
        *pin = std::make_unique<host::KsPin>(*m_browser);
        ASSERT_EQ((*pin)->Open(file, filter.PinId, filter.Format), STATUS_SUCCESS);
    }
    NTSTATUS Sleep(bool asleep)
    {
        if (GetParam().System) {
            return m_session.Pnp().SetSystemPower(m_session.Pdo(), asleep ? PowerSystemSleeping3 : PowerSystemWorking);
        }
        return m_session.Pnp().SetPower(m_session.Pdo(), asleep ? PowerDeviceD3 : PowerDeviceD0);
    }
    // The pin's play position moves within 100 ms.
    void ExpectMoves(host::KsPin& pin, const char* what)
    {
        KSAUDIO_POSITION before{};
        ASSERT_EQ(pin.GetPosition(&before), STATUS_SUCCESS) << what;
        platform::RunFor(100ms);
        KSAUDIO_POSITION after{};
        ASSERT_EQ(pin.GetPosition(&after), STATUS_SUCCESS) << what;
        EXPECT_GT(after.PlayOffset, before.PlayOffset) << what;
    }

    // A client call stuck across the sleep ends the run here, with who waits on what.
    platform::MachineTimeBound m_bound{"the test's client calls across the sleep", 10s};
    HostSession m_session;
    std::unique_ptr<host::FilterBrowser> m_browser;
    std::unique_ptr<host::KsPin> m_render;
    std::unique_ptr<host::KsPin> m_capture;
};

TEST_P(SleepMeetsPinRequestTest, EveryCallReturnsAndThePinsLeftRunningMoveAfterTheWake)
{
    const SleepCase& c = GetParam();
    platform::usb::UsbBus& bus = m_session.Bus();
    ASSERT_NO_FATAL_FAILURE(OpenPin(false, &m_render));
    const platform::ProcessId client = platform::ProcessCreate(false);
    NTSTATUS requested = STATUS_PENDING;
    NTSTATUS slept = STATUS_PENDING;
    std::unique_ptr<platform::ClientThread> requester;
    auto request = [&](std::function<NTSTATUS()> body) {
        requester = std::make_unique<platform::ClientThread>("pin request", [&requested, client, body] {
            platform::ProcessScope scope(client);
            requested = body();
        });
    };
    auto sleep = [&] { return std::make_unique<platform::ClientThread>("sleep", [&] { slept = Sleep(true); }); };

    std::unique_ptr<platform::ClientThread> sleeper;
    if (c.What == Request::RunInTheDriver) {
        // The RUN holds its pin while it selects the interface: the sleep waits for it.
        ASSERT_EQ(m_render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        platform::HoldInRoutine("UsbStreamEndpoint::SelectInterface", client);
        request([this] { return m_render->SetState(KSSTATE_RUN); });
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        sleeper = sleep();
    } else {
        // The sleep holds the device's pins while it pauses the running one: the request waits.
        ASSERT_EQ(m_render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        platform::RunFor(50ms);
        platform::HoldInRoutine("UsbStreamEndpoint::ClientPause", platform::KERNEL_PROCESS);
        sleeper = sleep();
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        switch (c.What) {
        case Request::OpenRunAndClose:
            request([this] {
                NTSTATUS status = STATUS_SUCCESS;
                OpenPin(true, &m_capture);
                if (m_capture == nullptr || m_capture->File() == nullptr) return STATUS_UNSUCCESSFUL;
                for (KSSTATE state : {KSSTATE_RUN, KSSTATE_STOP}) {
                    if (NT_SUCCESS(status)) status = m_capture->SetState(state);
                }
                const NTSTATUS closed = m_capture->Close();
                return NT_SUCCESS(status) ? closed : status;
            });
            break;
        case Request::PauseTheRunning: request([this] { return m_render->SetState(KSSTATE_PAUSE); }); break;
        case Request::CloseTheRunning: request([this] { return m_render->Close(); }); break;
        case Request::RunInTheDriver: break;
        }
    }
    // The second thread now waits for what the first holds: a wait the machine counts, so time
    // still moves for the first, held at a point where nothing waits on the bus yet.
    platform::RunFor(0ms);
    platform::ReleaseRoutineHold();
    platform::RunFor(100ms);
    requester->Join();
    sleeper->Join();
    EXPECT_EQ(requested, STATUS_SUCCESS);
    ASSERT_EQ(slept, STATUS_SUCCESS);
    EXPECT_TRUE(bus.Suspended());
    EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);

    ASSERT_EQ(Sleep(false), STATUS_SUCCESS);
    if (c.What == Request::PauseTheRunning) {
        ASSERT_EQ(m_render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    if (c.What == Request::CloseTheRunning) {
        ASSERT_NO_FATAL_FAILURE(RenderBriefly(m_session.Fdo()));
    } else {
        ASSERT_NO_FATAL_FAILURE(ExpectMoves(*m_render, "render"));
        EXPECT_EQ(m_render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(m_render->Close(), STATUS_SUCCESS);
    }
    EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
    EXPECT_EQ(bus.Counters().Cycles, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SleepMeetsPinRequestTest, ::testing::ValuesIn(kSleepCases), CaseName());

}  // namespace
}  // namespace kvxtest
