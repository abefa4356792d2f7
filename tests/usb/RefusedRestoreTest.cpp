// A restore request that the device refuses (a stall) or never answers, through the whole driver,
// at each restore: the start's, a D0's and a port reset's. The value the restore carried is owed
// to the device: the start succeeds and the restore goes on past it, KS keeps the value, no read
// of the device replaces it (the UAC 1.0 status thread's first pass, a UAC 2.0 status message),
// the registry keeps it for the next driver load, and the next restore the device takes sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/driver/Adapter.h"
#include "host/AudioEngine.h"
#include "host/FilterBrowser.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "sim/HidReports.h"
#include "sim/Profile.h"
#include "tests/support/HostSession.h"
#include "tests/support/PortResetAtRecovery.h"
#include "topology/EffectEntities.h"
#include "topology/TopologyAutomation.h"

namespace refused_restore {
namespace {

using namespace std::chrono_literals;

constexpr LONG DB = 65536;  // KS levels: 1/65536 dB
constexpr ULONG MAX_PROBED_CHANNELS = 8;

// One KS control of the topology filter and the device request that carries it.
struct Control {
    std::string Name;
    ULONG Node;
    ULONG Property;
    std::optional<ULONG> Channel;  // the property's channel instance, if it takes one
    LONG Kept, Own;                // KS values: the one the driver keeps, and the device's own
    // Learnt from the device: the request that carries the control, and what the device holds
    // for each of the two values.
    USB_DEFAULT_PIPE_SETUP_PACKET Request{};
    std::vector<UCHAR> WireKept{}, WireOwn{};
};

enum class Where { Start, D0, PortReset };
enum class Refusal { Stall, NoAnswer };

class RefusedRestoreTest : public ::testing::Test {
protected:
    void TearDown() override { End(); }

    // A session of its own for each case.
    void Begin(const char* profile)
    {
        m_session = std::make_unique<kvxtest::HostSession>();
        m_reloaded = false;
        m_ended = false;
        std::string error;
        ASSERT_EQ(m_session->StartProfile(profile, false, &error), STATUS_SUCCESS) << error;
        ASSERT_NO_FATAL_FAILURE(Open());
    }

    PDEVICE_OBJECT Fdo() { return m_session->Pnp().TopOfStack(m_session->Pdo()); }
    sim::SimDevice& Device() { return m_session->Device(); }
    NTSTATUS Power(DEVICE_POWER_STATE state) { return m_session->Pnp().SetPower(m_session->Pdo(), state); }

    void Open()
    {
        m_browser = std::make_unique<host::FilterBrowser>(Fdo());
        m_topology = m_browser->Open(u"GlobalTopo");
        ASSERT_NE(m_topology, nullptr);
    }
    void Close()
    {
        if (m_topology != nullptr) {
            EXPECT_EQ(m_browser->Close(m_topology), STATUS_SUCCESS);
        }
        m_topology = nullptr;
        m_browser.reset();
    }
    void End()
    {
        if (m_ended || m_session == nullptr) return;
        m_ended = true;
        Close();
        // After a reload the stack is the test's own: the session did not add it.
        if (m_reloaded) {
            EXPECT_EQ(m_session->Pnp().Remove(m_session->Pdo()), STATUS_SUCCESS);
        }
        std::string report;
        EXPECT_TRUE(m_session->End(&report)) << report;
    }
    // The driver unloaded with the device removed, `meanwhile` run, then loaded and started again
    // on the same device: the start's status.
    NTSTATUS Reload(const std::function<void()>& meanwhile)
    {
        Close();
        EXPECT_EQ(m_reloaded ? m_session->Pnp().Remove(m_session->Pdo()) : m_session->Remove(), STATUS_SUCCESS);
        m_session->Pnp().UnloadDriver();
        meanwhile();
        m_reloaded = true;
        NTSTATUS status = m_session->Pnp().LoadDriver(u"UsbAudioAdapter", DriverEntry);
        if (NT_SUCCESS(status)) status = m_session->Pnp().AddDevice(m_session->Pdo());
        if (NT_SUCCESS(status)) status = m_session->Pnp().Start(m_session->Pdo());
        return status;
    }

    NTSTATUS Set(const Control& c, LONG value)
    {
        const LONG instance[2] = {static_cast<LONG>(c.Channel.value_or(0)), 0};
        return m_browser
            ->Set(m_topology, host::KsTarget::Node(c.Node), KSPROPSETID_Audio, c.Property, value,
                  c.Channel ? instance : nullptr, c.Channel ? sizeof instance : 0)
            .Status;
    }
    LONG Get(const Control& c)
    {
        const LONG instance[2] = {static_cast<LONG>(c.Channel.value_or(0)), 0};
        LONG value = 0x7FFFFFFF;
        EXPECT_EQ(m_browser
                      ->Get(m_topology, host::KsTarget::Node(c.Node), KSPROPSETID_Audio, c.Property, &value,
                            c.Channel ? instance : nullptr, c.Channel ? sizeof instance : 0)
                      .Status,
                  STATUS_SUCCESS)
            << c.Name;
        return value;
    }
    // What the device holds for the control, read with the GET form of its request.
    std::vector<UCHAR> OnDevice(const Control& c)
    {
        USB_DEFAULT_PIPE_SETUP_PACKET read = c.Request;
        read.bmRequestType |= 0x80;
        if (!kvx::IsUac2Device(Device())) {
            read.bRequest |= 0x80;  // SET_CUR (0x01) to GET_CUR (0x81); 2.0 has one CUR for both
        }
        std::vector<UCHAR> value(c.Request.wLength, 0xEE);
        EXPECT_EQ(Device().Control(read, value.data(), c.Request.wLength).Outcome,
                  platform::usb::UsbTransferResult::Kind::Done)
            << c.Name;
        return value;
    }
    // The device takes `value` by itself, as a device that comes back with values of its own.
    void PutOnDevice(const Control& c, std::vector<UCHAR> value)
    {
        ASSERT_EQ(Device().Control(c.Request, value.data(), c.Request.wLength).Outcome,
                  platform::usb::UsbTransferResult::Kind::Done)
            << c.Name;
    }
    // The control's next SET_CUR is refused.
    void Refuse(const Control& c, Refusal how)
    {
        sim::RequestMatch match;
        match.RequestType = c.Request.bmRequestType;
        match.Request = c.Request.bRequest;
        match.Value = c.Request.wValue;
        match.Index = c.Request.wIndex;
        Device().AddFault(match, how == Refusal::Stall ? sim::SimDevice::FaultKind::Stall
                                                       : sim::SimDevice::FaultKind::Never);
    }

    // Every volume and mute channel, selector and effect switch of the started device, with the
    // request that carries it and two values the device holds apart (the first the control's own
    // range keeps as it is): each set to its own value, then to the kept one.
    void FindControls()
    {
        m_controls.clear();
        const auto description = m_browser->Describe(u"GlobalTopo");
        ASSERT_TRUE(description.has_value());
        const std::vector<LONG> levels = {-5 * DB, -9 * DB, -2 * DB, -14 * DB, 3 * DB, 9 * DB, -30 * DB};
        std::vector<std::vector<LONG>> candidates;
        for (ULONG n = 0; n < description->Nodes.size(); ++n) {
            const host::NodeInfo& info = description->Nodes[n];
            const std::string node = " node " + std::to_string(n);
            if (IsEqualGUID(info.Type, KSNODETYPE_VOLUME) || IsEqualGUID(info.Type, KSNODETYPE_MUTE)) {
                const bool volume = IsEqualGUID(info.Type, KSNODETYPE_VOLUME) != 0;
                for (ULONG ch = 0; ch < MAX_PROBED_CHANNELS; ++ch) {
                    Control c{(volume ? "volume" : "mute") + node + " channel " + std::to_string(ch), n,
                              volume ? ULONG{KSPROPERTY_AUDIO_VOLUMELEVEL} : ULONG{KSPROPERTY_AUDIO_MUTE}, ch, 0, 0};
                    // The channels that take a set (of the value they hold).
                    LONG value = 0;
                    const LONG instance[2] = {static_cast<LONG>(ch), 0};
                    const host::KsTarget target = host::KsTarget::Node(n);
                    if (!NT_SUCCESS(m_browser->Get(m_topology, target, KSPROPSETID_Audio, c.Property, &value, instance,
                                                   sizeof instance)
                                        .Status) ||
                        !NT_SUCCESS(Set(c, value))) {
                        break;
                    }
                    m_controls.push_back(c);
                    candidates.push_back(volume ? levels : std::vector<LONG>{1, 0});
                }
            } else if (IsEqualGUID(info.Type, KSNODETYPE_MUX)) {
                m_controls.push_back({"selector" + node, n, KSPROPERTY_AUDIO_MUX_SOURCE, std::nullopt, 0, 0});
                candidates.push_back({2, 1});
            } else if (IsEqualGUID(info.Name, SPATIAL_EFFECT_NODE_GUID) || IsEqualGUID(info.Name, HEADPHONE_EFFECT_NODE_GUID)) {
                m_controls.push_back({"effect switch" + node, n, KSPROPERTY_AUDIO_DEV_SPECIFIC, std::nullopt, 0, 0});
                candidates.push_back({1, 0});
            }
        }
        ASSERT_FALSE(m_controls.empty());
        for (size_t i = 0; i < m_controls.size(); ++i) {
            Control& c = m_controls[i];
            bool kept = false;
            bool own = false;
            for (const LONG value : candidates[i]) {
                const size_t mark = Device().Log().size();
                ASSERT_EQ(Set(c, value), STATUS_SUCCESS) << c.Name;
                if (Get(c) != value) continue;  // out of the control's range
                const auto log = Device().Log();
                for (size_t e = mark; e < log.size(); ++e) {
                    if (log[e].What == sim::RequestLogEntry::Kind::Control && (log[e].Setup.bmRequestType & 0x80) == 0) {
                        c.Request = log[e].Setup;
                    }
                }
                const std::vector<UCHAR> wire = OnDevice(c);
                if (!kept) {
                    c.Kept = value;
                    c.WireKept = wire;
                    kept = true;
                } else if (wire != c.WireKept) {
                    c.Own = value;
                    c.WireOwn = wire;
                    own = true;
                    break;
                }
            }
            ASSERT_TRUE(kept && own) << c.Name;
            ASSERT_EQ(Set(c, c.Kept), STATUS_SUCCESS) << c.Name;
            ASSERT_EQ(OnDevice(c), c.WireKept) << c.Name;
        }
    }
    // The stream's own end is not judged here: a restore with unanswered requests (500 ms each)
    // may hold it past the engine's patience.
    void StopRender()
    {
        m_engine->Stop();
        m_engine->Wait();
        m_engine.reset();
    }
    // Whether the log from `mark` on holds a request of every control.
    bool EachControlAsked(size_t mark)
    {
        const auto log = Device().Log();
        for (const Control& c : m_controls) {
            bool asked = false;
            for (size_t i = mark; i < log.size() && !asked; ++i) {
                const auto& s = log[i].Setup;
                asked = log[i].What == sim::RequestLogEntry::Kind::Control && s.bmRequestType == c.Request.bmRequestType &&
                        s.bRequest == c.Request.bRequest && s.wValue == c.Request.wValue && s.wIndex == c.Request.wIndex;
            }
            if (!asked) return false;
        }
        return true;
    }

    std::unique_ptr<kvxtest::HostSession> m_session;
    std::unique_ptr<host::FilterBrowser> m_browser;
    PFILE_OBJECT m_topology = nullptr;
    std::unique_ptr<host::AudioEngine> m_engine;
    std::vector<Control> m_controls;
    bool m_reloaded = false;
    bool m_ended = true;
};

// Every control of the device is set in D0 (the device takes it); then the device comes back with
// values of its own and each control's request of one restore is refused once. The restore goes
// on past each and the start succeeds; KS reads the kept value after the status thread's first
// pass or a status message of each control; the device keeps its own until the next restore,
// which sends the kept value; and a driver loaded again reads the kept value from the registry.
TEST_F(RefusedRestoreTest, ARefusedRestoreOwesTheValueUntilARestoreTheDeviceTakes)
{
    struct Case {
        const char* Profile;
        Where At;
        Refusal How;
        bool Messages;  // a UAC 2.0 device: a status message of each control after the restore
    };
    const Case cases[] = {
        {"uac1-headset.json", Where::D0, Refusal::Stall, false},
        {"uac1-headset.json", Where::D0, Refusal::NoAnswer, false},
        {"uac2-headset.json", Where::D0, Refusal::Stall, true},
        {"v5-headset.json", Where::D0, Refusal::Stall, false},
        {"v6-effects-headset.json", Where::D0, Refusal::NoAnswer, false},
        {"uac1-headset.json", Where::Start, Refusal::Stall, false},
        {"uac1-speaker-selector.json", Where::Start, Refusal::Stall, false},
        {"uac1-speaker-selector.json", Where::Start, Refusal::NoAnswer, false},
        {"v6-effects-headset.json", Where::Start, Refusal::Stall, false},
        {"uac1-headset.json", Where::PortReset, Refusal::Stall, false},
        {"v5-headset.json", Where::PortReset, Refusal::NoAnswer, false},
    };
    for (const Case& c : cases) {
        const char* where = c.At == Where::Start ? "the start" : c.At == Where::D0 ? "a D0" : "a port reset";
        SCOPED_TRACE(std::string(c.Profile) + ", " + where + "'s restore " +
                     (c.How == Refusal::Stall ? "stalled" : "never answered"));
        platform::MachineTimeBound bound{"the refused restore and the next", 60s};
        ASSERT_NO_FATAL_FAILURE(Begin(c.Profile));
        ASSERT_NO_FATAL_FAILURE(FindControls());

        auto ownValuesAndRefusals = [&] {
            for (const Control& control : m_controls) PutOnDevice(control, control.WireOwn);
            for (const Control& control : m_controls) Refuse(control, c.How);
        };
        if (c.At == Where::Start) {
            ASSERT_EQ(Reload(ownValuesAndRefusals), STATUS_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(Open());
        } else if (c.At == Where::D0) {
            ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
            ownValuesAndRefusals();
            ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
        } else {
            ASSERT_NO_FATAL_FAILURE(kvxtest::StartSteadyRender(Fdo(), &m_engine));
            ownValuesAndRefusals();
            const size_t mark = Device().Log().size();
            kvxtest::ResetPortAtTheNextRecovery(Device());
            ASSERT_TRUE(platform::RunUntil([&] { return m_session->Bus().Counters().Resets == 1; }, 2s));
            ASSERT_TRUE(platform::RunUntil([&] { return EachControlAsked(mark); }, 20s));
        }
        // The status thread's first pass after the restore (UAC 1.0) has run; a UAC 2.0 device
        // tells of each control.
        platform::RunFor(1s);
        if (c.Messages) {
            for (const Control& control : m_controls) {
                ASSERT_TRUE(Device().PostStatus(static_cast<uint8_t>(control.Request.wIndex >> 8),
                                                static_cast<uint8_t>(control.Request.wValue >> 8),
                                                static_cast<uint8_t>(control.Request.wValue & 0xFF)));
            }
            platform::RunFor(200ms);
        }
        for (const Control& control : m_controls) {
            EXPECT_EQ(Get(control), control.Kept) << control.Name;
            EXPECT_EQ(OnDevice(control), control.WireOwn) << control.Name << ": not refused";
        }
        if (m_engine != nullptr) StopRender();

        // The next restore, which the device takes, sends the owed values.
        ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
        platform::RunFor(200ms);
        for (const Control& control : m_controls) {
            EXPECT_EQ(Get(control), control.Kept) << control.Name;
            EXPECT_EQ(OnDevice(control), control.WireKept) << control.Name;
        }
        // The registry kept them: a driver loaded again starts with them.
        ASSERT_EQ(Reload([] {}), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Open());
        platform::RunFor(200ms);
        for (const Control& control : m_controls) {
            EXPECT_EQ(Get(control), control.Kept) << control.Name << ", after the reload";
            EXPECT_EQ(OnDevice(control), control.WireKept) << control.Name << ", after the reload";
        }
        End();
    }
}

// The sound card's chip registers, which carry its output select, each sent again by every
// restore from the cache: at a restore whose first register write the chip refuses (the reset
// pulse's two writes and register 0's HID reports stalled), registers 1 to 4 still go out, and
// the start succeeds.
TEST_F(RefusedRestoreTest, ARegisterTheChipRefusesLeavesNoLaterOneUnsent)
{
    for (const Where at : {Where::D0, Where::Start}) {
        SCOPED_TRACE(at == Where::D0 ? "at a D0" : "at the start");
        platform::MachineTimeBound bound{"the register restores", 20s};
        ASSERT_NO_FATAL_FAILURE(Begin("v3-sound-card.json"));
        const ULONG node = kvxtest::TopologyNodeNamed(*m_browser, OutputSelectNodeName);
        ASSERT_NE(node, ~0u);
        sim::HidReports* hid = Device().Hid();
        ASSERT_NE(hid, nullptr);
        // The last value the chip was sent for each register, from report `from` on.
        auto registers = [&](size_t from) {
            std::map<uint8_t, uint16_t> last;
            const auto reports = hid->OutputReports();
            for (size_t i = from; i < reports.size(); ++i) {
                const auto& data = reports[i].Data;
                if (data.size() == 4 && data[0] == 0x20) last[data[3]] = static_cast<uint16_t>(data[1] | (data[2] << 8));
            }
            return last;
        };
        constexpr ULONG SPDIF = 3;
        ASSERT_EQ(m_browser
                      ->Set<ULONG>(m_topology, host::KsTarget::Node(node), KSPROPSETID_Audio,
                                   KSPROPERTY_AUDIO_DEV_SPECIFIC, SPDIF)
                      .Status,
                  STATUS_SUCCESS);
        const auto spdif = registers(0);

        sim::RequestMatch report;
        report.RequestType = 0x21;
        report.Request = 0x09;  // HID SET_REPORT
        const size_t mark = hid->OutputReports().size();
        if (at == Where::D0) {
            ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
            Device().AddFault(report, sim::SimDevice::FaultKind::Stall, 3);
            ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
        } else {
            // The start writes some registers before it restores them all: those go through (as a
            // "short" reply of their whole length), the restore's first three are refused.
            const auto first = hid->OutputReports();
            int before = 0;
            while (before < static_cast<int>(first.size()) && first[before].Data.at(3) != 5) ++before;
            ASSERT_LT(before, static_cast<int>(first.size()));
            ASSERT_EQ(Reload([&] {
                          Device().AddFault(report, sim::SimDevice::FaultKind::Short, before, USBD_STATUS_SUCCESS, 4);
                          Device().AddFault(report, sim::SimDevice::FaultKind::Stall, 3);
                      }),
                      STATUS_SUCCESS);
        }
        // Registers 3 and 4 only the register restore sends (the entities' restores write 0 to 2).
        const auto restored = registers(mark);
        for (uint8_t r = 1; r < 5; ++r) EXPECT_EQ(restored.count(r), 1u) << int{r};
        for (uint8_t r = 0; r < 3 && at == Where::D0; ++r) EXPECT_EQ(registers(0)[r], spdif.at(r)) << int{r};
        End();
    }
}

}  // namespace
}  // namespace refused_restore
