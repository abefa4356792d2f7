// The owner's start meeting a power-down: PortCls tells the adapter of D3 before the request
// reaches the bus, which then suspends the port. A start after the adapter has left D0 starts no
// stream on that port (its transfers would fail there, and the endpoint's recovery would cycle
// the port, leaving the device gone for the next PnP start): it waits for D0 as a suspended
// stream does.
#include <atomic>

#include "platform/nt/Machine.h"
#include "platform/portcls/PortClsHost.h"
#include "tests/asio/AsioFixture.h"

namespace kvxtest {
namespace {

namespace code = host::asio;
using namespace std::chrono_literals;

const StreamDevice UAC2_QUIRK_CAPTURE{"uac2-asio-quirk.json", {{1, 0}}, 1, false, true};

// When the start comes: after the adapter left D0 while the bus still holds the PDO's D3
// request, or after the port was suspended as well.
enum class StartAt { AdapterLeftD0, PortSuspended };

class AsioPowerRaceTest : public AsioFixture,
                          public ::testing::WithParamInterface<std::tuple<const StreamDevice*, StartAt>> {
protected:
    const StreamDevice& Dev() const { return *std::get<0>(GetParam()); }
};

// The start succeeds and streams nothing until D0; the device is not cycled, no transfer meets
// the suspended port, D0 starts the streams, and a rebalance after the owner let go restarts the
// device.
TEST_P(AsioPowerRaceTest, AStartAfterTheAdapterLeftD0BeginsAtD0)
{
    StartDevice(Dev().Profile);
    host::AsioSession& client = Client();
    std::vector<host::AsioBufferView*> buffers;
    ASSERT_EQ(client.CreateBuffers(Dev().Entries, 256, Dev().Endpoints, &buffers), STATUS_SUCCESS);
    ASSERT_FALSE(buffers.empty());
    const HANDLE event = client.NewEvent();
    platform::usb::UsbBus& bus = m_session.Bus();
    const uint64_t refusedBefore = bus.Counters().SuspendedUrbs;

    const bool held = std::get<1>(GetParam()) == StartAt::AdapterLeftD0;
    bus.HoldDevicePower(held);
    std::atomic<NTSTATUS> poweredDown{STATUS_PENDING};
    platform::ClientThread power("power down",
                                 [&] { poweredDown = m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD3); });
    if (held) {
        const bool reached = platform::RunUntil([&] { return bus.HeldPowerRequests() == 1; }, 2s);
        if (!reached) bus.HoldDevicePower(false);  // a failure ends, not holds the power thread for ever
        ASSERT_TRUE(reached);
        EXPECT_FALSE(bus.Suspended());
    } else {
        power.Join();
    }
    EXPECT_EQ(client.Control(code::START, client.HandleBytes(event), 0).Status, STATUS_SUCCESS);
    EXPECT_FALSE(Device()->AsioRunning());
    EXPECT_TRUE(Device()->AsioSuspended());
    if (held) {
        bus.HoldDevicePower(false);
        power.Join();
    }
    EXPECT_EQ(poweredDown.load(), STATUS_SUCCESS);
    platform::RunFor(100ms);
    EXPECT_TRUE(bus.Connected());
    EXPECT_EQ(bus.Counters().Cycles, 0u);
    EXPECT_EQ(bus.Counters().SuspendedUrbs, refusedBefore);
    EXPECT_FALSE(Device()->AsioRunning());

    ASSERT_EQ(m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(Device()->AsioRunning());
    const uint32_t completed = buffers[0]->CompletedCount;
    platform::RunFor(50ms);
    EXPECT_GT(buffers[0]->CompletedCount, completed);
    EXPECT_EQ(client.Control(code::STOP, nullptr, 0, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(client.Control(code::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
    ZwClose(event);

    ASSERT_EQ(m_session.Pnp().Stop(m_session.Pdo()), STATUS_SUCCESS);
    const NTSTATUS started = m_session.Pnp().Start(m_session.Pdo());
    EXPECT_EQ(started, STATUS_SUCCESS) << std::hex << started;
    EXPECT_TRUE(platform::PcIsStarted(m_session.Fdo()));
}

INSTANTIATE_TEST_SUITE_P(Devices, AsioPowerRaceTest,
                         ::testing::Combine(::testing::Values(&UAC1_HEADSET, &UAC2_HEADPHONES, &UAC2_QUIRK_CAPTURE),
                                            ::testing::Values(StartAt::AdapterLeftD0, StartAt::PortSuspended)),
                         [](const auto& info) {
                             const StreamDevice* d = std::get<0>(info.param);
                             return std::string(d == &UAC1_HEADSET      ? "Uac1Headset"
                                                : d == &UAC2_HEADPHONES ? "Uac2Headphones"
                                                                        : "Uac2Quirk") +
                                    (std::get<1>(info.param) == StartAt::AdapterLeftD0 ? "AdapterLeftD0"
                                                                                        : "PortSuspended");
                         });

}  // namespace
}  // namespace kvxtest
