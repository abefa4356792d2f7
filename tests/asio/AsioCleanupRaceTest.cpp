// Requests of the owner's file still on their way when its handle closes: whatever reaches the
// interface after the file's cleanup maps no view into the process, registers no endpoint client
// and starts no stream, so neither the close that follows (from no process) nor the end of the
// process finds a view to take out.
#include <atomic>
#include <random>

#include "asio/AsioDevice.h"
#include "platform/io/IoHost.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Dispatcher.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Verifier.h"
#include "tests/asio/AsioFixture.h"

namespace kvxtest {
namespace {

namespace code = host::asio;

class AsioCleanupRaceTest : public AsioFixture {
protected:
    // After the owner's file went: no view in its process, no buffer or endpoint client, no
    // stream, no owner, and nothing the verifier saw.
    void ExpectNothingLeft(uint32_t process, ULONG endpoints)
    {
        EXPECT_TRUE(platform::RunUntil([&] { return Device()->AsioClientCount() == 0; }, std::chrono::seconds(2)));
        EXPECT_EQ(platform::MmUserViewsOf(process), 0u);
        ExpectNoBuffers(endpoints);
        EXPECT_FALSE(Device()->AsioRunning());
        EXPECT_EQ(LongAt(Client().Control(code::GET_BUSY, nullptr, 0, 4).Output, 0), 0);
        EXPECT_EQ(platform::VerifierFaultCount(), 0u);
    }
};

// Whether the owner's process lives on after the held creation returns, or is killed at once.
enum class AfterCreation { ProcessLivesOn, ProcessKilled };

class AsioHeldCreationTest : public AsioCleanupRaceTest,
                             public ::testing::WithParamInterface<std::tuple<const StreamDevice*, AfterCreation>> {};

// A creation sent from a second thread of the process is held at the port check (one "no such
// device" answer makes it wait 100 ms) while the main thread closes the handle. The cleanup runs
// first; the creation, reaching the lock after it, is refused and leaves nothing behind.
TEST_P(AsioHeldCreationTest, ACreationHeldAcrossTheCleanupIsRefused)
{
    const StreamDevice& device = *std::get<0>(GetParam());
    StartDevice(device.Profile);
    host::AsioSession& client = Client();
    const uint32_t process = client.Process();
    m_session.Device().NoSuchDevice(1);
    std::atomic<NTSTATUS> created{STATUS_PENDING};
    std::vector<host::AsioBufferView*> buffers;
    platform::ClientThread creator("asio create", [&] {
        created = client.CreateBuffers(device.Entries, 256, device.Endpoints, &buffers);
    });
    EXPECT_TRUE(platform::RunUntil(
        [&] {
            for (const sim::RequestLogEntry& e : m_session.Device().Log()) {
                if (e.What == sim::RequestLogEntry::Kind::Port) return true;
            }
            return false;
        },
        std::chrono::seconds(2)));
    EXPECT_EQ(created.load(), STATUS_PENDING);
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
    creator.Join();
    EXPECT_EQ(created.load(), STATUS_INVALID_PARAMETER);
    if (std::get<1>(GetParam()) == AfterCreation::ProcessKilled) {
        client.Kill();
    }
    ExpectNothingLeft(process, device.Endpoints);
}

INSTANTIATE_TEST_SUITE_P(Devices, AsioHeldCreationTest,
                         ::testing::Combine(::testing::Values(&UAC1_HEADSET, &UAC2_HEADPHONES),
                                            ::testing::Values(AfterCreation::ProcessLivesOn,
                                                              AfterCreation::ProcessKilled)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == &UAC1_HEADSET ? "Uac1Headset"
                                                                                        : "Uac2Headphones") +
                                    (std::get<1>(info.param) == AfterCreation::ProcessKilled ? "Killed" : "LivesOn");
                         });

// One request of the process on its file handle, waited for (bounded); the refusal of a closed
// handle comes back without reaching the driver.
NTSTATUS SendOnHandle(HANDLE file, ULONG ioctl, const std::vector<uint8_t>& input, ULONG outputLength)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    std::vector<uint8_t> output(outputLength, 0xA5);
    const NTSTATUS sent =
        platform::IoUserDeviceControl(file, ioctl, input.data(), static_cast<ULONG>(input.size()),
                                      outputLength != 0 ? output.data() : nullptr, outputLength, &done, &iosb);
    if (sent != STATUS_PENDING && !KeReadStateEvent(&done)) {
        return sent;
    }
    LARGE_INTEGER limit;
    limit.QuadPart = -50000000LL;  // 5 s
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) != STATUS_SUCCESS) {
        return STATUS_PENDING;
    }
    return iosb.Status;
}

// Without a held check: one thread of the owner's process creates, starts, stops and disposes
// of buffers over and over, and the main thread closes the handle as one of those requests goes
// in, a little later by a seeded amount. Each round ends with nothing of the owner left.
TEST_F(AsioCleanupRaceTest, ACloseRacingAnyOfTheOwnersRequestsLeavesNothing)
{
    StartDevice();
    std::mt19937 random(51);
    for (int round = 0; round < 40; ++round) {
        const int target = static_cast<int>(random() % 8);
        const unsigned lag = random() % 4000;
        SCOPED_TRACE(testing::Message() << "round " << round << ", request " << target << ", lag " << lag);
        host::AsioSession& client = Client();
        const uint32_t process = client.Process();
        const HANDLE file = client.Handle();
        const HANDLE event = client.NewEvent();
        const std::vector<std::tuple<ULONG, std::vector<uint8_t>, ULONG>> sequence = {
            {code::CREATE_BUFFERS, Longs({0, 3, 256, 0, 0, 0, 1, 1, 0}), 16},
            {code::START, client.HandleBytes(event), 0},
            {code::STOP, {}, 0},
            {code::DISPOSE_BUFFERS, {}, 0},
        };
        KEVENT going;
        KeInitializeEvent(&going, NotificationEvent, FALSE);
        std::atomic<bool> stoppedByClose{false};
        platform::ClientThread looper("asio loop", [&] {
            platform::ProcessScope scope(process);
            for (int j = 0; j < 1000; ++j) {
                const auto& [ioctl, input, output] = sequence[j % sequence.size()];
                if (j == target) {
                    KeSetEvent(&going, IO_NO_INCREMENT, FALSE);
                }
                if (SendOnHandle(file, ioctl, input, output) == STATUS_INVALID_HANDLE) {
                    stoppedByClose = true;
                    break;
                }
            }
        });
        LARGE_INTEGER limit;
        limit.QuadPart = -50000000LL;  // 5 s
        EXPECT_EQ(KeWaitForSingleObject(&going, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
        // Somewhere within the request that just went in.
        for (std::atomic<unsigned> k{0}; k.load(std::memory_order_relaxed) < lag;) {
            k.fetch_add(1, std::memory_order_relaxed);
        }
        EXPECT_EQ(client.Close(), STATUS_SUCCESS);
        looper.Join();
        EXPECT_TRUE(stoppedByClose.load());
        client.Kill();
        ExpectNothingLeft(process, 2);
        m_clients.clear();
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace kvxtest
