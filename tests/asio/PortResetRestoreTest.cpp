// A port reset's restore of the function meets a power change or a removal. A port check that
// finds the device off its port once resets the port and takes the function through D3 and back
// to D0: the reset device gets its stored control values, its status thread and (UAC 2.0) a read
// of its jacks again. Whether it does follows the device's gate, the one notion of a steady D0:
// from the moment the gate opens at D0 a reset is restored; once the device is removed none is,
// and the removal's stop of the function waits for a restore under way. Each test places the
// step with the test bed's routine hold.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/nt/Machine.h"
#include "platform/portcls/PortClsHost.h"
#include "tests/asio/AsioFixture.h"
#include "tests/support/PortResetAtRecovery.h"

namespace kvxtest {
namespace {

using namespace std::chrono_literals;

// The AudioControl interface's interrupt endpoint on the headsets.
constexpr uint8_t STATUS_ENDPOINT = 0x83;

// Entries of the device's log from `from` on that `match` accepts.
size_t LogCount(sim::SimDevice& device, size_t from, const std::function<bool(const sim::RequestLogEntry&)>& match)
{
    const std::vector<sim::RequestLogEntry> log = device.Log();
    size_t count = 0;
    for (size_t i = from; i < log.size(); ++i) {
        count += match(log[i]) ? 1 : 0;
    }
    return count;
}

// A stored control value written to the device (SET_CUR to the AudioControl interface).
bool ControlWritten(const sim::RequestLogEntry& e)
{
    return e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0x21 && e.Setup.bRequest == 0x01 &&
           e.Outcome == "ok";
}

// A read of a terminal's Connectors control (CUR, selector 2, channel 0).
bool ConnectorsRead(const sim::RequestLogEntry& e)
{
    return e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0xA1 && e.Setup.bRequest == 0x01 &&
           e.Setup.wValue == 0x0200;
}

// The status thread's start: the AudioControl interface (0) selected.
bool AudioControlSelected(const sim::RequestLogEntry& e)
{
    return e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bRequest == USB_REQUEST_SET_INTERFACE &&
           e.Setup.wIndex == 0 && e.Outcome == "ok";
}

class PortResetRestoreTest : public AsioFixture {
protected:
    // A client call stuck behind a restore ends the run here, with who waits on what.
    platform::MachineTimeBound m_bound{"the port resets' restores, the power changes and the removals", 30s};

    void ResetAtTheNextRecovery() { ResetPortAtTheNextRecovery(m_session.Device()); }
    // The status thread takes a message: one posted to its endpoint is delivered.
    bool StatusThreadTakes(bool uac2)
    {
        sim::SimDevice& device = m_session.Device();
        if (uac2) {
            device.PostStatus(2, 0x02, 0);  // the render feature unit's volume
        } else {
            device.PostIn(STATUS_ENDPOINT, {0x00, 0x02});
        }
        return platform::RunUntil([&] { return device.PendingIn(STATUS_ENDPOINT) == 0; }, 500ms);
    }
};

struct HeadsetCase {
    const char* Name;
    const char* Profile;
    bool Uac2;
};
const HeadsetCase kHeadsets[] = {
    {"UAC1 headset", "uac1-headset.json", false},
    {"UAC2 headset", "uac2-headset.json", true},
};

// At D0 the function is restored, then the gate opens and the ASIO streams start again, and only
// then does the wake end. A stream's recovery admitted in that window (the wake held as it starts
// the ASIO streams) finds the device off its port once and resets the port: the reset device gets
// its stored values back, its status thread runs again and a UAC 2.0 function reads its jacks, as
// after a reset once the wake is over. Before, the restore followed a power record stored only at
// the wake's end, and the reset device was left with none of it.
TEST_F(PortResetRestoreTest, AResetJustAfterTheGateOpensAtD0RestoresTheFunction)
{
    for (const HeadsetCase& c : kHeadsets) {
        SCOPED_TRACE(c.Name);
        StartDevice(c.Profile);
        sim::SimDevice& device = m_session.Device();
        platform::usb::UsbBus& bus = m_session.Bus();
        {
            DirectClient direct(m_session.FirstEndpoint(false));
            ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
            platform::RunFor(50ms);
            ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);

            platform::HoldInRoutine("AsioDevice::AsioEnteredD0", platform::KERNEL_PROCESS);
            std::atomic<NTSTATUS> woke{STATUS_PENDING};
            platform::ClientThread waker("wake", [&] { woke = SetPower(PowerDeviceD0); });
            ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
            // The gate is open: the stream that failed in the sleep moves again.
            const uint64_t beforeWake = direct.Moved();
            ASSERT_TRUE(platform::RunUntil([&] { return direct.Moved() > beforeWake; }, 500ms));

            const size_t mark = device.Log().size();
            ResetAtTheNextRecovery();
            ASSERT_TRUE(platform::RunUntil([&] { return bus.Counters().Resets == 1; }, 2s));
            // The recovery's port check, restore included, is over once the stream moves again.
            const uint64_t atReset = direct.Moved();
            const bool recovered = platform::RunUntil([&] { return direct.Moved() > atReset; }, 1s);
            EXPECT_EQ(woke.load(), STATUS_PENDING) << "the wake ended before the recovery";
            platform::ReleaseRoutineHold();
            waker.Join();
            ASSERT_TRUE(recovered);
            EXPECT_EQ(woke.load(), STATUS_SUCCESS);

            EXPECT_GT(LogCount(device, mark, ControlWritten), 0u) << "no stored value written back";
            EXPECT_EQ(LogCount(device, mark, AudioControlSelected), 1u) << "the status thread did not start again";
            EXPECT_TRUE(StatusThreadTakes(c.Uac2));
            if (c.Uac2) {
                EXPECT_EQ(LogCount(device, mark, ConnectorsRead), 2u) << "each terminal with jacks reads them once";
            }
            EXPECT_EQ(bus.Counters().Resets, 1u);
            EXPECT_EQ(bus.Counters().Cycles, 0u);
            EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        }
        TearDown();
    }
}

// A surprise removal that comes while a stream's recovery is on its way into its port check (held
// as it enters it, before the port lock) ends the gate, then waits for the recovery. The check then
// finds the device off its port once and resets the port, but restores nothing: the removal has
// ended the function, and no stored value, no status thread and no jack read goes to the device
// after it.
TEST_F(PortResetRestoreTest, AResetAfterTheRemovalEndedTheGateRestoresNothing)
{
    StartDevice("uac1-headset.json");
    sim::SimDevice& device = m_session.Device();
    platform::usb::UsbBus& bus = m_session.Bus();
    PKEVENT ended = nullptr;
    Device()->GetBusGateEvents(nullptr, &ended);
    ASSERT_NE(ended, nullptr);
    DirectClient direct(m_session.FirstEndpoint(false));
    ASSERT_EQ(direct.Run(), STATUS_SUCCESS);
    platform::RunFor(50ms);

    platform::HoldInRoutine("UsbAudioDevice::CheckPort", platform::KERNEL_PROCESS);
    ResetAtTheNextRecovery();
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    std::atomic<NTSTATUS> removed{STATUS_PENDING};
    platform::ClientThread remover("removal", [&] { removed = m_session.Pnp().SurpriseRemove(m_session.Pdo()); });
    ASSERT_TRUE(platform::RunUntil([&] { return KeReadStateEvent(ended) != 0; }, 2s));
    // The removal waits for the recovery the gate admitted.
    platform::RunFor(20ms);
    EXPECT_EQ(removed.load(), STATUS_PENDING);
    const size_t mark = device.Log().size();
    platform::ReleaseRoutineHold();
    remover.Join();
    EXPECT_EQ(removed.load(), STATUS_SUCCESS);

    EXPECT_EQ(bus.Counters().Resets, 1u);
    EXPECT_EQ(LogCount(device, mark, ControlWritten), 0u) << "a stored value written after the removal";
    EXPECT_EQ(LogCount(device, mark, AudioControlSelected), 0u) << "a status thread started after the removal";
    direct.End();
    ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
}

// An ASIO buffer creation checks the port before anything else, outside the gate (it is no
// request of an endpoint), and its check finds the device off its port once: it resets the port
// and restores the function. A surprise removal that comes while that restore runs (held as it
// ends the status thread) ends the gate only once the restore is over, under the port lock, and
// only then stops the function: the status thread is ended once, none runs after the removal,
// and the device goes cleanly. The removal's wait for the requests the gate admitted does not
// cover this restore, which the gate never admitted.
TEST_F(PortResetRestoreTest, ARemovalWaitsForTheRestoreOfAPortCheckOutsideTheGate)
{
    StartDevice(UAC2_HEADSET.Profile);
    sim::SimDevice& device = m_session.Device();
    host::AsioSession& client = Client();
    platform::HoldInRoutine("UsbAudioFunction::EndStatusThread", client.Process());
    device.NoSuchDevice(1);
    std::atomic<NTSTATUS> created{STATUS_PENDING};
    platform::ClientThread creator("creation", [&] {
        std::vector<host::AsioBufferView*> buffers;
        created = client.CreateBuffers(UAC2_HEADSET.Entries, 64, UAC2_HEADSET.Endpoints, &buffers);
    });
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    EXPECT_EQ(m_session.Bus().Counters().Resets, 1u);

    std::atomic<NTSTATUS> removed{STATUS_PENDING};
    platform::ClientThread remover("removal", [&] { removed = m_session.Pnp().SurpriseRemove(m_session.Pdo()); });
    platform::RunFor(50ms);
    EXPECT_EQ(removed.load(), STATUS_PENDING) << "the removal went on under the restore";
    platform::ReleaseRoutineHold();
    remover.Join();
    creator.Join();
    EXPECT_EQ(removed.load(), STATUS_SUCCESS);
    EXPECT_NE(created.load(), STATUS_PENDING);

    // No status thread takes a message after the removal.
    const size_t mark = device.Log().size();
    ASSERT_TRUE(device.PostStatus(2, 0x02, 0));
    platform::RunFor(100ms);
    EXPECT_EQ(device.PendingIn(STATUS_ENDPOINT), 1u) << "a status thread runs after the removal";
    EXPECT_EQ(LogCount(device, mark, ControlWritten), 0u);
    EXPECT_EQ(m_session.Bus().Counters().Cycles, 0u);
    client.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0);
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
    ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
}

// A PnP stop meets the hub's idle suspend: the hub's callback asks D2 while the stop waits in the
// gate it has just ended (held there), and the D2's power-down comes to stop the function while
// the stop goes on (its port check finds the device off its port once and waits out the retry
// before it). The power-down, held as it ends the status thread, and the stop both end it: the
// stop ends it and takes the filters away, and the power-down, let go then, finds it ended and
// goes on. Both return, and the device goes cleanly.
TEST_F(PortResetRestoreTest, AStopAndAnIdleSuspendEndTheStatusThreadOnce)
{
    m_session.SetSelectiveSuspend(true);
    StartDevice(UAC2_HEADSET.Profile);
    platform::usb::UsbBus& bus = m_session.Bus();
    StreamingFilter render;
    ASSERT_NO_FATAL_FAILURE(FindStreamingFilter(m_session.Fdo(), false, &render));
    bus.HoldIdleCallback(true);
    ASSERT_TRUE(platform::RunUntil([&] { return bus.IdleCallbackWaiting(); }, 7s));

    platform::HoldInRoutine("UsbAudioDevice::RunDownBusGate", platform::KERNEL_PROCESS);
    std::atomic<NTSTATUS> stopped{STATUS_PENDING};
    platform::ClientThread stopper("stop",
                                   [&] { stopped = m_session.Pnp().SendPnp(m_session.Pdo(), IRP_MN_STOP_DEVICE); });
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    m_session.Device().NoSuchDevice(1);
    const ULONG queries = bus.Counters().PortStatusQueries;
    bus.HoldIdleCallback(false);
    // The D2's port check has asked once and waits out its retry delay.
    ASSERT_TRUE(platform::RunUntil([&] { return bus.Counters().PortStatusQueries > queries; }, 2s));
    platform::ReleaseRoutineHold();
    platform::HoldInRoutine("UsbAudioFunction::EndStatusThread", platform::KERNEL_PROCESS);
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    // The stop has stopped the function once the filters are gone.
    EXPECT_TRUE(platform::RunUntil(
        [&] { return platform::PcSubdevicePort(m_session.Fdo(), render.Name) == nullptr; }, 2s));
    platform::ReleaseRoutineHold();
    // A second end that waited for the thread the first one ended would wait for good, and the
    // stop with it, behind the power-down's ASIO lock.
    EXPECT_TRUE(platform::RunUntil([&] { return stopped.load() != STATUS_PENDING; }, 2s));
    stopper.Join();
    EXPECT_EQ(stopped.load(), STATUS_SUCCESS);
    ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kvxtest
