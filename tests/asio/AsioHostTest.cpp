// The ASIO host's streaming thread heeds the driver's notification event: another client's
// change of the sample type or latency reaches it while it streams, and the stream goes on. A
// host that closes its handle while it streams, or whose process ends, ends its thread first.
#include <chrono>
#include <string>

#include "platform/io/IoHost.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Machine.h"
#include "tests/asio/AsioFixture.h"

namespace kvxtest {
namespace {

class AsioHostTest : public AsioFixture {};

TEST_F(AsioHostTest, AnotherClientsChangesReachTheStreamingHost)
{
    StartDevice();
    host::AsioSession& owner = Client();
    host::AsioSession& other = Client();
    std::vector<host::AsioBufferView*> buffers;
    ASSERT_EQ(owner.CreateBuffers({{0, 0}, {1, 0}}, 128, 2, &buffers), STATUS_SUCCESS);
    ASSERT_EQ(owner.StartStreaming(buffers, 2, 128, {}), STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(owner.Stats().Notifications, 0u);
    ASSERT_EQ(other.SetLong(host::asio::SET_SAMPLE_TYPE, 16), STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(20));
    ASSERT_EQ(other.SetLong(host::asio::SET_LATENCY, 1), STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(20));
    const uint64_t periods = owner.Stats().Periods;
    EXPECT_EQ(owner.Stats().Notifications, 2u);
    platform::RunFor(std::chrono::milliseconds(50));
    EXPECT_GT(owner.Stats().Periods, periods + 20);  // still streaming
    EXPECT_EQ(owner.Stats().LatePeriods, 0u);
    ASSERT_EQ(owner.StopStreaming(), STATUS_SUCCESS);
    // The stop released the stream's notification event: the client may set one again.
    PKEVENT event = nullptr;
    HANDLE handle = owner.NewEvent(&event);
    EXPECT_EQ(owner.Control(host::asio::SET_EVENT, owner.HandleBytes(handle), 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(owner.Control(host::asio::RELEASE_EVENT, nullptr, 0, 0).Status, STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_EQ(owner.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
}

// How a streaming host lets go of the device without a stop.
enum class LetsGo {
    ClosesItsHandle,
    ItsProcessEnds,  // the system ends the process (as at a shutdown), not the host itself
};

class AsioHostLetsGoTest : public AsioFixture, public ::testing::WithParamInterface<LetsGo> {};

// Closed without a stop, the handle's cleanup takes the buffers' views out of the process and
// the close stops the streams; a process that ends has its handles closed the same way. The
// thread, which reads the views, is gone before either.
TEST_P(AsioHostLetsGoTest, AHostLettingGoWhileStreamingEndsItsThreadFirst)
{
    StartDevice();
    host::AsioSession& owner = Client();
    std::vector<host::AsioBufferView*> buffers;
    ASSERT_EQ(owner.CreateBuffers({{0, 0}, {1, 0}}, 128, 2, &buffers), STATUS_SUCCESS);
    ASSERT_EQ(owner.StartStreaming(buffers, 2, 128, {}), STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(20));
    ASSERT_GT(owner.Stats().Periods, 0u);
    if (GetParam() == LetsGo::ClosesItsHandle) {
        EXPECT_EQ(owner.Close(), STATUS_SUCCESS);
    } else {
        platform::ProcessExit(owner.Process());
        EXPECT_FALSE(owner.Alive());
        EXPECT_EQ(platform::HandleCountOfProcess(owner.Process()), 0u);
    }
    EXPECT_EQ(platform::MmUserViewsOf(owner.Process()), 0u);
    EXPECT_FALSE(Device()->AsioRunning());
    // Past the thread's longest wait: nothing of the process reads where the views were.
    platform::RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(Device()->AsioClientCount(), 0u);
    ExpectNoBuffers(2);
}

INSTANTIATE_TEST_SUITE_P(Ways, AsioHostLetsGoTest, ::testing::Values(LetsGo::ClosesItsHandle, LetsGo::ItsProcessEnds),
                         [](const auto& info) {
                             return std::string(info.param == LetsGo::ClosesItsHandle ? "ClosesItsHandle"
                                                                                      : "ItsProcessEnds");
                         });

}  // namespace
}  // namespace kvxtest
