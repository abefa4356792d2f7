// An ASIO owner's START that runs short of memory on an endpoint a wave stream plays or records
// on: the endpoint goes back to the wave stream, which keeps moving after the failed START and
// after the owner has left.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/AudioEngine.h"
#include "platform/nt/PoolHost.h"
#include "stream/UsbStreamEndpoint.h"
#include "tests/asio/AsioFixture.h"
#include "tools/StreamSession.h"

namespace kvxtest {
namespace {

namespace code = host::asio;

struct StartFailCase {
    const char* Name;
    bool Capture;
    host::AudioFormat Wave;
    // The owner sends STOP before it disposes of its buffers (else the dispose stops them).
    bool OwnerStops;
};

class AsioStartShortOfMemoryTest : public AsioFixture {
protected:
    // What the wave stream's endpoint has moved on the bus so far: the bytes the device received
    // (render) or put into its IN packets (capture).
    uint64_t BusBytes(bool capture)
    {
        sim::SimDevice& device = m_session.Device();
        if (capture) {
            const std::vector<uint8_t> sources = kvx::SourceEndpoints(device);
            return sources.empty() ? 0 : device.SourceBytes(sources.front());
        }
        uint64_t bytes = 0;
        for (uint8_t ep : kvx::SinkEndpoints(device)) bytes += device.WireByteCount(ep);
        return bytes;
    }
    // Both the bus and the wave stream's position move within 50 ms.
    void ExpectWaveMoves(host::AudioEngine& wave, bool capture, const std::string& when)
    {
        const uint64_t bus = BusBytes(capture);
        const ULONGLONG position = wave.Stats().PlayOffset;
        platform::RunFor(std::chrono::milliseconds(50));
        EXPECT_GT(BusBytes(capture), bus) << when;
        EXPECT_GT(wave.Stats().PlayOffset, position) << when;
    }
    // An owner with buffers on the wave stream's endpoint.
    std::unique_ptr<host::AsioSession> NewOwner(const StartFailCase& c)
    {
        auto owner = std::make_unique<host::AsioSession>(m_session.Fdo());
        EXPECT_EQ(owner->Open(), STATUS_SUCCESS);
        std::vector<host::AsioBufferView*> buffers;
        const std::vector<std::pair<uint32_t, int32_t>> entries =
            c.Capture ? std::vector<std::pair<uint32_t, int32_t>>{{1, 0}}
                      : std::vector<std::pair<uint32_t, int32_t>>{{0, 0}, {0, 1}};
        EXPECT_EQ(owner->CreateBuffers(entries, 256, UAC1_HEADSET.Endpoints, &buffers), STATUS_SUCCESS);
        return owner;
    }
    // The owner's START; with `failAt`, that allocation from the START's on fails. Its status.
    static NTSTATUS OwnerStart(host::AsioSession& owner, uint64_t failAt)
    {
        const HANDLE event = owner.NewEvent();
        platform::PoolFailNthAllocation(failAt);
        const NTSTATUS status = owner.Control(code::START, owner.HandleBytes(event), 0).Status;
        platform::PoolClearFailures();
        return status;
    }
    void OwnerLeaves(std::unique_ptr<host::AsioSession>& owner, const StartFailCase& c)
    {
        if (c.OwnerStops) owner->Control(code::STOP, nullptr, 0, 0);
        EXPECT_EQ(owner->Control(code::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
        owner->Close();
        owner.reset();
    }
};

// Each allocation of the START failing in turn, for a wave render and capture in the device's
// format and converted: a START that fails for memory leaves the endpoint streaming for the wave
// stream, and so does the owner's leaving.
TEST_F(AsioStartShortOfMemoryTest, TheWaveStreamMovesOnAfterEachFailedAllocationOfTheStart)
{
    const std::vector<StartFailCase> cases = {
        {"render", false, {48000, 2, 16, 16}, true},
        {"render converted from 44.1 kHz mono", false, {44100, 1, 16, 16}, false},
        {"capture", true, {48000, 1, 16, 16}, false},
        {"capture converted from 44.1 kHz", true, {44100, 1, 16, 16}, true},
    };
    StartDevice();
    for (const StartFailCase& c : cases) {
        SCOPED_TRACE(c.Name);
        host::AudioEngine wave(m_session.Fdo());
        ASSERT_EQ(wave.Open(c.Capture), STATUS_SUCCESS);
        if (c.Capture) {
            ASSERT_EQ(wave.StartCapture(c.Wave, ~uint64_t{0} >> 1, HostSink), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(wave.StartRender(c.Wave, HostSource), STATUS_SUCCESS);
        }
        platform::RunFor(std::chrono::milliseconds(100));

        // The allocations of a START that succeeds bound the table.
        auto owner = NewOwner(c);
        const uint64_t before = platform::PoolCurrentSerial();
        ASSERT_EQ(OwnerStart(*owner, 0), STATUS_SUCCESS);
        const uint64_t allocations = platform::PoolCurrentSerial() - before;
        OwnerLeaves(owner, c);
        ExpectWaveMoves(wave, c.Capture, "after a START that succeeded");

        uint64_t failedForMemory = 0;
        for (uint64_t n = 1; n <= allocations; ++n) {
            const std::string at = "allocation " + std::to_string(n) + " of the START failing";
            owner = NewOwner(c);
            const NTSTATUS status = OwnerStart(*owner, n);
            if (status == STATUS_INSUFFICIENT_RESOURCES) {
                ++failedForMemory;
                ExpectWaveMoves(wave, c.Capture, at + ", after the START");
            }
            OwnerLeaves(owner, c);
            ExpectWaveMoves(wave, c.Capture, at + ", after the owner left");
            ASSERT_EQ(wave.End(), host::EngineEnd::Running) << at << ": the engine ended with " << std::hex << wave.Status();
        }
        EXPECT_GT(failedForMemory, 0u);
        wave.Stop();
        EXPECT_EQ(wave.Wait(), host::EngineEnd::Stopped);
    }
}

// The endpoint cannot be prepared for the wave stream again either (every transfer block fails
// while the START runs): the wave stream's client learns it from its position at once, with the
// failure's status rather than a stall, and once the owner has left a new stream plays.
TEST_F(AsioStartShortOfMemoryTest, AWaveStreamTheEndpointCannotBeReturnedToEndsWithTheFailure)
{
    const StartFailCase c{"render", false, {48000, 2, 16, 16}, true};
    StartDevice();
    host::AudioEngine wave(m_session.Fdo());
    ASSERT_EQ(wave.Open(false), STATUS_SUCCESS);
    ASSERT_EQ(wave.StartRender(c.Wave, HostSource), STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(100));

    auto owner = NewOwner(c);
    platform::PoolFailNextWithTag(URB_POOL_TAG, 1000);
    EXPECT_EQ(OwnerStart(*owner, 0), STATUS_INSUFFICIENT_RESOURCES);
    platform::PoolClearFailures();
    // Well inside the engine's own stall limit.
    ASSERT_TRUE(platform::RunUntil([&] { return wave.End() != host::EngineEnd::Running; }, std::chrono::milliseconds(500)));
    EXPECT_EQ(wave.Wait(), host::EngineEnd::Failed);
    EXPECT_EQ(wave.Status(), STATUS_INSUFFICIENT_RESOURCES);
    OwnerLeaves(owner, c);

    host::AudioEngine again(m_session.Fdo());
    ASSERT_EQ(again.Open(false), STATUS_SUCCESS);
    ASSERT_EQ(again.StartRender(c.Wave, HostSource), STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(50));
    ExpectWaveMoves(again, false, "a new stream after the owner left");
    again.Stop();
    EXPECT_EQ(again.Wait(), host::EngineEnd::Stopped);
}

}  // namespace
}  // namespace kvxtest
