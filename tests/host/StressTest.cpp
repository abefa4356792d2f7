// Several clients at once on one device, as a busy system would drive it: device and system
// sleeps, stops and a surprise removal from one thread; wave pins opened, walked, read and closed
// from two more; an ASIO owner creating, starting and stopping its buffers; and failing packets
// and URBs, a port check that answers "no such device" and jack pulls from the device's side.
// Each seed gives every thread its own plan of actions and virtual-time gaps; which thread gets
// where first is left to the processors. At the end every call has returned, every stream has
// moved or ended with a status, and a fresh render plays; the harness then finds no verifier
// fault and no pool left.
//
// CI runs the seeds below. KVX_STRESS_SEEDS runs others in the same program ("FIRST:COUNT" or
// "A,B,C"); scripts/stress.sh runs them for as long as asked. Each run prints its seed and replay
// command first, since a hang ends the process before any test output.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/AsioSession.h"
#include "host/AudioEngine.h"
#include "host/AudioEnginePin.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "tests/asio/AsioFixture.h"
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
// CI's seeds, per profile.
constexpr uint32_t CI_SEEDS = 10;

struct StressProfile {
    const char* Name;  // the test name's prefix
    const char* Profile;
    const StreamDevice* Asio;  // the ASIO endpoints' buffers; null without an ASIO interface
    uint8_t JackTerminal;      // the terminal whose Connectors control a jack pull clears; 0: none
    uint32_t JackChannels;     // its channels plugged in
};

const StressProfile kProfiles[] = {
    {"uac1_headset", "uac1-headset.json", nullptr, 0, 0},
    {"uac2_headset", "uac2-headset.json", &UAC2_HEADSET, 3, 0x3},
    {"uac1_asio_headset", "uac1-asio-headset.json", &UAC1_HEADSET, 0, 0},
    {"v6_effects_headset", "v6-effects-headset.json", nullptr, 0, 0},
};

// The client threads, each with a plan of its own.
enum Role { POWER, RENDER_PINS, CAPTURE_PINS, ASIO_CLIENT, DEVICE_SIDE, ROLES };
const char* const kRoleNames[ROLES] = {"power and pnp", "render pins", "capture pins", "asio client", "device side"};

enum class Act {
    DeviceSleep,      // D3, Hold ms, D0
    SystemSleep,      // S3, Hold ms, S0
    QueryStop,        // query-stop, Hold ms, cancel-stop
    Rebalance,        // stop (its query first), Hold ms, start
    SurpriseRemoval,  // Arg 1: the device leaves the bus first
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
    PacketFault,      // Arg packets fail on endpoint Which
    UrbFault,         // Arg URBs fail on endpoint Which
    PortGone,         // the port check answers "no such device" once, and every endpoint fails:
                      // Arg 1: three URBs, 0: fifteen packets
    JackPull,         // the jack out for Hold ms
};

struct Step {
    Act What;
    int AfterMs = 0;  // virtual time the thread lets pass before the step
    int Arg = 0;
    int HoldMs = 0;
    int Which = 0;  // an endpoint, as an index into the device's isochronous data endpoints
};

struct Plan {
    std::array<std::vector<Step>, ROLES> Steps;
    bool RenderEngine = false;  // the host's audio engine renders from before the threads start
    bool CaptureEngine = false;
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
    char text[96];
    switch (s.What) {
    case Act::DeviceSleep: std::snprintf(text, sizeof text, "D3, %d ms, D0", s.HoldMs); break;
    case Act::SystemSleep: std::snprintf(text, sizeof text, "S3, %d ms, S0", s.HoldMs); break;
    case Act::QueryStop: std::snprintf(text, sizeof text, "query-stop, %d ms, cancel", s.HoldMs); break;
    case Act::Rebalance: std::snprintf(text, sizeof text, "stop, %d ms, start", s.HoldMs); break;
    case Act::SurpriseRemoval:
        std::snprintf(text, sizeof text, "surprise removal%s", s.Arg ? " (unplugged)" : "");
        break;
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
    case Act::PacketFault: std::snprintf(text, sizeof text, "%d packets fail on endpoint #%d", s.Arg, s.Which); break;
    case Act::UrbFault: std::snprintf(text, sizeof text, "%d URBs fail on endpoint #%d", s.Arg, s.Which); break;
    case Act::PortGone:
        std::snprintf(text, sizeof text, "port gone once, %s on every endpoint", s.Arg ? "3 URBs" : "15 packets");
        break;
    case Act::JackPull: std::snprintf(text, sizeof text, "jack out %d ms", s.HoldMs); break;
    }
    return std::string(text) + " after " + std::to_string(s.AfterMs) + " ms";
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
    // A wave filter takes one pin: per direction the engine streams throughout, or a thread opens
    // and closes pins of its own.
    plan.RenderEngine = pick(0, 2) == 0;
    plan.CaptureEngine = pick(0, 2) == 0;

    auto& power = plan.Steps[POWER];
    for (int n = pick(3, 5); n > 0; --n) {
        const Act pairs[] = {Act::DeviceSleep, Act::SystemSleep, Act::QueryStop, Act::Rebalance};
        power.push_back({pairs[pick(0, 3)], pick(0, 40), 0, pick(0, 70)});
    }
    if (pick(0, 3) == 0) {
        power.push_back({Act::SurpriseRemoval, pick(0, 60), pick(0, 1)});
    }

    for (Role role : {RENDER_PINS, CAPTURE_PINS}) {
        if (role == RENDER_PINS ? plan.RenderEngine : plan.CaptureEngine) continue;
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
    }

    auto& device = plan.Steps[DEVICE_SIDE];
    for (int n = pick(3, 6); n > 0; --n) {
        const int kind = pick(0, profile.JackTerminal != 0 ? 3 : 2);
        const int after = pick(0, 60);
        switch (kind) {
        case 0: {
            const int counts[] = {1, 5, 15};
            device.push_back({Act::PacketFault, after, counts[pick(0, 2)], 0, pick(0, 7)});
            break;
        }
        case 1: device.push_back({Act::UrbFault, after, pick(1, 3), 0, pick(0, 7)}); break;
        case 2: device.push_back({Act::PortGone, after, pick(0, 1)}); break;
        default: device.push_back({Act::JackPull, after, 0, pick(0, 80)}); break;
        }
    }
    return plan;
}

std::string PlanText(const Plan& plan)
{
    std::string text = std::string("engines:") + (plan.RenderEngine ? " render" : "") +
                       (plan.CaptureEngine ? " capture" : "") +
                       (!plan.RenderEngine && !plan.CaptureEngine ? " none" : "") + "\n";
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

// The seeds to run: KVX_STRESS_SEEDS when set ("FIRST:COUNT" or "A,B,C"), else CI's.
std::vector<uint32_t> Seeds()
{
    std::vector<uint32_t> seeds;
    const char* text = std::getenv("KVX_STRESS_SEEDS");
    if (text == nullptr || *text == 0) {
        for (uint32_t s = 1; s <= CI_SEEDS; ++s) seeds.push_back(s);
        return seeds;
    }
    const std::string list = text;
    const size_t colon = list.find(':');
    if (colon != std::string::npos) {
        const unsigned long first = std::strtoul(list.c_str(), nullptr, 10);
        const unsigned long count = std::strtoul(list.c_str() + colon + 1, nullptr, 10);
        for (unsigned long s = first; s < first + count; ++s) seeds.push_back(static_cast<uint32_t>(s));
        return seeds;
    }
    for (size_t at = 0; at < list.size();) {
        seeds.push_back(static_cast<uint32_t>(std::strtoul(list.c_str() + at, nullptr, 10)));
        const size_t comma = list.find(',', at);
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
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

class StressTest : public AsioFixture, public ::testing::WithParamInterface<StressCase> {
protected:
    const StressProfile& Profile() const { return *GetParam().Profile; }

    std::string TestName() const
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info->test_suite_name()) + "." + info->name();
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

    static std::string Hex(NTSTATUS status)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
        return text;
    }

    std::vector<uint8_t> Endpoints()
    {
        std::vector<uint8_t> endpoints = kvx::SinkEndpoints(m_session.Device());
        for (uint8_t ep : kvx::SourceEndpoints(m_session.Device())) endpoints.push_back(ep);
        return endpoints;
    }

    // A pair's second half must succeed once its first did: the device is left as it was found.
    void Pair(Role role, const Step& step, const std::function<NTSTATUS()>& first,
              const std::function<NTSTATUS()>& second)
    {
        const NTSTATUS status = first();
        if (!NT_SUCCESS(status)) {
            Say(role, "  first half " + Hex(status));
            return;
        }
        Pause(step.HoldMs);
        const NTSTATUS back = second();
        if (back != STATUS_SUCCESS) Complain(role, StepText(step) + ": the second half gave " + Hex(back));
    }

    void RunPower(const Step& step)
    {
        host::PnpManager& pnp = m_session.Pnp();
        switch (step.What) {
        case Act::DeviceSleep:
            Pair(POWER, step, [&] { return pnp.SetPower(m_pdo, PowerDeviceD3); },
                 [&] { return pnp.SetPower(m_pdo, PowerDeviceD0); });
            break;
        case Act::SystemSleep:
            Pair(POWER, step, [&] { return pnp.SetSystemPower(m_pdo, PowerSystemSleeping3); },
                 [&] { return pnp.SetSystemPower(m_pdo, PowerSystemWorking); });
            break;
        case Act::QueryStop:
            Pair(POWER, step, [&] { return pnp.SendPnp(m_pdo, IRP_MN_QUERY_STOP_DEVICE); },
                 [&] { return pnp.SendPnp(m_pdo, IRP_MN_CANCEL_STOP_DEVICE); });
            break;
        case Act::Rebalance:
            Pair(POWER, step, [&] { return pnp.Stop(m_pdo); }, [&] { return pnp.Start(m_pdo); });
            break;
        case Act::SurpriseRemoval: {
            if (step.Arg != 0) m_session.Bus().Unplug();
            m_removed = true;
            const NTSTATUS status = pnp.SurpriseRemove(m_pdo);
            if (status != STATUS_SUCCESS) Complain(POWER, "surprise removal gave " + Hex(status));
            break;
        }
        default: break;
        }
    }

    void RunPins(Role role, const Step& step)
    {
        ClientState& client = m_threads[role];
        StreamingFilter& filter = client.Filter;
        NTSTATUS status = STATUS_SUCCESS;
        switch (step.What) {
        case Act::PinOpen:
            status = client.Pin.IsOpen() ? STATUS_INVALID_DEVICE_STATE
                                         : LookUpStreamingFilter(m_fdo, role == CAPTURE_PINS, &filter);
            if (NT_SUCCESS(status)) status = client.Pin.Create(m_fdo, filter.Name, filter.PinId, filter.Format);
            break;
        case Act::PinState: status = client.Pin.SetState(static_cast<KSSTATE>(step.Arg)); break;
        case Act::PinPositions:
            for (int i = 0; i < step.Arg; ++i) {
                ULONGLONG play = 0;
                ULONGLONG write = 0;
                status = client.Pin.Position(&play, &write);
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
            }
            break;
        }
        case Act::PinClose: client.Pin.Close(); break;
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

    void RunAsio(const Step& step)
    {
        ClientState& client = m_threads[ASIO_CLIENT];
        const StreamDevice& dev = *Profile().Asio;
        if (client.Asio == nullptr) client.Asio = std::make_unique<host::AsioSession>(m_fdo);
        NTSTATUS status = STATUS_SUCCESS;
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
            break;
        case Act::AsioStop:
            status = AsioRequest(code::STOP, {}, "STOP");
            client.Started = false;
            break;
        case Act::AsioDispose:
            status = AsioRequest(code::DISPOSE_BUFFERS, {}, "DISPOSE_BUFFERS");
            client.Buffers.clear();
            client.Started = client.Started && !NT_SUCCESS(status);
            break;
        case Act::AsioClose:
            status = client.Asio->Close();
            CloseAsioEvent(client);
            break;
        default: break;
        }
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
            for (uint8_t ep : m_endpoints) {
                if (step.Arg != 0) {
                    sim::IsoFault fault;
                    fault.What = sim::IsoFault::Scope::Urb;
                    fault.Endpoint = ep;
                    fault.Count = 3;
                    device.AddIsoFault(fault);
                } else {
                    device.FailPackets(ep, 15);
                }
            }
            if (armed) {
                // The answer is for the recovery the failures bring; left armed, it would meet a
                // later start or check that is no recovery.
                Pause(PORT_GONE_WINDOW_MS);
                device.NoSuchDevice(0);
            }
            break;
        }
        case Act::JackPull:
            device.SetConnectors(Profile().JackTerminal, 0, true);
            Pause(step.HoldMs);
            device.SetConnectors(Profile().JackTerminal, Profile().JackChannels, true);
            break;
        default: break;
        }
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

    void RunThread(Role role)
    {
        ClientState& client = m_threads[role];
        const std::vector<Step>& steps = m_plan.Steps[role];
        for (size_t i = 0; i < steps.size(); ++i) {
            Pause(steps[i].AfterMs);
            LetGoOfARemovedDevice(role);
            const CallStart start = CallStart::Now();
            client.StepTicks = start.Ticks;
            client.StepReal = start.Real.time_since_epoch().count();
            client.Step = static_cast<int>(i);
            Say(role, StepText(steps[i]));
            switch (role) {
            case POWER: RunPower(steps[i]); break;
            case RENDER_PINS:
            case CAPTURE_PINS: RunPins(role, steps[i]); break;
            case ASIO_CLIENT: RunAsio(steps[i]); break;
            case DEVICE_SIDE: RunDevice(steps[i]); break;
            default: break;
            }
        }
        LetGoOfARemovedDevice(role);
        client.Done = true;
    }

    // A client told of the device's removal closes its pin; the old filter's miniport goes then.
    void LetGoOfARemovedDevice(Role role)
    {
        host::EnginePin& pin = m_threads[role].Pin;
        if (m_removed && pin.IsOpen()) {
            Say(role, "the device left: pin closed");
            pin.Close();
        }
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
        EndWithAStuckCall(std::string("the ") + kRoleNames[role] + " thread's step " + std::to_string(step) + " (" +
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
        while (!platform::RunUntil([&] { return done.load(); }, 1s)) {
            if (since.Overdue()) EndWithAStuckCall(what, since.Ticks);
        }
        platform::ExternalWaitScope external;
        thread.Join();
    }

    // A stream at the last look: how far it has moved (false once it has ended), and the status
    // its client gets from it.
    struct StreamLook {
        std::string Name;
        std::function<bool(uint64_t* moved)> Read;
        std::function<NTSTATUS()> End;
    };

    // Every stream left running moves, or has ended with a status its client gets; a pin left at
    // STOP, ACQUIRE or PAUSE is run first. Nothing of a device that left moves: there the streams
    // only have to end.
    void LastLook(bool removed)
    {
        MustReturn("the last look", [&] {
            std::vector<StreamLook> looks;
            for (Role role : {RENDER_PINS, CAPTURE_PINS}) {
                host::EnginePin& pin = m_threads[role].Pin;
                if (!pin.IsOpen()) continue;
                const NTSTATUS run = pin.SetState(KSSTATE_RUN);
                Say(role, "last look: RUN gave " + Hex(run));
                if (!NT_SUCCESS(run)) continue;
                const bool capture = role == CAPTURE_PINS;
                looks.push_back({kRoleNames[role],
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
            for (int i = 0; i < 2; ++i) {
                host::AudioEngine* engine = m_engines[i].get();
                if (engine == nullptr) continue;
                looks.push_back({i == 0 ? "render engine" : "capture engine",
                                 [engine](uint64_t* moved) {
                                     *moved = engine->Stats().PlayOffset;
                                     return engine->End() == host::EngineEnd::Running;
                                 },
                                 [engine] { return engine->Status(); }});
            }
            ClientState& asio = m_threads[ASIO_CLIENT];
            if (asio.Started && !asio.Buffers.empty()) {
                looks.push_back({"ASIO owner",
                                 [&asio](uint64_t* moved) {
                                     *moved = asio.Buffers.front()->CompletedCount;
                                     return true;
                                 },
                                 // A stream that could not go on is the owner's news at its STOP.
                                 [this, &asio] {
                                     asio.Started = false;
                                     return AsioRequest(code::STOP, {}, "STOP");
                                 }});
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
            // first: a few recoveries may come before it moves.
            const int64_t lookedAt = platform::ClockNow();
            for (int ms = 0; ms < 2000 && anyStill(); ++ms) Pause(1);
            std::fprintf(stderr, "[stress] last look at %zu streams: %.3f ms\n", looks.size(),
                         static_cast<double>(platform::ClockNow() - lookedAt) / MS);
            for (size_t i = 0; i < looks.size(); ++i) {
                if (!still(i)) continue;
                const NTSTATUS end = looks[i].End();
                EXPECT_FALSE(NT_SUCCESS(end)) << looks[i].Name << " has not moved in 2 s, and its client gets "
                                              << Hex(end);
            }
        });
    }

    // Every client lets go: the engines stop, the pins close, the ASIO owner stops, disposes of its
    // buffers and closes.
    void LetEveryClientGo()
    {
        MustReturn("the clients' end", [&] {
            for (int i = 0; i < 2; ++i) {
                if (m_engines[i] == nullptr) continue;
                const host::EngineEnd end = m_engines[i]->End();
                // An engine that ended did so with the filter gone or with a pin call's failure.
                EXPECT_TRUE(end == host::EngineEnd::Running || end == host::EngineEnd::Removed ||
                            (end == host::EngineEnd::Failed && !NT_SUCCESS(m_engines[i]->Status())))
                    << (i == 0 ? "render" : "capture") << " engine: " << host::EngineEndText(end) << ", "
                    << Hex(m_engines[i]->Status());
                m_engines[i]->Stop();
                m_engines[i]->Wait();
                m_engines[i].reset();
            }
            for (Role role : {RENDER_PINS, CAPTURE_PINS}) m_threads[role].Pin.Close();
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
                started = m_session.StartProfile(Profile().Profile, false, &error);
                EXPECT_EQ(started, STATUS_SUCCESS) << error;
            });
            ASSERT_EQ(started, STATUS_SUCCESS);
            m_fdo = m_session.Fdo();
        }
        MustReturn("a fresh render", [&] {
            sim::SimDevice& device = m_session.Device();
            auto wire = [&] {
                uint64_t bytes = 0;
                for (uint8_t ep : kvx::SinkEndpoints(device)) bytes += device.WireByteCount(ep);
                return bytes;
            };
            const uint64_t before = wire();
            // A jack put back brings its filter back a moment later.
            host::AudioEngine play(m_fdo);
            NTSTATUS opened = play.Open(false);
            for (int ms = 0; ms < 2000 && !NT_SUCCESS(opened); ms += 10) {
                Pause(10);
                opened = play.Open(false);
            }
            ASSERT_EQ(opened, STATUS_SUCCESS);
            ASSERT_EQ(play.StartRender(play.Formats().front(), HostSource), STATUS_SUCCESS);
            const int64_t playedAt = platform::ClockNow();
            for (int ms = 0; ms < 2000 && wire() == before; ++ms) Pause(1);
            platform::usb::UsbBus& bus = m_session.Bus();
            std::fprintf(stderr,
                         "[stress] the fresh render reached the wire after %.3f ms; the bus cycled the port %u "
                         "times, refused %llu URBs on the suspended port, and has the device %s\n",
                         static_cast<double>(platform::ClockNow() - playedAt) / MS,
                         static_cast<unsigned>(bus.Counters().Cycles),
                         static_cast<unsigned long long>(bus.Counters().SuspendedUrbs),
                         bus.Connected() ? "connected" : "gone");
            EXPECT_GT(wire(), before);
            play.Stop();
            EXPECT_EQ(play.Wait(), host::EngineEnd::Stopped) << Hex(play.Status());
        });
    }

    PDEVICE_OBJECT m_fdo = nullptr;
    PDEVICE_OBJECT m_pdo = nullptr;
    Plan m_plan;
    std::vector<uint8_t> m_endpoints;
    std::atomic<bool> m_removed{false};
    std::array<ClientState, ROLES> m_threads;
    std::unique_ptr<host::AudioEngine> m_engines[2];  // render, capture
};

TEST_P(StressTest, ClientsInterleave)
{
    const StressProfile& profile = Profile();
    const uint32_t seed = GetParam().Seed;
    m_plan = MakePlan(seed, profile);
    std::fprintf(stderr, "[stress] %s seed %u; replay: KVX_STRESS_SEEDS=%u stress_tests --gtest_filter=%s\n%s",
                 profile.Profile, seed, seed, TestName().c_str(), PlanText(m_plan).c_str());

    ASSERT_NO_FATAL_FAILURE(StartDevice(profile.Profile));
    m_fdo = m_session.Fdo();
    m_pdo = m_session.Pdo();
    m_endpoints = Endpoints();
    ASSERT_FALSE(m_endpoints.empty());

    for (bool capture : {false, true}) {
        if (!(capture ? m_plan.CaptureEngine : m_plan.RenderEngine)) continue;
        auto& engine = m_engines[capture ? 1 : 0];
        engine = std::make_unique<host::AudioEngine>(m_fdo);
        ASSERT_EQ(engine->Open(capture), STATUS_SUCCESS);
        const host::AudioFormat format = engine->Formats().front();
        ASSERT_EQ(capture ? engine->StartCapture(format, ~uint64_t{0} >> 1, HostSink)
                          : engine->StartRender(format, HostSource),
                  STATUS_SUCCESS);
    }
    platform::RunFor(20ms);

    for (int role = 0; role < ROLES; ++role) {
        m_threads[role].Thread = std::make_unique<platform::ClientThread>(
            kRoleNames[role], [this, role] { RunThread(static_cast<Role>(role)); });
    }
    // The machine runs until every thread is through its plan, or one of them is stuck in a call.
    // A pin thread that ended before the device left is closed here when it does.
    int stuck = -1;
    bool done = false;
    while (!done) {
        bool pinHeld = false;
        platform::RunUntil(
            [&] {
                done = true;
                for (int role = 0; role < ROLES; ++role) {
                    const ClientState& client = m_threads[role];
                    if (client.Done) {
                        pinHeld = pinHeld || (m_removed && client.Pin.IsOpen());
                        continue;
                    }
                    done = false;
                    if (client.Step >= 0 && client.StepStart().Overdue()) stuck = role;
                }
                return done || stuck >= 0 || pinHeld;
            },
            std::chrono::hours(1));
        if (stuck >= 0) EndWithTheStuckStep(static_cast<Role>(stuck));
        for (Role role : {RENDER_PINS, CAPTURE_PINS}) {
            if (m_threads[role].Done && m_removed && m_threads[role].Pin.IsOpen()) {
                MustReturn(std::string("the close of the ") + kRoleNames[role] + " thread's pin",
                           [&] { LetGoOfARemovedDevice(role); });
            }
        }
    }
    for (ClientState& client : m_threads) {
        platform::ExternalWaitScope external;
        client.Thread->Join();
    }
    for (int role = 0; role < ROLES; ++role) {
        for (const std::string& complaint : m_threads[role].Complaints) {
            ADD_FAILURE() << kRoleNames[role] << ": " << complaint;
        }
        m_threads[role].Complaints.clear();
    }

    // What the device side left pending would only fail the last look's packets.
    sim::SimDevice& device = m_session.Device();
    device.NoSuchDevice(0);
    for (uint8_t ep : m_endpoints) device.FailPackets(ep, 0);
    const bool removed = m_removed.load();

    LastLook(removed);
    LetEveryClientGo();
    PlayAfresh(removed);
}

std::string StressCaseName(const ::testing::TestParamInfo<StressCase>& info)
{
    return std::string(info.param.Profile->Name) + "_" + std::to_string(info.param.Seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StressTest, ::testing::ValuesIn(Cases()), StressCaseName);

}  // namespace
}  // namespace kvxtest
