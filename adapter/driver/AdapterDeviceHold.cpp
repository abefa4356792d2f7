// The extension's hold on the device: the requests that go through it each keep it (a reference
// and a count) while they use it, and a stop or removal takes it away only once none is left in
// it, so that no request ever calls into a device, or a filter of it, that a stop let go.
#include "adapter/driver/Adapter.h"
#include "platform/nt/Irql.h"

IAudioHal* AdapterEnterDevice(AdapterExtension* pExtension)
{
    KIRQL irql;
    KeAcquireSpinLock(&pExtension->DeviceLock, &irql);
    IAudioHal* pHal = pExtension->Device;
    if (pHal != nullptr) {
        pHal->AddRef();
        if (pExtension->DeviceRequests++ == 0) {
            KeClearEvent(&pExtension->DeviceRequestsDone);
        }
    }
    KeReleaseSpinLock(&pExtension->DeviceLock, irql);
    return pHal;
}

VOID AdapterLeaveDevice(AdapterExtension* pExtension, IAudioHal* pHal)
{
    if (pHal == nullptr) {
        return;
    }
    // Never the last reference: the extension's goes only after the count fell to 0.
    pHal->Release();
    KIRQL irql;
    KeAcquireSpinLock(&pExtension->DeviceLock, &irql);
    if (--pExtension->DeviceRequests == 0) {
        KeSetEvent(&pExtension->DeviceRequestsDone, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&pExtension->DeviceLock, irql);
}

VOID AdapterInitializeDeviceHold(AdapterExtension* pExtension)
{
    KeInitializeSpinLock(&pExtension->DeviceLock);
    pExtension->DeviceRequests = 0;
    KeInitializeEvent(&pExtension->DeviceRequestsDone, NotificationEvent, TRUE);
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
