// The clients of an endpoint around a device sleep, and the endpoint handed back to the clients
// left on it when its ASIO owner lets it go. Outside D0 the port is suspended, or about to be:
// nothing the driver starts of its own (a hand-back, a recovery) may meet it, and the clients
// get their streams back at D0. A hand-back that cannot prepare or run the endpoint tells the
// running client, whose stream ends with the failure.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/AudioEngine.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "platform/nt/PoolHost.h"
#include "stream/UsbStreamEndpoint.h"
#include "stream/WaveStream.h"
#include "tests/asio/AsioFixture.h"
#include "tools/StreamSession.h"

namespace kvxtest {
namespace {

namespace code = host::asio;
using namespace std::chrono_literals;

const StreamDevice UAC2_RAW{"uac2-asio-raw.json", {{1, 0}}, 1, false, true};

class SleepHandBackTest : public AsioFixture {
protected:
    // A client call stuck across a power change ends the run here, with who waits on what.
    platform::MachineTimeBound m_bound{"the test's client calls across the power changes", 30s};

    // A UAC 1.0 headset with a direct transport client on its first render endpoint, running.
    std::unique_ptr<DirectClient> StartDirectRender()
    {
        StartDevice("uac1-headset.json");
        auto direct = std::make_unique<DirectClient>(m_session.FirstEndpoint(false));
        EXPECT_EQ(direct->Run(), STATUS_SUCCESS);
        platform::RunFor(100ms);
        return direct;
    }
};

// The next URB of each render endpoint fails: the stream on it goes to its recovery.
void FailTheNextRenderUrbs(sim::SimDevice& device)
{
    for (uint8_t ep : kvx::SinkEndpoints(device)) {
        sim::IsoFault fault;
        fault.What = sim::IsoFault::Scope::Urb;
        fault.Endpoint = ep;
        device.AddIsoFault(fault);
    }
}

// An ASIO owner took the endpoint a wave render plays on, and leaves it while the device is in
// D3: by a STOP (which waits for D0), by closing its handle, or with its process. Back in D0 the
// wave render moves again at once; no transfer met the suspended port and it was not cycled. The
// same for a client of the endpoint that PortCls does not pause (the owner's power-down hands the
// endpoint back to it outside D0).
TEST_F(SleepHandBackTest, AnOwnerLeavingInD3HandsTheEndpointBackAtD0)
{
    enum class Leaves { Stop, Close, Kill };
    struct LeaveCase {
        const char* Name;
        bool Direct;
        Leaves How;
    };
    const LeaveCase cases[] = {
        {"wave render, STOP", false, Leaves::Stop},
        {"wave render, close", false, Leaves::Close},
        {"wave render, kill", false, Leaves::Kill},
        {"direct client, STOP", true, Leaves::Stop},
    };
    for (const LeaveCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice(UAC2_HEADPHONES.Profile);
        std::unique_ptr<host::AudioEngine> wave;
        std::unique_ptr<DirectClient> direct;
        if (c.Direct) {
            direct = std::make_unique<DirectClient>(m_session.FirstEndpoint(false));
            ASSERT_EQ(direct->Run(), STATUS_SUCCESS);
        } else {
            wave = StartWave(false, {48000, 2, 16, 16});
        }
        auto moved = [&] { return c.Direct ? direct->Moved() : wave->Stats().PlayOffset; };
        platform::RunFor(100ms);
        HANDLE event = nullptr;
        host::AsioSession& owner = StartedOwner(UAC2_HEADPHONES, 192, &event);
        platform::RunFor(50ms);
        platform::usb::UsbBus& bus = m_session.Bus();
        const uint64_t refused = bus.Counters().SuspendedUrbs;

        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(bus.Suspended());
        std::unique_ptr<host::AsioPendingRequest> stop;
        switch (c.How) {
        case Leaves::Stop:
            stop = owner.Send(code::STOP, nullptr, 0, 0);
            EXPECT_FALSE(host::AsioSession::Done(*stop));
            break;
        case Leaves::Close: EXPECT_EQ(owner.Close(), STATUS_SUCCESS); break;
        case Leaves::Kill: owner.Kill(); break;
        }
        platform::RunFor(200ms);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, refused);
        EXPECT_EQ(bus.Counters().Cycles, 0u);

        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        if (stop != nullptr) {
            EXPECT_EQ(host::AsioSession::Wait(*stop).Status, STATUS_SUCCESS);
        }
        const uint64_t wire = BusBytes(false);
        const uint64_t position = moved();
        platform::RunFor(100ms);
        EXPECT_GT(BusBytes(false), wire);
        EXPECT_GT(moved(), position);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, refused);
        EXPECT_EQ(bus.Counters().Cycles, 0u);

        if (c.How == Leaves::Stop) {
            EXPECT_EQ(owner.Control(code::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
            EXPECT_EQ(owner.Close(), STATUS_SUCCESS);
        }
        if (c.How != Leaves::Kill) ZwClose(event);  // the process's end closed it
        if (wave != nullptr) {
            EXPECT_EQ(wave->End(), host::EngineEnd::Running) << std::hex << wave->Status();
            wave->Stop();
            EXPECT_EQ(wave->Wait(), host::EngineEnd::Stopped);
            wave.reset();
        }
        direct.reset();
        TearDown();
    }
}

// A client of the endpoint that nothing paused streams into the port's suspension: its transfers
// fail there. The recovery leaves the suspended port alone (no selection, no cycle, no restore of
// the function after a port reset) and restarts the stream once the device is back in D0, at once:
// the failure was the port's, so no settling delay comes first.
TEST_F(SleepHandBackTest, AStreamFailingOnTheSuspendedPortIsRecoveredAtD0)
{
    struct RecoveryCase {
        const char* Name;
        const char* Profile;
        bool Capture;
        bool PortResetFirst;  // the recovery's first port status says no such device: a reset
    };
    const RecoveryCase cases[] = {
        {"UAC1 render", "uac1-headset.json", false, false},
        {"UAC1 capture", "uac1-headset.json", true, false},
        {"UAC2 render", "uac2-headset.json", false, false},
        {"UAC1 render, the port reset", "uac1-headset.json", false, true},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice(c.Profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        DirectClient direct(m_session.FirstEndpoint(c.Capture));
        ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
        platform::RunFor(100ms);
        ASSERT_GT(direct.Moved(), 0u);

        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(bus.Suspended());
        if (c.PortResetFirst) m_session.Device().NoSuchDevice(1);
        platform::RunFor(50ms);
        const uint64_t moved = direct.Moved();
        const uint64_t refused = bus.Counters().SuspendedUrbs;
        platform::RunFor(300ms);
        EXPECT_EQ(direct.Moved(), moved);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, refused);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        EXPECT_TRUE(bus.Connected());

        // The failure was the suspended port's: the stream starts again at once, well within
        // 100 ms of the wake, without the recovery's settling delay.
        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_TRUE(platform::RunUntil([&] { return direct.Moved() > moved; }, 100ms));
        const uint64_t bus0 = BusBytes(c.Capture);
        platform::RunFor(50ms);
        EXPECT_GT(BusBytes(c.Capture), bus0);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        direct.End();
        TearDown();
    }
}

// A port reset of a recovering stream while the device powers down, placed between the function's
// power-down and the device's record of D3 (the power-down held as it tells the ASIO streams): the
// reset leaves the function down as the power-down left it. The status thread and the stream start
// nothing on the port the bus then suspends, and the stream moves again at D0.
TEST_F(SleepHandBackTest, APortResetDuringThePowerDownLeavesTheFunctionDown)
{
    std::unique_ptr<DirectClient> direct = StartDirectRender();
    platform::usb::UsbBus& bus = m_session.Bus();
    sim::SimDevice& device = m_session.Device();

    platform::HoldInRoutine("AsioDevice::AsioLeavingD0", platform::KERNEL_PROCESS);
    NTSTATUS slept = STATUS_PENDING;
    platform::ClientThread sleeper("sleep", [&] { slept = SetPower(PowerDeviceD3); });
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    // The stream fails and its recovery's port check resets the port.
    device.NoSuchDevice(1);
    FailTheNextRenderUrbs(device);
    platform::RunFor(300ms);
    platform::ReleaseRoutineHold();
    sleeper.Join();
    ASSERT_EQ(slept, STATUS_SUCCESS);
    ASSERT_TRUE(bus.Suspended());
    const uint64_t moved = direct->Moved();
    platform::RunFor(300ms);
    EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
    EXPECT_EQ(bus.Counters().Cycles, 0u);
    EXPECT_EQ(direct->Moved(), moved);

    ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(platform::RunUntil([&] { return direct->Moved() > moved; }, 300ms));
    EXPECT_EQ(bus.Counters().Cycles, 0u);
    direct->End();
}

// A recovery and a power-down that meet. The stream's transfers fail and its recovery starts; the
// device gets D3 either before the recovery is admitted to the bus (held at its start) or while it
// sends its requests (held at its zero-bandwidth selection, its 100 ms delay behind it). Admitted,
// the recovery finishes on the powered port and the power-down waits for it; not admitted, it is
// left for D0 and the power-down goes on at once. Either way none of its requests meets the
// suspended port, the port is not cycled (which would lose the device), and the stream moves
// again at D0.
TEST_F(SleepHandBackTest, ARecoveryAndAPowerDownThatMeetAreFencedByTheGate)
{
    struct MeetCase {
        const char* Name;
        const char* HeldIn;
        bool PowerDownWaits;
    };
    const MeetCase cases[] = {
        {"D3 before the recovery is admitted", "UsbStreamEndpoint::RecoverAfterDrain", false},
        {"D3 while the recovery sends", "UsbStreamEndpoint::SelectZeroBandwidth", true},
    };
    for (const MeetCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<DirectClient> direct = StartDirectRender();
        platform::usb::UsbBus& bus = m_session.Bus();
        sim::SimDevice& device = m_session.Device();

        platform::HoldInRoutine(c.HeldIn, platform::KERNEL_PROCESS);
        FailTheNextRenderUrbs(device);
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        const uint64_t selectionsBefore = Selections(device);
        NTSTATUS slept = STATUS_PENDING;
        platform::ClientThread sleeper("sleep", [&] { slept = SetPower(PowerDeviceD3); });
        if (c.PowerDownWaits) {
            // The power-down waits for the admitted recovery, however long it is held.
            platform::RunFor(300ms);
            EXPECT_EQ(slept, STATUS_PENDING);
            EXPECT_FALSE(bus.Suspended());
        } else {
            EXPECT_TRUE(platform::RunUntil([&] { return slept != STATUS_PENDING; }, 2s));
        }
        platform::ReleaseRoutineHold();
        sleeper.Join();
        ASSERT_EQ(slept, STATUS_SUCCESS);
        ASSERT_TRUE(bus.Suspended());
        // Admitted, the recovery selected and restarted before the suspension; left for D0, it
        // selected nothing.
        const uint64_t selections = Selections(device);
        if (c.PowerDownWaits) {
            EXPECT_GT(selections, selectionsBefore);
        } else {
            EXPECT_EQ(selections, selectionsBefore);
        }
        platform::RunFor(300ms);
        EXPECT_EQ(Selections(device), selections);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        EXPECT_TRUE(bus.Connected());
        const uint64_t moved = direct->Moved();

        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_TRUE(platform::RunUntil([&] { return direct->Moved() > moved; }, 300ms));
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        direct->End();
        direct.reset();
        TearDown();
    }
}

// The placed sequence of three racing ASIO clients with a wave render and a converted wave
// capture running: refused stops and a refused query while the owner holds buffers, sleeps and
// wakes, agreed queries cancelled, and at last an agreed stop: the device starts again and plays.
TEST_F(SleepHandBackTest, ThreeClientsAndTwoWaveStreamsThroughSleepsLeaveADeviceThatStartsAgain)
{
    StartDevice(UAC2_HEADPHONES.Profile);
    platform::usb::UsbBus& bus = m_session.Bus();
    auto render = StartWave(false, {48000, 2, 16, 16});
    auto capture = StartWave(true, {44100, 1, 16, 16});
    platform::RunFor(100ms);
    HANDLE event = nullptr;
    host::AsioSession& owner = StartedOwner(UAC2_HEADPHONES, 192, &event);
    host::AsioSession& second = Client();
    host::AsioSession& third = Client();
    EXPECT_EQ(second.Control(code::STOP, nullptr, 0, 0).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(third.Control(code::STOP, nullptr, 0, 0).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_session.Pnp().SendPnp(m_session.Pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(m_session.Pnp().SendPnp(m_session.Pdo(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    auto bothMove = [&](const char* when) {
        const uint64_t wire = BusBytes(false);
        const uint64_t source = BusBytes(true);
        const ULONGLONG played = render->Stats().PlayOffset;
        const ULONGLONG recorded = capture->Stats().PlayOffset;
        platform::RunFor(100ms);
        EXPECT_GT(BusBytes(false), wire) << when;
        EXPECT_GT(BusBytes(true), source) << when;
        EXPECT_GT(render->Stats().PlayOffset, played) << when;
        EXPECT_GT(capture->Stats().PlayOffset, recorded) << when;
    };

    ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
    platform::RunFor(100ms);
    ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
    bothMove("after the first wake");
    EXPECT_EQ(owner.Control(code::STOP, nullptr, 0, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(owner.Control(code::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
    // The wave pins are still open: the query is refused, as a stop would wait for them.
    for (int pair = 0; pair < 2; ++pair) {
        EXPECT_EQ(m_session.Pnp().SendPnp(m_session.Pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
        EXPECT_EQ(m_session.Pnp().SendPnp(m_session.Pdo(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    }
    ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
    platform::RunFor(100ms);
    ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
    bothMove("after the second wake");
    EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
    EXPECT_EQ(bus.Counters().Cycles, 0u);

    for (auto* wave : {render.get(), capture.get()}) {
        EXPECT_EQ(wave->End(), host::EngineEnd::Running) << std::hex << wave->Status();
        wave->Stop();
        EXPECT_EQ(wave->Wait(), host::EngineEnd::Stopped);
    }
    render.reset();
    capture.reset();
    ZwClose(event);
    m_clients.clear();
    ASSERT_EQ(m_session.Pnp().Stop(m_session.Pdo()), STATUS_SUCCESS);
    const NTSTATUS started = m_session.Pnp().Start(m_session.Pdo());
    ASSERT_EQ(started, STATUS_SUCCESS) << std::hex << started;
    ASSERT_NO_FATAL_FAILURE(RenderBriefly(m_session.Fdo()));
}

// The owner stops while a wave stream is left running on its endpoint, and the endpoint cannot be
// prepared for the wave stream again: short of memory, or the device counted gone (a port check
// that failed). The wave stream's engine ends with the failure at once; with the device gone the
// failure says so (the device refuses the selection as it refuses every request then, and the
// endpoint names why).
TEST_F(SleepHandBackTest, AHandBackThatFailsEndsTheWaveStreamWithItsStatus)
{
    enum class Why { Memory, Gone };
    struct FailCase {
        const char* Name;
        const StreamDevice* Dev;
        bool Capture;
        Why Reason;
        NTSTATUS Expected;
    };
    const FailCase cases[] = {
        {"UAC1 render, memory", &UAC1_HEADSET, false, Why::Memory, STATUS_INSUFFICIENT_RESOURCES},
        {"UAC1 capture, memory", &UAC1_HEADSET, true, Why::Memory, STATUS_INSUFFICIENT_RESOURCES},
        {"UAC1 render, gone", &UAC1_HEADSET, false, Why::Gone, STATUS_DEVICE_NOT_CONNECTED},
        {"UAC1 capture, gone", &UAC1_HEADSET, true, Why::Gone, STATUS_DEVICE_NOT_CONNECTED},
        {"UAC2 raw capture, gone", &UAC2_RAW, true, Why::Gone, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice(c.Dev->Profile);
        std::unique_ptr<host::AudioEngine> wave = StartWave(c.Capture);
        platform::RunFor(100ms);
        // Only the owner's buffers on the wave stream's endpoint.
        StreamDevice only = *c.Dev;
        only.Entries.erase(std::remove_if(only.Entries.begin(), only.Entries.end(),
                                          [&](const auto& e) { return (e.first != 0) != c.Capture; }),
                           only.Entries.end());
        HANDLE event = nullptr;
        host::AsioSession& owner = StartedOwner(only, 64, &event);
        platform::RunFor(50ms);

        if (c.Reason == Why::Memory) {
            platform::PoolFailNextWithTag(URB_POOL_TAG, 1000);
        } else {
            // The port check of a second creation fails: the device counts as gone.
            std::vector<host::AsioBufferView*> again;
            m_session.Device().FailPortStatus(1, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(owner.CreateBuffers(only.Entries, 64, only.Endpoints, &again), STATUS_INVALID_PARAMETER);
        }
        EXPECT_EQ(owner.Control(code::STOP, nullptr, 0, 0).Status, STATUS_SUCCESS);
        platform::PoolClearFailures();
        EXPECT_TRUE(platform::RunUntil([&] { return wave->End() != host::EngineEnd::Running; }, 500ms));
        EXPECT_EQ(wave->Wait(), host::EngineEnd::Failed);
        EXPECT_EQ(wave->Status(), c.Expected) << std::hex << wave->Status();
        wave.reset();
        owner.Control(code::DISPOSE_BUFFERS, nullptr, 0, 0);
        ZwClose(event);
        TearDown();
    }
}

}  // namespace
}  // namespace kvxtest
