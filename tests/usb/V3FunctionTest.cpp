// The V3 function on the simulated chip: the shipped profiles, start, identification, switches
// and device rules, and the chip registers.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/ThreadHost.h"
#include "platform/registry/RegistryHost.h"
#include "sim/HidReports.h"
#include "tests/support/HeldWake.h"
#include "tests/usb/DeviceStartFixture.h"
#include "stream/UsbStreamEndpoint.h"
#include "stream/V3RenderEndpoint.h"
#include "topology/V3FeatureUnits.h"
#include "tests/usb/V3Template.h"
#include "usb/Uac1FunctionV3.h"

namespace {

using kvxtest::V3Bytes;

// Reads the whole file in binary mode so line endings are compared byte for byte. A file that
// cannot be opened gives no characters to the stream, so the result is an empty string and the
// comparison below fails instead of throwing.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shipped profiles are the builders' output; KVX_WRITE_V3_PROFILES=1 writes them again.
TEST(V3Profiles, ShippedFilesAreTheTemplateWithTheirAnswers)
{
    // Each shipped file name is paired with the text its builder produces now, so the check
    // compares the file on disk against the current builder output.
    const std::pair<const char*, std::string> profiles[] = {
        {"v3-sound-card.json", kvxtest::V3SoundCardProfile()},
        {"v3-jack-headset.json", kvxtest::V3JackHeadsetProfile()},
    };
    for (const auto& [name, text] : profiles) {
        const std::string path = std::string(KVX_PROFILE_DIR) + "/" + name;
        // With the variable set, the file is rewritten before it is compared, so the check passes
        // and the shipped copies are regenerated. Without it, any drift between builder and file
        // fails here.
        if (std::getenv("KVX_WRITE_V3_PROFILES") != nullptr) {
            // The temporary stream is flushed and closed at the end of this full expression, so
            // ReadText on the next line already sees the new contents.
            std::ofstream(path, std::ios::binary) << text;
        }
        EXPECT_EQ(ReadText(path), text) << name;
    }
    const V3Bytes c = kvxtest::V3Configuration();
    // The configuration is the template plus 25 bytes. The offsets below are only meaningful if
    // this size holds, so a size mismatch stops the test before they are read.
    ASSERT_EQ(c.size(), kvxtest::V3_TEMPLATE_BYTES + 25);
    // The blocks the rewrite looks at, where it looks for them.
    const std::pair<size_t, std::vector<uint8_t>> marks[] = {
        {28, {12, 0x24, 2, 1}},   {52, {10, 0x24, 6, 8}},   {62, {10, 0x24, 6, 9}},   {72, {25, 0x24, 4}},
        {97, {16, 0x24, 6}},      {113, {9, 0x24, 3, 3}},   {122, {13, 0x24, 4}},     {135, {9, 0x24, 3}},
        {144, {10, 0x24, 5}},     {166, {10, 0x24, 6, 15}}, {176, {10, 0x24, 6, 11}}, {198, {10, 0x24, 6, 2}},
        {208, {10, 0x24, 6, 16}}, {218, {9, 4, 1, 0}},      {227, {9, 4, 1, 1}},      {411, {9, 4, 1, 5}},
        {454, {9, 4, 2, 0}},      {509, {9, 4, 3, 0}},
    };
    // Only each row's leading bytes are compared, starting at its offset, so a block can be pinned
    // by its first two to four bytes without spelling out the rest.
    for (const auto& [offset, bytes] : marks) {
        // The offset is cast to a signed type because it is added to a random-access iterator.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), c.begin() + static_cast<long>(offset))) << offset;
    }
}

// Extends the device-start fixture with helpers: plugging a V3 device built from the template,
// storing settings under the driver key, reading register writes back from the HID output reports,
// and finding units and their entities or interfaces.
class V3FunctionTest : public kvxtest::DeviceStartFixture {
protected:
    // The downcast is only valid once a start has chosen the V3 function variant, which the tests
    // either assert or get from a V3 profile.
    Uac1FunctionV3* V3() { return static_cast<Uac1FunctionV3*>(m_function); }

    // A V3 device of the template with its identity, identification replies and chip string at 0x50.
    void PlugV3(uint16_t vendor, uint16_t product, int ident9 = 0, int ident8 = 0)
    {
        std::string error;
        // The profile text is generated from the template with the given identity, the two
        // identification replies and the chip string at 0x50. It is parsed with "." as its base
        // directory.
        auto device =
            sim::ParseProfile(kvxtest::V3ProfileText(vendor, product, "V3", 0x50, ident9, ident8, ""), ".", &error);
        // An ASSERT inside a helper only returns from the helper. On a parse failure the device is
        // not plugged and the calling test goes on.
        ASSERT_NE(device, nullptr) << error;
        Plug(std::move(device));
    }
    // Must run after a device is plugged, because it reads m_device and m_bus, and before
    // StartDeviceObject, so that the start reads the value.
    void Store(const std::u16string& name, std::vector<uint8_t> data)
    {
        // The driver key follows the identity the bus reports, as the start will set it up.
        const auto d = m_device->DeviceDescriptor();
        // Bytes 8-9, 10-11 and 12-13 of the device descriptor are read as little-endian words,
        // e.g. 0x02, 0x73 gives 0x7302. The driver key path therefore matches the one the start
        // will compute for that identity.
        platform::DeviceSetUpUsb(m_bus->Pdo(), static_cast<USHORT>(d[8] | (d[9] << 8)),
                                 static_cast<USHORT>(d[10] | (d[11] << 8)), static_cast<USHORT>(d[12] | (d[13] << 8)));
        // The setting is stored as REG_BINARY under the driver key's Settings subkey, which is
        // where the start's switch and output lookups read from.
        platform::RegistrySetValue(platform::DeviceDriverKeyPath(m_bus->Pdo()) + u"\\Settings", name, REG_BINARY,
                                   data);
    }
    // The register writes sent, as (register, value).
    std::vector<std::pair<int, int>> RegisterWrites()
    {
        // Every output report is checked against interface 3 and value 0x0200. Only 4-byte reports
        // beginning 0x20 count as register writes. Byte 3 is the register and bytes 1-2 the
        // little-endian value, so {0x20, 0x02, 0x30, 0x01} becomes (1, 0x3002).
        std::vector<std::pair<int, int>> writes;
        for (const auto& r : m_device->Hid()->OutputReports()) {
            EXPECT_EQ(r.Interface, 3);
            EXPECT_EQ(r.Value, 0x0200);
            if (r.Data.size() == 4 && r.Data[0] == 0x20) {
                writes.emplace_back(r.Data[3], r.Data[1] | (r.Data[2] << 8));
            }
        }
        return writes;
    }
    // When the function has no such unit, this records a non-fatal failure and returns null.
    UsbAudioUnit* Unit(ULONG id)
    {
        UsbAudioUnit* unit = nullptr;
        EXPECT_EQ(m_function->FindUnit(id, &unit), STATUS_SUCCESS) << id;
        return unit;
    }
    // The unit's first entity of the type, as the interface asked (released at once: the unit
    // keeps it alive).
    template <typename I>
    I* EntityOf(UsbAudioUnit* unit, LONG type, REFIID iid)
    {
        // Walks the entities in index order and returns the first whose type matches and that
        // answers the interface.
        ULONG entities = 0;
        EXPECT_EQ(unit->GetEntityCount(&entities), STATUS_SUCCESS);
        for (ULONG i = 0; i < entities; ++i) {
            TopologyNode* e = nullptr;
            PVOID raw = nullptr;
            if (NT_SUCCESS(unit->GetEntity(i, &e)) && e->GetType() == type &&
                NT_SUCCESS(e->QueryInterface(iid, &raw))) {
                // The reference QueryInterface added is dropped at once, because the unit holds
                // the entity for as long as the unit exists.
                static_cast<IUnknown*>(raw)->Release();
                return static_cast<I*>(raw);
            }
        }
        // Reached only when no entity of the type answers the interface. The caller gets null.
        ADD_FAILURE() << "no entity of type " << type;
        return nullptr;
    }
    template <typename I>
    I* Query(UsbAudioUnit* unit, REFIID iid)
    {
        // Same pattern as EntityOf, but asks the unit itself for the interface and drops the added
        // reference straight away.
        PVOID raw = nullptr;
        EXPECT_EQ(unit->QueryInterface(iid, &raw), STATUS_SUCCESS);
        auto* i = static_cast<I*>(raw);
        i->Release();  // the unit lives as long as the function
        return i;
    }
};

TEST_F(V3FunctionTest, TheSoundCardStartsWithItsDefaults)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    // The sound-card profile must lead the start to the V3 variant; otherwise the V3() cast below
    // would be invalid.
    ASSERT_EQ(m_usb->FunctionVariant(), UsbFunctionVariant::V3);
    Uac1FunctionV3* f = V3();
    // The profile's identification replies do not match the chip. Jack polling therefore stays off
    // and the default switches apply.
    EXPECT_FALSE(f->ChipMatched());
    EXPECT_FALSE(f->JackPollingEnabled());
    EXPECT_EQ(f->Switch(V3_DISABLE_STEREO_MIX_REC_UNIT), 1);
    EXPECT_EQ(f->Switch(V3_SUPPORT_HP_OUT), 1);
    EXPECT_EQ(f->Switch(V3_SUPPORT_SPDIF_OUT), 1);
    EXPECT_EQ(f->Switch(V3_DISABLE_8CH_OUT), 0);
    // The capability mask 0x3FE08F is the value for the no-chip defaults; it is the same value as
    // the other-vendor rows of the rule table.
    EXPECT_EQ(f->StoredCapabilities().ControlMask, 0x3FE08Fu);
    EXPECT_EQ(f->GetEndpointCount(), 2u);
    UsbAudioUnit* unit = nullptr;
    // With the stereo-mix switch at 1, unit 2 is absent and so is unit 14, while selector unit 18
    // is still built.
    EXPECT_EQ(f->FindUnit(2, &unit), STATUS_UNSUCCESSFUL);  // stereo mix dropped
    EXPECT_EQ(f->FindUnit(14, &unit), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(f->FindUnit(18, &unit), STATUS_SUCCESS);
}

TEST_F(V3FunctionTest, DeviceRulesSetSwitchesMaskRegisterAndPolling)
{
    constexpr int CHIP9 = 0x9F, CHIP8 = 0x03;
    // One device rule per row. On lists switches expected to read 1 and Off those expected to read
    // 0; switches in neither list are not checked. Mask is the stored capability mask and Polling
    // is whether the jack thread is enabled.
    struct Row {
        const char* Name;
        uint16_t Vendor, Product;
        int Ident9, Ident8;
        std::vector<V3Switch> On, Off;
        ULONG Mask;
        bool Polling;
    } rows[] = {
        {"other vendor, no chip: defaults", 0x1209, 0x7302, 0, 0, {V3_DISABLE_STEREO_MIX_REC_UNIT, V3_SUPPORT_HP_OUT,
         V3_SUPPORT_SPDIF_OUT}, {V3_DISABLE_8CH_OUT, V3_DISABLE_LINE_IN_TERMINAL}, 0x3FE08F, false},
        {"other vendor, chip", 0x1209, 0x7302, CHIP9, CHIP8, {V3_DISABLE_8CH_OUT}, {}, 0x3FE08F, false},
        {"jack headset", 0x1E7D, 0x3750, CHIP9, CHIP8, {V3_DISABLE_LINE_IN_REC_UNIT, V3_DISABLE_SPDIF_IN_TERMINAL,
         V3_DISABLE_4CH_OUT, V3_DISABLE_8CH_OUT}, {V3_SUPPORT_HP_OUT, V3_SUPPORT_SPDIF_OUT}, 0x3E0084, true},
        {"jack headset without the chip", 0x1E7D, 0x3750, CHIP9, 0x00, {V3_SUPPORT_HP_OUT}, {V3_DISABLE_8CH_OUT},
         0x3FE08F, false},
        {"second identification byte masked", 0x1E7D, 0x3750, CHIP9, 0xFF & ~0x60 & 0x9F, {}, {}, 0x3E0084, true},
        {"2-channel off clears the output modes", 0x5131, 0x001C, CHIP9, CHIP8, {V3_DISABLE_2CH_OUT,
         V3_DISABLE_8CH_OUT}, {V3_SUPPORT_HP_OUT, V3_SUPPORT_SPDIF_OUT}, 0, false},
        {"LED device, no condition", 0x28DA, 0x268E, 0, 0, {V3_DISABLE_LINE_IN_TERMINAL,
         V3_DISABLE_SPDIF_IN_TERMINAL}, {V3_SUPPORT_HP_OUT, V3_DISABLE_8CH_OUT}, 0x3E09F, false},
        {"listed product without the chip", 0x0F3B, 0x0053, 0, 0, {V3_SUPPORT_HP_OUT},
         {V3_DISABLE_LINE_IN_TERMINAL, V3_DISABLE_8CH_OUT}, 0x3FE08F, false},
        {"listed product with the chip", 0x0F3B, 0x0078, CHIP9, CHIP8, {V3_DISABLE_LINE_IN_TERMINAL,
         V3_DISABLE_8CH_OUT}, {V3_SUPPORT_SPDIF_OUT}, 0x3FE08F, false},
        {"a rule that keeps 8 channels", 0x0A6A, 0x0160, CHIP9, CHIP8, {V3_DISABLE_SPDIF_IN_TERMINAL},
         {V3_DISABLE_8CH_OUT, V3_SUPPORT_HP_OUT}, 0x3FE08F, false},
        {"listed vendor, other product, chip", 0x1E7D, 0x1234, CHIP9, CHIP8, {V3_DISABLE_8CH_OUT}, {}, 0x3FE08F,
         false},
    };
    // Each row plugs a fresh device and is stopped with StopDeviceObject(true) at the end, so no
    // switch or register value carries over into the next row.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        PlugV3(r.Vendor, r.Product, r.Ident9, r.Ident8);
        ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
        for (V3Switch s : r.On) EXPECT_EQ(V3()->Switch(s), 1) << s;
        for (V3Switch s : r.Off) EXPECT_EQ(V3()->Switch(s), 0) << s;
        EXPECT_EQ(V3()->StoredCapabilities().ControlMask, r.Mask);
        EXPECT_EQ(V3()->JackPollingEnabled() != FALSE, r.Polling);
        // The LED device's switch is restored into bits 4-5 (0: lit).
        EXPECT_EQ(V3()->Register(1).Value, r.Polling || r.Vendor == 0x28DA ? 0x3032 : 0x3002);
        StopDeviceObject(true);
    }
}

TEST_F(V3FunctionTest, StoredSwitchesCountByTheirLowestByte)
{
    PlugV3(0x1209, 0x7302);
    // The first stored byte decides. {0x00, 0x01, 0x01, 0x01} reads 0 even though its other bytes
    // are set, and {0x00, 0x00, 0x00, 0x80} below reads 0 despite its top bit.
    Store(u"DisableMicInTerminal", {0x00, 0x01, 0x01, 0x01});
    Store(u"DisableLineInTerminal", {0x01, 0xFF, 0x00, 0x00});
    Store(u"SupportHPOut", {0x00, 0x00, 0x00, 0x80});
    Store(u"Disable6ChOutSupported", {0x01});  // too short for four bytes: still read
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    EXPECT_EQ(V3()->Switch(V3_DISABLE_MIC_IN_TERMINAL), 0);
    EXPECT_EQ(V3()->Switch(V3_DISABLE_LINE_IN_TERMINAL), 1);
    // Nothing is stored for this switch; it follows from the line-in terminal switch being on.
    EXPECT_EQ(V3()->Switch(V3_DISABLE_LINE_IN_AA_UNIT), 1);  // implied
    EXPECT_EQ(V3()->Switch(V3_SUPPORT_HP_OUT), 0);
    EXPECT_EQ(V3()->Switch(V3_DISABLE_6CH_OUT), 1);
    UsbAudioUnit* unit = nullptr;
    // Under these stored switches the start does not build unit 6.
    EXPECT_EQ(m_function->FindUnit(6, &unit), STATUS_UNSUCCESSFUL);
}

// The start's chip traffic: identification, the output terminal's registers, then the restore.
TEST_F(V3FunctionTest, AStartIdentifiesWritesTheOutputAndRestoresTheRegisters)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    std::vector<uint16_t> identification;
    for (const auto& e : m_device->Log()) {
        // The identification reads are the control requests with type 0xC3. Each one must be a
        // one-byte read with request 0x81, and its wIndex is collected.
        if (e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0xC3) {
            EXPECT_EQ(e.Setup.bRequest, 0x81);
            EXPECT_EQ(e.Setup.wLength, 1);
            identification.push_back(e.Setup.wIndex);
        }
    }
    // Index 9 is read before index 8, and each is read exactly once per start.
    EXPECT_EQ(identification, (std::vector<uint16_t>{9, 8}));
    // The start selects the speakers, pulses register 5 from 0x0000 to 0x3000, and restores
    // registers 0-4. The output entity's own restore then repeats the speaker writes in the 2-1-0
    // order.
    const std::vector<std::pair<int, int>> start = {
        {2, 0xE000}, {1, 0x3002}, {0, 0x2004},                                       // speakers
        {5, 0x0000}, {5, 0x3000},                                                    // reset pulse
        {0, 0x2004}, {1, 0x3002}, {2, 0xE000}, {3, 0x143F}, {4, 0x0000},             // restore
        {2, 0xE000}, {1, 0x3002}, {0, 0x2004},  // the output entity's restore selects speakers again
    };
    EXPECT_EQ(RegisterWrites(), start);
    // Back in D0 the registers go out again with their last values.
    m_device->Hid()->ClearOutputReports();
    // Merges 0x0100 under mask 0x0F00 into the cached 0x143F: (0x143F & ~0x0F00) | 0x0100 gives
    // 0x113F. The write itself appears first in the expected list below.
    ASSERT_EQ(V3()->WriteRegister(3, 0x0100, 0x0F00), STATUS_SUCCESS);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    // PowerChangeState is called directly on the function, first to D3 and then to D0; the D0
    // transition repeats the reset pulse and the full restore.
    V3()->PowerChangeState(state);
    state.DeviceState = PowerDeviceD0;
    V3()->PowerChangeState(state);
    // After the write, the restore sends register 3 with its new cached value 0x113F, not the
    // value from the start.
    const std::vector<std::pair<int, int>> again = {
        {3, 0x113F}, {5, 0x0000}, {5, 0x3000}, {0, 0x2004}, {1, 0x3002}, {2, 0xE000}, {3, 0x113F}, {4, 0x0000},
        {2, 0xE000}, {1, 0x3002}, {0, 0x2004},
    };
    EXPECT_EQ(RegisterWrites(), again);
}

TEST_F(V3FunctionTest, RegisterWritesMergeUnderTheirMaskAndKeepTheCacheOnFailure)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    Uac1FunctionV3* f = V3();
    // The rows run in order on one cache, so each row starts from the value the previous row left
    // in register 1: 0x3002 after the start, then 0x3012, then 0x1234.
    struct Row {
        const char* Name;
        ULONG Register;
        USHORT Value, Mask;
        NTSTATUS Status;
        std::optional<int> Sent;  // the value on the wire
        USHORT Cached;
    } rows[] = {
        {"bit 1 kept", 1, 0x0002, 0x0002, STATUS_SUCCESS, 0x3002, 0x3002},
        {"bits 4-5", 1, 0x0010, 0x0030, STATUS_SUCCESS, 0x3012, 0x3012},
        {"whole value", 1, 0x1234, 0xFFFF, STATUS_SUCCESS, 0x1234, 0x1234},
        {"mask 0 sends nothing", 1, 0xFFFF, 0x0000, STATUS_SUCCESS, std::nullopt, 0x1234},
        {"register 6", 6, 0x0001, 0xFFFF, STATUS_UNSUCCESSFUL, std::nullopt, 0x1234},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        m_device->Hid()->ClearOutputReports();
        EXPECT_EQ(f->WriteRegister(r.Register, r.Value, r.Mask), r.Status);
        const auto writes = RegisterWrites();
        if (r.Sent) {
            EXPECT_EQ(writes, (std::vector<std::pair<int, int>>{{static_cast<int>(r.Register), *r.Sent}}));
        } else {
            EXPECT_TRUE(writes.empty());
        }
        EXPECT_EQ(f->Register(1).Value, r.Cached);
        // The restore flag stays set on register 1 after every kind of write, successful or not.
        EXPECT_EQ(f->Register(1).Flags, V3_REGISTER_RESTORE);
    }
    // A write the device stalls or never answers returns its status; the cache keeps its value.
    for (auto kind : {sim::SimDevice::FaultKind::Stall, sim::SimDevice::FaultKind::Never}) {
        // The injected failure targets the requests of type 0x21 with request 0x09, the ones
        // carrying the register output reports.
        sim::RequestMatch match;
        match.RequestType = 0x21;
        match.Request = 0x09;
        m_device->AddFault(match, kind);
        EXPECT_FALSE(NT_SUCCESS(f->WriteRegister(1, 0x0000, 0xFFFF)));
        // 0x1234 is the value the last successful row left. A write that fails on the wire does
        // not update the cache.
        EXPECT_EQ(f->Register(1).Value, 0x1234);
    }
}

// Out of D0 the device's gate sends nothing: a register write is kept in the cache and answered
// with success, and the D0 restore sends it.
TEST_F(V3FunctionTest, ARegisterWrittenOutOfD0IsKeptAndTheWakeSendsIt)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    // The device is powered to D3 through the device object, so the device's gate is closed, not
    // just the function's state.
    kvxtest::PowerDeviceObject(m_usb, PowerDeviceD3);
    m_device->Hid()->ClearOutputReports();
    EXPECT_EQ(V3()->WriteRegister(3, 0x0100, 0x0F00), STATUS_SUCCESS);
    EXPECT_TRUE(RegisterWrites().empty());
    // The same merge as at D0: 0x143F under mask 0x0F00 with 0x0100 gives 0x113F, held in the
    // cache without being sent.
    EXPECT_EQ(V3()->Register(3).Value, 0x113F);
    kvxtest::PowerDeviceObject(m_usb, PowerDeviceD0);
    const auto writes = RegisterWrites();
    // Only checks that the pair appears among the wake's writes; the full wake sequence is pinned
    // in the earlier start test.
    EXPECT_NE(std::find(writes.begin(), writes.end(), std::pair<int, int>{3, 0x113F}), writes.end());
}

// The jack thread starts with the function's D0, before the device's gate opens: its first poll
// waits for the gate (the wake is held there meanwhile), and it polls on after the wake.
TEST_F(V3FunctionTest, TheJackThreadPollsAgainAfterTheWake)
{
    PlugV3(0x1E7D, 0x3750, 0x9F, 0x03);
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    Uac1FunctionV3* f = V3();
    // Start launches the jack thread; the device start alone does not.
    ASSERT_EQ(f->Start(), STATUS_SUCCESS);
    platform::RunFor(std::chrono::milliseconds(5));
    kvxtest::PowerDeviceObject(m_usb, PowerDeviceD3);
    // The wake is held while virtual time runs, so the thread's first poll after the transition
    // has to wait at the gate.
    kvxtest::HeldWake wake(m_usb);
    ASSERT_TRUE(wake.Held());
    platform::RunFor(std::chrono::milliseconds(100));
    wake.Release();
    // Only requests logged after the wake is released are counted, so any poll before D3 is
    // excluded.
    const size_t mark = m_device->Log().size();
    platform::RunFor(std::chrono::milliseconds(200));
    const auto log = m_device->Log();
    const auto polls = std::count_if(log.begin() + static_cast<std::ptrdiff_t>(mark), log.end(), [](const auto& e) {
        return e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0xA1 && e.Setup.bRequest == 0x01;
    });
    // At the 50 ms period used in the polling test, 200 ms gives about four polls; asking for
    // three leaves slack for the first poll's wait.
    EXPECT_GE(polls, 3);
    ASSERT_EQ(f->Stop(), STATUS_SUCCESS);
}

TEST_F(V3FunctionTest, IdentificationFailuresAndShortRepliesReadAsNoChip)
{
    sim::RequestMatch ident9;
    ident9.RequestType = 0xC3;
    ident9.Index = 9;
    // The second match is copied from the first so that only the index differs.
    sim::RequestMatch ident8 = ident9;
    ident8.Index = 8;
    // A stall on wIndex 9 reads 0: no chip, the start goes on.
    PlugV3(0x1E7D, 0x3750, 0x9F, 0x03);
    // With index 9 stalled, the first byte reads 0 and the chip does not match. The start still
    // succeeds.
    m_device->AddFault(ident9, sim::SimDevice::FaultKind::Stall);
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    EXPECT_FALSE(V3()->ChipMatched());
    EXPECT_EQ(V3()->IdentificationByte(0), 0);
    StopDeviceObject(true);
    // A short second reply reads 0, never the first reply's byte (0x9F & 0x63 is 3).
    PlugV3(0x1E7D, 0x3750, 0x9F, 0x03);
    // Only the index-8 reply is shortened. The test checks that a short read yields 0 rather than
    // leaving behind the byte the index-9 read returned.
    m_device->AddFault(ident8, sim::SimDevice::FaultKind::Short, 1, 0, 0);
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    EXPECT_EQ(V3()->IdentificationByte(0), 0x9F);
    EXPECT_EQ(V3()->IdentificationByte(1), 0);
    // A zero second byte means the chip rule no longer holds, so this jack headset gets no
    // polling.
    EXPECT_FALSE(V3()->JackPollingEnabled());
    StopDeviceObject(true);
    // A stall on wIndex 8 fails the start with its status.
    PlugV3(0x1E7D, 0x3750, 0x9F, 0x03);
    m_device->AddFault(ident8, sim::SimDevice::FaultKind::Stall);
    // Unlike a stall on index 9, a stall on index 8 is returned by the start as its failure.
    EXPECT_FALSE(NT_SUCCESS(StartDeviceObject()));
}

TEST_F(V3FunctionTest, UnitsConvertLevelsAndRangesTheirOwnWay)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    // Levels are fixed-point decibels with 65536 per dB. The device values set below are in 1/256
    // dB, so 256 is 1 dB.
    constexpr LONG DB = 65536;
    auto* coarse = Query<IValueControl>(Unit(9), IID_IValueControl);
    auto* fine = Query<IValueControl>(Unit(8), IID_IValueControl);
    auto* remap = Query<IValueControl>(Unit(13), IID_IValueControl);
    auto cur = [&](uint8_t unit, uint8_t channel) { return static_cast<int>(m_device->Control(unit, 2, channel)->Cur); };
    // Sets the device's current, minimum and maximum values, with resolution 256, for control
    // selector 2 of the unit.
    auto set = [&](uint8_t unit, int channel, int64_t c, int64_t mn, int64_t mx) {
        m_device->SetControl(unit, 2, channel, {c, mn, mx, 256, 2});
    };
    struct Read {
        const char* Name;
        IValueControl* Control;
        uint8_t Unit;
        int Device;
        LONG Level;
    } reads[] = {
        {"coarse -1 dB", coarse, 9, -256, -3 * DB / 2},
        {"coarse +1 dB", coarse, 9, 256, 3 * DB},
        {"fine -8 dB", fine, 8, -2048, -3 * DB},
        {"fine +1 dB", fine, 8, 256, 3 * DB},
        {"remap -5 dB", remap, 13, -1280, -331 * 256},
        {"remap -38 dB", remap, 13, -9728, -9728 * 256},
        {"remap below the table", remap, 13, -12000, -12000 * 256},
        {"remap silence", remap, 13, -32768, static_cast<LONG>(0x80000000)},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.Name);
        set(r.Unit, -1, r.Device, -32768, 32767);
        LONG level = 0;
        ASSERT_EQ(r.Control->GetValue(2, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, r.Level);
    }
    struct Write {
        const char* Name;
        IValueControl* Control;
        uint8_t Unit;
        LONG Level;
        int Device;
    } writes[] = {
        {"coarse -1.5 dB", coarse, 9, -3 * DB / 2, -256},
        {"fine -3 dB", fine, 8, -3 * DB, -2048},
        {"remap -331/256 dB", remap, 13, -331 * 256, -1280},
        {"remap above 0 dB never reads before row 0", remap, 13, 2 * DB, 0},
        {"remap silence", remap, 13, static_cast<LONG>(0x80000000), -32768},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.Name);
        ASSERT_EQ(w.Control->SetValue(2, 0, w.Level), STATUS_SUCCESS);
        // Each write is read back from channel 1 of the unit's control selector 2.
        EXPECT_EQ(cur(w.Unit, 1), w.Device);
    }
    struct Range {
        const char* Name;
        IValueControl* Control;
        uint8_t Unit;
        int Max, Min;
        LONG Maximum, Minimum, Step;
    } ranges[] = {
        {"coarse drops the low four bits of the maximum", coarse, 9, 0x0123, -8192, 0x0120 * 3 * 256, -48 * DB, 0x18000},
        {"coarse ends do not wrap", coarse, 9, 0x3000, -32768, 0x3000 * 3 * 256, -192 * DB, 0x18000},
        {"fine drops the low byte of the maximum", fine, 8, 0x0123, -2048, 3 * DB, -3 * DB, 0x18000},
        {"remap", remap, 13, 0, -9216, 0, -8500 * 256, 0x4000},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.Name);
        set(r.Unit, -1, 0, r.Min, r.Max);
        LONG maximum = 0, minimum = 0, step = 0;
        ASSERT_EQ(r.Control->GetRange(2, &maximum, &minimum, &step), STATUS_SUCCESS);
        EXPECT_EQ(maximum, r.Maximum);
        EXPECT_EQ(minimum, r.Minimum);
        EXPECT_EQ(step, r.Step);
        EXPECT_LE(minimum, maximum);
    }
}

// The volume units (fine, coarse and those built on them) tag their entities as the variant's.
TEST_F(V3FunctionTest, VolumeUnitsTagTheirEntitiesAsTheVariants)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    // Units 8 and 9 are the fine and coarse volumes, and unit 11 is built on them. Every entity of
    // each of these units is checked.
    for (ULONG id : {8u, 9u, 11u}) {
        SCOPED_TRACE(id);
        UsbAudioUnit* unit = Unit(id);
        ULONG count = 0;
        ASSERT_EQ(unit->GetEntityCount(&count), STATUS_SUCCESS);
        ASSERT_GT(count, 0u);
        for (ULONG i = 0; i < count; ++i) {
            TopologyNode* entity = nullptr;
            ASSERT_EQ(unit->GetEntity(i, &entity), STATUS_SUCCESS);
            // The block holding the entity: its node part may lie past the object's interfaces.
            ULONG tag = 0;
            POOL_TYPE type{};
            SIZE_T size = 0;
            bool found = false;
            // Steps back from the entity pointer one pointer size at a time, up to 256 bytes. A
            // pool block is accepted only if it is larger than the distance stepped back, which
            // means the pointer lies inside that block.
            for (size_t back = 0; back <= 256 && !found; back += sizeof(void*)) {
                found = platform::PoolQueryBlock(reinterpret_cast<char*>(entity) - back, &tag, &type, &size) &&
                        size > back;
            }
            ASSERT_TRUE(found) << i;
            // The allocation tag must read as "7302".
            EXPECT_EQ(platform::PoolTagToString(tag), "7302") << i;
        }
    }
}

TEST_F(V3FunctionTest, TheDirectChannelUnitMutesTheMasterWithTheOverride)
{
    PlugV3(0x1E7D, 0x3750, 0x9F, 0x03);
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    UsbAudioUnit* unit = Unit(11);
    auto* onOff = Query<IOnOffControl>(unit, IID_IOnOffControl);
    auto* override = Query<IV3MuteOverride>(unit, IID_IV3MuteOverride);
    auto mute = [&] { return m_device->Control(11, 1, 0)->Cur; };
    // Setting the on/off control with these arguments is rejected as an invalid parameter.
    EXPECT_EQ(onOff->SetOnOff(1, 1, 1), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(override->SetMuteOverride(1), STATUS_SUCCESS);
    ASSERT_EQ(onOff->SetOnOff(1, 0, 0), STATUS_SUCCESS);
    // While the override is set, turning the unit off still leaves the device's mute at 1.
    EXPECT_EQ(mute(), 1);
    ASSERT_EQ(override->SetMuteOverride(0), STATUS_SUCCESS);
    // Clearing the override lets the device follow the unit's own off state.
    EXPECT_EQ(mute(), 0);
    // Only unit 11 of the jack device carries the override.
    PVOID raw = nullptr;
    EXPECT_EQ(Unit(9)->QueryInterface(IID_IV3MuteOverride, &raw), STATUS_INVALID_PARAMETER);
}


// Jack polling on virtual time: a change attenuates at once; thirty polls alike pass or silence.
TEST_F(V3FunctionTest, TheJackThreadFollowsTheSenseThroughItsWindow)
{
    PlugV3(0x1E7D, 0x3750, 0x9F, 0x03);
    sim::HidReports* hid = m_device->Hid();
    ASSERT_NE(hid, nullptr);
    // Bit 0x10 in the first byte of input report 3 is the sense. It is set before the start, so
    // the first poll sees it.
    hid->SetInputReport(3, {0x10, 0x00, 0x00});
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    Uac1FunctionV3* f = V3();
    ASSERT_NE(f->GetJackNode(), nullptr);
    // The baseline thread count; each Start must add exactly one thread and each Stop must remove
    // it.
    const size_t threads = platform::ThreadLiveCount();
    ASSERT_EQ(f->Start(), STATUS_SUCCESS);
    EXPECT_EQ(platform::ThreadLiveCount(), threads + 1);
    platform::RunFor(std::chrono::milliseconds(5));  // the first poll and the override
    auto mode = [&] { return f->GetJackNode()->GetMode(); };
    auto muted = [&] { return m_device->Control(11, 1, 0)->Cur; };
    // One poll period is 50 ms of virtual time.
    auto polls = [&](int n) { platform::RunFor(std::chrono::milliseconds(50 * n)); };
    EXPECT_EQ(mode(), JACK_MUTE_PASS);
    EXPECT_EQ(muted(), 1);  // the override while the sense is set
    hid->SetInputReport(3, {0x00, 0x00, 0x00});
    polls(1);
    // The first poll after the sense clears switches to attenuate at once and lifts the override's
    // mute.
    EXPECT_EQ(mode(), JACK_MUTE_ATTENUATE);
    EXPECT_EQ(muted(), 0);
    polls(28);
    EXPECT_EQ(mode(), JACK_MUTE_ATTENUATE);
    polls(1);
    // Counting 1 + 28 + 1 polls, the thirtieth poll in a row with the sense clear switches to
    // silence.
    EXPECT_EQ(mode(), JACK_MUTE_SILENCE);
    // From silence a change keeps silence until thirty polls in a row have the bit set.
    hid->SetInputReport(3, {0x10, 0x00, 0x00});
    polls(29);
    EXPECT_EQ(mode(), JACK_MUTE_SILENCE);
    polls(1);
    // Twenty-nine polls with the sense set are not enough; the thirtieth switches to pass and the
    // override mutes again.
    EXPECT_EQ(mode(), JACK_MUTE_PASS);
    EXPECT_EQ(muted(), 1);
    // Stop and start again: one thread at a time, none after Stop.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(f->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(platform::ThreadLiveCount(), threads);
        ASSERT_EQ(f->Start(), STATUS_SUCCESS);
    }
    // A poll that stalls, comes back short or never completes leaves its sample out: the polls go
    // on at their period, and the sense that changed meanwhile is followed.
    sim::RequestMatch poll;
    poll.RequestType = 0xA1;
    poll.Request = 0x01;
    for (auto kind : {sim::SimDevice::FaultKind::Stall, sim::SimDevice::FaultKind::Short,
                      sim::SimDevice::FaultKind::Never}) {
        polls(1);
        ASSERT_EQ(mode(), JACK_MUTE_PASS);
        // Each kind of failure is added for one poll, and the sense is cleared in the same step.
        m_device->AddFault(poll, kind, 1, USBD_STATUS_DEV_NOT_RESPONDING, 0);
        hid->SetInputReport(3, {0x00, 0x00, 0x00});
        // Twelve periods (600 ms) cover the 500 ms cancel of a lost poll plus later polls that see
        // the cleared sense. The thread must still be alive afterwards.
        polls(12);  // a lost poll is cancelled after 500 ms
        EXPECT_EQ(mode(), JACK_MUTE_ATTENUATE);
        EXPECT_EQ(platform::ThreadLiveCount(), threads + 1);
        hid->SetInputReport(3, {0x10, 0x00, 0x00});
        // Thirty-one periods cover the thirty polls in a row needed to return to pass, with one to
        // spare.
        polls(31);
        EXPECT_EQ(mode(), JACK_MUTE_PASS);
    }
    ASSERT_EQ(f->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(platform::ThreadLiveCount(), threads);
}

// The render endpoint's formats follow the output; the output writes its registers.
TEST_F(V3FunctionTest, TheOutputKindSetsRegistersAndTheRenderFormats)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    auto* terminal = Query<ITerminalControl>(Unit(3), IID_ITerminalControl);
    StreamEngine* engine = nullptr;
    ASSERT_EQ(m_function->GetEndpoint(0, &engine), STATUS_SUCCESS);
    ASSERT_FALSE(engine->IsCapture());
    auto* endpoint = static_cast<UsbStreamEndpoint*>(engine);
    // Counts the offered formats with a given tag, reading an extensible format's tag from
    // SubFormat.Data1. A rate of 0 matches any rate, and the walk ends at the first index
    // GetFormatEntry refuses.
    auto count = [&](USHORT tag, ULONG rate) {
        int n = 0;
        for (ULONG f = 0;; ++f) {
            WaveFormatRecord r = {};
            UCHAR alternate = 0;
            if (!NT_SUCCESS(endpoint->GetFormatEntry(f, &alternate, &r))) break;
            const USHORT t = r.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? static_cast<USHORT>(r.SubFormat.Data1)
                                                                           : r.Format.wFormatTag;
            n += t == tag && (rate == 0 || r.Format.nSamplesPerSec == rate) ? 1 : 0;
        }
        return n;
    };
    // The descriptors' 96 kHz setting until the endpoint is named for the speakers.
    EXPECT_EQ(count(1, 96000), 1);
    ASSERT_EQ(engine->SetName(u"SPKOut00"), STATUS_SUCCESS);
    // Named for the speakers, the endpoint drops its 96 kHz PCM entry and offers no entries with
    // tag 0x0092.
    EXPECT_EQ(count(0x0092, 0), 0);
    EXPECT_EQ(count(1, 96000), 0);

    m_device->Hid()->ClearOutputReports();
    ASSERT_EQ(terminal->SelectKind(3), STATUS_SUCCESS);
    // Selecting kind 3 writes registers 2, 1 and 0 in that order. These are the values the stored
    // S/PDIF output also leaves in register 2.
    EXPECT_EQ(RegisterWrites(), (std::vector<std::pair<int, int>>{{2, 0xE7F8}, {1, 0x3000}, {0, 0xA004}}));
    // Kind 7 is not one of the terminal's output kinds.
    EXPECT_EQ(terminal->SelectKind(7), STATUS_UNSUCCESSFUL);
    // Renaming twice must give the same counts, so a rename rebuilds the format list rather than
    // appending to it.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(engine->SetName(u"SPDIFOut00"), STATUS_SUCCESS);
        EXPECT_EQ(count(0x0092, 0), 3);
        EXPECT_EQ(count(1, 96000), 1);
    }
    ASSERT_EQ(terminal->SelectKind(2), STATUS_SUCCESS);
    ASSERT_EQ(engine->SetName(u"HPOut00"), STATUS_SUCCESS);
    // Headphones keep 96 kHz PCM but offer no 0x0092 entries; only S/PDIF adds them.
    EXPECT_EQ(count(0x0092, 0), 0);
    EXPECT_EQ(count(1, 96000), 1);
    ASSERT_EQ(terminal->SelectKind(1), STATUS_SUCCESS);
    ASSERT_EQ(engine->SetName(u"SPKOut00"), STATUS_SUCCESS);
    EXPECT_EQ(count(0x0092, 0), 0);
    EXPECT_EQ(count(1, 96000), 0);
}


// A stored output outside the chip's three is ignored; one of them stays even when not offered.
TEST_F(V3FunctionTest, TheStoredOutputIsTakenOnlyWhenItIsOneOfTheChipsThree)
{
    struct Row {
        const char* Name;
        uint16_t Vendor, Product;
        int Ident9, Ident8;
        LONG Stored;
        ULONG Active;
        int Register2;
    } rows[] = {
        {"S/PDIF", 0x1209, 0x7302, 0, 0, 3, 3, 0xE7F8},
        {"a kind past the table", 0x1209, 0x7302, 0, 0, 19, 1, 0xE000},
        {"a non-output kind", 0x1209, 0x7302, 0, 0, 7, 1, 0xE000},
        {"S/PDIF on the headset that does not offer it", 0x1E7D, 0x3750, 0x9F, 0x03, 3, 3, 0xE7F8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        PlugV3(r.Vendor, r.Product, r.Ident9, r.Ident8);
        std::vector<uint8_t> stored(4);
        // The stored LONG is copied in host byte order, and the start reads the low byte first.
        std::memcpy(stored.data(), &r.Stored, 4);
        Store(u"UACUnit03", stored);
        ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
        ULONG active = 0;
        ASSERT_EQ(Query<ITerminalControl>(Unit(3), IID_ITerminalControl)->GetKind(&active), STATUS_SUCCESS);
        // Kind 19 lies past the table and kind 7 is not an output, so both fall back to kind 1
        // with register 2 at 0xE000, its value from the start.
        EXPECT_EQ(active, r.Active);
        EXPECT_EQ(V3()->Register(2).Value, r.Register2);
        StopDeviceObject(true);
    }
}


// The selector speaks the chip's source codes; the render unit's mute lights the indicator.
TEST_F(V3FunctionTest, TheSelectorSpeaksSourceCodesAndTheMuteLightsItsIndicator)
{
    PlugProfile("v3-sound-card.json");
    // One stored byte is enough to enable the mute indicator.
    Store(u"NeedMuteLED", {1});
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    // The device's selector starts at code 1 with range 1-4 and step 1. The device range is wider
    // than the three inputs the selector accepts.
    m_device->SetControl(18, 0, 0, {1, 1, 4, 1, 1});
    auto* selector = Query<ISelectorControl>(Unit(18), IID_ISelectorControl);
    auto code = [&] { return m_device->Control(18, 0, 0)->Cur; };
    // Inputs 8, 15, 16 carry codes 1, 2, 3.
    for (ULONG input = 1; input <= 3; ++input) {
        ASSERT_EQ(selector->SetSelected(input), STATUS_SUCCESS);
        EXPECT_EQ(code(), static_cast<int64_t>(input));
        ULONG read = 0;
        ASSERT_EQ(selector->GetSelected(&read), STATUS_SUCCESS);
        EXPECT_EQ(read, input);
    }
    // Input 4 is rejected even though the device's range reaches code 4.
    EXPECT_EQ(selector->SetSelected(4), STATUS_INVALID_PARAMETER);
    // A code no input has reads as input 1 and sends input 1's code.
    m_device->SetControl(18, 0, 0, {4, 1, 4, 1, 1});
    ULONG read = 0;
    ASSERT_EQ(selector->GetSelected(&read), STATUS_SUCCESS);
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(code(), 1);

    auto* onOff = Query<IOnOffControl>(Unit(13), IID_IOnOffControl);
    ASSERT_EQ(onOff->SetOnOff(1, 0, 1), STATUS_SUCCESS);
    // Turning unit 13 on sets bits 4-5 of register 1 to 0x30, and turning it off leaves 0x10.
    EXPECT_EQ(V3()->Register(1).Value & 0x30, 0x30);
    ASSERT_EQ(onOff->SetOnOff(1, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(V3()->Register(1).Value & 0x30, 0x10);
}


// The render unit's volume is also a gain on the stream, but only while the output is S/PDIF.
TEST_F(V3FunctionTest, TheSpdifVolumeScalesThePcmStreamOnlyOnSpdif)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    TopologyNode* volume = nullptr;
    ULONG entities = 0;
    ASSERT_EQ(Unit(13)->GetEntityCount(&entities), STATUS_SUCCESS);
    // Every entity is visited, so if there were several volume entities the last one would be
    // kept.
    for (ULONG i = 0; i < entities; ++i) {
        TopologyNode* e = nullptr;
        if (NT_SUCCESS(Unit(13)->GetEntity(i, &e)) && e->GetType() == ENTITY_VOLUME) volume = e;
    }
    ASSERT_NE(volume, nullptr);
    PVOID raw = nullptr;
    ASSERT_EQ(volume->QueryInterface(IID_IProcessingNode, &raw), STATUS_SUCCESS);
    auto* node = static_cast<IProcessingNode*>(raw);
    ASSERT_EQ(volume->QueryInterface(IID_IEntityLevel, &raw), STATUS_SUCCESS);
    auto* level = static_cast<IEntityLevel*>(raw);
    ASSERT_EQ(volume->QueryInterface(IID_IEntityLink, &raw), STATUS_SUCCESS);
    auto* link = static_cast<IEntityLink*>(raw);
    WaveFormatRecord pcm = {};
    pcm.Format.wFormatTag = WAVE_FORMAT_PCM;
    pcm.Format.nChannels = 8;
    auto run = [&] {
        // Eight channels of 16 frames, all at 1.0. The sample returned from each channel is its
        // last frame.
        std::vector<std::vector<float>> data(8, std::vector<float>(16, 1.0f));
        float* channels[8];
        for (int c = 0; c < 8; ++c) channels[c] = data[c].data();
        EXPECT_EQ(node->Process(&pcm, channels, 16), STATUS_SUCCESS);
        std::vector<float> first;
        for (int c = 0; c < 8; ++c) first.push_back(data[c][15]);
        return first;
    };
    ASSERT_EQ(link->SetOutputKind(3, nullptr), STATUS_SUCCESS);
    // -20 dB on channel 0 is an amplitude of 10^(-20/20) = 0.1, while channel 1 at 0 dB stays at
    // 1.0.
    ASSERT_EQ(level->SetLevel(0, -20 * 65536), STATUS_SUCCESS);
    ASSERT_EQ(level->SetLevel(1, 0), STATUS_SUCCESS);
    const std::vector<float> spdif = run();
    EXPECT_NEAR(spdif[0], 0.1f, 1e-4f);
    EXPECT_NEAR(spdif[1], 1.0f, 1e-4f);
    ASSERT_EQ(link->SetOutputKind(1, nullptr), STATUS_SUCCESS);
    // With the output back on kind 1, every channel passes at 1.0 whatever the levels are.
    EXPECT_EQ(run(), std::vector<float>(8, 1.0f));
    // The three references added by QueryInterface are released here.
    node->Release();
    level->Release();
    link->Release();
}

}  // namespace

namespace {

// A client's preparation sets the rate bits (12-14) and the non-PCM bit (1) of register 0.
TEST_F(V3FunctionTest, PreparingAFormatWritesItsRateAndKindToRegisterZero)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    StreamEngine* engine = nullptr;
    ASSERT_EQ(m_function->GetEndpoint(0, &engine), STATUS_SUCCESS);
    auto* endpoint = static_cast<UsbStreamEndpoint*>(engine);
    // S/PDIF offers AC-3 and 96 kHz.
    ASSERT_EQ(Query<ITerminalControl>(Unit(3), IID_ITerminalControl)->SelectKind(3), STATUS_SUCCESS);
    ASSERT_EQ(engine->SetName(u"SPDIFOut00"), STATUS_SUCCESS);
    // Returns the first offered record with the tag and rate. On a miss it lists every offered
    // tag@rate in the failure and returns an empty record.
    auto find = [&](USHORT tag, ULONG rate) {
        for (ULONG f = 0;; ++f) {
            WaveFormatRecord r = {};
            UCHAR alternate = 0;
            if (!NT_SUCCESS(endpoint->GetFormatEntry(f, &alternate, &r))) break;
            if (V3FormatTag(&r) == tag && r.Format.nSamplesPerSec == rate) return r;
        }
        std::string all;
        for (ULONG f = 0;; ++f) {
            WaveFormatRecord r = {};
            UCHAR alternate = 0;
            if (!NT_SUCCESS(endpoint->GetFormatEntry(f, &alternate, &r))) break;
            all += std::to_string(V3FormatTag(&r)) + "@" + std::to_string(r.Format.nSamplesPerSec) + " ";
        }
        ADD_FAILURE() << tag << " at " << rate << " not offered: " << all;
        return WaveFormatRecord{};
    };
    // Register 0 starts at 0xA004 (S/PDIF); each row's writes carry what the rows before left.
    struct Row {
        const char* Name;
        USHORT Tag;
        ULONG Rate;
        std::vector<std::pair<int, int>> Writes;
    } rows[] = {
        {"PCM 44.1 kHz", 1, 44100, {{0, 0x8004}, {0, 0x8004}}},
        {"AC-3 48 kHz", 0x0092, 48000, {{0, 0xA004}, {0, 0xA006}}},
        {"PCM 96 kHz", 1, 96000, {{0, 0xE006}, {0, 0xE004}}},
        {"AC-3 96 kHz", 0x0092, 96000, {{0, 0xE004}, {0, 0xE006}}},
        {"AC-3 44.1 kHz", 0x0092, 44100, {{0, 0x8006}, {0, 0x8006}}},
        {"PCM 48 kHz", 1, 48000, {{0, 0xA006}, {0, 0xA004}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        WaveFormatRecord format = find(r.Tag, r.Rate);
        EndpointClient* client = nullptr;
        ASSERT_EQ(endpoint->RegisterClient(CLIENT_KIND_WAVE_STREAM, &format, 5, 3, [](PVOID, PVOID, PVOID) {}, nullptr, &client),
                  STATUS_SUCCESS);
        // Cleared after registering, so only the writes made by ClientStart are compared.
        m_device->Hid()->ClearOutputReports();
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(endpoint->ClientStart(client->Registration, &ms, &frame), STATUS_SUCCESS);
        EXPECT_EQ(RegisterWrites(), r.Writes);
        // The cache must end on the last value sent.
        EXPECT_EQ(V3()->Register(0).Value, r.Writes.back().second);
        EXPECT_EQ(endpoint->ClientStop(client->Registration), STATUS_SUCCESS);
        EXPECT_EQ(endpoint->UnregisterClient(client->Registration), STATUS_SUCCESS);
    }
}

}  // namespace

namespace {

// The two software mutes: the branch mute of unit 16 silences only while the selector is on
// input 3, the software mute of unit 8 always; neither touches a stream while off. PCM chunks
// are float channels, others the packed bytes.
TEST_F(V3FunctionTest, SoftwareMutesSilenceTheirChunksOnlyWhenTheyApply)
{
    // The listed product gives unit 8 the software mute.
    PlugV3(0x0F3B, 0x0053);
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    auto* branchNode = EntityOf<IProcessingNode>(Unit(16), ENTITY_MUTE, IID_IProcessingNode);
    auto* branchMute = EntityOf<IEntityOnOff>(Unit(16), ENTITY_MUTE, IID_IEntityOnOff);
    auto* branch = EntityOf<ISelectorBranchControl>(Unit(16), ENTITY_MUTE, IID_ISelectorBranchControl);
    auto* softNode = EntityOf<IProcessingNode>(Unit(8), ENTITY_MUTE, IID_IProcessingNode);
    auto* softMute = EntityOf<IEntityOnOff>(Unit(8), ENTITY_MUTE, IID_IEntityOnOff);
    ASSERT_TRUE(branchNode && branchMute && branch && softNode && softMute);
    // The device's mute on unit 8 is taken as a reference value; the software mute must never
    // change it.
    const int64_t deviceMute = m_device->Control(8, 1, 0)->Cur;

    WaveFormatRecord pcm = {};
    pcm.Format.wFormatTag = WAVE_FORMAT_PCM;
    pcm.Format.nChannels = 8;
    // AC-3 is described as an extensible format with SubFormat.Data1 0x0092 and a 4-byte block, so
    // 16 frames make 64 packed bytes.
    WaveFormatRecord ac3 = {};
    ac3.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    ac3.Format.nChannels = 2;
    ac3.Format.nBlockAlign = 4;
    ac3.SubFormat.Data1 = 0x0092;
    // Whether a chunk of each kind came through untouched (true) or silenced (false).
    auto passes = [](IProcessingNode* node, WaveFormatRecord* format) {
        if (format->Format.wFormatTag == WAVE_FORMAT_PCM) {
            std::vector<std::vector<float>> data(8, std::vector<float>(16, 0.5f));
            float* channels[8];
            for (int c = 0; c < 8; ++c) channels[c] = data[c].data();
            EXPECT_EQ(node->Process(format, channels, 16), STATUS_SUCCESS);
            int zero = 0;
            for (const auto& ch : data) zero += static_cast<int>(std::count(ch.begin(), ch.end(), 0.0f));
            EXPECT_TRUE(zero == 0 || zero == 8 * 16) << zero;
            return zero == 0;
        }
        // Four guard bytes follow the 64-byte chunk, so a write past the chunk shows up as a
        // changed guard byte.
        std::vector<uint8_t> bytes(16 * 4 + 4, 0x5A);
        EXPECT_EQ(node->Process(format, bytes.data(), 16), STATUS_SUCCESS);
        EXPECT_EQ(bytes[16 * 4], 0x5A);  // nothing past the chunk
        const auto zero = std::count(bytes.begin(), bytes.begin() + 16 * 4, 0);
        EXPECT_TRUE(zero == 0 || zero == 16 * 4) << zero;
        return zero == 0;
    };
    struct Row {
        const char* Name;
        UCHAR BranchMute;
        ULONG Selected;
        UCHAR SoftMute;
        bool BranchPasses, SoftPasses;
    } rows[] = {
        {"both off", 0, 3, 0, true, true},
        {"branch on, input 3", 1, 3, 0, false, true},
        {"branch on, input 1", 1, 1, 0, true, true},
        {"branch on, input 2", 1, 2, 0, true, true},
        {"software on", 0, 3, 1, true, false},
        {"both on, input 3", 1, 3, 1, false, false},
    };
    // Each row sets the branch's selected input first and then both mutes, through the entity
    // interfaces rather than the unit.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_EQ(branch->SetSelectedInput(r.Selected), STATUS_SUCCESS);
        ASSERT_EQ(branchMute->SetValue(0, r.BranchMute), STATUS_SUCCESS);
        ASSERT_EQ(softMute->SetValue(0, r.SoftMute), STATUS_SUCCESS);
        for (WaveFormatRecord* format : {&pcm, &ac3}) {
            // The branch mute silences only on input 3 while it is on, and the software mute
            // silences whenever it is on. This holds for PCM and AC-3 alike.
            EXPECT_EQ(passes(branchNode, format), r.BranchPasses) << format->Format.wFormatTag;
            EXPECT_EQ(passes(softNode, format), r.SoftPasses) << format->Format.wFormatTag;
        }
        // The branch mute is the unit's own control; the software mute never reaches the device.
        EXPECT_EQ(m_device->Control(16, 1, 0)->Cur, r.BranchMute);
        EXPECT_EQ(m_device->Control(8, 1, 0)->Cur, deviceMute);
    }
    // Channel 9 is rejected by the software mute.
    EXPECT_EQ(softMute->SetValue(9, 1), STATUS_INVALID_PARAMETER);
}

// Jack records per output kind: the table's fields, connected when the output is the active one
// or when "SetJackConnect" says all are; a short buffer or other kind is left untouched.
TEST_F(V3FunctionTest, JackDescriptionsFollowTheKindTheActiveOutputAndTheSetting)
{
    struct Jack {
        ULONG Mapping, Color, Connection;
    };
    // The expected records: four for speakers, one each for headphones and S/PDIF. Each has a
    // mapping, a colour and a connection type.
    const std::vector<Jack> speakers = {{0x003, 0x00FF00, 1}, {0x00C, 0xFF8000, 1}, {0x030, 0, 1}, {0x600, 0, 1}};
    const std::vector<Jack> headphones = {{0x003, 0x00FF00, 1}};
    const std::vector<Jack> spdif = {{0x003, 0, 5}};
    struct Row {
        const char* Name;
        bool ConnectAll;
        ULONG Active, Kind;
        ULONG Bytes;
        // Bytes is the buffer size passed in. Three records' worth is too small for the speakers'
        // four, so the buffer is left as filled.
        std::vector<Jack> Jacks;  // empty: the buffer untouched
        bool Connected;
    } rows[] = {
        {"active speakers, eight channels", false, 1, 1, 4 * 36, speakers, true},
        {"speakers while S/PDIF is active", false, 3, 1, 4 * 36, speakers, false},
        {"speakers while S/PDIF is active, all connected", true, 3, 1, 4 * 36, speakers, true},
        {"active headphones", false, 2, 2, 36, headphones, true},
        {"S/PDIF while the speakers are active", false, 1, 3, 36, spdif, false},
        {"active S/PDIF, a larger buffer", false, 3, 3, 4 * 36, spdif, true},
        {"speakers, a buffer for three", false, 1, 1, 3 * 36, {}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        PlugProfile("v3-sound-card.json");
        // When this setting is stored, every kind reports its jacks as connected, not just the
        // active one.
        if (r.ConnectAll) Store(u"SetJackConnect", {1, 0, 0, 0});
        ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
        auto* terminal = Query<ITerminalControl>(Unit(3), IID_ITerminalControl);
        ASSERT_EQ(terminal->SelectKind(r.Active), STATUS_SUCCESS);
        ULONG kinds[3] = {}, count = 0;
        ASSERT_EQ(terminal->GetKindCount(&count), STATUS_SUCCESS);
        ASSERT_EQ(count, 3u);
        ASSERT_EQ(terminal->GetKinds(kinds), STATUS_SUCCESS);
        // The third argument of GetJackDescriptions is the kind's position in GetKinds, not the
        // kind value itself.
        const ULONG index = static_cast<ULONG>(std::find(kinds, kinds + 3, r.Kind) - kinds);
        ASSERT_LT(index, 3u);
        std::vector<JackRecord> records(4);
        // The buffer is filled with 0xA5 so that any word the call leaves alone reads 0xA5A5A5A5.
        std::memset(records.data(), 0xA5, records.size() * sizeof(JackRecord));
        ASSERT_EQ(terminal->GetJackDescriptions(r.Bytes, records.data(), index), STATUS_SUCCESS);
        for (size_t i = 0; i < records.size(); ++i) {
            const JackRecord& j = records[i];
            // The words the table does not fill keep the caller's contents.
            EXPECT_EQ(j.Word6, 0xA5A5A5A5u);
            EXPECT_EQ(j.Word8, 0xA5A5A5A5u);
            if (i >= r.Jacks.size()) {
                EXPECT_EQ(j.ChannelMapping, 0xA5A5A5A5u) << i;
                continue;
            }
            EXPECT_EQ(j.ChannelMapping, r.Jacks[i].Mapping) << i;
            EXPECT_EQ(j.Color, r.Jacks[i].Color) << i;
            EXPECT_EQ(j.ConnectionType, r.Jacks[i].Connection) << i;
            EXPECT_EQ(j.GeoLocation, 1u);
            EXPECT_EQ(j.GenLocation, 0u);
            EXPECT_EQ(j.PortConnection, 0u);
            EXPECT_EQ(j.IsConnected, r.Connected ? 1u : 0u) << i;
        }
        // A zero size or a null buffer is rejected as an invalid parameter.
        EXPECT_EQ(terminal->GetJackDescriptions(0, records.data(), index), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(terminal->GetJackDescriptions(36, nullptr, index), STATUS_INVALID_PARAMETER);
        StopDeviceObject(true);
    }
}

}  // namespace

namespace {

// Two threads writing different bits of register 1 at once: every value on the wire keeps the
// other thread's bits as last written, and the cache ends with both threads' last values.
TEST_F(V3FunctionTest, TwoWritersOfOneRegisterLoseNeitherThreadsBits)
{
    PlugProfile("v3-sound-card.json");
    ASSERT_EQ(StartDeviceObject(), STATUS_SUCCESS);
    Uac1FunctionV3* f = V3();
    m_device->Hid()->ClearOutputReports();
    constexpr int ROUNDS = 100;
    std::atomic<int> failures{0};
    // Each thread alternates two values under its own mask, writing first on even rounds and
    // second on odd rounds. The mask and values are copied into the thread's lambda; the failure
    // counter is shared by reference.
    auto writer = [&](USHORT mask, USHORT first, USHORT second) {
        return [&failures, f, mask, first, second] {
            for (int i = 0; i < ROUNDS; ++i) {
                failures += NT_SUCCESS(f->WriteRegister(1, (i % 2) == 0 ? first : second, mask)) ? 0 : 1;
            }
        };
    };
    {
        // The last round (odd) writes the second value of each.
        platform::ClientThread a("bits 4-5", writer(0x0030, 0x0010, 0x0020));
        platform::ClientThread b("bit 1", writer(0x0002, 0x0000, 0x0002));
        // Both threads are joined inside the block, so every write has finished before the reports
        // are read.
        a.Join();
        b.Join();
    }
    EXPECT_EQ(failures.load(), 0);
    const auto writes = RegisterWrites();
    // Every call sends exactly one report, so the two threads give 200 writes.
    ASSERT_EQ(writes.size(), 2u * ROUNDS);
    // Each write flips its own thread's bits (the values alternate); a write merged against a
    // stale cache would flip the other thread's bits too, one change too many.
    int changesA = 0, changesB = 0;
    // 0x3002 is register 1's value after the start. The first write of each thread already changes
    // its own bits: thread a goes from 0x00 to 0x10, and thread b from 0x02 to 0x00.
    int previous = 0x3002;
    for (const auto& [reg, value] : writes) {
        ASSERT_EQ(reg, 1);
        EXPECT_EQ(value & ~0x0032, 0x3000);  // the untouched bits stay
        changesA += (value & 0x0030) != (previous & 0x0030) ? 1 : 0;
        changesB += (value & 0x0002) != (previous & 0x0002) ? 1 : 0;
        previous = value;
    }
    EXPECT_EQ(changesA, ROUNDS);
    EXPECT_EQ(changesB, ROUNDS);
    // Both last rounds are odd, so the final value is 0x3000 | 0x0020 | 0x0002, which is 0x3022.
    EXPECT_EQ(f->Register(1).Value, 0x3022);
    EXPECT_EQ(writes.back().second, 0x3022);
}

}  // namespace
