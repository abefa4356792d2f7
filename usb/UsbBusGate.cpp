// The gate of the function's requests to the bus. A power change does not check for work in
// flight, it fences it: a request goes out only in a steady D0 and is counted while it runs; a
// power-down first closes the gate, then waits for what it admitted, so that the bus never
// suspends the port under a selection, a start, a hand-back or a control's request; what comes
// outside D0 is refused, held for D0, or (a control's change) kept for the D0 restore; and once
// the device is removed or stopped nothing waits for a D0 that will not come. Every decision is
// taken under the gate's lock, on the state it reads there.
#include "platform/io/Io.h"
#include "platform/nt/Thread.h"
#include "usb/UsbAudioDevice.h"

namespace {

// How an entry stands in the gate (BusGateEntry::Place).
constexpr ULONG ENTRY_OUTSIDE = 0;   // not admitted (refused, or ended)
constexpr ULONG ENTRY_ADMITTED = 1;  // admitted: counted until it leaves
constexpr ULONG ENTRY_KEPT = 2;      // a control's change outside D0: the D0 restore waits for it

}  // namespace

void UsbAudioDevice::InitBusGate()
{
    KeInitializeSpinLock(&m_BusGateLock);
    // A device object is made in D0: the gate is open.
    m_lBusGateState = BUS_GATE_OPEN;
    m_BusGateEndStatus = STATUS_SUCCESS;
    m_lBusGateAdmitted = 0;
    m_lBusGateInside = 0;
    m_lBusGateKept = 0;
    m_bBusGateRestoring = FALSE;
    m_pBusGateEntries = nullptr;
    m_pBusGatePowerThread = nullptr;
    KeInitializeEvent(&m_BusGateNotClosed, NotificationEvent, TRUE);
    KeInitializeEvent(&m_BusGateEnded, NotificationEvent, FALSE);
    KeInitializeEvent(&m_BusGateDrained, NotificationEvent, TRUE);
    KeInitializeEvent(&m_BusGateEmpty, NotificationEvent, TRUE);
    KeInitializeEvent(&m_BusGateNoneKept, NotificationEvent, TRUE);
    KeInitializeEvent(&m_BusGateNotRestoring, NotificationEvent, TRUE);
}

BusGateEntry* UsbAudioDevice::FindBusGateEntry(PKTHREAD pThread) const
{
    for (BusGateEntry* pEntry = m_pBusGateEntries; pEntry != nullptr; pEntry = pEntry->Next) {
        if (pEntry->Thread == pThread) {
            return pEntry;
        }
    }
    return nullptr;
}

void UsbAudioDevice::PlaceBusGateEntry(BusGateEntry* pEntry, ULONG ulPlace, BOOLEAN bSteady)
{
    pEntry->Place = ulPlace;
    pEntry->Steady = bSteady;
    if (ulPlace == ENTRY_ADMITTED) {
        if (++m_lBusGateAdmitted == 1) {
            KeClearEvent(&m_BusGateDrained);
        }
    } else if (++m_lBusGateKept == 1) {
        KeClearEvent(&m_BusGateNoneKept);
    }
    pEntry->Next = m_pBusGateEntries;
    m_pBusGateEntries = pEntry;
}

NTSTATUS UsbAudioDevice::EnterBusGate(ULONG ulMode, BusGateEntry* pEntry)
{
    PKTHREAD pThread = KeGetCurrentThread();
    pEntry->Thread = pThread;
    pEntry->Next = nullptr;
    pEntry->Place = ENTRY_OUTSIDE;
    pEntry->Steady = FALSE;
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_BusGateLock, &irql);
        if (++m_lBusGateInside == 1) {
            KeClearEvent(&m_BusGateEmpty);
        }
        KeReleaseSpinLock(&m_BusGateLock, irql);
    }
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&m_BusGateLock, &irql);
        const LONG lState = m_lBusGateState;
        // A thread inside already: an admitted one's requests are its own (a power-down waits for
        // them, a removal lets them run out); one whose change is kept outside D0 sends nothing,
        // and is never held: the D0 restore waits for it.
        const BusGateEntry* pOuter = FindBusGateEntry(pThread);
        if (pOuter != nullptr && pOuter->Place == ENTRY_ADMITTED) {
            PlaceBusGateEntry(pEntry, ENTRY_ADMITTED, pOuter->Steady);
            KeReleaseSpinLock(&m_BusGateLock, irql);
            return STATUS_SUCCESS;
        }
        if (lState == BUS_GATE_ENDED) {
            const NTSTATUS status = m_BusGateEndStatus;
            KeReleaseSpinLock(&m_BusGateLock, irql);
            return status;
        }
        if (pOuter != nullptr) {
            if (ulMode == BUS_GATE_KEEP) {
                PlaceBusGateEntry(pEntry, ENTRY_KEPT, FALSE);
            }
            KeReleaseSpinLock(&m_BusGateLock, irql);
            return STATUS_POWER_STATE_INVALID;
        }
        const bool bPowerPath = m_pBusGatePowerThread != nullptr && m_pBusGatePowerThread == pThread;
        if (lState == BUS_GATE_OPEN || bPowerPath) {
            // The power path's own requests (the power-down's before the port is suspended, the
            // D0 restore's before the gate opens) go out, but start nothing that would run into
            // a suspension.
            PlaceBusGateEntry(pEntry, ENTRY_ADMITTED, lState == BUS_GATE_OPEN ? TRUE : FALSE);
            KeReleaseSpinLock(&m_BusGateLock, irql);
            return STATUS_SUCCESS;
        }
        if (ulMode == BUS_GATE_KEEP && !m_bBusGateRestoring) {
            // Kept: the caller stores the value, which the next D0 restore reads only after it.
            PlaceBusGateEntry(pEntry, ENTRY_KEPT, FALSE);
            KeReleaseSpinLock(&m_BusGateLock, irql);
            return STATUS_POWER_STATE_INVALID;
        }
        KeReleaseSpinLock(&m_BusGateLock, irql);
        if (ulMode == BUS_GATE_REFUSE) {
            return STATUS_POWER_STATE_INVALID;
        }
        // Held: for D0, which the next power-up brings; a change during the D0 restore until the
        // restore is over (it may have written that control already). A removal or a stop ends
        // either wait.
        PKEVENT pEvent = ulMode == BUS_GATE_KEEP ? &m_BusGateNotRestoring : &m_BusGateNotClosed;
        KeWaitForSingleObject(pEvent, Executive, KernelMode, FALSE, nullptr);
    }
}

VOID UsbAudioDevice::LeaveBusGate(BusGateEntry* pEntry)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    if (pEntry->Place != ENTRY_OUTSIDE) {
        for (BusGateEntry** ppLink = &m_pBusGateEntries; *ppLink != nullptr; ppLink = &(*ppLink)->Next) {
            if (*ppLink == pEntry) {
                *ppLink = pEntry->Next;
                break;
            }
        }
        if (pEntry->Place == ENTRY_ADMITTED) {
            if (m_lBusGateAdmitted > 0 && --m_lBusGateAdmitted == 0) {
                KeSetEvent(&m_BusGateDrained, IO_NO_INCREMENT, FALSE);
            }
        } else if (m_lBusGateKept > 0 && --m_lBusGateKept == 0) {
            KeSetEvent(&m_BusGateNoneKept, IO_NO_INCREMENT, FALSE);
        }
        pEntry->Place = ENTRY_OUTSIDE;
    }
    if (m_lBusGateInside > 0 && --m_lBusGateInside == 0) {
        KeSetEvent(&m_BusGateEmpty, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_BusGateLock, irql);
}

void UsbAudioDevice::RunDownBusGate()
{
    PAGED_CODE();
    EndBusGate(STATUS_DEVICE_NOT_CONNECTED);
    // Those held for D0 leave at once; the others run to their end, each bounded.
    KeWaitForSingleObject(&m_BusGateEmpty, Executive, KernelMode, FALSE, nullptr);
}

VOID UsbAudioDevice::GetBusGateEvents(PKEVENT* ppNotClosed, PKEVENT* ppEnded)
{
    if (ppNotClosed != nullptr) {
        *ppNotClosed = &m_BusGateNotClosed;
    }
    if (ppEnded != nullptr) {
        *ppEnded = &m_BusGateEnded;
    }
}

void UsbAudioDevice::CloseBusGate()
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    if (m_lBusGateState == BUS_GATE_OPEN) {
        __atomic_store_n(&m_lBusGateState, BUS_GATE_CLOSED, __ATOMIC_SEQ_CST);
        KeClearEvent(&m_BusGateNotClosed);
    }
    m_pBusGatePowerThread = KeGetCurrentThread();
    KeReleaseSpinLock(&m_BusGateLock, irql);
    // Every admitted request is a bounded one (the bus times out each of its requests, and a
    // recovery's delay is 100 ms); none of them takes a lock the power-down holds here (the ASIO
    // lock: its requests hold it themselves and so are never in flight now).
    KeWaitForSingleObject(&m_BusGateDrained, Executive, KernelMode, FALSE, nullptr);
}

void UsbAudioDevice::BeginBusGateRestore()
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    if (m_lBusGateState == BUS_GATE_CLOSED) {
        // A control's change from here on waits for the restore's end, and goes out after it.
        m_bBusGateRestoring = TRUE;
        KeClearEvent(&m_BusGateNotRestoring);
    }
    m_pBusGatePowerThread = KeGetCurrentThread();
    KeReleaseSpinLock(&m_BusGateLock, irql);
    // The changes kept outside D0 before it are stored before the restore reads them. Each is a
    // store of a value (and a registry write) that takes none of the power path's locks.
    KeWaitForSingleObject(&m_BusGateNoneKept, Executive, KernelMode, FALSE, nullptr);
}

void UsbAudioDevice::ForgetBusGatePowerThread()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    m_pBusGatePowerThread = nullptr;
    KeReleaseSpinLock(&m_BusGateLock, irql);
}

void UsbAudioDevice::OpenBusGate()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    m_pBusGatePowerThread = nullptr;
    if (m_lBusGateState == BUS_GATE_CLOSED) {
        __atomic_store_n(&m_lBusGateState, BUS_GATE_OPEN, __ATOMIC_SEQ_CST);
        KeSetEvent(&m_BusGateNotClosed, IO_NO_INCREMENT, FALSE);
    }
    m_bBusGateRestoring = FALSE;
    KeSetEvent(&m_BusGateNotRestoring, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_BusGateLock, irql);
}

NTSTATUS UsbAudioDevice::BusGateEndStatus()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    const NTSTATUS status = m_lBusGateState == BUS_GATE_ENDED ? m_BusGateEndStatus : STATUS_SUCCESS;
    KeReleaseSpinLock(&m_BusGateLock, irql);
    return status;
}

bool UsbAudioDevice::BusGateOpen()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    const bool bOpen = m_lBusGateState == BUS_GATE_OPEN;
    KeReleaseSpinLock(&m_BusGateLock, irql);
    return bOpen;
}

void UsbAudioDevice::EndBusGate(NTSTATUS status)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    if (m_lBusGateState != BUS_GATE_ENDED) {
        m_BusGateEndStatus = status;
        __atomic_store_n(&m_lBusGateState, BUS_GATE_ENDED, __ATOMIC_SEQ_CST);
        KeSetEvent(&m_BusGateNotClosed, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&m_BusGateEnded, IO_NO_INCREMENT, FALSE);
    }
    m_bBusGateRestoring = FALSE;
    KeSetEvent(&m_BusGateNotRestoring, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_BusGateLock, irql);
}

bool UsbAudioDevice::EndsDevice(PIRP pIrp, NTSTATUS* pStatus)
{
    if (pIrp == nullptr) {
        return false;
    }
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(pIrp);
    if (pStack == nullptr || pStack->MajorFunction != IRP_MJ_PNP) {
        return false;
    }
    switch (pStack->MinorFunction) {
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        *pStatus = STATUS_DEVICE_NOT_CONNECTED;
        return true;
    case IRP_MN_STOP_DEVICE:
        // The stop lets this object go; the next start builds another, in D0.
        *pStatus = STATUS_INVALID_DEVICE_STATE;
        return true;
    default:
        return false;
    }
}
