// Work in flight across a power change is fenced at the device's gate, not checked: an endpoint's
// own request to the bus (a selection, a start, a hand-back) goes out only in a steady D0, a
// power-down waits for what the gate admitted before the bus suspends the port, what comes
// outside D0 is held or left for D0, and once the device is removed nothing waits for a D0 that
// will not come. Each test places a sleep or a removal at a step of a path with the test bed's
// routine hold: before the step is admitted, the sleep goes on at once and the step waits; once
// it is admitted, the sleep waits for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "host/FilterBrowser.h"
#include "host/KsPin.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "stream/UsbStreamEndpoint.h"
#include "tests/asio/AsioFixture.h"

namespace kvxtest {
namespace {

namespace code = host::asio;
using namespace std::chrono_literals;

// Every interface of the device on its alternate setting 0: nothing holds bandwidth.
bool AllDeselected(sim::SimDevice& device)
{
    for (uint8_t i = 0; i < 8; ++i) {
        if (device.AlternateSetting(i) != 0) return false;
    }
    return true;
}

// Whether the quirk device was told of an ASIO start (1) or stop (0) by its vendor request, from
// entry `from` of its log on.
bool QuirkToldOf(sim::SimDevice& device, size_t from, uint16_t value)
{
    const std::vector<sim::RequestLogEntry> log = device.Log();
    return std::any_of(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), [&](const sim::RequestLogEntry& e) {
        return e.Setup.bmRequestType == 0x40 && e.Setup.bRequest == 0x07 && e.Setup.wValue == value && e.Outcome == "ok";
    });
}

// An owner that lets go: its buffers disposed, its handle and its event's closed.
void LetGo(host::AsioSession& owner, HANDLE event)
{
    EXPECT_EQ(owner.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(owner.Close(), STATUS_SUCCESS);
    ZwClose(event);
}

class PowerGateTest : public AsioFixture {
protected:
    // A client call stuck across a power change or a removal ends the run here, with who waits on
    // what (the rows of a test together use a few seconds of machine time).
    platform::MachineTimeBound m_bound{"the test's client calls across the power changes and removals", 30s};

    // On the headphones' render endpoint: `direct` runs, an ASIO owner takes the endpoint, the
    // device goes to D3 and the owner closes its handle. The hand-back to `direct` waits for D0.
    void OwnerLeavesInD3(DirectClient& direct)
    {
        ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
        HANDLE event = nullptr;
        host::AsioSession& owner = StartedOwner(UAC2_HEADPHONES, 192, &event);
        platform::RunFor(50ms);
        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(owner.Close(), STATUS_SUCCESS);
        ZwClose(event);
    }
    // A sleep on a thread of its own, whose status the test looks at.
    void SleepAside()
    {
        m_slept = STATUS_PENDING;
        m_sleeper = std::make_unique<platform::ClientThread>("sleep", [this] { m_slept = SetPower(PowerDeviceD3); });
    }
    void JoinSleeper()
    {
        m_sleeper->Join();
        m_sleeper.reset();
    }
    // Held or not: the sleep ends at once when the step was not admitted yet, and waits (the port
    // still powered) for one that was.
    void ExpectSleepWaits(bool waits)
    {
        if (waits) {
            platform::RunFor(300ms);
            EXPECT_EQ(m_slept.load(), STATUS_PENDING);
            EXPECT_FALSE(m_session.Bus().Suspended());
        } else {
            EXPECT_TRUE(platform::RunUntil([&] { return m_slept.load() != STATUS_PENDING; }, 2s));
        }
    }

    // 50 ms of a stream of the direction through a fresh engine, to its end: the device streams.
    void StreamBriefly(bool capture)
    {
        if (!capture) {
            ASSERT_NO_FATAL_FAILURE(RenderBriefly(m_session.Fdo()));
            return;
        }
        host::AudioEngine engine(m_session.Fdo());
        ASSERT_EQ(engine.Open(true), STATUS_SUCCESS);
        ASSERT_FALSE(engine.Formats().empty());
        const host::AudioFormat format = engine.Formats().front();
        ASSERT_EQ(engine.StartCapture(format, format.BlockAlign() * (format.Rate / 20)), STATUS_SUCCESS);
        EXPECT_EQ(engine.Wait(), host::EngineEnd::Finished) << std::hex << engine.Status();
    }

    std::atomic<NTSTATUS> m_slept{STATUS_PENDING};
    std::unique_ptr<platform::ClientThread> m_sleeper;
};

// An ASIO owner streams at 256 frames and the device leaves while it is in D3: its STOP, sent
// after the removal, returns at once with success, as it does after a removal in D0; one sent
// while the power-down is under way (it finds the device out of D0 and waits for D0) is completed
// by the removal. Nothing waits for a D0 that will not come.
TEST_F(PowerGateTest, AnOwnersStopAfterTheDeviceLeftInD3ReturnsAtOnce)
{
    enum class Leaves { RemovedInD3, UnpluggedInD3, StopSentInThePowerDown };
    struct LeaveCase {
        const char* Name;
        const StreamDevice* Dev;
        Leaves How;
    };
    const LeaveCase cases[] = {
        {"UAC1 ASIO headset, removed in D3", &UAC1_HEADSET, Leaves::RemovedInD3},
        {"UAC2 ASIO headphones, removed in D3", &UAC2_HEADPHONES, Leaves::RemovedInD3},
        {"UAC2 ASIO headphones, unplugged in D3", &UAC2_HEADPHONES, Leaves::UnpluggedInD3},
        {"UAC1 ASIO headset, the STOP sent in the power-down", &UAC1_HEADSET, Leaves::StopSentInThePowerDown},
    };
    for (const LeaveCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice(c.Dev->Profile);
        HANDLE event = nullptr;
        host::AsioSession& owner = StartedOwner(*c.Dev, 256, &event);
        platform::RunFor(50ms);
        std::unique_ptr<host::AsioPendingRequest> stop;
        if (c.How == Leaves::StopSentInThePowerDown) {
            platform::HoldInRoutine("AsioDevice::AsioLeavingD0", platform::KERNEL_PROCESS);
            SleepAside();
            ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
            // The stop meets the power-down's ASIO lock on a thread of its own.
            platform::ClientThread stopper("stop", [&] { stop = owner.Send(code::STOP, nullptr, 0, 0); });
            platform::RunFor(20ms);
            platform::ReleaseRoutineHold();
            JoinSleeper();
            stopper.Join();
            ASSERT_EQ(m_slept.load(), STATUS_SUCCESS);
            // Out of D0 the stop waits for D0.
            platform::RunFor(50ms);
            EXPECT_FALSE(host::AsioSession::Done(*stop));
        } else {
            ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        }
        if (c.How == Leaves::UnpluggedInD3) m_session.Bus().Unplug();
        ASSERT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS);
        platform::RunFor(50ms);
        if (stop == nullptr) {
            stop = owner.Send(code::STOP, nullptr, 0, 0);
            platform::RunFor(0ms);
        }
        EXPECT_TRUE(host::AsioSession::Done(*stop));
        EXPECT_EQ(host::AsioSession::Wait(*stop, 100).Status, STATUS_SUCCESS);
        EXPECT_FALSE(Device()->AsioStopPending());
        LetGo(owner, event);
        ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

// An owner of the quirk device's capture buffers that leaves while the device is in D3 (by a
// dispose, a close or its process's end): its streams were stopped by the power-down, which told
// the device so with its vendor request; the leave sends nothing to the suspended port, and the
// owner's next buffers start the device again at D0.
TEST_F(PowerGateTest, AnOwnerLeavingTheQuirkDeviceInD3SendsNothingToTheSuspendedPort)
{
    const StreamDevice quirk{"uac2-asio-quirk.json", {{1, 0}}, 1, false, true};
    enum class Leaves { Dispose, Close, Kill };
    for (Leaves how : {Leaves::Dispose, Leaves::Close, Leaves::Kill}) {
        SCOPED_TRACE(how == Leaves::Dispose ? "dispose" : how == Leaves::Close ? "close" : "kill");
        StartDevice(quirk.Profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        HANDLE event = nullptr;
        host::AsioSession& owner = StartedOwner(quirk, 256, &event);
        platform::RunFor(50ms);
        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        switch (how) {
        case Leaves::Dispose:
            EXPECT_EQ(owner.Control(code::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
            EXPECT_EQ(owner.Close(), STATUS_SUCCESS);
            break;
        case Leaves::Close: EXPECT_EQ(owner.Close(), STATUS_SUCCESS); break;
        case Leaves::Kill: owner.Kill(); break;
        }
        if (how != Leaves::Kill) ZwClose(event);  // the process's end closed it
        platform::RunFor(50ms);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        const size_t mark = m_session.Device().Log().size();
        HANDLE again = nullptr;
        host::AsioSession& next = StartedOwner(quirk, 256, &again);
        platform::RunFor(50ms);
        EXPECT_TRUE(QuirkToldOf(m_session.Device(), mark, 1));
        EXPECT_EQ(next.Control(code::STOP, nullptr, 0, 0).Status, STATUS_SUCCESS);
        LetGo(next, again);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        TearDown();
    }
}

// What waits for D0 on an endpoint when the device leaves in D3 ends with the removal: a
// hand-back left for D0 ends its client's stream with STATUS_DEVICE_NOT_CONNECTED, and a client's
// start held for D0 returns with it.
TEST_F(PowerGateTest, WhatWaitsForD0EndsWithTheRemoval)
{
    // A direct client under an ASIO owner that leaves in D3: the hand-back waits for D0.
    StartDevice(UAC2_HEADPHONES.Profile);
    DirectClient direct(m_session.FirstEndpoint(false));
    ASSERT_NO_FATAL_FAILURE(OwnerLeavesInD3(direct));

    // A second direct client's start on the capture endpoint, held for D0.
    const platform::ProcessId client = platform::ProcessCreate(false);
    DirectClient held(m_session.FirstEndpoint(true));
    std::atomic<NTSTATUS> started{STATUS_PENDING};
    platform::ClientThread starter("start", [&] {
        platform::ProcessScope scope(client);
        started = held.Run();
    });
    platform::RunFor(100ms);
    EXPECT_EQ(started.load(), STATUS_PENDING);
    EXPECT_EQ(direct.Failed(), STATUS_SUCCESS);

    ASSERT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(platform::RunUntil([&] { return started.load() != STATUS_PENDING; }, 2s));
    starter.Join();
    EXPECT_EQ(started.load(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(platform::RunUntil([&] { return direct.Failed() != STATUS_SUCCESS; }, 2s));
    EXPECT_EQ(direct.Failed(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(m_session.Bus().Counters().SuspendedUrbs, 0u);
    held.End();
    direct.End();
    ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
}

// A client's start that comes while the device is in D3 is held for D0: it selects nothing on the
// suspended port, returns once the wake comes, and the client's stream moves after it. A PnP stop
// that comes instead ends the wait with the stop's status, STATUS_INVALID_DEVICE_STATE (the device
// is still there; a removal's is STATUS_DEVICE_NOT_CONNECTED), and the client lets go of the
// endpoint before the stop takes it.
TEST_F(PowerGateTest, AClientsStartInD3WaitsForD0OrEndsWithAStop)
{
    struct StartCase {
        const char* Name;
        const char* Profile;
        bool Capture;
        bool Stop;  // a PnP stop comes; else the wake
    };
    const StartCase cases[] = {
        {"UAC1 render, the wake", "uac1-headset.json", false, false},
        {"UAC2 capture, the wake", "uac2-headset.json", true, false},
        {"UAC2 render, a PnP stop", "uac2-headset.json", false, true},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice(c.Profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        sim::SimDevice& device = m_session.Device();
        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        const uint64_t selections = Selections(device);
        const platform::ProcessId client = platform::ProcessCreate(false);
        DirectClient direct(m_session.FirstEndpoint(c.Capture));
        std::atomic<NTSTATUS> started{STATUS_PENDING};
        platform::ClientThread starter("start", [&] {
            platform::ProcessScope scope(client);
            started = direct.Run();
        });
        platform::RunFor(100ms);
        EXPECT_EQ(started.load(), STATUS_PENDING);
        EXPECT_EQ(Selections(device), selections);
        if (c.Stop) {
            // The stop is held once the gate has let the start go, before it takes the device.
            platform::HoldInRoutine("UsbAudioDevice::Stop()", platform::KERNEL_PROCESS);
            std::atomic<NTSTATUS> stopped{STATUS_PENDING};
            platform::ClientThread stopper("stop", [&] { stopped = m_session.Pnp().Stop(m_session.Pdo()); });
            EXPECT_TRUE(platform::RunUntil([&] { return started.load() != STATUS_PENDING; }, 2s));
            starter.Join();
            EXPECT_EQ(started.load(), STATUS_INVALID_DEVICE_STATE);
            EXPECT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
            direct.End();
            platform::ReleaseRoutineHold();
            stopper.Join();
            EXPECT_EQ(stopped.load(), STATUS_SUCCESS);
            EXPECT_EQ(Selections(device), selections);
            EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
            ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
            EXPECT_TRUE(platform::RunUntil([&] { return started.load() != STATUS_PENDING; }, 2s));
            starter.Join();
            EXPECT_EQ(started.load(), STATUS_SUCCESS);
            EXPECT_TRUE(platform::RunUntil([&] { return direct.Moved() != 0; }, 300ms));
            EXPECT_EQ(direct.Failed(), STATUS_SUCCESS);
            EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
            EXPECT_EQ(bus.Counters().Cycles, 0u);
            direct.End();
        }
        TearDown();
    }
}

// An owner whose device left while it was in D3 starts nothing: its START fails at once, as after
// a removal in D0, and is not kept as a start suspended until a D0 that will not come.
TEST_F(PowerGateTest, AnOwnersStartAfterTheDeviceLeftInD3FailsAtOnce)
{
    for (const StreamDevice* dev : {&UAC1_HEADSET, &UAC2_HEADPHONES}) {
        SCOPED_TRACE(dev->Profile);
        StartDevice(dev->Profile);
        host::AsioSession& owner = Client();
        std::vector<host::AsioBufferView*> buffers;
        ASSERT_EQ(owner.CreateBuffers(dev->Entries, 256, dev->Endpoints, &buffers), STATUS_SUCCESS);
        const HANDLE event = owner.NewEvent();
        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(owner.Control(code::START, owner.HandleBytes(event), 0).Status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_FALSE(Device()->AsioSuspended());
        EXPECT_FALSE(Device()->AsioRunning());
        LetGo(owner, event);
        ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

// The power-down's own requests pass the gate it closed: it stops an ASIO owner's streams on the
// port before the bus suspends it, so each interface is back on setting 0 (and the quirk device is
// told of the stop by its vendor request) by the time the D3 completes, with nothing left for D0.
TEST_F(PowerGateTest, ThePowerDownStopsTheOwnersStreamsBeforeThePortIsSuspended)
{
    const StreamDevice quirk{"uac2-asio-quirk.json", {{1, 0}}, 1, false, true};
    for (const StreamDevice* dev : {&UAC1_HEADSET, &UAC2_HEADPHONES, &quirk}) {
        SCOPED_TRACE(dev->Profile);
        StartDevice(dev->Profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        sim::SimDevice& device = m_session.Device();
        HANDLE event = nullptr;
        host::AsioSession& owner = StartedOwner(*dev, 256, &event);
        platform::RunFor(50ms);
        ASSERT_FALSE(AllDeselected(device));
        const size_t mark = device.Log().size();
        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(bus.Suspended());
        EXPECT_TRUE(AllDeselected(device));
        if (dev == &quirk) {
            EXPECT_TRUE(QuirkToldOf(device, mark, 0));
        }
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_TRUE(Device()->AsioRunning());
        EXPECT_EQ(owner.Control(code::STOP, nullptr, 0, 0).Status, STATUS_SUCCESS);
        LetGo(owner, event);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        TearDown();
    }
}

// An ASIO owner took the endpoint from a direct transport client (one PortCls does not pause) and
// closed its handle in D3: the hand-back waits for D0. The device comes back to D0 and at once
// goes to D3 again, placed at the hand-back's two steps; a client's own start placed the same
// way. The request either finished on the powered port before the suspension or waited for the
// next D0; the client's stream moves after that D0 and the port is never cycled.
TEST_F(PowerGateTest, AStartMeetingTheNextSleepEndsBeforeItOrWaitsForTheWake)
{
    struct MeetCase {
        const char* Name;
        bool HandBack;       // the hand-back at D0; else the client's own start
        const char* HeldIn;  // where the start is when the sleep comes
        bool SleepWaits;     // the start was admitted there
    };
    const MeetCase cases[] = {
        {"hand-back, D3 before it is admitted", true, "UsbStreamEndpoint::ResumeAtD0", false},
        {"hand-back, D3 as it selects", true, "UsbStreamEndpoint::HandBackToRunningClient", true},
        {"the client's start, D3 as it selects", false, "UsbStreamEndpoint::SelectInterface", true},
    };
    for (const MeetCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice(UAC2_HEADPHONES.Profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        sim::SimDevice& device = m_session.Device();
        DirectClient direct(m_session.FirstEndpoint(false));
        const platform::ProcessId client = platform::ProcessCreate(false);
        std::unique_ptr<platform::ClientThread> starter;
        std::atomic<NTSTATUS> started{STATUS_PENDING};
        if (c.HandBack) {
            ASSERT_NO_FATAL_FAILURE(OwnerLeavesInD3(direct));
            platform::HoldInRoutine(c.HeldIn, platform::KERNEL_PROCESS);
            ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        } else {
            platform::HoldInRoutine(c.HeldIn, client);
            starter = std::make_unique<platform::ClientThread>("start", [&] {
                platform::ProcessScope scope(client);
                started = direct.Run();
            });
        }
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        const uint64_t selections = Selections(device);
        SleepAside();
        ExpectSleepWaits(c.SleepWaits);
        platform::ReleaseRoutineHold();
        JoinSleeper();
        ASSERT_EQ(m_slept.load(), STATUS_SUCCESS);
        ASSERT_TRUE(bus.Suspended());
        // Admitted, the start selected its setting before the port was suspended; left for D0 it
        // selected nothing.
        if (c.SleepWaits) {
            EXPECT_GT(Selections(device), selections);
        } else {
            EXPECT_EQ(Selections(device), selections);
        }
        platform::RunFor(200ms);
        // The client's start finished before the suspension; its run, which came after it, waits
        // for D0.
        if (starter != nullptr) {
            EXPECT_EQ(started.load(), STATUS_PENDING);
        }
        const uint64_t moved = direct.Moved();
        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        if (starter != nullptr) {
            starter->Join();
            EXPECT_EQ(started.load(), STATUS_SUCCESS);
        }
        EXPECT_TRUE(platform::RunUntil([&] { return direct.Moved() > moved; }, 300ms));
        EXPECT_EQ(direct.Failed(), STATUS_SUCCESS);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        direct.End();
        TearDown();
    }
}

// A wave pin at RUN closed as the device goes to D3. A pin stays on its device's list until its
// stream has stopped: a close held at any step of its stream's way down (before its pause, before
// its stop, in its deselection) holds the sleep until it is done, so the port is never suspended
// under a stream that still runs, and the interface is back on setting 0 first. Nothing meets the
// suspended port, and after D0 the device streams again.
TEST_F(PowerGateTest, APinClosedAsTheDeviceSleepsSendsNothingToTheSuspendedPort)
{
    struct CloseCase {
        std::string Name;
        std::string Profile;
        bool Capture;
        const char* HeldIn;  // where the close is as the sleep comes
    };
    std::vector<CloseCase> cases = {
        {"UAC1 render, held before its stop", "uac1-headset.json", false, "UsbStreamEndpoint::ClientStop"},
        {"UAC1 capture, held in its deselection", "uac1-headset.json", true, "UsbStreamEndpoint::UnprepareFormat"},
        {"UAC2 render, held in its deselection", "uac2-headset.json", false, "UsbStreamEndpoint::UnprepareFormat"},
        {"UAC2 capture, held before its stop", "uac2-headset.json", true, "UsbStreamEndpoint::ClientStop"},
    };
    // Held before its pause, each direction of every device that starts and has it.
    for (const char* profile :
         {"uac1-asio-headset.json", "uac1-headset.json", "uac1-microphone.json", "uac1-speaker-selector.json",
          "uac2-asio-headphones.json", "uac2-asio-quirk.json", "uac2-asio-raw.json", "uac2-headset.json",
          "uac2-headset-fs.json", "v3-jack-headset.json", "v3-sound-card.json", "v4-headset.json", "v5-headset.json",
          "v6-effects-headset.json"}) {
        for (bool capture : {false, true}) {
            cases.push_back({std::string(profile) + (capture ? " capture" : " render") + ", held before its pause",
                             profile, capture, "UsbStreamEndpoint::ClientPause"});
        }
    }
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice(c.Profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        sim::SimDevice& device = m_session.Device();
        StreamingFilter filter;
        if (!NT_SUCCESS(LookUpStreamingFilter(m_session.Fdo(), c.Capture, &filter))) {
            // A device without that direction.
            TearDown();
            continue;
        }
        {
            host::FilterBrowser browser(m_session.Fdo());
            PFILE_OBJECT file = browser.Open(filter.Name);
            ASSERT_NE(file, nullptr);
            host::KsPin pin(browser);
            ASSERT_EQ(pin.Open(file, filter.PinId, filter.Format), STATUS_SUCCESS);
            ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
            platform::RunFor(50ms);
            ASSERT_FALSE(AllDeselected(device));

            const platform::ProcessId client = platform::ProcessCreate(false);
            platform::HoldInRoutine(c.HeldIn, client);
            std::atomic<NTSTATUS> closed{STATUS_PENDING};
            platform::ClientThread closer("close", [&] {
                platform::ProcessScope scope(client);
                closed = pin.Close();
            });
            ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
            SleepAside();
            ExpectSleepWaits(true);
            platform::ReleaseRoutineHold();
            JoinSleeper();
            closer.Join();
            EXPECT_EQ(closed.load(), STATUS_SUCCESS);
            ASSERT_EQ(m_slept.load(), STATUS_SUCCESS);
            ASSERT_TRUE(bus.Suspended());
            EXPECT_TRUE(AllDeselected(device));
            platform::RunFor(100ms);
            EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);

            ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
            EXPECT_TRUE(AllDeselected(device));
            EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
            EXPECT_EQ(bus.Counters().Cycles, 0u);
        }
        ASSERT_NO_FATAL_FAILURE(StreamBriefly(c.Capture));
        TearDown();
    }
}

// The next URB of each render endpoint fails: the stream on it goes to its recovery.
void FailEachRenderUrbOnce(sim::SimDevice& device)
{
    for (uint8_t ep : kvx::SinkEndpoints(device)) {
        sim::IsoFault fault;
        fault.What = sim::IsoFault::Scope::Urb;
        fault.Endpoint = ep;
        device.AddIsoFault(fault);
    }
}

// Class requests that set a control of the function's units (SET_CUR to the AudioControl
// interface) in the device's log from entry `from` on.
uint64_t ControlsSet(sim::SimDevice& device, size_t from)
{
    const std::vector<sim::RequestLogEntry> log = device.Log();
    uint64_t count = 0;
    for (size_t i = from; i < log.size(); ++i) {
        const sim::RequestLogEntry& e = log[i];
        if (e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0x21 &&
            e.Setup.bRequest == 0x01 && e.Outcome == "ok") {
            ++count;
        }
    }
    return count;
}

// A recovery whose port check finds the device off its port resets the port and restores the
// function; a stream that still cannot restart after it has the port cycled. The reset and its
// restore are the recovery's own: even a device that drops off its port again at every check is
// reset once, not again and again, before the cycle.
TEST_F(PowerGateTest, ARecoveryResetsThePortOnceThenCyclesIt)
{
    StartDevice("uac1-headset.json");
    platform::usb::UsbBus& bus = m_session.Bus();
    sim::SimDevice& device = m_session.Device();
    UsbStreamEndpoint* endpoint = m_session.FirstEndpoint(false);
    DirectClient direct(endpoint);
    ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
    platform::RunFor(50ms);
    const auto iface = static_cast<uint8_t>(endpoint->GetInterfaceNumber());
    const uint8_t alternate = device.AlternateSetting(iface);
    ASSERT_NE(alternate, 0);

    device.FailSelectAlternate(iface, alternate, 1000);
    device.NoSuchDeviceAtEachCheck(1000);
    FailEachRenderUrbOnce(device);
    EXPECT_TRUE(platform::RunUntil([&] { return bus.Counters().Cycles != 0; }, 2s));
    platform::RunFor(500ms);
    EXPECT_EQ(bus.Counters().Resets, 1u);
    EXPECT_EQ(bus.Counters().Cycles, 1u);
    direct.End();
}

// After a sleep, a port reset in D0 restores the function as one before any sleep does: the
// function writes its stored values to the reset device again. (The gate the power-down closed,
// which leaves the function down for a reset meanwhile, is open again from the D0.)
TEST_F(PowerGateTest, APortResetAfterASleepRestoresTheFunction)
{
    StartDevice("uac1-headset.json");
    platform::usb::UsbBus& bus = m_session.Bus();
    sim::SimDevice& device = m_session.Device();
    DirectClient direct(m_session.FirstEndpoint(false));
    ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
    platform::RunFor(50ms);
    ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
    platform::RunFor(100ms);

    const size_t mark = device.Log().size();
    device.NoSuchDevice(1);
    FailEachRenderUrbOnce(device);
    EXPECT_TRUE(platform::RunUntil([&] { return bus.Counters().Resets != 0; }, 2s));
    const uint64_t moved = direct.Moved();
    EXPECT_TRUE(platform::RunUntil([&] { return direct.Moved() > moved; }, 500ms));
    EXPECT_GT(ControlsSet(device, mark), 0u);
    EXPECT_EQ(bus.Counters().Cycles, 0u);
    direct.End();
}

// A surprise removal that comes while a recovery's port reset restores the function (held as
// the restore ends the status thread) waits for the restore, then stops the function once: the
// status thread ends once, no restore starts after the removal, and the device goes cleanly.
TEST_F(PowerGateTest, ARemovalWaitsForAPortResetsRestoreAndEndsTheFunctionOnce)
{
    StartDevice("uac2-headset.json");
    platform::usb::UsbBus& bus = m_session.Bus();
    sim::SimDevice& device = m_session.Device();
    DirectClient direct(m_session.FirstEndpoint(false));
    ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
    platform::RunFor(50ms);

    platform::HoldInRoutine("UsbAudioFunction::EndStatusThread", platform::KERNEL_PROCESS);
    device.NoSuchDevice(1);
    FailEachRenderUrbOnce(device);
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    EXPECT_EQ(bus.Counters().Resets, 1u);
    std::atomic<NTSTATUS> removed{STATUS_PENDING};
    platform::ClientThread remover("removal", [&] { removed = m_session.Pnp().SurpriseRemove(m_session.Pdo()); });
    platform::RunFor(50ms);
    EXPECT_EQ(removed.load(), STATUS_PENDING);
    platform::ReleaseRoutineHold();
    remover.Join();
    EXPECT_EQ(removed.load(), STATUS_SUCCESS);
    platform::RunFor(100ms);
    EXPECT_EQ(bus.Counters().Resets, 1u);
    EXPECT_EQ(bus.Counters().Cycles, 0u);
    direct.End();
    ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
}

// A stop or a removal that comes while the gate has admitted an endpoint's request (the worker's
// deselection at D0 of a stream stopped in D3, held as it selects) waits for that request before
// it stops the function and lets the device go: the request holds a reference on the device, and
// were it the last, the device's teardown would run on the endpoint's own worker and wait for
// that very thread. The request ends on the powered port, then the stop or the removal, and the
// device goes cleanly.
TEST_F(PowerGateTest, AStopOrARemovalWaitsForTheRequestTheGateAdmitted)
{
    struct EndCase {
        const char* Name;
        bool Stop;  // a PnP stop; else a surprise removal
    };
    const EndCase cases[] = {{"PnP stop", true}, {"surprise removal", false}};
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice("uac2-headset.json");
        {
            DirectClient direct(m_session.FirstEndpoint(false));
            ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
            platform::RunFor(50ms);
            ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        }
        platform::HoldInRoutine("UsbStreamEndpoint::SelectInterface", platform::KERNEL_PROCESS);
        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));

        std::atomic<NTSTATUS> ended{STATUS_PENDING};
        platform::ClientThread ender("end", [&] {
            ended = c.Stop ? m_session.Pnp().Stop(m_session.Pdo()) : m_session.Pnp().SurpriseRemove(m_session.Pdo());
        });
        platform::RunFor(100ms);
        EXPECT_EQ(ended.load(), STATUS_PENDING);
        platform::ReleaseRoutineHold();
        ender.Join();
        EXPECT_EQ(ended.load(), STATUS_SUCCESS);
        EXPECT_TRUE(AllDeselected(m_session.Device()));
        EXPECT_EQ(m_session.Bus().Counters().SuspendedUrbs, 0u);
        ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

// A direct client's stream whose transfers failed on the port a sleep suspended, and whose
// recovery comes to its turn only after the wake (held until then): the failure was the port's,
// so the stream starts again at once, with no port check and no settling delay, and moves within
// 100 ms of the wake. UAC 1.0 render and capture, and the UAC 2.0 render's own recovery.
TEST_F(PowerGateTest, AStreamThatFailedInASleepMovesAtOnceAfterTheWake)
{
    struct WakeCase {
        const char* Name;
        const char* Profile;
        bool Capture;
    };
    const WakeCase cases[] = {
        {"UAC1 render", "uac1-headset.json", false},
        {"UAC1 capture", "uac1-headset.json", true},
        {"UAC2 render", "uac2-headset.json", false},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice(c.Profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        DirectClient direct(m_session.FirstEndpoint(c.Capture));
        ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
        platform::RunFor(50ms);
        platform::HoldInRoutine("RecoverStream", platform::KERNEL_PROCESS);
        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        const ULONG checks = bus.Counters().PortStatusQueries;
        platform::ReleaseRoutineHold();
        // What the bus still held at the suspension may complete after the wake; the stream itself
        // carries data again well within 100 ms of it.
        platform::RunFor(60ms);
        const uint64_t bytes = BusBytes(c.Capture);
        const uint64_t moved = direct.Moved();
        platform::RunFor(40ms);
        EXPECT_GT(BusBytes(c.Capture), bytes);
        EXPECT_GT(direct.Moved(), moved);
        EXPECT_EQ(bus.Counters().PortStatusQueries, checks);
        EXPECT_EQ(bus.Counters().Resets, 0u);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        direct.End();
        TearDown();
    }
}

}  // namespace
}  // namespace kvxtest
