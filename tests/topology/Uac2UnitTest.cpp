/*
 * Tests of the feature, clock-source, selector and pass-through units against the fixture's
 * simulated device, which records every request it receives. Helpers build each descriptor byte by
 * byte. Kept only hands a unit its descriptor, while Init also creates the unit's entities. Answer
 * supplies the reply bytes the device gives for a request. After each call the device log is read
 * back with Values, so each case checks which requests went out and which selector and channel
 * they named. Rows that need their own replies or control values use a fresh unit id, so nothing
 * leaks between rows.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/topology/Uac1UnitFixture.h"
#include "topology/ClockSource.h"
#include "topology/PassThroughUnit.h"
#include "topology/Uac2FeatureUnit.h"
#include "topology/Uac2SelectorUnit.h"
#include "topology/Uac2UnitRequest.h"

namespace {

using kvxtest::Le16;
using kvxtest::PoolDescriptor;

// Unit ids are kept distinct so that the high byte of a logged wIndex tells the units apart.
constexpr uint8_t FU = 7;
constexpr uint8_t CLOCK = 9;
constexpr uint8_t SELECTOR = 8;

// Bit pairs of the feature-unit entries: readable and writable.
constexpr uint32_t Pair(uint32_t selector) { return 3u << (2 * ((selector & 0x7F) - 1)); }
// Worked values: MUTE is 0x3, VOLUME is 3<<2 = 0xC, TREBLE is 3<<8 = 0x300 and PAD is 3<<22.
// VSWITCH masks 0x90 to 0x10, which gives 3<<30. VVOLUME masks 0x82 to 0x02 and so has the same
// bits as VOLUME, which means a vendor control differs from a class control only by the entry it
// sits in.
constexpr uint32_t MUTE = Pair(0x01), VOLUME = Pair(0x02), BASS = Pair(0x03), TREBLE = Pair(0x05),
                   AGC = Pair(0x07), LOUDNESS = Pair(0x0A), PAD = Pair(0x0C), VSWITCH = Pair(0x90),
                   VVOLUME = Pair(0x82);

// Bytes come out least significant first; for example 48000 (0xBB80) becomes 0x80, 0xBB, 0x00,
// 0x00.
std::vector<uint8_t> Le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

class Uac2UnitTest : public kvxtest::Uac2UnitFixture {
protected:
    void SetUp() override
    {
        Uac2UnitFixture::SetUp();
        // Stops early so that no controls are configured on a fixture whose base set-up already
        // failed.
        if (HasFatalFailure()) {
            return;
        }
        Controls(FU);
    }
    // Every feature-unit control on every channel of unit `id`.
    void Controls(uint8_t id)
    {
        for (uint8_t s : {0x01, 0x07, 0x0A, 0x90}) {
            // The five values are current, minimum, maximum, resolution and byte width. This is
            // borne out by the ranges tested below, where width 1 gives a RANGE wLength of 5 and
            // width 2 gives 8. These are the on/off controls, one byte each.
            m_device->SetControl(id, s, -1, {0, 0, 1, 1, 1});
        }
        for (uint8_t s : {0x02, 0x0C, 0x82}) {
            // Two-byte controls in steps of 256: current is -5*256, and the range is -60*256 to 0
            // with resolution 256.
            m_device->SetControl(id, s, -1, {-5 * 256, -60 * 256, 0, 256, 2});
        }
        for (uint8_t s : {0x03, 0x04, 0x05}) {
            // The tone controls are one byte each, ranging from -12 to 12 in steps of 1.
            m_device->SetControl(id, s, -1, {0, -12, 12, 1, 1});
        }
    }

    // A feature unit descriptor: one 32-bit entry per channel, master first, then iFeature.
    static std::vector<UCHAR> Fu(std::vector<uint32_t> entries, uint8_t id = FU)
    {
        // bLength covers five header bytes, four per entry and the trailing iFeature; for example
        // three entries give 6 + 12 = 18. The byte after the id is the source id, which is 1.
        std::vector<UCHAR> d = {static_cast<UCHAR>(6 + 4 * entries.size()), 0x24, 0x06, id, 1};
        for (uint32_t e : entries) {
            const auto b = Le32(e);
            d.insert(d.end(), b.begin(), b.end());
        }
        d.push_back(0);
        return d;
    }
    // MEM answers: the length word, then the block (16 bytes, its length field, the entries).
    void VendorBlock(uint16_t length, std::vector<uint32_t> entries, std::optional<uint16_t> field = {},
                     uint8_t id = FU)
    {
        // The first reply, at wValue 0x0010, is the length word. It matches the copy that the
        // block itself carries right after its 16 filler bytes.
        Answer(0xA1, 0x03, 0x0010, id, Le16(length));
        std::vector<UCHAR> block(16, 0xEE);
        // When field is given, the length inside the block disagrees with the length word. A block
        // with one entry is 16 + 2 + 4 = 22 bytes.
        const auto l = Le16(field.value_or(length));
        block.insert(block.end(), l.begin(), l.end());
        for (uint32_t e : entries) {
            const auto b = Le32(e);
            block.insert(block.end(), b.begin(), b.end());
        }
        Answer(0xA1, 0x03, 0x0000, id, block);
    }
    // A unit that only kept its descriptor: its control operations work without entities.
    template <typename U>
    U* Kept(const std::vector<UCHAR>& bytes)
    {
        // Only SetDescriptor runs, so the unit has no entities, yet its control calls still reach
        // the device.
        auto* unit = Make<U>();
        PoolDescriptor copy(bytes);
        EXPECT_EQ(unit->SetDescriptor(copy.Data, m_owner->Hal()), STATUS_SUCCESS);
        return unit;
    }
    // Selector and channel of every class request to a unit from log position `from`.
    std::vector<uint16_t> Values(uint8_t unit, size_t from)
    {
        std::vector<uint16_t> out;
        const auto log = m_device->Log();
        for (size_t i = from; i < log.size(); ++i) {
            // wIndex carries the unit id in its high byte. The collected wValue is the selector in
            // the high byte and the channel in the low byte, so 0x0102 means selector 1 on channel
            // 2.
            if (log[i].What == sim::RequestLogEntry::Kind::Control && (log[i].Setup.wIndex >> 8) == unit) {
                out.push_back(log[i].Setup.wValue);
            }
        }
        return out;
    }
};

TEST_F(Uac2UnitTest, FeatureUnitChannelAddressing)
{
    struct Row {
        const char* name;
        std::vector<uint32_t> entries;
        ULONG selector, index;
        NTSTATUS countStatus;
        ULONG count;
        NTSTATUS getStatus;
        uint16_t wValue;  // of the read, when one is made
    };
    // In the last three rows, selector 0 makes the pair index (0 - 1) wrap around. Selector 0x11
    // would need a shift of 2*16 = 32, which is past a 32-bit entry. Both make ChannelCount fail
    // with count 0, whereas a vendor selector without a block leaves count at 7.
    const Row rows[] = {
        {"mute on the master only", {MUTE, 0, 0}, 0x01, 0, STATUS_SUCCESS, 1, STATUS_SUCCESS, 0x0100},
        {"mute on channels 1 and 2", {0, MUTE, MUTE}, 0x01, 1, STATUS_SUCCESS, 2, STATUS_SUCCESS, 0x0102},
        {"volume on channel 1 of a mono unit", {0, VOLUME}, 0x02, 0, STATUS_SUCCESS, 1, STATUS_SUCCESS, 0x0201},
        {"index past the count", {0, MUTE, MUTE}, 0x01, 2, STATUS_SUCCESS, 2, STATUS_INVALID_PARAMETER, 0},
        {"write-only volume is not read", {0, 0x8, 0x8}, 0x02, 0, STATUS_SUCCESS, 2, STATUS_INVALID_PARAMETER, 0},
        {"channel 2 alone is not reached", {0, 0, VOLUME}, 0x02, 0, STATUS_SUCCESS, 1, STATUS_INVALID_PARAMETER, 0},
        {"selector 0 names no pair", {0xFFFFFFFF, 0xFFFFFFFF}, 0x00, 0, STATUS_UNSUCCESSFUL, 0, STATUS_UNSUCCESSFUL, 0},
        {"a pair past the entry", {0xFFFFFFFF, 0xFFFFFFFF}, 0x11, 0, STATUS_UNSUCCESSFUL, 0, STATUS_UNSUCCESSFUL, 0},
        {"a vendor selector without a block", {0xFFFFFFFF}, 0x82, 0, STATUS_INVALID_PARAMETER, 7, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* unit = Kept<Uac2FeatureUnit>(Fu(row.entries));
        // The value 7 is a sentinel, so a failing ChannelCount can be seen to write 0 or to leave
        // count alone.
        ULONG count = 7;
        EXPECT_EQ(unit->ChannelCount(row.selector, &count), row.countStatus);
        EXPECT_EQ(count, row.count);
        const size_t from = m_device->Log().size();
        NTSTATUS status;
        // Selector 0x01 is read as one on/off byte; every other selector is read as a LONG.
        if (row.selector == 0x01) {
            UCHAR v = 0;
            status = unit->GetOnOff(row.selector, row.index, &v);
        } else {
            LONG v = 0;
            status = unit->GetValue(row.selector, row.index, &v);
        }
        EXPECT_EQ(status, row.getStatus);
        // A successful read must send exactly one request, with the row's selector and channel; a
        // refused read must send none.
        EXPECT_EQ(Values(FU, from), row.getStatus == STATUS_SUCCESS ? std::vector<uint16_t>{row.wValue}
                                                                    : std::vector<uint16_t>{});
    }
}

TEST_F(Uac2UnitTest, FeatureUnitValueScalingAndRanges)
{
    auto* unit = Kept<Uac2FeatureUnit>(Fu({MUTE | VOLUME | BASS | TREBLE}));
    // Silence has its own code; tone is one signed byte in quarter dB.
    EXPECT_EQ(unit->SetValue(0x02, 0, static_cast<LONG>(0x80000000)), STATUS_SUCCESS);
    EXPECT_EQ(m_device->Control(FU, 0x02, 0)->Cur, -32768);
    // Tone is scaled by 1<<14 per device step, so -(1<<15) / (1<<14) = -2. The read at 158
    // multiplies back by the same factor.
    EXPECT_EQ(unit->SetValue(0x03, 0, -(1 << 15)), STATUS_SUCCESS);
    EXPECT_EQ(m_device->Control(FU, 0x03, 0)->Cur, -2);
    LONG value = 0;
    EXPECT_EQ(unit->GetValue(0x03, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -2 * (1 << 14));
    const auto log = m_device->Log();
    EXPECT_EQ(log.back().Setup.bmRequestType, 0xA1);
    EXPECT_EQ(log.back().Setup.wLength, 1);

    LONG maximum = 0, minimum = 0, resolution = 0;
    // The RANGE reply is a 2-byte count plus minimum, maximum and resolution of 1 byte each, so
    // wLength is 5. Each device step becomes 1<<14.
    EXPECT_EQ(unit->GetRange(0x05, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 12 * (1 << 14));
    EXPECT_EQ(minimum, -12 * (1 << 14));
    EXPECT_EQ(resolution, 1 << 14);
    EXPECT_EQ(m_device->Log().back().Setup.wLength, 5);
    // Volume is scaled by 256, so -60*256 on the device reads as -60*65536. Three 2-byte fields
    // plus the count give wLength 8.
    EXPECT_EQ(unit->GetRange(0x02, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(minimum, -60 * 65536);
    EXPECT_EQ(m_device->Log().back().Setup.wLength, 8);

    // Anything but one whole subrange is refused.
    struct Row {
        const char* name;
        uint8_t id;
        std::vector<uint8_t> reply;
    };
    // Each row gets its own unit id (20 to 22), so that its RANGE reply for wValue 0x0200 does not
    // replace another row's reply.
    const Row rows[] = {
        {"two subranges", 20, {2, 0, 0, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"no subrange", 21, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a short reply", 22, {1, 0, 0, 0x80}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* other = Kept<Uac2FeatureUnit>(Fu({MUTE | VOLUME}, row.id));
        Answer(0xA1, 0x02, 0x0200, row.id, row.reply);
        // The outputs are preset to 99 so the test can show that a refused range writes nothing.
        maximum = minimum = resolution = 99;
        EXPECT_EQ(other->GetRange(0x02, &maximum, &minimum, &resolution), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(maximum, 99);
    }
}

TEST_F(Uac2UnitTest, FeatureUnitEntitiesFromClassAndVendorControls)
{
    struct Block {
        uint16_t length;
        std::vector<uint32_t> entries;
        std::optional<uint16_t> field;
    };
    struct Row {
        const char* name;
        std::vector<uint32_t> entries;
        std::optional<Block> block;
        NTSTATUS status;
        std::vector<LONG> types;  // head (last created) first
    };
    // Types are listed head first, so the reverse of each list is the creation order. For example,
    // mute comes first and the vendor controls from the block are created after the descriptor's
    // controls.
    const Row rows[] = {
        {"class controls in table order", {MUTE | VOLUME | BASS | AGC | LOUDNESS | PAD, 0}, {}, STATUS_SUCCESS,
         {ENTITY_GAIN_PAD, ENTITY_LOUDNESS, ENTITY_AGC, ENTITY_BASS, ENTITY_VOLUME, ENTITY_MUTE}},
        {"vendor controls from the block", {MUTE}, Block{22, {VSWITCH | VVOLUME}, {}}, STATUS_SUCCESS,
         {ENTITY_VOLUME, ENTITY_VENDOR_SWITCH, ENTITY_MUTE}},
        {"vendor bits of the descriptor are not vendor controls", {MUTE | VSWITCH}, {}, STATUS_SUCCESS, {ENTITY_MUTE}},
        {"a block shorter than one entry", {MUTE}, Block{20, {}, {}}, STATUS_SUCCESS, {ENTITY_MUTE}},
        {"a block whose length runs past the reply", {MUTE}, Block{22, {VSWITCH}, 26}, STATUS_SUCCESS, {ENTITY_MUTE}},
        {"no mute control", {VOLUME, VOLUME}, {}, STATUS_INSUFFICIENT_RESOURCES, {}},
    };
    // The ids run from 31 upward, one per row, and each is given its own control values before
    // Init.
    uint8_t id = 30;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++id;
        Controls(id);
        if (row.block) {
            VendorBlock(row.block->length, row.block->entries, row.block->field, id);
        }
        const ULONG first = m_owner->GetEntityCount();
        Uac2FeatureUnit* unit = nullptr;
        EXPECT_EQ(Init<Uac2FeatureUnit>(Fu(row.entries, id), &unit), row.status);
        EXPECT_EQ(Types(unit), row.types);
        EXPECT_EQ(m_owner->GetEntityCount(), first + row.types.size());
        EXPECT_EQ(unit->GetType(), 6);
        EXPECT_EQ(unit->GetId(), id);
        // The block is kept only when its length word covers at least one entry (22 bytes) and its
        // inner length agrees with that word.
        const bool vendor = row.block && row.block->length >= 22 && !row.block->field;
        EXPECT_EQ(unit->GetVendorControlBlock() != nullptr, vendor);
        ULONG count = 0;
        // ChannelCount for vendor selector 0x90 succeeds only when a vendor block was kept.
        EXPECT_EQ(unit->ChannelCount(0x90, &count), vendor ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    }

    // A descriptor without its master entry is refused before anything is asked.
    const size_t from = m_device->Log().size();
    // bLength 9 leaves 9 - 6 = 3 bytes for entries, which is less than one 4-byte master entry.
    EXPECT_EQ(Init<Uac2FeatureUnit>({9, 0x24, 0x06, FU, 1, 0x03, 0, 0, 0}), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Values(FU, from).empty());
}

TEST_F(Uac2UnitTest, StatusChangeRefreshesTheEntityOfItsOwnControl)
{
    // Volume on the descriptor and vendor volume in the block: two entities of the volume type.
    VendorBlock(22, {VSWITCH | VVOLUME});
    // The entity ids are checked as offsets from the count taken before Init. The creation order
    // is mute +0, volume +1, pad +2, vendor switch +3 and vendor volume +4.
    const ULONG first = m_owner->GetEntityCount();
    Uac2FeatureUnit* unit = nullptr;
    ASSERT_EQ(Init<Uac2FeatureUnit>(Fu({MUTE | VOLUME | PAD}), &unit), STATUS_SUCCESS);
    ASSERT_EQ(Types(unit), (std::vector<LONG>{ENTITY_VOLUME, ENTITY_VENDOR_SWITCH, ENTITY_GAIN_PAD, ENTITY_VOLUME,
                                              ENTITY_MUTE}));
    struct Row {
        ULONG selector;
        NTSTATUS status;
        std::optional<ULONG> entity;  // offset from the first id
    };
    // Pad (0x0C) and vendor switch (0x90) have entities too, yet they return STATUS_UNSUCCESSFUL
    // with no id and no request. The same holds for selectors without a control, such as 0x03,
    // 0x00, 0x80 and 0xFF.
    const Row rows[] = {
        {0x01, STATUS_SUCCESS, 0},      {0x02, STATUS_SUCCESS, 1},      {0x82, STATUS_SUCCESS, 4},
        {0x0C, STATUS_UNSUCCESSFUL, {}}, {0x90, STATUS_UNSUCCESSFUL, {}}, {0x03, STATUS_UNSUCCESSFUL, {}},
        {0x00, STATUS_UNSUCCESSFUL, {}}, {0x80, STATUS_UNSUCCESSFUL, {}}, {0xFF, STATUS_UNSUCCESSFUL, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.selector);
        const size_t from = m_device->Log().size();
        // 0xEEEE is a sentinel, so a failing call can be seen to leave id unwritten.
        ULONG id = 0xEEEE;
        EXPECT_EQ(unit->HandleStatusChange(row.selector, 1, &id), row.status);
        EXPECT_EQ(id, row.entity ? first + *row.entity : 0xEEEE);
        // The refresh read the interrupt's own control, and only it.
        std::set<uint8_t> selectors;
        for (uint16_t v : Values(FU, from)) {
            // The high byte of wValue is the selector; for vendor volume it is 0x82 itself.
            selectors.insert(static_cast<uint8_t>(v >> 8));
        }
        EXPECT_EQ(selectors, row.entity ? std::set<uint8_t>{static_cast<uint8_t>(row.selector)} : std::set<uint8_t>{});
    }
}

TEST_F(Uac2UnitTest, RangeLengthsFitSixteenBits)
{
    struct Row {
        ULONG subranges, width, length;
    };
    // The expected length is 2 + 3 * width * subranges. For example, 5461 * 12 + 2 = 65534 fits,
    // while 5462 * 12 + 2 = 65546 does not and yields 0. The same boundary holds at 10922 and
    // 10923 for width 2, and 0xFFFFFFFF also yields 0.
    const Row rows[] = {{1, 1, 5}, {1, 2, 8}, {1, 4, 14}, {5461, 4, 65534}, {5462, 4, 0}, {10922, 2, 65534},
                        {10923, 2, 0}, {0xFFFFFFFF, 4, 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(Uac2RangeLength(row.subranges, row.width), row.length) << row.subranges << " x " << row.width;
    }
}

TEST_F(Uac2UnitTest, ClockSourceRatesAndRequests)
{
    // The bytes are bLength 8, subtype 0x0A, the unit id, 0x01, controls 0x07, 1 and an
    // iClockSource of 0. GetType returns the subtype, 10.
    const std::vector<UCHAR> descriptor = {8, 0x24, 0x0A, CLOCK, 0x01, 0x07, 1, 0};
    m_device->SetClockRates(CLOCK, {44100, 48000});
    ClockSource* clock = nullptr;
    ASSERT_EQ(Init<ClockSource>(descriptor, &clock), STATUS_SUCCESS);
    EXPECT_EQ(clock->GetId(), CLOCK);
    EXPECT_EQ(clock->GetType(), 10);
    EXPECT_EQ(clock->GetSourceCount(), 0u);
    ASSERT_EQ(Types(clock), std::vector<LONG>{ENTITY_CLOCK});
    IClockControl* entity = nullptr;
    // QueryInterface hands back a reference, which is released after the rates are read.
    ASSERT_EQ(Entities(clock)[0]->QueryInterface(IID_IClockControl, reinterpret_cast<PVOID*>(&entity)), STATUS_SUCCESS);
    ULONG rates[4] = {};
    ULONG count = 4;
    EXPECT_EQ(entity->GetRates(&count, rates), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(rates[0], 44100u);
    EXPECT_EQ(rates[1], 48000u);
    entity->Release();

    // Rate and validity on the wire: CUR of controls 1 and 2 of the clock.
    EXPECT_EQ(clock->SetRate(44100), STATUS_SUCCESS);
    auto setup = m_device->Log().back().Setup;
    EXPECT_EQ(setup.bmRequestType, 0x21);
    EXPECT_EQ(setup.bRequest, 0x01);
    EXPECT_EQ(setup.wValue, 0x0100);
    EXPECT_EQ(setup.wIndex, CLOCK << 8);
    EXPECT_EQ(setup.wLength, 4);
    // 22050 is not among the device's rates, so SetRate fails.
    EXPECT_NE(clock->SetRate(22050), STATUS_SUCCESS);
    ULONG rate = 0;
    EXPECT_EQ(clock->GetRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    BOOLEAN valid = FALSE;
    // Validity is read as CUR of control 2, one byte long.
    EXPECT_EQ(clock->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_EQ(valid, TRUE);
    EXPECT_EQ(m_device->Log().back().Setup.wValue, 0x0200);
    EXPECT_EQ(m_device->Log().back().Setup.wLength, 1);
}

TEST_F(Uac2UnitTest, ClockSourceRefusesWhatIsNotAListOfDiscreteRates)
{
    // Each subrange is twelve bytes: minimum, maximum and resolution, four bytes each.
    auto subrange = [](uint32_t lo, uint32_t hi, uint32_t res) {
        std::vector<uint8_t> out;
        for (uint32_t v : {lo, hi, res}) {
            const auto b = Le32(v);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    // The reply starts with a two-byte subrange count, followed by the subranges.
    auto reply = [](uint16_t count, std::vector<std::vector<uint8_t>> subranges) {
        std::vector<uint8_t> out = Le16(count);
        for (const auto& s : subranges) {
            out.insert(out.end(), s.begin(), s.end());
        }
        return out;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> reply;
        ULONG room;
        NTSTATUS status;       // of GetRates
        ULONG count;           // *count after it
        size_t rangeRequests;  // RANGE reads made
    };
    // In the first row the first two discrete rates are written and the third slot keeps its
    // filler. The second row's count of 5462 has no 16-bit RANGE length, matching the RangeLengths
    // row that yields 0. With zero subranges the call fails as unsuccessful after one request.
    const Row rows[] = {
        {"a continuous third subrange",
         reply(3, {subrange(44100, 44100, 0), subrange(48000, 48000, 0), subrange(8000, 96000, 1)}), 3,
         STATUS_INVALID_PARAMETER, 3, 2},
        {"more subranges than 16 bits of reply can carry", reply(5462, {subrange(48000, 48000, 0)}), 6000,
         STATUS_INVALID_PARAMETER, 6000, 1},
        {"no subrange", reply(0, {}), 4, STATUS_UNSUCCESSFUL, 4, 1},
    };
    // The ids run from 41 upward, so each row's RANGE reply for control 1 stays apart.
    uint8_t id = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++id;
        Answer(0xA1, 0x02, 0x0100, id, row.reply);
        // The clock entity cannot be set up: the clock source fails as its rates do.
        const ULONG entities = m_owner->GetEntityCount();
        ClockSource* other = nullptr;
        // Init fails the same way GetRates does, except that any failure other than an invalid
        // parameter is reported as unsuccessful.
        EXPECT_EQ(Init<ClockSource>({8, 0x24, 0x0A, id, 0x01, 0x07, 1, 0}, &other),
                  row.status == STATUS_INVALID_PARAMETER ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m_owner->GetEntityCount(), entities);
        EXPECT_TRUE(Types(other).empty());
        // Slots are filled with 0xAAAA so untouched entries can be seen.
        std::vector<ULONG> rates(row.room, 0xAAAA);
        ULONG count = row.room;
        const size_t before = m_device->Log().size();
        EXPECT_EQ(other->GetRates(&count, rates.data()), row.status);
        EXPECT_EQ(count, row.count);
        EXPECT_EQ(Values(id, before).size(), row.rangeRequests);
        if (row.room == 3) {
            EXPECT_EQ(rates[0], 44100u);
            EXPECT_EQ(rates[1], 48000u);
            EXPECT_EQ(rates[2], 0xAAAAu);
        }
    }
}

TEST_F(Uac2UnitTest, SelectorUnitInputs)
{
    // The selected input is current 1, with a range from 1 to 2.
    m_device->SetControl(SELECTOR, 0x01, 0, {1, 1, 2, 1, 1});
    Uac2SelectorUnit* unit = nullptr;
    // The bytes are two input pins, source ids 1 and 4, controls 0x03 and iSelector 0.
    ASSERT_EQ(Init<Uac2SelectorUnit>({9, 0x24, 0x05, SELECTOR, 2, 1, 4, 0x03, 0}, &unit), STATUS_SUCCESS);
    EXPECT_EQ(unit->GetType(), 5);
    EXPECT_EQ(Types(unit), std::vector<LONG>{ENTITY_SELECTOR});
    ULONG ids[2] = {};
    ULONG n = 2;
    EXPECT_EQ(unit->GetSources(&n, ids), STATUS_SUCCESS);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 4u);
    const size_t from = m_device->Log().size();
    // Inputs are numbered from 1 to the pin count, 2. Both 0 and 3 are refused before any request
    // is sent.
    EXPECT_EQ(unit->SetSelected(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->SetSelected(3), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Values(SELECTOR, from).empty());
    EXPECT_EQ(unit->SetSelected(2), STATUS_SUCCESS);
    const auto setup = m_device->Log().back().Setup;
    EXPECT_EQ(setup.bmRequestType, 0x21);
    EXPECT_EQ(setup.bRequest, 0x01);
    EXPECT_EQ(setup.wValue, 0x0100);
    EXPECT_EQ(setup.wLength, 1);
    ULONG input = 0;
    EXPECT_EQ(unit->GetSelected(&input), STATUS_SUCCESS);
    EXPECT_EQ(input, 2u);
    EXPECT_EQ(unit->GetInputCount(&input), STATUS_SUCCESS);
    EXPECT_EQ(input, 2u);

    // Source ids past bLength are refused.
    EXPECT_EQ(Init<Uac2SelectorUnit>({6, 0x24, 0x05, SELECTOR, 2, 1}), STATUS_INVALID_PARAMETER);
}

TEST_F(Uac2UnitTest, MixerAndExtensionUnitsPassTheirInputsOn)
{
    struct Row {
        const char* name;
        std::vector<UCHAR> descriptor;
        NTSTATUS status;
        std::vector<ULONG> sources;
    };
    // The mixer carries two pins, sources 1 and 4, then further bytes. The extension carries an
    // extension code of 0x1234, three pins and sources 1, 4 and 9. The refused rows end before
    // their source ids or pin count, or carry the selector subtype 0x05.
    const Row rows[] = {
        {"mixer", {13, 0x24, 0x04, 10, 2, 1, 4, 2, 3, 0, 0, 0, 0}, STATUS_SUCCESS, {1, 4}},
        {"extension", {16, 0x24, 0x09, 11, 0x34, 0x12, 3, 1, 4, 9, 2, 3, 0, 0, 0, 0}, STATUS_SUCCESS, {1, 4, 9}},
        {"mixer sources past bLength", {6, 0x24, 0x04, 10, 2, 1}, STATUS_INVALID_PARAMETER, {}},
        {"extension sources past bLength", {9, 0x24, 0x09, 11, 0, 0, 3, 1, 4}, STATUS_INVALID_PARAMETER, {}},
        {"extension without its pin count", {6, 0x24, 0x09, 11, 0, 0}, STATUS_INVALID_PARAMETER, {}},
        {"another subtype", {7, 0x24, 0x05, 10, 2, 1, 4}, STATUS_INVALID_PARAMETER, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t from = m_device->Log().size();
        PassThroughUnit* unit = nullptr;
        EXPECT_EQ(Init<PassThroughUnit>(row.descriptor, &unit), row.status);
        // The unit itself asks the device nothing.
        EXPECT_EQ(m_device->Log().size(), from);
        if (row.status != STATUS_SUCCESS) {
            EXPECT_TRUE(Types(unit).empty());
            continue;
        }
        // The type and id are taken straight from descriptor bytes 2 and 3. Both mixers and
        // extensions yield a single mixer entity.
        EXPECT_EQ(unit->GetType(), row.descriptor[2]);
        EXPECT_EQ(unit->GetId(), row.descriptor[3]);
        EXPECT_EQ(Types(unit), std::vector<LONG>{ENTITY_MIXER});
        std::vector<ULONG> ids(row.sources.size());
        ULONG n = static_cast<ULONG>(ids.size());
        EXPECT_EQ(unit->GetSources(&n, ids.data()), STATUS_SUCCESS);
        EXPECT_EQ(ids, row.sources);
    }
}

}  // namespace
