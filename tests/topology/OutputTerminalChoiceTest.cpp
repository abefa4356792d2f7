// The output an output terminal with several outputs has chosen is kept as every control keeps its
// value, in both class versions: the choice, whether it is owed to the device and the output the
// device reports are read and written under the unit's change lock, which a switch, a restore and
// the status handling take. A read of the device's output never replaces a choice owed to the
// device, and only a select the device took settles it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/io/ProcessHost.h"
#include "platform/nt/Machine.h"
#include "tests/support/HeldWake.h"
#include "tests/topology/Uac1UnitFixture.h"
#include "topology/TerminalBase.h"
#include "topology/Terminals.h"
#include "topology/Uac2Terminals.h"
#include "usb/FunctionThreadGate.h"

namespace output_terminal_choice {
namespace {

using namespace std::chrono_literals;
using kvxtest::Le16;

constexpr uint16_t HEADPHONES = 0x0302;
constexpr uint16_t SPDIF = 0x0605;
constexpr ULONG HEADPHONES_KIND = 2;
constexpr ULONG SPDIF_KIND = 3;

// A class version's output terminal: its output control's requests and its output-change message.
struct Version {
    const char* Name;
    bool Uac2;
    uint8_t Type;          // the request type of the output control's write (its read: | 0x80)
    uint8_t Request;       // the output control's request, read and write
    ULONG Selector;        // the message of an output change
    const char* Read;      // the unit's read of the device's output
};
const Version kVersions[] = {
    {"UAC 1.0", false, 0x41, 0x81, 0, "Uac1TerminalTraits::ReadCurrentOutput"},
    {"UAC 2.0", true, 0x21, 0x01, 0x08, "Uac2TerminalTraits::ReadCurrentOutput"},
};

std::vector<uint8_t> Le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::u16string TwoDigits(ULONG v)
{
    return {static_cast<char16_t>(u'0' + v / 10 % 10), static_cast<char16_t>(u'0' + v % 10)};
}

class OutputTerminalChoiceTest : public kvxtest::Uac2UnitFixture {
protected:
    // An output terminal `id` of type speaker whose device lists headphones and S/PDIF, each with
    // one jack, and plays through the headphones, which are the chosen output.
    TerminalUnit* Make(const Version& v, uint8_t id)
    {
        Store(u"UACUnit" + TwoDigits(id), Long(HEADPHONES_KIND));
        const std::vector<uint8_t> jack = [] {
            std::vector<uint8_t> r = {1};
            for (uint32_t word : {0x3u, 0x01014C30u}) {
                const auto b = Le32(word);
                r.insert(r.end(), b.begin(), b.end());
            }
            return r;
        }();
        if (v.Uac2) {
            Answer(0xA1, 0x02, 0x0800, id, {2, 0, 0x02, 0x03, 0, 0, 0, 0, 0x05, 0x06, 0, 0, 0, 0});
            m_device->SetControl(id, 0x08, 0, {HEADPHONES, 0, 0xFFFF, 1, 2});
            Answer(0xA1, 0x01, 0x02FF, id, jack);
            Answer(0xA1, 0x01, 0x0200, id, {2, 1, 0, 0, 0, 0});
            Uac2OutputTerminal* unit = nullptr;
            EXPECT_EQ(Init<Uac2OutputTerminal>({12, 0x24, 0x03, id, 0x01, 0x03, 0, 5, 9, 0x04, 0, 0}, &unit),
                      STATUS_SUCCESS);
            return unit;
        }
        Vendor(0x81, 0x0800, id, Le16(HEADPHONES));
        Vendor(0x86, 0x0800, id, {2, 0, 0x02, 0x03, 0, 0, 0, 0, 0x05, 0x06, 0, 0, 0, 0});
        Vendor(0x81, 0x02FF, id, jack);
        Vendor(0x81, 0x0200, id, {0xAA, 1, 0, 0, 0, 0xBB});
        OutputTerminal* unit = nullptr;
        EXPECT_EQ(Init<OutputTerminal>({9, 0x24, 0x03, id, 0x01, 0x03, 0, 9, 0}, &unit), STATUS_SUCCESS);
        return unit;
    }
    // Make's terminal, its multi-output entity, and the start's restore of the chosen output.
    bool Started(const Version& v, uint8_t id, TerminalUnit** unit, TopologyNode** multi)
    {
        *unit = Make(v, id);
        *multi = *unit != nullptr ? MultiOutput(*unit) : nullptr;
        return *multi != nullptr && NT_SUCCESS((*multi)->Restore()) && KsKind(*multi) == HEADPHONES_KIND &&
               DeviceOutput(v, id) == HEADPHONES;
    }
    uint16_t DeviceOutput(const Version& v, uint8_t id)
    {
        USB_DEFAULT_PIPE_SETUP_PACKET s = {static_cast<UCHAR>(v.Type | 0x80), v.Request, 0x0800,
                                           static_cast<USHORT>(id << 8), 2};
        UCHAR data[2] = {};
        m_device->Control(s, data, 2);
        return static_cast<uint16_t>(data[0] | data[1] << 8);
    }
    // The device switches its output by itself.
    void DeviceSwitches(const Version& v, uint8_t id, uint16_t type)
    {
        USB_DEFAULT_PIPE_SETUP_PACKET s = {v.Type, v.Request, 0x0800, static_cast<USHORT>(id << 8), 2};
        UCHAR data[2] = {static_cast<UCHAR>(type), static_cast<UCHAR>(type >> 8)};
        m_device->Control(s, data, 2);
    }
    // The unit's multi-output entity.
    TopologyNode* MultiOutput(TerminalUnit* unit)
    {
        for (TopologyNode* e : Entities(unit)) {
            if (e->GetType() == ENTITY_MULTI_OUTPUT_TERMINAL) return e;
        }
        return nullptr;
    }
    // The kind KS reads, through the multi-output entity.
    ULONG KsKind(TopologyNode* multi)
    {
        PVOID raw = nullptr;
        EXPECT_EQ(multi->QueryInterface(IID_IMultiOutputTerminal, &raw), STATUS_SUCCESS);
        auto* control = static_cast<IMultiOutputTerminal*>(raw);
        ULONG kind = 0;
        EXPECT_EQ(control->GetKind(&kind), STATUS_SUCCESS);
        control->Release();
        return kind;
    }
    // A switch as KS makes it.
    NTSTATUS Switch(TopologyNode* multi, ULONG kind)
    {
        PVOID raw = nullptr;
        EXPECT_EQ(multi->QueryInterface(IID_IMultiOutputTerminal, &raw), STATUS_SUCCESS);
        auto* control = static_cast<IMultiOutputTerminal*>(raw);
        const NTSTATUS status = control->SelectKind(kind);
        control->Release();
        return status;
    }
    // The kind kept in the registry, by the unit and by the multi-output entity.
    void ExpectStored(TerminalUnit* unit, TopologyNode* multi, ULONG kind)
    {
        EXPECT_EQ(Stored(u"UACUnit" + TwoDigits(unit->GetId())), Long(static_cast<LONG>(kind)));
        EXPECT_EQ(Stored(u"Unit" + TwoDigits(multi->GetId()) + u"_"), Long(static_cast<LONG>(kind)));
    }
    // The device's message of an output change, handled as the status thread handles it: admitted
    // by the device's gate, so that a power-down waits for it.
    NTSTATUS Message(const Version& v, TerminalUnit* unit)
    {
        KEVENT stop;
        KeInitializeEvent(&stop, NotificationEvent, FALSE);
        return SendFromFunctionThread(static_cast<IUsbDevice*>(m_usb), &stop, [&] {
            ULONG id = 0;
            return unit->HandleStatusChange(v.Selector, 0, &id);
        });
    }
    sim::RequestMatch SelectRequest(const Version& v, uint8_t id)
    {
        sim::RequestMatch match;
        match.RequestType = v.Type;
        match.Request = v.Request;
        match.Value = 0x0800;
        match.Index = static_cast<uint16_t>(id << 8);
        return match;
    }
};

// A message of the terminal's own output change is handled, admitted while the gate is open, and
// held as it reads the device's output; a sleep closes the gate and waits for it; a switch to
// S/PDIF comes into the closing gate and is kept, owed to the device. Let go, the read finds the
// headphones the device still plays through: the unit keeps S/PDIF (KS, the registry), and the
// restore selects S/PDIF. After it the device's own switch is followed again.
TEST_F(OutputTerminalChoiceTest, ASwitchKeptAsTheGateClosesOutlivesAReadAdmittedBeforeIt)
{
    uint8_t id = 40;
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.Name);
        ++id;
        platform::MachineTimeBound bound{"the read and the switch across the sleep", 10s};
        TerminalUnit* unit = nullptr;
        TopologyNode* multi = nullptr;
        ASSERT_TRUE(Started(v, id, &unit, &multi));

        const platform::ProcessId statusProcess = platform::ProcessCreate(false);
        platform::HoldInRoutine(v.Read, statusProcess);
        std::atomic<NTSTATUS> handled{STATUS_PENDING};
        platform::ClientThread status("status", [&] {
            platform::ProcessScope scope(statusProcess);
            handled = Message(v, unit);
        });
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        std::atomic<bool> asleep{false};
        platform::ClientThread sleeper("sleep", [&] {
            kvxtest::PowerDeviceObject(m_usb, PowerDeviceD3);
            asleep = true;
        });
        platform::RunFor(100ms);
        EXPECT_FALSE(asleep.load());  // it waits for the read
        std::atomic<NTSTATUS> switched{STATUS_PENDING};
        platform::ClientThread user("switch", [&] { switched = Switch(multi, SPDIF_KIND); });
        platform::RunFor(100ms);
        platform::ReleaseRoutineHold();
        EXPECT_TRUE(platform::RunUntil([&] { return asleep.load() && switched.load() != STATUS_PENDING; }, 2s));
        status.Join();
        sleeper.Join();
        user.Join();
        EXPECT_EQ(handled.load(), STATUS_SUCCESS);
        EXPECT_EQ(switched.load(), STATUS_SUCCESS);
        EXPECT_EQ(DeviceOutput(v, id), HEADPHONES);  // nothing went out asleep
        ULONG kind = 0;
        EXPECT_EQ(static_cast<ITerminalControl*>(unit)->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, SPDIF_KIND);
        EXPECT_EQ(KsKind(multi), SPDIF_KIND);
        ExpectStored(unit, multi, SPDIF_KIND);

        kvxtest::PowerDeviceObject(m_usb, PowerDeviceD0);
        EXPECT_EQ(multi->Restore(), STATUS_SUCCESS);
        EXPECT_EQ(DeviceOutput(v, id), SPDIF);
        EXPECT_EQ(KsKind(multi), SPDIF_KIND);
        // Sent: the device's own switch is followed again.
        DeviceSwitches(v, id, HEADPHONES);
        EXPECT_EQ(Message(v, unit), STATUS_SUCCESS);
        EXPECT_EQ(KsKind(multi), HEADPHONES_KIND);
        ExpectStored(unit, multi, HEADPHONES_KIND);
    }
}

// The multi-output entity's restore (a port reset's, in D0) or its refresh of the device's own
// switch is held as it selects on the unit, after it took the kind to select; a client's switch
// comes meanwhile and is answered. It ends as the switch, on the unit, KS, the registry and the
// device: neither selects on the unit a kind it took before the switch.
TEST_F(OutputTerminalChoiceTest, ASwitchMeetingARestoreOrARefreshAtItsSelectEndsAsTheSwitch)
{
    struct RaceCase {
        const char* Name;
        bool Refresh;  // the device's own switch to S/PDIF, refreshed; else a restore
        ULONG Switch;  // the client's switch meanwhile
    };
    const RaceCase cases[] = {
        {"a restore", false, SPDIF_KIND},
        {"a refresh of the device's own switch", true, HEADPHONES_KIND},
    };
    uint8_t id = 60;
    for (const Version& v : kVersions) {
        for (const RaceCase& c : cases) {
            SCOPED_TRACE(std::string(v.Name) + ", " + c.Name);
            ++id;
            platform::MachineTimeBound bound{"the switch meeting the restore or the refresh", 10s};
            TerminalUnit* unit = nullptr;
            TopologyNode* multi = nullptr;
            ASSERT_TRUE(Started(v, id, &unit, &multi));

            const platform::ProcessId heldProcess = platform::ProcessCreate(false);
            platform::HoldInRoutine("OutputTerminal::SelectKind", heldProcess);
            if (c.Refresh) {
                DeviceSwitches(v, id, SPDIF);
            }
            std::atomic<NTSTATUS> held{STATUS_PENDING};
            platform::ClientThread holder("held", [&] {
                platform::ProcessScope scope(heldProcess);
                held = c.Refresh ? Message(v, unit) : multi->Restore();
            });
            ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
            std::atomic<NTSTATUS> switched{STATUS_PENDING};
            platform::ClientThread user("switch", [&] { switched = Switch(multi, c.Switch); });
            platform::RunFor(100ms);
            platform::ReleaseRoutineHold();
            EXPECT_TRUE(platform::RunUntil(
                [&] { return held.load() != STATUS_PENDING && switched.load() != STATUS_PENDING; }, 2s));
            holder.Join();
            user.Join();
            EXPECT_EQ(held.load(), STATUS_SUCCESS);
            EXPECT_EQ(switched.load(), STATUS_SUCCESS);
            ULONG kind = 0;
            EXPECT_EQ(static_cast<ITerminalControl*>(unit)->GetKind(&kind), STATUS_SUCCESS);
            EXPECT_EQ(kind, c.Switch);
            EXPECT_EQ(KsKind(multi), c.Switch);
            EXPECT_EQ(DeviceOutput(v, id), c.Switch == SPDIF_KIND ? SPDIF : HEADPHONES);
            ExpectStored(unit, multi, c.Switch);
        }
    }
}

// A switch kept asleep whose restore select the device refuses, or never answers, stays owed: the
// device's report of the output it still plays through does not replace it, and the next restore
// sends it.
TEST_F(OutputTerminalChoiceTest, ARestoreSelectTheDeviceRefusedLeavesTheChoiceOwed)
{
    uint8_t id = 50;
    for (const Version& v : kVersions) {
        for (const auto fault : {sim::SimDevice::FaultKind::Stall, sim::SimDevice::FaultKind::Never}) {
            SCOPED_TRACE(std::string(v.Name) + (fault == sim::SimDevice::FaultKind::Stall ? ", stalled" : ", unanswered"));
            ++id;
            platform::MachineTimeBound bound{"the refused restore", 10s};
            TerminalUnit* unit = nullptr;
            TopologyNode* multi = nullptr;
            ASSERT_TRUE(Started(v, id, &unit, &multi));

            kvxtest::PowerDeviceObject(m_usb, PowerDeviceD3);
            EXPECT_EQ(Switch(multi, SPDIF_KIND), STATUS_SUCCESS);
            kvxtest::PowerDeviceObject(m_usb, PowerDeviceD0);
            m_device->AddFault(SelectRequest(v, id), fault);
            multi->Restore();
            EXPECT_EQ(DeviceOutput(v, id), HEADPHONES);
            EXPECT_EQ(Message(v, unit), STATUS_SUCCESS);
            EXPECT_EQ(KsKind(multi), SPDIF_KIND);
            ExpectStored(unit, multi, SPDIF_KIND);

            EXPECT_EQ(multi->Restore(), STATUS_SUCCESS);
            EXPECT_EQ(DeviceOutput(v, id), SPDIF);
            DeviceSwitches(v, id, HEADPHONES);
            EXPECT_EQ(Message(v, unit), STATUS_SUCCESS);
            EXPECT_EQ(KsKind(multi), HEADPHONES_KIND);
        }
    }
}

}  // namespace
}  // namespace output_terminal_choice
