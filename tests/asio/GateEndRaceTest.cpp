// An endpoint operation that comes outside D0 decides between "leave it for the next steady D0"
// and "the device has ended" on the gate's state as it stands under the transport lock, where the
// worker's end turn reads it too, not on what the gate said when the operation entered it. A
// surprise removal in D3 is placed at each step of a client's stop, a client's pause that hands
// the endpoint back, a recovery and the worker's hand-back at D0 (before the step enters the gate,
// between the gate and the transport lock, under the lock): whatever the place, the operation
// returns, a client left running learns that the device left, and the worker blocks again, so
// that the machine's clock moves on.
#include <chrono>
#include <memory>
#include <string>

#include "platform/io/ProcessHost.h"
#include "platform/nt/Machine.h"
#include "tests/asio/AsioFixture.h"

namespace kvxtest {
namespace {

using namespace std::chrono_literals;

// A call that does not return ends the run with who runs and who waits: a worker that loops
// without blocking while the clock stands still is a LIVELOCK, threads that wait for each other a
// DEADLOCK, and a wait that timers keep moving past the bound below is OVERDUE.
class GateEndRaceTest : public AsioFixture {
protected:
    platform::MachineTimeBound m_bound{"the operations, the removals and the machine time after them", 30s};
};

TEST_F(GateEndRaceTest, AnOperationThatMetTheClosedGateEndsWithARemovalThatComesBeforeItsLock)
{
    enum class Op {
        Stop,      // the only client, paused in D3, stops: the deselection
        Pause,     // a client that took the endpoint pauses: the hand-back to the one below it
        Recovery,  // the ring failed on the suspended port
        HandBack,  // the worker's hand-back at D0, left by such a pause
    };
    struct PlaceCase {
        const char* Name;
        Op What;
        const char* HeldIn;  // where the operation is when the removal comes; null: after it
    };
    const PlaceCase cases[] = {
        {"stop, after the removal", Op::Stop, nullptr},
        {"stop, between the gate and the lock", Op::Stop, "UsbStreamEndpoint::LockForOperation"},
        {"stop, in its unpreparation", Op::Stop, "UsbStreamEndpoint::UnprepareFormat"},
        {"pause, after the removal", Op::Pause, nullptr},
        {"pause, between the gate and the lock", Op::Pause, "UsbStreamEndpoint::LockForOperation"},
        {"pause, in its unpreparation", Op::Pause, "UsbStreamEndpoint::UnprepareFormat"},
        {"pause, in its hand-back", Op::Pause, "UsbStreamEndpoint::HandBackToRunningClient"},
        {"recovery, before the gate", Op::Recovery, "RecoverStream"},
        {"recovery, between the gate and the lock", Op::Recovery, "UsbStreamEndpoint::LockForOperation"},
        {"recovery, under the lock", Op::Recovery, "UsbStreamEndpoint::RecoveryWaitsOrEnds"},
        {"hand-back at D0, before the gate", Op::HandBack, "UsbStreamEndpoint::ResumeAtD0"},
        {"hand-back at D0, in its hand-back", Op::HandBack, "UsbStreamEndpoint::HandBackToRunningClient"},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartDevice("uac1-headset.json");
        UsbStreamEndpoint* endpoint = m_session.FirstEndpoint(false);
        // `below` runs on the render endpoint; for a pause or a hand-back, `above` (of a larger kind)
        // takes it over.
        DirectClient below(endpoint);
        DirectClient above(endpoint, CLIENT_KIND_ASIO);
        ASSERT_EQ(below.Run(), STATUS_SUCCESS);
        const bool taken = c.What == Op::Pause || c.What == Op::HandBack;
        if (taken) {
            ASSERT_EQ(above.Run(), STATUS_SUCCESS);
        }
        platform::RunFor(50ms);

        // The client calls run in a process of their own, where a hold finds them; the worker's
        // steps run in the kernel's.
        const platform::ProcessId client = platform::ProcessCreate(false);
        const bool workers = c.What == Op::Recovery || c.What == Op::HandBack;
        if (c.What == Op::Recovery && c.HeldIn != nullptr) {
            platform::HoldInRoutine(c.HeldIn, platform::KERNEL_PROCESS);
        }
        // The ring fails on the suspended port.
        ASSERT_EQ(SetPower(PowerDeviceD3), STATUS_SUCCESS);
        platform::RunFor(50ms);
        if (c.What == Op::Stop) {
            ASSERT_EQ(below.Pause(), STATUS_SUCCESS);
        }
        if (c.What == Op::HandBack) {
            ASSERT_EQ(above.Pause(), STATUS_SUCCESS);
            if (c.HeldIn != nullptr) platform::HoldInRoutine(c.HeldIn, platform::KERNEL_PROCESS);
            ASSERT_EQ(SetPower(PowerDeviceD0), STATUS_SUCCESS);
        }

        std::atomic<NTSTATUS> done{STATUS_PENDING};
        std::unique_ptr<platform::ClientThread> op;
        auto startOp = [&] {
            if (workers) return;
            op = std::make_unique<platform::ClientThread>("operation", [&] {
                platform::ProcessScope scope(client);
                done = c.What == Op::Stop ? below.Stop() : above.Pause();
            });
        };
        // The device leaves the bus, and the removal follows.
        auto unplugAndRemove = [&] {
            m_session.Bus().Unplug();
            return m_session.Pnp().SurpriseRemove(m_session.Pdo());
        };
        if (c.HeldIn == nullptr) {
            ASSERT_EQ(unplugAndRemove(), STATUS_SUCCESS);
            startOp();
            op->Join();
        } else {
            if (!workers) platform::HoldInRoutine(c.HeldIn, client);
            startOp();
            ASSERT_TRUE(platform::RunUntil([] { return platform::HeldInRoutine(); }, 2s));
            std::atomic<NTSTATUS> removed{STATUS_PENDING};
            platform::ClientThread remover("removal", [&] { removed = unplugAndRemove(); });
            // The worker takes its end turn meanwhile; the removal waits for what is inside the gate.
            platform::RunFor(50ms);
            platform::ReleaseRoutineHold();
            if (op != nullptr) op->Join();
            remover.Join();
            EXPECT_EQ(removed.load(), STATUS_SUCCESS);
        }
        // Nothing is left waiting for a D0 that will not come: the worker blocks and time passes.
        platform::RunFor(100ms);
        // The client's call decided on the device's end, as one that came after the removal does:
        // a stop succeeds, and a pause says that the hand-back could not be made.
        if (!workers) {
            EXPECT_EQ(done.load(), c.What == Op::Stop ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
        }
        // The client left running learns that the device left.
        EXPECT_EQ(below.Failed(), c.What == Op::Stop ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
        above.End();
        below.End();
        ASSERT_EQ(m_session.Remove(), STATUS_SUCCESS);
        TearDown();
    }
}

}  // namespace
}  // namespace kvxtest
