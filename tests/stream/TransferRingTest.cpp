// The transfer ring on the wire: render bytes in order, capture frames whole, the prepared sizes,
// and the edge cases of packet sizes, empty packets and a full ring.
#include "tests/stream/StreamFixture.h"

namespace kvxtest {
namespace {

using TransferRingTest = StreamFixture;

// Drives the UAC1 render and capture endpoints against the simulated device and checks what
// reaches the wire or the client. It covers render packets sent one per frame in order and
// matching the client's written pattern, and captured bytes that decode to the source's samples in
// whole frames. It also checks the frame, buffer, ring and queue sizes a start derives, and how
// 44.1 kHz frames are spread over 1 ms packets and 125 µs microframes. The tests build an
// endpoint, play or register and start a client, and advance simulated time with platform::RunFor.
// They finish or stop before reading m_device->Wire or the client's captured bytes.
// PacketBoundTest builds its own descriptors through PacketSizes so that each alternate setting
// has a chosen wMaxPacketSize, then checks which rates AddFormat lists.
TEST_F(TransferRingTest, RenderSendsTheClientsBytesInOrderAPacketEveryFrame)
{
    Uac1RenderEndpoint* endpoint = Render();
    ClientDouble client;
    Play(endpoint, client, PcmFormat(48000));
    platform::RunFor(std::chrono::milliseconds(200));
    // Three transfers are expected in flight at once while the stream runs.
    EXPECT_EQ(endpoint->GetTransfersInUse(), 3u);
    const auto packets = m_device->Wire(0x01);
    // 200 ms at one packet per 1 ms frame gives about 200 packets; the bound of 150 leaves room
    // for start-up.
    ASSERT_GT(packets.size(), 150u);
    for (size_t i = 1; i < packets.size(); ++i) {
        // Consecutive frame numbers mean no frame was skipped between two packets.
        ASSERT_EQ(packets[i].Frame, packets[i - 1].Frame + 1) << "packet " << i;
        // 48 kHz in 1 ms packets is 48 frames of 4 bytes, so every packet is exactly 192 bytes.
        ASSERT_EQ(packets[i].Data.size(), 192u) << "packet " << i;
    }
    Finish(endpoint, client);
    // Finish comes first so the wire holds every packet; the concatenated payloads must equal the
    // client's pattern byte for byte and in order.
    ExpectPattern(WireBytes(0x01), client.Written);
    // Every transfer completed was reported as moved, and every one submitted completed.
    EXPECT_EQ(client.BytesMoved, client.Written);
    EXPECT_EQ(WireBytes(0x01).size(), client.Written);
    // After Finish the endpoint is back to idle.
    EXPECT_EQ(endpoint->GetStreamState(), STREAM_STATE_IDLE);
}

TEST_F(TransferRingTest, CaptureHandsOutTheSourcesBytesInWholeFrames)
{
    // The simulated source on 0x82 produces 48 kHz with 2 channels of 2 bytes, the same layout as
    // the client's format, so the bytes can be compared sample by sample.
    m_device->SetSource(0x82, {48000, 2, 2});
    Uac1CaptureEndpoint* endpoint = Capture();
    ClientDouble client;
    Play(endpoint, client, PcmFormat(48000));
    platform::RunFor(std::chrono::milliseconds(200));
    Finish(endpoint, client);
    // More than 150 packets' worth of 192 bytes must arrive in 200 ms.
    ASSERT_GT(client.Captured.size(), 150u * 192);
    // Whole frames only: at 4 bytes a frame, no partial frame may be handed out.
    EXPECT_EQ(client.Captured.size() % 4, 0u);
    EXPECT_EQ(client.BytesMoved, client.Captured.size());
    for (size_t frame = 0; frame < client.Captured.size() / 4; ++frame) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            // The frame index counts from the first captured byte, so capture must begin at the
            // source's first frame and lose none in between.
            const auto expected = static_cast<int16_t>(sim::SimDevice::SourceSample(frame, ch, 2));
            int16_t got;
            // memcpy reads the sample without assuming the byte vector is aligned for int16_t.
            std::memcpy(&got, &client.Captured[frame * 4 + ch * 2], 2);
            ASSERT_EQ(got, expected) << "frame " << frame << " channel " << ch;
        }
    }
}

// One row of PreparedSizes: the format, the ms per transfer and the transfers asked at
// registration, then the expected frames per packet, data buffer bytes, ring bytes (0 for render)
// and the transfers queued after the start.
struct SizeCase {
    const char* name;
    bool capture;
    WaveFormatRecord format;
    ULONG ms, queued;
    ULONG framesPerPacket, dataBuffer, ring, queuedAfter;
};

// The sizes a preparation derives from the format, the alternate setting and the client.
TEST_F(TransferRingTest, PreparedSizes)
{
    // Render 44.1 kHz allows 45 frames × 4 bytes × 5 packets = 900. The capture rows expect 50
    // frames a packet at both rates, so 50 × 4 × 5 = 1000 or 50 × 4 × 1 = 200. A 40 ms ring is
    // 44100 × 4 / 25 = 7056 or 48000 × 4 / 25 = 7680. Both raised rows end at 10 ms in flight (5 ×
    // 2 and 1 × 10).
    const SizeCase cases[] = {
        {"render 44.1 kHz, 5 ms", false, PcmFormat(44100), 5, 3, 44, 900, 0, 3},
        // 48 frames a packet at most: the endpoint's wMaxPacketSize (192 bytes) bounds the buffer.
        {"render 48 kHz, 1 ms", false, PcmFormat(48000), 1, 3, 48, 192, 0, 3},
        {"capture 44.1 kHz, 5 ms x 3: a 40 ms ring", true, PcmFormat(44100), 5, 3, 50, 1000, 7056, 3},
        {"capture 5 ms x 1 is raised to 2", true, PcmFormat(48000), 5, 1, 50, 1000, 7680, 2},
        {"capture 1 ms x 3 is raised to 10", true, PcmFormat(48000), 1, 3, 50, 200, 7680, 10},
        {"capture ring of whole frames", true, PcmFormat(32056, 3), 5, 3, 33, 990, 7698, 3},
    };
    for (const SizeCase& c : cases) {
        // Each row gets its own endpoint listing only the row's format, released by Drop at the
        // end of the iteration.
        UsbStreamEndpoint* endpoint = c.capture ? static_cast<UsbStreamEndpoint*>(Capture({c.format}))
                                                : static_cast<UsbStreamEndpoint*>(Render({c.format}));
        ClientDouble client;
        ASSERT_EQ(Register(endpoint, client, c.format, c.ms, c.queued), STATUS_SUCCESS) << c.name;
        ULONG ms = 0, frame = 0;
        // ClientStart performs the preparation; the sizes are read only after it.
        ASSERT_EQ(endpoint->ClientStart(client.Record->Registration, &ms, &frame), STATUS_SUCCESS) << c.name;
        // Full speed: one packet per 1 ms frame in every row.
        EXPECT_EQ(endpoint->GetPacketsPerMsValue(), 1u) << c.name;
        EXPECT_EQ(endpoint->GetFramesPerPacket(), c.framesPerPacket) << c.name;
        EXPECT_EQ(endpoint->GetDataBufferSize(), c.dataBuffer) << c.name;
        // For the 3-channel row, 32056 × 6 / 25 = 7693.44 bytes, which is 1282.24 frames; rounded
        // up to 1283 whole frames it gives 7698.
        EXPECT_EQ(endpoint->GetRingSize(), c.ring) << c.name;
        EXPECT_EQ(endpoint->GetTransfersQueued(), c.queuedAfter) << c.name;
        // The client record must see the same raised queue count as the endpoint.
        EXPECT_EQ(client.Record->TransfersQueued, c.queuedAfter) << c.name;
        EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS) << c.name;
        Drop(endpoint);
    }
}

// Packet lengths in frames of the render stream as it reached the device.
std::vector<size_t> PacketFrames(const std::vector<sim::WirePacket>& packets, size_t count, size_t frameBytes)
{
    std::vector<size_t> frames;
    // Stops at count or at the end of the log, whichever comes first, so a short log yields a
    // shorter vector and the comparison fails instead of reading past it.
    for (size_t i = 0; i < count && i < packets.size(); ++i) {
        frames.push_back(packets[i].Data.size() / frameBytes);
    }
    return frames;
}

TEST_F(TransferRingTest, RenderAt44100CarriesNinePacketsOf44AndOneOf45)
{
    Uac1RenderEndpoint* endpoint = Render();
    ClientDouble client;
    Play(endpoint, client, PcmFormat(44100));
    // 1100 ms leaves at least 1000 packets once start-up is past.
    platform::RunFor(std::chrono::milliseconds(1100));
    // Never more than three transfers in flight at this rate.
    EXPECT_LE(endpoint->GetTransfersInUse(), 3u);
    Finish(endpoint, client);
    const auto packets = m_device->Wire(0x01);
    ASSERT_GE(packets.size(), 1000u);
    // 44.1 frames a ms go out as nine packets of 44 and one of 45: 9 × 44 + 45 = 441 frames every
    // 10 ms, from the first packet on.
    const std::vector<size_t> expected = {44, 44, 44, 44, 44, 44, 44, 44, 44, 45, 44, 44, 44, 44, 44, 44, 44, 44, 44, 45};
    EXPECT_EQ(PacketFrames(packets, 20, 4), expected);
    // Exactly the nominal frames in every thousand.
    size_t frames = 0;
    for (size_t i = 0; i < 1000; ++i) {
        frames += packets[i].Data.size() / 4;
    }
    // 1000 packets are one second, so 100 groups of 441 give exactly 44,100 frames with no drift.
    EXPECT_EQ(frames, 44100u);
    ExpectPattern(WireBytes(0x01), client.Written);
}

class HighSpeedRingTest : public StreamFixture {
protected:
    // Starts the UAC1 device description at high speed (the true argument), where packets go once
    // per 125 µs microframe.
    void SetUp() override { Start(Uac1Device(1), true); }
};

TEST_F(HighSpeedRingTest, EightPacketsPerMillisecondAt44100AreOf5And6Frames)
{
    Uac1RenderEndpoint* endpoint = Render();
    ClientDouble client;
    Play(endpoint, client, PcmFormat(44100));
    // High speed: eight microframe packets per ms.
    EXPECT_EQ(endpoint->GetPacketsPerMsValue(), 8u);
    // 44,100 / 8000 = 5.5125 frames a microframe, rounded down to 5 as the base packet.
    EXPECT_EQ(endpoint->GetFramesPerPacket(), 5u);
    EXPECT_EQ(endpoint->GetDataBufferSize(), (44u - 4 + 8) * 4 * 5);
    platform::RunFor(std::chrono::milliseconds(200));
    Finish(endpoint, client);
    const auto packets = m_device->Wire(0x01);
    // 800 packets are 100 ms of microframes.
    ASSERT_GE(packets.size(), 8000u / 10);
    size_t frames = 0;
    for (size_t i = 0; i < 800; ++i) {
        const size_t n = packets[i].Data.size() / 4;
        // Each microframe carries the base 5 frames or one more, nothing else.
        ASSERT_TRUE(n == 5 || n == 6) << "packet " << i << " has " << n << " frames";
        frames += n;
    }
    // 100 ms × 44.1 frames a ms = 4410 frames over the 800 packets.
    EXPECT_EQ(frames, 4410u);  // 5.5125 frames per packet on average
    ExpectPattern(WireBytes(0x01), client.Written);
}

// Render on interface 1 and capture on interface 2, 16-bit stereo; alternate setting n + 1 of each
// has data packets of sizes[n] bytes.
sim::DescriptorBuilder PacketSizes(std::initializer_list<uint16_t> sizes)
{
    // Interface 0 links streaming interfaces 1 and 2; terminals 1→3 form the render path and 4→6
    // the capture path, and each AS general descriptor names its interface's streaming terminal.
    sim::DescriptorBuilder b;
    b.AudioControl(0, 0, {1, 2})
        .Uac1InputTerminal(1, 0x0101, 2)
        .Uac1OutputTerminal(3, 0x0301, 1)
        .Uac1InputTerminal(4, 0x0201, 2)
        .Uac1OutputTerminal(6, 0x0101, 4);
    for (const uint8_t number : {1, 2}) {
        // Alternate setting 0 of each interface has no endpoint, so the sized settings start at 1.
        b.AudioStreaming(number, 0, 0);
        uint8_t alternate = 1;
        for (const uint16_t size : sizes) {
            b.AudioStreaming(number, alternate++, 0)
                .Uac1AsGeneral(number == 1 ? 1 : 6)
                .Uac1FormatTypeI(2, 2, 16, {48000})
                .Endpoint(number == 1 ? 0x01 : 0x82, number == 1 ? 0x09 : 0x05, size, 1)
                .Uac1AsEndpoint();
        }
    }
    return b;
}

class PacketBoundTest : public StreamFixture {
protected:
    // Empty so that each Check call starts the device with its own descriptors.
    void SetUp() override {}

    // A trace name, the alternate setting the format is added on, the rate, and whether AddFormat
    // is expected to list it.
    struct Row {
        const char* Name;
        UCHAR Alternate;
        ULONG Rate;
        bool Listed;
    };
    // A format is listed exactly when its largest packet (the frames per packet rounded up) fits
    // the setting's wMaxPacketSize, render and capture alike, and a listed one prepares. A listed
    // render rate streams its exact frames, no packet above the bound.
    void Check(std::initializer_list<uint16_t> sizes, bool highSpeed, std::initializer_list<Row> rows)
    {
        Start(PacketSizes(sizes), highSpeed);
        // At high speed the bound applies to each of the eight packets a millisecond.
        const ULONG packetsPerMs = highSpeed ? 8 : 1;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.Name);
            const WaveFormatRecord format = PcmFormat(row.Rate);
            for (const bool capture : {false, true}) {
                // Endpoints start with no formats, so AddFormat alone decides what is listed.
                UsbStreamEndpoint* endpoint =
                    capture ? static_cast<UsbStreamEndpoint*>(NewEndpoint<Uac1CaptureEndpoint>(2, {}))
                            : static_cast<UsbStreamEndpoint*>(NewEndpoint<Uac1RenderEndpoint>(1, {}));
                EXPECT_EQ(endpoint->AddFormat(&format, row.Alternate),
                          row.Listed ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER)
                    << (capture ? "capture" : "render");
                ClientDouble client;
                if (!row.Listed) {
                    // An unlisted format must not match at registration.
                    const NTSTATUS status = Register(endpoint, client, format, 5, 3);
                    EXPECT_EQ(status, STATUS_NO_MATCH);
                    if (NT_SUCCESS(status)) {
                        endpoint->UnregisterClient(client.Record->Registration);  // the endpoint waits for it
                    }
                } else if (capture) {
                    ULONG ms = 0, frame = 0;
                    ASSERT_EQ(Register(endpoint, client, format, 5, 3), STATUS_SUCCESS);
                    EXPECT_EQ(endpoint->ClientStart(client.Record->Registration, &ms, &frame), STATUS_SUCCESS);
                    EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS);
                    EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS);
                } else {
                    // The wire log spans every row and direction of this Check, so counting starts
                    // after the packets already on it.
                    const size_t first = m_device->Wire(0x01).size();
                    Play(endpoint, client, format);
                    platform::RunFor(std::chrono::milliseconds(1100));
                    Finish(endpoint, client);
                    const auto packets = m_device->Wire(0x01);
                    // One second of packets must be on the wire past the starting point.
                    ASSERT_GE(packets.size(), first + 1000u * packetsPerMs);
                    size_t frames = 0;
                    for (size_t i = first; i < first + 1000u * packetsPerMs; ++i) {
                        // Alternate n uses sizes[n − 1], since setting 0 has no endpoint.
                        ASSERT_LE(packets[i].Data.size(), sizes.begin()[row.Alternate - 1]) << "packet " << i;
                        frames += packets[i].Data.size() / 4;
                    }
                    // A second's packets carry exactly the rate's frames, so a listed rate streams
                    // without drift.
                    EXPECT_EQ(frames, row.Rate);
                }
                Drop(endpoint);
            }
        }
    }
};

TEST_F(PacketBoundTest, FullSpeedListsARateWhoseLargestPacketFits)
{
    // 176 bytes hold 44 frames of 4 bytes and 180 hold 45. 44,100 Hz needs ceil(44.1) = 45 frames
    // and fits only 180; 45,001 Hz needs 46 frames (184 bytes). 1000 Hz is one frame a packet,
    // while 999 Hz, 1 Hz and 0 Hz are refused though a packet would hold them.
    Check({176, 180},
          false,
          {
              {"176 bytes: 44 frames carry 44 kHz", 1, 44000, true},
              {"176 bytes: 44.1 kHz needs a packet of 45 frames", 1, 44100, false},
              {"176 bytes: 48 kHz", 1, 48000, false},
              {"180 bytes: 45 frames carry 44.1 kHz", 2, 44100, true},
              {"180 bytes: 44,001 Hz still fits", 2, 44001, true},
              {"180 bytes: 45,001 Hz needs 46 frames", 2, 45001, false},
              {"one frame a millisecond", 1, 1000, true},
              {"under one frame a millisecond", 1, 999, false},
              {"a clock claiming 1 Hz", 1, 1, false},
              {"no rate", 1, 0, false},
          });
}

TEST_F(PacketBoundTest, HighSpeedListsARateWhoseLargestMicroframePacketFits)
{
    // 20 bytes hold 5 frames, 23 still only 5 whole frames, 24 hold 6. 40,000 / 8000 = 5 fits 20
    // bytes, while 44,100 / 8000 = 5.5125 rounds up to 6 and needs 24. 1000 Hz is 0.125 frames a
    // microframe, one frame in one packet of eight.
    Check({20, 23, 24},
          true,
          {
              {"20 bytes: 5 frames carry 40 kHz", 1, 40000, true},
              {"20 bytes: 44.1 kHz needs 6 frames (5.5125 a microframe)", 1, 44100, false},
              {"23 bytes: still 5 frames", 2, 44100, false},
              {"24 bytes: 6 frames carry 44.1 kHz", 3, 44100, true},
              {"one frame a millisecond, in one packet of eight", 1, 1000, true},
              {"under one frame a millisecond", 1, 999, false},
          });
}

// A high-bandwidth endpoint: wMaxPacketSize 200 with one extra transaction carries 400 bytes.
class HighBandwidthCaptureTest : public StreamFixture {
protected:
    // Bits 11–12 of 0x0800 | 200 hold the one extra transaction; bInterval 4 at high speed is
    // 2^(4−1) = 8 microframes, one packet a millisecond.
    void SetUp() override
    {
        sim::DescriptorBuilder b;
        b.AudioControl(0, 0, {1})
            .Uac1InputTerminal(4, 0x0201, 2)
            .Uac1OutputTerminal(6, 0x0101, 4)
            .AudioStreaming(1, 0, 0)
            .AudioStreaming(1, 1, 0)
            .Uac1AsGeneral(6)
            .Uac1FormatTypeI(2, 2, 16, {48000})
            .Endpoint(0x81, 0x05, 0x0800 | 200, 4)
            .Uac1AsEndpoint();
        Start(b, true);
    }
};

TEST_F(HighBandwidthCaptureTest, MaxPacketCountsTheExtraTransactions)
{
    m_device->SetSource(0x81, {48000, 2, 2});
    Uac1CaptureEndpoint* endpoint = NewEndpoint<Uac1CaptureEndpoint>(1, {PcmFormat(48000)});
    ClientDouble client;
    Play(endpoint, client, PcmFormat(48000));
    EXPECT_EQ(endpoint->GetPacketsPerMsValue(), 1u);  // bInterval 4: one packet per frame
    // 400 bytes / 4 bytes a frame = 100 frames: the extra transaction counts toward the packet
    // bound.
    EXPECT_EQ(endpoint->GetFramesPerPacket(), 100u);
    platform::RunFor(std::chrono::milliseconds(100));
    Finish(endpoint, client);
    // 100 ms at 48 frames of 4 bytes a ms is 19,200 bytes; more than 80 ms' worth must arrive.
    EXPECT_GT(client.Captured.size(), 80u * 192);
}

}  // namespace
}  // namespace kvxtest
