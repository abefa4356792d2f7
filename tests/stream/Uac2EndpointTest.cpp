// UAC2 endpoints on the simulated headset: preparation through the clock entity and its failures,
// the valid-alternate-settings question, the raw-stream start request, the feedback decoders,
// packet sizes paced by feedback, and the capture store.
#include <algorithm>
#include <functional>
#include <string>

#include "platform/nt/DebugHost.h"
#include "tests/support/CaseName.h"
#include "tests/stream/Uac2StreamFixture.h"
#include "usb/FormatTables.h"

namespace kvxtest {
namespace {

// Exercises the UAC2 render and capture endpoints on the simulated headset. It checks that rate
// listing is bounded by what a packet carries, and that preparation sets the clock's sampling
// frequency by a class request before SET_INTERFACE. It also covers cleanup when the clock or any
// allocation fails, the valid-alternate-settings query, the vendor raw-stream start request, and
// the 10.14 and 16.16 feedback decoders fed hand-built URBs. The last groups cover render packet
// sizes under scripted feedback, silence for transfers no client fills, and the bounds of the
// capture store. Most checks read the simulator's control log from a mark taken before the step,
// the wire packets, or pool counters that must return to their earlier value. Le turns a value
// into its low `bytes` bytes, least significant first, for raw replies and feedback reports.
std::vector<uint8_t> Le(uint32_t value, size_t bytes)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

// The control requests of the log from `mark` on.
std::vector<sim::RequestLogEntry> ControlsSince(sim::SimDevice& device, size_t mark)
{
    std::vector<sim::RequestLogEntry> out;
    // Copies the log once and keeps only control entries, so isochronous traffic after the mark is
    // not counted.
    const auto log = device.Log();
    for (size_t i = mark; i < log.size(); ++i) {
        if (log[i].What == sim::RequestLogEntry::Kind::Control) {
            out.push_back(log[i]);
        }
    }
    return out;
}

using Uac2EndpointTest = Uac2StreamFixture;

class Uac2FullSpeedTest : public Uac2StreamFixture {
protected:
    // Starts the headset description at full speed, where the 10.14 feedback test runs.
    void SetUp() override { StartUac2(Uac2Headset(false), false); }
};

// The headset's 16-bit render packets hold 13 frames, 8 packets a millisecond: 104 kHz at most
// (100 kHz, 12.5 frames a packet, sends packets of 13). Faster rates are refused as the list is
// built, whatever the clock claims, even a fraction of a frame faster; the fastest one listed gets
// buffers of whole packets and no more (13 frames each, not the 14 its rate asks).
TEST_F(Uac2EndpointTest, RatesBeyondWhatAPacketCarriesAreRefusedAndBuffersFollowThePackets)
{
    // The clock claims rates up to 104 kHz; AddFormat must still refuse any rate a 13-frame packet
    // cannot carry.
    m_device->SetClockRates(Uac2HeadsetIds::Clock, {48000, 104000});
    auto* endpoint = NewUac2<Uac2RenderEndpoint>(1, {});
    // 104,001 Hz is 13.000125 frames a microframe and would need a 14-frame packet; the larger
    // rates overflow the same way.
    const struct {
        ULONG Rate;
        NTSTATUS Status;
    } rows[] = {{48000, STATUS_SUCCESS},
                {100000, STATUS_SUCCESS},
                {104000, STATUS_SUCCESS},
                {104001, STATUS_INVALID_PARAMETER},
                {112000, STATUS_INVALID_PARAMETER},
                {384000000, STATUS_INVALID_PARAMETER},
                {2147483647, STATUS_INVALID_PARAMETER}};
    for (const auto& row : rows) {
        const WaveFormatRecord format = PcmFormat(row.Rate);
        EXPECT_EQ(endpoint->AddFormat(&format, 1), row.Status) << row.Rate;
    }
    // Only the three accepted rates are listed.
    EXPECT_EQ(endpoint->GetFormatCount(), 3u);
    ClientDouble refused;
    EXPECT_EQ(Register(endpoint, refused, PcmFormat(384000000), 5, 3), STATUS_NO_MATCH);  // not listed
    ClientDouble client;
    ASSERT_EQ(Prepare(endpoint, client, PcmFormat(104000)), STATUS_SUCCESS);
    // 13 frames × 4 bytes × 8 packets a ms × 5 = 2080 bytes: whole 13-frame packets only.
    EXPECT_EQ(endpoint->GetDataBufferSize(), 13u * 4 * 8 * 5);
    EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS);
    EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS);
}

TEST_F(Uac2EndpointTest, PreparationSetsTheRateOnTheClockThenSelectsWithoutAFrequencyRequest)
{
    for (bool capture : {false, true}) {
        UsbStreamEndpoint* endpoint =
            capture ? static_cast<UsbStreamEndpoint*>(Capture2()) : static_cast<UsbStreamEndpoint*>(Render2());
        // Capture uses a mono format, render the default.
        const WaveFormatRecord format = capture ? PcmFormat(44100, 1) : PcmFormat(44100);
        // Marks the log so only the preparation's requests are examined.
        const size_t mark = m_device->Log().size();
        ClientDouble client;
        ASSERT_EQ(Prepare(endpoint, client, format), STATUS_SUCCESS);
        const auto controls = ControlsSince(*m_device, mark);
        // CUR of the clock's sampling frequency (4 bytes), then the interface's streaming setting.
        ASSERT_GE(controls.size(), 2u);
        const auto& clock = controls[0].Setup;
        // 0x21 is a class request to an interface, host to device; bRequest 1 is CUR; wValue
        // 0x0100 is control selector 1 (sampling frequency) of channel 0; wIndex holds the clock
        // entity ID in its high byte with interface 0.
        EXPECT_EQ(clock.bmRequestType, 0x21);
        EXPECT_EQ(clock.bRequest, 0x01);
        EXPECT_EQ(clock.wValue, 0x0100);
        EXPECT_EQ(clock.wIndex, Id::Clock << 8);
        // Four bytes: the rate as a 32-bit value.
        EXPECT_EQ(clock.wLength, 4);
        // The last control is SET_INTERFACE selecting alternate 1 on the stream's own interface, 2
        // for capture and 1 for render.
        const auto& select = controls.back().Setup;
        EXPECT_EQ(select.bRequest, USB_REQUEST_SET_INTERFACE);
        EXPECT_EQ(select.wIndex, capture ? 2 : 1);
        EXPECT_EQ(select.wValue, 1);
        for (const auto& c : controls) {
            // 0x22 is a class request to an endpoint, the UAC1 way of setting a rate; none may be
            // sent.
            EXPECT_NE(c.Setup.bmRequestType, 0x22) << "an endpoint frequency request";
        }
        EXPECT_EQ(endpoint->GetStreamState(), STREAM_STATE_PREPARED);
        EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS);
        EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS);
    }
}

TEST_F(Uac2EndpointTest, AClockThatCannotTakeTheRateFailsThePreparationCleanly)
{
    struct Case {
        const char* name;
        bool capture;
        ULONG clockEntity;
        ULONG rate;
        bool refuse;
    } cases[] = {
        {"no entity with the clock's id", false, 77, 48000, false},
        {"no entity with the clock's id (capture)", true, 77, 48000, false},
        {"the device refuses the rate", false, 0, 96000, true},
        {"the device refuses the rate (capture)", true, 0, 48000, true},
    };
    for (const Case& c : cases) {
        // A zero entity stands for the fixture's real clock, used by the rows where the device
        // stalls the rate instead.
        const ULONG clock = c.clockEntity != 0 ? c.clockEntity : m_clockEntity;
        UsbStreamEndpoint* endpoint = c.capture ? static_cast<UsbStreamEndpoint*>(Capture2(clock))
                                                : static_cast<UsbStreamEndpoint*>(Render2(clock));
        if (c.refuse) {
            // The injected stall hits every SET CUR of the sampling frequency, whatever its
            // wIndex.
            m_device->AddFault({0x21, 0x01, 0x0100, std::nullopt}, sim::SimDevice::FaultKind::Stall);
        }
        // Live pool allocations before the attempt; nothing the failed start allocated may outlive
        // it.
        const size_t live = platform::PoolLiveCountAll();
        ClientDouble client;
        const WaveFormatRecord format = PcmFormat(c.rate, c.capture ? 1 : 2);
        // Registration succeeds; the failure comes only at ClientStart.
        ASSERT_EQ(Register(endpoint, client, format, 5, 3), STATUS_SUCCESS) << c.name;
        ULONG ms = 0, frame = 0;
        const NTSTATUS status = endpoint->ClientStart(client.Record->Registration, &ms, &frame);
        if (c.refuse) {
            EXPECT_FALSE(NT_SUCCESS(status)) << c.name;
        } else {
            // A missing clock entity fails with exactly STATUS_UNSUCCESSFUL.
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << c.name;
        }
        // After a failed start the endpoint is idle, holds no bandwidth, has no USB request busy
        // and leaves the interface at alternate 0.
        EXPECT_EQ(endpoint->GetStreamState(), STREAM_STATE_IDLE) << c.name;
        EXPECT_FALSE(endpoint->HoldsBandwidth()) << c.name;
        EXPECT_EQ(m_usb->BusyCount(), 0) << c.name;
        EXPECT_EQ(m_device->AlternateSetting(c.capture ? 2 : 1), 0) << c.name;
        EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS) << c.name;
        EXPECT_LE(platform::PoolLiveCountAll(), live) << c.name << ": " << platform::PoolLeakReport();
        Drop(endpoint);
    }
}

TEST_F(Uac2EndpointTest, PreparationFailsCleanlyAtEveryAllocation)
{
    for (bool capture : {false, true}) {
        UsbStreamEndpoint* endpoint =
            capture ? static_cast<UsbStreamEndpoint*>(Capture2()) : static_cast<UsbStreamEndpoint*>(Render2());
        ClientDouble client;
        ASSERT_EQ(Register(endpoint, client, capture ? PcmFormat(48000, 1) : PcmFormat(48000), 5, 3), STATUS_SUCCESS);
        // Fails the n-th pool allocation of each start attempt in turn, giving up at 300, until an
        // attempt runs with no failure injected.
        for (uint64_t n = 1;; ++n) {
            ASSERT_LT(n, 300u);
            const size_t live = platform::PoolLiveCountAll();
            const uint64_t injectedBefore = platform::PoolInjectedFailures();
            platform::PoolFailNthAllocation(n);
            ULONG ms = 0, frame = 0;
            const NTSTATUS status = endpoint->ClientStart(client.Record->Registration, &ms, &frame);
            // Whether the start reached its n-th allocation at all.
            const bool injected = platform::PoolInjectedFailures() != injectedBefore;
            platform::PoolClearFailures();
            // An injected failure may be absorbed and the start still succeed; it is then stopped
            // so the next attempt begins from the same registered state.
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS);
            } else {
                EXPECT_EQ(endpoint->GetStreamState(), STREAM_STATE_IDLE) << "allocation " << n;
                EXPECT_FALSE(endpoint->HoldsBandwidth()) << "allocation " << n;
            }
            EXPECT_EQ(m_usb->BusyCount(), 0) << "allocation " << n;
            // Whatever the outcome, no allocation outlives the attempt.
            EXPECT_EQ(platform::PoolLiveCountAll(), live) << "allocation " << n;
            // No failure injected means n exceeds the allocations a start makes, so this run must
            // succeed and it ends the loop.
            if (!injected) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                break;
            }
        }
        EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS);
    }
}

TEST_F(Uac2EndpointTest, ValidAlternateSettingsAreAskedOfTheDevice)
{
    // reply is bControlSize followed by bitmap bytes where bit n (byte n / 8, bit n % 8) marks
    // alternate n valid. 0x06 marks 1 and 2; {2, 0x00, 0x02} sets bit 9; {4, 0, 0, 0, 0x80} sets
    // bit 31. A bControlSize of k covers settings below 8 × k, so 8 with size 1 and 32 with size 4
    // are invalid. {2, 0xFF} leaves bit 9's byte unreturned.
    struct Case {
        const char* name;
        bool capture;
        std::vector<uint8_t> reply;
        bool stall;
        UCHAR alternate;
        UCHAR valid;
    } cases[] = {
        {"setting 1 of 0b0110", false, {1, 0x06}, false, 1, TRUE},
        {"setting 3 of 0b0110", false, {1, 0x06}, false, 3, FALSE},
        {"setting 8 with bControlSize 1", false, {1, 0xFF, 0xFF}, false, 8, FALSE},
        {"setting 9 with bControlSize 2", false, {2, 0x00, 0x02}, false, 9, TRUE},
        {"setting 31 with bControlSize 4", false, {4, 0, 0, 0, 0x80}, false, 31, TRUE},
        {"setting 32 is past any bitmap", false, {4, 0xFF, 0xFF, 0xFF, 0xFF}, false, 32, FALSE},
        {"bytes not returned count as 0", false, {2, 0xFF}, false, 9, FALSE},
        {"a stalled request", false, {}, true, 1, FALSE},
        {"the capture class asks the same", true, {1, 0x02}, false, 1, TRUE},
        {"the capture class: setting 2 of 0b0010", true, {1, 0x02}, false, 2, FALSE},
    };
    // Each row on an interface number of its own, so that its answer is the only one.
    uint8_t interfaceNumber = 10;
    for (const Case& c : cases) {
        // Interface numbers start at 11 and differ for every row.
        ++interfaceNumber;
        UsbStreamEndpoint* endpoint = c.capture ? static_cast<UsbStreamEndpoint*>(NewUac2<Uac2CaptureEndpoint>(interfaceNumber, {}))
                                                : static_cast<UsbStreamEndpoint*>(NewUac2<Uac2RenderEndpoint>(interfaceNumber, {}));
        // The raw reply answers GET CUR (0xA1, bRequest 1) of control selector 2 on this interface
        // with wLength 5, or stalls.
        m_device->AddRaw({{0xA1, 0x01, 0x00, 0x02, interfaceNumber, 0, 5, 0}, c.reply, c.stall});
        // Alternate 0 must be valid for every row, whatever the device replies.
        EXPECT_EQ(endpoint->IsAlternateSettingValid(0), TRUE) << c.name;
        const size_t mark = m_device->Log().size();
        EXPECT_EQ(endpoint->IsAlternateSettingValid(c.alternate), c.valid) << c.name;
        const auto controls = ControlsSince(*m_device, mark);
        ASSERT_EQ(controls.size(), 1u) << c.name << ": setting 0 is valid without asking";
        const auto& s = controls[0].Setup;
        EXPECT_EQ(s.bmRequestType, 0xA1) << c.name;
        EXPECT_EQ(s.bRequest, 0x01) << c.name;
        EXPECT_EQ(s.wValue, 0x0200) << c.name;
        EXPECT_EQ(s.wIndex, interfaceNumber) << c.name;
        // Five bytes: bControlSize plus the four bitmap bytes of the largest reply.
        EXPECT_EQ(s.wLength, 5) << c.name;
        Drop(endpoint);
    }
    // No request buffer tagged UAC2_REQUEST_TAG is left after all rows.
    EXPECT_EQ(platform::PoolLiveCount(UAC2_REQUEST_TAG), 0u);
}

TEST_F(Uac2EndpointTest, TheRawStreamStartRequestGoesOnlyForTheRawSubformat)
{
    WaveFormatRecord raw = PcmFormat(48000);
    raw.SubFormat = VendorRawSubformat;
    // The PCM and raw-subformat 48 kHz formats are both listed on alternate 1.
    Uac2RenderEndpoint* endpoint = NewUac2<Uac2RenderEndpoint>(1, {{PcmFormat(48000), 1}, {raw, 1}});
    // Vendor request 0x41 (vendor, interface, host to device), bRequest 0x10 to interface 1 with
    // no data, answered without a stall.
    m_device->AddRaw({{0x41, 0x10, 0, 0, 1, 0, 0, 0}, {}, false});
    struct Case {
        const char* name;
        std::optional<WaveFormatRecord> prepared;
        bool sent;
    } cases[] = {
        {"nothing prepared", std::nullopt, false},
        {"PCM prepared", PcmFormat(48000), false},
        {"the raw subformat prepared", raw, true},
    };
    for (const Case& c : cases) {
        ClientDouble client;
        if (c.prepared) {
            ASSERT_EQ(Prepare(endpoint, client, *c.prepared), STATUS_SUCCESS) << c.name;
        }
        const size_t mark = m_device->Log().size();
        // The call returns success in every case, whether it sends the request or not.
        EXPECT_EQ(endpoint->SendDsdStartRequest(), STATUS_SUCCESS) << c.name;
        const auto controls = ControlsSince(*m_device, mark);
        ASSERT_EQ(controls.size(), c.sent ? 1u : 0u) << c.name;
        if (c.sent) {
            const auto& s = controls[0].Setup;
            EXPECT_EQ(s.bmRequestType, 0x41);
            EXPECT_EQ(s.bRequest, 0x10);
            EXPECT_EQ(s.wValue, 0);
            EXPECT_EQ(s.wIndex, 1);
            EXPECT_EQ(s.wLength, 0);
            // A device that refuses it: its status comes back.
            m_device->AddFault({0x41, 0x10, std::nullopt, std::nullopt}, sim::SimDevice::FaultKind::Stall);
            EXPECT_FALSE(NT_SUCCESS(endpoint->SendDsdStartRequest()));
        }
        // Only a prepared client has a registration to stop and remove.
        if (c.prepared) {
            EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS);
            EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS);
        }
    }
    // No buffer tagged DSD_REQUEST_TAG is left after the three cases.
    EXPECT_EQ(platform::PoolLiveCount(DSD_REQUEST_TAG), 0u);
}

// ---- the feedback decoders ----

struct FeedbackValue {
    // Raw is the value as sent, Status the packet's USBD status, and Length the bytes the packet
    // reports.
    FeedbackValue(uint32_t raw, USBD_STATUS status = USBD_STATUS_SUCCESS, std::optional<ULONG> length = std::nullopt)
        : Raw(raw), Status(status), Length(length)
    {
    }
    uint32_t Raw;
    USBD_STATUS Status;
    std::optional<ULONG> Length;  // bytes the packet brought; unset: a whole value
};

// rate is the nominal rate prepared; ms is both the transfer length and the packet count; values
// repeat over the packets; expected is the current rate after one decode.
struct DecoderRow {
    const char* name;
    ULONG rate;
    ULONG ms;
    std::vector<FeedbackValue> values;
    LONG expected;
};

// Prepares each row's format with the row's ms per transfer and hands its values to the decoder
// of the device's speed, as a completed feedback transfer brings them.
void RunDecoderRows(Uac2RenderEndpoint* endpoint, bool highSpeed,
                    const std::vector<DecoderRow>& rows, std::function<PURB(ULONG)> newUrb,
                    std::function<NTSTATUS(UsbStreamEndpoint*, ClientDouble&, WaveFormatRecord, ULONG)> prepare)
{
    // Full-speed feedback is 3 bytes (10.14), high-speed 4 bytes (16.16).
    const ULONG size = highSpeed ? 4 : 3;
    for (const DecoderRow& row : rows) {
        ClientDouble client;
        ASSERT_EQ(prepare(endpoint, client, PcmFormat(row.rate), row.ms), STATUS_SUCCESS) << row.name;
        // Before any feedback the current rate is the nominal one.
        ASSERT_EQ(endpoint->GetCurrentRate(), static_cast<LONG>(row.rate)) << row.name;
        // The 16 bytes past the values hold 0xEE, not zero.
        std::vector<uint8_t> buffer(row.ms * size + 16, 0xEE);
        PURB urb = newUrb(RingIsoUrbSize(row.ms));
        auto& iso = urb->UrbIsochronousTransfer;
        iso.NumberOfPackets = row.ms;
        for (ULONG i = 0; i < row.ms; ++i) {
            // Fewer values than packets repeat from the first, so {0}, {0xFFFFFF} alternates.
            const FeedbackValue& v = row.values[i % row.values.size()];
            const auto bytes = Le(v.Raw, size);
            std::copy(bytes.begin(), bytes.end(), buffer.begin() + i * size);
            iso.IsoPacket[i].Offset = i * size;
            // An unset Length gives the whole value size; a shorter one marks a short packet.
            iso.IsoPacket[i].Length = v.Length.value_or(size);
            iso.IsoPacket[i].Status = v.Status;
        }
        TransferContext context{};
        context.Urb = urb;
        context.Endpoint = endpoint;
        // ByteCount covers only the values, not the spare bytes.
        context.ByteCount = row.ms * size;
        context.DataBuffer = buffer.data();
        if (highSpeed) {
            endpoint->DecodeFeedback16_16(&context);
        } else {
            endpoint->DecodeFeedback10_14(&context);
        }
        EXPECT_EQ(endpoint->GetCurrentRate(), row.expected) << row.name;
        EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS);
        EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS);
    }
}

// 10.14 values as the device sends them (3 bytes; the decoder shifts them left by 2).
constexpr uint32_t FS_44100 = 0x0B0640;    // 0x2C1900 after the shift: counts as exactly 44,100
constexpr uint32_t FS_43600 = 0x0AE640;    // 0x2B9900: exactly 43,600
constexpr uint32_t FS_44000 = 0x0B0000;
constexpr uint32_t FS_43500 = 0x0AE000;
constexpr uint32_t FS_45000 = 0x0B4000;
constexpr uint32_t FS_46000 = 0x0B8000;
constexpr uint32_t FS_45099 = 0x0B4666;
constexpr uint32_t FS_43099 = 0x0AC666;

TEST_F(Uac2FullSpeedTest, DecodesTenFourteenFeedback)
{
    Uac2RenderEndpoint* endpoint = Render2();
    // A value far from nominal (1,900 or 2,000 away, zero or all ones) leaves the rate unchanged.
    // 45,099 (999 above) is kept while 43,099 (1,001 below) is not. In the failed-and-short row
    // only the three good 43,500 values count, giving 43,500.
    const std::vector<DecoderRow> rows = {
        {"five nominal 44.1 kHz reports", 44100, 5, {{FS_44100}}, 44100},
        {"43,600 Hz: 500 below is not 500 / 5", 44100, 5, {{FS_43600}}, 43600},
        {"exactly 100 below with 5 values: taken twice", 44100, 5, {{FS_44000}}, 43900},
        {"1,900 away: ignored", 44100, 5, {{FS_46000}}, 44100},
        {"zero: ignored", 44100, 5, {{0}}, 44100},
        {"all ones: ignored", 44100, 5, {{0xFFFFFF}}, 44100},
        {"alternating extremes: ignored", 44100, 5, {{0}, {0xFFFFFF}}, 44100},
        {"999 above kept, 1,001 below not", 44100, 2, {{FS_45099}, {FS_43099}}, 45099},
        {"failed and short packets bring no value", 44100, 5,
         {{FS_45000, USBD_STATUS_ISO_TD_ERROR}, {FS_43500}, {FS_43500}, {FS_45000, USBD_STATUS_SUCCESS, 2}, {FS_43500}},
         43500},
        {"48 kHz, no value kept: the rate stays", 48000, 10, {{0, USBD_STATUS_ISO_TD_ERROR}}, 48000},
    };
    // The lambdas hand the fixture's NewUrb and Prepare to the helper.
    RunDecoderRows(endpoint, false, rows, [this](ULONG n) { return NewUrb(n); },
                   [this](UsbStreamEndpoint* e, ClientDouble& c, WaveFormatRecord f, ULONG ms) { return Prepare(e, c, f, ms); });
}

TEST_F(Uac2EndpointTest, DecodesSixteenSixteenFeedback)
{
    Uac2RenderEndpoint* endpoint = Render2();
    // 16.16 values are frames per microframe: 0x60189 is about 6.006, × 8000 ≈ 48,047 Hz. 0x60000
    // is exactly 6, or 48,000 Hz, and the row whose first packet brings only 3 bytes ends there.
    const std::vector<DecoderRow> rows = {
        {"6.006 frames per microframe", 48000, 5, {{0x60189}}, 48047},
        {"the 44.1 kHz report 0x58380 counts as exactly 44,100", 44100, 5, {{0x58380}}, 44100},
        {"all ones: ignored", 48000, 5, {{0xFFFFFFFF}}, 48000},
        {"alternating extremes: ignored", 48000, 4, {{0}, {0xFFFFFFFF}}, 48000},
        {"a short value is not read", 48000, 2, {{0x60189, USBD_STATUS_SUCCESS, 3}, {0x60000}}, 48000},
    };
    RunDecoderRows(endpoint, true, rows, [this](ULONG n) { return NewUrb(n); },
                   [this](UsbStreamEndpoint* e, ClientDouble& c, WaveFormatRecord f, ULONG ms) { return Prepare(e, c, f, ms); });
}

// ---- packets paced by feedback ----

// ---- packets paced by feedback ----

std::vector<sim::ScriptedFeedback> Reports(uint32_t value, size_t bytes, size_t count)
{
    // count copies of one report, each value in its low `bytes` bytes, least significant first.
    std::vector<sim::ScriptedFeedback> out(count);
    for (auto& r : out) {
        r.Data = Le(value, bytes);
    }
    return out;
}

// report is the 10.14 value the feedback pipe returns, ms the transfer length, and rate the
// expected current rate.
struct PacingCase {
    const char* name;
    uint32_t report;
    ULONG ms;
    LONG rate;
    ULONG framesPer10;  // frames of every ten packets once the rate holds
    ULONG largest;      // frames of the largest packet
};

// 441 frames in ten packets is 9 × 44 + 45; at 43,600 Hz ten packets carry 436 frames, none above
// 44.
const PacingCase kPacing[] = {
    {"44.1 kHz reported exactly: 44 frames, every tenth 45", FS_44100, 5, 44100, 441, 45},
    {"43,600 Hz: packets shrink", FS_43600, 5, 43600, 436, 44},
    {"2,000 Hz away: ignored, the nominal rate holds", FS_46000, 5, 44100, 441, 45},
    // 500 above with one value per transfer is taken twice: 45,100 Hz would need packets of 46
    // frames, one more than the buffer's share per packet.
    {"45,100 Hz: packets stay within the buffer", 0x0B2640, 1, 45100, 450, 45},
};

class Uac2PacingTest : public Uac2StreamFixture, public ::testing::WithParamInterface<PacingCase> {
protected:
    void SetUp() override { StartUac2(Uac2Headset(false), false); }
};

TEST_P(Uac2PacingTest, PacketSizesFollowTheReportedRate)
{
    const PacingCase& c = GetParam();
    Uac2RenderEndpoint* endpoint = Render2();
    // 2000 identical 3-byte reports scripted on the feedback endpoint.
    m_device->ScriptFeedback(Id::FeedbackEndpoint, Reports(c.report, 3, 2000));
    ClientDouble client;
    // Plays the nominal 44.1 kHz format with the case's transfer length and three transfers; the
    // feedback then moves the rate.
    Play(endpoint, client, PcmFormat(44100), c.ms, 3);
    platform::RunFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(endpoint->HasFeedbackPipe());
    EXPECT_EQ(endpoint->GetCurrentRate(), c.rate);
    // The wire is read before Finish, so later packets are not counted.
    const auto packets = m_device->Wire(Id::RenderEndpoint);
    Finish(endpoint, client);
    ASSERT_GT(packets.size(), 250u);
    // The rate holds from the second transfer on; look at the last 200 packets.
    ULONG largest = 0;
    // Twenty groups of ten over the last 200 packets.
    for (size_t i = packets.size() - 200; i < packets.size(); i += 10) {
        ULONG frames = 0;
        for (size_t k = i; k < i + 10; ++k) {
            frames += static_cast<ULONG>(packets[k].Data.size() / 4);
            largest = std::max(largest, static_cast<ULONG>(packets[k].Data.size() / 4));
        }
        EXPECT_EQ(frames, c.framesPer10) << "packets from " << i;
    }
    EXPECT_EQ(largest, c.largest);
    for (size_t i = 0; i < packets.size(); ++i) {
        // No packet anywhere, start-up included, exceeds 45 frames of 4 bytes (180 bytes).
        ASSERT_LE(packets[i].Data.size(), 45u * 4) << "packet " << i;
    }
    ExpectPattern(WireBytes(Id::RenderEndpoint), client.Written);
}

INSTANTIATE_TEST_SUITE_P(FullSpeed, Uac2PacingTest, ::testing::ValuesIn(kPacing), CaseName());

// Interfaces without an isochronous IN pipe: nothing is read as feedback; packets follow the
// nominal rate.
class Uac2NoFeedbackTest : public Uac2StreamFixture, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter goes to Uac2RenderOnly; the suite runs it with false and with true.
    void SetUp() override { StartUac2(Uac2RenderOnly(false, GetParam()), false); }
};

TEST_P(Uac2NoFeedbackTest, PacketsFollowTheNominalRate)
{
    Uac2RenderEndpoint* endpoint = NewUac2<Uac2RenderEndpoint>(1, {{PcmFormat(48000), 1}});
    // Empties the debug log so the check below sees only this stream's messages.
    platform::DebugLogTake();
    ClientDouble client;
    Play(endpoint, client, PcmFormat(48000));
    platform::RunFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(endpoint->HasFeedbackPipe());
    // With no feedback pipe, no feedback context is in use and the resubmit state stays idle.
    EXPECT_EQ(endpoint->GetFeedbackInUse(), 0u);
    EXPECT_EQ(endpoint->GetResubmitState(), RESUBMIT_IDLE);
    Finish(endpoint, client);
    EXPECT_EQ(platform::DebugLogTake().find("Error_ErrorOccur"), std::string::npos);
    const auto packets = m_device->Wire(Id::RenderEndpoint);
    ASSERT_GT(packets.size(), 90u);
    for (const auto& p : packets) {
        // Each packet is 48 frames of 4 bytes: with no feedback, nothing moves the rate off 48
        // kHz.
        ASSERT_EQ(p.Data.size(), 48u * 4);
    }
    ExpectPattern(WireBytes(Id::RenderEndpoint), client.Written);
}

INSTANTIATE_TEST_SUITE_P(OneOrTwoOutPipes, Uac2NoFeedbackTest, ::testing::Bool());

// A client that fills only its first transfers: what follows goes out silent, not as the audio
// a reused buffer held before.
TEST_F(Uac2EndpointTest, TransfersNoClientFillsGoOutSilent)
{
    struct FirstFills {
        EndpointClient* Record = nullptr;
        int Fills = 0;
        // Fills only the first three fill-render messages addressed to this client, with 0x5A;
        // later fill messages are left untouched.
        static VOID Callback(PVOID context, PVOID argument1, PVOID)
        {
            auto* self = static_cast<FirstFills*>(context);
            auto* message = static_cast<TransportMessage*>(argument1);
            // Fills++ < 3 compares before incrementing, so fills 0, 1 and 2 pass: exactly three.
            if (message->Client == self->Record && message->Event == TRANSPORT_EVENT_FILL_RENDER && self->Fills++ < 3) {
                std::memset(message->Data.Buffer, 0x5A, message->Data.Bytes);
            }
        }
    } client;
    Uac2RenderEndpoint* endpoint = Render2();
    WaveFormatRecord format = PcmFormat(48000);
    ASSERT_EQ(endpoint->RegisterClient(CLIENT_KIND_WAVE_STREAM, &format, 5, 3, FirstFills::Callback, &client,
                                       &client.Record),
              STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(endpoint->ClientStart(client.Record->Registration, &ms, &frame), STATUS_SUCCESS);
    // Runs from two frames past the start frame.
    ASSERT_EQ(endpoint->ClientRun(client.Record->Registration, frame + 2, &ms, nullptr), STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(100));
    PVOID handle = client.Record->Registration;
    endpoint->ClientPause(handle, nullptr);
    EXPECT_EQ(endpoint->ClientStop(handle), STATUS_SUCCESS);
    EXPECT_EQ(endpoint->UnregisterClient(handle), STATUS_SUCCESS);
    const auto wire = WireBytes(Id::RenderEndpoint);
    const size_t filled = 3 * 5 * 48 * 4;  // three transfers of 5 ms at the nominal rate
    ASSERT_GT(wire.size(), 4 * filled);
    // All of the first 3 × 5 × 48 × 4 = 2880 bytes are 0x5A, and every byte after them is 0, so no
    // earlier audio is sent again.
    EXPECT_EQ(std::count(wire.begin(), wire.begin() + filled, 0x5A), static_cast<long>(filled));
    EXPECT_EQ(std::count(wire.begin() + filled, wire.end(), 0), static_cast<long>(wire.size() - filled));
}

// Starts and stops with feedback in flight: every feedback context is back in its slot once the
// stop has seen the ring drain, and nothing is left at the end.
TEST_F(Uac2EndpointTest, StopsWithFeedbackInFlightLeaveEveryContextFree)
{
    Uac2RenderEndpoint* endpoint = Render2();
    const size_t live = platform::PoolLiveCountAll();
    for (int i = 0; i < 20; ++i) {
        ClientDouble client;
        // ms per transfer varies from 1 to 5 and transfers from 2 to 4 across rounds.
        Play(endpoint, client, PcmFormat(48000), 1 + i % 5, 2 + i % 3);
        // Running 0.7 ms longer each round, from 0.7 to 14 ms, lands the pause at different points
        // of the ring.
        platform::RunFor(std::chrono::microseconds(700 * (i + 1)));
        PVOID handle = client.Record->Registration;
        // Once ClientPause returns, no transfer, feedback context or ring transfer may remain
        // outstanding.
        ASSERT_EQ(endpoint->ClientPause(handle, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(endpoint->GetOutstandingTransfers(), 0) << "round " << i;
        EXPECT_EQ(endpoint->GetFeedbackInUse(), 0u) << "round " << i;
        EXPECT_EQ(endpoint->GetTransfersInUse(), 0u) << "round " << i;
        EXPECT_EQ(endpoint->ClientStop(handle), STATUS_SUCCESS);
        EXPECT_EQ(endpoint->UnregisterClient(handle), STATUS_SUCCESS);
    }
    // After all twenty rounds the pool holds just what it held before them.
    EXPECT_EQ(platform::PoolLiveCountAll(), live) << platform::PoolLeakReport();
}

// ---- the capture store ----

// One completion handed to the store directly: packets longer than their space, empty packets,
// and more bytes than the ring holds.
TEST_F(Uac2EndpointTest, TheCaptureStoreBoundsPacketsAndNeverOverrunsItsRing)
{
    Uac2CaptureEndpoint* endpoint = Capture2();
    ClientDouble client;
    client.AcceptUnaddressed = true;
    ASSERT_EQ(Prepare(endpoint, client, PcmFormat(48000, 1)), STATUS_SUCCESS);
    // Bytes one packet's slot holds: frames per packet × 2 bytes of 16-bit mono.
    const ULONG space = endpoint->GetFramesPerPacket() * 2;
    const ULONG ring = endpoint->GetRingSize();
    ASSERT_GT(space, 0u);
    // The ring is 40 ms: 48000 × 2 / 25 = 3840 bytes.
    ASSERT_EQ(ring, 48000u * 2 / 25);
    // An empty good packet counts as one microframe of silence: 48000 / 8 / 1000 = 6 frames, plus
    // 1, × 2 bytes = 14 bytes.
    const ULONG silence = (48000 / 8 / 1000 + 1) * 2;

    struct Packet {
        ULONG Length;
        USBD_STATUS Status;
    };
    // Builds one completed URB whose packet slots lie `space` bytes apart, hands it to CaptureData
    // and returns the data so the captured bytes can be compared with it.
    auto complete = [&](const std::vector<Packet>& packets) {
        std::vector<uint8_t> data(packets.size() * space);
        for (size_t i = 0; i < data.size(); ++i) {
            // Values 1 to 251, never 0, so data can be told from silence.
            data[i] = static_cast<uint8_t>(i % 251 + 1);
        }
        PURB urb = NewUrb(RingIsoUrbSize(static_cast<ULONG>(packets.size())));
        auto& iso = urb->UrbIsochronousTransfer;
        iso.NumberOfPackets = static_cast<ULONG>(packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            iso.IsoPacket[i].Offset = static_cast<ULONG>(i * space);
            iso.IsoPacket[i].Length = packets[i].Length;
            iso.IsoPacket[i].Status = packets[i].Status;
        }
        TransferContext context{};
        context.Urb = urb;
        context.Endpoint = endpoint;
        context.ByteCount = static_cast<ULONG>(data.size());
        context.DataBuffer = data.data();
        // Captured and BytesMoved are reset so each call is checked on its own.
        client.Captured.clear();
        client.BytesMoved = 0;
        endpoint->CaptureData(&context);
        return data;
    };

    // An empty good packet is silence; a failed one brings nothing; an oversize one its space.
    auto data = complete({{0, USBD_STATUS_SUCCESS}, {0, USBD_STATUS_ISO_TD_ERROR}, {space + 100, USBD_STATUS_SUCCESS}});
    // Slot 0 gives 14 bytes of silence, slot 1 nothing, and slot 2 only its first space bytes
    // though it claims 100 more.
    ASSERT_EQ(client.Captured.size(), silence + space);
    EXPECT_EQ(std::count(client.Captured.begin(), client.Captured.begin() + silence, 0), static_cast<long>(silence));
    EXPECT_TRUE(std::equal(client.Captured.begin() + silence, client.Captured.end(), data.begin() + 2 * space));
    EXPECT_EQ(client.BytesMoved, silence + space);
    EXPECT_EQ(endpoint->GetCaptureDropped(), 0u);

    // More than the ring holds: what does not fit is dropped and counted, the rest handed out once.
    const ULONG packets = ring / space + 3;
    const ULONG fits = ring / space;
    data = complete(std::vector<Packet>(packets, Packet{space, USBD_STATUS_SUCCESS}));
    // Only the packets that fit are handed out, from the start of the data; the bytes of the other
    // three are counted as dropped.
    ASSERT_EQ(client.Captured.size(), fits * space);
    EXPECT_TRUE(std::equal(client.Captured.begin(), client.Captured.end(), data.begin()));
    EXPECT_EQ(client.BytesMoved, fits * space);
    EXPECT_EQ(endpoint->GetCaptureDropped(), (packets - fits) * space);

    EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS);
    EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kvxtest
