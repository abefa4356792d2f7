// A 2.0 headset's jacks change while the device cannot announce it: in a sleep (a suspended device
// sends nothing, so the change's message is lost) or across the port reset of a stream's recovery
// (the reset drops the message the device had not sent yet). Back in D0, and after the reset's
// restore, the filters follow the connectors as the device reports them: jacks put back bring
// their filters back and a fresh render plays; jacks pulled take them away, also with a pin open.
// A device that does not answer that read keeps the filters as the last message left them, and
// every message after that wake is followed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/AudioEngine.h"
#include "host/AudioEnginePin.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "platform/portcls/PortClsHost.h"
#include "tests/support/CaseName.h"
#include "tests/support/HostSession.h"

namespace kvxtest {
namespace {

using namespace std::chrono_literals;

// The headsets' terminals with jacks and their channels plugged in, the AudioControl
// interface's interrupt endpoint, and the render feature unit whose volume message keeps the
// status thread busy across the reset.
constexpr uint8_t HEADPHONES = 3;
constexpr uint32_t HEADPHONE_CHANNELS = 0x3;
constexpr uint8_t MICROPHONE = 4;
constexpr uint32_t MICROPHONE_CHANNELS = 0x1;
constexpr uint8_t STATUS_ENDPOINT = 0x83;
constexpr uint8_t RENDER_FEATURE_UNIT = 2;
constexpr uint8_t VOLUME = 0x02;

enum class JackMove { Back, Pulled };

struct UnheardInASleep {
    const char* name;
    const char* Profile;
    JackMove Change;
    bool PinOpen;  // a render pin at RUN, opened before the change
};
void PrintTo(const UnheardInASleep& c, std::ostream* os) { *os << c.name; }

const UnheardInASleep kUnheardInASleep[] = {
    {"high speed, every jack back in D3", "uac2-headset.json", JackMove::Back, false},
    {"high speed, every jack back in D3, a pin open", "uac2-headset.json", JackMove::Back, true},
    {"high speed, every jack pulled in D3", "uac2-headset.json", JackMove::Pulled, false},
    {"high speed, every jack pulled in D3, a pin open", "uac2-headset.json", JackMove::Pulled, true},
    {"full speed, every jack back in D3", "uac2-headset-fs.json", JackMove::Back, false},
    {"full speed, every jack back in D3, a pin open", "uac2-headset-fs.json", JackMove::Back, true},
    {"full speed, every jack pulled in D3", "uac2-headset-fs.json", JackMove::Pulled, false},
    {"full speed, every jack pulled in D3, a pin open", "uac2-headset-fs.json", JackMove::Pulled, true},
};

struct UnheardAcrossAReset {
    const char* name;
    const char* Profile;
    JackMove Change;
};
void PrintTo(const UnheardAcrossAReset& c, std::ostream* os) { *os << c.name; }

const UnheardAcrossAReset kUnheardAcrossAReset[] = {
    {"high speed, the headphones back", "uac2-headset.json", JackMove::Back},
    {"high speed, the headphones pulled", "uac2-headset.json", JackMove::Pulled},
    {"full speed, the headphones back", "uac2-headset-fs.json", JackMove::Back},
    {"full speed, the headphones pulled", "uac2-headset-fs.json", JackMove::Pulled},
};

using Unanswered = sim::SimDevice::FaultKind;

struct UnansweredAtD0 {
    const char* name;
    const char* Profile;
    Unanswered Fault;  // how the device fails the wake's Connectors reads
    JackMove Change;   // the jacks in the sleep, without a message
};
void PrintTo(const UnansweredAtD0& c, std::ostream* os) { *os << c.name; }

const UnansweredAtD0 kUnansweredAtD0[] = {
    {"high speed, an error, every jack back in D3", "uac2-headset.json", Unanswered::Error, JackMove::Back},
    {"high speed, an error, every jack pulled in D3", "uac2-headset.json", Unanswered::Error, JackMove::Pulled},
    {"high speed, a stall, every jack back in D3", "uac2-headset.json", Unanswered::Stall, JackMove::Back},
    {"high speed, a stall, every jack pulled in D3", "uac2-headset.json", Unanswered::Stall, JackMove::Pulled},
    {"high speed, never answered, every jack back in D3", "uac2-headset.json", Unanswered::Never, JackMove::Back},
    {"high speed, never answered, every jack pulled in D3", "uac2-headset.json", Unanswered::Never, JackMove::Pulled},
    {"full speed, a stall, every jack back in D3", "uac2-headset-fs.json", Unanswered::Stall, JackMove::Back},
    {"ASIO quirk, an error, every jack back in D3", "uac2-asio-quirk.json", Unanswered::Error, JackMove::Back},
    {"ASIO raw, never answered, every jack back in D3", "uac2-asio-raw.json", Unanswered::Never, JackMove::Back},
};

class JackSession {
protected:
    void Start(const char* profile)
    {
        std::string error;
        ASSERT_EQ(m_session.StartProfile(profile, false, &error), STATUS_SUCCESS) << error;
        m_fdo = m_session.Fdo();
        ASSERT_NO_FATAL_FAILURE(FindStreamingFilter(m_fdo, false, &m_render));
        ASSERT_NO_FATAL_FAILURE(FindStreamingFilter(m_fdo, true, &m_capture));
    }
    sim::SimDevice& Device() { return m_session.Device(); }
    bool Registered(const StreamingFilter& filter) { return platform::PcSubdevicePort(m_fdo, filter.Name) != nullptr; }
    // Both wave filters registered (true) or both gone.
    bool BothFilters(bool registered) { return Registered(m_render) == registered && Registered(m_capture) == registered; }
    // Reads of a terminal's Connectors control (CUR, selector 2, channel 0) in the device's log
    // from entry `from` on, whatever their outcome.
    size_t ConnectorsReads(size_t from)
    {
        const std::vector<sim::RequestLogEntry> log = Device().Log();
        size_t count = 0;
        for (size_t i = from; i < log.size(); ++i) {
            count += log[i].What == sim::RequestLogEntry::Kind::Control && log[i].Setup.bmRequestType == 0xA1 &&
                     log[i].Setup.wValue == 0x0200;
        }
        return count;
    }
    // Reads of the headphones' and the microphone's Connectors control from log entry `from` on,
    // answered or not.
    size_t JackReads(size_t from, bool answered)
    {
        const std::vector<sim::RequestLogEntry> log = Device().Log();
        size_t count = 0;
        for (size_t i = from; i < log.size(); ++i) {
            const sim::RequestLogEntry& e = log[i];
            const uint8_t terminal = static_cast<uint8_t>(e.Setup.wIndex >> 8);
            count += e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0xA1 &&
                     e.Setup.wValue == 0x0200 && (terminal == HEADPHONES || terminal == MICROPHONE) &&
                     (e.Outcome == "ok") == answered;
        }
        return count;
    }
    NTSTATUS SetPower(DEVICE_POWER_STATE state) { return m_session.Pnp().SetPower(m_session.Pdo(), state); }

    // Every jack back with its message, the filters back, a fresh render plays, and the device
    // goes cleanly.
    void EndWithAFreshRender()
    {
        Device().SetConnectors(HEADPHONES, HEADPHONE_CHANNELS, true);
        Device().SetConnectors(MICROPHONE, MICROPHONE_CHANNELS, true);
        ASSERT_TRUE(platform::RunUntil([&] { return BothFilters(true); }, 2s));
        ASSERT_NO_FATAL_FAILURE(RenderBriefly(m_fdo));
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(m_session.End(&report)) << report;
    }

    HostSession m_session;
    PDEVICE_OBJECT m_fdo = nullptr;
    StreamingFilter m_render;
    StreamingFilter m_capture;
};

class JackChangeInASleepTest : public JackSession, public ::testing::TestWithParam<UnheardInASleep> {};

// Before, D0 registered each endpoint's filter by the presence the last message left: jacks put
// back in the sleep left the filters away (a fresh render's open found none) until the device was
// stopped and started; jacks pulled in it left filters to a device with nothing plugged in.
TEST_P(JackChangeInASleepTest, TheFiltersFollowTheConnectorsAtD0)
{
    const UnheardInASleep& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.Profile));
    const bool back = c.Change == JackMove::Back;
    host::EnginePin pin;
    if (c.PinOpen) {
        ASSERT_EQ(pin.Create(m_fdo, m_render.Name, m_render.PinId, m_render.Format), STATUS_SUCCESS);
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        platform::RunFor(20ms);
    }
    if (back) {
        // Every jack pulled, with its message: the filters go (an open pin keeps its miniport).
        Device().SetConnectors(HEADPHONES, 0, true);
        Device().SetConnectors(MICROPHONE, 0, true);
        ASSERT_TRUE(platform::RunUntil([&] { return BothFilters(false); }, 2s));
    }

    ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
    Device().SetConnectors(HEADPHONES, back ? HEADPHONE_CHANNELS : 0, true);
    Device().SetConnectors(MICROPHONE, back ? MICROPHONE_CHANNELS : 0, true);
    ASSERT_EQ(Device().PendingIn(STATUS_ENDPOINT), 0u) << "a suspended device sent the change's message";
    const size_t mark = Device().Log().size();
    ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);

    EXPECT_TRUE(platform::RunUntil([&] { return BothFilters(back); }, 2s))
        << "render " << Registered(m_render) << ", capture " << Registered(m_capture);
    platform::RunFor(100ms);
    EXPECT_TRUE(BothFilters(back));
    // Each read is a control request the wake waits for.
    EXPECT_EQ(ConnectorsReads(mark), 2u) << "each terminal with jacks reads them once at the wake";
    if (c.PinOpen) {
        pin.Close();
    }
    ASSERT_NO_FATAL_FAILURE(EndWithAFreshRender());
}

INSTANTIATE_TEST_SUITE_P(Cases, JackChangeInASleepTest, ::testing::ValuesIn(kUnheardInASleep), CaseName());

class JackReadFailsAtD0Test : public JackSession, public ::testing::TestWithParam<UnansweredAtD0> {};

// A device that does not answer the Connectors read at D0 says nothing of its jacks: the filters
// stay as the last message left them (a refresh on the failed read would count every jack
// unplugged and take the user's output away). It leaves nothing behind for the messages after
// the wake: each jack pulled and put back with its message is followed, from the first.
TEST_P(JackReadFailsAtD0Test, TheFiltersStayAsTheLastMessageLeftThemAndFollowEveryMessageAfter)
{
    const UnansweredAtD0& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.Profile));
    const bool back = c.Change == JackMove::Back;
    if (back) {
        Device().SetConnectors(HEADPHONES, 0, true);
        Device().SetConnectors(MICROPHONE, 0, true);
        ASSERT_TRUE(platform::RunUntil([&] { return BothFilters(false); }, 2s));
    }
    ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
    Device().SetConnectors(HEADPHONES, back ? HEADPHONE_CHANNELS : 0, false);
    Device().SetConnectors(MICROPHONE, back ? MICROPHONE_CHANNELS : 0, false);
    // Exactly the wake's reads fail: one of each terminal.
    for (uint8_t terminal : {HEADPHONES, MICROPHONE}) {
        sim::RequestMatch connectors;
        connectors.RequestType = 0xA1;
        connectors.Request = 0x01;  // CUR
        connectors.Value = 0x0200;  // Connectors, channel 0
        connectors.Index = static_cast<uint16_t>(terminal << 8);
        Device().AddFault(connectors, c.Fault, 1);
    }
    const size_t mark = Device().Log().size();
    ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);

    platform::RunFor(100ms);
    EXPECT_TRUE(BothFilters(!back)) << "render " << Registered(m_render) << ", capture " << Registered(m_capture);
    EXPECT_EQ(JackReads(mark, false), 2u) << "each terminal with jacks asks once at the wake, unanswered";
    EXPECT_EQ(JackReads(mark, true), 0u);

    for (int cycle = 1; cycle <= 2; ++cycle) {
        // Each message is read in turn: the pull's are answered before the jacks go back.
        const size_t before = JackReads(mark, true);
        Device().SetConnectors(HEADPHONES, 0, true);
        Device().SetConnectors(MICROPHONE, 0, true);
        EXPECT_TRUE(platform::RunUntil([&] { return JackReads(mark, true) >= before + 2 && BothFilters(false); }, 2s))
            << "pull " << cycle << ": render " << Registered(m_render) << ", capture " << Registered(m_capture);
        Device().SetConnectors(HEADPHONES, HEADPHONE_CHANNELS, true);
        Device().SetConnectors(MICROPHONE, MICROPHONE_CHANNELS, true);
        EXPECT_TRUE(platform::RunUntil([&] { return BothFilters(true); }, 2s))
            << "return " << cycle << ": render " << Registered(m_render) << ", capture " << Registered(m_capture);
    }
    EXPECT_EQ(JackReads(mark, false), 2u) << "only the wake's reads went unanswered";
    ASSERT_NO_FATAL_FAILURE(EndWithAFreshRender());
}

INSTANTIATE_TEST_SUITE_P(Cases, JackReadFailsAtD0Test, ::testing::ValuesIn(kUnansweredAtD0), CaseName());

class JackMessageInAPowerDownTest : public JackSession, public ::testing::Test {};

// A Connectors message (the jacks as they were) comes while a power-down is under way, after it
// closed the gate: the status thread's handling of it reads nothing from the device then (it
// waits for D0, and the power-down ends the thread), so the filters stay as the jacks are. Read
// on a closed gate, the refused read would have taken the jacks for unplugged.
TEST_F(JackMessageInAPowerDownTest, TheFiltersStayAsTheJacksAre)
{
    ASSERT_NO_FATAL_FAILURE(Start("uac2-headset.json"));
    platform::HoldInRoutine("UsbAudioDevice::CheckPort", platform::KERNEL_PROCESS);
    std::atomic<NTSTATUS> slept{STATUS_PENDING};
    platform::ClientThread sleeper("sleep", [&] { slept = SetPower(PowerDeviceD3); });
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    ASSERT_TRUE(Device().PostStatus(HEADPHONES, 0x02, 0));
    ASSERT_TRUE(Device().PostStatus(MICROPHONE, 0x02, 0));
    platform::RunFor(100ms);
    platform::ReleaseRoutineHold();
    EXPECT_TRUE(platform::RunUntil([&] { return slept.load() != STATUS_PENDING; }, 2s));
    sleeper.Join();
    ASSERT_EQ(slept.load(), STATUS_SUCCESS);
    EXPECT_TRUE(BothFilters(true)) << "render " << Registered(m_render) << ", capture " << Registered(m_capture);
    EXPECT_EQ(m_session.Bus().Counters().SuspendedUrbs, 0u);
    ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(EndWithAFreshRender());
}

class JackChangeAcrossAPortResetTest : public JackSession, public ::testing::TestWithParam<UnheardAcrossAReset> {};

// The microphone's capture streams. The status thread is held with a volume message in hand, so
// no read waits on the interrupt endpoint when the headphones change: their message stays in the
// device. The capture's transfers fail and the port answers "no such device" once, so its
// recovery resets the port, which drops the message, and takes the function through D3 and back
// to D0. Before, that D0 registered the render filter by the presence the last message left.
TEST_P(JackChangeAcrossAPortResetTest, TheFiltersFollowTheConnectorsAfterTheRestore)
{
    const UnheardAcrossAReset& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.Profile));
    const bool back = c.Change == JackMove::Back;
    auto capture = std::make_unique<host::AudioEngine>(m_fdo);
    ASSERT_EQ(capture->Open(true, m_capture.Name), STATUS_SUCCESS);
    ASSERT_EQ(capture->StartCapture(m_capture.Audio, ~uint64_t{0} >> 1, [](const uint8_t*, size_t) {}),
              STATUS_SUCCESS);
    platform::RunFor(100ms);
    if (back) {
        Device().SetConnectors(HEADPHONES, 0, true);
        ASSERT_TRUE(platform::RunUntil([&] { return !Registered(m_render); }, 2s));
    }

    platform::HoldInRoutine("Uac2Function::OnStatusChange", platform::KERNEL_PROCESS);
    ASSERT_TRUE(Device().PostStatus(RENDER_FEATURE_UNIT, VOLUME, 0));
    ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
    Device().SetConnectors(HEADPHONES, back ? HEADPHONE_CHANNELS : 0, true);
    ASSERT_EQ(Device().PendingIn(STATUS_ENDPOINT), 1u);

    Device().NoSuchDevice(1);
    for (uint8_t ep : kvx::SourceEndpoints(Device())) {
        sim::IsoFault fault;
        fault.What = sim::IsoFault::Scope::Urb;
        fault.Endpoint = ep;
        fault.Count = 3;
        Device().AddIsoFault(fault);
    }
    // The restore's D3 waits for the held status thread: the reset has come by then.
    const bool reset = platform::RunUntil(
        [&] { return m_session.Bus().Counters().Resets == 1 && Device().PendingIn(STATUS_ENDPOINT) == 0; }, 2s);
    platform::ReleaseRoutineHold();
    ASSERT_TRUE(reset) << "the recovery did not reset the port and drop the message";

    EXPECT_TRUE(platform::RunUntil([&] { return Registered(m_render) == back; }, 2s));
    platform::RunFor(100ms);
    EXPECT_EQ(Registered(m_render), back);
    EXPECT_TRUE(Registered(m_capture));
    EXPECT_EQ(m_session.Bus().Counters().Resets, 1u);
    EXPECT_EQ(m_session.Bus().Counters().Cycles, 0u);
    EXPECT_EQ(capture->End(), host::EngineEnd::Running) << std::hex << capture->Status();
    capture->Stop();
    EXPECT_EQ(capture->Wait(), host::EngineEnd::Stopped);
    capture.reset();
    ASSERT_NO_FATAL_FAILURE(EndWithAFreshRender());
}

INSTANTIATE_TEST_SUITE_P(Cases, JackChangeAcrossAPortResetTest, ::testing::ValuesIn(kUnheardAcrossAReset), CaseName());

}  // namespace
}  // namespace kvxtest
