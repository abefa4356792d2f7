// Selective suspend of the whole driver on the simulated headsets, through the host: the idle
// device is suspended by the hub in PortCls's order, a stream open wakes it and the stored control
// values reach the device again before the stream, and unplugging a suspended device removes it
// cleanly. Virtual time; "SelectiveSuspendEnabled" = 1 unless a case says otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/AudioEngine.h"
#include "host/AudioEnginePin.h"
#include "host/FilterBrowser.h"
#include "host/KsPin.h"
#include "platform/io/IoHost.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Time.h"
#include "platform/portcls/PortClsHost.h"
#include "tests/platform/nt/SystemThreadHelper.h"
#include "tests/support/HostSession.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t MS = platform::TICKS_PER_MS;
const char* const kHeadsets[] = {"uac1-headset.json", "uac2-headset.json"};

bool IsSetCur(const sim::RequestLogEntry& e)
{
    return e.What == sim::RequestLogEntry::Kind::Control && e.Setup.bmRequestType == 0x21 &&
           e.Setup.bRequest == 0x01;
}

// A control of the device by its SET_CUR: entity, selector, channel.
using ControlKey = std::tuple<uint8_t, uint8_t, uint8_t>;
ControlKey KeyOf(const sim::RequestLogEntry& e)
{
    return {static_cast<uint8_t>(e.Setup.wIndex >> 8), static_cast<uint8_t>(e.Setup.wValue >> 8),
            static_cast<uint8_t>(e.Setup.wValue & 0xFF)};
}

// A ramp in 48 kHz 16-bit stereo: every frame tells its index, none is silent, and the values
// stay small enough that nothing on the way (a limiter) touches them.
constexpr uint64_t RAMP_SPAN = 16000;
void RampFrame(uint64_t n, uint8_t* frame)
{
    const auto left = static_cast<uint16_t>(1 + n % RAMP_SPAN);
    const auto right = static_cast<uint16_t>(1 + n / RAMP_SPAN);
    std::memcpy(frame, &left, 2);
    std::memcpy(frame + 2, &right, 2);
}
// The ramp index of a frame; -1 for silence, -2 for a frame that is neither.
int64_t RampIndex(const uint8_t* frame)
{
    uint16_t left = 0, right = 0;
    std::memcpy(&left, frame, 2);
    std::memcpy(&right, frame + 2, 2);
    if (left == 0 && right == 0) return -1;
    if (left == 0 || left > RAMP_SPAN || right == 0) return -2;
    return static_cast<int64_t>((right - 1u) * RAMP_SPAN + (left - 1u));
}

// The ramp as the device received it around one sleep, at wire byte `sleptAt`. Before it: the
// stream's lead of silence (what it sent before its first frame reached the wire: its transfer
// ring and any processing delay), then the ramp frame by frame up to the sleep. After it: the
// stream runs again from where it stood, which may put silence first and lose what was between
// the buffer and the wire at the pause (at most that lead), then the ramp frame by frame again;
// silence only after its last frame. `*after`: the ramp's frames after the sleep.
::testing::AssertionResult RampAcrossASleep(const sim::Bytes& wire, uint64_t sleptAt, uint64_t* after)
{
    constexpr size_t FRAME = 4;
    *after = 0;
    const size_t frames = wire.size() / FRAME;
    const size_t sleep = sleptAt / FRAME;
    if (sleptAt % FRAME != 0 || sleep > frames) return ::testing::AssertionFailure() << "slept at byte " << sleptAt;
    auto index = [&](size_t at) { return RampIndex(&wire[at * FRAME]); };
    size_t at = 0;
    while (at < sleep && index(at) == -1) ++at;
    const size_t lead = at;
    if (lead == sleep) return ::testing::AssertionFailure() << "no ramp on the wire before the sleep";
    int64_t expected = 0;
    for (; at < sleep; ++at, ++expected) {
        if (index(at) != expected) {
            return ::testing::AssertionFailure() << "before the sleep wire frame " << at << " is ramp frame " << index(at)
                                                 << ", expected " << expected;
        }
    }
    size_t silence = 0;
    for (; at < frames && index(at) == -1; ++at) ++silence;
    if (at == frames) return ::testing::AssertionFailure() << "only silence after the sleep";
    const int64_t resumed = index(at);
    if (resumed < expected || resumed > expected + static_cast<int64_t>(lead)) {
        return ::testing::AssertionFailure() << "after the sleep (and " << silence << " frames of silence) the ramp goes on at frame "
                                             << resumed << ", expected " << expected << " or at most " << lead
                                             << " frames later";
    }
    for (expected = resumed; at < frames && index(at) != -1; ++at, ++expected, ++*after) {
        if (index(at) != expected) {
            return ::testing::AssertionFailure() << "after the sleep wire frame " << at << " is ramp frame " << index(at)
                                                 << ", expected " << expected;
        }
    }
    // The stream's end: nothing but silence follows.
    const size_t end = at;
    while (at < frames && index(at) == -1) ++at;
    if (at != frames) {
        return ::testing::AssertionFailure() << "silence at wire frame " << end << " inside the ramp, which goes on at frame "
                                             << index(at) << " at wire frame " << at;
    }
    return ::testing::AssertionSuccess();
}

// The device's known source (48 kHz 16-bit mono) as the client captured it around one sleep, at
// client byte `sleptAt`: the source frame by frame, except that at the sleep it may skip forward
// over what was on its way at the pause, never past `nextAtWake` (the first frame the device made
// after the wake: it makes none while asleep). `*after`: the frames captured after the sleep.
::testing::AssertionResult SourceAcrossASleep(const std::vector<uint8_t>& captured, uint64_t sleptAt, uint64_t nextAtWake,
                                              uint64_t* after)
{
    // The source's sample to its frame; it repeats every 65536 frames, longer than the capture.
    std::vector<uint32_t> frameOf(65536);
    for (uint32_t n = 0; n < 65536; ++n) frameOf[sim::SimDevice::SourceSample(n, 0, 2) + 32768] = n;
    *after = 0;
    const size_t frames = captured.size() / 2;
    const size_t sleep = sleptAt / 2;
    if (sleptAt % 2 != 0 || sleep == 0 || sleep >= frames) {
        return ::testing::AssertionFailure() << "slept at byte " << sleptAt << " of " << captured.size();
    }
    auto frame = [&](size_t at) {
        int16_t v = 0;
        std::memcpy(&v, &captured[at * 2], 2);
        return static_cast<uint64_t>(frameOf[v + 32768]);
    };
    uint64_t expected = frame(0);
    for (size_t at = 0; at < frames; ++at) {
        const uint64_t n = frame(at);
        if (at == sleep && n != expected) {
            if (n < expected || n > nextAtWake % 65536) {
                return ::testing::AssertionFailure() << "after the sleep the capture goes on at source frame " << n
                                                     << ", expected " << expected << " or later up to " << nextAtWake % 65536;
            }
            expected = n;
        }
        if (n != expected) {
            return ::testing::AssertionFailure() << "captured frame " << at << (at < sleep ? " (before" : " (after")
                                                 << " the sleep at " << sleep << ") is source frame " << n << ", expected "
                                                 << expected;
        }
        if (at >= sleep) ++*after;
        expected = (expected + 1) % 65536;
    }
    return ::testing::AssertionSuccess();
}

class PowerHostTest : public ::testing::Test {
protected:
    void Start(const char* profile, bool selectiveSuspend = true)
    {
        m_session.SetSelectiveSuspend(selectiveSuspend);
        std::string error;
        m_start = platform::ClockNow();
        ASSERT_EQ(m_session.StartProfile(profile, false, &error), STATUS_SUCCESS) << error;
        m_started = platform::ClockNow();
    }
    void TearDown() override
    {
        std::string report;
        EXPECT_TRUE(m_session.End(&report)) << report;
        EXPECT_EQ(platform::PcLivePortCount(), 0u);
    }
    bool WaitSuspended() { return platform::RunUntil([&] { return m_session.Bus().Suspended(); }, 6s); }

    // Sets every volume node's first channel to -10 dB and every mute node's to muted through the
    // topology filter; the number of values set.
    int SetStoredValues()
    {
        host::FilterBrowser browser(m_session.Fdo());
        const auto description = browser.Describe(u"GlobalTopo");
        EXPECT_TRUE(description.has_value());
        if (!description) return 0;
        PFILE_OBJECT topology = browser.Open(u"GlobalTopo");
        EXPECT_NE(topology, nullptr);
        int set = 0;
        const LONG channel[2] = {0, 0};
        for (ULONG n = 0; n < description->Nodes.size(); ++n) {
            const GUID& type = description->Nodes[n].Type;
            host::KsResult r{STATUS_NOT_SUPPORTED, 0};
            if (IsEqualGUID(type, KSNODETYPE_VOLUME)) {
                r = browser.Set(topology, host::KsTarget::Node(n), KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                LONG{-10 * 65536}, channel, sizeof channel);
            } else if (IsEqualGUID(type, KSNODETYPE_MUTE)) {
                r = browser.Set(topology, host::KsTarget::Node(n), KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                ULONG{TRUE}, channel, sizeof channel);
            }
            set += NT_SUCCESS(r.Status) ? 1 : 0;
        }
        EXPECT_EQ(browser.Close(topology), STATUS_SUCCESS);
        return set;
    }

    kvxtest::HostSession m_session;
    int64_t m_start = 0;    // before the start
    int64_t m_started = 0;  // after it
};

TEST_F(PowerHostTest, AnIdleHeadsetIsSuspendedAfterFiveSeconds)
{
    for (const char* profile : kHeadsets) {
        SCOPED_TRACE(profile);
        Start(profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        EXPECT_TRUE(platform::RunUntil([&] { return bus.Counters().IdleNotifications == 1; }, 6s));
        // The timer is armed while the device starts.
        EXPECT_GE(platform::ClockNow() - m_start, 5000 * MS);
        EXPECT_LE(platform::ClockNow() - m_started, 5100 * MS);
        ASSERT_TRUE(WaitSuspended());
        platform::RunFor(100ms);
        EXPECT_EQ(bus.PdoPowerState(), PowerDeviceD2);
        EXPECT_EQ(platform::IoDevicePowerState(m_session.Fdo()), PowerDeviceD2);
        EXPECT_TRUE(m_session.Device().PortIsSuspended());
        // The status thread stopped before the port was suspended: the hub holds only the idle
        // request, and no URB met the suspended port.
        EXPECT_EQ(bus.PendingCount(), 1u);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(platform::TimerResolutionOutstanding(), 0);  // the device gave its 1 ms back
        // It stays so.
        platform::RunFor(20s);
        EXPECT_EQ(bus.Counters().IdleNotifications, 1u);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

TEST_F(PowerHostTest, WithoutTheValueNoIdleRequestIsMade)
{
    Start("uac1-headset.json", false);
    platform::RunFor(60s);
    EXPECT_EQ(m_session.Bus().Counters().IdleNotifications, 0u);
    EXPECT_FALSE(m_session.Bus().Suspended());
}

// A stream open wakes the suspended headset, which lost its controls: before the first
// isochronous packet every stored value is written again, and the stream reaches the wire. With
// the first restored control stalling, the later ones still reach the device.
TEST_F(PowerHostTest, AStreamOpenWakesTheHeadsetAndItsStoredValuesComeBackFirst)
{
    for (const char* profile : kHeadsets) {
        for (bool stallFirst : {false, true}) {
            SCOPED_TRACE(std::string(profile) + (stallFirst ? ", first restore stalls" : ""));
            Start(profile);
            sim::SimDevice& device = m_session.Device();
            device.SetLosesControlsOnSuspend(true);
            ASSERT_GE(SetStoredValues(), 2);
            std::map<ControlKey, int64_t> stored;
            for (const auto& e : device.Log()) {
                if (IsSetCur(e)) {
                    const auto [entity, selector, ch] = KeyOf(e);
                    stored[KeyOf(e)] = device.Control(entity, selector, ch)->Cur;
                }
            }
            ASSERT_GE(stored.size(), 2u);
            ASSERT_TRUE(WaitSuspended());
            const size_t suspendedAt = device.Log().size();
            // Once awake it stays so: the hub no longer calls back (the values are looked at after
            // the stream, when the device would otherwise be idle and suspended again).
            device.SetIdleAnswer(STATUS_PENDING);
            if (stallFirst) {
                sim::RequestMatch match;
                match.RequestType = 0x21;
                match.Request = 0x01;
                device.AddFault(match, sim::SimDevice::FaultKind::Stall);
            }

            auto engine = std::make_unique<host::AudioEngine>(m_session.Fdo());
            const int64_t open = platform::ClockNow();
            ASSERT_EQ(engine->Open(false), STATUS_SUCCESS);
            EXPECT_LE(platform::ClockNow() - open, 1000 * MS);  // the create waited at most 1 s
            EXPECT_FALSE(m_session.Bus().Suspended());
            const auto& formats = engine->Formats();
            auto stereo = std::find_if(formats.begin(), formats.end(), [](const host::AudioFormat& f) { return f.Channels == 2; });
            ASSERT_NE(stereo, formats.end());
            const host::AudioFormat format = *stereo;
            std::vector<uint8_t> data(format.BlockAlign() * (format.Rate / 10));
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 + 1);
            ASSERT_EQ(engine->StartRender(format, data), STATUS_SUCCESS);
            ASSERT_EQ(engine->Wait(), host::EngineEnd::Finished) << std::hex << engine->Status();
            engine.reset();

            // Every stored control was written after the wake and before the first packet.
            const uint8_t ep = kvx::WireEndpoint(device);
            ASSERT_NE(ep, 0);
            const auto packets = device.Wire(ep);
            ASSERT_FALSE(packets.empty());
            const int64_t frameOffset = static_cast<int64_t>(m_session.Bus().Frame()) - platform::ClockNow() / MS;
            const int64_t firstPacket = (static_cast<int64_t>(packets.front().Frame) - frameOffset) * MS;
            const auto log = device.Log();
            std::map<ControlKey, int> restored;
            for (size_t i = suspendedAt; i < log.size(); ++i) {
                if (IsSetCur(log[i]) && stored.count(KeyOf(log[i])) != 0) {
                    restored[KeyOf(log[i])]++;
                    EXPECT_LT(log[i].Time, firstPacket);
                }
            }
            EXPECT_EQ(restored.size(), stored.size());
            int reached = 0;
            for (const auto& [key, cur] : stored) {
                const auto [entity, selector, ch] = key;
                reached += device.Control(entity, selector, ch)->Cur == cur ? 1 : 0;
            }
            EXPECT_EQ(reached, static_cast<int>(stored.size()) - (stallFirst ? 1 : 0));

            // The stream matches: the pattern reaches the wire whole.
            const sim::Bytes wire = device.WireBytes(ep);
            auto first = std::find_if(wire.begin(), wire.end(), [](uint8_t b) { return b != 0; });
            ASSERT_GE(static_cast<size_t>(wire.end() - first), data.size());
            EXPECT_TRUE(std::equal(data.begin(), data.end(), first));
            EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
            TearDown();
        }
    }
}

// Unplugged while suspended: a device that answers not-connected, and one whose requests hang
// while a create wakes it and removal follows. Removal completes, and nothing is left.
TEST_F(PowerHostTest, ASuspendedHeadsetUnpluggedIsRemovedCleanly)
{
    for (bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "requests hang" : "not connected");
        Start("uac1-headset.json");
        ASSERT_TRUE(WaitSuspended());
        sim::SimDevice& device = m_session.Device();
        if (hangs) {
            device.SetLosesControlsOnSuspend(true);
            device.AddFault(sim::RequestMatch{}, sim::SimDevice::FaultKind::Never, 1000);
            // A create wakes it; the restore's requests hang 500 ms each, longer than it waits.
            host::FilterBrowser browser(m_session.Fdo());
            PFILE_OBJECT topology = browser.Open(u"GlobalTopo");
            ASSERT_NE(topology, nullptr);
            EXPECT_EQ(browser.Close(topology), STATUS_SUCCESS);
        } else {
            m_session.Bus().Unplug();
            platform::RunFor(10ms);
        }
        EXPECT_EQ(m_session.Pnp().SurpriseRemove(m_session.Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        EXPECT_EQ(platform::PcLivePortCount(), 0u);
        TearDown();
    }
}

// The system sleeps (S3) and wakes (S0) with the headset idle, suspended by the hub, and playing:
// the device goes to the state the stack's capabilities give S3 (D3) and back to D0, the audio
// engine closes its pin before the sleep and opens it after, and the wire carries the rest.
TEST_F(PowerHostTest, TheSystemSleepsAndWakesAroundTheHeadset)
{
    enum class Kind { Idle, Suspended, Playing };
    for (Kind kind : {Kind::Idle, Kind::Suspended, Kind::Playing}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Start("uac1-headset.json", kind == Kind::Suspended);
        platform::usb::UsbBus& bus = m_session.Bus();
        sim::SimDevice& device = m_session.Device();
        if (kind == Kind::Suspended) {
            ASSERT_TRUE(WaitSuspended());
            ASSERT_EQ(bus.PdoPowerState(), PowerDeviceD2);
        }
        std::unique_ptr<host::AudioEngine> engine;
        std::vector<uint8_t> data;
        uint8_t ep = 0;
        if (kind == Kind::Playing) {
            engine = std::make_unique<host::AudioEngine>(m_session.Fdo());
            ASSERT_EQ(engine->Open(false), STATUS_SUCCESS);
            const host::AudioFormat format{48000, 2, 16, 16};
            data.resize(format.BlockAlign() * 48000u * 2);  // 2 s
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 + 1);
            ASSERT_EQ(engine->StartRender(format, data), STATUS_SUCCESS);
            platform::RunFor(500ms);
            ep = kvx::WireEndpoint(device);
            ASSERT_NE(ep, 0);
            ASSERT_TRUE(engine->CloseForSleep());
        }
        const uint64_t wireAtSleep = ep != 0 ? device.WireByteCount(ep) : 0;
        ASSERT_EQ(m_session.Pnp().SetSystemPower(m_session.Pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(bus.PdoPowerState(), PowerDeviceD3);
        EXPECT_EQ(platform::IoDevicePowerState(m_session.Fdo()), PowerDeviceD3);
        EXPECT_TRUE(bus.Suspended());
        platform::RunFor(2s);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        if (ep != 0) {
            EXPECT_EQ(device.WireByteCount(ep), wireAtSleep);
        }

        ASSERT_EQ(m_session.Pnp().SetSystemPower(m_session.Pdo(), PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(bus.PdoPowerState(), PowerDeviceD0);
        EXPECT_EQ(platform::IoDevicePowerState(m_session.Fdo()), PowerDeviceD0);
        EXPECT_FALSE(bus.Suspended());
        if (engine != nullptr) {
            ASSERT_TRUE(engine->ReopenAfterSleep());
            EXPECT_EQ(engine->Wait(), host::EngineEnd::Finished) << std::hex << engine->Status();
            EXPECT_EQ(engine->Sleeps(), 1u);
            // The rest of the data went out after the wake, and its end reached the wire whole.
            EXPECT_GT(device.WireByteCount(ep), wireAtSleep);
            const sim::Bytes wire = device.WireBytes(ep);
            const size_t tail = 48000;
            auto last = std::find_if(wire.rbegin(), wire.rend(), [](uint8_t b) { return b != 0; });
            ASSERT_GE(static_cast<size_t>(wire.rend() - last), tail);
            EXPECT_TRUE(std::equal(data.end() - tail, data.end(), last.base() - tail));
            engine.reset();
        }
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

// A render and a capture running when the device sleeps, by a device power request alone or
// with the system (the engines leave their pins running): the streams pause before the port is
// suspended and go on after the wake from where they were. A ramp rendered reaches the wire in
// order, and the device's known source reaches the client in order, apart from what the pause
// loses. Nothing meets the suspended port, the port is never cycled, and the device stops, starts
// and plays as before.
TEST_F(PowerHostTest, StreamsRunningIntoASleepMoveAgainAfterTheWake)
{
    struct SleepCase {
        const char* Profile;
        bool System;  // S3/S0, else D3/D0
    };
    const SleepCase cases[] = {
        {"uac1-headset.json", false}, {"uac1-headset.json", true},         {"uac2-headset.json", false},
        {"uac2-headset.json", true},  {"v6-effects-headset.json", false}, {"v6-effects-headset.json", true},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(std::string(c.Profile) + (c.System ? ", S3/S0" : ", D3/D0"));
        Start(c.Profile, false);
        platform::usb::UsbBus& bus = m_session.Bus();
        sim::SimDevice& device = m_session.Device();
        const std::vector<uint8_t> sources = kvx::SourceEndpoints(device);
        ASSERT_FALSE(sources.empty());
        for (uint8_t ep : sources) device.SetSource(ep, {48000, 1, 2});
        auto renderEngine = std::make_unique<host::AudioEngine>(m_session.Fdo());
        auto captureEngine = std::make_unique<host::AudioEngine>(m_session.Fdo());
        host::AudioEngine& render = *renderEngine;
        host::AudioEngine& capture = *captureEngine;
        ASSERT_EQ(render.Open(false), STATUS_SUCCESS);
        ASSERT_EQ(capture.Open(true), STATUS_SUCCESS);
        uint64_t rampAt = 0;
        ASSERT_EQ(render.StartRender(host::AudioFormat{48000, 2, 16, 16},
                                     [&rampAt](uint8_t* data, size_t bytes) {
                                         for (size_t f = 0; f < bytes / 4; ++f) RampFrame(rampAt++, data + 4 * f);
                                         return bytes - bytes % 4;
                                     }),
                  STATUS_SUCCESS);
        std::mutex capturedLock;
        std::vector<uint8_t> captured;
        ASSERT_EQ(capture.StartCapture(host::AudioFormat{48000, 1, 16, 16}, ~uint64_t{0} >> 1,
                                       [&](const uint8_t* data, size_t bytes) {
                                           std::lock_guard<std::mutex> guard(capturedLock);
                                           captured.insert(captured.end(), data, data + bytes);
                                       }),
                  STATUS_SUCCESS);
        platform::RunFor(200ms);
        const uint8_t sink = kvx::WireEndpoint(device);
        ASSERT_NE(sink, 0);
        auto wire = [&] { return device.WireByteCount(sink); };
        auto source = [&] { return device.SourceBytes(sources.front()); };

        const NTSTATUS slept = c.System ? m_session.Pnp().SetSystemPower(m_session.Pdo(), PowerSystemSleeping3)
                                        : m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD3);
        ASSERT_EQ(slept, STATUS_SUCCESS);
        EXPECT_TRUE(bus.Suspended());
        const uint64_t wireAsleep = wire();
        const uint64_t sourceAsleep = source();
        const ULONGLONG renderAsleep = render.Stats().PlayOffset;
        platform::RunFor(300ms);
        EXPECT_EQ(wire(), wireAsleep);
        EXPECT_EQ(source(), sourceAsleep);
        // Read once the engine has looked again: the capture it has taken up to the pause.
        const ULONGLONG captureAsleep = capture.Stats().PlayOffset;

        const NTSTATUS woke = c.System ? m_session.Pnp().SetSystemPower(m_session.Pdo(), PowerSystemWorking)
                                       : m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD0);
        ASSERT_EQ(woke, STATUS_SUCCESS);
        EXPECT_FALSE(bus.Suspended());
        platform::RunFor(100ms);
        EXPECT_GT(wire(), wireAsleep);
        EXPECT_GT(source(), sourceAsleep);
        EXPECT_GT(render.Stats().PlayOffset, renderAsleep);
        EXPECT_GT(capture.Stats().PlayOffset, captureAsleep);
        EXPECT_EQ(render.Stats().PositionWentBack, 0u);
        EXPECT_EQ(capture.Stats().PositionWentBack, 0u);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        render.Stop();
        capture.Stop();
        EXPECT_EQ(render.Wait(), host::EngineEnd::Stopped) << std::hex << render.Status();
        EXPECT_EQ(capture.Wait(), host::EngineEnd::Stopped) << std::hex << capture.Status();
        renderEngine.reset();
        captureEngine.reset();
        // What went through, in order, with most of the 100 ms after the wake.
        uint64_t after = 0;
        EXPECT_TRUE(RampAcrossASleep(device.WireBytes(sink), wireAsleep, &after));
        EXPECT_GE(after, 2400u);
        EXPECT_TRUE(SourceAcrossASleep(captured, captureAsleep, sourceAsleep / 2, &after));
        EXPECT_GE(after, 2400u);

        // An agreed stop, a start and a play, as on a device that never slept.
        ASSERT_EQ(m_session.Pnp().Stop(m_session.Pdo()), STATUS_SUCCESS);
        ASSERT_EQ(m_session.Pnp().Start(m_session.Pdo()), STATUS_SUCCESS);
        {
            host::AudioEngine play(m_session.Fdo());
            ASSERT_EQ(play.Open(false), STATUS_SUCCESS);
            ASSERT_EQ(play.StartRender(host::AudioFormat{48000, 2, 16, 16}, std::vector<uint8_t>(9600, 0x22)),
                      STATUS_SUCCESS);
            EXPECT_EQ(play.Wait(), host::EngineEnd::Finished) << std::hex << play.Status();
        }
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

// A render pin that ran through a sleep is paused and run again by its client, as after any
// other pause: the wake left nothing of the sleep behind, and the pin moves at its RUN again.
TEST_F(PowerHostTest, APinPausedAndRunAgainAfterASleepMoves)
{
    struct SleepCase {
        const char* Profile;
        bool System;  // S3/S0, else D3/D0
    };
    for (const SleepCase& c : {SleepCase{"uac1-headset.json", false}, SleepCase{"uac2-headset.json", true}}) {
        SCOPED_TRACE(std::string(c.Profile) + (c.System ? ", S3/S0" : ", D3/D0"));
        Start(c.Profile, false);
        sim::SimDevice& device = m_session.Device();
        kvxtest::StreamingFilter render;
        ASSERT_NO_FATAL_FAILURE(kvxtest::FindStreamingFilter(m_session.Fdo(), false, &render));
        host::EnginePin pin;
        ASSERT_EQ(pin.Create(m_session.Fdo(), render.Name, render.PinId, render.Format), STATUS_SUCCESS);
        // The position and the wire both go on within 100 ms.
        auto moves = [&] {
            const uint8_t ep = kvx::WireEndpoint(device);
            const uint64_t wire = ep != 0 ? device.WireByteCount(ep) : 0;
            ULONGLONG play = 0, written = 0;
            EXPECT_EQ(pin.Position(&play, &written), STATUS_SUCCESS);
            platform::RunFor(100ms);
            ULONGLONG later = 0;
            EXPECT_EQ(pin.Position(&later, &written), STATUS_SUCCESS);
            const uint8_t now = kvx::WireEndpoint(device);
            return later > play && now != 0 && device.WireByteCount(now) > wire;
        };
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_TRUE(moves());
        ASSERT_EQ(c.System ? m_session.Pnp().SetSystemPower(m_session.Pdo(), PowerSystemSleeping3)
                           : m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD3),
                  STATUS_SUCCESS);
        platform::RunFor(100ms);
        ASSERT_EQ(c.System ? m_session.Pnp().SetSystemPower(m_session.Pdo(), PowerSystemWorking)
                           : m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD0),
                  STATUS_SUCCESS);
        EXPECT_TRUE(moves());
        ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_FALSE(moves());
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(pin.State(), KSSTATE_RUN);
        EXPECT_TRUE(moves());
        pin.Close();
        EXPECT_EQ(m_session.Bus().Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

// A client changing its pin's state while the device sleeps: a render started then waits at RUN
// for the wake, with nothing sent to the suspended port, and plays after it; one stopped and
// closed then is gone, and the wake finds nothing of it to resume.
TEST_F(PowerHostTest, APinStartedOrStoppedDuringASleepFollowsTheWake)
{
    for (bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "started asleep" : "stopped asleep");
        Start("uac1-headset.json", false);
        platform::usb::UsbBus& bus = m_session.Bus();
        sim::SimDevice& device = m_session.Device();
        auto engine = std::make_unique<host::AudioEngine>(m_session.Fdo());
        ASSERT_EQ(engine->Open(false), STATUS_SUCCESS);
        auto play = [&] {
            return engine->StartRender({48000, 2, 16, 16}, [](uint8_t* data, size_t bytes) {
                std::fill(data, data + bytes, uint8_t{0x11});
                return bytes;
            });
        };
        if (!starts) {
            ASSERT_EQ(play(), STATUS_SUCCESS);
            platform::RunFor(100ms);
        }
        ASSERT_EQ(m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(bus.Suspended());
        const uint64_t wireAsleep = kvx::WireEndpoint(device) != 0 ? device.WireByteCount(kvx::WireEndpoint(device)) : 0;
        if (starts) {
            ASSERT_EQ(play(), STATUS_SUCCESS);
        } else {
            engine->Stop();
            EXPECT_EQ(engine->Wait(), host::EngineEnd::Stopped) << std::hex << engine->Status();
            engine.reset();
        }
        platform::RunFor(300ms);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        ASSERT_EQ(m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
        platform::RunFor(100ms);
        const uint8_t ep = kvx::WireEndpoint(device);
        if (starts) {
            ASSERT_NE(ep, 0);
            EXPECT_GT(device.WireByteCount(ep), wireAsleep);
            EXPECT_EQ(engine->End(), host::EngineEnd::Running) << std::hex << engine->Status();
            engine->Stop();
            EXPECT_EQ(engine->Wait(), host::EngineEnd::Stopped) << std::hex << engine->Status();
            engine.reset();
        } else {
            EXPECT_EQ(device.WireByteCount(ep), wireAsleep);
            ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(m_session.Fdo()));
        }
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

// A rebalance of a headset the host had put in D3: the stop comes in D3, and the start after it
// finds the device powered (a start means D0), configures it and plays.
TEST_F(PowerHostTest, AHeadsetStoppedInD3StartsAgainAndPlays)
{
    for (const char* profile : kHeadsets) {
        SCOPED_TRACE(profile);
        Start(profile, false);
        platform::usb::UsbBus& bus = m_session.Bus();
        ASSERT_EQ(m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_TRUE(bus.Suspended());
        ASSERT_EQ(m_session.Pnp().Stop(m_session.Pdo()), STATUS_SUCCESS);
        const uint64_t refused = bus.Counters().SuspendedUrbs;
        ASSERT_EQ(m_session.Pnp().Start(m_session.Pdo()), STATUS_SUCCESS);
        EXPECT_FALSE(bus.Suspended());
        EXPECT_EQ(bus.PdoPowerState(), PowerDeviceD0);
        EXPECT_EQ(platform::IoDevicePowerState(m_session.Pdo()), PowerDeviceD0);
        EXPECT_EQ(platform::IoDevicePowerState(m_session.Fdo()), PowerDeviceD0);
        ASSERT_NO_FATAL_FAILURE(kvxtest::RenderBriefly(m_session.Fdo()));
        const uint8_t ep = kvx::WireEndpoint(m_session.Device());
        ASSERT_NE(ep, 0);
        EXPECT_GT(m_session.Device().WireByteCount(ep), 0u);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, refused);
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

// A stream that starts just as the hub calls back (the callback held on its way, placed with the
// bus's hook): the open cancels the idle request, the callback asks for no D2, and the stream
// plays on an awake port.
TEST_F(PowerHostTest, AStreamStartingAsTheHubCallsBackKeepsTheHeadsetAwake)
{
    for (const char* profile : kHeadsets) {
        SCOPED_TRACE(profile);
        Start(profile);
        platform::usb::UsbBus& bus = m_session.Bus();
        bus.HoldIdleCallback(true);
        ASSERT_TRUE(platform::RunUntil([&] { return bus.IdleCallbackWaiting(); }, 6s));
        kvxtest::SystemThread release([&] {
            LARGE_INTEGER delay = kvxtest::RelativeMs(100);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            bus.HoldIdleCallback(false);
        });
        auto engine = std::make_unique<host::AudioEngine>(m_session.Fdo());
        ASSERT_EQ(engine->Open(false), STATUS_SUCCESS);
        release.Join();
        m_session.Device().SetIdleAnswer(STATUS_PENDING);  // no later cycle suspends it
        const host::AudioFormat format{48000, 2, 16, 16};
        std::vector<uint8_t> data(format.BlockAlign() * 4800u);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 + 1);
        ASSERT_EQ(engine->StartRender(format, data), STATUS_SUCCESS);
        EXPECT_EQ(engine->Wait(), host::EngineEnd::Finished) << std::hex << engine->Status();
        engine.reset();
        EXPECT_EQ(bus.Counters().IdleCallbacks, 1u);
        EXPECT_EQ(bus.Counters().Suspends, 0u);
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        const uint8_t ep = kvx::WireEndpoint(m_session.Device());
        ASSERT_NE(ep, 0);
        const sim::Bytes wire = m_session.Device().WireBytes(ep);
        auto first = std::find_if(wire.begin(), wire.end(), [](uint8_t b) { return b != 0; });
        ASSERT_GE(static_cast<size_t>(wire.end() - first), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), first));
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}


// A client thread reads a raw render pin's position and then moves the clock 1 ms, over and over,
// while the test moves it too, through three quick sleeps and wakes (D3/D0, or S3/S0). Each of
// the test's steps ends at the instant the reader's RunFor ends (placed by a handshake, not by
// timing): both wake together and each lets what woke settle, so neither may wait for the other.
// The pin, open at STOP with writes queued, then runs and moves, and nothing met the suspended
// port.
TEST_F(PowerHostTest, PositionReadsBesideRunForThroughQuickSleepsKeepTheClockMoving)
{
    struct SleepCase {
        const char* Profile;
        bool System;   // S3/S0, else D3/D0
        bool Capture;  // a capture engine runs beside
    };
    const SleepCase cases[] = {
        {"uac1-headset.json", false, false},         {"uac1-headset.json", true, false},
        {"uac2-headset.json", false, false},         {"uac2-headset.json", true, false},
        {"uac2-asio-headphones.json", false, false}, {"uac2-asio-headphones.json", true, false},
        {"v6-effects-headset.json", false, true},    {"v6-effects-headset.json", true, true},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(std::string(c.Profile) + (c.System ? ", S3/S0" : ", D3/D0"));
        Start(c.Profile, false);
        platform::usb::UsbBus& bus = m_session.Bus();
        std::unique_ptr<host::AudioEngine> capture;
        if (c.Capture) {
            capture = std::make_unique<host::AudioEngine>(m_session.Fdo());
            ASSERT_EQ(capture->Open(true), STATUS_SUCCESS);
            ASSERT_EQ(capture->StartCapture(capture->Formats().front(), ~uint64_t{0} >> 1, [](const uint8_t*, size_t) {}),
                      STATUS_SUCCESS);
            // Running before the first sleep: a RUN that meets the sleep is another case.
            ASSERT_TRUE(platform::RunUntil([&] { return capture->Stats().PlayOffset > 0; }, 1s));
        }
        std::u16string filterName;
        std::vector<uint8_t> dataFormat;
        ULONG pinId = 0;
        {
            host::AudioEngine render(m_session.Fdo());
            ASSERT_EQ(render.Open(false), STATUS_SUCCESS);
            bool isCapture = true;
            filterName = render.FilterName();
            ASSERT_TRUE(host::EnginePin::StreamingPin(m_session.Fdo(), filterName, &pinId, &isCapture));
            ASSERT_EQ(host::EnginePin::Intersect(m_session.Fdo(), filterName, pinId, render.Formats().front(), &dataFormat),
                      STATUS_SUCCESS);
        }
        host::FilterBrowser browser(m_session.Fdo());
        PFILE_OBJECT filter = browser.Open(filterName);
        ASSERT_NE(filter, nullptr);
        auto pin = std::make_unique<host::KsPin>(browser);
        ASSERT_EQ(pin->Open(filter, pinId, dataFormat), STATUS_SUCCESS);
        std::vector<uint8_t> data(4 * 1920, 0x11);
        for (size_t at = 0; at < data.size(); at += 1920) {
            ASSERT_EQ(pin->Write(data.data() + at, 1920, nullptr), STATUS_PENDING);
        }

        // The reader tells where its next RunFor ends before it starts it.
        KEVENT ready;
        KeInitializeEvent(&ready, SynchronizationEvent, FALSE);
        std::atomic<int64_t> readerEnds{0};
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        platform::ClientThread reader("position reader", [&] {
            while (!stop) {
                KSAUDIO_POSITION position{};
                if (NT_SUCCESS(pin->GetPosition(&position))) ++reads;
                readerEnds = platform::ClockNow() + 1 * MS;
                KeSetEvent(&ready, IO_NO_INCREMENT, FALSE);
                platform::RunFor(1ms);
            }
        });
        // Moves the clock by about `ms`, each step ending with one of the reader's.
        auto runBesideReader = [&](int ms) {
            const int64_t end = platform::ClockNow() + ms * MS;
            while (platform::ClockNow() < end) {
                ASSERT_EQ(KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
                platform::RunForTicks(readerEnds - platform::ClockNow());
            }
        };
        for (int asleepMs : {10, 40, 70}) {
            SCOPED_TRACE(asleepMs);
            const NTSTATUS slept = c.System ? m_session.Pnp().SetSystemPower(m_session.Pdo(), PowerSystemSleeping3)
                                            : m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD3);
            ASSERT_EQ(slept, STATUS_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(runBesideReader(asleepMs));
            const NTSTATUS woke = c.System ? m_session.Pnp().SetSystemPower(m_session.Pdo(), PowerSystemWorking)
                                           : m_session.Pnp().SetPower(m_session.Pdo(), PowerDeviceD0);
            ASSERT_EQ(woke, STATUS_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(runBesideReader(100));
        }
        stop = true;
        reader.Join();
        EXPECT_GT(reads.load(), 300);

        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        platform::RunFor(30ms);
        KSAUDIO_POSITION position{};
        ASSERT_EQ(pin->GetPosition(&position), STATUS_SUCCESS);
        EXPECT_GT(position.PlayOffset, 0u);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        pin.reset();
        EXPECT_EQ(browser.Close(filter), STATUS_SUCCESS);
        if (capture != nullptr) {
            capture->Stop();
            EXPECT_EQ(capture->Wait(), host::EngineEnd::Stopped) << std::hex << capture->Status();
            capture.reset();
        }
        EXPECT_EQ(bus.Counters().SuspendedUrbs, 0u);
        EXPECT_EQ(bus.Counters().Cycles, 0u);
        EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

}  // namespace
