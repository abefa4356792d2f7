// The status pipe's transfers fail, through the whole driver. One failure (a stall, or a device
// that does not respond) does not end the status messages: the thread pauses, resets a halted
// pipe, reads again, and then reads from the device what changed without a message meanwhile (a
// volume, a jack, the output a terminal plays through); every message after it is followed. A
// device that fails every transfer is asked once a second at most, with no reads of its controls
// in between, and a stop, a sleep or a surprise removal that comes in a pause ends the thread at
// once and leaves nothing behind; a device gone from its port ends it by itself. The V3 jack poll
// goes on at its period over polls that fail, and ends the same way.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/FilterBrowser.h"
#include "platform/nt/Clock.h"
#include "platform/nt/ThreadHost.h"
#include "platform/portcls/PortClsHost.h"
#include "sim/Profile.h"
#include "tests/support/CaseName.h"
#include "tests/support/HostSession.h"

namespace status_pipe_recovery {
namespace {

using namespace std::chrono_literals;

constexpr LONG DB = 65536;          // KS levels: 1/65536 dB
constexpr int64_t WIRE_DB = 256;    // the headsets' volume controls: 1/256 dB
constexpr uint8_t STATUS_ENDPOINT = 0x83;
constexpr uint8_t VOLUME = 0x02;
constexpr uint8_t HEADPHONES = 3;   // the UAC 2.0 headset's render terminal, with the headphone jack
constexpr uint32_t HEADPHONE_CHANNELS = 0x3;
constexpr USBD_STATUS STALL = 0;    // FailTransfers: the endpoint stalls

enum class Pipe { Uac1, Uac2, V3Poll };

struct Device {
    const char* Profile;
    Pipe Kind;
    uint8_t FeatureUnit;  // whose master volume the device changes by itself
};
const Device kUac1 = {"uac1-headset.json", Pipe::Uac1, 3};
const Device kUac2 = {"uac2-headset.json", Pipe::Uac2, 2};
const Device kV3 = {"v3-jack-headset.json", Pipe::V3Poll, 0};

class StatusPipeSession {
protected:
    // `outputs`: the output types the render terminal (3) of a UAC 2.0 device switches among.
    void Start(const Device& device, std::vector<uint16_t> outputs = {})
    {
        m_device = device;
        std::string error;
        auto plugged = sim::LoadProfile(std::string(KVX_PROFILE_DIR) + "/" + device.Profile, &error);
        ASSERT_NE(plugged, nullptr) << error;
        if (!outputs.empty()) {
            plugged->SetOutputTypes(HEADPHONES, std::move(outputs));
        }
        ASSERT_EQ(m_session.Start(std::move(plugged)), STATUS_SUCCESS);
        m_fdo = m_session.Fdo();
        m_browser = std::make_unique<host::FilterBrowser>(m_fdo);
        const auto description = m_browser->Describe(u"GlobalTopo");
        ASSERT_TRUE(description.has_value());
        for (ULONG n = 0; n < description->Nodes.size(); ++n) {
            if (IsEqualGUID(description->Nodes[n].Type, KSNODETYPE_VOLUME)) m_volumes.push_back(n);
        }
        ASSERT_NO_FATAL_FAILURE(OpenTopology());
        if (device.Kind == Pipe::Uac2) {
            ASSERT_NO_FATAL_FAILURE(kvxtest::FindStreamingFilter(m_fdo, false, &m_render));
        }
        platform::RunFor(20ms);
    }
    void OpenTopology()
    {
        m_topology = m_browser->Open(u"GlobalTopo");
        ASSERT_NE(m_topology, nullptr);
    }
    void CloseTopology()
    {
        if (m_topology != nullptr) {
            EXPECT_EQ(m_browser->Close(m_topology), STATUS_SUCCESS);
        }
        m_topology = nullptr;
    }
    // Removes the device (after a surprise removal too) and checks that nothing is left.
    void End()
    {
        CloseTopology();
        m_browser.reset();
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(m_session.End(&report)) << report;
    }

    sim::SimDevice& Sim() { return m_session.Device(); }
    NTSTATUS SetPower(DEVICE_POWER_STATE state) { return m_session.Pnp().SetPower(m_session.Pdo(), state); }
    bool RenderRegistered() { return platform::PcSubdevicePort(m_fdo, m_render.Name) != nullptr; }

    // Whether channel 0 of any volume node reads `db` in KS.
    bool AnyVolumeReads(LONG db)
    {
        for (ULONG node : m_volumes) {
            const LONG instance[2] = {0, 0};
            LONG value = 0;
            if (NT_SUCCESS(m_browser
                               ->Get(m_topology, host::KsTarget::Node(node), KSPROPSETID_Audio,
                                     KSPROPERTY_AUDIO_VOLUMELEVEL, &value, instance, sizeof instance)
                               .Status) &&
                value == db * DB) {
                return true;
            }
        }
        return false;
    }
    // The device sets its own master volume, with its status message or without one.
    void DeviceVolume(LONG db, bool message)
    {
        auto values = Sim().Control(m_device.FeatureUnit, VOLUME, 0);
        ASSERT_TRUE(values.has_value());
        values->Cur = db * WIRE_DB;
        Sim().SetControl(m_device.FeatureUnit, VOLUME, 0, *values);
        if (!message) {
            return;
        }
        if (m_device.Kind == Pipe::Uac2) {
            ASSERT_TRUE(Sim().PostStatus(m_device.FeatureUnit, VOLUME, 0));
        } else {
            Sim().PostIn(STATUS_ENDPOINT, {0x00, m_device.FeatureUnit});  // an AudioControl unit's word
        }
    }
    // The status pipe's transfers (or the V3 chip's jack polls) in the device's log from entry
    // `from` on.
    size_t Tries(size_t from)
    {
        const auto log = Sim().Log();
        size_t n = 0;
        for (size_t i = from; i < log.size(); ++i) {
            const bool transfer =
                log[i].What == sim::RequestLogEntry::Kind::BulkOrInterrupt && log[i].Endpoint == STATUS_ENDPOINT;
            n += m_device.Kind == Pipe::V3Poll ? IsJackPoll(log[i]) : transfer;
        }
        return n;
    }
    // The class GET requests (a unit's or a terminal's read) from log entry `from` on.
    size_t UnitReads(size_t from)
    {
        const auto log = Sim().Log();
        size_t n = 0;
        for (size_t i = from; i < log.size(); ++i) {
            n += log[i].What == sim::RequestLogEntry::Kind::Control && log[i].Setup.bmRequestType == 0xA1 &&
                 !IsJackPoll(log[i]);
        }
        return n;
    }
    static bool IsJackPoll(const sim::RequestLogEntry& e)
    {
        // HID GET_REPORT of input report 0 on interface 3.
        return e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0xA1 &&
               e.Setup.bRequest == 0x01 && e.Setup.wValue == 0x0100 && e.Setup.wIndex == 3;
    }
    // Every try from here on fails (a jack poll stalls), or none does.
    void FailEveryTry(bool fail, USBD_STATUS status)
    {
        if (m_device.Kind != Pipe::V3Poll) {
            Sim().FailTransfers(STATUS_ENDPOINT, fail ? INT_MAX : 0, status);
            return;
        }
        Sim().ClearFaults();
        if (fail) {
            sim::RequestMatch poll;
            poll.RequestType = 0xA1;
            poll.Request = 0x01;
            poll.Value = 0x0100;
            poll.Index = 3;
            Sim().AddFault(poll, sim::SimDevice::FaultKind::Stall, INT_MAX);
        }
    }

    kvxtest::HostSession m_session;
    Device m_device = {};
    PDEVICE_OBJECT m_fdo = nullptr;
    std::unique_ptr<host::FilterBrowser> m_browser;
    PFILE_OBJECT m_topology = nullptr;
    std::vector<ULONG> m_volumes;
    kvxtest::StreamingFilter m_render;
};

struct FailsOnce {
    const char* name;
    Device On;
    USBD_STATUS Fault;
};
void PrintTo(const FailsOnce& c, std::ostream* os) { *os << c.name; }

const FailsOnce kFailsOnce[] = {
    {"UAC 2.0, a stall", kUac2, STALL},
    {"UAC 2.0, not responding", kUac2, USBD_STATUS_DEV_NOT_RESPONDING},
    {"UAC 1.0, a stall", kUac1, STALL},
    {"UAC 1.0, not responding", kUac1, USBD_STATUS_DEV_NOT_RESPONDING},
};

class StatusPipeFailsOnceTest : public StatusPipeSession, public ::testing::TestWithParam<FailsOnce> {};

// Before, the failed read ended the status thread: no jack and no control message was followed
// until the next sleep, and what the device changed meanwhile was never read.
TEST_P(StatusPipeFailsOnceTest, WhatChangedMeanwhileIsReadAndEveryMessageAfterIsFollowed)
{
    const FailsOnce& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.On));
    const bool jacks = c.On.Kind == Pipe::Uac2;
    ASSERT_FALSE(AnyVolumeReads(-7));
    // The device changes its volume and loses its headphones with no message, and its read fails.
    ASSERT_NO_FATAL_FAILURE(DeviceVolume(-7, false));
    if (jacks) Sim().SetConnectors(HEADPHONES, 0, false);
    const size_t mark = Sim().Log().size();
    Sim().FailTransfers(STATUS_ENDPOINT, 1, c.Fault);
    EXPECT_TRUE(platform::RunUntil([&] { return AnyVolumeReads(-7) && !(jacks && RenderRegistered()); }, 2s))
        << "volume " << AnyVolumeReads(-7) << (jacks && RenderRegistered() ? ", the headphones' filter stayed" : "");

    // Every message after it is followed.
    if (jacks) {
        for (int cycle = 1; cycle <= 2; ++cycle) {
            Sim().SetConnectors(HEADPHONES, HEADPHONE_CHANNELS, true);
            EXPECT_TRUE(platform::RunUntil([&] { return RenderRegistered(); }, 2s)) << "plug " << cycle;
            Sim().SetConnectors(HEADPHONES, 0, true);
            EXPECT_TRUE(platform::RunUntil([&] { return !RenderRegistered(); }, 2s)) << "pull " << cycle;
        }
    }
    ASSERT_NO_FATAL_FAILURE(DeviceVolume(-3, true));
    EXPECT_TRUE(platform::RunUntil([&] { return AnyVolumeReads(-3); }, 2s));
    const auto log = Sim().Log();
    size_t failed = 0;
    for (size_t i = mark; i < log.size(); ++i) {
        failed += log[i].What == sim::RequestLogEntry::Kind::BulkOrInterrupt && log[i].Outcome != "ok";
    }
    EXPECT_EQ(failed, 1u);
    End();
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusPipeFailsOnceTest, ::testing::ValuesIn(kFailsOnce), kvxtest::CaseName());

// A PnP stop, a sleep (D3), a surprise removal of a device still on its port, or the device
// pulled off its port before its surprise removal comes.
class StatusPipeOutputTest : public StatusPipeSession, public ::testing::Test {
protected:
    bool Registered(const char16_t* name) { return platform::PcSubdevicePort(m_fdo, name) != nullptr; }
};

// A render terminal of two outputs: the device switches to its speakers with no message, and its
// read fails. The output it reports is read with the rest, and the render filter follows it; the
// switch back with its message is followed after.
TEST_F(StatusPipeOutputTest, AnOutputTheDeviceSwitchedMeanwhileIsFollowed)
{
    constexpr uint16_t HEADPHONE_OUTPUT = 0x0302;
    constexpr uint16_t SPEAKER_OUTPUT = 0x0301;
    ASSERT_NO_FATAL_FAILURE(Start(kUac2, {HEADPHONE_OUTPUT, SPEAKER_OUTPUT}));
    ASSERT_TRUE(Registered(u"HPOut00Wave"));
    Sim().SetOutputTypes(HEADPHONES, {SPEAKER_OUTPUT, HEADPHONE_OUTPUT});
    Sim().FailTransfers(STATUS_ENDPOINT, 1, STALL);
    EXPECT_TRUE(platform::RunUntil([&] { return Registered(u"SPKOut00Wave") && !Registered(u"HPOut00Wave"); }, 2s));
    Sim().SetOutputTypes(HEADPHONES, {HEADPHONE_OUTPUT, SPEAKER_OUTPUT});
    ASSERT_TRUE(Sim().PostStatus(HEADPHONES, 0x08, 0));
    EXPECT_TRUE(platform::RunUntil([&] { return Registered(u"HPOut00Wave") && !Registered(u"SPKOut00Wave"); }, 2s));
    End();
}

enum class Ending { Stop, Sleep, SurpriseRemoval, Unplug };

struct FailsEveryTime {
    const char* name;
    Device On;
    USBD_STATUS Fault;
    Ending End;
    size_t FewestTries, MostTries;  // over 30 s
};
void PrintTo(const FailsEveryTime& c, std::ostream* os) { *os << c.name; }

// The pauses: 10 ms, doubling to 1 s (seven pauses make 1.27 s), then 1 s: 36 tries in 30 s.
// The jack poll keeps its 50 ms period: 600.
const FailsEveryTime kFailsEveryTime[] = {
    {"UAC 2.0, stalls, a stop", kUac2, STALL, Ending::Stop, 30, 40},
    {"UAC 2.0, stalls, a sleep", kUac2, STALL, Ending::Sleep, 30, 40},
    {"UAC 2.0, not responding, a surprise removal", kUac2, USBD_STATUS_DEV_NOT_RESPONDING, Ending::SurpriseRemoval, 30,
     40},
    {"UAC 2.0, stalls, unplugged", kUac2, STALL, Ending::Unplug, 30, 40},
    {"UAC 1.0, not responding, a stop", kUac1, USBD_STATUS_DEV_NOT_RESPONDING, Ending::Stop, 30, 40},
    {"UAC 1.0, not responding, a sleep", kUac1, USBD_STATUS_DEV_NOT_RESPONDING, Ending::Sleep, 30, 40},
    {"UAC 1.0, stalls, a surprise removal", kUac1, STALL, Ending::SurpriseRemoval, 30, 40},
    {"UAC 1.0, not responding, unplugged", kUac1, USBD_STATUS_DEV_NOT_RESPONDING, Ending::Unplug, 30, 40},
    {"V3 jack poll, stalls, a stop", kV3, STALL, Ending::Stop, 590, 601},
    {"V3 jack poll, stalls, a sleep", kV3, STALL, Ending::Sleep, 590, 601},
    {"V3 jack poll, stalls, a surprise removal", kV3, STALL, Ending::SurpriseRemoval, 590, 601},
    {"V3 jack poll, stalls, unplugged", kV3, STALL, Ending::Unplug, 590, 601},
};

class StatusPipeFailsEveryTimeTest : public StatusPipeSession, public ::testing::TestWithParam<FailsEveryTime> {};

// The thread neither spins nor gives up, and reads no control while no try comes back; an end that
// comes just after a try (the longest pause ahead) does not wait for the pause, and a device gone
// from its port ends the thread at its next try, without waiting for its removal.
TEST_P(StatusPipeFailsEveryTimeTest, TheTriesStayBoundedAndAnEndInAPauseIsPrompt)
{
    const FailsEveryTime& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.On));
    const size_t mark = Sim().Log().size();
    FailEveryTry(true, c.Fault);
    platform::RunFor(30s);
    const size_t tries = Tries(mark);
    EXPECT_GE(tries, c.FewestTries);
    EXPECT_LE(tries, c.MostTries);
    EXPECT_EQ(UnitReads(mark), 0u);

    // An open file of the topology filter would hold the stop and the removal up.
    CloseTopology();
    ASSERT_TRUE(platform::RunUntil([&] { return Tries(mark) > tries; }, 2s));
    const int64_t before = platform::ClockNow();
    switch (c.End) {
    case Ending::Stop: ASSERT_EQ(m_session.Pnp().Stop(m_session.Pdo()), STATUS_SUCCESS); break;
    case Ending::Sleep: ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS); break;
    case Ending::SurpriseRemoval: ASSERT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS); break;
    case Ending::Unplug: {
        const size_t threads = platform::ThreadLiveCount();
        Sim().Unplug();
        EXPECT_TRUE(platform::RunUntil([&] { return platform::ThreadLiveCount() < threads; }, 2s))
            << "the thread did not end with its device gone";
        ASSERT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS);
        break;
    }
    }
    if (c.End != Ending::Unplug) {
        EXPECT_LT(platform::ClockNow() - before, 100 * platform::TICKS_PER_MS);
    }
    const size_t ended = Tries(mark);
    platform::RunFor(3s);
    EXPECT_EQ(Tries(mark), ended) << "the thread tried again after its end";

    if (c.End == Ending::SurpriseRemoval || c.End == Ending::Unplug) {
        End();
        return;
    }
    // The device answers again: the thread of the next start or D0 follows its messages.
    FailEveryTry(false, c.Fault);
    if (c.End == Ending::Stop) {
        ASSERT_EQ(m_session.Pnp().Start(m_session.Pdo()), STATUS_SUCCESS);
    } else {
        ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
    }
    if (c.On.Kind == Pipe::V3Poll) {
        const size_t restarted = Sim().Log().size();
        EXPECT_TRUE(platform::RunUntil([&] { return Tries(restarted) >= 3; }, 2s));
    } else {
        ASSERT_NO_FATAL_FAILURE(OpenTopology());
        ASSERT_NO_FATAL_FAILURE(DeviceVolume(-5, true));
        EXPECT_TRUE(platform::RunUntil([&] { return AnyVolumeReads(-5); }, 2s));
    }
    End();
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusPipeFailsEveryTimeTest, ::testing::ValuesIn(kFailsEveryTime),
                         kvxtest::CaseName());

}  // namespace
}  // namespace status_pipe_recovery

