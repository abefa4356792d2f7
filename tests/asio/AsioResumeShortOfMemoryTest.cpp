// The owner's streams held over a device sleep (a START sent in D3, or streams running into it)
// start at D0. When that start runs short of memory nothing streams: the owner's notification
// event wakes it at once, its STOP answers with the failure, and it can start again.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/nt/Machine.h"
#include "platform/nt/PoolHost.h"
#include "tests/asio/AsioFixture.h"

namespace kvxtest {
namespace {

using namespace std::chrono_literals;

const StreamDevice UAC2_RAW_CAPTURE{"uac2-asio-raw.json", {{1, 0}}, 1, false, true};

// How the streams came to wait for D0, and on which device.
struct HeldCase {
    const char* Name;
    bool StartInD3;
    const StreamDevice* Device;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.Name << " on " << c.Device->Profile; }

class AsioResumeShortOfMemoryTest : public AsioFixture, public ::testing::WithParamInterface<HeldCase> {
protected:
    static constexpr uint32_t FRAMES = 256;
    // Streams the owner's buffers; false when the start was refused.
    bool Start(host::AsioSession& owner)
    {
        const NTSTATUS status = owner.StartStreaming(m_buffers, 2, FRAMES, {});
        EXPECT_EQ(status, STATUS_SUCCESS);
        return NT_SUCCESS(status);
    }
    // Transfers of the signalled buffer completed since its ring was last reset.
    uint32_t Completed() const { return m_buffers.back()->CompletedCount; }
    // The device back in D0 with allocation `failAt` from now failing. A failure that takes the
    // power request itself leaves the device in D3: it wakes with the next one.
    void WakeFailing(uint64_t failAt)
    {
        platform::PoolFailNthAllocation(failAt);
        const NTSTATUS woke = m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD0);
        platform::PoolClearFailures();
        if (!NT_SUCCESS(woke)) {
            ASSERT_EQ(m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
        }
    }

    // The device to D3, the case's START sent there (`startInD3`, which says whether it
    // succeeded), and back in D0 with allocation `failAt` of the wake failing. *failed: it did
    // (else the wake made fewer allocations).
    void SleepAndWakeFailing(uint64_t failAt, const std::function<bool()>& startInD3, bool* failed)
    {
        ASSERT_EQ(m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
        if (GetParam().StartInD3) {
            ASSERT_TRUE(startInD3());
        }
        ASSERT_TRUE(Device()->AsioSuspended());
        const uint64_t injected = platform::PoolInjectedFailures();
        ASSERT_NO_FATAL_FAILURE(WakeFailing(failAt));
        *failed = platform::PoolInjectedFailures() != injected;
    }

    std::vector<host::AsioBufferView*> m_buffers;
};

// Each allocation of the wake failing in turn: the streams run after D0, or within 100 ms the
// owner is woken by its notification event and its STOP gives the status. Started again, it
// streams, and it is told once: its next stop is a plain one.
TEST_P(AsioResumeShortOfMemoryTest, EachFailedAllocationOfTheWakeStreamsOrReachesTheOwner)
{
    const HeldCase& c = GetParam();
    StartDevice(c.Device->Profile);
    host::AsioSession& owner = Client();
    ASSERT_EQ(owner.CreateBuffers(c.Device->Entries, FRAMES, c.Device->Endpoints, &m_buffers), STATUS_SUCCESS);
    ASSERT_EQ(m_buffers.back()->SignalFlag, 1u);
    if (!c.StartInD3) {
        ASSERT_TRUE(Start(owner));
    }
    uint64_t reported = 0;
    bool pastTheWake = false;
    for (uint64_t failAt = 1; !pastTheWake; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " of the wake failing");
        ASSERT_LT(failAt, 1000u);
        bool failed = false;
        ASSERT_NO_FATAL_FAILURE(SleepAndWakeFailing(failAt, [&] { return Start(owner); }, &failed));
        // Nothing failed: the wake made fewer allocations. It streams, and the sweep ends.
        pastTheWake = !failed;
        ASSERT_TRUE(platform::RunUntil([&] { return Completed() >= 2 || owner.Stats().Notifications != 0; }, 100ms));
        const bool told = owner.Stats().Notifications != 0;
        EXPECT_EQ(Device()->AsioRunning(), !told);
        if (told) {
            ++reported;
            EXPECT_FALSE(pastTheWake);
            EXPECT_EQ(Completed(), 0u);
            EXPECT_EQ(owner.StopStreaming(), STATUS_INSUFFICIENT_RESOURCES);
            if (c.StartInD3) {
                continue;  // the next round starts it again
            }
            ASSERT_TRUE(Start(owner));
            EXPECT_TRUE(platform::RunUntil([&] { return Completed() >= 2; }, 50ms));
        }
        if (c.StartInD3) {
            EXPECT_EQ(owner.StopStreaming(), STATUS_SUCCESS);
        }
    }
    EXPECT_GT(reported, 0u);
    if (c.StartInD3) {
        ASSERT_TRUE(Start(owner));
        EXPECT_TRUE(platform::RunUntil([&] { return Completed() >= 2; }, 50ms));
    }
    EXPECT_EQ(owner.StopStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(owner.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
}

// An owner told of a wake whose start failed may answer as a host resets: it disposes of its
// buffers (no STOP) and makes new ones. What the failed start left goes with the old buffers:
// the new ones start and stream, and their STOP is a plain one.
TEST_P(AsioResumeShortOfMemoryTest, AnOwnerThatDisposesAfterAFailedWakeStartsAfresh)
{
    const HeldCase& c = GetParam();
    StartDevice(c.Device->Profile);
    host::AsioSession& owner = Client();
    PKEVENT notify = nullptr;
    const HANDLE notifyHandle = owner.NewEvent(&notify);
    ASSERT_EQ(owner.Control(host::asio::SET_EVENT, owner.HandleBytes(notifyHandle), 0).Status, STATUS_SUCCESS);
    const HANDLE bufferSwitch = owner.NewEvent();
    auto start = [&] { return owner.Control(host::asio::START, owner.HandleBytes(bufferSwitch), 0).Status; };
    auto create = [&] { return owner.CreateBuffers(c.Device->Entries, FRAMES, c.Device->Endpoints, &m_buffers); };
    ASSERT_EQ(create(), STATUS_SUCCESS);
    if (!c.StartInD3) {
        ASSERT_EQ(start(), STATUS_SUCCESS);
    }
    // The first allocation of the wake whose failure reaches the owner.
    bool told = false;
    for (uint64_t failAt = 1; !told; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " of the wake failing");
        ASSERT_LT(failAt, 1000u);
        bool failed = false;
        ASSERT_NO_FATAL_FAILURE(SleepAndWakeFailing(failAt, [&] { return start() == STATUS_SUCCESS; }, &failed));
        ASSERT_TRUE(failed) << "no failure of the wake reached the owner";
        ASSERT_TRUE(platform::RunUntil([&] { return Completed() >= 2 || KeReadStateEvent(notify) != 0; }, 100ms));
        told = KeReadStateEvent(notify) != 0;
        if (!told && c.StartInD3) {
            ASSERT_EQ(owner.Control(host::asio::STOP, nullptr, 0, 0).Status, STATUS_SUCCESS);
        }
    }
    EXPECT_FALSE(Device()->AsioRunning());
    EXPECT_EQ(owner.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
    ASSERT_EQ(create(), STATUS_SUCCESS);
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_TRUE(platform::RunUntil([&] { return Completed() >= 2; }, 50ms));
    EXPECT_EQ(owner.Control(host::asio::STOP, nullptr, 0, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(owner.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(owner.Control(host::asio::RELEASE_EVENT, nullptr, 0, 0).Status, STATUS_SUCCESS);
    ZwClose(bufferSwitch);
    ZwClose(notifyHandle);
}

INSTANTIATE_TEST_SUITE_P(Holds, AsioResumeShortOfMemoryTest,
                         ::testing::Values(HeldCase{"StartInD3", true, &UAC1_HEADSET},
                                           HeldCase{"RunningIntoD3", false, &UAC2_RAW_CAPTURE}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace kvxtest
