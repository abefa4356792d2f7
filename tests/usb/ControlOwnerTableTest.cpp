// One table over every kind of control that keeps a value, through the whole driver: each row is a
// kind (its device, its node and its values, the requests that carry it, how the device's own
// change reaches the driver) and a step of the rule that a control's value has one owner. A set is
// told success only for a value that is kept; a value kept outside D0 is owed to the device until
// a request the device took carries it, and no read of the device replaces it meanwhile; the
// restore reads the value it sends after its gate and under the entity's lock; once the device was
// removed or stopped a set keeps nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/AdapterExtension.h"
#include "adapter/AudioHal.h"
#include "host/AudioEngine.h"
#include "host/FilterBrowser.h"
#include "platform/io/ProcessHost.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "platform/registry/RegistryHost.h"
#include "sim/HidReports.h"
#include "sim/Profile.h"
#include "tests/support/HostSession.h"
#include "tests/support/PortResetAtRecovery.h"
#include "topology/EffectEntities.h"
#include "topology/TopologyAutomation.h"
#include "topology/UsbAudioUnit.h"
#include "usb/FunctionThreadGate.h"
#include "usb/UsbAudioDevice.h"
#include "usb/UsbAudioFunction.h"

namespace control_owner {
namespace {

using namespace std::chrono_literals;
using sim::SimDevice;
using platform::usb::UsbTransferResult;

constexpr LONG DB = 65536;  // KS levels: 1/65536 dB
constexpr LONG QUARTER_DB = DB / 4;
constexpr ULONG EVERY_CHANNEL = 0xFFFFFFFF;

// ---- the steps ----

enum class Step {
    // A read of the device admitted before a sleep meets a set kept in the closing gate: the read
    // does not replace it, and the wake writes it.
    KeptInASleepMetByARead,
    // The same on a channel other than 0, whose owed mark is its own.
    KeptOnAnotherChannel,
    // A value kept in a sleep and restored at the wake is settled: the device's own change is
    // followed again.
    RestoreTakenThenTheDeviceFollowed,
    // The wake's restore refused (a stall), then unanswered: the value is still KS's, no read
    // replaces it, and the next restore the device takes sends it.
    RestoreRefusedStaysOwed,
    // The wake's restore refused, then a set the device took: it settles the value, and the
    // device's own change is followed again.
    RestoreRefusedThenASetSettles,
    // A value set in D0, the device back from the sleep with a value of its own and the wake's
    // restore refused: still KS's, and the next restore sends it.
    RestoreRefusedOfAValueSetInD0,
    // A set kept in a sleep, past its gate entry when a removal or a PnP stop ends the device: it
    // fails with the gate's end status and keeps nothing.
    SetMeetsARemoval,
    SetMeetsAStop,
    // The start's restore refused, on a device that came back with values of its own after a
    // stop: the start succeeds, the value is still KS's, and the next restore sends it.
    StartRestoreRefused,
    // A set admitted while a port reset's restore in D0 is held before its gate on this control:
    // the restore sends the value as it is under the entity's lock, the set's.
    SetMeetsAPortResetsRestore,
};

const char* StepName(Step s)
{
    switch (s) {
    case Step::KeptInASleepMetByARead: return "KeptInASleepMetByARead";
    case Step::KeptOnAnotherChannel: return "KeptOnAnotherChannel";
    case Step::RestoreTakenThenTheDeviceFollowed: return "RestoreTakenThenTheDeviceFollowed";
    case Step::RestoreRefusedStaysOwed: return "RestoreRefusedStaysOwed";
    case Step::RestoreRefusedThenASetSettles: return "RestoreRefusedThenASetSettles";
    case Step::RestoreRefusedOfAValueSetInD0: return "RestoreRefusedOfAValueSetInD0";
    case Step::SetMeetsARemoval: return "SetMeetsARemoval";
    case Step::SetMeetsAStop: return "SetMeetsAStop";
    case Step::StartRestoreRefused: return "StartRestoreRefused";
    case Step::SetMeetsAPortResetsRestore: return "SetMeetsAPortResetsRestore";
    }
    return "?";
}

// ---- the kinds ----

// How a value travels through KS.
enum class Access {
    Level,      // a LONG level with the channel as the instance
    Switch,     // a boolean with the channel as the instance (its first byte counts)
    Plain,      // a ULONG without an instance (an input, an enable in its first byte)
    Output,     // an output kind: set as a ULONG, read as the output select's active kind
    Parameter,  // a processing node's first parameter
};

// How the device's own change of the value reaches the driver.
enum class Read {
    None,     // nothing reads the value back from the device
    Message,  // the device's status message: the status thread refreshes the unit
    Direct,   // nothing in the driver reads it on the device's word (the device has no status pipe,
              // or no message names the control): the test runs the refresh of the kind's entities
              // in its unit, from a thread of its own inside the device's gate, as a status pass
              // runs a unit's
};

struct Kind {
    const char* Name;
    const char* Profile;
    void (*Edit)(std::string& profile) = nullptr;  // the profile's text changed before it loads
    void (*Tweak)(SimDevice& device) = nullptr;     // the device changed before it is plugged in
    const GUID* NodeType = nullptr;                 // the node's type and, where it is given, name
    const GUID* NodeName = nullptr;
    Access How = Access::Plain;
    ULONG Property = KSPROPERTY_AUDIO_DEV_SPECIFIC;
    uint8_t Unit = 0, Selector = 0;  // the device control its set writes (0: the only node of its kind)
    bool Channels = false;           // it has channels: a step on channel 1 too
    ULONG SetChannel = 0;            // the instance of its sets: 0, or every channel at once
    LONG Values[3] = {};             // A, set first in D0; B, set where the step keeps it; C, the device's own
    Read ReadBack = Read::None;
    LONG EntityType = 0;                     // Read::Direct: the entities of its unit that are refreshed
    const char* HoldAfterEntry = nullptr;    // where a kept set is held past its gate entry (null: where it
                                             // waits for the entity's lock)
    std::vector<Step> Steps;
};

// ---- the devices ----

void InsertRequest(std::string& profile, const std::string& setup, const std::string& reply)
{
    const std::string at = "\"requests\": [";
    const size_t where = profile.find(at);
    ASSERT_NE(where, std::string::npos);
    profile.insert(where + at.size(), "\n    {\"setup\": \"" + setup + "\", \"reply\": \"" + reply + "\"},");
}

void Replace(std::string& text, const std::string& from, const std::string& to)
{
    const size_t where = text.find(from);
    ASSERT_NE(where, std::string::npos) << from;
    text.replace(where, from.size(), to);
}

// The UAC 2.0 headset whose render feature unit (2) has every class control on both channels and,
// in its vendor block, the vendor switch and the vendor volume; its headphones terminal (3) offers
// headphones and speakers on its output-type control.
void EveryControlUac2Profile(std::string& profile)
{
    // Per channel: mute, volume, bass, mid, treble, AGC, loudness, input gain pad (read and write).
    Replace(profile, "12 24 06 02 01 0f 00 00 00 00 00 00 00 00 00 00 00 00",
            "12 24 06 02 01 00 00 00 00 ff 33 cc 00 ff 33 cc 00 00");
    // The vendor block: 16 bytes, its length, one entry per channel (master first) with the vendor
    // volume (0x82) and the vendor switch (0x90).
    InsertRequest(profile, "a1 03 10 00 00 02 02 00", "1e 00");
    InsertRequest(profile, "a1 03 00 00 00 02 1e 00",
                  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1e 00 00 00 00 00 0c 00 00 c0 0c 00 00 c0");
}

void EveryControlUac2Device(SimDevice& device)
{
    for (uint8_t s : {0x01, 0x07, 0x0A, 0x90}) device.SetControl(2, s, -1, {0, 0, 1, 1, 1});
    for (uint8_t s : {0x02, 0x0C, 0x82}) device.SetControl(2, s, -1, {-5 * 256, -60 * 256, 0, 256, 2});
    for (uint8_t s : {0x03, 0x04, 0x05}) device.SetControl(2, s, -1, {0, -12, 12, 1, 1});
    device.SetOutputTypes(3, {0x0302, 0x0301});
}

// The UAC 1.0 headset whose headphones terminal (6) lists headphones and speakers.
void TwoOutputsUac1Profile(std::string& profile)
{
    InsertRequest(profile, "c1 86 00 08 00 06 0e 00", "02 00 02 03 00 00 00 00 01 03 00 00 00 00");
}

// The V3 sound card under the identity whose feature units carry the LED.
void LedV3Profile(std::string& profile) { Replace(profile, "09 12 02 73", "da 28 8e 26"); }

constexpr ULONG SPEAKER = 1, HEADPHONES = 2, SPDIF = 3;  // output kinds

// The steps of a control the device holds and the driver reads back.
const std::vector<Step> kReadBack = {Step::KeptInASleepMetByARead,        Step::RestoreTakenThenTheDeviceFollowed,
                                     Step::RestoreRefusedStaysOwed,       Step::RestoreRefusedThenASetSettles,
                                     Step::RestoreRefusedOfAValueSetInD0, Step::SetMeetsARemoval,
                                     Step::StartRestoreRefused,           Step::SetMeetsAPortResetsRestore};
// A control the device holds and nothing reads back.
const std::vector<Step> kWriteOnly = {Step::RestoreRefusedStaysOwed, Step::RestoreRefusedOfAValueSetInD0,
                                      Step::SetMeetsARemoval, Step::StartRestoreRefused,
                                      Step::SetMeetsAPortResetsRestore};
// A value the device never has.
const std::vector<Step> kMemoryOnly = {Step::SetMeetsARemoval, Step::SetMeetsAStop};

std::vector<Step> With(std::vector<Step> steps, Step more)
{
    steps.push_back(more);
    return steps;
}

const Kind kKinds[] = {
    {.Name = "Volume", .Profile = "uac1-headset.json", .NodeType = &KSNODETYPE_VOLUME, .How = Access::Level,
     .Property = KSPROPERTY_AUDIO_VOLUMELEVEL, .Unit = 5, .Selector = 0x02, .Channels = true,
     .Values = {-6 * DB, -9 * DB, -20 * DB}, .ReadBack = Read::Message, .Steps = With(kReadBack, Step::SetMeetsAStop)},
    {.Name = "Tone", .Profile = "uac2-headset.json", .Edit = EveryControlUac2Profile, .Tweak = EveryControlUac2Device,
     .NodeType = &KSNODETYPE_TONE, .NodeName = &KSAUDFNAME_BASS, .How = Access::Level,
     .Property = KSPROPERTY_AUDIO_BASS, .Unit = 2, .Selector = 0x03, .Channels = true,
     .Values = {4 * QUARTER_DB, -8 * QUARTER_DB, 10 * QUARTER_DB}, .ReadBack = Read::Message, .Steps = kReadBack},
    {.Name = "GainPadEveryChannel", .Profile = "uac2-headset.json", .Edit = EveryControlUac2Profile,
     .Tweak = EveryControlUac2Device, .NodeName = &GainPadNodeName, .How = Access::Level, .Unit = 2,
     .Selector = 0x0C, .Channels = true, .SetChannel = EVERY_CHANNEL, .Values = {-5 * DB, -10 * DB, -20 * DB},
     .ReadBack = Read::Direct, .EntityType = ENTITY_GAIN_PAD, .Steps = kReadBack},
    {.Name = "GainVolume", .Profile = "uac2-headset.json", .Edit = EveryControlUac2Profile,
     .Tweak = EveryControlUac2Device, .NodeType = &KSNODETYPE_VOLUME, .How = Access::Level,
     .Property = KSPROPERTY_AUDIO_VOLUMELEVEL, .Unit = 2, .Selector = 0x82, .Channels = true,
     .Values = {-6 * DB, -12 * DB, -30 * DB}, .ReadBack = Read::Message, .Steps = kReadBack},
    {.Name = "Mute", .Profile = "uac2-headset.json", .Edit = EveryControlUac2Profile, .Tweak = EveryControlUac2Device,
     .NodeType = &KSNODETYPE_MUTE, .How = Access::Switch, .Property = KSPROPERTY_AUDIO_MUTE, .Unit = 2,
     .Selector = 0x01, .Channels = true, .Values = {0, 1, 0}, .ReadBack = Read::Message,
     .Steps = With(kReadBack, Step::SetMeetsAStop)},
    {.Name = "Agc", .Profile = "uac2-headset.json", .Edit = EveryControlUac2Profile, .Tweak = EveryControlUac2Device,
     .NodeType = &KSNODETYPE_AGC, .How = Access::Switch, .Property = KSPROPERTY_AUDIO_AGC, .Unit = 2,
     .Selector = 0x07, .Channels = true, .Values = {0, 1, 0}, .ReadBack = Read::Message, .Steps = kReadBack},
    {.Name = "Loudness", .Profile = "uac2-headset.json", .Edit = EveryControlUac2Profile,
     .Tweak = EveryControlUac2Device, .NodeType = &KSNODETYPE_LOUDNESS, .How = Access::Switch,
     .Property = KSPROPERTY_AUDIO_LOUDNESS, .Unit = 2, .Selector = 0x0A, .Channels = true, .Values = {0, 1, 0},
     .ReadBack = Read::Message, .Steps = kReadBack},
    {.Name = "BranchMute", .Profile = "v3-sound-card.json", .NodeType = &KSNODETYPE_MUTE, .How = Access::Switch,
     .Property = KSPROPERTY_AUDIO_MUTE, .Unit = 16, .Selector = 0x01, .Values = {0, 1, 0}, .ReadBack = Read::Direct,
     .EntityType = ENTITY_MUTE, .Steps = kReadBack},
    {.Name = "VendorSwitch", .Profile = "uac2-headset.json", .Edit = EveryControlUac2Profile,
     .Tweak = EveryControlUac2Device, .NodeName = &VendorSwitchNodeName, .Unit = 2, .Selector = 0x90,
     .Values = {0, 1, 0}, .ReadBack = Read::Direct, .EntityType = ENTITY_VENDOR_SWITCH, .Steps = kReadBack},
    {.Name = "Led", .Profile = "v3-sound-card.json", .Edit = LedV3Profile, .NodeName = &LedSwitchNodeName,
     .Values = {0, 1, 0}, .HoldAfterEntry = "UsbAudioDevice::SubmitUrbSync", .Steps = kWriteOnly},
    {.Name = "Selector", .Profile = "uac1-speaker-selector.json", .NodeType = &KSNODETYPE_MUX,
     .Property = KSPROPERTY_AUDIO_MUX_SOURCE, .Unit = 3, .Selector = 0x00, .Values = {1, 2, 1},
     .ReadBack = Read::Direct, .EntityType = ENTITY_SELECTOR, .Steps = With(kReadBack, Step::SetMeetsAStop)},
    {.Name = "DspSwitch", .Profile = "v6-effects-headset.json", .NodeName = &SPATIAL_EFFECT_NODE_GUID, .Unit = 2,
     .Selector = 0x8B, .Values = {0, 1, 0}, .ReadBack = Read::Message,
     .HoldAfterEntry = "UsbAudioDevice::SubmitUrbSync", .Steps = With(kReadBack, Step::SetMeetsAStop)},
    {.Name = "V3Registers", .Profile = "v3-sound-card.json", .NodeName = &OutputSelectNodeName, .How = Access::Output,
     .Values = {SPEAKER, SPDIF, SPEAKER}, .HoldAfterEntry = "UsbAudioDevice::SubmitUrbSync",
     .Steps = With(kWriteOnly, Step::SetMeetsAStop)},
    {.Name = "OutputTerminalUac1", .Profile = "uac1-headset.json", .Edit = TwoOutputsUac1Profile,
     .NodeName = &OutputSelectNodeName, .How = Access::Output, .Unit = 6, .Selector = 0x08,
     .Values = {HEADPHONES, SPEAKER, HEADPHONES}, .ReadBack = Read::Message,
     .HoldAfterEntry = "UsbAudioDevice::SubmitUrbSync", .Steps = kReadBack},
    {.Name = "OutputTerminalUac2", .Profile = "uac2-headset.json", .Edit = EveryControlUac2Profile,
     .Tweak = EveryControlUac2Device, .NodeName = &OutputSelectNodeName, .How = Access::Output, .Unit = 3,
     .Selector = 0x08, .Values = {HEADPHONES, SPEAKER, HEADPHONES}, .ReadBack = Read::Message,
     .HoldAfterEntry = "UsbAudioDevice::SubmitUrbSync", .Steps = With(kReadBack, Step::SetMeetsAStop)},
    {.Name = "SoftwareMuteNode", .Profile = "uac1-microphone.json", .NodeType = &KSNODETYPE_MUTE,
     .How = Access::Switch, .Property = KSPROPERTY_AUDIO_MUTE, .Values = {0, 1, 0},
     .HoldAfterEntry = "ControlChange::ControlChange", .Steps = kMemoryOnly},
    {.Name = "EffectParameters", .Profile = "v6-effects-headset.json", .NodeName = &HEADPHONE_EFFECT_NODE_GUID,
     .How = Access::Parameter, .Property = PROCESSING_PARAMETERS, .Values = {1, 2, 1}, .Steps = kMemoryOnly},
};

// ---- the rows ----

struct Row {
    const Kind* What;
    Step How;
};

// Rows that wait for a mend made elsewhere: written, and skipped until it is merged. The one
// switch: take an entry out and its rows run (KVX_RUN_AWAITING=1 in the environment runs every
// row, to see where the mends stand).
struct Awaiting {
    const char* Kind;        // null: every kind
    std::optional<Step> At;  // unset: every step of the kind
    const char* Mend;
};
const Awaiting kAwaitingMends[] = {
    {nullptr, Step::RestoreRefusedOfAValueSetInD0, "a restore the device refuses owes any stored value"},
    {nullptr, Step::StartRestoreRefused, "a refused restore neither fails the start nor loses the value"},
    {"OutputTerminalUac1", Step::RestoreRefusedStaysOwed, "an output terminal's refused select leaves its choice owed"},
    {"OutputTerminalUac1", Step::RestoreRefusedThenASetSettles, "an output terminal's refused select leaves its choice owed"},
    {"OutputTerminalUac2", Step::RestoreRefusedStaysOwed, "an output terminal's refused select leaves its choice owed"},
    {"OutputTerminalUac2", Step::RestoreRefusedThenASetSettles, "an output terminal's refused select leaves its choice owed"},
    {"OutputTerminalUac1", Step::SetMeetsAPortResetsRestore,
     "an output terminal's restore reads its choice under the lock the controls' helpers take, after the gate "
     "(the UAC 1.0 terminal's sends it only where it is owed)"},
    {"OutputTerminalUac2", Step::SetMeetsAPortResetsRestore,
     "an output terminal's restore reads its choice under the lock the controls' helpers take, after the gate"},
    {"V3Registers", Step::SetMeetsAPortResetsRestore,
     "an output switch while a stream's recovery resets the port takes the function's endpoint lock and the "
     "stream's transport lock in the other order: the verifier finds the cycle, and held so, it deadlocks"},
};

const Awaiting* AwaitedMend(const Row& row)
{
    for (const Awaiting& a : kAwaitingMends) {
        if ((a.Kind == nullptr || std::string(a.Kind) == row.What->Name) && (!a.At || *a.At == row.How)) return &a;
    }
    return nullptr;
}

std::vector<Row> AllRows()
{
    std::vector<Row> rows;
    for (const Kind& kind : kKinds) {
        for (Step s : kind.Steps) rows.push_back({&kind, s});
        if (kind.Channels && kind.SetChannel != EVERY_CHANNEL) rows.push_back({&kind, Step::KeptOnAnotherChannel});
    }
    return rows;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.What->Name << ", " << StepName(row.How); }

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return std::string(info.param.What->Name) + "_" + StepName(info.param.How);
}

// ---- the fixture ----

// A device request that writes the control: its setup and, for a chip register's report (all
// alike but for their data), the register.
struct Write {
    USB_DEFAULT_PIPE_SETUP_PACKET Setup;
    int Register = -1;
};

bool SameControl(const USB_DEFAULT_PIPE_SETUP_PACKET& a, const USB_DEFAULT_PIPE_SETUP_PACKET& b)
{
    return (a.bmRequestType & 0x7F) == (b.bmRequestType & 0x7F) && a.bRequest == b.bRequest && a.wValue == b.wValue &&
           a.wIndex == b.wIndex;
}

bool IsRegisterReport(const USB_DEFAULT_PIPE_SETUP_PACKET& s) { return s.bmRequestType == 0x21 && s.bRequest == 0x09; }

class ControlOwnerTableTest : public ::testing::TestWithParam<Row> {
protected:
    const Kind& K() const { return *GetParam().What; }

    void SetUp() override
    {
        if (const Awaiting* a = AwaitedMend(GetParam()); a != nullptr && std::getenv("KVX_RUN_AWAITING") == nullptr) {
            GTEST_SKIP() << "awaits a mend: " << a->Mend;
        }
    }
    void TearDown() override
    {
        // A row that failed with a thread held lets it go before the device is taken down.
        platform::ReleaseRoutineHold();
        if (m_session != nullptr) End();
    }

    // ---- the device and its node ----

    // Starts the kind's device; finds the node; learns the requests a set sends on the row's
    // channel and what the device holds after each of the kind's values (C, then B, then A: A is
    // left set).
    void Start()
    {
        std::ifstream file(std::string(KVX_PROFILE_DIR) + "/" + K().Profile);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(text.empty()) << K().Profile;
        if (K().Edit != nullptr) {
            ASSERT_NO_FATAL_FAILURE(K().Edit(text));
        }
        std::string error;
        auto device = sim::ParseProfile(text, KVX_PROFILE_DIR, &error);
        ASSERT_NE(device, nullptr) << error;
        if (K().Tweak != nullptr) K().Tweak(*device);
        m_session = std::make_unique<kvxtest::HostSession>();
        ASSERT_EQ(m_session->Start(std::move(device)), STATUS_SUCCESS) << m_session->StartFailure(STATUS_UNSUCCESSFUL);
        m_settings = platform::DeviceDriverKeyPath(m_session->Pdo()) + u"\\Settings";
        // The start's own work (a status pass) is over.
        platform::RunFor(100ms);
        ASSERT_NO_FATAL_FAILURE(OpenTopology());
        ASSERT_NO_FATAL_FAILURE(FindNode());
        ASSERT_NO_FATAL_FAILURE(Learn());
    }
    void OpenTopology()
    {
        m_browser = std::make_unique<host::FilterBrowser>(m_session->Fdo());
        m_topology = m_browser->Open(u"GlobalTopo");
        ASSERT_NE(m_topology, nullptr);
    }
    void CloseTopology()
    {
        if (m_topology != nullptr) m_browser->Close(m_topology);
        m_topology = nullptr;
        m_browser.reset();
    }
    void End()
    {
        if (m_engine != nullptr) {
            m_engine->Stop();
            m_engine->Wait();
            m_engine.reset();
        }
        Dev().SetRequestHook(nullptr);
        CloseTopology();
        m_session->Remove();
        std::string report;
        EXPECT_TRUE(m_session->End(&report)) << report;
        m_session.reset();
    }
    SimDevice& Dev() { return m_session->Device(); }
    NTSTATUS Power(DEVICE_POWER_STATE state) { return m_session->Pnp().SetPower(m_session->Pdo(), state); }

    // The node of the kind: of its type (or name); where the kind names a device control, the one
    // whose set writes it.
    void FindNode()
    {
        const auto description = m_browser->Describe(u"GlobalTopo");
        ASSERT_TRUE(description.has_value());
        std::vector<ULONG> candidates;
        for (ULONG n = 0; n < description->Nodes.size(); ++n) {
            const host::NodeInfo& info = description->Nodes[n];
            const bool type = K().NodeType == nullptr || IsEqualGUID(info.Type, *K().NodeType);
            const bool name = K().NodeName == nullptr || IsEqualGUID(info.Name, *K().NodeName);
            if (type && name) candidates.push_back(n);
        }
        ASSERT_FALSE(candidates.empty());
        m_node = candidates.front();
        if (K().Unit == 0) return;
        for (const ULONG n : candidates) {
            m_node = n;
            const Mark mark = Now();
            // Two values: a set of the value the control has may send nothing.
            if (!NT_SUCCESS(Set(K().Values[1])) || !NT_SUCCESS(Set(K().Values[0]))) continue;
            for (const Sent& w : WritesFrom(mark)) {
                if (OfTheKind(w.What)) return;
            }
        }
        FAIL() << "no node writes unit " << int(K().Unit) << " selector " << int(K().Selector);
    }

    // Where the device's records stand: its request log and its chip's register reports.
    struct Mark {
        size_t Log = 0;
        size_t Reports = 0;
    };
    Mark Now()
    {
        return {Dev().Log().size(), Dev().Hid() != nullptr ? Dev().Hid()->OutputReports().size() : 0};
    }
    // The requests from `mark` on that write a value, in order: class or vendor OUT requests, and
    // the chip's register reports the device took (by register, with the value they carried).
    struct Sent {
        Write What;
        uint16_t Value = 0;  // a register report's
    };
    std::vector<Sent> WritesFrom(const Mark& mark)
    {
        std::vector<Sent> sent;
        const auto log = Dev().Log();
        std::vector<sim::HidOutputReport> reports;
        if (Dev().Hid() != nullptr) reports = Dev().Hid()->OutputReports();
        size_t report = mark.Reports;
        for (size_t i = mark.Log; i < log.size(); ++i) {
            const auto& e = log[i];
            if (e.What != sim::RequestLogEntry::Kind::Control || (e.Setup.bmRequestType & 0x80) != 0 ||
                (e.Setup.bmRequestType & 0x60) == 0) {
                continue;
            }
            Sent one{{e.Setup}};
            if (IsRegisterReport(e.Setup) && e.Outcome == "ok") {
                // The plug-in keeps the reports it took in order; the log names their requests.
                while (report < reports.size() && (reports[report].Data.size() != 4 || reports[report].Data[0] != 0x20)) {
                    ++report;
                }
                if (report >= reports.size()) continue;
                const sim::Bytes& data = reports[report++].Data;
                one.What.Register = data[3];
                one.Value = static_cast<uint16_t>(data[1] | (data[2] << 8));
            }
            sent.push_back(one);
        }
        return sent;
    }
    // A request of the kind's own control (a set may send others: an output's moves the levels
    // that follow it): the unit's control it names, else a chip register's report.
    bool OfTheKind(const Write& w) const
    {
        if (K().Unit == 0) return w.Register >= 0;
        return (w.Setup.wIndex >> 8) == K().Unit && (w.Setup.wValue >> 8) == K().Selector;
    }
    static bool Same(const Write& a, const Write& b) { return SameControl(a.Setup, b.Setup) && a.Register == b.Register; }
    static void AddOnce(std::vector<Write>& writes, const Write& w)
    {
        for (const Write& o : writes) {
            if (Same(o, w)) return;
        }
        writes.push_back(w);
    }

    void Learn()
    {
        m_writes.clear();
        for (int pass = 0; pass < 2; ++pass) {
            for (int v : {2, 1, 0}) {
                const Mark mark = Now();
                ASSERT_EQ(Set(K().Values[v]), STATUS_SUCCESS) << "value " << K().Values[v];
                for (const Sent& w : WritesFrom(mark)) {
                    if (OfTheKind(w.What)) AddOnce(m_writes, w.What);
                }
                m_held[v] = Holds();
            }
        }
        if (K().Unit != 0) {
            ASSERT_FALSE(m_writes.empty());
        }
        if (!m_writes.empty()) {
            ASSERT_NE(m_held[0], m_held[1]) << "A and B look alike on the device";
            ASSERT_NE(m_held[1], m_held[2]) << "B and C look alike on the device";
        }
    }

    // What the device holds of the control: each write's GET answer, or the register's last report.
    std::vector<sim::Bytes> Holds()
    {
        std::vector<sim::Bytes> held;
        for (const Write& w : m_writes) {
            if (w.Register >= 0) {
                uint16_t value = 0;
                for (const auto& r : Dev().Hid()->OutputReports()) {
                    if (r.Data.size() == 4 && r.Data[0] == 0x20 && r.Data[3] == w.Register) {
                        value = static_cast<uint16_t>(r.Data[1] | (r.Data[2] << 8));
                    }
                }
                held.push_back({static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
                continue;
            }
            USB_DEFAULT_PIPE_SETUP_PACKET get = w.Setup;
            get.bmRequestType = static_cast<UCHAR>(w.Setup.bmRequestType | 0x80);
            // GET_CUR is 0x81, but the CUR of a UAC 2.0 class control is 0x01 both ways.
            const bool uac2Class = (w.Setup.bmRequestType & 0x60) == 0x20 && Dev().IsUac2();
            get.bRequest = uac2Class ? w.Setup.bRequest : static_cast<UCHAR>(w.Setup.bRequest | 0x80);
            sim::Bytes reply(w.Setup.wLength);
            const UsbTransferResult r = Dev().Control(get, reply.data(), static_cast<ULONG>(reply.size()));
            reply.resize(r.Outcome == UsbTransferResult::Kind::Done ? r.Length : 0);
            held.push_back(reply);
        }
        return held;
    }
    // The device holds value `v` (index into the kind's values); always, for a kind that writes none.
    bool DeviceHolds(int v) { return Holds() == m_held[v]; }

    // The device changes the control to value `v` by itself (its model, not the bus; a chip's
    // register as its report records it).
    void DeviceChangesItself(int v)
    {
        for (size_t i = 0; i < m_writes.size(); ++i) {
            sim::Bytes data = m_held[v][i];
            if (m_writes[i].Register >= 0) data = {0x20, data[0], data[1], static_cast<uint8_t>(m_writes[i].Register)};
            Dev().Control(m_writes[i].Setup, data.data(), static_cast<ULONG>(data.size()));
        }
    }

    // ---- KS ----

    // A set of the row's channel (every channel, for a kind set so).
    NTSTATUS Set(LONG value)
    {
        const host::KsTarget node = host::KsTarget::Node(m_node);
        switch (K().How) {
        case Access::Level:
        case Access::Switch: {
            const LONG instance[2] = {static_cast<LONG>(m_channel), 0};
            return m_browser->Set(m_topology, node, KSPROPSETID_Audio, K().Property, value, instance, sizeof instance)
                .Status;
        }
        case Access::Plain:
        case Access::Output:
            return m_browser->Set<ULONG>(m_topology, node, KSPROPSETID_Audio, K().Property, static_cast<ULONG>(value))
                .Status;
        case Access::Parameter: {
            const LONG instance[3] = {0, 1, value};
            ULONG unused = 0;
            return m_browser->Set(m_topology, node, ProcessingPropertySetIid, K().Property, unused, instance,
                                  sizeof instance)
                .Status;
        }
        }
        return STATUS_NOT_IMPLEMENTED;
    }
    // KS's value on `channel` (the row's, by default); a failed get reads 0x7FFFFFFF.
    LONG Get(std::optional<ULONG> channel = std::nullopt)
    {
        const ULONG ch = channel.value_or(m_channel == EVERY_CHANNEL ? 0 : m_channel);
        const host::KsTarget node = host::KsTarget::Node(m_node);
        LONG value = 0x7FFFFFFF;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        switch (K().How) {
        case Access::Level:
        case Access::Switch: {
            const LONG instance[2] = {static_cast<LONG>(ch), 0};
            status = m_browser->Get(m_topology, node, KSPROPSETID_Audio, K().Property, &value, instance, sizeof instance)
                         .Status;
            if (K().How == Access::Switch) value = (value & 0xFF) != 0 ? 1 : 0;
            break;
        }
        case Access::Plain: {
            ULONG plain = 0;
            status = m_browser->Get<ULONG>(m_topology, node, KSPROPSETID_Audio, K().Property, &plain).Status;
            // An enable is the value's first byte; inputs and kinds are small.
            value = static_cast<LONG>(plain & 0xFF);
            break;
        }
        case Access::Output: {
            ULONG kind = 0;
            status = m_browser->Get<ULONG>(m_topology, node, OutputSelectPropertySetIid, OUTPUT_SELECT_ACTIVE, &kind)
                         .Status;
            value = static_cast<LONG>(kind);
            break;
        }
        case Access::Parameter: {
            const ULONG instance[2] = {0, 1};
            ULONG reply[3] = {};
            status = m_browser
                         ->Property(m_topology, node, ProcessingPropertySetIid, K().Property, KSPROPERTY_TYPE_GET,
                                    reply, sizeof reply, instance, sizeof instance)
                         .Status;
            value = static_cast<LONG>(reply[2]);
            break;
        }
        }
        return NT_SUCCESS(status) ? value : 0x7FFFFFFF;
    }
    // KS reads value `v` on the row's channel, and on every channel of a set of every channel.
    void ExpectKs(int v, const char* when)
    {
        EXPECT_EQ(Get(), K().Values[v]) << when;
        if (m_channel == EVERY_CHANNEL) {
            EXPECT_EQ(Get(1), K().Values[v]) << when << ", channel 1";
        }
    }

    // A set from a client thread of its own process (the test's thread may be needed meanwhile);
    // its status once it returned.
    struct AsyncSet {
        std::atomic<NTSTATUS> Status{STATUS_PENDING};
        std::unique_ptr<platform::ClientThread> Thread;
        platform::ProcessId Process = 0;
        bool Done() const { return Status.load() != STATUS_PENDING; }
        NTSTATUS Join()
        {
            Thread->Join();
            return Status.load();
        }
    };
    // `holdAt`: the set is held as it enters that routine.
    std::unique_ptr<AsyncSet> SetAsync(LONG value, const char* holdAt = nullptr, std::function<NTSTATUS(LONG)> how = {})
    {
        auto set = std::make_unique<AsyncSet>();
        set->Process = platform::ProcessCreate(false);
        if (holdAt != nullptr) platform::HoldInRoutine(holdAt, set->Process);
        AsyncSet* s = set.get();
        set->Thread = std::make_unique<platform::ClientThread>("set", [this, s, value, how] {
            platform::ProcessScope scope(s->Process);
            s->Status = how ? how(value) : Set(value);
        });
        return set;
    }

    // ---- the device's side ----

    // The status message that makes the driver read the control again.
    void Announce()
    {
        const Write& w = m_writes.front();
        const uint8_t unit = static_cast<uint8_t>(w.Setup.wIndex >> 8);
        if (Dev().IsUac2()) {
            ASSERT_TRUE(Dev().PostStatus(unit, static_cast<uint8_t>(w.Setup.wValue >> 8),
                                         static_cast<uint8_t>(w.Setup.wValue & 0xFF)));
        } else {
            Dev().PostIn(StatusEndpoint(), {0x00, unit});
        }
    }
    uint8_t StatusEndpoint()
    {
        const sim::Bytes& c = Dev().ConfigurationBytes();
        bool audioControl = false;
        for (size_t at = 0; at + 3 < c.size() && c[at] != 0; at += c[at]) {
            if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) audioControl = c[at + 5] == 1 && c[at + 6] == 1;
            if (c[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && audioControl && (c[at + 3] & 0x03) == 0x03) return c[at + 2];
        }
        ADD_FAILURE() << "the device has no status pipe";
        return 0;
    }

    // The entities a direct read refreshes: those of the kind's type in its unit.
    std::vector<TopologyNode*> Entities()
    {
        auto* usb = static_cast<UsbAudioDevice*>(GetAdapterExtension(m_session->Fdo())->Device);
        auto* function = static_cast<UsbAudioFunction*>(usb->FunctionAudioHal());
        UsbAudioUnit* unit = nullptr;
        std::vector<TopologyNode*> entities;
        if (!NT_SUCCESS(function->FindUnit(K().Unit, &unit))) return entities;
        ULONG count = 0;
        unit->GetEntityCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            TopologyNode* entity = nullptr;
            if (NT_SUCCESS(unit->GetEntity(i, &entity)) && entity != nullptr && entity->GetType() == K().EntityType) {
                entities.push_back(entity);
            }
        }
        return entities;
    }

    // A read of the device as the driver's status path makes it: held once admitted, before it
    // reads, until Release.
    class HeldRead {
    public:
        explicit HeldRead(ControlOwnerTableTest& t) : m_t(t) { KeInitializeEvent(&m_go, NotificationEvent, FALSE); }
        ~HeldRead()
        {
            if (m_thread != nullptr) {
                KeSetEvent(&m_go, IO_NO_INCREMENT, FALSE);
                m_thread->Join();
            }
        }
        void Begin()
        {
            if (m_t.K().ReadBack == Read::Message) {
                platform::HoldInRoutine("OnStatusChange", platform::KERNEL_PROCESS);
                ASSERT_NO_FATAL_FAILURE(m_t.Announce());
                ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
                return;
            }
            const std::vector<TopologyNode*> entities = m_t.Entities();
            ASSERT_FALSE(entities.empty());
            IUsbDevice* usb = m_t.Usb();
            ASSERT_NE(usb, nullptr);
            m_thread = std::make_unique<platform::ClientThread>("read", [this, entities, usb] {
                KEVENT stop;
                KeInitializeEvent(&stop, NotificationEvent, FALSE);
                SendFromFunctionThread(usb, &stop, [&] {
                    m_admitted = true;
                    KeWaitForSingleObject(&m_go, Executive, KernelMode, FALSE, nullptr);
                    for (TopologyNode* entity : entities) entity->Refresh();
                    return STATUS_SUCCESS;
                });
                usb->Release();
            });
            ASSERT_TRUE(platform::RunUntil([this] { return m_admitted.load(); }, 2s));
        }
        void Release()
        {
            if (m_t.K().ReadBack == Read::Message) {
                platform::ReleaseRoutineHold();
                return;
            }
            KeSetEvent(&m_go, IO_NO_INCREMENT, FALSE);
        }

    private:
        ControlOwnerTableTest& m_t;
        KEVENT m_go;
        std::atomic<bool> m_admitted{false};
        std::unique_ptr<platform::ClientThread> m_thread;
    };
    IUsbDevice* Usb()
    {
        PVOID raw = nullptr;
        IAudioHal* hal = GetAdapterExtension(m_session->Fdo())->Device;
        return NT_SUCCESS(hal->QueryInterface(IID_IUsbDevice, &raw)) ? static_cast<IUsbDevice*>(raw) : nullptr;
    }

    // A read of the control from the device, as its status path makes it, run to its end.
    void ReadBack()
    {
        if (K().ReadBack == Read::None) return;
        if (K().ReadBack == Read::Message) {
            ASSERT_NO_FATAL_FAILURE(Announce());
            platform::RunFor(100ms);
            return;
        }
        HeldRead read(*this);
        ASSERT_NO_FATAL_FAILURE(read.Begin());
        read.Release();
        platform::RunFor(50ms);
    }

    // The next request of each of the control's writes is refused as `how` says (a register's
    // report only when it is one of the kind's registers); the refusals served so far.
    void Refuse(SimDevice::FaultKind how)
    {
        std::lock_guard<std::mutex> guard(m_hook->Lock);
        m_hook->How = how;
        m_hook->RefusalsLeft.assign(m_writes.size(), 1);
        InstallHook();
    }
    int RefusalsServed()
    {
        std::lock_guard<std::mutex> guard(m_hook->Lock);
        return m_hook->Served;
    }
    // Once the device sees request `after` (the one the restore sends before this control's), the
    // next kernel thread to enter a control change's gate is held there.
    void HoldTheRestoreAfter(const Write& after)
    {
        std::lock_guard<std::mutex> guard(m_hook->Lock);
        m_hook->HoldAfter = after;
        InstallHook();
    }
    bool Matches(const Write& w, const USB_DEFAULT_PIPE_SETUP_PACKET& s, const UCHAR* data, ULONG length)
    {
        if (!SameControl(w.Setup, s) || (s.bmRequestType & 0x80) != 0) return false;
        return w.Register < 0 || (data != nullptr && length == 4 && data[3] == w.Register);
    }
    void InstallHook()
    {
        Dev().SetRequestHook([this, state = m_hook](const USB_DEFAULT_PIPE_SETUP_PACKET& s, const UCHAR* data,
                                                    ULONG length) -> std::optional<UsbTransferResult> {
            std::lock_guard<std::mutex> guard(state->Lock);
            if (state->HoldAfter && Matches(*state->HoldAfter, s, data, length)) {
                state->HoldAfter.reset();
                platform::HoldInRoutine("ControlChange::ControlChange", platform::KERNEL_PROCESS);
            }
            for (size_t i = 0; i < state->RefusalsLeft.size(); ++i) {
                if (state->RefusalsLeft[i] == 0 || !Matches(m_writes[i], s, data, length)) continue;
                --state->RefusalsLeft[i];
                ++state->Served;
                return state->How == SimDevice::FaultKind::Never ? UsbTransferResult::Never()
                                                                  : UsbTransferResult::Stall();
            }
            return std::nullopt;
        });
    }

    // Every value under the device's "Settings", by name.
    std::map<std::u16string, sim::Bytes> Settings()
    {
        std::map<std::u16string, sim::Bytes> values;
        for (const std::u16string& name : platform::RegistryValueNames(m_settings)) {
            const auto value = platform::RegistryGetValue(m_settings, name);
            if (value.has_value()) values[name] = sim::Bytes(value->Data.begin(), value->Data.end());
        }
        return values;
    }

    // A render engine plays a steady pattern (its stream has a recovery to run).
    void StartRender()
    {
        m_engine = std::make_unique<host::AudioEngine>(m_session->Fdo());
        ASSERT_EQ(m_engine->Open(false), STATUS_SUCCESS);
        ASSERT_FALSE(m_engine->Formats().empty());
        ASSERT_EQ(m_engine->StartRender(m_engine->Formats().front(),
                                        [](uint8_t* data, size_t bytes) {
                                            std::fill(data, data + bytes, uint8_t{0x11});
                                            return bytes;
                                        }),
                  STATUS_SUCCESS);
        platform::RunFor(50ms);
    }

    // ---- the steps ----

    // The kind's device started, asleep, and value B set: kept, owed to the device.
    void KeepInASleep();
    // The device changes the control to C itself and says so (or is read again): KS follows it.
    void ExpectTheDeviceFollowed();
    // A wake whose restore of the control the device refuses as `how` says.
    void WakeRefused(SimDevice::FaultKind how);
    // Value `v` is still KS's after a read of the device (`when`), and the next restore the device
    // takes (a sleep and a wake) sends it.
    void ExpectOwedThenSentByTheNextRestore(int v, const char* when);
    void KeptInASleepMetByARead();
    void RestoreTakenThenTheDeviceFollowed();
    void RestoreRefusedStaysOwed();
    void RestoreRefusedThenASetSettles();
    void RestoreRefusedOfAValueSetInD0();
    void SetMeetsTheEnd(bool removal);
    void StartRestoreRefused();
    void SetMeetsAPortResetsRestore();

    struct HookState {
        std::mutex Lock;
        SimDevice::FaultKind How = SimDevice::FaultKind::Stall;
        std::vector<int> RefusalsLeft;  // by write
        int Served = 0;
        std::optional<Write> HoldAfter;
    };

    std::unique_ptr<kvxtest::HostSession> m_session;
    std::unique_ptr<host::FilterBrowser> m_browser;
    PFILE_OBJECT m_topology = nullptr;
    std::unique_ptr<host::AudioEngine> m_engine;
    std::u16string m_settings;
    ULONG m_node = 0;
    ULONG m_channel = 0;
    std::vector<Write> m_writes;
    std::vector<sim::Bytes> m_held[3];
    std::shared_ptr<HookState> m_hook = std::make_shared<HookState>();
};

// The read is admitted and held before it reads the device; the sleep closes the gate and waits
// for it; the set comes into the closing gate and is kept; the read is let go. The value is owed:
// the read leaves it, KS reads it asleep, the wake writes it.
void ControlOwnerTableTest::KeptInASleepMetByARead()
{
    ASSERT_NO_FATAL_FAILURE(Start());
    HeldRead read(*this);
    ASSERT_NO_FATAL_FAILURE(read.Begin());
    std::atomic<NTSTATUS> sleep{STATUS_PENDING};
    platform::ClientThread sleeper("sleep", [&] { sleep = Power(PowerDeviceD3); });
    platform::RunFor(100ms);
    EXPECT_EQ(sleep.load(), STATUS_PENDING) << "the sleep waits for the read it admitted";
    auto set = SetAsync(K().Values[1]);
    EXPECT_TRUE(platform::RunUntil([&] { return set->Done(); }, 2s));
    read.Release();
    EXPECT_TRUE(platform::RunUntil([&] { return sleep.load() != STATUS_PENDING; }, 2s));
    sleeper.Join();
    EXPECT_EQ(set->Join(), STATUS_SUCCESS);
    EXPECT_EQ(sleep.load(), STATUS_SUCCESS);
    ExpectKs(1, "asleep, after the read");
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    platform::RunFor(100ms);
    ExpectKs(1, "awake");
    EXPECT_TRUE(DeviceHolds(1)) << "the wake wrote the kept value";
}

void ControlOwnerTableTest::KeepInASleep()
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(Set(K().Values[1]), STATUS_SUCCESS);
}

void ControlOwnerTableTest::ExpectTheDeviceFollowed()
{
    DeviceChangesItself(2);
    ASSERT_NO_FATAL_FAILURE(ReadBack());
    EXPECT_TRUE(platform::RunUntil([&] { return Get() == K().Values[2]; }, 1s))
        << "the device's own change is followed: KS reads " << Get();
}

void ControlOwnerTableTest::WakeRefused(SimDevice::FaultKind how)
{
    const int served = RefusalsServed();
    Refuse(how);
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_GT(RefusalsServed(), served) << "the wake's restore was refused";
}

void ControlOwnerTableTest::ExpectOwedThenSentByTheNextRestore(int v, const char* when)
{
    ASSERT_NO_FATAL_FAILURE(ReadBack());
    ExpectKs(v, when);
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    platform::RunFor(100ms);
    ExpectKs(v, "after a restore the device took");
    EXPECT_TRUE(DeviceHolds(v)) << "the next restore sent the owed value";
}

void ControlOwnerTableTest::RestoreTakenThenTheDeviceFollowed()
{
    ASSERT_NO_FATAL_FAILURE(KeepInASleep());
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    platform::RunFor(100ms);
    ExpectKs(1, "awake");
    ASSERT_TRUE(DeviceHolds(1)) << "the wake wrote the kept value";
    ExpectTheDeviceFollowed();
}

void ControlOwnerTableTest::RestoreRefusedStaysOwed()
{
    ASSERT_NO_FATAL_FAILURE(KeepInASleep());
    ASSERT_NO_FATAL_FAILURE(WakeRefused(SimDevice::FaultKind::Stall));
    ASSERT_NO_FATAL_FAILURE(ExpectOwedThenSentByTheNextRestore(1, "after a restore the device stalled"));
    // A again, kept in the next sleep, its restore never answered.
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(Set(K().Values[0]), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(WakeRefused(SimDevice::FaultKind::Never));
    ExpectOwedThenSentByTheNextRestore(0, "after a restore the device never answered");
}

void ControlOwnerTableTest::RestoreRefusedThenASetSettles()
{
    ASSERT_NO_FATAL_FAILURE(KeepInASleep());
    ASSERT_NO_FATAL_FAILURE(WakeRefused(SimDevice::FaultKind::Stall));
    ASSERT_EQ(Set(K().Values[1]), STATUS_SUCCESS);
    ASSERT_TRUE(DeviceHolds(1)) << "the set went out";
    ExpectTheDeviceFollowed();
}

void ControlOwnerTableTest::RestoreRefusedOfAValueSetInD0()
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Set(K().Values[1]), STATUS_SUCCESS);
    ASSERT_TRUE(DeviceHolds(1));
    // A restore the device takes: what each restore sends.
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    Mark mark = Now();
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    std::vector<Write> restored;
    for (const Sent& w : WritesFrom(mark)) AddOnce(restored, w.What);
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    // The device comes back from the suspend with a value of its own, and refuses its restore.
    DeviceChangesItself(2);
    mark = Now();
    ASSERT_NO_FATAL_FAILURE(WakeRefused(SimDevice::FaultKind::Stall));
    // The refused request kept no other of the restore from going out.
    std::vector<Write> sent;
    for (const Sent& w : WritesFrom(mark)) AddOnce(sent, w.What);
    for (const Write& w : restored) {
        bool found = false;
        for (const Write& o : m_writes) found = found || Same(o, w);
        for (const Write& o : sent) found = found || Same(o, w);
        EXPECT_TRUE(found) << "the restore left out " << std::hex << w.Setup.wValue << " " << w.Setup.wIndex
                           << " register " << w.Register;
    }
    ExpectOwedThenSentByTheNextRestore(1, "after the refused restore");
}

// The set is kept in a sleep and held past its gate entry; the removal or the stop ends the gate;
// the set, let go, fails with the gate's end status and keeps nothing (the registry as before;
// after a stop the next start has the old value, in KS and on the device).
void ControlOwnerTableTest::SetMeetsTheEnd(bool removal)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    const auto before = Settings();
    std::unique_ptr<AsyncSet> blocker;  // a set of the entity's enable holding its lock
    std::unique_ptr<AsyncSet> set;
    if (K().HoldAfterEntry == nullptr && K().How == Access::Parameter) {
        // The parameters take the processing entity's lock after their gate entry: an enable of
        // the same entity, held before its request, holds it meanwhile.
        blocker = SetAsync(1, "UsbAudioDevice::SubmitUrbSync", [this](LONG v) {
            return m_browser
                ->Set<ULONG>(m_topology, host::KsTarget::Node(m_node), KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                             static_cast<ULONG>(v))
                .Status;
        });
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
        set = SetAsync(K().Values[1]);
        platform::RunFor(100ms);
        EXPECT_FALSE(set->Done());
    } else {
        const char* at = K().HoldAfterEntry != nullptr ? K().HoldAfterEntry : "ControlChange::BeforeEntityLock";
        set = SetAsync(K().Values[1], at);
        ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s)) << "held at " << at;
    }
    std::atomic<NTSTATUS> end{STATUS_PENDING};
    platform::ClientThread ender("end", [&] {
        end = removal ? m_session->Pnp().SurpriseRemove(m_session->Pdo()) : m_session->Pnp().Stop(m_session->Pdo());
    });
    platform::RunFor(100ms);
    platform::ReleaseRoutineHold();
    EXPECT_TRUE(platform::RunUntil([&] { return set->Done() && end.load() != STATUS_PENDING; }, 5s));
    ender.Join();
    if (blocker != nullptr) blocker->Join();
    EXPECT_EQ(set->Join(), removal ? STATUS_DEVICE_NOT_CONNECTED : STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(end.load(), STATUS_SUCCESS);
    EXPECT_EQ(Settings(), before) << "the registry holds what it held before the set";
    if (removal) {
        End();
        return;
    }
    ASSERT_EQ(m_session->Pnp().Start(m_session->Pdo()), STATUS_SUCCESS);
    CloseTopology();
    ASSERT_NO_FATAL_FAILURE(OpenTopology());
    platform::RunFor(100ms);
    ExpectKs(0, "after the next start");
    EXPECT_TRUE(DeviceHolds(0)) << "the next start wrote the old value";
}

void ControlOwnerTableTest::StartRestoreRefused()
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Set(K().Values[1]), STATUS_SUCCESS);
    ASSERT_TRUE(DeviceHolds(1));
    ASSERT_EQ(m_session->Pnp().Stop(m_session->Pdo()), STATUS_SUCCESS);
    // The device has values of its own by the next start, whose restore of the control it refuses.
    DeviceChangesItself(2);
    Refuse(SimDevice::FaultKind::Stall);
    ASSERT_EQ(m_session->Pnp().Start(m_session->Pdo()), STATUS_SUCCESS);
    ASSERT_GT(RefusalsServed(), 0);
    CloseTopology();
    ASSERT_NO_FATAL_FAILURE(OpenTopology());
    platform::RunFor(100ms);
    ExpectOwedThenSentByTheNextRestore(1, "after the start");
}

// A first port reset shows the order of the restore's requests; at the second the restore is held
// at the gate of this control's restore (right after the request before it), a client sets the
// control meanwhile, and the restore, let go, sends the set's value.
void ControlOwnerTableTest::SetMeetsAPortResetsRestore()
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(StartRender());
    platform::usb::UsbBus& bus = m_session->Bus();
    Mark mark = Now();
    kvxtest::ResetPortAtTheNextRecovery(Dev());
    ASSERT_TRUE(platform::RunUntil([&] { return bus.Counters().Resets == 1; }, 2s));
    platform::RunFor(200ms);
    std::vector<Write> order;
    for (const Sent& w : WritesFrom(mark)) order.push_back(w.What);
    std::optional<size_t> first;
    for (size_t i = 0; i < order.size() && !first; ++i) {
        for (const Write& w : m_writes) {
            if (Same(w, order[i])) first = i;
        }
    }
    ASSERT_TRUE(first.has_value()) << "the restore wrote the control";
    if (*first == 0) {
        // The control's is the restore's first change: the first to come to a change's gate.
        platform::HoldInRoutine("ControlChange::ControlChange", platform::KERNEL_PROCESS);
    } else {
        HoldTheRestoreAfter(order[*first - 1]);
    }
    mark = Now();
    kvxtest::ResetPortAtTheNextRecovery(Dev());
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    EXPECT_EQ(bus.Counters().Resets, 2u);
    for (const Sent& w : WritesFrom(mark)) {
        for (const Write& o : m_writes) ASSERT_FALSE(Same(o, w.What)) << "the restore is held before its request";
    }
    // The set goes out meanwhile. (An output's set then moves the endpoints, which waits for the
    // stream's recovery: the restore is let go once the set's requests went out.)
    auto set = SetAsync(K().Values[1]);
    EXPECT_TRUE(platform::RunUntil([&] { return set->Done() || DeviceHolds(1); }, 2s));
    const Mark released = Now();
    platform::ReleaseRoutineHold();
    EXPECT_EQ(set->Join(), STATUS_SUCCESS);
    platform::RunFor(200ms);
    ExpectKs(1, "after the restore");
    EXPECT_TRUE(DeviceHolds(1)) << "the restore sent the set's value";
    // Nor did it send an older value meanwhile (a later request may cover one up: a chip
    // register's report tells what each carried).
    for (const Sent& w : WritesFrom(released)) {
        for (size_t i = 0; i < m_writes.size(); ++i) {
            if (w.What.Register < 0 || !Same(w.What, m_writes[i])) continue;
            const sim::Bytes& b = m_held[1][i];
            EXPECT_EQ(w.Value, static_cast<uint16_t>(b[0] | (b[1] << 8))) << "register " << w.What.Register;
        }
    }
}

TEST_P(ControlOwnerTableTest, Holds)
{
    platform::MachineTimeBound bound{"the row's step", 20s};
    // Channel 1 where the step is another channel's, and where a restore's hold needs the request
    // of channel 0 before it.
    const Step step = GetParam().How;
    const bool channelOne =
        step == Step::KeptOnAnotherChannel || (step == Step::SetMeetsAPortResetsRestore && K().Channels);
    m_channel = channelOne && K().SetChannel != EVERY_CHANNEL ? 1 : K().SetChannel;
    switch (step) {
    case Step::KeptInASleepMetByARead:
    case Step::KeptOnAnotherChannel: KeptInASleepMetByARead(); break;
    case Step::RestoreTakenThenTheDeviceFollowed: RestoreTakenThenTheDeviceFollowed(); break;
    case Step::RestoreRefusedStaysOwed: RestoreRefusedStaysOwed(); break;
    case Step::RestoreRefusedThenASetSettles: RestoreRefusedThenASetSettles(); break;
    case Step::RestoreRefusedOfAValueSetInD0: RestoreRefusedOfAValueSetInD0(); break;
    case Step::SetMeetsARemoval: SetMeetsTheEnd(true); break;
    case Step::SetMeetsAStop: SetMeetsTheEnd(false); break;
    case Step::StartRestoreRefused: StartRestoreRefused(); break;
    case Step::SetMeetsAPortResetsRestore: SetMeetsAPortResetsRestore(); break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ControlOwnerTableTest, ::testing::ValuesIn(AllRows()), RowName);

}  // namespace
}  // namespace control_owner
