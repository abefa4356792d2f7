// Several clients at once on one device, as a busy system would drive it: device and system
// sleeps, stops (in D0 and in D3) and a surprise removal (in D0 and in D3) from one thread, sleeps
// and query-stops from a second in half the seeds; wave pins opened, walked, read and closed from
// two more; an ASIO owner creating, starting and stopping its buffers, and stopping its stream when
// told that the device left; a client straight on an endpoint, which PortCls does not pause at a
// sleep; KS sets and gets of every control of every topology filter (StressControls.h), a
// terminal's output select among them on a device with two outputs; and failing packets and URBs,
// a port check that answers "no such device" and jack changes (in D0, in a sleep and across a port
// reset) from the device's side. The device forgets its controls in a suspend in half the seeds,
// and in half comes back with values of its own from a stop, a port reset, the driver's reload
// and (where it forgets them) a suspend; it refuses or never answers restore requests at half the
// wakes, starts and port resets, and at the start after the driver's reload at the end (half the
// seeds). The host's audio engines may stream throughout, at a rate the driver converts. Each
// seed gives every thread its own plan of actions and virtual-time gaps; which thread gets where
// first is left to the processors. Some plans meet on purpose the windows the power gate fences:
// an ASIO owner that still streams when a removal in D3 comes, then its STOP; an owner's STOP in
// D3, whose hand-back at the wake the next D3 meets; a control set whose request the device never
// answers (the bus times it out) when a sleep or a removal comes.
//
// The machine's clock is watched at every millisecond while the threads run:
// - no request of the driver's own (a selection, a control request) meets the suspended port, nor
//   does a transfer of any client but the one nothing paused;
// - the port is never cycled: no fault of the seed explains a cycle;
// - a stream at RUN moves within 100 ms of a steady D0 (of its start, of a recovery's end) and
//   keeps moving.
// A sleep or a removal that meets a request the device never answers returns only once the bus
// has timed it out. After the last D0 every control holds what KS was last told succeeded, as KS
// reads it, and at the device unless the device refused or never answered the last request of it
// (a restore's: the value is owed, and goes with the next restore the device takes); after a
// removal the device gets no request. At the end every call has returned, every stream has moved or
// ended with a status that the seed's own faults explain (the device left, or the stream's filter
// went with its jack or an output switch), the controls hold the same after the driver's reload
// (and a sleep after it), and a fresh stream plays; the harness then finds no verifier fault and no
// pool left.
//
// CI runs the seeds below. KVX_STRESS_SEEDS runs others in the same program ("FIRST:COUNT", or
// seeds separated by commas or spaces); scripts/stress.sh runs them for as long as asked. Each run
// prints its seed and replay command first, since a hang ends the process before any test output,
// and each judge's failure as a line "JUDGE KIND: ..." at the moment it sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "adapter/driver/Adapter.h"
#include "host/AsioSession.h"
#include "host/AudioEngine.h"
#include "host/AudioEnginePin.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "sim/Profile.h"
#include "tests/asio/AsioFixture.h"
#include "tests/host/StressControls.h"
#include "tests/platform/nt/SystemThreadHelper.h"
#include "tools/StreamSession.h"

namespace kvxtest {
namespace {

namespace code = host::asio;
using namespace std::chrono_literals;

constexpr int64_t MS = platform::TICKS_PER_MS;
// A step that has not returned after this much virtual time never will: the longest wait a
// client call makes on its own is the ASIO client's 5 s for a request. While a thread waits outside
// the kernel (a join) the clock may run far ahead, so a step is stuck only once this much real
// time has passed as well.
constexpr int64_t STEP_LIMIT = 20000 * MS;
constexpr std::chrono::seconds STEP_REAL_LIMIT{10};

// Where a call began, on the machine's clock and on the wall clock.
struct CallStart {
    int64_t Ticks = 0;
    std::chrono::steady_clock::time_point Real;
    static CallStart Now() { return {platform::ClockNow(), std::chrono::steady_clock::now()}; }
    bool Overdue() const
    {
        return platform::ClockNow() - Ticks > STEP_LIMIT && std::chrono::steady_clock::now() - Real > STEP_REAL_LIMIT;
    }
};
// How long a port answer of "no such device" waits for the recovery of the failures armed with it.
constexpr int PORT_GONE_WINDOW_MS = 50;
// How long refusals armed with it wait for that recovery's port reset and its restore.
constexpr int RESET_RESTORE_WINDOW_MS = 300;
// A stream at RUN moves within this much of a steady D0, of its start, or of a recovery's end, and
// then never stands still this long: a transfer of any client takes a few milliseconds.
constexpr int64_t STILL_LIMIT = 100 * MS;
// What a recovery may take after a transfer of its endpoint failed on the bus, or after a port
// reset, before the 100 ms above begin: the drain of the ring, the port check (a second one
// 100 ms later when the first answers "no such device") and the recovery's 100 ms delay.
constexpr int64_t RECOVERY_TIME = 150 * MS;
// CI's seeds, per profile.
constexpr uint32_t CI_SEEDS = 10;

const StreamDevice UAC2_HEADSET_FS{"uac2-headset-fs.json", {{1, 0}}, 1, false, true};
const StreamDevice UAC2_QUIRK{"uac2-asio-quirk.json", {{1, 0}}, 1, false, true};
const StreamDevice UAC2_RAW{"uac2-asio-raw.json", {{1, 0}}, 1, false, true};

struct StressProfile {
    const char* Name;  // the test name's prefix: the profile's file name, '-' as '_'
    const char* Profile;
    const StreamDevice* Asio;  // the ASIO endpoints' buffers; null without an ASIO interface
    uint8_t JackTerminal;      // the render terminal whose Connectors control a jack change sets; 0: none
    uint32_t JackChannels;     // its channels plugged in
    bool Streams[2] = {true, true};  // it renders, it captures
    uint8_t Outputs = 0;  // an output terminal the device gives two outputs (headphones, S/PDIF); 0: none
};

const StressProfile kProfiles[] = {
    {"uac1_headset", "uac1-headset.json", nullptr, 0, 0},
    {"uac1_microphone", "uac1-microphone.json", nullptr, 0, 0, {false, true}},
    {"uac1_speaker_selector", "uac1-speaker-selector.json", nullptr, 0, 0, {true, false}},
    {"uac2_headset", "uac2-headset.json", &UAC2_HEADSET, 3, 0x3},
    {"uac2_headset_outputs", "uac2-headset.json", &UAC2_HEADSET, 3, 0x3, {true, true}, 3},
    {"uac2_headset_fs", "uac2-headset-fs.json", &UAC2_HEADSET_FS, 3, 0x3},  // full speed
    {"uac1_asio_headset", "uac1-asio-headset.json", &UAC1_HEADSET, 0, 0},
    {"uac2_asio_headphones", "uac2-asio-headphones.json", &UAC2_HEADPHONES, 3, 0x3},
    {"uac2_asio_quirk", "uac2-asio-quirk.json", &UAC2_QUIRK, 3, 0x3},
    {"uac2_asio_raw", "uac2-asio-raw.json", &UAC2_RAW, 3, 0x3},
    {"v3_sound_card", "v3-sound-card.json", nullptr, 0, 0},
    {"v3_jack_headset", "v3-jack-headset.json", nullptr, 0, 0},
    {"v4_headset", "v4-headset.json", nullptr, 0, 0},
    {"v5_headset", "v5-headset.json", nullptr, 0, 0},
    {"v6_effects_headset", "v6-effects-headset.json", nullptr, 0, 0},
};

// The client threads, each with a plan of its own.
enum Role { POWER, SECOND_POWER, RENDER_PINS, CAPTURE_PINS, ASIO_CLIENT, DIRECT_CLIENT, CONTROLS, DEVICE_SIDE, ROLES };
const char* const kRoleNames[ROLES] = {"power and pnp", "power 2",       "render pins", "capture pins",
                                       "asio client",   "direct client", "controls",    "device side"};
// A stream's direction, as an index.
enum Direction { RENDER, CAPTURE };
const char* const kDirectionNames[2] = {"render", "capture"};

enum class Act {
    DeviceSleep,      // D3, Hold ms, D0; Arg: a jack change in the sleep (JackInSleep)
    SystemSleep,      // S3, Hold ms, S0
    QueryStop,        // query-stop, Hold ms, cancel-stop
    Rebalance,        // stop (its query first), Hold ms, start
    StopInD3,         // D3, Hold ms, stop (its query first), Hold ms, start
    SurpriseRemoval,  // Arg 1: the device leaves the bus first
    RemovalInD3,      // D3, Hold ms, surprise removal; Arg 1: the device leaves the bus first
    PinOpen,
    PinState,         // Arg: the KSSTATE
    PinPositions,     // Arg reads, 1 ms apart
    PinData,          // Arg buffers of 10 ms written (render) or read (capture)
    PinClose,
    AsioOpen,
    AsioCreate,       // Arg: frames per buffer
    AsioStart,
    AsioStop,
    AsioDispose,
    AsioClose,
    DirectRun,        // the client straight on the endpoint registers, starts and runs
    DirectEnd,        // and pauses, stops and unregisters
    PacketFault,      // Arg packets fail on endpoint Which
    UrbFault,         // Arg URBs fail on endpoint Which
    PortGone,         // the port check answers "no such device" once, and every endpoint fails:
                      // Arg 1: three URBs, 0: fifteen packets
    JackPull,         // the jack out for Hold ms
    JackInReset,      // the jack out (its message sent), and back while a port check answers "no
                      // such device": the port reset that follows loses the device's message
    UnansweredSleep,  // a control set whose request the device never answers (Which chooses the
                      // control); once it is under way, D3, Hold ms, D0
    HandBackInSleep,  // with the ASIO owner streaming: D3, the owner leaves (Which: OWNER_CLOSES
                      // or OWNER_STOPS), D0 and, sent Arg ms into it from another thread, D3 again
                      // (the hand-back at D0 meets it), Hold ms, D0
    AsioHold,         // the owner keeps its stream until a sleep asks for its STOP or the device
                      // leaves (at most 2 s)
    ControlSets,      // Arg KS sets of controls; Which seeds the choice of controls and values
    ControlGets,      // Arg KS gets of controls, chosen the same way
};

// How the owner leaves in the hand-back's sleep: its close leaves the hand-back to the endpoint's
// worker at the wake, its STOP waits for the wake and hands back itself.
enum OwnerLeaves { OWNER_STAYS, OWNER_CLOSES, OWNER_STOPS };

// A removal's Which: first a control set whose request the device never answers (the rest of
// Which chooses the control), and the removal once it is under way.
constexpr int UNANSWERED_FIRST = 1;

// A jack change while the device sleeps: the device's message about it is lost in the suspend.
enum JackInSleep { JACK_NONE, JACK_BACK_IN_SLEEP, JACK_OUT_IN_SLEEP };

struct Step {
    Act What;
    int AfterMs = 0;  // virtual time the thread lets pass before the step
    int Arg = 0;
    int HoldMs = 0;
    int Which = 0;  // an endpoint, as an index into the device's isochronous data endpoints
    // Restore requests the device refuses at the step's wake, start or port reset (RefusalText);
    // 0: none.
    int Refuse = 0;
};

// A step's refusals: how many controls' restore requests, stalled or never answered, whether
// each control's requests are stalled until the step ends (a start selects an output several
// times before its restore does) or only its next one, and which controls (from the rest). One
// request at most is left unanswered: each holds the restore, and the streams with it, for the
// bus's time-out, and the host's engine gives a stream up after 2 s.
bool RefusalUnanswered(int refuse) { return (refuse >> 2) % 4 == 0; }
int RefusedControls(int refuse) { return RefusalUnanswered(refuse) ? 1 : 1 + refuse % 3; }
bool RefusalLasts(int refuse) { return !RefusalUnanswered(refuse) && (refuse >> 4) % 3 == 0; }
uint32_t RefusalChoice(int refuse) { return static_cast<uint32_t>(refuse >> 6); }
std::string RefusalText(int refuse)
{
    if (refuse == 0) return "";
    return ", " + std::to_string(RefusedControls(refuse)) + " control(s)' restore " +
           (RefusalUnanswered(refuse) ? "never answered" : RefusalLasts(refuse) ? "refused throughout" : "refused");
}

struct Plan {
    std::array<std::vector<Step>, ROLES> Steps;
    bool Engine[2] = {};     // the host's audio engine streams from before the threads start
    bool Converted[2] = {};  // and at a rate the device lacks, which the driver converts
    int Direct = -1;         // the direction of the client straight on an endpoint; -1: none
    bool LosesControls = false;  // the device forgets its changed controls in a suspend
    // The device comes back with values of its own from a stop, the driver's reload, a port reset
    // and (where it forgets its controls) a suspend.
    bool OwnValues = false;
    // At the end the driver is unloaded and loaded again, the device started with its
    // refusals (ReloadRefuse), and then slept and woken once (SleepAfterReload).
    bool Reload = false;
    int ReloadRefuse = 0;
    bool SleepAfterReload = false;
    bool OwnerHeld = false;      // the ASIO owner keeps its last stream for a sleep or the removal
};

const char* StateName(int state)
{
    switch (state) {
    case KSSTATE_STOP: return "STOP";
    case KSSTATE_ACQUIRE: return "ACQUIRE";
    case KSSTATE_PAUSE: return "PAUSE";
    default: return "RUN";
    }
}

std::string StepText(const Step& s)
{
    char text[112];
    switch (s.What) {
    case Act::DeviceSleep:
        std::snprintf(text, sizeof text, "D3, %d ms, D0%s", s.HoldMs,
                      s.Arg == JACK_BACK_IN_SLEEP  ? " (the jack pulled before, back in the sleep)"
                      : s.Arg == JACK_OUT_IN_SLEEP ? " (the jack pulled in the sleep, back after)"
                                                   : "");
        break;
    case Act::SystemSleep: std::snprintf(text, sizeof text, "S3, %d ms, S0", s.HoldMs); break;
    case Act::QueryStop: std::snprintf(text, sizeof text, "query-stop, %d ms, cancel", s.HoldMs); break;
    case Act::Rebalance: std::snprintf(text, sizeof text, "stop, %d ms, start", s.HoldMs); break;
    case Act::StopInD3: std::snprintf(text, sizeof text, "D3, %d ms, stop, %d ms, start", s.HoldMs, s.HoldMs); break;
    case Act::SurpriseRemoval:
        std::snprintf(text, sizeof text, "%ssurprise removal%s",
                      s.Which & UNANSWERED_FIRST ? "a request never answered, " : "", s.Arg ? " (unplugged)" : "");
        break;
    case Act::RemovalInD3:
        std::snprintf(text, sizeof text, "%sD3, %d ms, surprise removal%s",
                      s.Which & UNANSWERED_FIRST ? "a request never answered, " : "", s.HoldMs,
                      s.Arg ? " (unplugged)" : "");
        break;
    case Act::UnansweredSleep: std::snprintf(text, sizeof text, "a request never answered, D3, %d ms, D0", s.HoldMs); break;
    case Act::HandBackInSleep:
        std::snprintf(text, sizeof text, "D3, the owner's %s, D0, %d ms, D3, %d ms, D0",
                      s.Which == OWNER_CLOSES ? "close" : "STOP", s.Arg, s.HoldMs);
        break;
    case Act::AsioHold: std::snprintf(text, sizeof text, "the stream kept until a sleep or the removal"); break;
    case Act::ControlSets: std::snprintf(text, sizeof text, "%d control sets", s.Arg); break;
    case Act::ControlGets: std::snprintf(text, sizeof text, "%d control gets", s.Arg); break;
    case Act::PinOpen: std::snprintf(text, sizeof text, "pin create"); break;
    case Act::PinState: std::snprintf(text, sizeof text, "pin %s", StateName(s.Arg)); break;
    case Act::PinPositions: std::snprintf(text, sizeof text, "%d position reads", s.Arg); break;
    case Act::PinData: std::snprintf(text, sizeof text, "%d buffers", s.Arg); break;
    case Act::PinClose: std::snprintf(text, sizeof text, "pin close"); break;
    case Act::AsioOpen: std::snprintf(text, sizeof text, "ASIO open"); break;
    case Act::AsioCreate: std::snprintf(text, sizeof text, "CREATE_BUFFERS %d", s.Arg); break;
    case Act::AsioStart: std::snprintf(text, sizeof text, "START"); break;
    case Act::AsioStop: std::snprintf(text, sizeof text, "STOP"); break;
    case Act::AsioDispose: std::snprintf(text, sizeof text, "DISPOSE_BUFFERS"); break;
    case Act::AsioClose: std::snprintf(text, sizeof text, "ASIO close"); break;
    case Act::DirectRun: std::snprintf(text, sizeof text, "run"); break;
    case Act::DirectEnd: std::snprintf(text, sizeof text, "end"); break;
    case Act::PacketFault: std::snprintf(text, sizeof text, "%d packets fail on endpoint #%d", s.Arg, s.Which); break;
    case Act::UrbFault: std::snprintf(text, sizeof text, "%d URBs fail on endpoint #%d", s.Arg, s.Which); break;
    case Act::PortGone:
        std::snprintf(text, sizeof text, "port gone once, %s on every endpoint", s.Arg ? "3 URBs" : "15 packets");
        break;
    case Act::JackPull: std::snprintf(text, sizeof text, "jack out %d ms", s.HoldMs); break;
    case Act::JackInReset: std::snprintf(text, sizeof text, "jack out, back across a port reset"); break;
    }
    return std::string(text) + RefusalText(s.Refuse) + " after " + std::to_string(s.AfterMs) + " ms";
}

// The seed's plan: which actions each thread takes, with what, and the virtual time before each.
Plan MakePlan(uint32_t seed, const StressProfile& profile)
{
    std::mt19937 rng(seed);
    // The engine's numbers, which the standard fixes, and not a distribution's, which it leaves
    // to the library: a seed makes one plan whichever library the program is built with.
    auto pick = [&](int low, int high) {
        return low + static_cast<int>(rng() % static_cast<uint32_t>(high - low + 1));
    };
    Plan plan;
    // A wave filter takes one pin: per direction the engine streams throughout, a thread opens and
    // closes pins of its own, or (in one direction at most) the client straight on the endpoint
    // runs in place of a pin.
    const int direct = pick(0, 3);
    plan.Direct = direct <= CAPTURE && profile.Streams[direct] ? direct : -1;
    for (int d : {RENDER, CAPTURE}) {
        plan.Engine[d] = profile.Streams[d] && d != plan.Direct && pick(0, 2) == 0;
        plan.Converted[d] = plan.Engine[d] && pick(0, 1) == 0;
    }
    // The owner's hand-back at a wake met by the next sleep: the client nothing pauses streams on
    // the endpoint the owner takes, and gets it back from the endpoint's worker at the wake.
    const StreamDevice* asioDevice = profile.Asio;
    const int asioDirection = asioDevice == nullptr ? -1 : asioDevice->Render ? RENDER : CAPTURE;
    const bool handBack = asioDevice != nullptr && pick(0, 2) == 0;
    if (handBack) {
        plan.Direct = asioDirection;
        plan.Engine[asioDirection] = false;
        plan.Converted[asioDirection] = false;
    }

    auto& power = plan.Steps[POWER];
    for (int n = pick(3, 5); n > 0; --n) {
        const Act kinds[] = {Act::DeviceSleep, Act::DeviceSleep, Act::SystemSleep,    Act::QueryStop,
                             Act::Rebalance,   Act::StopInD3,    Act::UnansweredSleep};
        Step step{kinds[pick(0, 6)], pick(0, 40), 0, pick(0, 70)};
        if (step.What == Act::UnansweredSleep) step.Which = static_cast<int>(rng() >> 2);
        if (step.What == Act::DeviceSleep && profile.JackTerminal != 0) {
            const int jack = pick(0, 3);
            step.Arg = jack == 2 ? JACK_BACK_IN_SLEEP : jack == 3 ? JACK_OUT_IN_SLEEP : JACK_NONE;
        }
        power.push_back(step);
    }
    const size_t handBackAt = static_cast<size_t>(pick(0, static_cast<int>(power.size())));
    if (handBack) {
        power.insert(power.begin() + static_cast<std::ptrdiff_t>(handBackAt),
                     {Act::HandBackInSleep, pick(0, 40), pick(0, 1), pick(0, 70),
                      pick(0, 2) == 0 ? OWNER_STOPS : OWNER_CLOSES});
    }
    // A removal in a quarter of the seeds, and for an ASIO device in another few, in D3.
    bool removalInD3 = false;
    if (pick(0, 3) == 0 || (asioDevice != nullptr && pick(0, 3) == 0)) {
        const Act kind = asioDevice != nullptr || pick(0, 1) == 0 ? Act::RemovalInD3 : Act::SurpriseRemoval;
        removalInD3 = kind == Act::RemovalInD3;
        const int unanswered = pick(0, 2) == 0 ? UNANSWERED_FIRST | static_cast<int>(rng() >> 3) << 1 : 0;
        power.push_back({kind, pick(0, 60), pick(0, 1), pick(0, 70), unanswered});
    }
    // A steady D0 after the hand-back's sleep, long enough for a stream it forgot to be seen still.
    if (handBack && handBackAt + 1 < power.size()) power[handBackAt + 1].AfterMs += static_cast<int>(STILL_LIMIT / MS) + 50;
    // The owner streams when the hand-back's sleep or a removal in D3 comes, mostly.
    const bool ownerHeld = handBack || (removalInD3 && asioDevice != nullptr && pick(0, 3) != 0);

    // A second thread of power and PnP calls, in half the seeds.
    if (pick(0, 1) == 0) {
        auto& second = plan.Steps[SECOND_POWER];
        for (int n = pick(1, 3); n > 0; --n) {
            const Act kinds[] = {Act::DeviceSleep, Act::SystemSleep, Act::QueryStop, Act::UnansweredSleep};
            second.push_back({kinds[pick(0, 3)], pick(0, 80), 0, pick(0, 70), static_cast<int>(rng() >> 2)});
        }
    }

    for (Role role : {RENDER_PINS, CAPTURE_PINS}) {
        const int d = role == RENDER_PINS ? RENDER : CAPTURE;
        if (!profile.Streams[d] || plan.Engine[d] || plan.Direct == d) continue;
        auto& pins = plan.Steps[role];
        const int episodes = pick(2, 4);
        for (int e = 0; e < episodes; ++e) {
            pins.push_back({Act::PinOpen, pick(0, 30)});
            for (int n = pick(1, 5); n > 0; --n) {
                switch (pick(0, 3)) {
                case 0: {
                    const int states[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_RUN};
                    pins.push_back({Act::PinState, pick(0, 20), states[pick(0, 4)]});
                    break;
                }
                case 1: pins.push_back({Act::PinPositions, pick(0, 20), pick(1, 20)}); break;
                default: pins.push_back({Act::PinData, pick(0, 20), pick(1, 4)}); break;
                }
            }
            // The last pin may stay open: the end finds it as the thread left it.
            if (e + 1 < episodes || pick(0, 2) != 0) {
                pins.push_back({Act::PinClose, pick(0, 30)});
            }
        }
    }

    if (profile.Asio != nullptr) {
        auto& asio = plan.Steps[ASIO_CLIENT];
        const int episodes = pick(1, 3);
        for (int e = 0; e < episodes; ++e) {
            asio.push_back({Act::AsioOpen, pick(0, 30)});
            asio.push_back({Act::AsioCreate, pick(0, 20), pick(0, 1) == 0 ? 192 : 256});
            for (int n = pick(1, 3); n > 0; --n) {
                asio.push_back({Act::AsioStart, pick(0, 20)});
                if (n > 1 || pick(0, 2) != 0) asio.push_back({Act::AsioStop, pick(10, 60)});
            }
            if (pick(0, 3) != 0) asio.push_back({Act::AsioDispose, pick(0, 20)});
            if (e + 1 < episodes || pick(0, 3) != 0) asio.push_back({Act::AsioClose, pick(0, 20)});
        }
        if (ownerHeld) {
            // The last START's stream is kept for the sleep or the removal.
            size_t last = asio.size();
            while (asio[last - 1].What != Act::AsioStart) --last;
            asio.resize(last);
            asio.push_back({Act::AsioHold, 0});
            plan.OwnerHeld = true;
        }
    }

    if (handBack) {
        plan.Steps[DIRECT_CLIENT].push_back({Act::DirectRun, pick(0, 10)});
    } else if (plan.Direct >= 0) {
        auto& client = plan.Steps[DIRECT_CLIENT];
        const int episodes = pick(1, 3);
        for (int e = 0; e < episodes; ++e) {
            client.push_back({Act::DirectRun, pick(0, 40)});
            // The last may run to the end.
            if (e + 1 < episodes || pick(0, 2) != 0) client.push_back({Act::DirectEnd, pick(20, 200)});
        }
    }

    auto& device = plan.Steps[DEVICE_SIDE];
    for (int n = pick(3, 6); n > 0; --n) {
        const int kind = pick(0, profile.JackTerminal != 0 ? 4 : 2);
        const int after = pick(0, 60);
        switch (kind) {
        case 0: {
            const int counts[] = {1, 5, 15};
            device.push_back({Act::PacketFault, after, counts[pick(0, 2)], 0, pick(0, 7)});
            break;
        }
        case 1: device.push_back({Act::UrbFault, after, pick(1, 3), 0, pick(0, 7)}); break;
        case 2: device.push_back({Act::PortGone, after, pick(0, 1)}); break;
        case 3: device.push_back({Act::JackPull, after, 0, pick(0, 80)}); break;
        default: device.push_back({Act::JackInReset, after}); break;
        }
    }

    // KS sets and gets of the topology filters' controls, in three seeds of four; the device
    // forgets the changed ones in a suspend in half the seeds.
    if (pick(0, 3) != 0) {
        auto& controls = plan.Steps[CONTROLS];
        for (int n = pick(4, 10); n > 0; --n) {
            const Act kind = pick(0, 3) == 0 ? Act::ControlGets : Act::ControlSets;
            controls.push_back({kind, pick(0, 30), pick(1, 4), 0, static_cast<int>(rng() >> 1)});
        }
    }
    plan.LosesControls = pick(0, 1) == 0;

    // Restore requests the device refuses or never answers, in half the wakes, starts and port
    // resets; a device that comes back with values of its own in half the seeds; and the driver
    // reloaded at the end in half.
    auto refusal = [&] { return pick(0, 1) == 0 ? 0 : 1 + static_cast<int>(rng() >> 2); };
    for (Role role : {POWER, SECOND_POWER}) {
        for (Step& step : plan.Steps[role]) {
            const bool restores = step.What == Act::DeviceSleep || step.What == Act::SystemSleep ||
                                  step.What == Act::UnansweredSleep || step.What == Act::Rebalance ||
                                  step.What == Act::StopInD3;
            if (restores) step.Refuse = refusal();
        }
    }
    for (Step& step : device) {
        if (step.What == Act::PortGone || step.What == Act::JackInReset) step.Refuse = refusal();
    }
    plan.OwnValues = pick(0, 1) == 0;
    plan.Reload = pick(0, 1) == 0;
    plan.ReloadRefuse = pick(0, 2) == 0 ? 0 : 1 + static_cast<int>(rng() >> 2);
    plan.SleepAfterReload = pick(0, 1) == 0;
    return plan;
}

std::string PlanText(const Plan& plan)
{
    std::string text = "engines:";
    for (int d : {RENDER, CAPTURE}) {
        if (plan.Engine[d]) text += std::string(" ") + kDirectionNames[d] + (plan.Converted[d] ? " (converted)" : "");
    }
    if (!plan.Engine[RENDER] && !plan.Engine[CAPTURE]) text += " none";
    if (plan.Direct >= 0) text += std::string("; direct client: ") + kDirectionNames[plan.Direct];
    if (plan.LosesControls) text += "; the device loses its controls in a suspend";
    if (plan.OwnValues) text += "; the device comes back with values of its own";
    if (plan.Reload) {
        text += "; at the end the driver reloads" + RefusalText(plan.ReloadRefuse) +
                (plan.SleepAfterReload ? ", then D3 and D0" : "");
    }
    text += "\n";
    for (int role = 0; role < ROLES; ++role) {
        if (plan.Steps[role].empty()) continue;
        text += std::string("  ") + kRoleNames[role] + ":";
        for (size_t i = 0; i < plan.Steps[role].size(); ++i) {
            text += (i == 0 ? " " : "; ") + StepText(plan.Steps[role][i]);
        }
        text += "\n";
    }
    return text;
}

struct StressCase {
    const StressProfile* Profile;
    uint32_t Seed;
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.Profile->Profile << " seed " << c.Seed; }

// A seed of KVX_STRESS_SEEDS: digits only, within 32 bits.
bool ParseSeed(const std::string& text, uint32_t* seed)
{
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return false;
    }
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value > 0xFFFFFFFFull) return false;
    *seed = static_cast<uint32_t>(value);
    return true;
}

// The seeds to run: KVX_STRESS_SEEDS when set ("FIRST:COUNT", or seeds separated by commas or
// spaces), else CI's. Anything else ends the program before a test runs, since running other
// seeds than the ones asked for would report a verdict on runs nobody asked for.
std::vector<uint32_t> Seeds()
{
    std::vector<uint32_t> seeds;
    const char* text = std::getenv("KVX_STRESS_SEEDS");
    if (text == nullptr || *text == 0) {
        for (uint32_t s = 1; s <= CI_SEEDS; ++s) seeds.push_back(s);
        return seeds;
    }
    const std::string list = text;
    auto refuse = [&] {
        std::fprintf(stderr,
                     "KVX_STRESS_SEEDS=\"%s\": give FIRST:COUNT, or seeds separated by commas or spaces "
                     "(each below 2^32)\n",
                     text);
        std::exit(2);
    };
    const size_t colon = list.find(':');
    if (colon != std::string::npos) {
        uint32_t first = 0;
        uint32_t count = 0;
        if (!ParseSeed(list.substr(0, colon), &first) || !ParseSeed(list.substr(colon + 1), &count) || count == 0 ||
            uint64_t{first} + count - 1 > 0xFFFFFFFFull) {
            refuse();
        }
        for (uint64_t s = first; s < uint64_t{first} + count; ++s) seeds.push_back(static_cast<uint32_t>(s));
        return seeds;
    }
    std::string token;
    for (size_t at = 0; at <= list.size(); ++at) {
        const char c = at < list.size() ? list[at] : ' ';
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (token.empty()) continue;
            uint32_t seed = 0;
            if (!ParseSeed(token, &seed)) refuse();
            seeds.push_back(seed);
            token.clear();
        } else {
            token += c;
        }
    }
    if (seeds.empty()) refuse();
    return seeds;
}

std::vector<StressCase> Cases()
{
    std::vector<StressCase> cases;
    for (const StressProfile& profile : kProfiles) {
        for (uint32_t seed : Seeds()) cases.push_back({&profile, seed});
    }
    return cases;
}

// A client thread's time between its calls: a kernel wait, in which the clock may move, and from
// which the thread goes on as soon as it wakes, racing what woke with it (a DPC, a worker).
void Pause(int ms)
{
    LARGE_INTEGER delay = RelativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// Each isochronous endpoint of the configuration, with its interface's number.
std::map<uint8_t, uint8_t> IsochronousInterfaces(const sim::Bytes& c)
{
    std::map<uint8_t, uint8_t> interfaces;
    uint8_t current = 0;
    for (size_t at = 0; at + 3 < c.size() && c[at] != 0; at += c[at]) {
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) current = c[at + 2];
        if (c[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && (c[at + 3] & 3) == 1) interfaces[c[at + 2]] = current;
    }
    return interfaces;
}

// A control request by its setup packet.
std::string SetupText(const USB_DEFAULT_PIPE_SETUP_PACKET& s)
{
    char text[48];
    std::snprintf(text, sizeof text, "control request %02X %02X %04X %04X %04X", s.bmRequestType, s.bRequest, s.wValue,
                  s.wIndex, s.wLength);
    return text;
}

// A refused request, as a judge's line names it.
std::string RequestText(const platform::usb::UsbRefusedUrb& urb)
{
    char text[96];
    const auto& s = urb.Setup;
    switch (urb.Function) {
    case URB_FUNCTION_SELECT_INTERFACE:
        std::snprintf(text, sizeof text, "SELECT_INTERFACE %u alternate %u", urb.Interface, urb.AlternateSetting);
        break;
    case URB_FUNCTION_SELECT_CONFIGURATION: std::snprintf(text, sizeof text, "SELECT_CONFIGURATION"); break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        std::snprintf(text, sizeof text, "a transfer on endpoint 0x%02X", urb.Endpoint);
        break;
    case URB_FUNCTION_ABORT_PIPE: std::snprintf(text, sizeof text, "ABORT_PIPE of endpoint 0x%02X", urb.Endpoint); break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        std::snprintf(text, sizeof text, "SYNC_RESET_PIPE_AND_CLEAR_STALL of endpoint 0x%02X", urb.Endpoint);
        break;
    default:
        if (s.bmRequestType != 0 || s.bRequest != 0) {
            std::snprintf(text, sizeof text, "%s", SetupText(s).c_str());
        } else {
            std::snprintf(text, sizeof text, "URB function 0x%04X", urb.Function);
        }
        break;
    }
    char at[32];
    std::snprintf(at, sizeof at, " at %.3f ms", static_cast<double>(urb.Time) / platform::TICKS_PER_MS);
    return text + std::string(at);
}

// What one client thread holds and how far it got. Its own thread writes it; the main thread
// reads the atomics while it runs and the rest once it has ended.
struct ClientState {
    std::unique_ptr<platform::ClientThread> Thread;
    std::atomic<int> Step{-1};
    std::atomic<int64_t> StepTicks{0};  // the step's CallStart, as two atomics
    std::atomic<std::chrono::steady_clock::rep> StepReal{0};
    CallStart StepStart() const
    {
        using Clock = std::chrono::steady_clock;
        return {StepTicks.load(), Clock::time_point(Clock::duration(StepReal.load()))};
    }
    std::atomic<bool> InCall{false};  // in its step's calls, not in the wait before it
    std::atomic<int64_t> CallEnded{0};  // when its last step's calls returned
    std::atomic<bool> LettingGo{false};  // letting go of the device that left, between steps
    std::atomic<bool> Done{false};
    std::vector<std::string> Complaints;  // results the step's caller must not get
    // The pin threads.
    host::EnginePin Pin;
    // The filter it made its last pin on, looked up before each create: a stop and start, or a
    // jack put back, registers it under a new name.
    StreamingFilter Filter;
    // The ASIO thread.
    std::unique_ptr<host::AsioSession> Asio;
    std::vector<host::AsioBufferView*> Buffers;
    HANDLE Event = nullptr;
    bool Started = false;  // a START succeeded and no STOP came after it
};

// What the watch keeps of one direction's streams between two looks.
struct DirectionWatch {
    std::vector<uint8_t> Data;  // the direction's isochronous data endpoints
    std::vector<uint8_t> Iso;   // every isochronous endpoint of their interfaces (feedback too)
    uint64_t Bytes = 0;         // what the data endpoints carried
    uint64_t Failed = 0;        // the bus's failed URBs on its isochronous endpoints
    int64_t MovedAt = 0;
    int64_t FailedAt = -RECOVERY_TIME;
    bool Expected = false;  // a client of the direction was at RUN
    int64_t ExpectedSince = 0;
    bool Reported = false;  // its stall is reported; a move or a new excuse arms the judge again
};

class StressTest : public AsioFixture, public ::testing::WithParamInterface<StressCase> {
protected:
    const StressProfile& Profile() const { return *GetParam().Profile; }

    std::string TestName() const
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info->test_suite_name()) + "." + info->name();
    }

    // The profile's device, plugged in and started; where the profile says so, its output
    // terminal has two outputs, headphones and S/PDIF (the jack list answers the same for both).
    NTSTATUS StartTheDevice(std::string* error)
    {
        const StressProfile& profile = Profile();
        if (profile.Outputs == 0) return m_session.StartProfile(profile.Profile, false, error);
        std::unique_ptr<sim::SimDevice> device = sim::LoadProfile(std::string(KVX_PROFILE_DIR) + "/" + profile.Profile, error);
        if (device == nullptr) return STATUS_NOT_FOUND;
        device->SetOutputTypes(profile.Outputs, {0x0302, 0x0605});
        return m_session.Start(std::move(device));
    }

    // One line of the run's log: the virtual time, the thread and what it does.
    void Say(Role role, const std::string& text)
    {
        std::fprintf(stderr, "[stress] %9.3f ms %-13s %s\n", static_cast<double>(platform::ClockNow()) / MS,
                     kRoleNames[role], text.c_str());
    }

    void Complain(Role role, const std::string& text)
    {
        Say(role, "UNEXPECTED: " + text);
        m_threads[role].Complaints.push_back(text);
    }

    std::vector<uint8_t> Endpoints()
    {
        std::vector<uint8_t> endpoints = kvx::SinkEndpoints(m_session.Device());
        for (uint8_t ep : kvx::SourceEndpoints(m_session.Device())) endpoints.push_back(ep);
        return endpoints;
    }

    // ---- what the seed did, for the judges ----

    static Direction DirectionOf(Role role) { return role == CAPTURE_PINS ? CAPTURE : RENDER; }
    void MarkChange(int d) { m_changeAt[d] = platform::ClockNow(); }

    // A power thread is in a power or PnP step (false: unless the other is, the device is in a
    // steady D0 since then).
    void PowerBusy(Role role, bool busy)
    {
        m_powerStepBusy[role == SECOND_POWER] = busy;
        if (!busy) m_steadySince = platform::ClockNow();
        m_powerBusy += busy ? 1 : -1;
    }

    // The render jack out or back, with the device's interrupt message or without it (the device
    // lost it in a suspend or a port reset).
    void Jack(Role role, bool in, bool message)
    {
        if (!in) {
            m_jackOut++;
            m_jackPulled = true;
        }
        m_session.Device().SetConnectors(Profile().JackTerminal, in ? Profile().JackChannels : 0, message);
        if (in) {
            m_jackBackAt = platform::ClockNow();
            m_jackOut--;
        }
        Say(role, std::string("  the jack ") + (in ? "back" : "out") + (message ? "" : ", its message lost"));
    }

    // The statuses a stream of the direction may end with, by what the seed did: the device left,
    // or the render filter went with its jack. Nothing else of the seed ends a stream: failing
    // transfers and a port that answers "no such device" are recovered from.
    bool Explained(int d, NTSTATUS status) const
    {
        static const NTSTATUS gone[] = {STATUS_DEVICE_NOT_CONNECTED, STATUS_NO_SUCH_DEVICE,
                                        STATUS_DEVICE_DOES_NOT_EXIST, STATUS_DELETE_PENDING};
        static const NTSTATUS filterGone[] = {STATUS_DELETE_PENDING, STATUS_INVALID_DEVICE_STATE};
        auto in = [status](const auto& list) { return std::find(std::begin(list), std::end(list), status) != std::end(list); };
        return (m_removed && in(gone)) || (d == RENDER && m_jackPulled && in(filterGone));
    }
    std::string ExplainedText(int d) const
    {
        std::string text;
        if (m_removed) text += "the device left";
        if (d == RENDER && m_jackPulled) text += std::string(text.empty() ? "" : ", ") + "the render jack was pulled";
        return text.empty() ? "nothing that ends a stream" : text;
    }

    // ---- the watch ----

    bool IsAsioDirection(int d) const
    {
        const StreamDevice* asio = Profile().Asio;
        return asio != nullptr && (d == RENDER ? asio->Render : asio->Capture);
    }

    // Whether a client of the direction has its stream at RUN.
    bool StreamAtRun(int d) const
    {
        if (m_engines[d] != nullptr && m_engines[d]->End() == host::EngineEnd::Running) return true;
        if (m_pinAtRun[d] || (m_plan.Direct == d && m_directRunning)) return true;
        return m_asioRunning && IsAsioDirection(d);
    }

    // Where the power threads are, for a judge's line.
    std::string PowerText()
    {
        if (m_removed) return "after the device's surprise removal";
        std::string text;
        for (Role role : {POWER, SECOND_POWER}) {
            const int step = m_threads[role].Step.load();
            if (!m_powerStepBusy[role == SECOND_POWER] || step < 0) continue;
            text += std::string(text.empty() ? "during " : " and ") + "the " + kRoleNames[role] + " thread's step " +
                    std::to_string(step) + " (" + StepText(m_plan.Steps[role][static_cast<size_t>(step)]) + ")";
        }
        if (!text.empty()) return text;
        char steady[64];
        std::snprintf(steady, sizeof steady, "in a steady D0 since %.3f ms", static_cast<double>(m_steadySince.load()) / MS);
        return steady;
    }

    // Each client step under way at `at` (or since), for a judge's line.
    std::string CallsText(int64_t at)
    {
        std::string text;
        for (int role = 0; role < ROLES; ++role) {
            const ClientState& client = m_threads[role];
            const int step = client.Step.load();
            if (step < 0 || (!client.InCall && client.CallEnded.load() < at)) continue;
            text += std::string(text.empty() ? "" : "; ") + kRoleNames[role] + ": " +
                    StepText(m_plan.Steps[role][static_cast<size_t>(step)]);
        }
        for (int d : {RENDER, CAPTURE}) {
            const int64_t failed = m_watch[d].FailedAt;
            if (platform::ClockNow() - failed <= RECOVERY_TIME) {
                char line[80];
                std::snprintf(line, sizeof line, "%sa %s transfer failed at %.3f ms", text.empty() ? "" : "; ",
                              kDirectionNames[d], static_cast<double>(failed) / MS);
                text += line;
            }
        }
        return text.empty() ? "no client call under way" : "under way: " + text;
    }

    // From the watch, a power thread or a call of the end.
    void Judge(const char* kind, const std::string& text, int64_t at = platform::ClockNow())
    {
        const std::string line = text + " [" + CallsText(at) + "]";
        std::fprintf(stderr, "[stress] %9.3f ms JUDGE %s: %s\n", static_cast<double>(platform::ClockNow()) / MS, kind,
                     line.c_str());
        std::lock_guard<std::mutex> guard(m_verdictsLock);
        m_verdicts.push_back(std::string(kind) + ": " + line);
    }

    // One look at the bus and the streams, at every millisecond while the clients run.
    void Watch()
    {
        if (!m_watching) return;
        const int64_t now = platform::ClockNow();
        platform::usb::UsbBus& bus = m_session.Bus();
        const platform::usb::UsbPortCounters counters = bus.Counters();
        const ULONG requests = counters.SuspendedSelections + counters.SuspendedOther;
        if (requests > m_seenRequests) {
            const ULONG selections = counters.SuspendedSelections - m_seenSelections;
            const platform::usb::UsbRefusedUrb last = bus.LastSuspendedRequest();
            Judge("SUSPENDED_REQUEST",
                  std::to_string(selections) + " selection(s) and " +
                      std::to_string(requests - m_seenRequests - selections) +
                      " other request(s) of the driver met the suspended port (the last: " + RequestText(last) + "), " +
                      PowerText(),
                  last.Time);
        }
        m_seenRequests = requests;
        m_seenSelections = counters.SuspendedSelections;
        for (auto& [endpoint, seen] : m_seenTransfers) {
            const uint64_t refused = bus.SuspendedIsochronousUrbs(endpoint);
            if (refused > seen) {
                // The one client nothing pauses streams into the suspension: its transfers meet the port.
                const bool direct = m_directRegistered && m_plan.Direct >= 0 &&
                                    std::count(m_watch[m_plan.Direct].Iso.begin(), m_watch[m_plan.Direct].Iso.end(),
                                               endpoint) != 0;
                if (!direct) {
                    char text[96];
                    std::snprintf(text, sizeof text, "%llu isochronous URB(s) of endpoint 0x%02X met the suspended port, ",
                                  static_cast<unsigned long long>(refused - seen), endpoint);
                    Judge("SUSPENDED_TRANSFER", text + PowerText());
                }
            }
            seen = refused;
        }
        // A recovery whose device left the bus under it may cycle the empty port; no other fault of
        // the seed explains a cycle (the device side arms one "no such device" at a time).
        if (counters.Cycles > m_seenCycles && !m_unplugged) {
            Judge("PORT_CYCLE", "the port was cycled, which no fault of the seed explains, " + PowerText());
        }
        m_seenCycles = counters.Cycles;
        if (counters.Resets != m_seenResets) {
            m_resetAt = now;
            m_restoreHeld = true;
        }
        m_seenResets = counters.Resets;
        // A reset's restore (and the streams with it) waits for a control request the device
        // never answers until the bus times it out, and may meet one after another: the restore
        // is over once none has been held for the time a recovery takes.
        if (m_restoreHeld && bus.HeldControlRequests() != 0) {
            m_restoreHeldAt = now;
        } else if (m_restoreHeld && now - std::max(m_resetAt, m_restoreHeldAt) > RECOVERY_TIME) {
            m_restoreHeld = false;
        }

        for (int d : {RENDER, CAPTURE}) {
            DirectionWatch& w = m_watch[d];
            uint64_t bytes = 0;
            for (uint8_t ep : w.Data) bytes += bus.IsochronousBytes(ep);
            if (bytes != w.Bytes) w.MovedAt = now;
            w.Bytes = bytes;
            uint64_t failed = 0;
            for (uint8_t ep : w.Iso) failed += bus.FailedIsochronousUrbs(ep);
            if (failed != w.Failed) w.FailedAt = now;
            w.Failed = failed;
            const bool expected = StreamAtRun(d);
            if (expected && !w.Expected) w.ExpectedSince = now;
            w.Expected = expected;
            // A device that left moves nothing; in a power change or with the jack out nothing has to.
            if (!expected || m_removed || m_powerBusy > 0 || (d == RENDER && m_jackOut > 0)) {
                w.Reported = false;
                continue;
            }
            int64_t from = std::max({w.MovedAt, w.ExpectedSince, m_steadySince.load(), m_changeAt[d].load(),
                                     w.FailedAt + RECOVERY_TIME, m_resetAt + RECOVERY_TIME,
                                     m_restoreHeld ? m_restoreHeldAt + RECOVERY_TIME : int64_t{0},
                                     d == RENDER ? m_jackBackAt.load() : int64_t{0}});
            // An ASIO request under way on both directions waits for the slower one's recovery.
            if (m_asioCalling && IsAsioDirection(d)) {
                for (int e : {RENDER, CAPTURE}) {
                    if (IsAsioDirection(e)) from = std::max(from, m_watch[e].FailedAt + RECOVERY_TIME);
                }
            }
            if (now - from <= STILL_LIMIT) {
                w.Reported = false;
            } else if (!w.Reported) {
                w.Reported = true;
                char text[160];
                std::snprintf(text, sizeof text,
                              "the %s stream at RUN has not moved since %.3f ms (its endpoint's last move at %.3f ms), ",
                              kDirectionNames[d], static_cast<double>(from) / MS, static_cast<double>(w.MovedAt) / MS);
                Judge("STILL_STREAM", text + PowerText());
            }
        }
    }

    void StartWatching()
    {
        for (int d : {RENDER, CAPTURE}) {
            const auto interfaces = IsochronousInterfaces(m_session.Device().ConfigurationBytes());
            DirectionWatch& w = m_watch[d];
            w.Data = d == RENDER ? kvx::SinkEndpoints(m_session.Device()) : kvx::SourceEndpoints(m_session.Device());
            for (const auto& [endpoint, number] : interfaces) {
                for (uint8_t data : w.Data) {
                    if (interfaces.at(data) == number) {
                        w.Iso.push_back(endpoint);
                        break;
                    }
                }
                m_seenTransfers[endpoint] = m_session.Bus().SuspendedIsochronousUrbs(endpoint);
            }
        }
        const platform::usb::UsbPortCounters counters = m_session.Bus().Counters();
        m_seenRequests = counters.SuspendedSelections + counters.SuspendedOther;
        m_seenSelections = counters.SuspendedSelections;
        m_seenCycles = counters.Cycles;
        m_seenResets = counters.Resets;
        m_watching = true;
        Watch();
    }

    // ---- the client threads' steps ----

    // A pair's second half must succeed once its first did: the device is left as it was found.
    // With two power threads, the other's stop or removal between the halves explains a refusal.
    void Pair(Role role, const Step& step, const std::function<NTSTATUS()>& first,
              const std::function<NTSTATUS()>& second)
    {
        const int stops = m_stops;
        const NTSTATUS status = first();
        if (!NT_SUCCESS(status)) {
            Say(role, "  first half " + Hex(status));
            return;
        }
        Pause(step.HoldMs);
        const NTSTATUS back = second();
        if (back == STATUS_SUCCESS) return;
        if (role == SECOND_POWER && (m_stops != stops || m_removed)) {
            Say(role, "  second half " + Hex(back) + " after the other thread's stop or removal");
        } else {
            Complain(role, StepText(step) + ": the second half gave " + Hex(back));
        }
    }

    // The client straight on an endpoint is told of a stop or a removal before it comes, as a
    // kernel client is by its notification, and lets go of the endpoint the stop takes away; it may
    // run again once the device has started.
    void BarTheDirectClient(bool barred)
    {
        if (m_plan.Direct < 0) return;
        KeWaitForSingleObject(&m_directLock, Executive, KernelMode, FALSE, nullptr);
        m_directBarred = barred;
        if (barred && m_direct != nullptr) {
            Say(POWER, "  the direct client is told and lets go");
            EndTheDirectClient();
        }
        KeReleaseMutex(&m_directLock, FALSE);
    }

    // Under m_directLock.
    void EndTheDirectClient()
    {
        if (m_direct == nullptr) return;
        m_directRunning = false;
        MarkChange(m_plan.Direct);
        m_direct->End();
        m_direct.reset();
        m_directRegistered = false;
    }

    UsbStreamEndpoint* DirectEndpoint()
    {
        UsbAudioDevice* device = Device();
        for (ULONG i = 0; device != nullptr && i < device->GetEndpointCount(); ++i) {
            StreamEngine* endpoint = nullptr;
            if (NT_SUCCESS(device->GetEndpoint(i, &endpoint)) && endpoint != nullptr &&
                (endpoint->IsCapture() != FALSE) == (m_plan.Direct == CAPTURE)) {
                return static_cast<UsbStreamEndpoint*>(endpoint);
            }
        }
        return nullptr;
    }

    void RunDirect(const Step& step)
    {
        KeWaitForSingleObject(&m_directLock, Executive, KernelMode, FALSE, nullptr);
        if (step.What == Act::DirectEnd) {
            EndTheDirectClient();
        } else if (m_directBarred) {
            Say(DIRECT_CLIENT, "  told of a stop or a removal: not run");
        } else {
            RunTheDirectClient(DIRECT_CLIENT);
        }
        KeReleaseMutex(&m_directLock, FALSE);
    }

    // Under m_directLock: the client straight on an endpoint runs, unless it does already.
    void RunTheDirectClient(Role role)
    {
        if (m_direct != nullptr) return;
        UsbStreamEndpoint* endpoint = DirectEndpoint();
        if (endpoint == nullptr) {
            Say(role, "  no endpoint");
            return;
        }
        m_direct = std::make_unique<DirectClient>(endpoint);
        m_directRegistered = true;
        const NTSTATUS status = m_direct->Run();
        if (NT_SUCCESS(status)) {
            m_directRunning = true;
            MarkChange(m_plan.Direct);
        } else {
            Say(role, "  the direct client: " + Hex(status));
        }
    }

    // A KS set of control `i` (StressControls::Set). An output switch moves the render filter to
    // the new output's name: the old one goes, as with a jack pulled, and the new one comes.
    void SetControl(size_t i, uint32_t choice, std::string* said)
    {
        const bool output = m_controls->At(i).Output;
        if (output) {
            m_jackOut++;
            m_jackPulled = true;
        }
        m_controls->Set(m_fdo, i, choice, said);
        if (output) {
            m_jackBackAt = platform::ClockNow();
            m_jackOut--;
        }
    }

    // The device's requests of the control a SET writes, whatever their data.
    static sim::RequestMatch MatchOf(const USB_DEFAULT_PIPE_SETUP_PACKET& write)
    {
        sim::RequestMatch match;
        match.RequestType = write.bmRequestType;
        match.Request = write.bRequest;
        match.Value = write.wValue;
        match.Index = write.wIndex;
        return match;
    }

    // Refusals of restore requests: the next request of the first device control of each of a
    // few controls is stalled, or never answered (the bus times it out). Armed where the driver
    // sends the device nothing until its restore (in D3 before the wake, between a stop and the
    // start, with the driver unloaded), the restore meets them; armed in D0 for a port reset's
    // restore, a set of the control may meet one first, and fails.
    struct Refusals {
        std::vector<uint64_t> Faults;
        std::vector<std::string> Names;
        bool Lasting = false;  // every request until they are dropped
    };
    Refusals ArmRefusals(Role role, int refuse)
    {
        Refusals armed;
        if (refuse == 0 || m_controls->Count() == 0) return armed;
        sim::SimDevice& device = m_session.Device();
        std::mt19937 rng(RefusalChoice(refuse));
        const bool never = RefusalUnanswered(refuse);
        const int times = RefusalLasts(refuse) ? 1000 : 1;
        std::vector<size_t> chosen;
        // A device with an output select refuses its select first in half the refusals: the start
        // sends it several times, and its restore is one of them.
        const std::optional<size_t> output = m_controls->OutputSelect();
        const bool outputFirst = output && rng() % 2 == 0;
        for (int n = RefusedControls(refuse); n > 0; --n) {
            const std::optional<size_t> i = outputFirst && chosen.empty()
                                                ? output
                                                : m_controls->WithARequest(rng() % m_controls->Count());
            if (!i || std::count(chosen.begin(), chosen.end(), *i) != 0) continue;
            chosen.push_back(*i);
            const StressControls::Control& c = m_controls->At(*i);
            armed.Faults.push_back(device.AddFault(
                MatchOf(c.Writes.front()), never ? sim::SimDevice::FaultKind::Never : sim::SimDevice::FaultKind::Stall,
                times));
            armed.Names.push_back(c.Name);
        }
        armed.Lasting = times > 1;
        std::string names;
        for (const std::string& name : armed.Names) names += (names.empty() ? "" : ", ") + name;
        if (!names.empty()) {
            Say(role, std::string("  ") + (never ? "never answered" : "stalled") + ": " +
                          (times > 1 ? "the requests of " : "the next request of ") + names);
        }
        return armed;
    }
    // The refusals are dropped, before a later request meets them.
    void WithdrawRefusals(Role role, Refusals* armed)
    {
        for (size_t k = 0; k < armed->Faults.size(); ++k) {
            if (m_session.Device().WithdrawFault(armed->Faults[k]) && !armed->Lasting) {
                Say(role, "  no request of " + armed->Names[k] + " met its refusal");
            }
        }
        *armed = Refusals{};
    }

    // The device changes its controls by itself while the driver does not see it (stopped or
    // unloaded), in the seeds that choose it.
    void DeviceTakesOwnValues(Role role)
    {
        if (!m_plan.OwnValues) return;
        m_session.Device().TakeOwnValues();
        Say(role, "  the device takes values of its own");
    }

    // A control set whose request the device never answers (the bus times it out after 500 ms),
    // made by a thread of its own, which the caller joins after its step: under way once the
    // device has the request (within 100 ms), else the fault is dropped.
    struct Unanswered {
        std::unique_ptr<platform::ClientThread> Thread;
        std::string Request;  // the one the device has; empty: none came
        std::atomic<bool> Returned{false};
    };
    std::unique_ptr<Unanswered> LeaveARequestUnanswered(Role role, int which)
    {
        const std::optional<size_t> found = m_controls->WithARequest(static_cast<size_t>(which));
        if (!found) {
            Say(role, "  no control sends a request: none is left unanswered");
            return nullptr;
        }
        const size_t i = *found;
        const StressControls::Control& c = m_controls->At(i);
        const USB_DEFAULT_PIPE_SETUP_PACKET write = c.Writes.front();
        sim::SimDevice& device = m_session.Device();
        const size_t seen = device.Log().size();
        const uint64_t fault = device.AddFault(MatchOf(write), sim::SimDevice::FaultKind::Never);
        auto unanswered = std::make_unique<Unanswered>();
        Unanswered* record = unanswered.get();
        unanswered->Thread = std::make_unique<platform::ClientThread>("unanswered set", [this, i, which, record] {
            std::string said;
            SetControl(i, static_cast<uint32_t>(which) | 0x30000, &said);
            record->Returned = true;
            Say(CONTROLS, "  (unanswered) " + said);
        });
        for (int ms = 0; ms < 100; ++ms) {
            // A set that came back sent nothing the device keeps (its filter went with a stop, say):
            // the fault goes with it, before another request (a start's restore) meets it.
            const bool back = record->Returned;
            const std::vector<sim::RequestLogEntry> log = device.Log();
            for (size_t at = seen; at < log.size(); ++at) {
                // Its own request: the second power thread may leave one of its own unanswered
                // at the same time.
                const USB_DEFAULT_PIPE_SETUP_PACKET& s = log[at].Setup;
                if (log[at].Outcome == "pending" && log[at].What == sim::RequestLogEntry::Kind::Control &&
                    s.bmRequestType == write.bmRequestType && s.bRequest == write.bRequest &&
                    s.wValue == write.wValue && s.wIndex == write.wIndex) {
                    unanswered->Request = SetupText(log[at].Setup);
                    Say(role, "  unanswered: " + unanswered->Request);
                    return unanswered;
                }
            }
            if (back) break;
            Pause(1);
        }
        device.WithdrawFault(fault);
        Say(role, "  the set sent nothing the device kept unanswered");
        return unanswered;
    }

    // A power-down or a removal waits for the requests the driver has under way: the bus must not
    // suspend the port under one, nor may the removal let the device go before it has ended.
    void JudgeTheWaitFor(const Unanswered* unanswered, const std::string& what, bool suspends)
    {
        if (unanswered == nullptr || unanswered->Request.empty() || unanswered->Returned) return;
        if (suspends && !m_session.Device().PortIsSuspended()) return;
        // The set's thread may not be back yet from a request the driver gave up on: what counts
        // is whether the bus still has it.
        if (m_session.Bus().HeldControlRequests() == 0) return;
        Judge("UNDER_A_REQUEST", what + " returned while the device still had the driver's " + unanswered->Request +
                                     ", which the bus had not yet timed out, " + PowerText());
    }

    void RunPower(Role role, const Step& step)
    {
        host::PnpManager& pnp = m_session.Pnp();
        auto power = [&](DEVICE_POWER_STATE state) { return pnp.SetPower(m_pdo, state); };
        // Stops and removals the device does not come back from in this thread's step.
        const bool stops = step.What == Act::Rebalance || step.What == Act::StopInD3 ||
                           step.What == Act::SurpriseRemoval || step.What == Act::RemovalInD3;
        if (stops) {
            BarTheDirectClient(true);
            m_stops++;
        }
        // A query-stop and its cancel leave the device in D0, its streams running.
        if (step.What != Act::QueryStop) PowerBusy(role, true);
        std::unique_ptr<Unanswered> unanswered;
        // The restore requests the device refuses at the step's wake or start.
        Refusals refusals;
        auto sleep = [&] {
            const NTSTATUS status = power(PowerDeviceD3);
            if (NT_SUCCESS(status)) {
                JudgeTheWaitFor(unanswered.get(), "D3", true);
                refusals = ArmRefusals(role, step.Refuse);
            }
            return status;
        };
        switch (step.What) {
        case Act::DeviceSleep: {
            bool pulled = false;
            if (step.Arg == JACK_BACK_IN_SLEEP) {
                Jack(role, false, true);
                pulled = true;
                Pause(10);
            }
            Pair(
                role, step,
                [&] {
                    const NTSTATUS status = power(PowerDeviceD3);
                    if (NT_SUCCESS(status) && step.Arg == JACK_BACK_IN_SLEEP) {
                        Jack(role, true, false);
                        pulled = false;
                    } else if (NT_SUCCESS(status) && step.Arg == JACK_OUT_IN_SLEEP) {
                        Jack(role, false, false);
                        pulled = true;
                    }
                    if (NT_SUCCESS(status)) refusals = ArmRefusals(role, step.Refuse);
                    return status;
                },
                [&] { return power(PowerDeviceD0); });
            if (pulled) {
                Pause(20);
                Jack(role, true, true);
            }
            break;
        }
        case Act::UnansweredSleep:
            unanswered = LeaveARequestUnanswered(role, step.Which);
            Pair(role, step, sleep, [&] { return power(PowerDeviceD0); });
            break;
        case Act::HandBackInSleep: {
            // The owner streams on the endpoint it took from the direct client (which a stop before
            // ended; it runs again here); in D3 the owner leaves, and the hand-back at the wake
            // meets the next sleep.
            KeWaitForSingleObject(&m_directLock, Executive, KernelMode, FALSE, nullptr);
            if (!m_directBarred) RunTheDirectClient(role);
            KeReleaseMutex(&m_directLock, FALSE);
            for (int ms = 0; ms < 1000 && !(m_ownerHolds && m_asioRunning); ++ms) Pause(1);
            if (!m_ownerHolds || !m_asioRunning) Say(role, "  the owner does not stream");
            m_ownerLeft = false;
            Pair(
                role, step,
                [&] {
                    const NTSTATUS slept = power(PowerDeviceD3);
                    if (!NT_SUCCESS(slept)) return slept;
                    m_ownerLeave = step.Which;
                    for (int ms = 0; ms < 200 && !m_ownerLeft; ++ms) Pause(1);
                    m_ownerLeave = OWNER_STAYS;
                    Pause(5);
                    // The next D3, sent Arg ms into the wake, waits behind it and follows it at
                    // once: the endpoint's worker, woken by the wake, races it to the hand-back
                    // the close left it. The worker's turn is held at its start a moment, as a
                    // thread preempted there would be, for the D3 to come first.
                    const bool worker = step.Which == OWNER_CLOSES;
                    if (worker) platform::HoldInRoutine("UsbStreamEndpoint::ResumeAtD0", platform::KERNEL_PROCESS);
                    std::atomic<NTSTATUS> next{STATUS_PENDING};
                    platform::ClientThread sleeper("the next D3", [&] {
                        Pause(step.Arg);
                        for (int ms = 0; worker && ms < 20 && !platform::HeldInRoutine(); ++ms) Pause(1);
                        if (worker && !platform::HeldInRoutine()) Say(role, "  the worker's turn did not come in 20 ms");
                        next = power(PowerDeviceD3);
                        if (worker) platform::ReleaseRoutineHold();
                    });
                    const NTSTATUS woke = power(PowerDeviceD0);
                    sleeper.Join();
                    if (woke != STATUS_SUCCESS) {
                        Complain(role, StepText(step) + ": the first D0 gave " + Hex(woke));
                        return woke;
                    }
                    return next.load();
                },
                [&] { return power(PowerDeviceD0); });
            break;
        }
        case Act::SystemSleep:
            Pair(
                role, step,
                [&] {
                    const NTSTATUS status = pnp.SetSystemPower(m_pdo, PowerSystemSleeping3);
                    if (NT_SUCCESS(status)) refusals = ArmRefusals(role, step.Refuse);
                    return status;
                },
                [&] { return pnp.SetSystemPower(m_pdo, PowerSystemWorking); });
            break;
        case Act::QueryStop:
            Pair(role, step, [&] { return pnp.SendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE); },
                 [&] { return pnp.SendPnp(m_pdo, IRP_MN_CANCEL_STOP_DEVICE); });
            break;
        case Act::Rebalance:
            Pair(
                role, step,
                [&] {
                    const NTSTATUS stopped = pnp.Stop(m_pdo);
                    if (NT_SUCCESS(stopped)) {
                        DeviceTakesOwnValues(role);
                        refusals = ArmRefusals(role, step.Refuse);
                    }
                    return stopped;
                },
                [&] { return pnp.Start(m_pdo); });
            m_controls->AfterARestart(m_fdo);
            break;
        case Act::StopInD3:
            Pair(role, step, [&] { return power(PowerDeviceD3); },
                 [&] {
                     // A start leaves the device in D0; a refused stop leaves it in D3 for the D0 here.
                     const NTSTATUS stopped = pnp.Stop(m_pdo);
                     Say(role, "  stop " + Hex(stopped));
                     if (!NT_SUCCESS(stopped)) return power(PowerDeviceD0);
                     DeviceTakesOwnValues(role);
                     refusals = ArmRefusals(role, step.Refuse);
                     Pause(step.HoldMs);
                     return pnp.Start(m_pdo);
                 });
            m_controls->AfterARestart(m_fdo);
            break;
        case Act::SurpriseRemoval:
        case Act::RemovalInD3: {
            // An owner kept for the removal streams when it comes (at most 1 s).
            for (int ms = 0; ms < 1000 && m_plan.OwnerHeld && !m_ownerHoldEnded && !(m_ownerHolds && m_asioRunning);
                 ++ms) {
                Pause(1);
            }
            if (step.Which & UNANSWERED_FIRST) unanswered = LeaveARequestUnanswered(role, step.Which >> 1);
            if (step.What == Act::RemovalInD3) {
                const NTSTATUS slept = sleep();
                if (!NT_SUCCESS(slept)) Say(role, "  D3 " + Hex(slept));
                Pause(step.HoldMs);
            }
            if (step.Arg != 0) {
                m_unplugged = true;
                m_session.Bus().Unplug();
            }
            m_removed = true;
            const NTSTATUS status = pnp.SurpriseRemove(m_pdo);
            if (status != STATUS_SUCCESS) Complain(role, "surprise removal gave " + Hex(status));
            if (!m_unplugged) JudgeTheWaitFor(unanswered.get(), "the surprise removal", false);
            m_removedAtLog = m_session.Device().Log().size();
            break;
        }
        default: break;
        }
        WithdrawRefusals(role, &refusals);
        if (unanswered != nullptr) unanswered->Thread->Join();
        if (step.What != Act::QueryStop) PowerBusy(role, false);
        if (!m_removed && (step.What == Act::Rebalance || step.What == Act::StopInD3)) BarTheDirectClient(false);
    }

    // A stream request of a pin at RUN that fails ends its stream: only with a status that the
    // seed's faults explain.
    void PinStreamStatus(Role role, NTSTATUS status, const char* what)
    {
        const int d = DirectionOf(role);
        if (NT_SUCCESS(status) || !m_pinAtRun[d]) return;
        if (!Explained(d, status)) {
            Complain(role, std::string("the pin at RUN: ") + what + " gave " + Hex(status) + ", which " +
                               ExplainedText(d) + " explains not");
        }
    }

    void RunPins(Role role, const Step& step)
    {
        ClientState& client = m_threads[role];
        StreamingFilter& filter = client.Filter;
        const int d = DirectionOf(role);
        NTSTATUS status = STATUS_SUCCESS;
        switch (step.What) {
        case Act::PinOpen:
            status = client.Pin.IsOpen() ? STATUS_INVALID_DEVICE_STATE
                                         : LookUpStreamingFilter(m_fdo, role == CAPTURE_PINS, &filter);
            if (NT_SUCCESS(status)) status = client.Pin.Create(m_fdo, filter.Name, filter.PinId, filter.Format);
            break;
        case Act::PinState:
            m_pinAtRun[d] = false;
            MarkChange(d);
            status = client.Pin.SetState(static_cast<KSSTATE>(step.Arg));
            if (NT_SUCCESS(status) && step.Arg == KSSTATE_RUN) {
                m_pinAtRun[d] = true;
                MarkChange(d);
            }
            break;
        case Act::PinPositions:
            for (int i = 0; i < step.Arg; ++i) {
                ULONGLONG play = 0;
                ULONGLONG write = 0;
                status = client.Pin.Position(&play, &write);
                PinStreamStatus(role, status, "a position read");
                // As a client that polls its position and lets the machine run between reads.
                platform::RunFor(1ms);
            }
            break;
        case Act::PinData: {
            std::vector<uint8_t> data(std::max<size_t>(filter.Audio.BlockAlign() * (filter.Audio.Rate / 100), 1), 0x5A);
            for (int i = 0; i < step.Arg && NT_SUCCESS(status); ++i) {
                ULONG read = 0;
                status = role == RENDER_PINS ? client.Pin.Write(data.data(), static_cast<ULONG>(data.size()))
                                             : client.Pin.Read(data.data(), static_cast<ULONG>(data.size()), &read);
                PinStreamStatus(role, status, role == RENDER_PINS ? "a write" : "a read");
            }
            break;
        }
        case Act::PinClose:
            m_pinAtRun[d] = false;
            MarkChange(d);
            client.Pin.Close();
            break;
        default: break;
        }
        if (status != STATUS_SUCCESS) Say(role, "  " + Hex(status));
    }

    // An ASIO request that comes back: the client's own 5 s wait ran out when it did not.
    NTSTATUS AsioRequest(ULONG request, const std::vector<uint8_t>& input, const char* name)
    {
        ClientState& client = m_threads[ASIO_CLIENT];
        const NTSTATUS status = client.Asio->Control(request, input, 0).Status;
        if (status == STATUS_PENDING) Complain(ASIO_CLIENT, std::string(name) + " did not complete");
        return status;
    }

    // The ASIO stream stops before the request that stops it: the judge of stalls must not see a
    // stream at RUN that its owner is stopping.
    void AsioStreamEnds()
    {
        if (!m_asioRunning) return;
        m_asioRunning = false;
        const StreamDevice& dev = *Profile().Asio;
        if (dev.Render) MarkChange(RENDER);
        if (dev.Capture) MarkChange(CAPTURE);
    }

    void RunAsio(const Step& step)
    {
        ClientState& client = m_threads[ASIO_CLIENT];
        const StreamDevice& dev = *Profile().Asio;
        if (client.Asio == nullptr) client.Asio = std::make_unique<host::AsioSession>(m_fdo);
        NTSTATUS status = STATUS_SUCCESS;
        int leaves = OWNER_STAYS;
        if (step.What == Act::AsioHold) {
            m_ownerHolds = true;
            for (int ms = 0; ms < 2000 && !m_removed && m_ownerLeave == OWNER_STAYS; ++ms) Pause(1);
            m_ownerHolds = false;
            m_ownerHoldEnded = true;
            leaves = m_ownerLeave;
            if (leaves == OWNER_STAYS || !client.Started) return;
            Say(ASIO_CLIENT, leaves == OWNER_CLOSES ? "  the sleep comes: close" : "  the sleep comes: STOP");
            m_ownerLeft = true;
        }
        // Its requests take the ASIO endpoints over or hand them back together: one may wait
        // for the other's recovery, while the first carries nothing.
        m_asioCalling = true;
        switch (step.What) {
        case Act::AsioOpen: status = client.Asio->Open(); break;
        case Act::AsioCreate:
            client.Buffers.clear();
            status = client.Asio->CreateBuffers(dev.Entries, static_cast<uint32_t>(step.Arg), dev.Endpoints,
                                                &client.Buffers);
            if (status == STATUS_PENDING) Complain(ASIO_CLIENT, "CREATE_BUFFERS did not complete");
            if (!NT_SUCCESS(status)) client.Buffers.clear();
            break;
        case Act::AsioStart:
            if (client.Event == nullptr) client.Event = client.Asio->NewEvent();
            status = AsioRequest(code::START, client.Asio->HandleBytes(client.Event), "START");
            client.Started = client.Started || NT_SUCCESS(status);
            if (NT_SUCCESS(status) && !m_removed) {
                m_asioRunning = true;
                if (dev.Render) MarkChange(RENDER);
                if (dev.Capture) MarkChange(CAPTURE);
            }
            break;
        case Act::AsioHold:
            if (leaves == OWNER_CLOSES) {
                AsioStreamEnds();
                status = client.Asio->Close();
                CloseAsioEvent(client);
                break;
            }
            [[fallthrough]];
        case Act::AsioStop:
            AsioStreamEnds();
            status = AsioRequest(code::STOP, {}, "STOP");
            client.Started = false;
            break;
        case Act::AsioDispose:
            AsioStreamEnds();
            status = AsioRequest(code::DISPOSE_BUFFERS, {}, "DISPOSE_BUFFERS");
            client.Buffers.clear();
            client.Started = client.Started && !NT_SUCCESS(status);
            break;
        case Act::AsioClose:
            AsioStreamEnds();
            status = client.Asio->Close();
            CloseAsioEvent(client);
            break;
        default: break;
        }
        m_asioCalling = false;
        if (status != STATUS_SUCCESS) Say(ASIO_CLIENT, "  " + Hex(status));
    }

    static void CloseAsioEvent(ClientState& client)
    {
        // The views went with the handle, and the stream with them.
        client.Buffers.clear();
        client.Started = false;
        if (client.Event != nullptr) ZwClose(client.Event);
        client.Event = nullptr;
    }

    // Every endpoint fails: fifteen packets, or three URBs each.
    void FailEveryEndpoint(bool urbs)
    {
        sim::SimDevice& device = m_session.Device();
        for (uint8_t ep : m_endpoints) {
            if (urbs) {
                sim::IsoFault fault;
                fault.What = sim::IsoFault::Scope::Urb;
                fault.Endpoint = ep;
                fault.Count = 3;
                device.AddIsoFault(fault);
            } else {
                device.FailPackets(ep, 15);
            }
        }
    }

    void RunDevice(const Step& step)
    {
        sim::SimDevice& device = m_session.Device();
        const uint8_t endpoint = m_endpoints[static_cast<size_t>(step.Which) % m_endpoints.size()];
        if (step.What == Act::PacketFault || step.What == Act::UrbFault) {
            char text[24];
            std::snprintf(text, sizeof text, "  endpoint 0x%02X", endpoint);
            Say(DEVICE_SIDE, text);
        }
        switch (step.What) {
        case Act::PacketFault: device.FailPackets(endpoint, step.Arg); break;
        case Act::UrbFault: {
            sim::IsoFault fault;
            fault.What = sim::IsoFault::Scope::Urb;
            fault.Endpoint = endpoint;
            fault.Count = static_cast<uint32_t>(step.Arg);
            device.AddIsoFault(fault);
            break;
        }
        case Act::PortGone: {
            const bool armed = ArmPortGone(device);
            if (!armed) Say(DEVICE_SIDE, "  a check after the last answer is under way: not armed");
            Refusals refusals = armed ? ArmRefusals(DEVICE_SIDE, step.Refuse) : Refusals{};
            FailEveryEndpoint(step.Arg != 0);
            if (armed) {
                // The answer is for the recovery the failures bring; left armed, it would meet a
                // later start or check that is no recovery.
                Pause(PORT_GONE_WINDOW_MS);
                device.NoSuchDevice(0);
            }
            WithdrawResetRefusals(&refusals);
            break;
        }
        case Act::JackPull:
            Jack(DEVICE_SIDE, false, true);
            Pause(step.HoldMs);
            Jack(DEVICE_SIDE, true, true);
            break;
        case Act::JackInReset: {
            Jack(DEVICE_SIDE, false, true);
            Pause(10);
            const size_t mark = device.Log().size();
            const bool armed = ArmPortGone(device);
            Refusals refusals = armed ? ArmRefusals(DEVICE_SIDE, step.Refuse) : Refusals{};
            FailEveryEndpoint(false);
            // The recovery's first port check takes the "no such device"; its reset comes 100 ms
            // later and loses what the device had posted meanwhile. A port check is known to be
            // followed by a reset only once it took that answer: one under way when it was armed
            // (another caller's) may have been answered before, and leaves no reset to lose the
            // message.
            bool checked = false;
            for (int ms = 0; armed && ms < PORT_GONE_WINDOW_MS && !checked; ++ms) {
                Pause(1);
                const std::vector<sim::RequestLogEntry> log = device.Log();
                for (size_t at = mark; at < log.size() && !checked; ++at) {
                    checked = log[at].What == sim::RequestLogEntry::Kind::Port && log[at].Outcome == "error";
                }
            }
            if (armed) device.NoSuchDevice(0);
            if (!checked) Say(DEVICE_SIDE, "  no port check came: the jack goes back with its message");
            Jack(DEVICE_SIDE, true, !checked);
            WithdrawResetRefusals(&refusals);
            break;
        }
        default: break;
        }
    }

    // Refusals armed with a port answer of "no such device" are for the restore of the port reset
    // the recovery brings (its second port check comes 100 ms after the first): dropped after it.
    void WithdrawResetRefusals(Refusals* armed)
    {
        if (armed->Faults.empty()) return;
        Pause(RESET_RESTORE_WINDOW_MS);
        WithdrawRefusals(DEVICE_SIDE, armed);
    }

    // The port check answers "no such device" once: armed only when the last check found the
    // port, since two answers in a row mean the device is gone.
    static bool ArmPortGone(sim::SimDevice& device)
    {
        bool lastFailed = false;
        for (const sim::RequestLogEntry& e : device.Log()) {
            if (e.What == sim::RequestLogEntry::Kind::Port) lastFailed = e.Outcome == "error";
        }
        if (lastFailed) return false;
        device.NoSuchDevice(1);
        return true;
    }

    // The thread's time before a step, in which it hears of the device's removal at once (when
    // the plan removes it).
    void WaitBefore(Role role, int ms)
    {
        if (ms == 0 || !m_removalPlanned) Pause(ms);
        for (int left = m_removalPlanned ? ms : 0; left > 0; --left) {
            Pause(1);
            LetGoOfARemovedDevice(role);
        }
        LetGoOfARemovedDevice(role);
    }

    // KS sets or gets of controls the step's seed chooses: a set to a value the control does not
    // hold now, mostly.
    void RunControls(const Step& step)
    {
        if (m_controls->Count() == 0) return;
        std::mt19937 rng(static_cast<uint32_t>(step.Which));
        for (int n = 0; n < step.Arg; ++n) {
            const size_t i = rng() % m_controls->Count();
            const StressControls::Control& c = m_controls->At(i);
            if (step.What == Act::ControlGets) {
                LONG value = 0;
                const NTSTATUS status = m_controls->Get(m_fdo, i, &value);
                Say(CONTROLS, "  " + c.Name + (NT_SUCCESS(status) ? " reads " + std::to_string(value) : ": " + Hex(status)));
                continue;
            }
            std::string said;
            SetControl(i, rng(), &said);
            Say(CONTROLS, "  " + said);
        }
    }

    void RunThread(Role role)
    {
        ClientState& client = m_threads[role];
        const std::vector<Step>& steps = m_plan.Steps[role];
        for (size_t i = 0; i < steps.size(); ++i) {
            WaitBefore(role, steps[i].AfterMs);
            const CallStart start = CallStart::Now();
            client.StepTicks = start.Ticks;
            client.StepReal = start.Real.time_since_epoch().count();
            client.Step = static_cast<int>(i);
            Say(role, StepText(steps[i]));
            client.InCall = true;
            switch (role) {
            case POWER:
            case SECOND_POWER: RunPower(role, steps[i]); break;
            case CONTROLS: RunControls(steps[i]); break;
            case RENDER_PINS:
            case CAPTURE_PINS: RunPins(role, steps[i]); break;
            case ASIO_CLIENT: RunAsio(steps[i]); break;
            case DIRECT_CLIENT: RunDirect(steps[i]); break;
            case DEVICE_SIDE: RunDevice(steps[i]); break;
            default: break;
            }
            client.CallEnded = platform::ClockNow();
            client.InCall = false;
        }
        LetGoOfARemovedDevice(role);
        client.Done = true;
    }

    // A client told of the device's removal lets go: a pin closes (the old filter's miniport goes
    // then), and an ASIO owner stops its stream, as an application does when the device leaves.
    void LetGoOfARemovedDevice(Role role)
    {
        ClientState& client = m_threads[role];
        if (!m_removed || !HoldsARemovedDevice(role)) return;
        // A call of its own, watched as a step is.
        const CallStart start = CallStart::Now();
        client.StepTicks = start.Ticks;
        client.StepReal = start.Real.time_since_epoch().count();
        client.LettingGo = true;
        if ((role == RENDER_PINS || role == CAPTURE_PINS) && client.Pin.IsOpen()) {
            Say(role, "the device left: pin closed");
            m_pinAtRun[DirectionOf(role)] = false;
            client.Pin.Close();
        }
        if (role == ASIO_CLIENT && client.Started) {
            Say(role, "the device left: STOP");
            AsioStreamEnds();
            const NTSTATUS status = AsioRequest(code::STOP, {}, "STOP");
            Say(role, "  STOP gave " + Hex(status));
            client.Started = false;
        }
        client.LettingGo = false;
    }
    bool HoldsARemovedDevice(Role role) const
    {
        const ClientState& client = m_threads[role];
        return m_removed && (client.Pin.IsOpen() || (role == ASIO_CLIENT && client.Started));
    }

    // A client call that has not returned ends the run here, with who waits on what: its thread
    // cannot be joined, nor the device removed under it.
    [[noreturn]] void EndWithAStuckCall(const std::string& what, int64_t since)
    {
        std::fprintf(stderr, "[stress] %s seed %u: %s, called at %.3f ms, has not returned at %.3f ms\n%s",
                     Profile().Profile, GetParam().Seed, what.c_str(), static_cast<double>(since) / MS,
                     static_cast<double>(platform::ClockNow()) / MS, platform::MachineDescribeWaits().c_str());
        std::fprintf(stderr, "[  FAILED  ] %s: a client call did not return; the process ends here\n",
                     TestName().c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }

    [[noreturn]] void EndWithTheStuckStep(Role role)
    {
        const ClientState& client = m_threads[role];
        const int step = client.Step.load();
        const std::string what = client.LettingGo ? "'s letting go of the device that left, after step " : "'s step ";
        EndWithAStuckCall(std::string("the ") + kRoleNames[role] + " thread" + what + std::to_string(step) + " (" +
                              StepText(m_plan.Steps[role][static_cast<size_t>(step)]) + ")",
                          client.StepTicks.load());
    }

    // The calls of the end, each on a client thread of its own while the machine runs, so that one
    // that does not return is reported as the plan's steps are.
    void MustReturn(const std::string& what, const std::function<void()>& call)
    {
        std::atomic<bool> done{false};
        const CallStart since = CallStart::Now();
        platform::ClientThread thread(what.c_str(), [&] {
            call();
            done = true;
        });
        while (!platform::RunUntil(
            [&] {
                Watch();
                return done.load();
            },
            1s)) {
            if (since.Overdue()) EndWithAStuckCall(what, since.Ticks);
        }
        thread.Join();
    }

    // A stream at the last look: its direction, how far it has moved (false once it has ended),
    // and the status its client gets from it.
    struct StreamLook {
        std::string Name;
        int Direction;
        std::function<bool(uint64_t* moved)> Read;
        std::function<NTSTATUS()> End;
    };

    // Every stream left running moves, or has ended with a status that the seed's faults explain;
    // a pin left at STOP, ACQUIRE or PAUSE is run first. Nothing of a device that left moves: there
    // the streams only have to end.
    void LastLook(bool removed)
    {
        MustReturn("the last look", [&] {
            std::vector<StreamLook> looks;
            for (Role role : {RENDER_PINS, CAPTURE_PINS}) {
                host::EnginePin& pin = m_threads[role].Pin;
                if (!pin.IsOpen()) continue;
                const int d = DirectionOf(role);
                MarkChange(d);
                const NTSTATUS run = pin.SetState(KSSTATE_RUN);
                Say(role, "last look: RUN gave " + Hex(run));
                if (!NT_SUCCESS(run)) continue;
                m_pinAtRun[d] = true;
                MarkChange(d);
                const bool capture = role == CAPTURE_PINS;
                looks.push_back({kRoleNames[role], d,
                                 [&pin](uint64_t* moved) {
                                     ULONGLONG play = 0;
                                     ULONGLONG write = 0;
                                     *moved = 0;
                                     return NT_SUCCESS(pin.Position(&play, &write)) && (*moved = play, true);
                                 },
                                 // A stream request that failed comes back from the next one.
                                 [&pin, capture] {
                                     ULONG read = 0;
                                     return capture ? pin.Read(nullptr, 0, &read) : pin.Write(nullptr, 0);
                                 }});
            }
            for (int d : {RENDER, CAPTURE}) {
                host::AudioEngine* engine = m_engines[d].get();
                if (engine == nullptr) continue;
                looks.push_back({std::string(kDirectionNames[d]) + " engine", d,
                                 [engine](uint64_t* moved) {
                                     *moved = engine->Stats().PlayOffset;
                                     return engine->End() == host::EngineEnd::Running;
                                 },
                                 [engine] { return engine->Status(); }});
            }
            // The direct client moves while no ASIO owner holds its endpoint.
            const bool held = m_asioRunning && IsAsioDirection(m_plan.Direct);
            if (m_plan.Direct >= 0 && m_directRunning && !held) {
                DirectClient* direct = m_direct.get();
                looks.push_back({"direct client", m_plan.Direct,
                                 [direct](uint64_t* moved) {
                                     *moved = direct->Moved();
                                     return true;
                                 },
                                 [] { return STATUS_UNSUCCESSFUL; }});
            }
            ClientState& asio = m_threads[ASIO_CLIENT];
            if (asio.Started && !asio.Buffers.empty()) {
                looks.push_back({"ASIO owner", Profile().Asio->Render ? RENDER : CAPTURE,
                                 [&asio](uint64_t* moved) {
                                     *moved = asio.Buffers.front()->CompletedCount;
                                     return true;
                                 },
                                 // A stream that could not go on is the owner's news at its STOP.
                                 [this, &asio] {
                                     AsioStreamEnds();
                                     asio.Started = false;
                                     return AsioRequest(code::STOP, {}, "STOP");
                                 }});
            }
            // In the steady D0 of the end every stream comes back from a failed transfer: the next
            // URB of each direction's endpoints fails, and the watch judges the recovery.
            if (!removed && !looks.empty()) {
                sim::SimDevice& device = m_session.Device();
                for (int d : {RENDER, CAPTURE}) {
                    if (!StreamAtRun(d)) continue;
                    for (uint8_t ep : m_watch[d].Data) {
                        sim::IsoFault fault;
                        fault.What = sim::IsoFault::Scope::Urb;
                        fault.Endpoint = ep;
                        device.AddIsoFault(fault);
                    }
                }
                Pause(static_cast<int>((RECOVERY_TIME + STILL_LIMIT) / MS) + 50);
            }
            std::vector<uint64_t> moved(looks.size());
            std::vector<bool> running(looks.size());
            for (size_t i = 0; i < looks.size(); ++i) running[i] = looks[i].Read(&moved[i]);
            auto still = [&](size_t i) {
                uint64_t now = 0;
                return !removed && running[i] && looks[i].Read(&now) && now == moved[i];
            };
            auto anyStill = [&] {
                for (size_t i = 0; i < looks.size(); ++i) {
                    if (still(i)) return true;
                }
                return false;
            };
            // Failures the device side left for an endpoint that then stood still meet the stream
            // first: a few recoveries may come before it moves, each judged by the watch.
            const int64_t lookedAt = platform::ClockNow();
            for (int ms = 0; ms < 2000 && anyStill(); ++ms) Pause(1);
            std::fprintf(stderr, "[stress] last look at %zu streams: %.3f ms\n", looks.size(),
                         static_cast<double>(platform::ClockNow() - lookedAt) / MS);
            for (size_t i = 0; i < looks.size(); ++i) {
                if (!still(i)) continue;
                const NTSTATUS end = looks[i].End();
                EXPECT_TRUE(Explained(looks[i].Direction, end))
                    << looks[i].Name << " has not moved in 2 s, and its client gets " << Hex(end) << ", which "
                    << ExplainedText(looks[i].Direction) << " explains not";
            }
        });
    }

    // Every client lets go: the engines stop, the pins close, the direct client ends, the ASIO
    // owner stops, disposes of its buffers and closes.
    void LetEveryClientGo()
    {
        MustReturn("the clients' end", [&] {
            for (int d : {RENDER, CAPTURE}) {
                if (m_engines[d] == nullptr) continue;
                const host::EngineEnd end = m_engines[d]->End();
                const NTSTATUS status = m_engines[d]->Status();
                // An engine that ended did so with the filter gone (the device left, or the render
                // jack was pulled) or with a failure the seed explains.
                const bool filterGone = m_removed || (d == RENDER && m_jackPulled);
                EXPECT_TRUE(end == host::EngineEnd::Running || (end == host::EngineEnd::Removed && filterGone) ||
                            (end == host::EngineEnd::Failed && Explained(d, status)))
                    << kDirectionNames[d] << " engine: " << host::EngineEndText(end) << ", " << Hex(status)
                    << "; the seed did " << ExplainedText(d);
                m_engines[d]->Stop();
                m_engines[d]->Wait();
                m_engines[d].reset();
            }
            for (Role role : {RENDER_PINS, CAPTURE_PINS}) m_threads[role].Pin.Close();
            KeWaitForSingleObject(&m_directLock, Executive, KernelMode, FALSE, nullptr);
            EndTheDirectClient();
            KeReleaseMutex(&m_directLock, FALSE);
            ClientState& asio = m_threads[ASIO_CLIENT];
            if (asio.Asio != nullptr && asio.Asio->IsOpen()) {
                if (asio.Started) AsioRequest(code::STOP, {}, "STOP");
                AsioRequest(code::DISPOSE_BUFFERS, {}, "DISPOSE_BUFFERS");
                EXPECT_EQ(asio.Asio->Close(), STATUS_SUCCESS);
            }
            CloseAsioEvent(asio);
            asio.Asio.reset();
        });
        for (const std::string& complaint : m_threads[ASIO_CLIENT].Complaints) {
            ADD_FAILURE() << "at the end: " << complaint;
        }
    }

    // Every control holds what KS was last told succeeded, once the function's own work after
    // its last start is over (the V3 jack poll's first mute override comes a few milliseconds
    // after the start) and the device has settled. `when` begins each finding's line.
    void JudgeTheControls(const std::string& when)
    {
        // On a thread of its own, so that the watch goes on meanwhile.
        MustReturn("the controls' last look", [&] {
            LetTheDeviceSettle();
            std::vector<std::string> findings;
            m_controls->Judge(m_fdo, &findings);
            for (const std::string& finding : findings) Judge("CONTROL", when + finding);
        });
    }

    // What the device side left under way ends first: a recovery whose port check was answered
    // "no such device" checks again 100 ms later and resets the port, and the reset's restore
    // writes the controls, waiting out a request the device never answers. Settled, the device
    // has had no control written, no request held, and no port check or reset, for the time a
    // recovery takes (at most 3 s are waited).
    void LetTheDeviceSettle()
    {
        sim::SimDevice& device = m_session.Device();
        platform::usb::UsbBus& bus = m_session.Bus();
        struct State {
            size_t Writes = 0;
            ULONG Checks = 0;
            ULONG Resets = 0;
            bool Busy = false;  // a port check answered "no such device", or a request held
            bool operator==(const State& o) const
            {
                return Writes == o.Writes && Checks == o.Checks && Resets == o.Resets && Busy == o.Busy;
            }
        };
        auto look = [&] {
            State state;
            bool checking = false;
            for (const sim::RequestLogEntry& e : device.Log()) {
                if (e.What == sim::RequestLogEntry::Kind::Control && (e.Setup.bmRequestType & 0x80) == 0) ++state.Writes;
                if (e.What == sim::RequestLogEntry::Kind::Port) checking = e.Outcome == "error";
            }
            const platform::usb::UsbPortCounters counters = bus.Counters();
            state.Checks = counters.PortStatusQueries;
            state.Resets = counters.Resets;
            state.Busy = checking || bus.HeldControlRequests() != 0;
            return state;
        };
        State last = look();
        int64_t quiet = 0;
        for (int ms = 0; ms < 3000 && quiet < RECOVERY_TIME; ++ms) {
            Pause(1);
            const State now = look();
            quiet = now == last && !now.Busy ? quiet + MS : 0;
            last = now;
        }
    }

    // The driver unloaded and loaded again on the device, as an update of it does, the registry
    // kept: the device comes back with values of its own (in the seeds that choose them) and
    // refuses the start's restore requests the seed chooses. Every control then holds what KS was
    // last told succeeded, in KS, and at the device unless its restore was refused; after a sleep
    // and a wake (in half the seeds) the values owed are on the device too.
    void Reload()
    {
        host::PnpManager& pnp = m_session.Pnp();
        NTSTATUS started = STATUS_PENDING;
        MustReturn("the driver's reload", [&] {
            EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
            pnp.UnloadDriver();
            Say(POWER, "reload: the driver unloaded");
            DeviceTakesOwnValues(POWER);
            Refusals refusals = ArmRefusals(POWER, m_plan.ReloadRefuse);
            started = pnp.LoadDriver(u"UsbAudioAdapter", DriverEntry);
            if (NT_SUCCESS(started)) started = pnp.AddDevice(m_pdo);
            // The stack is the test's own now: it removes it at the end.
            m_reloaded = NT_SUCCESS(started);
            if (NT_SUCCESS(started)) started = pnp.Start(m_pdo);
            WithdrawRefusals(POWER, &refusals);
            Say(POWER, "  loaded and started: " + Hex(started));
        });
        ASSERT_EQ(started, STATUS_SUCCESS) << "the reloaded driver's start";
        m_fdo = pnp.TopOfStack(m_pdo);
        m_controls->AfterARestart(m_fdo);
        if (m_plan.SleepAfterReload) {
            MustReturn("the reloaded device's sleep", [&] {
                Say(POWER, "reload: D3, D0");
                EXPECT_EQ(pnp.SetPower(m_pdo, PowerDeviceD3), STATUS_SUCCESS);
                EXPECT_EQ(pnp.SetPower(m_pdo, PowerDeviceD0), STATUS_SUCCESS);
            });
        }
        const size_t before = m_verdicts.size();
        JudgeTheControls("after the driver's reload: ");
        for (size_t i = before; i < m_verdicts.size(); ++i) ADD_FAILURE() << m_verdicts[i];
    }

    void TearDown() override
    {
        // The session removes only the stack it built; a reloaded device's is the test's.
        if (m_reloaded) {
            EXPECT_EQ(m_session.Pnp().Remove(m_pdo), STATUS_SUCCESS);
        }
        AsioFixture::TearDown();
    }

    // A fresh render plays, on the device or on a new one where it left, until its bytes reach
    // the wire: failures the device side left for an endpoint that has not streamed since meet it
    // first.
    void PlayAfresh(bool removed)
    {
        if (removed) {
            NTSTATUS started = STATUS_PENDING;
            MustReturn("the removal and a new device's start", [&] {
                EXPECT_EQ(m_session.Remove(), STATUS_SUCCESS);
                std::string report;
                EXPECT_TRUE(m_session.End(&report)) << report;
                std::string error;
                started = StartTheDevice(&error);
                EXPECT_EQ(started, STATUS_SUCCESS) << error;
            });
            ASSERT_EQ(started, STATUS_SUCCESS);
            m_fdo = m_session.Fdo();
        }
        // A device that only captures records afresh.
        const bool capture = !Profile().Streams[RENDER];
        MustReturn(capture ? "a fresh recording" : "a fresh render", [&] {
            sim::SimDevice& device = m_session.Device();
            auto wire = [&] {
                uint64_t bytes = 0;
                for (uint8_t ep : kvx::SinkEndpoints(device)) bytes += device.WireByteCount(ep);
                for (uint8_t ep : kvx::SourceEndpoints(device)) bytes += capture ? device.SourceBytes(ep) : 0;
                return bytes;
            };
            const uint64_t before = wire();
            // A jack put back brings its filter back a moment later.
            host::AudioEngine play(m_fdo);
            NTSTATUS opened = play.Open(capture);
            for (int ms = 0; ms < 2000 && !NT_SUCCESS(opened); ms += 10) {
                Pause(10);
                opened = play.Open(capture);
            }
            ASSERT_EQ(opened, STATUS_SUCCESS);
            ASSERT_EQ(capture ? play.StartCapture(play.Formats().front(), ~uint64_t{0} >> 1, HostSink)
                              : play.StartRender(play.Formats().front(), HostSource),
                      STATUS_SUCCESS);
            const int64_t playedAt = platform::ClockNow();
            for (int ms = 0; ms < 2000 && wire() == before; ++ms) Pause(1);
            platform::usb::UsbBus& bus = m_session.Bus();
            const platform::usb::UsbPortCounters counters = bus.Counters();
            std::fprintf(stderr,
                         "[stress] the fresh stream reached the wire after %.3f ms; the bus cycled the port %u "
                         "times, reset it %u times, refused %u URBs on the suspended port (%u selections, %u "
                         "isochronous, %u other), and has the device %s\n",
                         static_cast<double>(platform::ClockNow() - playedAt) / MS,
                         static_cast<unsigned>(counters.Cycles), static_cast<unsigned>(counters.Resets),
                         static_cast<unsigned>(counters.SuspendedUrbs),
                         static_cast<unsigned>(counters.SuspendedSelections),
                         static_cast<unsigned>(counters.SuspendedIsochronous),
                         static_cast<unsigned>(counters.SuspendedOther), bus.Connected() ? "connected" : "gone");
            EXPECT_GT(wire(), before);
            play.Stop();
            EXPECT_EQ(play.Wait(), host::EngineEnd::Stopped) << Hex(play.Status());
        });
    }

    // The engine's format: the filter's first, or with `converted` the first rate of the usual
    // ones the device lacks and the pin takes, which the driver converts.
    host::AudioFormat EngineFormat(host::AudioEngine& engine, bool capture, bool converted)
    {
        host::AudioFormat format = engine.Formats().front();
        // The engine opens the first filter of its direction.
        UsbStreamEndpoint* endpoint = converted ? m_session.FirstEndpoint(capture) : nullptr;
        if (endpoint == nullptr) return format;
        std::vector<ULONG> native;
        for (ULONG i = 0; i < endpoint->GetFormatCount(); ++i) {
            WaveFormatRecord record{};
            if (NT_SUCCESS(endpoint->GetFormat(i, &record))) native.push_back(record.Format.nSamplesPerSec);
        }
        for (ULONG rate : {44100u, 48000u, 96000u, 88200u, 192000u, 176400u}) {
            host::AudioFormat other = format;
            other.Rate = rate;
            if (std::count(native.begin(), native.end(), rate) == 0 && engine.Takes(other)) return other;
        }
        return format;
    }

    PDEVICE_OBJECT m_fdo = nullptr;
    PDEVICE_OBJECT m_pdo = nullptr;
    Plan m_plan;
    std::vector<uint8_t> m_endpoints;
    std::array<ClientState, ROLES> m_threads;
    std::unique_ptr<host::AudioEngine> m_engines[2];  // render, capture

    // What the seed did, as the judges need it (written by the client threads).
    bool m_removalPlanned = false;
    std::atomic<bool> m_removed{false};
    std::atomic<bool> m_unplugged{false};
    std::atomic<int> m_powerBusy{0};  // power threads in a power or PnP step
    std::atomic<int> m_stops{0};      // stops and removals begun
    std::atomic<size_t> m_removedAtLog{0};  // the device's log when the removal was through
    std::atomic<bool> m_ownerHolds{false};     // the owner keeps its stream for a sleep or the removal
    std::atomic<bool> m_ownerHoldEnded{false};
    std::atomic<int> m_ownerLeave{OWNER_STAYS};  // the hand-back's sleep asks the owner to leave
    std::atomic<bool> m_ownerLeft{false};        // and it has begun to
    std::atomic<bool> m_powerStepBusy[2] = {};
    std::atomic<int64_t> m_steadySince{0};
    std::atomic<int64_t> m_changeAt[2] = {};  // a client of the direction started or stopped a stream
    std::atomic<bool> m_pinAtRun[2] = {};
    std::atomic<bool> m_asioRunning{false};
    std::atomic<bool> m_asioCalling{false};
    std::atomic<int> m_jackOut{0};  // actors that have the jack out now
    std::atomic<bool> m_jackPulled{false};
    std::atomic<int64_t> m_jackBackAt{0};

    // The controls client: its thread, the sets left unanswered and the refusals use it.
    std::unique_ptr<StressControls> m_controls;
    bool m_reloaded = false;  // the driver reloaded on the device at the end

    // The client straight on an endpoint: its thread and the power thread use it under the lock.
    KMUTEX m_directLock{};
    std::unique_ptr<DirectClient> m_direct;
    bool m_directBarred = false;
    std::atomic<bool> m_directRegistered{false};
    std::atomic<bool> m_directRunning{false};

    // The watch, on the main thread.
    bool m_watching = false;
    DirectionWatch m_watch[2];
    std::map<uint8_t, uint64_t> m_seenTransfers;  // suspended-port refusals by isochronous endpoint
    ULONG m_seenRequests = 0;
    ULONG m_seenSelections = 0;
    ULONG m_seenCycles = 0;
    ULONG m_seenResets = 0;
    int64_t m_resetAt = -RECOVERY_TIME;
    bool m_restoreHeld = false;  // the last reset's restore may wait for a request held at the bus
    int64_t m_restoreHeldAt = 0;  // when one was last held
    std::mutex m_verdictsLock;
    std::vector<std::string> m_verdicts;
};

TEST_P(StressTest, ClientsInterleave)
{
    const StressProfile& profile = Profile();
    const uint32_t seed = GetParam().Seed;
    m_plan = MakePlan(seed, profile);
    for (const Step& step : m_plan.Steps[POWER]) {
        m_removalPlanned = m_removalPlanned || step.What == Act::SurpriseRemoval || step.What == Act::RemovalInD3;
    }
    std::fprintf(stderr, "[stress] %s seed %u; replay: KVX_STRESS_SEEDS=%u stress_tests --gtest_filter=%s\n%s",
                 profile.Profile, seed, seed, TestName().c_str(), PlanText(m_plan).c_str());

    std::string error;
    ASSERT_EQ(StartTheDevice(&error), STATUS_SUCCESS) << error;
    m_fdo = m_session.Fdo();
    m_pdo = m_session.Pdo();
    m_endpoints = Endpoints();
    ASSERT_FALSE(m_endpoints.empty());
    KeInitializeMutex(&m_directLock, 0);
    // The controls are learnt in every seed: the restores the device refuses are theirs.
    m_controls = std::make_unique<StressControls>(m_session.Device());
    m_controls->Learn(m_fdo);
    std::fprintf(stderr, "[stress] %zu controls, %zu device controls behind them\n", m_controls->Count(),
                 m_controls->WriteCount());
    for (size_t i = 0; i < m_controls->Count(); ++i) {
        const StressControls::Control& c = m_controls->At(i);
        std::fprintf(stderr, "[stress]   %s%s\n", c.Name.c_str(),
                     c.Output ? " (the output select)" : c.Linked ? " (kept per output)" : "");
    }
    m_session.Device().SetLosesControlsOnSuspend(m_plan.LosesControls);
    m_session.Device().SetOwnValuesAtReset(m_plan.OwnValues);

    for (int d : {RENDER, CAPTURE}) {
        if (!m_plan.Engine[d]) continue;
        const bool capture = d == CAPTURE;
        auto& engine = m_engines[d];
        engine = std::make_unique<host::AudioEngine>(m_fdo);
        ASSERT_EQ(engine->Open(capture), STATUS_SUCCESS);
        const host::AudioFormat format = EngineFormat(*engine, capture, m_plan.Converted[d]);
        std::fprintf(stderr, "[stress] %s engine: %u Hz, %u ch, %u bits\n", kDirectionNames[d],
                     static_cast<unsigned>(format.Rate), static_cast<unsigned>(format.Channels),
                     static_cast<unsigned>(format.Bits));
        ASSERT_EQ(capture ? engine->StartCapture(format, ~uint64_t{0} >> 1, HostSink)
                          : engine->StartRender(format, HostSource),
                  STATUS_SUCCESS);
    }
    platform::RunFor(20ms);
    StartWatching();

    for (int role = 0; role < ROLES; ++role) {
        m_threads[role].Thread = std::make_unique<platform::ClientThread>(
            kRoleNames[role], [this, role] { RunThread(static_cast<Role>(role)); });
    }
    // The machine runs until every thread is through its plan, or one of them is stuck in a call.
    // A thread that ended before the device left lets go of it here when it does.
    int stuck = -1;
    bool done = false;
    while (!done) {
        bool held = false;
        platform::RunUntil(
            [&] {
                Watch();
                done = true;
                for (int role = 0; role < ROLES; ++role) {
                    const ClientState& client = m_threads[role];
                    if (client.Done) {
                        held = held || HoldsARemovedDevice(static_cast<Role>(role));
                        continue;
                    }
                    done = false;
                    if (client.Step >= 0 && client.StepStart().Overdue()) stuck = role;
                }
                return done || stuck >= 0 || held;
            },
            std::chrono::hours(1));
        if (stuck >= 0) EndWithTheStuckStep(static_cast<Role>(stuck));
        for (Role role : {RENDER_PINS, CAPTURE_PINS, ASIO_CLIENT}) {
            if (m_threads[role].Done && HoldsARemovedDevice(role)) {
                MustReturn(std::string("the ") + kRoleNames[role] + " thread's letting go of the device that left",
                           [&] { LetGoOfARemovedDevice(role); });
            }
        }
    }
    for (ClientState& client : m_threads) client.Thread->Join();
    for (int role = 0; role < ROLES; ++role) {
        for (const std::string& complaint : m_threads[role].Complaints) {
            ADD_FAILURE() << kRoleNames[role] << ": " << complaint;
        }
        m_threads[role].Complaints.clear();
    }

    // What the device side left pending would only fail the last look's packets.
    sim::SimDevice& device = m_session.Device();
    device.NoSuchDevice(0);
    device.ClearFaults();
    for (uint8_t ep : m_endpoints) device.FailPackets(ep, 0);
    const bool removed = m_removed.load();

    // After the last D0, every control holds what KS was last told succeeded.
    if (!removed) JudgeTheControls("");

    LastLook(removed);
    m_watching = false;
    for (const std::string& verdict : m_verdicts) ADD_FAILURE() << verdict;
    LetEveryClientGo();
    // Once the removal is through, the driver sends the device nothing, whatever its clients do.
    if (removed && !m_unplugged) {
        const std::vector<sim::RequestLogEntry> log = device.Log();
        for (size_t at = m_removedAtLog; at < log.size(); ++at) {
            if (log[at].What == sim::RequestLogEntry::Kind::Control ||
                log[at].What == sim::RequestLogEntry::Kind::BulkOrInterrupt) {
                ADD_FAILURE() << "after the removal the device got: " << sim::FormatLogEntry(log[at]);
                std::fprintf(stderr, "[stress] JUDGE AFTER_REMOVAL: the device got %s\n",
                             sim::FormatLogEntry(log[at]).c_str());
            }
        }
    }
    // A device still on the bus keeps its port across the reload, and plays afresh there.
    const bool reload = m_plan.Reload && !m_unplugged;
    if (reload) {
        ASSERT_NO_FATAL_FAILURE(Reload());
    }
    PlayAfresh(removed && !reload);
}

std::string StressCaseName(const ::testing::TestParamInfo<StressCase>& info)
{
    return std::string(info.param.Profile->Name) + "_" + std::to_string(info.param.Seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressTest, ::testing::ValuesIn(Cases()), StressCaseName);

}  // namespace
}  // namespace kvxtest
