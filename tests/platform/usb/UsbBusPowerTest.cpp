// The hub's side of device power: port suspend and resume with the PDO's device power, the rules
// of the idle request and the ways it ends, and the hooks that hold the hub's callback and the
// PDO's power requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/platform/usb/BusFixture.h"

namespace {

using kvxtest::BusFixture;
using kvxtest::Sent;
using namespace std::chrono_literals;

// Clock ticks in one millisecond; platform::ClockNow reports ticks, so a time given in
// milliseconds is multiplied by this before it is compared with IdleSeen::Time.
constexpr int64_t MS = platform::TICKS_PER_MS;

// What one idle request's callback saw, handed to the hub as the callback's context. Time stays -1
// until the first call; SendIdle fills in Irp and Request before the request is sent, so the
// callback can reach both.
struct IdleSeen {
    int Calls = 0;
    int64_t Time = -1;
    platform::usb::UsbBus* Bus = nullptr;
    bool CancelInside = false;  // the callback cancels its own request, as a racing canceller would
    PIRP Irp = nullptr;
    // Whether the request's Sent was already done right after the callback's own cancel returned;
    // the tests expect false, the completion waiting until the callback itself has returned.
    bool CompletedInside = false;
    Sent* Request = nullptr;
};

// Counts each call and stamps it with the platform clock; with CancelInside set, it cancels its
// own request from within and notes at once whether that completed it.
VOID IdleCallback(PVOID context)
{
    auto* seen = static_cast<IdleSeen*>(context);
    seen->Calls++;
    seen->Time = platform::ClockNow();
    if (seen->CancelInside) {
        IoCancelIrp(seen->Irp);
        seen->CompletedInside = seen->Request->Done;
    }
}

class UsbBusPowerTest : public BusFixture {
public:
    // The hub keeps the address of each USB_IDLE_CALLBACK_INFO it is given, so this vector must
    // not reallocate while requests are open; sixteen slots cover the at most four idle requests
    // any test here sends.
    UsbBusPowerTest() { m_infos.reserve(16); }
    void SetUp() override { Plug(kvxtest::Uac1Device()); }
    void TearDown() override
    {
        // IRPs are freed only here, after the test body, so an IdleSeen's Irp stays valid until
        // the test ends, whether or not its request completed.
        for (PIRP irp : m_irps) {
            IoFreeIrp(irp);
        }
        BusFixture::TearDown();
    }

    // Sends an idle notification to the PDO and returns its Sent, which is already Done when the
    // hub refuses the request at once and otherwise stays open until the request ends.
    Sent* SendIdle(IdleSeen* seen)
    {
        // The info must outlive the request, since its address goes to the hub as Type3InputBuffer
        // below; the reserve in the constructor keeps it from moving.
        m_infos.push_back({IdleCallback, seen});
        PIRP irp = IoAllocateIrp(m_bus->Pdo()->StackSize, FALSE);
        m_irps.push_back(irp);
        // Each Sent is held on the heap so that its address, given to the completion routine,
        // survives growth of m_sent.
        m_sent.push_back(std::make_unique<Sent>());
        Sent* sent = m_sent.back().get();
        // Set before the call so that a callback or cancel arriving during or after IofCallDriver
        // finds both the IRP and its Sent.
        seen->Irp = irp;
        seen->Request = sent;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
        next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
        next->Parameters.DeviceIoControl.Type3InputBuffer = &m_infos.back();
        // Invoked on success, error and cancel alike, so every way the request ends is recorded in
        // the Sent.
        IoSetCompletionRoutine(irp, kvxtest::SentCompletion, sent, TRUE, TRUE, TRUE);
        IofCallDriver(m_bus->Pdo(), irp);
        return sent;
    }

    // A device set-power request at the PDO; its Sent says when it completed.
    Sent* SendPower(DEVICE_POWER_STATE state)
    {
        PIRP irp = IoAllocateIrp(m_bus->Pdo()->StackSize, FALSE);
        m_irps.push_back(irp);
        m_sent.push_back(std::make_unique<Sent>());
        Sent* sent = m_sent.back().get();
        // Starts as not supported, the status a power or PnP request keeps until a driver that
        // handles it sets another.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = IRP_MN_SET_POWER;
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = state;
        IoSetCompletionRoutine(irp, kvxtest::SentCompletion, sent, TRUE, TRUE, TRUE);
        IofCallDriver(m_bus->Pdo(), irp);
        return sent;
    }

    // Sends a PnP request of the given minor code to the PDO. Its Sent lives in this stack frame,
    // so the helper requires the PDO to complete the request before IofCallDriver returns, which
    // the last line checks.
    void SendPnp(UCHAR minor)
    {
        PIRP irp = IoAllocateIrp(m_bus->Pdo()->StackSize, FALSE);
        m_irps.push_back(irp);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = minor;
        Sent sent;
        IoSetCompletionRoutine(irp, kvxtest::SentCompletion, &sent, TRUE, TRUE, TRUE);
        IofCallDriver(m_bus->Pdo(), irp);
        EXPECT_TRUE(sent.Done);
    }

    // Info blocks whose addresses the hub holds for open idle requests; see the constructor.
    std::vector<USB_IDLE_CALLBACK_INFO> m_infos;
    // Every IRP the helpers allocate, freed in TearDown.
    std::vector<PIRP> m_irps;
    // Completion records for SendIdle and SendPower, owned here so that the pointers those helpers
    // return stay valid for the whole test.
    std::vector<std::unique_ptr<Sent>> m_sent;
};

// Each case ends an open idle request in one way and names the status it must complete with and
// the callbacks made by then; afterwards the hub must hold no request. The cases run in order on
// one bus, removal last.
TEST_F(UsbBusPowerTest, TheIdleRequestEndsAsTheHubDecides)
{
    struct Case {
        const char* Name;
        std::function<void(UsbBusPowerTest&, IdleSeen&)> End;
        NTSTATUS Status;
        int Calls;
    } cases[] = {
        {"cancelled", [](UsbBusPowerTest&, IdleSeen& s) { IoCancelIrp(s.Irp); }, STATUS_CANCELLED, 1},
        {"the PDO returns to D0",
         [](UsbBusPowerTest& t, IdleSeen&) {
             // Going through D2 first makes the return to D0 a change of state; that D0 completes
             // the request with success.
             EXPECT_TRUE(t.SendPower(PowerDeviceD2)->Done);
             EXPECT_TRUE(t.SendPower(PowerDeviceD0)->Done);
         },
         STATUS_SUCCESS, 1},
        {"surprise removal", [](UsbBusPowerTest& t, IdleSeen&) { t.SendPnp(IRP_MN_SURPRISE_REMOVAL); },
         STATUS_CANCELLED, 1},
        {"removal", [](UsbBusPowerTest& t, IdleSeen&) { t.SendPnp(IRP_MN_REMOVE_DEVICE); }, STATUS_CANCELLED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        IdleSeen seen;
        Sent* sent = SendIdle(&seen);
        // Five milliseconds let the hub take the request, which must still be open before the case
        // ends it.
        platform::RunFor(5ms);
        EXPECT_FALSE(sent->Done);
        c.End(*this, seen);
        EXPECT_EQ(Wait(sent), c.Status);
        EXPECT_EQ(seen.Calls, c.Calls);
        EXPECT_EQ(m_bus->PendingCount(), 0u);
    }
}

TEST_F(UsbBusPowerTest, OneIdleRequestAtATimeFromADeviceInD0AndItsCallbackComesAfterTheDelay)
{
    // With a 300 ms delay the callback has not come after 299 ms but has within 301 ms, stamped at
    // exactly 300 ms of clock ticks, which counts from a clock reading zero when the request is
    // sent.
    m_bus->SetIdleCallbackDelay(300);
    IdleSeen first;
    Sent* held = SendIdle(&first);
    EXPECT_FALSE(held->Done);

    IdleSeen second;
    // A second request while the first is open is refused at once with STATUS_DEVICE_BUSY; the
    // first still gets its callback.
    Sent* busy = SendIdle(&second);
    EXPECT_TRUE(busy->Done);
    EXPECT_EQ(busy->Status, STATUS_DEVICE_BUSY);

    platform::RunFor(299ms);
    EXPECT_EQ(first.Calls, 0);
    platform::RunFor(2ms);
    EXPECT_EQ(first.Calls, 1);
    EXPECT_EQ(first.Time, 300 * MS);
    // The callback does not complete the request; it stays open until cancelled.
    IoCancelIrp(first.Irp);
    EXPECT_EQ(Wait(held), STATUS_CANCELLED);

    // A suspended device asks nothing of the hub.
    EXPECT_TRUE(SendPower(PowerDeviceD2)->Done);
    IdleSeen asleep;
    // Sent from D2, the request is refused at once with STATUS_INVALID_DEVICE_STATE.
    Sent* refused = SendIdle(&asleep);
    EXPECT_TRUE(refused->Done);
    EXPECT_EQ(refused->Status, STATUS_INVALID_DEVICE_STATE);

    // A callback due while the PDO is away from D0 is not made; D0 then completes the request.
    EXPECT_TRUE(SendPower(PowerDeviceD0)->Done);
    IdleSeen late;
    Sent* lateSent = SendIdle(&late);
    EXPECT_TRUE(SendPower(PowerDeviceD3)->Done);
    // 400 ms passes the 300 ms delay while the PDO is in D3.
    platform::RunFor(400ms);
    EXPECT_EQ(late.Calls, 0);
    EXPECT_FALSE(lateSent->Done);
    EXPECT_TRUE(SendPower(PowerDeviceD0)->Done);
    EXPECT_EQ(Wait(lateSent), STATUS_SUCCESS);
}

TEST_F(UsbBusPowerTest, ARequestCancelledWhileItsCallbackRunsCompletesWhenTheCallbackReturns)
{
    // Held at the hook: the callback is on its way, and a cancel meanwhile waits for it.
    m_bus->HoldIdleCallback(true);
    IdleSeen held;
    Sent* sent = SendIdle(&held);
    platform::RunFor(1ms);
    EXPECT_TRUE(m_bus->IdleCallbackWaiting());
    IoCancelIrp(held.Irp);
    platform::RunFor(1ms);
    EXPECT_FALSE(sent->Done);
    m_bus->HoldIdleCallback(false);
    EXPECT_EQ(Wait(sent), STATUS_CANCELLED);
    EXPECT_EQ(held.Calls, 1);

    // The same from inside the callback.
    IdleSeen inside;
    // Wait drives the clock until the callback runs; it cancels from inside, and CompletedInside
    // false shows the completion came only after it returned.
    inside.CancelInside = true;
    sent = SendIdle(&inside);
    EXPECT_EQ(Wait(sent), STATUS_CANCELLED);
    EXPECT_EQ(inside.Calls, 1);
    EXPECT_FALSE(inside.CompletedInside);
}

TEST_F(UsbBusPowerTest, LowPowerSuspendsThePortWhichRefusesTransfersUntilD0)
{
    UCHAR buffer[18] = {};
    PURB urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
    // Each low state suspends the port and refuses the descriptor request with
    // STATUS_DEVICE_NOT_READY and USBD_STATUS_DEV_NOT_RESPONDING; D0 resumes it and the same URB
    // then succeeds. Three rounds give three suspends, three resumes and three refused URBs.
    for (DEVICE_POWER_STATE low : {PowerDeviceD1, PowerDeviceD2, PowerDeviceD3}) {
        SCOPED_TRACE(low);
        EXPECT_TRUE(SendPower(low)->Done);
        EXPECT_TRUE(m_bus->Suspended());
        EXPECT_EQ(m_bus->PdoPowerState(), low);
        EXPECT_EQ(Submit(urb), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
        EXPECT_TRUE(SendPower(PowerDeviceD0)->Done);
        EXPECT_FALSE(m_bus->Suspended());
        EXPECT_EQ(Submit(urb), STATUS_SUCCESS);
    }
    auto counters = m_bus->Counters();
    EXPECT_EQ(counters.Suspends, 3u);
    EXPECT_EQ(counters.Resumes, 3u);
    EXPECT_EQ(counters.SuspendedUrbs, 3u);

    // What the port refuses is counted by kind: selections, isochronous transfers (by endpoint)
    // and the rest, so that a test can tell a stream's transfers from a driver's own requests.
    PURB configuration = SelectConfiguration();
    PURB out = SelectInterface(configuration, 1, 1, 1);
    ASSERT_EQ(Submit(out), STATUS_SUCCESS);
    // Room for the four packets of 192 bytes passed to IsoUrb below.
    UCHAR data[4 * 192] = {};
    EXPECT_TRUE(SendPower(PowerDeviceD3)->Done);
    EXPECT_EQ(Submit(SelectInterface(configuration, 1, 0, 0)), STATUS_DEVICE_NOT_READY);
    // The refused selection is recorded with its function and its interface.
    EXPECT_EQ(m_bus->LastSuspendedRequest().Function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(m_bus->LastSuspendedRequest().Interface, 1);
    EXPECT_EQ(Submit(IsoUrb(out->UrbSelectInterface.Interface.Pipes[0].PipeHandle, 4, 192, data)),
              STATUS_DEVICE_NOT_READY);
    // The refused isochronous transfer leaves the last record on the selection; it is counted by
    // its endpoint instead.
    EXPECT_EQ(m_bus->LastSuspendedRequest().Function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(Submit(urb), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(m_bus->LastSuspendedRequest().Function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    // The setup packet's wValue carries the descriptor type in its high byte and index 0 in its
    // low byte.
    EXPECT_EQ(m_bus->LastSuspendedRequest().Setup.wValue, USB_DEVICE_DESCRIPTOR_TYPE << 8);
    EXPECT_TRUE(SendPower(PowerDeviceD0)->Done);
    counters = m_bus->Counters();
    // Six refused URBs in all, the three earlier descriptor requests and the three here: one
    // selection, one isochronous transfer (on endpoint 0x01, none on 0x82) and four others.
    EXPECT_EQ(counters.SuspendedUrbs, 6u);
    EXPECT_EQ(counters.SuspendedSelections, 1u);
    EXPECT_EQ(counters.SuspendedIsochronous, 1u);
    EXPECT_EQ(counters.SuspendedOther, 4u);
    EXPECT_EQ(m_bus->SuspendedIsochronousUrbs(0x01), 1u);
    EXPECT_EQ(m_bus->SuspendedIsochronousUrbs(0x82), 0u);

    // Held at the PDO, a request changes nothing until it is let go.
    m_bus->HoldDevicePower(true);
    Sent* d2 = SendPower(PowerDeviceD2);
    EXPECT_FALSE(d2->Done);
    EXPECT_EQ(m_bus->HeldPowerRequests(), 1u);
    EXPECT_FALSE(m_bus->Suspended());
    m_bus->HoldDevicePower(false);
    EXPECT_TRUE(d2->Done);
    EXPECT_TRUE(m_bus->Suspended());
}

}  // namespace
