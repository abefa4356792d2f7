// A port reset while streams recover: the port status answers "no such device" once and then
// "connected", so the first port check resets the port and takes the function through D3 and back
// to D0 under the port lock, while the workers of the other failing endpoints wait for that lock.
// Afterwards every stream moves, every client call returns, and the lock order holds no cycle.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/nt/Machine.h"
#include "tests/asio/AsioFixture.h"
#include "tests/support/CaseName.h"

namespace kvxtest {
namespace {

using namespace std::chrono_literals;

enum class Clients { Direct, Wave, WaveAndAsioCreation };

struct ResetCase {
    const char* name;
    const char* Profile;
    Clients With;
    const StreamDevice* Asio;  // the creation's buffers (WaveAndAsioCreation)
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

const ResetCase kResetCases[] = {
    {"UAC1, two direct clients", "uac1-headset.json", Clients::Direct, nullptr},
    {"UAC1, two wave streams", "uac1-headset.json", Clients::Wave, nullptr},
    {"UAC1, a wave render and an ASIO creation", "uac1-asio-headset.json", Clients::WaveAndAsioCreation,
     &UAC1_HEADSET},
    {"UAC2, two direct clients", "uac2-headset.json", Clients::Direct, nullptr},
    {"UAC2, two wave streams", "uac2-headset.json", Clients::Wave, nullptr},
    {"UAC2, a wave render and an ASIO creation", "uac2-headset.json", Clients::WaveAndAsioCreation, &UAC2_HEADSET},
    {"V6, two direct clients", "v6-effects-headset.json", Clients::Direct, nullptr},
    {"V6, two wave streams", "v6-effects-headset.json", Clients::Wave, nullptr},
};

class PortResetTest : public AsioFixture, public ::testing::WithParamInterface<ResetCase> {
protected:
    // A client call stuck behind a recovery ends the run with who waits on what: as a deadlock
    // when nothing moves the clock, else at this bound (its clients' end and the removal too).
    platform::MachineTimeBound m_bound{"the streams' recovery, their clients' end and the removal", 10s};
};

TEST_P(PortResetTest, StreamsRecoveringAcrossAPortResetMoveAgain)
{
    const ResetCase& c = GetParam();
    StartDevice(c.Profile);
    sim::SimDevice& device = m_session.Device();
    const bool bothWays = c.With != Clients::WaveAndAsioCreation;

    std::unique_ptr<DirectClient> direct[2];
    std::unique_ptr<host::AudioEngine> wave[2];
    for (int capture = 0; capture < (bothWays ? 2 : 1); ++capture) {
        if (c.With == Clients::Direct) {
            direct[capture] = std::make_unique<DirectClient>(m_session.FirstEndpoint(capture != 0));
            ASSERT_EQ(direct[capture]->Run(), STATUS_SUCCESS);
        } else {
            wave[capture] = StartWave(capture != 0);
        }
    }
    auto moved = [&](int capture) {
        return c.With == Clients::Direct ? direct[capture]->Moved() : wave[capture]->Stats().PlayOffset;
    };
    platform::RunFor(100ms);

    // Three whole transfers fail on every endpoint that streams: each worker recovers its stream.
    device.NoSuchDevice(1);
    std::vector<uint8_t> endpoints = kvx::SinkEndpoints(device);
    if (bothWays) {
        for (uint8_t ep : kvx::SourceEndpoints(device)) endpoints.push_back(ep);
    }
    for (uint8_t ep : endpoints) {
        sim::IsoFault fault;
        fault.What = sim::IsoFault::Scope::Urb;
        fault.Endpoint = ep;
        fault.Count = 3;
        device.AddIsoFault(fault);
    }
    if (!bothWays) {
        // The creation's port check takes the "no such device" and waits under the port lock while
        // the render's recovery comes to the same lock.
        host::AsioSession& owner = Client();
        std::vector<host::AsioBufferView*> buffers;
        EXPECT_EQ(owner.CreateBuffers(c.Asio->Entries, 64, c.Asio->Endpoints, &buffers), STATUS_SUCCESS);
        EXPECT_EQ(owner.Control(host::asio::DISPOSE_BUFFERS, nullptr, 0, 0).Status, STATUS_SUCCESS);
    }
    platform::RunFor(300ms);

    for (int capture = 0; capture < (bothWays ? 2 : 1); ++capture) {
        SCOPED_TRACE(capture != 0 ? "capture" : "render");
        const uint64_t bus = BusBytes(capture != 0);
        const uint64_t position = moved(capture);
        platform::RunFor(100ms);
        EXPECT_GT(BusBytes(capture != 0), bus);
        EXPECT_GT(moved(capture), position);
    }
    EXPECT_EQ(m_session.Bus().Counters().Cycles, 0u);
    for (int capture = 0; capture < 2; ++capture) {
        if (direct[capture] != nullptr) direct[capture]->End();
        if (wave[capture] != nullptr) {
            EXPECT_EQ(wave[capture]->End(), host::EngineEnd::Running) << std::hex << wave[capture]->Status();
            wave[capture]->Stop();
            EXPECT_EQ(wave[capture]->Wait(), host::EngineEnd::Stopped);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PortResetTest, ::testing::ValuesIn(kResetCases), CaseName());

}  // namespace
}  // namespace kvxtest
