// Control sets through the topology filter across the device's power changes, through the whole
// driver. Every request of the function passes the device's gate: a set outside D0 is kept (its
// value and the registry) and answered with success without reaching the suspended port, a get
// answers from the kept value, and the D0 restore writes it, whether the device keeps its
// controls across a suspend or loses them. The step tests place a sleep, a wake or a removal at
// each step of one set's path with the test bed's routine hold: before the set is admitted, after
// it is admitted and before its request, and after the request (or after it was kept) and before
// the store; and a set that comes while the D0 restore writes the values. A set that races the
// refresh of a change the device made itself, or a port reset's restore in D0, ends as the set,
// on both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/AudioEngine.h"
#include "host/FilterBrowser.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "platform/registry/RegistryHost.h"
#include "platform/portcls/PortClsHost.h"
#include "sim/HidReports.h"
#include "tests/support/HostSession.h"
#include "tests/support/PortResetAtRecovery.h"
#include "topology/EffectEntities.h"
#include "topology/TopologyAutomation.h"

namespace controls_across_power {
namespace {

using namespace std::chrono_literals;

constexpr LONG DB = 65536;           // KS levels: 1/65536 dB
constexpr int64_t WIRE_DB = 256;     // the headsets' volume controls: 1/256 dB
constexpr ULONG MAX_PROBED_CHANNELS = 8;

// A device control by its requests' wIndex and wValue: entity, selector, channel.
using ControlKey = std::tuple<uint8_t, uint8_t, uint8_t>;

bool IsClassSetCur(const sim::RequestLogEntry& e)
{
    return e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0x21 && e.Setup.bRequest == 0x01;
}

// A volume or mute node of the topology filter and the channels it answers for.
struct ControlNode {
    ULONG Node;
    bool Volume;
    ULONG Channels;
};

struct Headset {
    const char* Profile;
    bool LosesControls;
};
const Headset kHeadsets[] = {
    {"uac1-headset.json", false},
    {"uac1-headset.json", true},
    {"uac2-headset.json", false},
    {"uac2-headset.json", true},
};
std::string Name(const Headset& h)
{
    return std::string(h.Profile) + (h.LosesControls ? ", loses its controls in a suspend" : ", keeps its controls");
}

class ControlsAcrossPowerTest : public ::testing::Test {
protected:
    void Start(const Headset& headset, bool selectiveSuspend = false)
    {
        m_session.SetSelectiveSuspend(selectiveSuspend);
        std::string error;
        ASSERT_EQ(m_session.StartProfile(headset.Profile, false, &error), STATUS_SUCCESS) << error;
        m_session.Device().SetLosesControlsOnSuspend(headset.LosesControls);
        m_browser = std::make_unique<host::FilterBrowser>(m_session.Fdo());
        const auto description = m_browser->Describe(u"GlobalTopo");
        ASSERT_TRUE(description.has_value());
        m_topology = m_browser->Open(u"GlobalTopo");
        ASSERT_NE(m_topology, nullptr);
        m_nodes.clear();
        for (ULONG n = 0; n < description->Nodes.size(); ++n) {
            const GUID& type = description->Nodes[n].Type;
            const bool volume = IsEqualGUID(type, KSNODETYPE_VOLUME) != 0;
            if (!volume && !IsEqualGUID(type, KSNODETYPE_MUTE)) continue;
            // The channels that take a set (of the value they hold).
            ControlNode node{n, volume, 0};
            LONG value = 0;
            while (node.Channels < MAX_PROBED_CHANNELS && NT_SUCCESS(Get(node, node.Channels, &value)) &&
                   NT_SUCCESS(Set(node, node.Channels, value))) {
                ++node.Channels;
            }
            m_nodes.push_back(node);
        }
        ASSERT_FALSE(m_nodes.empty());
    }
    // Ends the session; `removed`: the device left already.
    void End(bool removed = false)
    {
        if (m_engine != nullptr) {  // a test that stopped early
            m_engine->Stop();
            m_engine->Wait();
            m_engine.reset();
        }
        if (m_topology != nullptr) {
            EXPECT_EQ(m_browser->Close(m_topology), STATUS_SUCCESS);
        }
        m_topology = nullptr;
        m_browser.reset();
        if (removed) {
            EXPECT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS);
        }
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(m_session.End(&report)) << report;
    }
    void TearDown() override
    {
        if (m_browser != nullptr) End();
    }

    // A node's channel: a volume node's level in dB, a mute node's state (`level` != 0: muted).
    NTSTATUS Set(const ControlNode& node, ULONG channel, LONG level)
    {
        const LONG instance[2] = {static_cast<LONG>(channel), 0};
        if (node.Volume) {
            return m_browser->Set(m_topology, host::KsTarget::Node(node.Node), KSPROPSETID_Audio,
                                  KSPROPERTY_AUDIO_VOLUMELEVEL, LONG{level * DB}, instance, sizeof instance)
                .Status;
        }
        return m_browser->Set(m_topology, host::KsTarget::Node(node.Node), KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                              ULONG{level != 0 ? 1u : 0u}, instance, sizeof instance)
            .Status;
    }
    NTSTATUS Get(const ControlNode& node, ULONG channel, LONG* level)
    {
        const LONG instance[2] = {static_cast<LONG>(channel), 0};
        if (node.Volume) {
            LONG value = 0;
            const NTSTATUS status = m_browser->Get(m_topology, host::KsTarget::Node(node.Node), KSPROPSETID_Audio,
                                                   KSPROPERTY_AUDIO_VOLUMELEVEL, &value, instance, sizeof instance)
                                        .Status;
            *level = value / DB;
            return status;
        }
        ULONG muted = 0;
        const NTSTATUS status = m_browser->Get(m_topology, host::KsTarget::Node(node.Node), KSPROPSETID_Audio,
                                               KSPROPERTY_AUDIO_MUTE, &muted, instance, sizeof instance)
                                    .Status;
        *level = static_cast<LONG>(muted);
        return status;
    }
    // Every channel of every volume node to `db`, of every mute node to `muted`; the failures.
    int SetEvery(LONG db, LONG muted)
    {
        int failed = 0;
        for (const ControlNode& node : m_nodes) {
            for (ULONG c = 0; c < node.Channels; ++c) failed += NT_SUCCESS(Set(node, c, node.Volume ? db : muted)) ? 0 : 1;
        }
        return failed;
    }
    // The channels of every node that KS does not read as `db` (volume) or `muted` (mute).
    int ReadOtherwise(LONG db, LONG muted)
    {
        int other = 0;
        for (const ControlNode& node : m_nodes) {
            for (ULONG c = 0; c < node.Channels; ++c) {
                LONG value = 0;
                other += NT_SUCCESS(Get(node, c, &value)) && value == (node.Volume ? db : muted) ? 0 : 1;
            }
        }
        return other;
    }
    // The device's controls that class SET_CURs from log entry `from` on wrote, by their selector.
    std::map<ControlKey, uint8_t> WrittenControls(size_t from)
    {
        std::map<ControlKey, uint8_t> written;
        const auto log = m_session.Device().Log();
        for (size_t i = from; i < log.size(); ++i) {
            const auto& e = log[i];
            if (!IsClassSetCur(e)) continue;
            const uint8_t selector = static_cast<uint8_t>(e.Setup.wValue >> 8);
            written[{static_cast<uint8_t>(e.Setup.wIndex >> 8), selector, static_cast<uint8_t>(e.Setup.wValue & 0xFF)}] =
                selector;
        }
        return written;
    }
    // The controls among `controls` the device does not hold at `db` (volume, selector 2) or
    // `muted` (mute, selector 1).
    int DeviceOtherwise(const std::map<ControlKey, uint8_t>& controls, LONG db, LONG muted)
    {
        int other = 0;
        for (const auto& [key, selector] : controls) {
            const auto [entity, sel, channel] = key;
            const auto values = m_session.Device().Control(entity, sel, channel);
            const int64_t expected = selector == 2 ? db * WIRE_DB : muted;
            other += values.has_value() && values->Cur == expected ? 0 : 1;
        }
        return other;
    }
    NTSTATUS Power(DEVICE_POWER_STATE state) { return m_session.Pnp().SetPower(m_session.Pdo(), state); }
    // The step test's run of one case (below).
    void PlaceAtStep(const Headset& headset, const struct StepCase& c);
    // A render engine plays a steady pattern (its stream has a recovery to run), and ends.
    void StartRender() { kvxtest::StartSteadyRender(m_session.Fdo(), &m_engine); }
    void StopRender()
    {
        m_engine->Stop();
        EXPECT_EQ(m_engine->Wait(), host::EngineEnd::Stopped) << std::hex << m_engine->Status();
        m_engine.reset();
    }

    kvxtest::HostSession m_session;
    std::unique_ptr<host::FilterBrowser> m_browser;
    PFILE_OBJECT m_topology = nullptr;
    std::vector<ControlNode> m_nodes;
    std::unique_ptr<host::AudioEngine> m_engine;
};

// The headset plays; every volume and mute node is set to -6 dB, unmuted, then in D3 to -9 dB,
// muted: every set succeeds and reads back at once, nothing meets the suspended port, and after
// D0 KS and the device hold -9 dB, muted.
TEST_F(ControlsAcrossPowerTest, EveryVolumeAndMuteSetInD3ReachesTheDeviceAtTheWake)
{
    for (const Headset& headset : kHeadsets) {
        SCOPED_TRACE(Name(headset));
        platform::MachineTimeBound bound{"the sets across the sleep", 10s};
        ASSERT_NO_FATAL_FAILURE(Start(headset));
        platform::usb::UsbBus& bus = m_session.Bus();
        ASSERT_NO_FATAL_FAILURE(StartRender());

        const size_t mark = m_session.Device().Log().size();
        ASSERT_EQ(SetEvery(-6, 0), 0);
        EXPECT_EQ(ReadOtherwise(-6, 0), 0);
        const auto controls = WrittenControls(mark);
        ASSERT_GE(controls.size(), 2u);
        ASSERT_EQ(DeviceOtherwise(controls, -6, 0), 0);

        ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(bus.Suspended());
        EXPECT_EQ(SetEvery(-9, 1), 0);
        EXPECT_EQ(ReadOtherwise(-9, 1), 0);  // a get outside D0 answers from the kept value
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);

        EXPECT_EQ(ReadOtherwise(-9, 1), 0);
        EXPECT_EQ(DeviceOtherwise(controls, -9, 1), 0);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        StopRender();
        End();
    }
}

// Selective suspend: a set on the suspended headset wakes it through the device-control path, and
// goes out on the powered port (after the wake's restore, for a device that lost its controls).
TEST_F(ControlsAcrossPowerTest, ASetInSelectiveSuspendWakesTheDeviceAndGoesOut)
{
    for (const Headset& headset : kHeadsets) {
        SCOPED_TRACE(Name(headset));
        platform::MachineTimeBound bound{"the set in selective suspend", 20s};
        ASSERT_NO_FATAL_FAILURE(Start(headset, true));
        platform::usb::UsbBus& bus = m_session.Bus();
        const ControlNode node = m_nodes.front();
        const size_t mark = m_session.Device().Log().size();
        ASSERT_EQ(Set(node, 0, node.Volume ? -6 : 0), STATUS_SUCCESS);
        const auto control = WrittenControls(mark);
        ASSERT_EQ(control.size(), 1u);
        ASSERT_TRUE(platform::RunUntil([&] { return bus.Suspended(); }, 6s));
        // Once awake it stays so: the hub no longer calls back.
        m_session.Device().SetIdleAnswer(STATUS_PENDING);

        ASSERT_EQ(Set(node, 0, node.Volume ? -9 : 1), STATUS_SUCCESS);
        EXPECT_FALSE(bus.Suspended());
        EXPECT_EQ(DeviceOtherwise(control, -9, 1), 0);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        End();
    }
}

// The device changes a volume and a mute itself and says so; the status thread's refresh has read
// the new value and not yet kept it when a client sets another. The set waits for the refresh and
// goes out after it: KS and the device end with the client's value, not the one the refresh read.
TEST_F(ControlsAcrossPowerTest, ASetRacingTheRefreshOfTheDevicesOwnChangeEndsAsTheSet)
{
    platform::MachineTimeBound bound{"the sets racing the refreshes", 10s};
    ASSERT_NO_FATAL_FAILURE(Start({"uac2-headset.json", false}));
    sim::SimDevice& device = m_session.Device();
    for (const bool volume : {true, false}) {
        SCOPED_TRACE(volume ? "volume" : "mute");
        ControlNode node{};
        for (const ControlNode& n : m_nodes) {
            if (n.Volume == volume) node = n;
        }
        ASSERT_EQ(node.Volume, volume);
        ASSERT_GT(node.Channels, 0u);
        const size_t mark = device.Log().size();
        ASSERT_EQ(Set(node, 0, volume ? -6 : 0), STATUS_SUCCESS);
        const auto control = WrittenControls(mark);
        ASSERT_EQ(control.size(), 1u);
        const auto [entity, selector, channel] = control.begin()->first;
        auto values = device.Control(entity, selector, channel);
        ASSERT_TRUE(values.has_value());
        values->Cur = volume ? -20 * WIRE_DB : 1;
        device.SetControl(entity, selector, channel, *values);

        platform::HoldInRoutine("StoreAndKeep", platform::KERNEL_PROCESS);
        ASSERT_TRUE(device.PostStatus(entity, selector, channel));
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        const platform::ProcessId client = platform::ProcessCreate(false);
        std::atomic<NTSTATUS> set{STATUS_PENDING};
        platform::ClientThread setter("set", [&, client] {
            platform::ProcessScope scope(client);
            set = Set(node, 0, volume ? -9 : 0);
        });
        platform::RunFor(100ms);
        EXPECT_EQ(set.load(), STATUS_PENDING);
        platform::ReleaseRoutineHold();
        EXPECT_TRUE(platform::RunUntil([&] { return set.load() != STATUS_PENDING; }, 2s));
        setter.Join();
        EXPECT_EQ(set.load(), STATUS_SUCCESS);
        LONG level = 1;
        EXPECT_EQ(Get(node, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, volume ? -9 : 0);
        EXPECT_EQ(DeviceOtherwise(control, -9, 0), 0);
    }
    End();
}

// A stream's recovery finds the device off its port once and resets it, and restores the function
// in D0 while sets are admitted. The restore is held as it begins on a control, before the gate
// and the entity's lock: on the first control it writes (a mute), and on the first volume. A
// client sets that control meanwhile and is answered. Released, the restore sends the control's
// stored value as it is now: KS and the device end with the client's value, not the one stored
// before.
TEST_F(ControlsAcrossPowerTest, ASetMeetingAPortResetsRestoreInD0EndsAsTheSet)
{
    struct RaceCase {
        bool Volume;         // the control raced: the restore's first volume, else its first control
        const char* HeldIn;  // where the restore is held, as it begins on that control
    };
    const RaceCase cases[] = {
        {false, "ControlChange::ControlChange"},
        {true, "UsbLevelEntity::RestoreChannel"},
    };
    for (const RaceCase& c : cases) {
        SCOPED_TRACE(c.Volume ? "the first volume" : "the first control");
        platform::MachineTimeBound bound{"the sets meeting the restores", 10s};
        ASSERT_NO_FATAL_FAILURE(Start({"uac2-headset.json", false}));
        sim::SimDevice& device = m_session.Device();
        platform::usb::UsbBus& bus = m_session.Bus();
        ASSERT_NO_FATAL_FAILURE(StartRender());
        // Each node's channel 0 at a known value, and the device control it writes.
        std::map<ControlKey, ControlNode> byControl;
        for (const ControlNode& node : m_nodes) {
            const size_t mark = device.Log().size();
            ASSERT_EQ(Set(node, 0, node.Volume ? -6 : 0), STATUS_SUCCESS);
            const auto control = WrittenControls(mark);
            ASSERT_EQ(control.size(), 1u);
            byControl.emplace(control.begin()->first, node);
        }
        // A first reset shows the order in which the restore writes the controls.
        size_t mark = device.Log().size();
        kvxtest::ResetPortAtTheNextRecovery(device);
        ASSERT_TRUE(platform::RunUntil([&] { return bus.Counters().Resets == 1; }, 2s));
        ASSERT_TRUE(platform::RunUntil([&] { return WrittenControls(mark).size() >= m_nodes.size(); }, 2s));
        platform::RunFor(50ms);
        const auto log = device.Log();
        std::optional<ControlKey> first;
        for (size_t i = mark; i < log.size() && !first; ++i) {
            const auto& e = log[i];
            const ControlKey key{static_cast<uint8_t>(e.Setup.wIndex >> 8), static_cast<uint8_t>(e.Setup.wValue >> 8),
                                 static_cast<uint8_t>(e.Setup.wValue & 0xFF)};
            if (IsClassSetCur(e) && (!c.Volume || (byControl.count(key) != 0 && byControl.at(key).Volume))) {
                first = key;
            }
        }
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(byControl.count(*first), 1u);
        const ControlNode node = byControl.at(*first);
        ASSERT_EQ(node.Volume, c.Volume);
        const std::map<ControlKey, uint8_t> control{{*first, std::get<1>(*first)}};

        platform::HoldInRoutine(c.HeldIn, platform::KERNEL_PROCESS);
        mark = device.Log().size();
        kvxtest::ResetPortAtTheNextRecovery(device);
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        EXPECT_EQ(bus.Counters().Resets, 2u);
        const platform::ProcessId client = platform::ProcessCreate(false);
        std::atomic<NTSTATUS> set{STATUS_PENDING};
        platform::ClientThread setter("set", [&, client] {
            platform::ProcessScope scope(client);
            set = Set(node, 0, node.Volume ? -9 : 1);
        });
        EXPECT_TRUE(platform::RunUntil([&] { return set.load() != STATUS_PENDING; }, 2s));
        platform::ReleaseRoutineHold();
        setter.Join();
        EXPECT_EQ(set.load(), STATUS_SUCCESS);
        ASSERT_TRUE(platform::RunUntil([&] { return WrittenControls(mark).size() >= m_nodes.size(); }, 2s));
        platform::RunFor(50ms);
        LONG level = 0;
        EXPECT_EQ(Get(node, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, node.Volume ? -9 : 1);
        EXPECT_EQ(DeviceOtherwise(control, -9, 1), 0);
        StopRender();
        End();
    }
}

// Where the step test places its event, and what the event is.
enum class Event { Sleep, Wake, Removal, Stop };

struct StepCase {
    const char* Name;
    Event What;
    bool Kept;           // the set is made in D3 (kept unsent), else in D0 (admitted)
    const char* HeldIn;  // the set's step (a routine of the client's set), or null: the wake held
    bool EventWaits;     // the event waits for the held set (a sleep or a wake)
    NTSTATUS Result;     // the set's
};

// Whether the device's "Settings" hold a level of `db` (the test's levels are each set once).
bool SettingsHoldLevel(const std::u16string& key, LONG db)
{
    for (const std::u16string& name : platform::RegistryValueNames(key)) {
        const auto value = platform::RegistryGetValue(key, name);
        LONG level = 0;
        if (value.has_value() && value->Data.size() == sizeof level) {
            std::memcpy(&level, value->Data.data(), sizeof level);
            if (level == db * DB) return true;
        }
    }
    return false;
}

// One volume channel is set from -6 dB to -9 dB while an event comes at a step of its path: before
// the set passes the gate, while it waits for the entity's lock, before its request, and after
// the request before it keeps the value. The set is made in D0 (admitted) or in D3 (kept unsent).
void ControlsAcrossPowerTest::PlaceAtStep(const Headset& headset, const StepCase& c)
{
    // A set or an event stuck at its step ends the run here, with who waits on what.
    platform::MachineTimeBound bound{"the set and the event placed at its step", 10s};
    ASSERT_NO_FATAL_FAILURE(Start(headset));
    platform::usb::UsbBus& bus = m_session.Bus();
    const std::u16string settings = platform::DeviceDriverKeyPath(m_session.Pdo()) + u"\\Settings";
    ControlNode node{};
    for (const ControlNode& n : m_nodes) {
        if (n.Volume) node = n;
    }
    ASSERT_TRUE(node.Volume);
    const size_t mark = m_session.Device().Log().size();
    ASSERT_EQ(Set(node, 0, -6), STATUS_SUCCESS);
    const auto control = WrittenControls(mark);
    ASSERT_EQ(control.size(), 1u);
    const size_t before = m_session.Device().Log().size();
    if (c.Kept) {
        ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    }

    const platform::ProcessId client = platform::ProcessCreate(false);
    std::atomic<NTSTATUS> set{STATUS_PENDING};
    std::atomic<NTSTATUS> event{STATUS_PENDING};
    std::unique_ptr<platform::ClientThread> setter;
    std::unique_ptr<platform::ClientThread> eventer;
    auto startSet = [&] {
        setter = std::make_unique<platform::ClientThread>("set", [&, client] {
            platform::ProcessScope scope(client);
            set = Set(node, 0, -9);
        });
    };
    auto startEvent = [&] {
        eventer = std::make_unique<platform::ClientThread>("event", [&] {
            switch (c.What) {
            case Event::Sleep: event = Power(PowerDeviceD3); break;
            case Event::Wake: event = Power(PowerDeviceD0); break;
            case Event::Removal: event = m_session.Pnp().SurpriseRemove(m_session.Pdo()); break;
            case Event::Stop: event = m_session.Pnp().Stop(m_session.Pdo()); break;
            }
        });
    };
    if (c.HeldIn != nullptr) {
        platform::HoldInRoutine(c.HeldIn, client);
        startSet();
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        startEvent();
        if (c.What == Event::Sleep || c.What == Event::Wake) {
            if (c.EventWaits) {
                platform::RunFor(300ms);
                EXPECT_EQ(event.load(), STATUS_PENDING);
                if (c.What == Event::Sleep) {
                    EXPECT_FALSE(bus.Suspended());
                }
            } else {
                EXPECT_TRUE(platform::RunUntil([&] { return event.load() != STATUS_PENDING; }, 2s));
            }
        } else {
            platform::RunFor(100ms);
        }
        platform::ReleaseRoutineHold();
    } else {
        // The wake is held after its restore wrote the values, before the gate opens: the set
        // waits for the gate and goes out after the restore.
        platform::HoldInRoutine("UsbAudioFunction::EnsureStatusThread", platform::KERNEL_PROCESS);
        startEvent();
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        startSet();
        platform::RunFor(300ms);
        EXPECT_EQ(set.load(), STATUS_PENDING);
        platform::ReleaseRoutineHold();
    }
    EXPECT_TRUE(
        platform::RunUntil([&] { return set.load() != STATUS_PENDING && event.load() != STATUS_PENDING; }, 5s));
    setter->Join();
    eventer->Join();
    EXPECT_EQ(set.load(), c.Result);
    EXPECT_EQ(event.load(), STATUS_SUCCESS);
    EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
    // Success means the level is kept: the registry holds it for the next start; a failure
    // changed nothing.
    const LONG expected = NT_SUCCESS(c.Result) ? -9 : -6;
    EXPECT_EQ(SettingsHoldLevel(settings, -9), NT_SUCCESS(c.Result));
    if (c.What == Event::Removal) {
        End(false);
        return;
    }
    if (c.What == Event::Stop) {
        // The next start writes what was kept; KS reads it on the new filter.
        ASSERT_EQ(m_session.Pnp().Start(m_session.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(m_browser->Close(m_topology), STATUS_SUCCESS);
        m_topology = m_browser->Open(u"GlobalTopo");
        ASSERT_NE(m_topology, nullptr);
        LONG level = 0;
        EXPECT_EQ(Get(node, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, expected);
        EXPECT_EQ(DeviceOtherwise(control, expected, 1), 0);
        End();
        return;
    }
    LONG level = 0;
    EXPECT_EQ(Get(node, 0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, expected);
    if (c.What == Event::Sleep) {
        // A set the sleep waited for went out before the port was suspended; one that came
        // after the gate closed was only kept.
        EXPECT_EQ(WrittenControls(before).size(), c.EventWaits ? 1u : 0u);
        ASSERT_TRUE(bus.Suspended());
        ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    }
    EXPECT_EQ(DeviceOtherwise(control, expected, 1), 0);
    EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
    End();
}

// A sleep or a wake waits for a set that is inside the gate (admitted, or kept and not yet
// stored), not for one that is not; a set that comes while the D0 restore runs waits for its end,
// and the restore waits for a set kept before it, so that it writes that set's value. After the
// wake the device holds the last value KS was told succeeded, and nothing met the suspended port.
TEST_F(ControlsAcrossPowerTest, ASetMeetingASleepOrAWakeAtEachStepIsNeitherLostNorSentAsleep)
{
    const StepCase cases[] = {
        {"a sleep before the set is admitted", Event::Sleep, false, "ControlChange::ControlChange", false,
         STATUS_SUCCESS},
        {"a sleep while the admitted set waits for the entity's lock", Event::Sleep, false,
         "ControlChange::BeforeEntityLock", true, STATUS_SUCCESS},
        {"a sleep after the set is admitted", Event::Sleep, false, "UsbAudioDevice::SubmitUrbSync", true,
         STATUS_SUCCESS},
        {"a sleep after the request, before the store", Event::Sleep, false, "StoreAndKeep", true, STATUS_SUCCESS},
        {"a wake before the set is admitted", Event::Wake, true, "ControlChange::ControlChange", false,
         STATUS_SUCCESS},
        {"a wake while the kept set waits for the entity's lock", Event::Wake, true,
         "ControlChange::BeforeEntityLock", true, STATUS_SUCCESS},
        {"a wake after the set was kept, before the store", Event::Wake, true, "StoreAndKeep", true, STATUS_SUCCESS},
        {"the set during the wake's restore", Event::Wake, true, nullptr, false, STATUS_SUCCESS},
    };
    for (const Headset& headset : kHeadsets) {
        for (const StepCase& c : cases) {
            SCOPED_TRACE(Name(headset) + ": " + c.Name);
            PlaceAtStep(headset, c);
        }
    }
}

// A removal or a PnP stop at each step of a set made in D0 (admitted) and of one made in D3 (kept
// unsent). The set is told success only for a value kept: the device took it (an admitted set's
// request still goes out after the gate ended), or it was kept before the end, and the removal or
// the stop waited for its keeping; the registry holds it, and after a stop the next start writes
// it. A set that meets the end before its value is kept fails with the gate's end status
// (STATUS_DEVICE_NOT_CONNECTED after a removal, STATUS_INVALID_DEVICE_STATE after a stop) and
// changes nothing.
TEST_F(ControlsAcrossPowerTest, ASetMeetingARemovalOrAStopAtEachStepIsKeptOnlyWhenItIsToldSo)
{
    const StepCase cases[] = {
        {"a removal before the set is admitted", Event::Removal, false, "ControlChange::ControlChange", false,
         STATUS_DEVICE_NOT_CONNECTED},
        {"a removal while the admitted set waits for the entity's lock", Event::Removal, false,
         "ControlChange::BeforeEntityLock", false, STATUS_SUCCESS},
        {"a removal after the set is admitted", Event::Removal, false, "UsbAudioDevice::SubmitUrbSync", false,
         STATUS_SUCCESS},
        {"a removal while the kept set waits for the entity's lock", Event::Removal, true,
         "ControlChange::BeforeEntityLock", false, STATUS_DEVICE_NOT_CONNECTED},
        {"a removal after the set was kept, before its request", Event::Removal, true,
         "UsbAudioDevice::SubmitUrbSync", false, STATUS_DEVICE_NOT_CONNECTED},
        {"a removal after the set was kept, before the store", Event::Removal, true, "StoreAndKeep", false,
         STATUS_SUCCESS},
        {"a stop before the set is admitted", Event::Stop, false, "ControlChange::ControlChange", false,
         STATUS_INVALID_DEVICE_STATE},
        {"a stop while the admitted set waits for the entity's lock", Event::Stop, false,
         "ControlChange::BeforeEntityLock", false, STATUS_SUCCESS},
        {"a stop after the set is admitted", Event::Stop, false, "UsbAudioDevice::SubmitUrbSync", false,
         STATUS_SUCCESS},
        {"a stop while the kept set waits for the entity's lock", Event::Stop, true,
         "ControlChange::BeforeEntityLock", false, STATUS_INVALID_DEVICE_STATE},
        {"a stop after the set was kept, before its request", Event::Stop, true, "UsbAudioDevice::SubmitUrbSync",
         false, STATUS_INVALID_DEVICE_STATE},
        {"a stop after the set was kept, before the store", Event::Stop, true, "StoreAndKeep", false,
         STATUS_SUCCESS},
    };
    for (const Headset& headset : kHeadsets) {
        for (const StepCase& c : cases) {
            SCOPED_TRACE(Name(headset) + ": " + c.Name);
            PlaceAtStep(headset, c);
        }
    }
}

// A read of the device that was admitted before a sleep meets a set that comes into the closing
// gate: the set is kept unsent, and the read, a status message's refresh (UAC 2.0) or the status
// thread's first pass after a wake (UAC 1.0), runs after it on a device that never had the new
// value. The value is owed to the device: the read does not replace it, KS reads the set's value in
// the sleep, and the wake writes it. Every kind of control that is read back (a volume, a mute, an
// effect switch), each node of the kind set alike, so that whichever unit the read holds at meets
// a kept set.
TEST_F(ControlsAcrossPowerTest, AReadAdmittedBeforeASleepDoesNotReplaceASetKeptInIt)
{
    struct ReadCase {
        const char* Profile;
        const GUID* NodeType;  // the nodes' type, or null: the node named `NodeName`
        const GUID* NodeName;
        ULONG Property;
        bool Channel;          // the property takes channel 0 as its instance
        LONG Before, After;    // the values set in D0 and into the closing gate
        LONG WireAfter;        // the device's value for `After`
        const char* Refresh;   // the entity's refresh, where the status thread is held
        bool ByMessage;        // the device's status message starts the read, else a wake
    };
    const ReadCase cases[] = {
        {"uac2-headset.json", &KSNODETYPE_VOLUME, nullptr, KSPROPERTY_AUDIO_VOLUMELEVEL, true, -6 * DB, -9 * DB,
         -9 * WIRE_DB, "UsbVolumeEntity::Refresh", true},
        {"uac2-headset.json", &KSNODETYPE_MUTE, nullptr, KSPROPERTY_AUDIO_MUTE, true, 0, 1, 1,
         "UsbOnOffEntity::Refresh", true},
        {"uac1-headset.json", &KSNODETYPE_VOLUME, nullptr, KSPROPERTY_AUDIO_VOLUMELEVEL, true, -6 * DB, -9 * DB,
         -9 * WIRE_DB, "UsbVolumeEntity::Refresh", false},
        {"uac1-headset.json", &KSNODETYPE_MUTE, nullptr, KSPROPERTY_AUDIO_MUTE, true, 0, 1, 1,
         "UsbOnOffEntity::Refresh", false},
        {"v6-effects-headset.json", nullptr, &SPATIAL_EFFECT_NODE_GUID, KSPROPERTY_AUDIO_DEV_SPECIFIC, false, 0, 1, 1,
         "UsbDspEntity::Refresh", false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(std::string(c.Profile) + ", held in " + c.Refresh);
        platform::MachineTimeBound bound{"the read and the set across the sleep", 10s};
        std::string error;
        ASSERT_EQ(m_session.StartProfile(c.Profile, false, &error), STATUS_SUCCESS) << error;
        m_browser = std::make_unique<host::FilterBrowser>(m_session.Fdo());
        const auto description = m_browser->Describe(u"GlobalTopo");
        ASSERT_TRUE(description.has_value());
        std::vector<ULONG> nodes;
        for (ULONG n = 0; n < description->Nodes.size(); ++n) {
            const host::NodeInfo& info = description->Nodes[n];
            if (c.NodeType != nullptr ? IsEqualGUID(info.Type, *c.NodeType) : IsEqualGUID(info.Name, *c.NodeName)) {
                nodes.push_back(n);
            }
        }
        ASSERT_FALSE(nodes.empty());
        m_topology = m_browser->Open(u"GlobalTopo");
        ASSERT_NE(m_topology, nullptr);
        const LONG instance[2] = {0, 0};
        auto set = [&](ULONG node, LONG value) {
            const host::KsTarget target = host::KsTarget::Node(node);
            return c.Channel
                       ? m_browser->Set(m_topology, target, KSPROPSETID_Audio, c.Property, value, instance, sizeof instance)
                             .Status
                       : m_browser->Set<ULONG>(m_topology, target, KSPROPSETID_Audio, c.Property, static_cast<ULONG>(value))
                             .Status;
        };
        auto get = [&](ULONG node) {
            const host::KsTarget target = host::KsTarget::Node(node);
            LONG value = 0x7FFFFFFF;
            const NTSTATUS status =
                c.Channel
                    ? m_browser->Get(m_topology, target, KSPROPSETID_Audio, c.Property, &value, instance, sizeof instance)
                          .Status
                    : m_browser->Get<LONG>(m_topology, target, KSPROPSETID_Audio, c.Property, &value).Status;
            EXPECT_EQ(status, STATUS_SUCCESS);
            return value;
        };
        sim::SimDevice& device = m_session.Device();
        // Each node's control request, as the device took it.
        std::vector<USB_DEFAULT_PIPE_SETUP_PACKET> requests;
        for (const ULONG node : nodes) {
            const size_t mark = device.Log().size();
            ASSERT_EQ(set(node, c.Before), STATUS_SUCCESS);
            const auto log = device.Log();
            std::optional<USB_DEFAULT_PIPE_SETUP_PACKET> request;
            for (size_t i = mark; i < log.size(); ++i) {
                if (log[i].What == sim::RequestLogEntry::Kind::Control && (log[i].Setup.bmRequestType & 0x80) == 0) {
                    request = log[i].Setup;
                }
            }
            ASSERT_TRUE(request.has_value());
            requests.push_back(*request);
        }
        auto onDevice = [&](const USB_DEFAULT_PIPE_SETUP_PACKET& request) {
            // A feature unit's control by the device's class model; another by its GET form.
            const auto values = device.Control(static_cast<uint8_t>(request.wIndex >> 8),
                                               static_cast<uint8_t>(request.wValue >> 8),
                                               static_cast<uint8_t>(request.wValue & 0xFF));
            if (values.has_value()) {
                return static_cast<LONG>(values->Cur);
            }
            USB_DEFAULT_PIPE_SETUP_PACKET read = request;
            read.bmRequestType |= 0x80;
            read.bRequest |= 0x80;  // SET_CUR (0x01) to GET_CUR (0x81)
            UCHAR value[1] = {0xFF};
            EXPECT_EQ(device.Control(read, value, 1).Outcome, platform::usb::UsbTransferResult::Kind::Done);
            return LONG{value[0]};
        };

        // The status thread is held in the refresh, admitted, before it reads the device.
        platform::usb::UsbBus& bus = m_session.Bus();
        if (c.ByMessage) {
            const USB_DEFAULT_PIPE_SETUP_PACKET& first = requests.front();
            platform::HoldInRoutine(c.Refresh, platform::KERNEL_PROCESS);
            ASSERT_TRUE(device.PostStatus(static_cast<uint8_t>(first.wIndex >> 8), static_cast<uint8_t>(first.wValue >> 8),
                                          static_cast<uint8_t>(first.wValue & 0xFF)));
        } else {
            ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
            platform::HoldInRoutine(c.Refresh, platform::KERNEL_PROCESS);
            ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
        }
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        // The sleep closes the gate and waits for the read.
        std::atomic<NTSTATUS> sleep{STATUS_PENDING};
        platform::ClientThread sleeper("sleep", [&] { sleep = Power(PowerDeviceD3); });
        platform::RunFor(100ms);
        EXPECT_EQ(sleep.load(), STATUS_PENDING);
        const platform::ProcessId client = platform::ProcessCreate(false);
        std::atomic<int> kept{-1};
        platform::ClientThread setter("set", [&, client] {
            platform::ProcessScope scope(client);
            int failed = 0;
            for (const ULONG node : nodes) failed += NT_SUCCESS(set(node, c.After)) ? 0 : 1;
            kept = failed;
        });
        EXPECT_TRUE(platform::RunUntil([&] { return kept.load() >= 0; }, 2s));
        platform::ReleaseRoutineHold();
        EXPECT_TRUE(platform::RunUntil([&] { return sleep.load() != STATUS_PENDING; }, 2s));
        setter.Join();
        sleeper.Join();
        EXPECT_EQ(kept.load(), 0);
        EXPECT_EQ(sleep.load(), STATUS_SUCCESS);
        for (const ULONG node : nodes) EXPECT_EQ(get(node), c.After) << "node " << node << ", asleep";
        ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
        for (size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(get(nodes[i]), c.After) << "node " << nodes[i];
            EXPECT_EQ(onDevice(requests[i]), c.WireAfter) << "node " << nodes[i];
        }
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        End();
    }
}

// The other kinds of control the same way: a selector's input and an effect switch set in D3
// are kept and read back, nothing meets the suspended port, and the wake writes them.
TEST_F(ControlsAcrossPowerTest, ASelectorOrAnEffectSwitchSetInD3ReachesTheDeviceAtTheWake)
{
    struct OtherCase {
        const char* Profile;
        const GUID* NodeType;  // the node's type, or null: the node named `NodeName`
        const GUID* NodeName;
        ULONG Property;
        ULONG Awake, Asleep;  // the values set in D0 and in D3
    };
    const OtherCase cases[] = {
        {"uac1-speaker-selector.json", &KSNODETYPE_MUX, nullptr, KSPROPERTY_AUDIO_MUX_SOURCE, 1, 2},
        {"v6-effects-headset.json", nullptr, &SPATIAL_EFFECT_NODE_GUID, KSPROPERTY_AUDIO_DEV_SPECIFIC, 0, 1},
    };
    for (const OtherCase& c : cases) {
        SCOPED_TRACE(c.Profile);
        platform::MachineTimeBound bound{"the sets across the sleep", 10s};
        std::string error;
        ASSERT_EQ(m_session.StartProfile(c.Profile, false, &error), STATUS_SUCCESS) << error;
        m_browser = std::make_unique<host::FilterBrowser>(m_session.Fdo());
        const auto description = m_browser->Describe(u"GlobalTopo");
        ASSERT_TRUE(description.has_value());
        ULONG node = ~0u;
        for (ULONG n = 0; n < description->Nodes.size(); ++n) {
            const host::NodeInfo& info = description->Nodes[n];
            if (c.NodeType != nullptr ? IsEqualGUID(info.Type, *c.NodeType) : IsEqualGUID(info.Name, *c.NodeName)) {
                node = n;
            }
        }
        ASSERT_NE(node, ~0u);
        m_topology = m_browser->Open(u"GlobalTopo");
        ASSERT_NE(m_topology, nullptr);
        auto set = [&](ULONG value) {
            return m_browser->Set<ULONG>(m_topology, host::KsTarget::Node(node), KSPROPSETID_Audio, c.Property, value)
                .Status;
        };
        auto get = [&] {
            ULONG value = ~0u;
            EXPECT_EQ(m_browser->Get<ULONG>(m_topology, host::KsTarget::Node(node), KSPROPSETID_Audio, c.Property, &value)
                          .Status,
                      STATUS_SUCCESS);
            return value;
        };
        sim::SimDevice& device = m_session.Device();
        const size_t mark = device.Log().size();
        ASSERT_EQ(set(c.Awake), STATUS_SUCCESS);
        // The control's request, as the device took it: read back with its GET form.
        std::vector<sim::RequestLogEntry> sets;
        const auto log = device.Log();
        for (size_t i = mark; i < log.size(); ++i) {
            if (log[i].What == sim::RequestLogEntry::Kind::Control && (log[i].Setup.bmRequestType & 0x80) == 0) {
                sets.push_back(log[i]);
            }
        }
        ASSERT_EQ(sets.size(), 1u);
        auto onDevice = [&] {
            USB_DEFAULT_PIPE_SETUP_PACKET read = sets.front().Setup;
            read.bmRequestType |= 0x80;
            read.bRequest |= 0x80;  // SET_CUR (0x01) to GET_CUR (0x81)
            UCHAR value[1] = {0xFF};
            EXPECT_EQ(device.Control(read, value, 1).Outcome, platform::usb::UsbTransferResult::Kind::Done);
            return ULONG{value[0]};
        };
        ASSERT_EQ(onDevice(), c.Awake);

        platform::usb::UsbBus& bus = m_session.Bus();
        ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(set(c.Asleep), STATUS_SUCCESS);
        EXPECT_EQ(get(), c.Asleep);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(get(), c.Asleep);
        EXPECT_EQ(onDevice(), c.Asleep);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        End();
    }
}

// The sound card's output select writes the chip's registers: selected in D3 it is kept in the
// register cache and answered with success, nothing reaches the suspended port, and the D0
// restore sends the registers as the same selection in D0 leaves them.
TEST_F(ControlsAcrossPowerTest, AnOutputSelectedInD3ReachesTheChipsRegistersAtTheWake)
{
    platform::MachineTimeBound bound{"the output selects across the sleep", 10s};
    std::string error;
    ASSERT_EQ(m_session.StartProfile("v3-sound-card.json", false, &error), STATUS_SUCCESS) << error;
    m_browser = std::make_unique<host::FilterBrowser>(m_session.Fdo());
    const ULONG node = kvxtest::TopologyNodeNamed(*m_browser, OutputSelectNodeName);
    ASSERT_NE(node, ~0u);
    m_topology = m_browser->Open(u"GlobalTopo");
    ASSERT_NE(m_topology, nullptr);
    auto select = [&](ULONG kind) {
        return m_browser->Set<ULONG>(m_topology, host::KsTarget::Node(node), KSPROPSETID_Audio,
                                     KSPROPERTY_AUDIO_DEV_SPECIFIC, kind)
            .Status;
    };
    sim::HidReports* hid = m_session.Device().Hid();
    ASSERT_NE(hid, nullptr);
    // The last value the chip was sent for each register.
    auto registers = [&] {
        std::map<uint8_t, uint16_t> last;
        for (const auto& report : hid->OutputReports()) {
            if (report.Data.size() == 4 && report.Data[0] == 0x20) {
                last[report.Data[3]] = static_cast<uint16_t>(report.Data[1] | (report.Data[2] << 8));
            }
        }
        return last;
    };
    constexpr ULONG SPDIF = 3;
    constexpr ULONG SPEAKERS = 1;
    ASSERT_EQ(select(SPDIF), STATUS_SUCCESS);
    const auto spdif = registers();
    ASSERT_EQ(select(SPEAKERS), STATUS_SUCCESS);
    ASSERT_NE(registers(), spdif);

    platform::usb::UsbBus& bus = m_session.Bus();
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    const size_t sent = hid->OutputReports().size();
    EXPECT_EQ(select(SPDIF), STATUS_SUCCESS);
    EXPECT_EQ(hid->OutputReports().size(), sent);
    EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    for (uint8_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(registers()[r], spdif.at(r));
    }
    EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
    End();
}

}  // namespace
}  // namespace controls_across_power
