// The driver's own dispatch routines in front of PortCls: create, cleanup, close and device
// control on the private ASIO file name go to the device's ASIO interface, and the KS requests on
// the filters and pins go on to PortCls, each holding the device while it is in it; removal,
// surprise removal and a stop stop the device and take its wave filters away around PortCls's own
// handling, and a query-stop is refused while an ASIO client holds buffers. Everything else is
// PortCls's.
#include "adapter/driver/Adapter.h"
#include "asio/AsioInterface.h"
#include "adapter/StreamEngine.h"
#include "platform/nt/Debug.h"
#include "platform/nt/Ob.h"
#include "platform/nt/RtlString.h"

namespace {

bool IsAsioFile(PFILE_OBJECT pFileObject)
{
    return pFileObject != nullptr && RtlEqualUnicodeString(&pFileObject->FileName, &AsioFileName, TRUE);
}

// With no device held for KS requests (before a start, or from a stop, surprise removal or
// removal on) a request that would reach a filter's miniport is refused: the stop may be taking
// that miniport away. Those are a pin's create (relative to a filter's file) and a request on a
// filter's own file. A filter's create and close reach only PortCls's record of it, and a pin's
// requests and close its stream, which the miniport's teardown waits for, so that a client can
// walk a pin down and close what it holds.
bool ReachesMiniport(PIO_STACK_LOCATION pStack)
{
    PFILE_OBJECT pFileObject = pStack->FileObject;
    if (pFileObject == nullptr) {
        return false;
    }
    if (pStack->MajorFunction == IRP_MJ_CREATE) {
        return pFileObject->RelatedFileObject != nullptr;
    }
    return pStack->MajorFunction == IRP_MJ_DEVICE_CONTROL && pFileObject->RelatedFileObject == nullptr;
}

// Passes a KS request on to PortCls inside the device's hold, which the caller entered for it: a
// stop, surprise removal or removal waits for it to return before it takes the filters away.
NTSTATUS DispatchKsRequest(AdapterExtension* pExtension, IAudioHal* pHal, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                           PIO_STACK_LOCATION pStack)
{
    if (pHal == nullptr && ReachesMiniport(pStack)) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_STATE;
    }
    const NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    AdapterLeaveDeviceForKs(pExtension, pHal);
    return status;
}

IAsioDevice* QueryAsio(IAudioHal* pHal)
{
    if (pHal == nullptr) {
        return nullptr;
    }
    PVOID pRaw = nullptr;
    if (!NT_SUCCESS(pHal->QueryInterface(AsioPrivateIid, &pRaw))) {
        return nullptr;
    }
    return static_cast<IAsioDevice*>(pRaw);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool bCreate)
{
    AdapterExtension* pExtension = GetAdapterExtension(DeviceObject);
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    if (pExtension == nullptr || pStack == nullptr) {
        return PcDispatchIrp(DeviceObject, Irp);
    }
    // The device this request uses stays until it is done with it: a stop waits for it.
    const bool bKs = !IsAsioFile(pStack->FileObject);
    IAudioHal* pHal = bKs ? AdapterEnterDeviceForKs(pExtension) : AdapterEnterDevice(pExtension);
    if (pHal != nullptr) {
        // An open wakes an idle device.
        pHal->OnPnpIrp(Irp);
    }
    if (bKs) {
        return DispatchKsRequest(pExtension, pHal, DeviceObject, Irp, pStack);
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    IAsioDevice* pAsio = QueryAsio(pHal);
    if (pAsio != nullptr) {
        status = bCreate ? pAsio->AsioOpenClient(pStack->FileObject) : pAsio->AsioCloseClient(pStack->FileObject);
        if (!NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        pAsio->Release();
    }
    AdapterLeaveDevice(pExtension, pHal);
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Takes every endpoint's wave filter away; the first failure ends the walk and is returned.
NTSTATUS UnregisterWaveFilters(IAudioHal* pHal, PDEVICE_OBJECT DeviceObject, PUNKNOWN pDevice, PULONG pulFailed)
{
    const ULONG ulCount = pHal->GetEndpointCount();
    for (ULONG i = 0; i < ulCount; ++i) {
        StreamEngine* pEndpoint = nullptr;
        NTSTATUS status = pHal->GetEndpoint(i, &pEndpoint);
        if (NT_SUCCESS(status)) {
            status = pEndpoint->UnregisterWave(DeviceObject, nullptr, pDevice);
        }
        if (!NT_SUCCESS(status)) {
            *pulFailed = i;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Stops the device and takes its wave filters away. Removal stops the device in any case and
// prints a failure; surprise removal does both only for a device that answers IUnknown.
void StopDevice(IAudioHal* pHal, PDEVICE_OBJECT DeviceObject, bool bRemoval)
{
    if (bRemoval) {
        pHal->Stop();
    }
    PVOID pRaw = nullptr;
    if (!NT_SUCCESS(pHal->QueryInterface(IID_IUnknown, &pRaw))) {
        return;
    }
    auto* pDevice = static_cast<PUNKNOWN>(pRaw);
    if (!bRemoval) {
        pHal->Stop();
    }
    ULONG ulFailed = 0;
    if (!NT_SUCCESS(UnregisterWaveFilters(pHal, DeviceObject, pDevice, &ulFailed)) && bRemoval) {
        DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", ulFailed);
    }
    pDevice->Release();
}

void DisableInterface(BOOLEAN* pbEnabled, PUNICODE_STRING pLink)
{
    if (*pbEnabled) {
        IoSetDeviceInterfaceState(pLink, FALSE);
        *pbEnabled = FALSE;
    }
}

void FreeInterface(BOOLEAN* pbRegistered, PUNICODE_STRING pLink)
{
    if (*pbRegistered) {
        RtlFreeUnicodeString(pLink);
        *pbRegistered = FALSE;
    }
}

NTSTATUS RemoveDevice(AdapterExtension* pExtension, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DisableInterface(&pExtension->AsioInterfaceEnabled, &pExtension->AsioSymbolicLink);
    FreeInterface(&pExtension->AsioInterfaceRegistered, &pExtension->AsioSymbolicLink);
    DisableInterface(&pExtension->EnumInterfaceEnabled, &pExtension->EnumSymbolicLink);
    FreeInterface(&pExtension->EnumInterfaceRegistered, &pExtension->EnumSymbolicLink);
    // No request finds the device from here on; those still in it return first.
    IAudioHal* pHal = AdapterTakeDevice(pExtension);
    if (pHal != nullptr) {
        StopDevice(pHal, DeviceObject, true);
    }
    // PortCls deletes the device object; the PnP manager's reference keeps the extension readable.
    const NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        if (pHal != nullptr) {
            AdapterHoldDevice(pExtension, pHal);
        }
        return status;
    }
    if (pExtension->LowerDevice != nullptr) {
        ObDereferenceObject(pExtension->LowerDevice);
        pExtension->LowerDevice = nullptr;
    }
    if (pHal != nullptr) {
        pHal->Release();
    }
    return status;
}

// The query before a stop. The stop lets the device go, and with it the ASIO owner's buffers,
// whose views in the owner's process only that process can take out (at its cleanup or its end):
// while a client holds buffers the query is refused, and the PnP manager cancels the stop.
// Otherwise no client creates buffers until the stop is cancelled or done. PortCls then refuses
// it likewise while a pin is open on a filter (the miniport's teardown at the stop would wait for
// the pin's stream), and makes no pin after it: a stop never waits for a client's files.
NTSTATUS QueryStop(AdapterExtension* pExtension, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status = STATUS_SUCCESS;
    IAsioDevice* pAsio = QueryAsio(pExtension->Device);
    if (pAsio != nullptr) {
        status = pAsio->AsioQueryDeviceStop();
        pAsio->Release();
    }
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS CancelStop(AdapterExtension* pExtension, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IAsioDevice* pAsio = QueryAsio(pExtension->Device);
    if (pAsio != nullptr) {
        pAsio->AsioCancelDeviceStop();
        pAsio->Release();
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

// A stop, which a resource rebalance sends before it starts the device again: the private
// interfaces are disabled (they stay registered), the device is taken out of the requests' reach
// (those still in it return first), it stops and its wave filters go, PortCls takes down the rest
// of what the start registered, and the device is let go, so that the next start builds it
// afresh and restores the stored control values to it. Open filter handles stay open (no pin is
// open: the query saw to it), but the new device does not know their files: their requests are
// refused (STATUS_INVALID_DEVICE_STATE) until the client opens the filter again.
NTSTATUS StopForRestart(AdapterExtension* pExtension, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DisableInterface(&pExtension->AsioInterfaceEnabled, &pExtension->AsioSymbolicLink);
    DisableInterface(&pExtension->EnumInterfaceEnabled, &pExtension->EnumSymbolicLink);
    IAudioHal* pHal = AdapterTakeDevice(pExtension);
    if (pHal != nullptr) {
        StopDevice(pHal, DeviceObject, false);
    }
    const NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    if (pHal != nullptr) {
        if (NT_SUCCESS(status)) {
            pHal->Release();
        } else {
            AdapterHoldDevice(pExtension, pHal);
        }
    }
    return status;
}

// The device stays held: its ASIO clients' requests (a stop, a close) still reach it until they
// have all closed and the removal comes. The KS requests no longer find it, as after a stop: one
// on its way into a filter returns first, then the filters go.
NTSTATUS SurpriseRemoveDevice(AdapterExtension* pExtension, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AdapterCloseDeviceToKs(pExtension);
    if (pExtension->Device != nullptr) {
        StopDevice(pExtension->Device, DeviceObject, false);
    }
    const NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    // The link strings stay until removal.
    DisableInterface(&pExtension->AsioInterfaceEnabled, &pExtension->AsioSymbolicLink);
    DisableInterface(&pExtension->EnumInterfaceEnabled, &pExtension->EnumSymbolicLink);
    return status;
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return DispatchCreateClose(DeviceObject, Irp, true); }

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return DispatchCreateClose(DeviceObject, Irp, false); }

NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AdapterExtension* pExtension = GetAdapterExtension(DeviceObject);
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    if (pExtension == nullptr || pStack == nullptr || !IsAsioFile(pStack->FileObject)) {
        return PcDispatchIrp(DeviceObject, Irp);
    }
    // Runs in the process that closed the last handle: what the client mapped there goes now,
    // as the close may come later and on another thread. A cleanup does not fail.
    IAudioHal* pHal = AdapterEnterDevice(pExtension);
    IAsioDevice* pAsio = QueryAsio(pHal);
    if (pAsio != nullptr) {
        pAsio->AsioCleanupClient(pStack->FileObject);
        pAsio->Release();
    }
    AdapterLeaveDevice(pExtension, pHal);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AdapterExtension* pExtension = GetAdapterExtension(DeviceObject);
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    if (pExtension == nullptr || pStack == nullptr) {
        return PcDispatchIrp(DeviceObject, Irp);
    }
    const bool bKs = !IsAsioFile(pStack->FileObject);
    IAudioHal* pHal = bKs ? AdapterEnterDeviceForKs(pExtension) : AdapterEnterDevice(pExtension);
    if (pHal != nullptr) {
        pHal->OnPnpIrp(Irp);
    }
    if (bKs) {
        return DispatchKsRequest(pExtension, pHal, DeviceObject, Irp, pStack);
    }
    Irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    IAsioDevice* pAsio = QueryAsio(pHal);
    if (pAsio != nullptr) {
        status = AsioDispatchControl(pAsio, Irp);
        pAsio->Release();
    }
    AdapterLeaveDevice(pExtension, pHal);
    if (status == STATUS_PENDING) {
        // The ASIO interface keeps the request and completes it later.
        return status;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AdapterExtension* pExtension = GetAdapterExtension(DeviceObject);
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    if (pExtension == nullptr || pStack == nullptr) {
        return PcDispatchIrp(DeviceObject, Irp);
    }
    const UCHAR minor = pStack->MinorFunction;
    if (minor != IRP_MN_START_DEVICE && pExtension->Device != nullptr) {
        pExtension->Device->OnPnpIrp(Irp);
    }
    switch (minor) {
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(pExtension, DeviceObject, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemoveDevice(pExtension, DeviceObject, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        return QueryStop(pExtension, DeviceObject, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return CancelStop(pExtension, DeviceObject, Irp);
    case IRP_MN_STOP_DEVICE:
        return StopForRestart(pExtension, DeviceObject, Irp);
    default:
        return PcDispatchIrp(DeviceObject, Irp);
    }
}
