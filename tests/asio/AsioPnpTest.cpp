// ASIO clients across a PnP stop (a resource rebalance), a surprise removal and a removal: the
// owner's views are only ever taken out in its own process, a stop never comes while it holds
// buffers, a removal never while a handle is open, and a request of a client already inside the
// device when the stop comes runs to its end before the device is let go.
#include <atomic>

#include "adapter/driver/Adapter.h"
#include "asio/AsioDevice.h"
#include "platform/io/IoHost.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Verifier.h"
#include "platform/portcls/PortClsHost.h"
#include "tests/asio/AsioFixture.h"
#include "tests/support/FaultRules.h"

namespace kvxtest {
namespace {

namespace code = host::asio;

class AsioPnpTest : public AsioFixture, public ::testing::WithParamInterface<const StreamDevice*> {
protected:
    const StreamDevice& Dev() const { return *GetParam(); }
    // Buffers for the profile's channels, 256 frames, streamed by the client's thread.
    void Streaming(host::AsioSession& client)
    {
        ASSERT_EQ(client.CreateBuffers(Dev().Entries, 256, Dev().Endpoints, &m_buffers), STATUS_SUCCESS);
        ASSERT_EQ(client.StartStreaming(m_buffers, 2, 256, {}), STATUS_SUCCESS);
        platform::RunFor(std::chrono::milliseconds(50));
    }
    // The client's periods go on, on time, for another 200 ms.
    void ExpectStreamPlaysOn(host::AsioSession& client)
    {
        const uint64_t before = client.Stats().Periods;
        platform::RunFor(std::chrono::milliseconds(200));
        EXPECT_GT(client.Stats().Periods, before + 20);
        EXPECT_EQ(client.Stats().LatePeriods, 0u);
        EXPECT_TRUE(Device()->AsioRunning());
    }
    bool AsioInterfaceEnabled()
    {
        for (const auto& r : platform::IoInterfaces()) {
            if (r.PhysicalDevice == m_session.Pdo() && IsEqualGUID(r.InterfaceClass, AsioDeviceInterfaceGuid)) {
                return r.Enabled;
            }
        }
        return false;
    }

    std::vector<host::AsioBufferView*> m_buffers;
};

// A rebalance while the owner streams: the driver refuses the query (the buffers are mapped into
// the owner's process, and only there can they be taken out), the stop is cancelled, and the
// stream plays on with its views in place. Once the owner has disposed of its buffers, keeping
// its handle, the stop goes through and the start brings the device back: a client streams again.
TEST_P(AsioPnpTest, AStopIsRefusedWhileTheOwnerHoldsBuffersAndGoesThroughOnceItDisposed)
{
    StartDevice(Dev().Profile);
    host::AsioSession& owner = Client();
    ASSERT_NO_FATAL_FAILURE(Streaming(owner));
    EXPECT_EQ(m_session.Pnp().Stop(m_session.Pdo()), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(platform::PcIsStarted(m_session.Fdo()));
    EXPECT_TRUE(AsioInterfaceEnabled());
    EXPECT_EQ(platform::MmUserViewsOf(owner.Process()), Dev().Endpoints);
    ExpectStreamPlaysOn(owner);

    // Stopped but not disposed: the buffers are still the owner's.
    ASSERT_EQ(owner.StopStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(m_session.Pnp().Stop(m_session.Pdo()), STATUS_DEVICE_BUSY);
    ASSERT_EQ(owner.Control(code::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(platform::MmUserViewsOf(owner.Process()), 0u);

    ASSERT_EQ(m_session.Pnp().Stop(m_session.Pdo()), STATUS_SUCCESS);
    EXPECT_FALSE(platform::PcIsStarted(m_session.Fdo()));
    EXPECT_FALSE(AsioInterfaceEnabled());
    // The handle stayed open across the stop; the device it was opened on is gone, and so are
    // its settings: its requests are refused until the client opens the device again.
    EXPECT_EQ(owner.Control(code::GET_BUSY, nullptr, 0, 4).Status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(m_session.Pnp().Start(m_session.Pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(AsioInterfaceEnabled());
    EXPECT_EQ(owner.Control(code::GET_BUSY, nullptr, 0, 4).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(owner.Close(), STATUS_SUCCESS);

    host::AsioSession& again = Client();
    ASSERT_NO_FATAL_FAILURE(Streaming(again));
    ExpectStreamPlaysOn(again);
    ASSERT_EQ(again.StopStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(again.Control(code::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
}

// Between an agreed query and the stop no client makes buffers, which the stop could then only
// take out of the wrong process; a cancelled stop lets them be made again.
TEST_P(AsioPnpTest, AnAgreedStopHoldsBackBuffersUntilItIsCancelled)
{
    StartDevice(Dev().Profile);
    host::AsioSession& client = Client();
    ASSERT_EQ(m_session.Pnp().SendPnp(m_session.Pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(client.CreateBuffers(Dev().Entries, 256, Dev().Endpoints, &m_buffers), STATUS_DEVICE_BUSY);
    EXPECT_EQ(platform::MmUserViewsOf(client.Process()), 0u);
    ExpectNoBuffers(Dev().Endpoints);
    ASSERT_EQ(m_session.Pnp().SendPnp(m_session.Pdo(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Streaming(client));
    ExpectStreamPlaysOn(client);
    ASSERT_EQ(client.StopStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(client.Control(code::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
}

// The device unplugged while the owner streams. Its removal waits for the owner's handle: asked
// before the client closes, it is not sent (a fault of the one who asks, after 30 s) and the
// device stays as it was; the client then notices, stops and closes, its views going in its own
// process, and the removal goes through with nothing left mapped or allocated.
TEST_P(AsioPnpTest, ASurpriseRemovalWhileTheOwnerStreamsEndsWithItsClose)
{
    StartDevice(Dev().Profile);
    host::AsioSession& owner = Client();
    ASSERT_NO_FATAL_FAILURE(Streaming(owner));
    m_session.Bus().Unplug();
    ASSERT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS);
    EXPECT_FALSE(AsioInterfaceEnabled());

    EXPECT_EQ(m_session.Pnp().Remove(m_session.Pdo()), STATUS_DEVICE_BUSY);
    EXPECT_EQ(TakenRules(), "PNP_REMOVE_FILES_OPEN ");
    EXPECT_NE(m_session.Pnp().TopOfStack(m_session.Pdo()), m_session.Pdo());
    EXPECT_EQ(platform::MmUserViewsOf(owner.Process()), Dev().Endpoints);

    EXPECT_EQ(owner.StopStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(owner.Close(), STATUS_SUCCESS);
    EXPECT_EQ(platform::MmUserViewsOf(owner.Process()), 0u);
    EXPECT_EQ(Device()->AsioClientCount(), 0u);
    ExpectNoBuffers(Dev().Endpoints);
    ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(m_session.Pnp().TopOfStack(m_session.Pdo()), m_session.Pdo());
    owner.Kill();
}

// The UAC2 headset's one ASIO endpoint is its microphone, its last endpoint: a look at the
// buffers that stops short of the last endpoint lets the stop through on it.
INSTANTIATE_TEST_SUITE_P(Devices, AsioPnpTest, ::testing::Values(&UAC1_HEADSET, &UAC2_HEADPHONES, &UAC2_HEADSET),
                         [](const auto& info) {
                             return info.param == &UAC1_HEADSET       ? "Uac1Headset"
                                    : info.param == &UAC2_HEADPHONES ? "Uac2Headphones"
                                                                     : "Uac2HeadsetIn";
                         });

// Which request of a client is inside the device when a rebalance comes.
enum class HeldRequest { Create, DeviceControl, Close };

class AsioHeldRequestTest : public AsioFixture, public ::testing::WithParamInterface<HeldRequest> {};

// A request of a client is held inside the device (a preempted thread, just past the dispatch's
// look at the device) while a rebalance stops the device and starts it again. The stop waits
// for the request to return before it lets the device go, so the request never runs on a device
// that is gone; it ends as it would have without the rebalance, and the rebalance then finishes.
TEST_P(AsioHeldRequestTest, TheStopWaitsForARequestInsideTheDevice)
{
    StartDevice();
    m_clients.push_back(std::make_unique<host::AsioSession>(m_session.Fdo()));
    host::AsioSession& client = *m_clients.back();
    if (GetParam() != HeldRequest::Create) {
        ASSERT_EQ(client.Open(), STATUS_SUCCESS);
    }
    platform::HoldInRoutine("UsbAudioDevice::OnPnpIrp", client.Process());
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    platform::ClientThread requester("asio request", [&] {
        switch (GetParam()) {
        case HeldRequest::Create: result = client.Open(); break;
        case HeldRequest::DeviceControl: result = client.Control(code::GET_BUSY, nullptr, 0, 4).Status; break;
        case HeldRequest::Close: result = client.Close(); break;
        }
    });
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, std::chrono::seconds(2)));
    std::atomic<NTSTATUS> stopped{STATUS_PENDING};
    std::atomic<NTSTATUS> started{STATUS_PENDING};
    platform::ClientThread rebalance("rebalance", [&] {
        stopped = m_session.Pnp().Stop(m_session.Pdo());
        started = m_session.Pnp().Start(m_session.Pdo());
    });
    platform::RunFor(std::chrono::milliseconds(100));
    EXPECT_EQ(stopped.load(), STATUS_PENDING);
    EXPECT_TRUE(platform::PcIsStarted(m_session.Fdo()));
    platform::ReleaseRoutineHold();
    requester.Join();
    rebalance.Join();
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
    EXPECT_EQ(stopped.load(), STATUS_SUCCESS);
    EXPECT_EQ(started.load(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Requests, AsioHeldRequestTest, ::testing::Values(HeldRequest::Create, HeldRequest::DeviceControl, HeldRequest::Close),
                         [](const auto& info) {
                             switch (info.param) {
                             case HeldRequest::Create: return "Create";
                             case HeldRequest::DeviceControl: return "DeviceControl";
                             default: return "Close";
                             }
                         });

}  // namespace
}  // namespace kvxtest
