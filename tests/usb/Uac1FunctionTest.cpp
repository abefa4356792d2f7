/*
 * Tests an audio function object through a fixture that plugs a simulated USB device, runs
 * InitDevice with callbacks that build units, entities and endpoints, and records journal lines
 * written by the test doubles. The tests cover unit lookup and interface queries, chip
 * identification from string descriptors and vendor probes into a stored capabilities block, and
 * the status thread that reads two-byte interrupt words and routes them to units. They also cover
 * power transitions and the renaming of endpoints whose multi-output terminal reports a new kind.
 * Table-driven tests call TearDown and then SetUp after each case, so every case starts from a
 * fresh device and function.
 */
#include <optional>

#include "platform/nt/Ob.h"
#include "platform/nt/ThreadHost.h"
#include "tests/usb/Uac1FunctionFixture.h"

namespace {

using kvxtest::TestEndpoint;
using kvxtest::TheJournal;
using kvxtest::TestEntity;
using kvxtest::TestFunction;
using kvxtest::TestUnit;
using Strings = std::vector<std::string>;

// Gives the fixture a name of its own for these tests; all setup and helpers come from
// Uac1FunctionFixture.
class Uac1FunctionTest : public kvxtest::Uac1FunctionFixture {};

// ---- the unit list and the function's interfaces ----

TEST_F(Uac1FunctionTest, UnitsAreFoundByIdTheFirstBuiltWinningAndHeldByTheList)
{
    PlugDevice(kvxtest::FunctionDevice());
    TestUnit* first = nullptr;
    TestUnit* second = nullptr;
    // Two units share id 5, and FindUnit must return the one added first. GetUnitCount still
    // reports all three, so a duplicate id is kept in the list rather than replacing the earlier
    // unit.
    ASSERT_EQ(InitDevice([&](TestFunction* f) {
                  first = AddUnit(f, 5, 6);
                  AddUnit(f, 2, 3);
                  second = AddUnit(f, 5, 4);
                  return STATUS_SUCCESS;
              }),
              STATUS_SUCCESS);
    UsbAudioUnit* found = nullptr;
    EXPECT_EQ(m_function->FindUnit(5, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, first);
    EXPECT_NE(found, second);
    // The non-null sentinel shows that a failed lookup writes nullptr to the out pointer instead
    // of leaving it untouched.
    found = reinterpret_cast<UsbAudioUnit*>(1);
    EXPECT_EQ(m_function->FindUnit(7, &found), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(found, nullptr);
    // The count is still one after FindUnit, so the lookup hands back a borrowed pointer that the
    // caller must not release.
    EXPECT_EQ(first->GetReferenceCount(), 1);  // the list's
    EXPECT_EQ(m_function->GetUnitCount(), 3u);
    // The parsers are handed the first AudioControl and AudioStreaming interfaces, in that order.
    EXPECT_EQ(Lines("parse"), (Strings{"parse control 0", "parse streaming 1"}));
    EXPECT_EQ(m_function->AudioControlInterfaceNumber(), 0);
}

TEST_F(Uac1FunctionTest, TheFunctionInterfacesLeadToTheDevice)
{
    PlugDevice(kvxtest::FunctionDevice());
    ASSERT_EQ(InitDevice(), STATUS_SUCCESS);
    const LONG references = DeviceReferences();
    PVOID raw = nullptr;
    // Querying the HAL side for the function interface adds exactly one device reference. The
    // Release calls at the end must give it back.
    ASSERT_EQ(static_cast<IAudioHal*>(m_usb)->QueryInterface(IID_IUsbAudioFunction, &raw), STATUS_SUCCESS);
    EXPECT_EQ(raw, static_cast<IUsbAudioFunction*>(m_function));
    EXPECT_EQ(DeviceReferences(), references + 1);
    auto* function = static_cast<IUsbAudioFunction*>(raw);
    PVOID callback = nullptr;
    EXPECT_EQ(function->GetCallbackObject(&callback), STATUS_SUCCESS);
    // The interface method and the AudioHal base implementation must hand out the same non-null
    // callback object. A null out pointer is rejected with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(callback, m_function->AudioHal::GetCallbackObject());
    EXPECT_NE(callback, nullptr);
    EXPECT_EQ(function->GetCallbackObject(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(function->RestoreRegisters(), STATUS_SUCCESS);
    // The function leads back to the device's IUsbDevice. That reference is released before the
    // function's own, so the count returns to its starting value.
    ASSERT_EQ(function->QueryInterface(IID_IUsbDevice, &raw), STATUS_SUCCESS);
    EXPECT_EQ(raw, static_cast<IUsbDevice*>(m_usb));
    static_cast<IUsbDevice*>(raw)->Release();
    function->Release();
    EXPECT_EQ(DeviceReferences(), references);
    EXPECT_EQ(m_function->GetReferenceCount(), 1);  // the device's
}

TEST_F(Uac1FunctionTest, AnOutputKindChangeIsReportedOnceByTheFirstMultiOutputTerminal)
{
    PlugDevice(kvxtest::FunctionDevice());
    TestEndpoint* plain = nullptr;
    TestEndpoint* switching = nullptr;
    TestEntity* terminal = nullptr;
    // Endpoint plain holds only an ordinary output terminal. Endpoint switching holds a mute
    // entity ahead of the multi-output terminal, so the search must look past the first entity.
    ASSERT_EQ(InitDevice({}, [&](TestFunction* f) {
                  plain = AddEndpoint(f, ENDPOINT_KIND_SPEAKER, false, u"SPKOut00");
                  switching = AddEndpoint(f, ENDPOINT_KIND_HEADPHONES, false, u"HPOut00");
                  plain->AddEntity(AddEntity(f, nullptr, 0, ENTITY_OUTPUT_TERMINAL));
                  switching->AddEntity(AddEntity(f, nullptr, 1, ENTITY_MUTE));
                  terminal = AddEntity(f, nullptr, 2, ENTITY_MULTI_OUTPUT_TERMINAL);
                  switching->AddEntity(terminal);
                  return STATUS_SUCCESS;
              }),
              STATUS_SUCCESS);
    EXPECT_FALSE(m_function->HasOutputKindChanged(plain));
    EXPECT_FALSE(m_function->HasOutputKindChanged(switching));
    // Setting Changed simulates the terminal seeing a new output kind. The first query reports it
    // and clears the flag to 0, so a second query on the same endpoint returns false.
    terminal->Changed = 1;
    EXPECT_TRUE(m_function->HasOutputKindChanged(switching));
    EXPECT_EQ(terminal->Changed.load(), 0u);
    EXPECT_FALSE(m_function->HasOutputKindChanged(switching));
    // A null endpoint gives false rather than a failure.
    EXPECT_FALSE(m_function->HasOutputKindChanged(nullptr));
}

// ---- chip identification ----

struct Probe {
    // bRequest of the vendor read that the simulated device answers.
    uint8_t Request;
    // Low byte of wValue; the setup packet built below keeps the high byte zero.
    uint16_t Value;
    std::optional<uint8_t> Reply;  // none: the request stalls
};

TEST_F(Uac1FunctionTest, ChipStringsAndProbesSetTheCapabilityBlock)
{
    // Each case gives the device's vendor and product ids, optional strings at descriptor indexes
    // 0x50 and 0x32, and the scripted probe replies. It then gives the expected InitDevice status
    // and the ControlMask, Value and Flags of the stored block. Without strings, only the listed
    // id pairs succeed. A non-matching string on a listed device still succeeds but leaves the
    // block zero, and so does a string too short for either probe.
    struct Case {
        const char* Name;
        uint16_t Vendor, Product;
        std::optional<std::u16string> String50, String32;
        std::vector<Probe> Probes;
        NTSTATUS Status;
        ULONG Mask, Value, Flags;
    } cases[] = {
        {"no strings, first listed device", 0x1B1C, 0x0A04, {}, {}, {}, STATUS_SUCCESS, 0x24, 0, 0},
        {"no strings, second listed device", 0x047F, 0xD957, {}, {}, {}, STATUS_SUCCESS, 0x3C0264, 12, 0},
        {"no strings, other device", 0x1234, 0x5678, {}, {}, {}, STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"other string", 0x1B1C, 0x0A04, u"7302", {}, {}, STATUS_SUCCESS, 0, 0, 0},
        {"probe A answers the chip", 0x1234, 0x5678, u"7305 rev", {}, {{0x02, 0x51, 0x1F}}, STATUS_SUCCESS,
         0x3E10A0, 0, 0x41},
        {"probe A from the second index", 0x09DA, 0x2702, {}, u"7305", {{0x02, 0x51, 0x1F}}, STATUS_SUCCESS, 0x3E00A5,
         0, 0x41},
        {"probe A, listed device", 0x0F3B, 0x0065, u"7305", {}, {{0x02, 0x51, 0x1F}}, STATUS_SUCCESS, 0x3E00A0, 0, 0x41},
        {"probe A, listed device with own flags", 0x251F, 0x3001, u"7305", {}, {{0x02, 0x51, 0x1F}}, STATUS_SUCCESS,
         0x3E00A4, 0, 0x40},
        {"probe A, other chip", 0x09DA, 0x2701, u"7305", {}, {{0x02, 0x51, 0x1E}}, STATUS_SUCCESS, 0, 0, 0},
        {"probe A stalls", 0x1234, 0x5678, u"7305", {}, {{0x02, 0x51, std::nullopt}}, STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"probe B, plain", 0x1234, 0x5678, u"QVR260", {}, {{0x00, 0x1A, 0x09}, {0x00, 0x20, 0xFD}}, STATUS_SUCCESS,
         0x3E087, 0, 0},
        {"probe B, ASIO", 0x1234, 0x5678, u"QVR260", {}, {{0x00, 0x1A, 0x0E}, {0x00, 0x20, 0x00}}, STATUS_SUCCESS,
         0x3E087, 0, 2},
        {"probe B, bit 1 of the second reply", 0x1234, 0x5678, u"QVR260", {}, {{0x00, 0x1A, 0x0E}, {0x00, 0x20, 0x02}},
         STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"probe B, other first reply", 0x1234, 0x5678, u"QVR2605", {}, {{0x00, 0x1A, 0x0A}, {0x00, 0x20, 0x00}},
         STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"probe B stalls", 0x1234, 0x5678, u"QVR260", {}, {{0x00, 0x1A, std::nullopt}}, STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"too short for a probe", 0x1234, 0x5678, u"QVR26", {}, {}, STATUS_SUCCESS, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The 2 is the interrupt packet size, as InitWithUnits passes it.
        PlugDevice(kvxtest::FunctionDevice(2, {.VendorId = c.Vendor, .ProductId = c.Product}), false);
        if (c.String50) m_device->SetString(0x50, *c.String50);
        if (c.String32) m_device->SetString(0x32, *c.String32);
        for (const Probe& p : c.Probes) {
            sim::RawRequest raw;
            // Setup packet of the expected request: bmRequestType 0xC3 is device-to-host, vendor
            // type, recipient other; then bRequest, wValue low byte, wIndex 0 and wLength 1, in
            // wire byte order.
            const uint8_t setup[8] = {0xC3, p.Request, static_cast<uint8_t>(p.Value), 0, 0, 0, 1, 0};
            std::memcpy(raw.Setup, setup, 8);
            // A probe without a reply is scripted as a stall, which the table expects to fail
            // initialisation.
            raw.Stall = !p.Reply.has_value();
            if (p.Reply) raw.Reply = {*p.Reply};
            m_device->AddRaw(raw);
        }
        EXPECT_EQ(InitDevice(), c.Status);
        ASSERT_NE(m_function, nullptr);
        const AudioCapabilities& stored = m_function->StoredCapabilities();
        EXPECT_EQ(stored.ControlMask, c.Mask);
        EXPECT_EQ(stored.Value, c.Value);
        EXPECT_EQ(stored.Flags, c.Flags);
        // Every probe was asked, as a one-byte vendor read of recipient other.
        size_t asked = 0;
        for (const auto& entry : m_device->Log()) {
            // Masking bmRequestType with 0x60 and comparing to 0x40 keeps only vendor requests, so
            // the standard string descriptor reads are skipped. The probes must arrive in table
            // order and be no more than were scripted.
            if (entry.What == sim::RequestLogEntry::Kind::Control && (entry.Setup.bmRequestType & 0x60) == 0x40) {
                ASSERT_LT(asked, c.Probes.size());
                EXPECT_EQ(entry.Setup.bmRequestType, 0xC3);
                EXPECT_EQ(entry.Setup.bRequest, c.Probes[asked].Request);
                EXPECT_EQ(entry.Setup.wValue, c.Probes[asked].Value);
                EXPECT_EQ(entry.Setup.wIndex, 0);
                EXPECT_EQ(entry.Setup.wLength, 1);
                ++asked;
            }
        }
        EXPECT_EQ(asked, c.Probes.size());
        // The parsers run only after a successful identification.
        EXPECT_EQ(Lines("parse").size(), NT_SUCCESS(c.Status) ? 2u : 0u);
        // Resetting the fixture gives the next case a fresh device and function. The ASSERT above
        // ends the whole loop if a function is missing.
        TearDown();
        SetUp();
    }
}

TEST_F(Uac1FunctionTest, CapabilitiesFollowDirectionKindAndDevice)
{
    // Kind and direction choose the block. On the listed device, render SPDIF gets an all-zero
    // block while headphones get the device's block. On the probed device, SPDIF gets the chip's
    // block. Only capture microphone differs, with mask 0xBE10A0 instead of 0x3E10A0, one extra
    // bit (0x800000).
    struct Case {
        const char* Name;
        uint16_t Vendor, Product;
        BOOLEAN Capture;
        ULONG Kind;
        ULONG Mask, Value, Flags;
    } cases[] = {
        // Probe A's chip: mask 0x3E10A0, flags 0x41; 0x047F/0xD957: mask 0x3C0264, value 12.
        {"render headphones", 0x047F, 0xD957, FALSE, ENDPOINT_KIND_HEADPHONES, 0x3C0264, 12, 0},
        {"SPDIF gets nothing", 0x047F, 0xD957, FALSE, ENDPOINT_KIND_SPDIF, 0, 0, 0},
        {"SPDIF on the capture device", 0x0F3B, 0x0058, FALSE, ENDPOINT_KIND_SPDIF, 0x3E10A0, 0, 0x41},
        {"capture microphone on the capture device", 0x0F3B, 0x0058, TRUE, ENDPOINT_KIND_MICROPHONE, 0xBE10A0, 0,
         0x41},
        {"render microphone kind on the capture device", 0x0F3B, 0x0058, FALSE, ENDPOINT_KIND_MICROPHONE, 0x3E10A0, 0,
         0x41},
        {"capture line on the capture device", 0x0F3B, 0x0058, TRUE, ENDPOINT_KIND_LINE, 0x3E10A0, 0, 0x41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the 0x0F3B cases get the string and the probe A reply that identify the chip. The
        // other device is identified from its ids alone.
        const bool probed = c.Vendor == 0x0F3B;
        PlugDevice(kvxtest::FunctionDevice(2, {.VendorId = c.Vendor, .ProductId = c.Product}), false);
        if (probed) {
            m_device->SetString(0x50, u"7305");
            sim::RawRequest raw;
            const uint8_t setup[8] = {0xC3, 0x02, 0x51, 0, 0, 0, 1, 0};
            std::memcpy(raw.Setup, setup, 8);
            raw.Reply = {0x1F};
            m_device->AddRaw(raw);
        }
        ASSERT_EQ(InitDevice(), STATUS_SUCCESS);
        AudioCapabilities block;
        // Filling the block with 0xAA and later comparing every byte with a zero-initialised block
        // checks that GetCapabilities writes the whole block, zeroing what it does not set, not
        // just the three fields.
        std::memset(&block, 0xAA, sizeof block);
        ASSERT_EQ(m_function->GetCapabilities(c.Capture, c.Kind, &block), STATUS_SUCCESS);
        AudioCapabilities expected{};
        expected.ControlMask = c.Mask;
        expected.Value = c.Value;
        expected.Flags = c.Flags;
        EXPECT_EQ(std::memcmp(&block, &expected, sizeof block), 0);
        // A null block pointer is rejected rather than written.
        EXPECT_EQ(m_function->GetCapabilities(c.Capture, c.Kind, nullptr), STATUS_UNSUCCESSFUL);
        TearDown();
        SetUp();
    }
}

TEST_F(Uac1FunctionTest, EndpointCapabilitiesComeFromTheEndpointAtTheIndexOrTheLast)
{
    PlugDevice(kvxtest::FunctionDevice(2, {.VendorId = 0x047F, .ProductId = 0xD957}), false);
    ASSERT_EQ(InitDevice({}, [&](TestFunction* f) {
                  AddEndpoint(f, ENDPOINT_KIND_SPDIF, false, u"SPDIFOut00");
                  AddEndpoint(f, ENDPOINT_KIND_HEADPHONES, false, u"HPOut00");
                  return STATUS_SUCCESS;
              }),
              STATUS_SUCCESS);
    // Index 0 is the SPDIF endpoint, whose block is empty, and index 1 is the headphones. Index 7
    // is past the end and still succeeds, using the last endpoint, the headphones.
    const std::pair<ULONG, ULONG> rows[] = {{0, 0}, {1, 0x3C0264}, {7, 0x3C0264}};
    for (const auto& [index, mask] : rows) {
        AudioCapabilities block{};
        EXPECT_EQ(m_usb->GetEndpointCapabilities(index, &block), STATUS_SUCCESS);
        EXPECT_EQ(block.ControlMask, mask) << index;
    }
}

// ---- the status thread ----

struct Messages {
    // Record runs on the status thread while the test calls Seen on its own thread, so both take
    // this lock.
    std::mutex Lock;
    std::vector<ULONG> Ids;
    // Shaped as the callback given to RegisterCallback: context is this object, argument1 the
    // change message and argument2 null. Every message must carry Field1 and Field2 of 1 and a
    // null Reserved.
    static VOID Record(PVOID context, PVOID argument1, PVOID argument2)
    {
        auto* self = static_cast<Messages*>(context);
        const auto* message = static_cast<const EntityChangeMessage*>(argument1);
        EXPECT_EQ(argument2, nullptr);
        EXPECT_EQ(message->Field1, 1u);
        EXPECT_EQ(message->Field2, 1u);
        EXPECT_EQ(message->Reserved, nullptr);
        std::lock_guard<std::mutex> guard(self->Lock);
        self->Ids.push_back(message->EntityId);
    }
    std::vector<ULONG> Seen()
    {
        std::lock_guard<std::mutex> guard(Lock);
        // Returns a copy so the caller can compare it without holding the lock.
        return Ids;
    }
};

class Uac1StatusThreadTest : public kvxtest::Uac1FunctionFixture {
protected:
    // Units 9 (no entity), 5 (entities 10 and 11, whose refresh fails), terminal 3 and a second
    // unit 5 built later; one render endpoint.
    NTSTATUS InitWithUnits(uint16_t interruptPacket = 2)
    {
        PlugDevice(kvxtest::FunctionDevice(interruptPacket));
        return InitDevice(
            [&](TestFunction* f) {
                // Unit 9 has no entity, so a status word for it refreshes nothing.
                AddUnit(f, 9, 6);
                TestUnit* feature = AddUnit(f, 5, 6);
                AddEntity(f, feature, 10, ENTITY_VOLUME);
                // Entity 11's refresh fails. The expected messages list only entity 10, so a
                // failed refresh sends no message.
                AddEntity(f, feature, 11, ENTITY_MUTE)->RefreshStatus = STATUS_UNSUCCESSFUL;
                m_terminal = AddUnit(f, 3, 3);
                AddEntity(f, m_terminal, 12, ENTITY_OUTPUT_TERMINAL);
                // This second unit 5 is the duplicate that FindUnit never returns.
                AddUnit(f, 5, 4);
                return STATUS_SUCCESS;
            },
            [&](TestFunction* f) {
                m_endpoint = AddEndpoint(f, ENDPOINT_KIND_SPEAKER, false, u"SPKOut00");
                return STATUS_SUCCESS;
            });
    }
    // Posts a status word and waits until the thread has read it and asked again.
    void Post(uint8_t originator, uint8_t id)
    {
        // Counting reads before posting, then waiting for a newer read and a pending request,
        // means the thread has handled this word and re-armed before Post returns. The journal is
        // then complete when the test checks it.
        const size_t before = Reads();
        m_device->PostIn(0x83, {originator, id});
        EXPECT_TRUE(WaitFor([&] { return Reads() > before && m_bus->PendingCount() > 0; }));
    }
    // Counts the bulk or interrupt transfers in the device log, which here are the status reads.
    size_t Reads()
    {
        size_t n = 0;
        for (const auto& entry : m_device->Log()) {
            n += entry.What == sim::RequestLogEntry::Kind::BulkOrInterrupt ? 1 : 0;
        }
        return n;
    }
    // The tests treat a pipe index other than NO_INTERRUPT_PIPE as a running status thread.
    bool ThreadRunning() { return m_function->InterruptPipeIndex() != NO_INTERRUPT_PIPE; }

    TestUnit* m_terminal = nullptr;
    TestEndpoint* m_endpoint = nullptr;
};

TEST_F(Uac1StatusThreadTest, StatusWordsOfAudioControlEntitiesReachTheirUnits)
{
    ASSERT_EQ(InitWithUnits(), STATUS_SUCCESS);
    Messages messages;
    PVOID registration = nullptr;
    ASSERT_EQ(m_function->RegisterCallback(Messages::Record, &messages, &registration), STATUS_SUCCESS);
    // Counting live threads before StartDevice shows that starting creates exactly one thread.
    const size_t threads = platform::ThreadLiveCount();
    TheJournal().Clear();
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    EXPECT_EQ(platform::ThreadLiveCount(), threads + 1);
    // Pipe 0 is the interrupt pipe the thread reads.
    EXPECT_EQ(m_function->InterruptPipeIndex(), 0);
    // The initial pass: each unit id once, ascending; the unit built first answers for id 5.
    ASSERT_TRUE(WaitFor([&] { return Lines("unit").size() == 3 && m_bus->PendingCount() > 0; }));
    EXPECT_EQ(Lines("unit"), (Strings{"unit 3", "unit 5", "unit 9"}));
    EXPECT_EQ(Lines("refresh"), (Strings{"refresh 11", "refresh 10"}));  // the unit's entities, newest first
    EXPECT_EQ(Lines("register"), (Strings{"register SPKOut00 on"}));
    // Only entity 10 produces a message, since entity 11's refresh failed.
    EXPECT_EQ(messages.Seen(), (std::vector<ULONG>{10}));

    TheJournal().Clear();
    Post(0x01, 5);  // an interface or endpoint originator: not an AudioControl entity
    Post(0x02, 3);
    EXPECT_EQ(Journal(), Strings{});
    Post(0x80, 5);  // the interrupt-pending bit leaves the originator type 0
    EXPECT_EQ(Journal(), (Strings{"unit 5", "refresh 11", "refresh 10"}));
    // The refresh order matches the initial pass, and entity 10's message arrives a second time.
    EXPECT_EQ(messages.Seen(), (std::vector<ULONG>{10, 10}));

    // A terminal re-evaluates the endpoints: the wave filter goes with the jack and comes back.
    TheJournal().Clear();
    // Marking the endpoint absent before the terminal word makes the pass unregister its wave
    // filter ("off"). Restoring presence before the next word registers it again ("on").
    m_endpoint->Present = false;
    Post(0x00, 3);
    m_endpoint->Present = true;
    Post(0x00, 3);
    Post(0x00, 42);  // no such unit
    EXPECT_EQ(Journal(), (Strings{"unit 3", "register SPKOut00 off", "unit 3", "register SPKOut00 on"}));
    // After re-registration, the endpoint's adapter is the function's HAL.
    EXPECT_EQ(m_endpoint->Adapter, static_cast<PUNKNOWN>(m_function->Hal()));

    // A unit whose handler declines refreshes nothing.
    TheJournal().Clear();
    UsbAudioUnit* unit = nullptr;
    ASSERT_EQ(m_function->FindUnit(5, &unit), STATUS_SUCCESS);
    // When the unit's handler fails, the refresh step is skipped, so only the unit line is
    // journaled.
    static_cast<TestUnit*>(unit)->HandleStatus = STATUS_UNSUCCESSFUL;
    Post(0x00, 5);
    EXPECT_EQ(Journal(), (Strings{"unit 5"}));

    // Stop must end the thread and cancel the pending read. The live-thread count is awaited
    // because the thread may exit after StopDevice returns.
    EXPECT_EQ(StopDevice(), STATUS_SUCCESS);
    EXPECT_FALSE(ThreadRunning());
    EXPECT_TRUE(WaitFor([&] { return platform::ThreadLiveCount() == threads; }));
    EXPECT_EQ(m_bus->PendingCount(), 0u);
    // The callback registration outlives the thread and is removed only after the stop.
    m_function->UnregisterCallback(registration);
}

TEST_F(Uac1StatusThreadTest, NoThreadWithoutATwoByteInterruptPipe)
{
    // Packet sizes 0, 8 and 1 all let StartDevice succeed without creating a thread; only the
    // two-byte pipe of the other tests gets one.
    for (uint16_t packet : {0, 8, 1}) {
        SCOPED_TRACE(packet);
        ASSERT_EQ(InitWithUnits(packet), STATUS_SUCCESS);
        const size_t threads = platform::ThreadLiveCount();
        EXPECT_EQ(StartDevice(), STATUS_SUCCESS);
        EXPECT_EQ(platform::ThreadLiveCount(), threads);
        EXPECT_FALSE(ThreadRunning());
        EXPECT_EQ(StopDevice(), STATUS_SUCCESS);
        TearDown();
        SetUp();
    }
}

// A failed read does not end the thread: after its pause the read goes out again, and once it
// has stayed out as long, every unit is read once more, as at the start (the words of the meantime
// are lost); the words after it reach their units.
TEST_F(Uac1StatusThreadTest, AFailedReadIsSentAgainAndEveryUnitIsReadOnceAfterIt)
{
    ASSERT_EQ(InitWithUnits(), STATUS_SUCCESS);
    const size_t threads = platform::ThreadLiveCount();
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Lines("unit").size() == 3 && m_bus->PendingCount() > 0; }));
    TheJournal().Clear();
    const size_t reads = Reads();
    // Fails one transfer on endpoint 0x83 with a not-responding status.
    m_device->FailTransfers(0x83, 1, USBD_STATUS_DEV_NOT_RESPONDING);
    ASSERT_TRUE(WaitFor([&] { return Lines("unit").size() == 3; }));
    // Running 100 ms of platform time lets the pause and the re-sent read pass, so the counts
    // below are settled.
    platform::RunFor(std::chrono::milliseconds(100));
    EXPECT_EQ(Lines("unit"), (Strings{"unit 3", "unit 5", "unit 9"}));
    EXPECT_EQ(Reads(), reads + 1);  // the failed one; the next waits for data
    // Exactly one read is pending, so the failure did not leave a second read out.
    EXPECT_EQ(m_bus->PendingCount(), 1u);
    EXPECT_EQ(platform::ThreadLiveCount(), threads + 1);
    TheJournal().Clear();
    Post(0x00, 5);
    EXPECT_EQ(Journal(), (Strings{"unit 5", "refresh 11", "refresh 10"}));
    EXPECT_EQ(StopDevice(), STATUS_SUCCESS);
    EXPECT_FALSE(ThreadRunning());
    EXPECT_EQ(platform::ThreadLiveCount(), threads);
    EXPECT_EQ(m_bus->PendingCount(), 0u);
}

TEST_F(Uac1StatusThreadTest, AThreadThatCannotBeCreatedLeavesNothingToWaitFor)
{
    ASSERT_EQ(InitWithUnits(), STATUS_SUCCESS);
    // Fails the next thread creation. StartDevice returns that status unchanged.
    platform::ThreadFailNextCreate(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(StartDevice(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(ThreadRunning());
    EXPECT_EQ(StopDevice(), STATUS_SUCCESS);  // returns at once: no thread, no interface copy
    // A later start succeeds, so the failed start left no state that blocks it.
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(ThreadRunning());
}

TEST_F(Uac1StatusThreadTest, TheThreadHoldsOneDeviceReferenceWhateverItReads)
{
    ASSERT_EQ(InitWithUnits(), STATUS_SUCCESS);
    const LONG references = DeviceReferences();
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_bus->PendingCount() > 0; }));
    // The running thread holds one extra device reference.
    EXPECT_EQ(DeviceReferences(), references + 1);
    // Five handled words leave the count unchanged, so handling a word takes no lasting reference.
    for (int i = 0; i < 5; ++i) {
        Post(0x00, 5);
    }
    EXPECT_EQ(DeviceReferences(), references + 1);
    EXPECT_EQ(StopDevice(), STATUS_SUCCESS);
    // StopDevice gives the thread's reference back.
    EXPECT_EQ(DeviceReferences(), references);
}

TEST_F(Uac1StatusThreadTest, StopOnADeviceMarkedGoneCancelsThePendingRead)
{
    ASSERT_EQ(InitWithUnits(), STATUS_SUCCESS);
    const size_t threads = platform::ThreadLiveCount();
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_bus->PendingCount() > 0; }));
    // The abort is refused without reaching the bus; the read would stay pending for ever.
    m_usb->SetPresent(FALSE);
    // Stop still completes, leaving no thread and no pending read.
    EXPECT_EQ(StopDevice(), STATUS_SUCCESS);
    EXPECT_FALSE(ThreadRunning());
    EXPECT_EQ(platform::ThreadLiveCount(), threads);
    EXPECT_EQ(m_bus->PendingCount(), 0u);
}

// ---- power ----

TEST_F(Uac1StatusThreadTest, LowPowerStopsTheThreadAndD0RestoresAndRegistersAgain)
{
    ASSERT_EQ(InitWithUnits(), STATUS_SUCCESS);
    TheJournal().Clear();
    ASSERT_EQ(StartDevice(), STATUS_SUCCESS);
    // Threads are counted after start, so the running status thread is included and D3 must take
    // the count one below.
    const size_t threads = platform::ThreadLiveCount();
    // The read goes out before the initial pass: wait for both, or the pass's lines land below.
    ASSERT_TRUE(WaitFor([&] { return Lines("unit").size() == 3 && m_bus->PendingCount() > 0; }));
    // Clears the journal, then sends one device power state to the function.
    auto power = [&](DEVICE_POWER_STATE state) {
        TheJournal().Clear();
        POWER_STATE p;
        p.DeviceState = state;
        m_function->PowerChangeState(p);
    };
    // D3 powers the endpoint down and stops the status thread.
    power(PowerDeviceD3);
    EXPECT_EQ(Journal(), (Strings{"power SPKOut00 D3"}));
    EXPECT_FALSE(ThreadRunning());
    EXPECT_EQ(platform::ThreadLiveCount(), threads - 1);
    EXPECT_EQ(m_function->GetPowerState(), PowerDeviceD3);

    // A repeated D3 and PowerDeviceMaximum change nothing: the journal stays empty and the state
    // stays D3.
    power(PowerDeviceD3);
    power(PowerDeviceMaximum);
    EXPECT_EQ(Journal(), Strings{});
    EXPECT_EQ(m_function->GetPowerState(), PowerDeviceD3);

    // D0 restores the registers, then entities 10, 11 and 12 in ascending id, and powers the
    // endpoint up. It also starts a new thread, which runs the initial unit pass again.
    power(PowerDeviceD0);
    ASSERT_TRUE(WaitFor([&] { return Lines("unit").size() == 3; }));
    EXPECT_EQ(Lines("restore"), (Strings{"restore registers", "restore 10", "restore 11", "restore 12"}));
    EXPECT_EQ(Lines("power"), (Strings{"power SPKOut00 D0"}));
    EXPECT_TRUE(ThreadRunning());
    EXPECT_EQ(platform::ThreadLiveCount(), threads);
    EXPECT_EQ(StopDevice(), STATUS_SUCCESS);
}

// ---- renamed endpoints ----

struct EndpointRow {
    ULONG Kind;  // the kind the endpoint reports now
    bool Capture;
    const char16_t* Name;
    // Starting value of the Changed flag on the endpoint's multi-output terminal.
    bool Changed;
    // What unregistering this endpoint returns.
    NTSTATUS UnregisterStatus = STATUS_SUCCESS;
};

class Uac1RenameTest : public kvxtest::Uac1FunctionFixture {
protected:
    NTSTATUS InitWith(const std::vector<EndpointRow>& rows)
    {
        PlugDevice(kvxtest::FunctionDevice());
        // The fixture object persists across TearDown and SetUp in the table loop, so the pointers
        // of the previous case must be dropped.
        m_endpoints.clear();
        m_terminals.clear();
        return InitDevice({}, [&, rows](TestFunction* f) {
            for (const EndpointRow& row : rows) {
                TestEndpoint* endpoint = AddEndpoint(f, row.Kind, row.Capture, row.Name);
                endpoint->UnregisterStatus = row.UnregisterStatus;
                // Each endpoint gets its own multi-output terminal. Its entity id is the
                // function's entity count at that moment, so the ids are distinct.
                TestEntity* terminal = AddEntity(f, nullptr, f->GetEntityCount(), ENTITY_MULTI_OUTPUT_TERMINAL);
                terminal->Changed = row.Changed ? 1 : 0;
                endpoint->AddEntity(terminal);
                m_endpoints.push_back(endpoint);
                m_terminals.push_back(terminal);
            }
            return STATUS_SUCCESS;
        });
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (TestEndpoint* endpoint : m_endpoints) {
            names.push_back(endpoint->Name());
        }
        return names;
    }

    std::vector<TestEndpoint*> m_endpoints;
    std::vector<TestEntity*> m_terminals;
};

TEST_F(Uac1RenameTest, ASwitchedEndpointTakesTheNameOfItsNewKindAndNoOtherEndpointsName)
{
    // RenderHeadphones and CaptureLine preset the extension's name counters. With counter 1 and
    // HPOut00 taken, the switched endpoint becomes HPOut01. With HPOut01 and HPOut03 taken and
    // counter 2, it takes HPOut00. A capture line endpoint with capture counter 3 becomes
    // LineIn02, ignoring render counter 5. No endpoints fails. A failed unregistration returns its
    // status and leaves the second endpoint untouched.
    struct Case {
        const char* Name;
        std::vector<EndpointRow> Endpoints;
        UCHAR RenderHeadphones, CaptureLine;  // the start-up counters
        NTSTATUS Status;
        Strings Names;
        Strings Journal;
    } cases[] = {
        {"a kind no endpoint had at start", {{ENDPOINT_KIND_HEADPHONES, false, u"SPKOut00", true}}, 0, 0,
         STATUS_SUCCESS, {"HPOut00"}, {"unregister SPKOut00", "register HPOut00 on"}},
        {"the one endpoint of that kind switched back", {{ENDPOINT_KIND_HEADPHONES, false, u"SPKOut00", true}}, 1, 0,
         STATUS_SUCCESS, {"HPOut00"}, {"unregister SPKOut00", "register HPOut00 on"}},
        {"another endpoint carries the number", {{ENDPOINT_KIND_HEADPHONES, false, u"HPOut00", false},
                                                  {ENDPOINT_KIND_HEADPHONES, false, u"SPKOut00", true}},
         1, 0, STATUS_SUCCESS, {"HPOut00", "HPOut01"}, {"unregister SPKOut00", "register HPOut01 on"}},
        {"the smallest free number", {{ENDPOINT_KIND_HEADPHONES, false, u"HPOut01", false},
                                      {ENDPOINT_KIND_HEADPHONES, false, u"SPKOut00", true},
                                      {ENDPOINT_KIND_HEADPHONES, false, u"HPOut03", false}},
         2, 0, STATUS_SUCCESS, {"HPOut01", "HPOut00", "HPOut03"}, {"unregister SPKOut00", "register HPOut00 on"}},
        {"capture counts its own kinds", {{ENDPOINT_KIND_LINE, true, u"MicIn00", true}}, 5, 3, STATUS_SUCCESS,
         {"LineIn02"}, {"unregister MicIn00", "register LineIn02 on"}},
        {"nothing changed", {{ENDPOINT_KIND_HEADPHONES, false, u"SPKOut00", false}}, 0, 0, STATUS_SUCCESS,
         {"SPKOut00"}, {}},
        {"no endpoints", {}, 0, 0, STATUS_UNSUCCESSFUL, {}, {}},
        {"a failed unregistration ends the pass",
         {{ENDPOINT_KIND_HEADPHONES, false, u"SPKOut00", true, STATUS_INVALID_DEVICE_STATE},
          {ENDPOINT_KIND_HEADPHONES, false, u"SPKOut01", true}},
         0, 0, STATUS_INVALID_DEVICE_STATE, {"SPKOut00", "SPKOut01"}, {"unregister SPKOut00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(InitWith(c.Endpoints), STATUS_SUCCESS);
        // Set after InitWith so these values replace whatever start-up left in the counters.
        Extension()->RenderNameCounters[ENDPOINT_KIND_HEADPHONES] = c.RenderHeadphones;
        Extension()->CaptureNameCounters[ENDPOINT_KIND_LINE] = c.CaptureLine;
        TheJournal().Clear();
        EXPECT_EQ(m_function->ReRegisterEndpoints(0), c.Status);
        EXPECT_EQ(Names(), c.Names);
        EXPECT_EQ(Journal(), c.Journal);
        TearDown();
        SetUp();
    }
}

// The status thread's endpoint pass and a re-registration from the topology run on two threads;
// neither may find an endpoint's wave subdevice half handled by the other.
struct StressContext {
    TestFunction* Function;
    TestEntity* Terminal;
    int Rounds;
    // True for the thread that flags the terminal and re-registers, false for the one feeding
    // status changes for unit 3.
    bool Rename;
};

// Runs Rounds iterations of one side of the race, then ends the thread through
// PsTerminateSystemThread.
VOID StressThread(PVOID context)
{
    auto* c = static_cast<StressContext*>(context);
    for (int i = 0; i < c->Rounds; ++i) {
        if (c->Rename) {
            c->Terminal->Changed = 1;
            c->Function->ReRegisterEndpoints(0);
        } else {
            // Unit 3 is the terminal unit, whose status change makes the function re-evaluate the
            // endpoints.
            c->Function->OnStatusChange(3);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(Uac1RenameTest, TheStatusPassAndARenameNeverOverlapOnAnEndpoint)
{
    TestEndpoint* endpoint = nullptr;
    TestEntity* terminal = nullptr;
    PlugDevice(kvxtest::FunctionDevice());
    ASSERT_EQ(InitDevice(
                  [&](TestFunction* f) {
                      AddUnit(f, 3, 3);
                      return STATUS_SUCCESS;
                  },
                  [&](TestFunction* f) {
                      endpoint = AddEndpoint(f, ENDPOINT_KIND_HEADPHONES, false, u"HPOut00");
                      terminal = AddEntity(f, nullptr, 0, ENTITY_MULTI_OUTPUT_TERMINAL);
                      endpoint->AddEntity(terminal);
                      return STATUS_SUCCESS;
                  }),
              STATUS_SUCCESS);
    // Both threads run 200 rounds against the same endpoint and terminal.
    StressContext contexts[2] = {{m_function, terminal, 200, true}, {m_function, terminal, 200, false}};
    PVOID threads[2] = {};
    for (int i = 0; i < 2; ++i) {
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StressThread, &contexts[i]),
                  STATUS_SUCCESS);
        // Each thread object is referenced before its handle is closed, so it can still be waited
        // on and is released after the wait.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &threads[i], nullptr),
                  STATUS_SUCCESS);
        ZwClose(handle);
    }
    EXPECT_EQ(KeWaitForMultipleObjects(2, threads, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_SUCCESS);
    for (PVOID thread : threads) {
        ObDereferenceObject(thread);
    }
    // MostInside of 1 shows that no two passes were ever inside the endpoint at once. A single
    // registration, the unchanged name and 200 unregistrations, one per rename round, show that
    // each rename completed and ended back at HPOut00.
    EXPECT_EQ(endpoint->MostInside.load(), 1);
    EXPECT_EQ(endpoint->Registered, 1);
    EXPECT_EQ(endpoint->Name(), "HPOut00");
    EXPECT_EQ(Lines("unregister").size(), 200u);
}

}  // namespace
