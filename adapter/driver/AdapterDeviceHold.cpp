// The extension's hold on the device: the requests that go through it each keep it (a reference
// and a count) while they use it, and a stop or removal takes it away only once none is left in
// it, so that no request ever calls into a device, or a filter of it, that a stop let go. A
// surprise removal, which keeps the device for its ASIO clients, closes it to the KS requests
// only and waits for those in it before the filters go.
#include "adapter/driver/Adapter.h"
#include "platform/nt/Irql.h"

namespace {

IAudioHal* EnterDevice(AdapterExtension* pExtension, bool bKs)
{
    KIRQL irql;
    KeAcquireSpinLock(&pExtension->DeviceLock, &irql);
    IAudioHal* pHal = (bKs && pExtension->KsClosed) ? nullptr : pExtension->Device;
    if (pHal != nullptr) {
        pHal->AddRef();
        if (pExtension->DeviceRequests++ == 0) {
            KeClearEvent(&pExtension->DeviceRequestsDone);
        }
        if (bKs && pExtension->KsRequests++ == 0) {
            KeClearEvent(&pExtension->KsRequestsDone);
        }
    }
    KeReleaseSpinLock(&pExtension->DeviceLock, irql);
    return pHal;
}

VOID LeaveDevice(AdapterExtension* pExtension, IAudioHal* pHal, bool bKs)
{
    if (pHal == nullptr) {
        return;
    }
    // Never the last reference: the extension's goes only after the count fell to 0.
    pHal->Release();
    KIRQL irql;
    KeAcquireSpinLock(&pExtension->DeviceLock, &irql);
    if (bKs && --pExtension->KsRequests == 0) {
        KeSetEvent(&pExtension->KsRequestsDone, IO_NO_INCREMENT, FALSE);
    }
    if (--pExtension->DeviceRequests == 0) {
        KeSetEvent(&pExtension->DeviceRequestsDone, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&pExtension->DeviceLock, irql);
}

}  // namespace

IAudioHal* AdapterEnterDevice(AdapterExtension* pExtension) { return EnterDevice(pExtension, false); }

VOID AdapterLeaveDevice(AdapterExtension* pExtension, IAudioHal* pHal) { LeaveDevice(pExtension, pHal, false); }

IAudioHal* AdapterEnterDeviceForKs(AdapterExtension* pExtension) { return EnterDevice(pExtension, true); }

VOID AdapterLeaveDeviceForKs(AdapterExtension* pExtension, IAudioHal* pHal) { LeaveDevice(pExtension, pHal, true); }

VOID AdapterInitializeDeviceHold(AdapterExtension* pExtension)
{
    KeInitializeSpinLock(&pExtension->DeviceLock);
    pExtension->DeviceRequests = 0;
    KeInitializeEvent(&pExtension->DeviceRequestsDone, NotificationEvent, TRUE);
    pExtension->KsRequests = 0;
    KeInitializeEvent(&pExtension->KsRequestsDone, NotificationEvent, TRUE);
    pExtension->KsClosed = FALSE;
}

VOID AdapterHoldDevice(AdapterExtension* pExtension, IAudioHal* pHal)
{
    PAGED_CODE();
    IAudioHal* pEarlier = AdapterTakeDevice(pExtension);
    KIRQL irql;
    KeAcquireSpinLock(&pExtension->DeviceLock, &irql);
    pExtension->Device = pHal;
    KeReleaseSpinLock(&pExtension->DeviceLock, irql);
    if (pEarlier != nullptr) {
        pEarlier->Release();
    }
}

IAudioHal* AdapterTakeDevice(AdapterExtension* pExtension)
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&pExtension->DeviceLock, &irql);
    IAudioHal* pHal = pExtension->Device;
    pExtension->Device = nullptr;
    KeReleaseSpinLock(&pExtension->DeviceLock, irql);
    // Not bounded here: each request returns on its own (an ASIO request waits at most for a USB
    // request's time-out or a bounded wake, and a stop that must wait for D0 is kept pending, not
    // waited for; a KS request waits at most for its USB requests, and a stream request is queued
    // by the port, not waited for), and none of them waits for the PnP thread.
    KeWaitForSingleObject(&pExtension->DeviceRequestsDone, Executive, KernelMode, FALSE, nullptr);
    return pHal;
}

VOID AdapterCloseDeviceToKs(AdapterExtension* pExtension)
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&pExtension->DeviceLock, &irql);
    pExtension->KsClosed = TRUE;
    KeReleaseSpinLock(&pExtension->DeviceLock, irql);
    // Not bounded, as in AdapterTakeDevice: a KS request returns on its own. The count only falls
    // from here on, whatever the ASIO requests do meanwhile. A device that left the bus fails the
    // USB requests a KS request waits for.
    KeWaitForSingleObject(&pExtension->KsRequestsDone, Executive, KernelMode, FALSE, nullptr);
}
