// The hub's side of device power on the stand-in's bus: the PDO's power requests suspend and
// resume the port (its start resumes it too), a suspended port refuses transfers, and the held
// idle request ends when the PDO returns to D0 or leaves. Test hooks hold the hub's callback or
// the PDO's power requests so that races are placed rather than hoped for. Locking as in
// UsbBus.cpp.
#include "platform/usb/UsbBus.h"

#include <algorithm>

#include "platform/nt/Irql.h"
#include "platform/nt/Sync.h"
#include "platform/io/IoHost.h"
#include "platform/usb/UsbBusInternal.h"

namespace platform::usb {

using detail::BusOf;

// Only device-power SET_POWER requests reach SetPdoPower, and while HoldDevicePower(true) is in
// effect they are marked pending and parked instead. Every other power IRP completes here:
// SET_POWER for system power and QUERY_POWER succeed, and the rest keep the status they arrived
// with.
NTSTATUS UsbBus::DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    UsbBus* bus = BusOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        {
            // Testing m_holdPower and appending under one lock means a request either joins
            // m_heldPower before HoldDevicePower(false) swaps the list out, or it sees the hold
            // already lifted. It is never parked after the replay.
            std::lock_guard<std::mutex> guard(bus->m_lock);
            if (bus->m_holdPower) {
                IoMarkIrpPending(irp);
                bus->m_heldPower.push_back(irp);
                return STATUS_PENDING;
            }
        }
        // SetPdoPower completes the IRP itself, so the dispatch result is success and not pending.
        bus->SetPdoPower(irp);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Used for fresh requests and for replayed held ones alike. The new D-state is applied before the
// IRP completes, so whoever sent it finds the port already suspended or resumed.
void UsbBus::SetPdoPower(PIRP irp)
{
    SetDevicePower(IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState);
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void UsbBus::SetDevicePower(DEVICE_POWER_STATE state)
{
    // Suspend and resume are edges, not states. D0 to D2 suspends. D2 to D3 changes m_pdoPower but
    // sets neither flag, so the counters and the model are left alone. D3 to D0 resumes.
    bool suspend = false;
    bool resume = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const bool wasSuspended = m_suspended;
        m_pdoPower = state;
        m_suspended = state != PowerDeviceD0;
        suspend = m_suspended && !wasSuspended;
        resume = !m_suspended && wasSuspended;
        if (suspend) {
            m_counters.Suspends++;
        }
        if (resume) {
            m_counters.Resumes++;
        }
    }
    // The lock is released first: CompleteIdleRequests takes m_lock itself, and a std::mutex held
    // twice by the same thread deadlocks.
    POWER_STATE s;
    s.DeviceState = state;
    PoSetPowerState(m_pdo, DevicePowerState, s);
    if (suspend || resume) {
        m_model->PortSuspended(suspend);
    }
    if (resume) {
        // The device is awake: the hub's idle request has done its work.
        CompleteIdleRequests(STATUS_SUCCESS);
    }
}

// An idle entry is taken only when clearing its cancel routine returns the old one. If it returns
// null, CancelRoutine already owns the IRP and will remove and complete it. The IRPs complete
// after the lock is released because Complete, with no URB, calls DeferIdleCompletion, which locks
// m_lock.
void UsbBus::CompleteIdleRequests(NTSTATUS status)
{
    std::vector<PIRP> done;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->Kind == Work::Idle && IoSetCancelRoutine(it->Irp, nullptr) != nullptr) {
                done.push_back(it->Irp);
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PIRP irp : done) {
        // With a null URB, Complete first offers the IRP to DeferIdleCompletion, so an idle
        // request whose callback is still running is only recorded here.
        Complete(irp, nullptr, USBD_STATUS_SUCCESS, status, 0);
    }
}

// Only the IRP whose idle callback is in progress (m_idleCallbackIrp) is deferred; a null IRP
// never matches. The status is kept so that the completion can happen once the callback returns.
bool UsbBus::DeferIdleCompletion(PIRP irp, NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (irp == nullptr || irp != m_idleCallbackIrp) {
        return false;
    }
    m_idleDeferred = true;
    m_idleDeferredStatus = status;
    return true;
}

// Returns false while the port is awake, so the caller goes on. Otherwise it counts the URB by
// kind, records the last non-isochronous refusal, and completes the IRP with
// USBD_STATUS_DEV_NOT_RESPONDING and STATUS_DEVICE_NOT_READY. After a true result the caller must
// not touch the IRP again.
bool UsbBus::RefuseOnSuspendedPort(PIRP irp, PURB urb)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_suspended) {
            return false;
        }
        m_counters.SuspendedUrbs++;
        const USHORT function = urb->UrbHeader.Function;
        if (function == URB_FUNCTION_SELECT_CONFIGURATION || function == URB_FUNCTION_SELECT_INTERFACE) {
            m_counters.SuspendedSelections++;
        } else if (function == URB_FUNCTION_ISOCH_TRANSFER) {
            m_counters.SuspendedIsochronous++;
            const Pipe* pipe = FindPipe(urb->UrbIsochronousTransfer.PipeHandle);
            // A handle with no pipe is counted under endpoint 0xFF.
            m_suspendedIsochronous[pipe != nullptr ? pipe->EndpointAddress : UCHAR{0xFF}]++;
        } else {
            m_counters.SuspendedOther++;
        }
        // Isochronous refusals are counted per endpoint only, so a stream of them does not
        // overwrite the last other refused request.
        if (function != URB_FUNCTION_ISOCH_TRANSFER) {
            UsbRefusedUrb& refused = m_lastSuspendedRequest;
            // Cleared first so that fields left by an earlier refusal of another kind do not show.
            refused = {};
            refused.Time = platform::ClockNow();
            refused.Function = function;
            if (function == URB_FUNCTION_SELECT_INTERFACE) {
                refused.Interface = urb->UrbSelectInterface.Interface.InterfaceNumber;
                refused.AlternateSetting = urb->UrbSelectInterface.Interface.AlternateSetting;
            } else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || function == URB_FUNCTION_ABORT_PIPE ||
                       function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
                const Pipe* pipe = FindPipe(function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                                                ? urb->UrbBulkOrInterruptTransfer.PipeHandle
                                                : urb->UrbPipeRequest.PipeHandle);
                refused.Endpoint = pipe != nullptr ? pipe->EndpointAddress : UCHAR{0xFF};
            } else if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || function == URB_FUNCTION_CONTROL_TRANSFER ||
                       detail::IsVendorOrClass(function)) {
                refused.Setup = detail::SetupOf(urb);
            }
        }
    }
    // Completion comes after the lock is released, since completion routines that
    // IoCompleteRequest runs may submit again, and SubmitUrb takes m_lock.
    Complete(irp, urb, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_NOT_READY, 0);
    return true;
}

bool UsbBus::Suspended()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_suspended;
}

DEVICE_POWER_STATE UsbBus::PdoPowerState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pdoPower;
}

void UsbBus::SetIdleCallbackDelay(ULONG delayMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_idleDelayMs = delayMs;
}

// Clearing m_idleGate makes whatever waits on it block; setting it lets waiters through. Together
// with IdleCallbackWaiting, this lets a test place a race at a known point.
void UsbBus::HoldIdleCallback(bool hold)
{
    if (hold) {
        KeClearEvent(&m_idleGate);
    } else {
        KeSetEvent(&m_idleGate, IO_NO_INCREMENT, FALSE);
    }
}

bool UsbBus::IdleCallbackWaiting()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_idleWaiting;
}

void UsbBus::HoldDevicePower(bool hold)
{
    // Releasing swaps the parked requests out under the lock and replays them outside it, in
    // arrival order, each through SetPdoPower. Calling with true again while already holding keeps
    // the list.
    std::vector<PIRP> held;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holdPower = hold;
        if (!hold) {
            held.swap(m_heldPower);
        }
    }
    for (PIRP irp : held) {
        SetPdoPower(irp);
    }
}

size_t UsbBus::HeldPowerRequests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heldPower.size();
}

}  // namespace platform::usb
