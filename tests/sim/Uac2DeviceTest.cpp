// The UAC 2.0 class model of the simulated device and the UAC 2.0 fixtures in sim/profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Profile.h"
#include "sim/VendorSwitches.h"
#include "tests/sim/Uac2Fixtures.h"

namespace {

using platform::usb::UsbTransferResult;
using sim::Bytes;
using Kind = UsbTransferResult::Kind;
using Id = kvxtest::Uac2HeadsetIds;

// Formats bytes as lowercase two-digit hex joined by single spaces, with no leading space, so
// {0x0A, 0xFF} gives "0a ff". Comparing these strings makes a failed EXPECT_EQ print both byte
// runs readably.
std::string Hex(const Bytes& b)
{
    std::string out;
    // Four chars fit the longest piece, a space and two hex digits, plus the terminator.
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", b[i]);
        out += buf;
    }
    return out;
}

// Holds the outcome of one control transfer and, only for a completed device-to-host request, the
// bytes the device returned.
struct Answer {
    Kind Outcome;
    Bytes Data;
};

// Builds a setup packet from the given fields and sends it through the device's Control. A write
// passes its payload in `out`, and the buffer then takes out's size rather than `length`. A read
// gets `length` bytes pre-filled with 0xEE, so bytes the device never wrote stay visible.
Answer Ask(sim::SimDevice& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
           Bytes out = {})
{
    USB_DEFAULT_PIPE_SETUP_PACKET s{type, request, value, index, length};
    Bytes buffer = out.empty() ? Bytes(length, 0xEE) : out;
    const UsbTransferResult r = d.Control(s, buffer.data(), static_cast<ULONG>(buffer.size()));
    // Data is kept only when the transfer is Done and bit 0x80 (device-to-host) is set in the
    // request type. It is trimmed to the length the device reports, so a short reply comes back
    // shorter than wLength. Stalls and writes return no data.
    buffer.resize(r.Outcome == Kind::Done && (type & 0x80) ? r.Length : 0);
    return {r.Outcome, buffer};
}

// Leaving highSpeed unset passes nullopt on to the SimDevice constructor.
sim::SimDevice Built(const sim::DescriptorBuilder& b, std::optional<bool> highSpeed = std::nullopt)
{
    return sim::SimDevice(b.DeviceDescriptor(), b.Configuration(), highSpeed);
}

// Pairs each profile file with the builder whose descriptors it must reproduce, the speed it must
// report, and its clock rates keyed by clock entity ID.
const struct {
    const char* File;
    std::function<sim::DescriptorBuilder()> Build;
    bool HighSpeed;
    std::map<uint8_t, std::vector<uint32_t>> Rates;
} kFixtures[] = {
    {"uac2-headset.json", [] { return kvxtest::Uac2Headset(true); }, true, {{10, {44100, 48000, 96000}}}},
    {"uac2-headset-fs.json", [] { return kvxtest::Uac2Headset(false); }, false, {{10, {44100, 48000}}}},
    {"uac2-clock-selector.json", kvxtest::Uac2ClockSelectorDevice, true, {{10, {44100, 88200}}, {11, {48000, 96000}}}},
};

// Checks that each profile's device bytes followed by its configuration bytes equal the builder's.
// It also checks the UAC 2.0 flag, the speed and the clock rates, and that string descriptors 1
// and 2 exist.
TEST(Uac2Fixtures, EachLoadsAndMatchesItsBuilder)
{
    for (const auto& f : kFixtures) {
        SCOPED_TRACE(f.File);
        const sim::DescriptorBuilder b = f.Build();
        Bytes expected = b.DeviceDescriptor();
        const Bytes configuration = b.Configuration();
        expected.insert(expected.end(), configuration.begin(), configuration.end());
        // With KVX_PRINT_PROFILE_BYTES set in the environment, the builder's bytes are printed
        // under each file name.
        if (std::getenv("KVX_PRINT_PROFILE_BYTES") != nullptr) {
            std::printf("%s\n%s\n", f.File, Hex(expected).c_str());
        }
        std::string error;
        auto device = sim::LoadProfile(std::string(KVX_PROFILE_DIR) + "/" + f.File, &error);
        // A profile that fails to load records its error and the loop moves on, so the other
        // fixtures are still checked.
        if (device == nullptr) {
            ADD_FAILURE() << error;
            continue;
        }
        Bytes loaded = device->DeviceBytes();
        loaded.insert(loaded.end(), device->ConfigurationBytes().begin(), device->ConfigurationBytes().end());
        EXPECT_EQ(Hex(loaded), Hex(expected));
        EXPECT_TRUE(device->IsUac2());
        EXPECT_EQ(device->IsHighSpeed(), f.HighSpeed);
        EXPECT_EQ(device->ClockRates(), f.Rates);
        const auto strings = device->Strings();
        EXPECT_TRUE(strings.count(1) == 1 && strings.count(2) == 1);
    }
}

// The headsets' defaults: clock valid, every alternate setting valid, Connectors all connected;
// the jack lists come from the profile's requests.
TEST(Uac2Fixtures, HeadsetsAnswerClockConnectorsAlternatesAndJacks)
{
    // Each request here is 0xA1 (class, interface, IN) with CUR (0x01). wValue holds the control
    // selector in its high byte and the channel in its low byte. wIndex holds the entity in its
    // high byte and the interface in its low byte. So 0x0200/0x0A00 is control 2 of entity 10.
    for (const char* file : {"uac2-headset.json", "uac2-headset-fs.json"}) {
        SCOPED_TRACE(file);
        std::string error;
        auto d = sim::LoadProfile(std::string(KVX_PROFILE_DIR) + "/" + file, &error);
        ASSERT_NE(d, nullptr) << error;
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x0200, 0x0A00, 1).Data, (Bytes{1}));  // clock valid
        // Connectors on entity 3 reads 6 bytes: channel count 2, a little-endian channel config of
        // 0x03, and a zero name index.
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x0200, 0x0300, 6).Data, (Bytes{2, 0x03, 0, 0, 0, 0}));
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x0200, 0x0400, 6).Data, (Bytes{1, 0x01, 0, 0, 0, 0}));
        // Entity 0 on interface 1 addresses the streaming interface itself. Its valid-alternates
        // reply is a size byte and a bitmap, 2 bytes against a wLength of 5.
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x0200, 0x0001, 5).Data, (Bytes{1, 0x07}));
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x0200, 0x0002, 5).Data, (Bytes{1, 0x03}));
        // Count first, then the whole list.
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x02FF, 0x0300, 9).Data, (Bytes{1, 0x03, 0, 0, 0, 0x00, 0x11, 0x01, 0x01}));
        // The jack list uses channel 0xFF of control 2. It starts with a count byte, then each
        // entry is a 4-byte little-endian channel mask followed by a 4-byte little-endian value.
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x02FF, 0x0400, 9).Data, (Bytes{1, 0x01, 0, 0, 0, 0x00, 0x21, 0x01, 0x01}));
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x0800, 0x0300, 2).Outcome, Kind::Stall);  // no output-type control
        EXPECT_EQ(Ask(*d, 0xA1, 0x01, 0x0200, 0x0600, 6).Outcome, Kind::Stall);  // streaming: no Connectors
    }
}

// Requests in order on a built headset, each with its exact setup packet and reply.
TEST(Uac2ClassModelTest, RequestsAnswerFromTheModel)
{
    // Every setting below feeds a step in the table, so the steps depend on it and on their order.
    sim::SimDevice d = Built(kvxtest::Uac2Headset(true));
    d.SetClockRates(Id::Clock, {44100, 48000, 96000});
    // Restricts interface 1 to bitmap 0x03 only while the clock runs at 96000.
    d.SetValidAlternates(1, 96000, 0x03);  // no 24-bit at 96 kHz
    // Gives the render unit 5 bytes of memory, the size the MEM steps test against.
    d.SetMemory(Id::RenderUnit, {0x10, 0x00, 0xAA, 0xBB, 0xCC});
    d.SetOutputTypes(Id::Headphones, {0x0302, 0x0301});
    // Each output type has its own jack list. The entry {0x3, 0x01011100} serialises as 03 00 00
    // 00 00 11 01 01.
    d.SetJackList(Id::Headphones, 0x0302, {{0x3, 0x01011100}});
    d.SetJackList(Id::Headphones, 0x0301, {{0x1, 0x01001100}, {0x2, 0x01001100}});
    struct Step {
        const char* What;
        uint8_t Type, Request;
        uint16_t Value, Index, Length;
        Bytes Out;
        Kind Outcome;
        Bytes Reply;
    };
    // Rates are little-endian 4-byte values: 0x00017700 is 96000, 0x00005622 is 22050 and
    // 0x0000BB80 is 48000. Volume uses 1/256 dB, so 0xC400 is -60 dB, 0xF600 is -10 dB and 0x0100
    // is 1 dB. MEM (0x03) takes its byte offset in wValue.
    const Step steps[] = {
        {"rates as discrete subranges, count", 0xA1, 0x02, 0x0100, 0x0A00, 2, {}, Kind::Done, {3, 0}},
        {"rate 96 kHz accepted", 0x21, 0x01, 0x0100, 0x0A00, 4, {0x00, 0x77, 0x01, 0x00}, Kind::Done, {}},
        {"rate 22.05 kHz refused", 0x21, 0x01, 0x0100, 0x0A00, 4, {0x22, 0x56, 0x00, 0x00}, Kind::Stall, {}},
        {"rate reads back", 0xA1, 0x01, 0x0100, 0x0A00, 4, {}, Kind::Done, {0x00, 0x77, 0x01, 0x00}},
        {"valid alternates at 96 kHz", 0xA1, 0x01, 0x0200, 0x0001, 5, {}, Kind::Done, {1, 0x03}},
        {"rate 48 kHz", 0x21, 0x01, 0x0100, 0x0A00, 4, {0x80, 0xBB, 0x00, 0x00}, Kind::Done, {}},
        {"valid alternates at 48 kHz: all", 0xA1, 0x01, 0x0200, 0x0001, 5, {}, Kind::Done, {1, 0x07}},
        {"active alternate setting", 0xA1, 0x01, 0x0100, 0x0001, 1, {}, Kind::Done, {0}},
        {"streaming interface: no such control", 0xA1, 0x01, 0x0300, 0x0001, 1, {}, Kind::Stall, {}},
        {"mute RANGE, 1-byte layout", 0xA1, 0x02, 0x0100, 0x0200, 5, {}, Kind::Done, {1, 0, 0, 1, 1}},
        {"volume RANGE, 2-byte layout", 0xA1, 0x02, 0x0200, 0x0200, 8, {}, Kind::Done,
         {1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01}},
        {"volume CUR write", 0x21, 0x01, 0x0200, 0x0200, 2, {0x00, 0xF6}, Kind::Done, {}},
        {"volume CUR read", 0xA1, 0x01, 0x0200, 0x0200, 2, {}, Kind::Done, {0x00, 0xF6}},
        {"no volume on channel 1", 0xA1, 0x01, 0x0201, 0x0200, 2, {}, Kind::Stall, {}},
        {"MEM length at 0x10 past the space", 0xA1, 0x03, 0x0010, 0x0200, 2, {}, Kind::Stall, {}},
        {"MEM at offset 2", 0xA1, 0x03, 0x0002, 0x0200, 8, {}, Kind::Done, {0xAA, 0xBB, 0xCC}},
        {"MEM write", 0x21, 0x03, 0x0003, 0x0200, 2, {0x01, 0x02}, Kind::Done, {}},
        {"MEM reads the write", 0xA1, 0x03, 0x0000, 0x0200, 5, {}, Kind::Done, {0x10, 0x00, 0xAA, 0x01, 0x02}},
        {"MEM write past the end", 0x21, 0x03, 0x0004, 0x0200, 2, {0x01, 0x02}, Kind::Stall, {}},
        {"MEM of an entity without memory", 0xA1, 0x03, 0x0000, 0x0500, 2, {}, Kind::Stall, {}},
        {"output type CUR", 0xA1, 0x01, 0x0800, 0x0300, 2, {}, Kind::Done, {0x02, 0x03}},
        {"output type RANGE", 0xA1, 0x02, 0x0800, 0x0300, 14, {}, Kind::Done,
         {2, 0, 0x02, 0x03, 0x02, 0x03, 0, 0, 0x01, 0x03, 0x01, 0x03, 0, 0}},
        {"headphone jack list", 0xA1, 0x01, 0x02FF, 0x0300, 17, {}, Kind::Done,
         {1, 0x03, 0, 0, 0, 0x00, 0x11, 0x01, 0x01}},
        {"select an unlisted output", 0x21, 0x01, 0x0800, 0x0300, 2, {0x05, 0x06}, Kind::Stall, {}},
        {"select the speaker", 0x21, 0x01, 0x0800, 0x0300, 2, {0x01, 0x03}, Kind::Done, {}},
        {"speaker jack list", 0xA1, 0x01, 0x02FF, 0x0300, 17, {}, Kind::Done,
         {2, 0x01, 0, 0, 0, 0x00, 0x11, 0x00, 0x01, 0x02, 0, 0, 0, 0x00, 0x11, 0x00, 0x01}},
        {"jack count only, cut to wLength", 0xA1, 0x01, 0x02FF, 0x0300, 1, {}, Kind::Done, {2}},
        {"no jack list on the microphone", 0xA1, 0x01, 0x02FF, 0x0400, 9, {}, Kind::Stall, {}},
        {"Connectors cannot be written", 0x21, 0x01, 0x0200, 0x0300, 6, {0, 0, 0, 0, 0, 0}, Kind::Stall, {}},
        {"no output type on an input terminal", 0xA1, 0x01, 0x0800, 0x0400, 2, {}, Kind::Stall, {}},
    };
    // Steps run in sequence on one device, so each step sees the state the earlier writes left
    // behind. The 96 kHz and 48 kHz writes decide which alternates bitmap is read back, and the
    // speaker selection changes the jack list.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.What);
        const Answer a = Ask(d, s.Type, s.Request, s.Value, s.Index, s.Length, s.Out);
        EXPECT_EQ(a.Outcome, s.Outcome);
        // Reply bytes are compared only for completed reads, because Ask returns no data for
        // writes or stalls.
        if (s.Outcome == Kind::Done && (s.Type & 0x80) != 0) {
            EXPECT_EQ(Hex(a.Data), Hex(s.Reply));
        }
    }
    // After the table runs, the selected speaker type and the MEM write must persist in the
    // model's own state.
    EXPECT_EQ(d.OutputType(Id::Headphones), 0x0301);
    EXPECT_EQ(d.Memory(Id::RenderUnit), (Bytes{0x10, 0x00, 0xAA, 0x01, 0x02}));
}

// Reads up to 6 bytes from the status interrupt endpoint. An empty result means no message was
// pending, or any outcome other than Done.
Bytes NextStatus(sim::SimDevice& d)
{
    Bytes buffer(6, 0xEE);
    const UsbTransferResult r = d.BulkOrInterrupt(Id::StatusEndpoint, buffer.data(), 6);
    buffer.resize(r.Outcome == Kind::Done ? r.Length : 0);
    return buffer;
}

// Unplugging and replugging a jack changes Connectors and posts a 6-byte message each time;
// a feature-unit change posts its own.
TEST(Uac2ClassModelTest, ConnectorChangesArePostedAsSixByteMessages)
{
    sim::SimDevice d = Built(kvxtest::Uac2Headset(true));
    EXPECT_TRUE(NextStatus(d).empty());  // nothing pending
    d.SetConnectors(Id::Headphones, 0);
    // The message reads as bInfo 0, attribute 0x01 (CUR), then wValue bytes 0x00, 0x02 for control
    // 2 on channel 0. The last two bytes are wIndex, with the entity ID as its high byte.
    EXPECT_EQ(NextStatus(d), (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, Id::Headphones}));
    EXPECT_EQ(Ask(d, 0xA1, 0x01, 0x0200, 0x0300, 6).Data, (Bytes{0, 0, 0, 0, 0, 0}));
    d.SetConnectors(Id::Headphones, 0x3);
    EXPECT_EQ(NextStatus(d), (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, Id::Headphones}));
    EXPECT_EQ(Ask(d, 0xA1, 0x01, 0x0200, 0x0300, 6).Data, (Bytes{2, 0x03, 0, 0, 0, 0}));
    // Passing false changes the microphone's Connectors without posting anything.
    d.SetConnectors(Id::Microphone, 0, false);
    EXPECT_TRUE(NextStatus(d).empty());
    // PostStatus returns true once a message is queued. The clock-selector device has no status
    // pipe, so it returns false.
    EXPECT_TRUE(d.PostStatus(Id::RenderUnit, 0x02, 0x00));
    EXPECT_EQ(NextStatus(d), (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, Id::RenderUnit}));

    // A device without a status pipe has nowhere to post.
    sim::SimDevice quiet = Built(kvxtest::Uac2ClockSelectorDevice());
    EXPECT_FALSE(quiet.PostStatus(2, 0x02, 0x00));
}

// A device's values of its own: each control at its minimum, the output terminal on its first
// output, a chip's switches off. Taken in D0 they are reported at once; at a port reset not at
// all (the host restores what it keeps); in a suspend (a device that loses its controls there)
// once the port is resumed.
TEST(Uac2ClassModelTest, ValuesOfItsOwnAreReportedWhenTheDeviceCanSend)
{
    // The same changes are made under each mode, and only what gets posted differs between them.
    enum When { IN_D0, AT_A_RESET, IN_A_SUSPEND };
    for (When when : {IN_D0, AT_A_RESET, IN_A_SUSPEND}) {
        SCOPED_TRACE(when);
        sim::SimDevice d = Built(kvxtest::Uac2Headset(true));
        d.SetOutputTypes(Id::Headphones, {0x0302, 0x0301});
        auto switches = std::make_shared<sim::VendorSwitches>();
        switches->Add(Id::RenderUnit, 0x8B, 1);
        d.AddChip(switches);
        // Sets volume to -10 dB and the output to 0x0301, away from the defaults that taking its
        // own values must restore.
        ASSERT_EQ(Ask(d, 0x21, 0x01, 0x0200, 0x0200, 2, {0x00, 0xF6}).Outcome, Kind::Done);
        ASSERT_EQ(Ask(d, 0x21, 0x01, 0x0800, 0x0300, 2, {0x01, 0x03}).Outcome, Kind::Done);
        d.SetLosesControlsOnSuspend(true);
        d.SetOwnValuesAtReset(true);
        switch (when) {
        case IN_D0: d.TakeOwnValues(); break;
        case AT_A_RESET: EXPECT_EQ(d.ResetPortStatus(), STATUS_SUCCESS); break;
        case IN_A_SUSPEND:
            d.PortSuspended(true);
            // Nothing may be posted while the port is suspended. The changes appear only after the
            // port resumes.
            EXPECT_TRUE(NextStatus(d).empty());
            d.PortSuspended(false);
            break;
        }
        // Volume is back at its minimum 0xC400, the output type is back at the first listed
        // (0x0302), and the vendor switch is back at 0.
        EXPECT_EQ(Ask(d, 0xA1, 0x01, 0x0200, 0x0200, 2).Data, (Bytes{0x00, 0xC4}));
        EXPECT_EQ(d.OutputType(Id::Headphones), 0x0302);
        EXPECT_EQ(switches->Value(Id::RenderUnit, 0x8B), 0);
        std::vector<Bytes> posted;
        for (Bytes next = NextStatus(d); !next.empty(); next = NextStatus(d)) posted.push_back(next);
        // Both volumes changed (the capture one from its default), the mutes were at their minimum.
        const std::vector<Bytes> changes = {{0x00, 0x01, 0x00, 0x02, 0x00, Id::RenderUnit},
                                            {0x00, 0x01, 0x00, 0x02, 0x00, Id::CaptureUnit},
                                            {0x00, 0x01, 0x00, 0x08, 0x00, Id::Headphones}};
        // Control 0x08 in the last message is the output type on the headphone terminal. At a
        // reset the values change but nothing is posted.
        EXPECT_EQ(posted, when == AT_A_RESET ? std::vector<Bytes>{} : changes);
    }
}

// Clock selectors answer their selector control; each clock source keeps its own rates.
TEST(Uac2ClassModelTest, ClockSelectorAndSources)
{
    // Entity 12 (0x0C00) is the clock selector, and entities 10 and 11 are the sources feeding its
    // pins 1 and 2.
    sim::SimDevice d = Built(kvxtest::Uac2ClockSelectorDevice());
    d.SetClockRates(10, {44100, 88200});
    d.SetClockRates(11, {48000, 96000});
    EXPECT_EQ(Ask(d, 0xA1, 0x01, 0x0100, 0x0C00, 1).Data, (Bytes{1}));
    // The selector's RANGE uses the one-byte layout: one subrange with minimum pin 1, maximum pin
    // 2 and resolution 1.
    EXPECT_EQ(Ask(d, 0xA1, 0x02, 0x0100, 0x0C00, 5).Data, (Bytes{1, 0, 1, 2, 1}));
    EXPECT_EQ(Ask(d, 0x21, 0x01, 0x0100, 0x0C00, 1, {2}).Outcome, Kind::Done);
    EXPECT_EQ(Ask(d, 0xA1, 0x01, 0x0100, 0x0C00, 1).Data, (Bytes{2}));
    EXPECT_EQ(Ask(d, 0x21, 0x01, 0x0100, 0x0B00, 4, {0x80, 0xBB, 0x00, 0x00}).Outcome, Kind::Done);
    // Source 10 only lists 44100 and 88200, so 48000 stalls there although source 11 accepted it.
    EXPECT_EQ(Ask(d, 0x21, 0x01, 0x0100, 0x0A00, 4, {0x80, 0xBB, 0x00, 0x00}).Outcome, Kind::Stall);
    // The streaming interface's terminal is clocked by the selector: every setting is valid.
    EXPECT_EQ(Ask(d, 0xA1, 0x01, 0x0200, 0x0001, 5).Data, (Bytes{1, 0x03}));
}

// Scripted feedback packets come first, in order: values of any length, empty and failed
// packets; then the device clock's value again.
TEST(Uac2ClassModelTest, ScriptedFeedbackPrecedesTheClockValue)
{
    // Runs at full speed, with an explicit false passed for highSpeed.
    sim::SimDevice d = Built(kvxtest::Uac2Headset(false), false);
    d.SetClockRates(Id::Clock, {44100, 48000});
    using F = sim::ScriptedFeedback;
    // The script is consumed one entry per read. The Empty entry delivers no bytes even though it
    // carries one, and the Fail entry returns its status instead of data.
    d.ScriptFeedback(Id::FeedbackEndpoint, {{F::Kind::Value, {0x00, 0x00, 0x00}},
                                            {F::Kind::Value, {0xFF, 0xFF, 0xFF, 0xFF}},
                                            {F::Kind::Value, {0x40}},
                                            {F::Kind::Empty, {0x01}},
                                            {F::Kind::Fail, {}, USBD_STATUS_ISO_TD_ERROR}});
    const struct {
        USBD_STATUS Status;
        Bytes Packet;
    } expected[] = {
        {USBD_STATUS_SUCCESS, {0x00, 0x00, 0x00}},
        {USBD_STATUS_SUCCESS, {0xFF, 0xFF, 0xFF}},  // cut to the 3 bytes asked for
        {USBD_STATUS_SUCCESS, {0x40}},
        {USBD_STATUS_SUCCESS, {}},
        {USBD_STATUS_ISO_TD_ERROR, {}},
        {USBD_STATUS_SUCCESS, d.FeedbackValue(44100)},  // 44.1 in 10.14: 0x0B0666
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        UCHAR buffer[3] = {};
        // `actual` starts at 99 so an unwritten length would show. Each read uses frame number i
        // and asks for 3 bytes.
        ULONG actual = 99;
        EXPECT_EQ(d.IsochronousIn(Id::FeedbackEndpoint, static_cast<ULONG>(i), 0, buffer, 3, &actual), expected[i].Status);
        if (expected[i].Status == USBD_STATUS_SUCCESS) {
            EXPECT_EQ(Bytes(buffer, buffer + actual), expected[i].Packet);
        }
    }
    // The value is stored little-endian: 0x0B0666 comes out as 66 06 0B.
    EXPECT_EQ(d.FeedbackValue(44100), (Bytes{0x66, 0x06, 0x0B}));
}

// The asynchronous sink reports its clock plus a small correction of its fill error.
TEST(Uac2ClassModelTest, FeedbackCorrectsTheSinkFillWithinATenthOfAPercent)
{
    sim::SimDevice d = Built(kvxtest::Uac2Headset(false), false);
    // Makes the device clock run 200 ppm fast, so 48000 becomes 48009.6.
    d.SetClockPpm(200);
    d.SetSink(Id::RenderEndpoint, {sim::SinkSync::Asynchronous, 48000, 4, 0, 0});  // starts at 96 frames
    // Converts Hz to the 3-byte little-endian feedback value as rate / 1000 × 16384. For example,
    // 48009.6 gives 786589 (0x0C009D), stored as 9D 00 0C.
    const auto tenTwelve = [](double rate) {
        const auto v = static_cast<uint32_t>(std::llround(rate / 1000 * 16384));
        return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
    };
    const auto feedback = [&d] {
        UCHAR buffer[3] = {};
        ULONG actual = 0;
        EXPECT_EQ(d.IsochronousIn(Id::FeedbackEndpoint, 0, 0, buffer, 3, &actual), USBD_STATUS_SUCCESS);
        return Bytes(buffer, buffer + actual);
    };
    const double clock = 48000 * (1 + 200e-6);
    EXPECT_EQ(feedback(), tenTwelve(clock));  // not playing yet: the clock alone
    static const UCHAR audio[800] = {};
    // 800 bytes at 4 bytes a frame puts 200 frames into the sink at frame 100.
    EXPECT_EQ(d.IsochronousOut(Id::RenderEndpoint, 100, 0, audio, 800), USBD_STATUS_SUCCESS);
    // 200 frames against 96 leaves 104 frames over. At one Hz per frame that would be 104 Hz, but
    // the cap is 0.1 % of 48000, which is 48 Hz.
    EXPECT_EQ(feedback(), tenTwelve(clock - 48));  // 104 frames over: held to 0.1 %
    // An empty packet at frame 103 lets the sink play out its frames without refilling, so the
    // fill drops below 96.
    EXPECT_EQ(d.IsochronousOut(Id::RenderEndpoint, 103, 0, audio, 0), USBD_STATUS_SUCCESS);
    // FillBytes divided by the 4-byte frame size gives the fill in frames.
    const double fill = static_cast<double>(d.Sink(Id::RenderEndpoint).FillBytes / 4);
    EXPECT_LT(fill, 96);
    // Below the 96-frame level the shortfall raises the reported rate by one Hz per missing frame,
    // which stays within the 48 Hz cap here.
    EXPECT_EQ(feedback(), tenTwelve(clock + (96 - fill)));  // under: a frame per second per frame
}

}  // namespace
