/*
 * Tests USB terminal, selector, mixer, clock and processing entities against a fake unit.
 * TestRoutingUnit answers the terminal, selector, clock and on/off interfaces from public fields,
 * and it records each kind switch it is asked for. Its WhileReadingJacks and WhileSelecting hooks
 * let a test act at the moment an entity calls into the unit, for example to start a racing query
 * or a surprise removal. Entities are created through the fixture's feature unit, but they read
 * the routing unit (id 7). The tests check what each entity reports, what it writes to the
 * settings key under "UnitNN_" (NN is the entity's id), and which change messages and endpoint
 * re-registrations it causes on the owner.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "platform/nt/Clock.h"
#include "tests/platform/nt/SystemThreadHelper.h"
#include "tests/support/HeldWake.h"
#include "tests/topology/UsbUnitFixture.h"
#include "topology/TerminalBase.h"
#include "topology/UsbClockDspEntities.h"
#include "topology/UsbLevelEntities.h"
#include "topology/UsbSelectorEntities.h"
#include "topology/UsbTerminalEntities.h"

namespace {

using kvxtest::TEST_UNIT_TAG;

// A unit that answers the terminal, selector and clock interfaces from fields the test sets, and
// counts what it was asked to do.
class TestRoutingUnit : public TerminalUnit,
                        public ISelectorControl,
                        public IClockControl,
                        public IOnOffControl {
public:
    DECLARE_UNKNOWN_BASE()

    TestRoutingUnit(PUNKNOWN outer, ULONG id) : TerminalUnit(outer, id) {}

    // ITerminalControl
    NTSTATUS GetKind(PULONG kind) override
    {
        *kind = Active;
        // Writes Active even when KindStatus is a failure, so a test can make a kind read fail
        // without touching the kinds; the input terminal test uses this to fail Refresh.
        return KindStatus;
    }
    NTSTATUS GetKindCount(PULONG count) override
    {
        *count = static_cast<ULONG>(Kinds.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetKinds(PULONG kinds) override
    {
        // Copies every entry of Kinds, so the caller's buffer must hold as many entries as
        // GetKindCount reported.
        std::copy(Kinds.begin(), Kinds.end(), kinds);
        return STATUS_SUCCESS;
    }
    NTSTATUS SelectKind(ULONG kind) override
    {
        // The hook runs before anything is recorded, so a test acts while the entity is inside its
        // switch.
        if (WhileSelecting) {
            WhileSelecting();
        }
        // Every attempt is recorded, including failed ones and rollbacks; only a successful status
        // moves Active. This is why a failed switch from 3 to 2 shows up as {3, 2, 3}.
        Selected.push_back(kind);
        if (NT_SUCCESS(SelectStatus)) {
            Active = kind;
        }
        return SelectStatus;
    }
    NTSTATUS GetJackCount(PULONG count, ULONG output) override
    {
        *count = output < Jacks.size() ? static_cast<ULONG>(Jacks[output].size()) : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetJackDescriptions(ULONG bytes, JackRecord* records, ULONG output) override
    {
        // Runs before the copy, so a test can hold Refresh in the middle of reading the records.
        if (WhileReadingJacks) {
            WhileReadingJacks();
        }
        // Copies at most `bytes`, so a short buffer receives only the leading records.
        std::memcpy(records, Jacks[output].data(), std::min<size_t>(bytes, Jacks[output].size() * sizeof(JackRecord)));
        return STATUS_SUCCESS;
    }
    NTSTATUS GetTerminalInfo(UCHAR*) override { return STATUS_NOT_IMPLEMENTED; }
    // A kind counts as settled only while it is active and not Owed; setting Owed makes a repeated
    // SelectKind of the same kind reach the unit again.
    bool ChoiceSettledOn(ULONG kind) override { return kind == Active && !Owed; }

    // ISelectorControl
    NTSTATUS GetSelected(PULONG input) override
    {
        *input = Input;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetSelected(ULONG input) override
    {
        // Shares SelectStatus with SelectKind; on failure Input keeps its old value.
        if (!NT_SUCCESS(SelectStatus)) {
            return SelectStatus;
        }
        Input = input;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetInputCount(PULONG count) override
    {
        *count = Inputs;
        return STATUS_SUCCESS;
    }
    NTSTATUS AddBranchControl(ISelectorBranchControl*) override { return STATUS_NOT_IMPLEMENTED; }

    // IClockControl
    NTSTATUS GetRates(PULONG count, PULONG rates) override
    {
        *count = static_cast<ULONG>(Rates.size());
        std::copy(Rates.begin(), Rates.end(), rates);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetRateCount(PULONG count) override
    {
        *count = static_cast<ULONG>(Rates.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS SetRate(ULONG rate) override
    {
        // Accepts only rates listed in Rates: 48000 passes and 96000 is refused. The rate is not
        // kept here, so a later 48000 read from the clock entity has to come from the entity.
        if (std::find(Rates.begin(), Rates.end(), rate) == Rates.end()) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetRate(PULONG rate) override
    {
        *rate = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS IsClockValid(PBOOLEAN valid) override
    {
        *valid = FALSE;
        return STATUS_SUCCESS;
    }
    NTSTATUS Init(LONG, const ULONG*) override { return STATUS_SUCCESS; }

    // IOnOffControl, answered only while OnOffAnswered
    NTSTATUS GetOnOff(ULONG, ULONG, PUCHAR value) override
    {
        *value = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetOnOff(ULONG, ULONG, UCHAR) override { return STATUS_SUCCESS; }
    NTSTATUS ChannelCount(ULONG, PULONG count) override
    {
        *count = 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS Init(IAudioHal*) override { return STATUS_SUCCESS; }
    // Read only by NonDelegatingQueryInterface; when false, the on/off interface query fails with
    // STATUS_NOT_SUPPORTED.
    bool OnOffAnswered = true;

    // Two kinds by default; an output terminal for output 1 takes the kind at index 1, which is 3.
    std::vector<ULONG> Kinds{2, 3};
    ULONG Active = 2;
    NTSTATUS KindStatus = STATUS_SUCCESS;
    NTSTATUS SelectStatus = STATUS_SUCCESS;
    bool Owed = false;  // the active kind has not reached the device
    std::vector<ULONG> Selected;
    // One inner vector per output, indexed by the output number; both start empty.
    std::vector<std::vector<JackRecord>> Jacks{{}, {}};
    std::function<void()> WhileReadingJacks;  // runs as the unit's records are read
    std::function<void()> WhileSelecting;     // runs as the unit is told to switch
    // With three inputs and input 2 selected, a selector entity with nothing stored starts on 2.
    ULONG Inputs = 3;
    ULONG Input = 2;
    std::vector<ULONG> Rates{44100, 48000};
};

NTSTATUS TestRoutingUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    // The base interfaces are tried first. A success, or a null out pointer, ends the lookup
    // there.
    NTSTATUS status = TopologyNode::NonDelegatingQueryInterface(iid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUID(iid, IID_ITerminalControl)) {
        // Each static_cast picks the matching base subobject, so every interface gets its own
        // pointer under multiple inheritance.
        return ReturnInterface(static_cast<ITerminalControl*>(this), ppvObject);
    }
    if (IsEqualGUID(iid, IID_ISelectorControl)) {
        return ReturnInterface(static_cast<ISelectorControl*>(this), ppvObject);
    }
    if (IsEqualGUID(iid, IID_IClockControl)) {
        return ReturnInterface(static_cast<IClockControl*>(this), ppvObject);
    }
    if (IsEqualGUID(iid, IID_IOnOffControl)) {
        if (!OnOffAnswered) {
            *ppvObject = nullptr;
            return STATUS_NOT_SUPPORTED;
        }
        return ReturnInterface(static_cast<IOnOffControl*>(this), ppvObject);
    }
    // An interface this unit does not know gives STATUS_INVALID_PARAMETER rather than a
    // not-supported status.
    return STATUS_INVALID_PARAMETER;
}

class UsbTerminalEntityTest : public kvxtest::UsbUnitFixture {
protected:
    void SetUp() override
    {
        UsbUnitFixture::SetUp();
        NewUnit();  // the entities are listed by the feature unit; they query the routing unit
        // Id 7 is the unit id that the multi-output test expects the owner to re-register.
        m_routing = new (NonPagedPoolNx, TEST_UNIT_TAG) TestRoutingUnit(nullptr, 7);
        // Holds one reference for the test's lifetime; TearDown drops it.
        m_routing->GetNonDelegatingUnknown()->AddRef();
        static const UCHAR descriptor[] = {9, 0x24, 0x03, 7, 1, 3, 1, 5, 0};
        // SetUp stops every test in this suite if this descriptor is refused with the owner's HAL.
        ASSERT_EQ(m_routing->SetDescriptor(descriptor, m_owner->Hal()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The routing unit is released before the base TearDown releases the feature unit and the
        // owner and stops the harness.
        m_routing->GetNonDelegatingUnknown()->Release();
        UsbUnitFixture::TearDown();
    }
    static JackRecord Jack(ULONG color)
    {
        // Only the color and the connected flag are set; the color tells which records were
        // copied.
        JackRecord j = {};
        j.Color = color;
        j.IsConnected = 1;
        return j;
    }
    UsbMultiOutputTerminalEntity* MultiOutput()
    {
        // The entity's id follows the owner's current entity count, so NextIdIs decides which
        // "UnitNN_" name it stores under.
        return Make<UsbMultiOutputTerminalEntity>([&](UsbMultiOutputTerminalEntity* e) {
            return SetupMultiOutputTerminalEntity(e, m_routing, m_fdo, m_owner->Hal());
        });
    }
    UsbSelectorEntity* Selector()
    {
        return Make<UsbSelectorEntity>([&](UsbSelectorEntity* e) { return SetupSelectorEntity(e, m_routing, m_fdo); });
    }
    ULONG Selected(UsbSelectorEntity* e)
    {
        ULONG input = 0;
        // EXPECT rather than ASSERT, so a failed read is reported and the test goes on with 0.
        EXPECT_EQ(e->GetSelected(&input), STATUS_SUCCESS);
        return input;
    }

    TestRoutingUnit* m_routing = nullptr;
    // The terminal set-ups take this structure; GetTerminalInfo is compared with it byte for byte
    // over 32 bytes.
    AudioCapabilities m_caps = {0x11, {}, 0x22, {}, 0x33, {}};
};

TEST_F(UsbTerminalEntityTest, OutputTerminalTakesItsOutputsKindAndFollowsItsJacks)
{
    // Output 0 has one jack and output 1 has none; the entity below is built for output 1.
    m_routing->Jacks = {{Jack(1)}, {}};
    auto* out = Make<UsbOutputTerminalEntity>(
        [&](UsbOutputTerminalEntity* e) { return SetupOutputTerminalEntity(e, m_routing, &m_caps); }, 1UL);
    ASSERT_NE(out, nullptr);
    ULONG kind = 0, count = 9;
    out->GetKind(&kind);
    out->GetKindCount(&count);
    // The single kind is the unit's kind for output 1, Kinds[1] = 3, so the kind count is 1.
    EXPECT_EQ(kind, 3u);  // output 1's kind
    EXPECT_EQ(count, 1u);
    UCHAR info[32];
    ASSERT_EQ(out->GetTerminalInfo(info), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(info, &m_caps, 32), 0);
    // The entity's jack index 0 stands for its own output, which is unit output 1, so the jack on
    // output 0 is not seen.
    out->GetJackCount(&count, 0);
    EXPECT_EQ(count, 0u);

    // Its output gains two jacks: new records, filled.
    m_routing->Jacks[1] = {Jack(5), Jack(6)};
    EXPECT_EQ(out->Refresh(), STATUS_SUCCESS);
    out->GetJackCount(&count, 0);
    ASSERT_EQ(count, 2u);
    JackRecord records[2] = {};
    ASSERT_EQ(out->GetJackDescriptions(sizeof records, records, 0), STATUS_SUCCESS);
    EXPECT_EQ(records[1].Color, 6u);
    // And loses them again.
    m_routing->Jacks[1].clear();
    EXPECT_EQ(out->Refresh(), STATUS_SUCCESS);
    out->GetJackCount(&count, 0);
    EXPECT_EQ(count, 0u);

    // Kind counts outside 1..5 fail the set-up.
    m_routing->Kinds = {};
    UsbOutputTerminalEntity* none = nullptr;
    // The entity number is taken from the owner's count and passed by pointer, as Make does.
    ULONG next = m_owner->GetEntityCount();
    EXPECT_EQ(m_unit->Create<UsbOutputTerminalEntity>(
                  m_owner->Hal(), &next,
                  [&](UsbOutputTerminalEntity* e) { return SetupOutputTerminalEntity(e, m_routing, &m_caps); }, &none,
                  0UL),
              STATUS_INSUFFICIENT_RESOURCES);
    // One kind with output index 4 is refused with STATUS_INVALID_PARAMETER.
    m_routing->Kinds = {2};
    EXPECT_EQ(m_unit->Create<UsbOutputTerminalEntity>(
                  m_owner->Hal(), &next,
                  [&](UsbOutputTerminalEntity* e) { return SetupOutputTerminalEntity(e, m_routing, &m_caps); }, &none,
                  4UL),
              STATUS_INVALID_PARAMETER);
}

// A jack query while Refresh replaces the records waits for the new ones, whole: it never reads
// records freed or not yet filled.
TEST_F(UsbTerminalEntityTest, AJackQueryDuringRefreshReadsTheRecordsWhole)
{
    m_routing->Jacks = {{Jack(1)}, {}};
    auto* out = Make<UsbOutputTerminalEntity>(
        [&](UsbOutputTerminalEntity* e) { return SetupOutputTerminalEntity(e, m_routing, &m_caps); }, 0UL);
    ASSERT_NE(out, nullptr);
    m_routing->Jacks[0] = {Jack(5), Jack(6)};
    ULONG count = 0;
    JackRecord seen[2] = {};
    std::unique_ptr<kvxtest::SystemThread> query;
    // Only the first read starts the query thread; any later call of the hook returns at once.
    m_routing->WhileReadingJacks = [&] {
        if (query != nullptr) {
            return;
        }
        query = std::make_unique<kvxtest::SystemThread>([&] {
            out->GetJackCount(&count, 0);
            out->GetJackDescriptions(sizeof seen, seen, 0);
        });
        // The 20 ms pause keeps Refresh inside its read while the query thread runs, so the query
        // must wait for the finished records.
        LARGE_INTEGER pause = kvxtest::RelativeMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    };
    EXPECT_EQ(out->Refresh(), STATUS_SUCCESS);
    // Joined only after Refresh returns; the query must have seen two jacks with colors 5 and 6,
    // and never the old single record.
    query->Join();
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(seen[0].Color, 5u);
    EXPECT_EQ(seen[1].Color, 6u);
}

TEST_F(UsbTerminalEntityTest, InputTerminalRefreshTakesTheUnitsKindAndJacks)
{
    m_routing->Jacks = {{Jack(1), Jack(2)}};
    m_routing->Active = 3;
    auto* in = Make<UsbInputTerminalEntity>(
        [&](UsbInputTerminalEntity* e) { return SetupInputTerminalEntity(e, m_routing, &m_caps); });
    ASSERT_NE(in, nullptr);
    // An input terminal has no sources.
    EXPECT_EQ(static_cast<TopologyNode*>(in)->GetSourceCount(), 0u);
    ULONG kind = 0, count = 0;
    in->GetKind(&kind);
    EXPECT_EQ(kind, 3u);
    in->GetJackCount(&count, 0);
    EXPECT_EQ(count, 2u);
    m_routing->Active = 2;
    m_routing->Jacks[0] = {Jack(9)};
    // Refresh takes the kind and the jacks again from the unit: kind 2 and one jack.
    EXPECT_EQ(in->Refresh(), STATUS_SUCCESS);
    in->GetKind(&kind);
    in->GetJackCount(&count, 0);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(count, 1u);
    m_routing->KindStatus = STATUS_DEVICE_DATA_ERROR;
    // The unit's kind-read status is what Refresh returns.
    EXPECT_EQ(in->Refresh(), STATUS_DEVICE_DATA_ERROR);
}

TEST_F(UsbTerminalEntityTest, MultiOutputSwitchMovesTheLinksAndKeepsTheKind)
{
    // Filler entities make the multi-output entity id 4 (stored as "Unit04_") and the volume
    // entity id 5.
    NextIdIs(4);
    UsbMultiOutputTerminalEntity* multi = MultiOutput();
    ASSERT_NE(multi, nullptr);
    auto* volume = Make<UsbVolumeEntity>(
        [&](UsbVolumeEntity* e) { return SetupLevelEntity(e, m_unit, kvxtest::SEL_VOLUME, m_fdo); });
    ASSERT_EQ(multi->AddLink(volume), STATUS_SUCCESS);
    std::vector<ULONG> changes;
    PVOID registration = Listen(&changes);

    // The switch selects 3 on the unit, re-registers unit 7, raises the changed flag, hands the
    // kind to the linked volume and stores 3.
    EXPECT_EQ(multi->SelectKind(3), STATUS_SUCCESS);
    EXPECT_EQ(m_routing->Active, 3u);
    EXPECT_EQ(m_owner->ReRegistered, std::vector<ULONG>{7});  // the unit's id
    EXPECT_EQ(multi->GetChangedFlag(), 1u);
    EXPECT_EQ(volume->GetOutputKind(), 3u);
    EXPECT_EQ(changes, std::vector<ULONG>{5});  // the linked volume's change
    EXPECT_EQ(Stored(u"Unit04_"), Long(3));
    // The same kind again does nothing; while the unit owes it to the device, it goes to the unit
    // again and nothing else moves.
    EXPECT_EQ(multi->SelectKind(3), STATUS_SUCCESS);
    // A repeat of the settled kind does not reach the unit.
    EXPECT_EQ(m_routing->Selected.size(), 1u);
    m_routing->Owed = true;
    EXPECT_EQ(multi->SelectKind(3), STATUS_SUCCESS);
    // While Owed is set, the repeat reaches the unit again but re-registers nothing.
    EXPECT_EQ(m_routing->Selected, (std::vector<ULONG>{3, 3}));
    EXPECT_EQ(m_owner->ReRegistered, std::vector<ULONG>{7});
    m_routing->Owed = false;
    // Restores a settled state before the failure case.
    m_routing->Selected = {3};

    // A failed re-registration puts the old kind back on the device.
    m_owner->ReRegisterStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(multi->SelectKind(2), STATUS_DEVICE_BUSY);
    // The entity switches the unit to 2, and when re-registration fails it switches back to 3.
    EXPECT_EQ(m_routing->Selected, (std::vector<ULONG>{3, 2, 3}));
    ULONG kind = 0;
    EXPECT_EQ(multi->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(Stored(u"Unit04_"), Long(3));
    // Unregistered here because the callback writes into the local `changes`.
    m_owner->UnregisterCallback(registration);

    // The device switched by itself: Refresh keeps and follows it, though a client read the unit's
    // new kind through the entity first (the read moves nothing, and takes nothing from the refresh).
    m_owner->ReRegisterStatus = STATUS_SUCCESS;
    m_routing->Active = 2;
    EXPECT_EQ(multi->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, 2u);
    // Reading the kind alone does not move the linked volume.
    EXPECT_EQ(volume->GetOutputKind(), 3u);
    EXPECT_EQ(multi->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(Stored(u"Unit04_"), Long(2));
    EXPECT_EQ(volume->GetOutputKind(), 2u);

    // A kept kind replaces the unit's at set-up; Restore selects it on the device.
    Store(u"Unit06_", Long(3));
    UsbMultiOutputTerminalEntity* kept = MultiOutput();
    ULONG count = 0;
    kept->GetKindCount(&count);
    EXPECT_EQ(count, 2u);
    m_routing->Selected.clear();
    // Restore sends the kept kind, 3, to the unit.
    EXPECT_EQ(kept->Restore(), STATUS_SUCCESS);
    EXPECT_EQ(m_routing->Selected, std::vector<ULONG>{3});
}

// An output switch that a removal meets while the unit switches (the unit does not use what its
// requests come back with) is not kept: it fails with the gate's end status, the old kind is put
// back and nothing is stored. A switch that comes after the removal fails at once.
TEST_F(UsbTerminalEntityTest, AnOutputSwitchThatMeetsARemovalIsNotKept)
{
    NextIdIs(4);
    UsbMultiOutputTerminalEntity* multi = MultiOutput();
    ASSERT_NE(multi, nullptr);
    // Settles on 3 first, so 3 is the kind put back after the failed switch.
    ASSERT_EQ(multi->SelectKind(3), STATUS_SUCCESS);
    std::unique_ptr<kvxtest::SystemThread> removal;
    m_routing->WhileSelecting = [&] {
        // The hook clears itself, so the switch back to 3 does not start a second removal.
        m_routing->WhileSelecting = nullptr;
        removal = std::make_unique<kvxtest::SystemThread>([&] {
            EXPECT_EQ(kvxtest::SurpriseRemoveDeviceObject(m_usb), STATUS_SUCCESS);
        });
        // The removal ends the gate at once, then waits for this switch to leave it.
        EXPECT_TRUE(platform::RunUntil([&] { return !NT_SUCCESS(m_usb->BusGateEndStatus()); }, std::chrono::seconds(2)));
    };
    // The switch returns the gate's end status and not the unit's success.
    EXPECT_EQ(multi->SelectKind(2), STATUS_DEVICE_NOT_CONNECTED);
    removal->Join();
    EXPECT_EQ(m_routing->Selected, (std::vector<ULONG>{3, 2, 3}));
    ULONG kind = 0;
    EXPECT_EQ(multi->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(Stored(u"Unit04_"), Long(3));
    // After the removal, a switch fails at once and stores nothing.
    EXPECT_EQ(multi->SelectKind(2), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Stored(u"Unit04_"), Long(3));
}

TEST_F(UsbTerminalEntityTest, SelectorStartsOnAnInputItHasAndKeepsWhatIsSelected)
{
    struct Case {
        std::optional<LONG> Kept;
        ULONG Expected;
    } cases[] = {{std::nullopt, 2}, {7, 3}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Expected);
        const ULONG id = m_owner->GetEntityCount();
        char name[16];
        // Each case creates a new entity, so its settings name is built from the next id,
        // formatted with two digits.
        std::snprintf(name, sizeof name, "Unit%02u_", id);
        if (c.Kept) {
            Store(std::u16string(name, name + std::strlen(name)), Long(*c.Kept));
        }
        UsbSelectorEntity* selector = Selector();
        ASSERT_NE(selector, nullptr);
        EXPECT_EQ(Selected(selector), c.Expected);
        // There is one source for each of the unit's three inputs.
        EXPECT_EQ(static_cast<TopologyNode*>(selector)->GetSourceCount(), 3u);
    }

    // The fourth selector in this test gets id 3 and so stores under "Unit03_".
    UsbSelectorEntity* selector = Selector();
    // Inputs are numbered 1..3, so 0 and 4 are refused before the unit is asked.
    EXPECT_EQ(selector->SetSelected(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->SetSelected(4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->SetSelected(3), STATUS_SUCCESS);
    EXPECT_EQ(m_routing->Input, 3u);
    EXPECT_EQ(Stored(u"Unit03_"), Long(3));
    m_routing->SelectStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(selector->SetSelected(1), STATUS_DEVICE_BUSY);
    // A refused unit call leaves the entity on its old input, 3.
    EXPECT_EQ(Selected(selector), 3u);
    m_routing->SelectStatus = STATUS_SUCCESS;
    m_routing->Input = 1;
    EXPECT_EQ(selector->Refresh(), STATUS_SUCCESS);
    EXPECT_EQ(Selected(selector), 1u);
    // Refresh follows the unit's input, 1, and leaves the stored 3 in place.
    EXPECT_EQ(Stored(u"Unit03_"), Long(3));  // Refresh writes nothing
}

TEST_F(UsbTerminalEntityTest, MixerTakesOneZeroSourcePerUnitInput)
{
    static const ULONG inputs[] = {1, 2, 3};
    m_routing->SetSources(3, inputs);
    auto* mixer = Make<UsbMixerEntity>([&](UsbMixerEntity* e) { return SetupMixerEntity(e, m_routing); });
    ASSERT_NE(mixer, nullptr);
    // The 9s are overwritten, so the 0 at index 2 comes from the mixer.
    ULONG ids[3] = {9, 9, 9};
    ULONG count = 3;
    mixer->GetSources(&count, ids);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[2], 0u);
}

TEST_F(UsbTerminalEntityTest, ClockTakesTheUnitsRatesAndSetsTheDeviceFirst)
{
    auto* clock = Make<UsbClockEntity>([&](UsbClockEntity* e) { return SetupClockEntity(e, m_routing); });
    ASSERT_NE(clock, nullptr);
    ULONG count = 0, rate = 1;
    clock->GetRateCount(&count);
    clock->GetRate(&rate);
    EXPECT_EQ(count, 2u);
    // Two rates come from Rates; the rate is 0 because the unit's GetRate answers 0.
    EXPECT_EQ(rate, 0u);
    EXPECT_EQ(clock->SetRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(clock->SetRate(96000), STATUS_INVALID_DEVICE_REQUEST);
    clock->GetRate(&rate);
    // 96000 was refused by the unit, so the entity still reports 48000.
    EXPECT_EQ(rate, 48000u);
    BOOLEAN valid = TRUE;
    EXPECT_EQ(clock->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_FALSE(valid);

    m_routing->Rates.clear();
    ULONG next = m_owner->GetEntityCount();
    // With no rates, set-up fails with STATUS_UNSUCCESSFUL and no created pointer is asked for.
    EXPECT_EQ(m_unit->Create<UsbClockEntity>(m_owner->Hal(), &next,
                                             [&](UsbClockEntity* e) { return SetupClockEntity(e, m_routing); }, nullptr),
              STATUS_UNSUCCESSFUL);
}

TEST_F(UsbTerminalEntityTest, ProcessingBlockSendsKeepsAndRaisesItsFlags)
{
    // The processing entity becomes id 2, so it stores under "Unit02_".
    NextIdIs(2);
    // Sets control 0x8B on unit 5, channel 1, on the simulated device before the entity reads it
    // at set-up.
    m_device->SetControl(5, 0x8B, 1, {1, 0, 1, 1, 1});
    auto* dsp = Make<UsbDspEntity>([&](UsbDspEntity* e) { return SetupDspEntity(e, m_unit, 0x8B, m_fdo); });
    ASSERT_NE(dsp, nullptr);
    UCHAR enable = 0;
    EXPECT_EQ(dsp->GetEnable(&enable), STATUS_SUCCESS);
    EXPECT_EQ(enable, 1);
    EXPECT_EQ(dsp->GetEnable(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dsp->ResetPending(), 0);

    EXPECT_EQ(dsp->SetEnable(0), STATUS_SUCCESS);
    EXPECT_EQ(Cur(0x8B, 1), 0);
    // The enable value is sent to the device and kept as a single byte.
    EXPECT_EQ(Stored(u"Unit02_"), std::vector<uint8_t>{0});
    // A successful set raises both the reset-pending and value-changed flags.
    EXPECT_EQ(dsp->ResetPending(), 1);
    EXPECT_EQ(dsp->ValueChanged(), 1);

    // A refused request is the result; the flags are raised all the same, the value stays.
    sim::RequestMatch set;
    set.Request = USB_AUDIO_SET_CUR;
    // Every SET_CUR request now stalls, so the next SetEnable fails and the kept value stays 0.
    m_device->AddFault(set, sim::SimDevice::FaultKind::Stall);
    EXPECT_FALSE(NT_SUCCESS(dsp->SetEnable(1)));
    dsp->GetEnable(&enable);
    EXPECT_EQ(enable, 0);

    m_device->SetControl(5, 0x8B, 1, {1, 0, 1, 1, 1});
    // Refresh reads 1 back from the device and also stores it.
    EXPECT_EQ(dsp->Refresh(), STATUS_SUCCESS);
    dsp->GetEnable(&enable);
    EXPECT_EQ(enable, 1);
    EXPECT_EQ(Stored(u"Unit02_"), std::vector<uint8_t>{1});

    WaveFormatRecord format = {};
    format.Format.nSamplesPerSec = 44100;
    EXPECT_EQ(dsp->SetFormat(&format), STATUS_SUCCESS);
    EXPECT_EQ(dsp->Format().Format.nSamplesPerSec, 44100u);
    PVOID node = nullptr;
    // The processing node is reached through IProcessingEntity; the reference that QueryInterface
    // added is released at once.
    ASSERT_EQ(static_cast<IProcessingEntity*>(dsp)->QueryInterface(IID_IProcessingNode, &node), STATUS_SUCCESS);
    static_cast<IProcessingNode*>(node)->Release();
}

// A unit that no longer gives its on/off control: the query's failure is the result, and the
// processing is still told to look again.
TEST_F(UsbTerminalEntityTest, ProcessingBlockRaisesItsFlagsWhenItsUnitDoesNotAnswer)
{
    NextIdIs(2);
    // Built over the routing unit, whose on/off read answers 0.
    auto* dsp = Make<UsbDspEntity>([&](UsbDspEntity* e) { return SetupDspEntity(e, m_routing, 0x8B, m_fdo); });
    ASSERT_NE(dsp, nullptr);
    ASSERT_EQ(dsp->ResetPending(), 0);
    ASSERT_EQ(dsp->ValueChanged(), 0);
    m_routing->OnOffAnswered = false;
    // The failed on/off query is the result, yet both flags are still raised.
    EXPECT_EQ(dsp->SetEnable(1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(dsp->ResetPending(), 1);
    EXPECT_EQ(dsp->ValueChanged(), 1);
    UCHAR enable = 9;
    EXPECT_EQ(dsp->GetEnable(&enable), STATUS_SUCCESS);
    // GetEnable still succeeds with the 0 read at set-up.
    EXPECT_EQ(enable, 0);
}

}  // namespace
