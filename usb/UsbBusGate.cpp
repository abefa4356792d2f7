// The gate of the streaming endpoints' own requests to the bus. A power change does not check
// for work in flight, it fences it: a request goes out only in a steady D0 and is counted while
// it runs; a power-down first closes the gate, then waits for what it admitted, so that the bus
// never suspends the port under a selection, a start or a hand-back; what comes outside D0 is
// held for D0 (or left for it by the endpoint's worker); and once the device is removed or
// stopped nothing waits for a D0 that will not come.
#include "platform/io/Io.h"
#include "platform/nt/Thread.h"
#include "usb/UsbAudioDevice.h"

void UsbAudioDevice::InitBusGate()
{
    KeInitializeSpinLock(&m_BusGateLock);
    // A device object is made in D0: the gate is open.
    m_lBusGateState = BUS_GATE_OPEN;
    m_BusGateEndStatus = STATUS_SUCCESS;
    m_lBusGateAdmitted = 0;
    m_lBusGateInside = 0;
    m_pBusGatePowerThread = nullptr;
    KeInitializeEvent(&m_BusGateNotClosed, NotificationEvent, TRUE);
    KeInitializeEvent(&m_BusGateEnded, NotificationEvent, FALSE);
    KeInitializeEvent(&m_BusGateDrained, NotificationEvent, TRUE);
    KeInitializeEvent(&m_BusGateEmpty, NotificationEvent, TRUE);
}

NTSTATUS UsbAudioDevice::EnterBusGate(BOOLEAN bWaitForD0, PBOOLEAN pbSteady)
{
    if (pbSteady != nullptr) {
        *pbSteady = FALSE;
    }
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
        const bool bPowerPath = m_pBusGatePowerThread != nullptr && m_pBusGatePowerThread == KeGetCurrentThread();
        if (lState == BUS_GATE_ENDED) {
            const NTSTATUS status = m_BusGateEndStatus;
            KeReleaseSpinLock(&m_BusGateLock, irql);
            return status;
        }
        if (lState == BUS_GATE_OPEN || bPowerPath) {
            if (++m_lBusGateAdmitted == 1) {
                KeClearEvent(&m_BusGateDrained);
            }
            KeReleaseSpinLock(&m_BusGateLock, irql);
            // The power-down's own requests go out before the port is suspended, but start
            // nothing that would run into it.
            if (pbSteady != nullptr) {
                *pbSteady = lState == BUS_GATE_OPEN ? TRUE : FALSE;
            }
            return STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&m_BusGateLock, irql);
        if (!bWaitForD0) {
            return STATUS_POWER_STATE_INVALID;
        }
        // Held for D0, which the next power-up brings; a removal or a stop ends the wait as well.
        KeWaitForSingleObject(&m_BusGateNotClosed, Executive, KernelMode, FALSE, nullptr);
    }
}

VOID UsbAudioDevice::LeaveBusGate(BOOLEAN bAdmitted)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_BusGateLock, &irql);
    if (bAdmitted && m_lBusGateAdmitted > 0 && --m_lBusGateAdmitted == 0) {
        KeSetEvent(&m_BusGateDrained, IO_NO_INCREMENT, FALSE);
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
    KeReleaseSpinLock(&m_BusGateLock, irql);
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
