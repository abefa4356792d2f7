/*
 * Implements the USB device object under the audio adapter. It creates one USB audio function of a
 * chosen variant, aggregates it, and forwards the IAudioHal calls to it, answering
 * STATUS_UNSUCCESSFUL or 0 until a function is bound. It also sends the function's URBs and the
 * hub port requests to the lower device. A synchronous URB first passes the bus gate in
 * SubmitUrbSync, then SendUrbSync builds an IRP, waits for it and cancels it on timeout. Presence
 * is an atomic flag that SendUrbSync, CheckPort and CyclePort clear when the device drops off. The
 * destructor first runs the gate down and tears down ASIO, then stops the idle cycle and frees the
 * function, descriptors and bus interface in a fixed order.
 */
#include "usb/UsbAudioDevice.h"
#include "usb/Uac1FunctionV3.h"

#include <cstring>
#include <new>

#include "platform/io/Io.h"
#include "platform/nt/Pool.h"
#include "platform/nt/RtlString.h"
#include "platform/nt/Sync.h"
#include "platform/nt/Time.h"
#include "platform/registry/DeviceRegistry.h"
#include "platform/registry/Registry.h"
#include "usb/SettingsFile.h"
#include "usb/Uac1Function.h"
#include "usb/Uac1FunctionVariants.h"
#include "usb/Uac2Function.h"
#include "adapter/SettingsStore.h"

// Published USB-audio identifier schemes of KSCOMPONENTID: a fixed GUID whose first word is
// offset by the vendor or product id.
namespace {

constexpr GUID USBAUDIO_MID_BASE = {0x4E1CECD2, 0x1679, 0x463B, {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA}};
constexpr GUID USBAUDIO_PID_BASE = {0xABCC5A5E, 0xC263, 0x463B, {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA}};
KVX_DEFINE_GUID(KSCOMPONENTID_USBAUDIO, "{8F1275F0-26E9-4264-BA4D-39FFF01D94AA}");

// Negative means a relative wait for KeDelayExecutionThread in 100 ns units: 1,000,000 × 100 ns =
// 100 ms.
constexpr LONGLONG PORT_RETRY_DELAY = -1000000LL;  // 100 ms
}  // namespace

NTSTATUS NewUsbAudioFunction(UsbFunctionVariant variant, PUNKNOWN* ppFunction, PUNKNOWN pOuterUnknown,
                             USHORT idVendor, USHORT idProduct)
{
    PAGED_CODE();
    if (ppFunction == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppFunction = nullptr;
    // *ppFunction is already null here, so None or any value outside the cases returns
    // STATUS_NOT_IMPLEMENTED with nothing to release.
    switch (variant) {
    case UsbFunctionVariant::Uac1:
        return Uac1Function::Create(ppFunction, pOuterUnknown, idVendor, idProduct);
    case UsbFunctionVariant::Uac2:
        return Uac2Function::Create(ppFunction, pOuterUnknown, idVendor, idProduct);
    case UsbFunctionVariant::V3:
        return Uac1FunctionV3::Create(ppFunction, pOuterUnknown, idVendor, idProduct);
    case UsbFunctionVariant::V4:
        return Uac1FunctionV4::Create(ppFunction, pOuterUnknown, idVendor, idProduct);
    case UsbFunctionVariant::V5:
        return Uac1FunctionV5::Create(ppFunction, pOuterUnknown, idVendor, idProduct);
    case UsbFunctionVariant::V6:
        return Uac1FunctionV6::Create(ppFunction, pOuterUnknown, idVendor, idProduct);
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

// ---- object ----

NTSTATUS UsbAudioDevice::Create(IAudioHal** ppAudioHal)
{
    PAGED_CODE();
    if (ppAudioHal == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppAudioHal = nullptr;
    auto* device = new (NonPagedPoolNx, USB_AUDIO_DEVICE_TAG) UsbAudioDevice();
    // A null result from the pool-tagged new becomes STATUS_INSUFFICIENT_RESOURCES, and
    // *ppAudioHal stays null.
    if (device == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The one reference handed to the caller; the caller's last Release ends the object.
    device->AddRef();
    *ppAudioHal = static_cast<IAudioHal*>(device);
    return STATUS_SUCCESS;
}

UsbAudioDevice::UsbAudioDevice() : AudioHal(nullptr)
{
    // The gate is set up before any request can reach it. The timer resolution taken here is
    // released as the destructor's last step.
    InitBusGate();
    HoldTimerResolution();
}

UsbAudioDevice::~UsbAudioDevice()
{
    PAGED_CODE();
    // No endpoint operation is inside or comes once the endpoints start to go.
    RunDownBusGate();
    // The ASIO clients, their buffers and endpoint registrations go while the endpoints exist.
    AsioTeardown();
    // m_bIdleStateReady is set only once Init has initialised the idle lock, timer, DPC and
    // events, so a device whose Init never got that far skips both idle steps.
    if (m_bIdleStateReady) {
        StopIdleRequests();
    }
    if (m_pObjects != nullptr) {
        // Each object popped from the list is released once, then the list storage itself is freed
        // with the tag it was allocated with.
        while (PUNKNOWN pObject = m_pObjects->PopHead<IUnknown>()) {
            pObject->Release();
        }
        ExFreePoolWithTag(m_pObjects, USB_DEVICE_BUFFER_TAG);
        m_pObjects = nullptr;
    }
    if (m_pFunction != nullptr) {
        // The three interface pointers into the function are cleared first, so nothing reads them
        // while the function goes; only m_pFunction is released.
        m_pFunctionAudioHal = nullptr;
        m_pFunctionPower = nullptr;
        m_pFunctionInterface = nullptr;
        PUNKNOWN pFunction = m_pFunction;
        m_pFunction = nullptr;
        pFunction->Release();
    }
    if (m_ppInterfaces != nullptr) {
        // Each interface copy may be null; only non-null entries up to m_ulInterfaceCount are
        // freed.
        for (ULONG i = 0; i < m_ulInterfaceCount; ++i) {
            if (m_ppInterfaces[i] != nullptr) {
                ExFreePoolWithTag(m_ppInterfaces[i], USB_DEVICE_BUFFER_TAG);
            }
        }
        ExFreePoolWithTag(m_ppInterfaces, USB_DEVICE_BUFFER_TAG);
        m_ppInterfaces = nullptr;
    }
    if (m_pConfiguration != nullptr) {
        ExFreePoolWithTag(m_pConfiguration, USB_DEVICE_BUFFER_TAG);
        m_pConfiguration = nullptr;
    }
    // The wait for the idle machinery to let go of the object comes before the bus interface is
    // dereferenced and the timer resolution released.
    if (m_bIdleStateReady) {
        WaitIdleRequests();
    }
    // The bus interface is dereferenced only when both its routine and its context are present.
    if (m_BusInterface.InterfaceDereference != nullptr && m_BusInterface.BusContext != nullptr) {
        m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    }
    m_BusInterface.BusContext = nullptr;
    m_hConfiguration = nullptr;
    ReleaseTimerResolution();
}

NTSTATUS UsbAudioDevice::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAudioHal)) {
        return ReturnInterface(static_cast<IAudioHal*>(this), ppvObject);
    }
    if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        return ReturnInterface(static_cast<IAdapterPowerManagement*>(this), ppvObject);
    }
    if (IsEqualGUID(iid, IID_IUsbAudioFunction)) {
        // Before BindFunction sets it, this interface answers like an unknown iid.
        if (m_pFunctionInterface == nullptr) {
            *ppvObject = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        // The function is aggregated: its references are the device's.
        AddRef();
        *ppvObject = m_pFunctionInterface;
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(iid, IID_IUsbDevice)) {
        return ReturnInterface(static_cast<IUsbDevice*>(this), ppvObject);
    }
    if (IsEqualGUID(iid, AsioPrivateIid)) {
        return ReturnInterface(static_cast<IAsioDevice*>(this), ppvObject);
    }
    *ppvObject = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---- IUsbDevice ----

NTSTATUS UsbAudioDevice::SetPresent(UCHAR bPresent)
{
    // A sequentially consistent store, matched by IsPresent's load, so any IRQL sees the latest
    // value.
    __atomic_store_n(&m_bPresent, bPresent, __ATOMIC_SEQ_CST);
    return STATUS_SUCCESS;
}

// Unlike SubmitUrbSync, this passes neither the gate nor the presence check.
NTSTATUS UsbAudioDevice::CallLowerDriver(PIRP pIrp) { return IofCallDriver(m_pLowerDevice, pIrp); }

// The stack size comes from m_IrpStackSize; FALSE means no quota charge.
PIRP UsbAudioDevice::AllocateIrp() { return IoAllocateIrp(m_IrpStackSize, FALSE); }

NTSTATUS UsbAudioDevice::FreeIrp(PIRP pIrp)
{
    IoFreeIrp(pIrp);
    return STATUS_SUCCESS;
}

NTSTATUS UsbAudioDevice::SyncIrpCompletion(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext)
{
    UNREFERENCED_PARAMETER(pDeviceObject);
    UNREFERENCED_PARAMETER(pIrp);
    KeSetEvent(static_cast<PKEVENT>(pContext), IO_NO_INCREMENT, FALSE);
    // STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion, so the IRP stays with
    // the sender, which reads its status and frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbAudioDevice::SubmitUrbSync(PURB pUrb)
{
    PAGED_CODE();
    // Every request of the function passes the gate here: outside a steady D0 it is not sent,
    // unless it is a request of an admitted caller or of the power path.
    BusGateEntry entry;
    NTSTATUS status = EnterBusGate(BUS_GATE_REFUSE, &entry);
    if (NT_SUCCESS(status)) {
        status = SendUrbSync(pUrb);
    }
    // The leave runs whether or not the entry was admitted, so each EnterBusGate here has exactly
    // one LeaveBusGate.
    LeaveBusGate(&entry);
    return status;
}

NTSTATUS UsbAudioDevice::SendUrbSync(PURB pUrb)
{
    PAGED_CODE();
    // While the device is absent, no IRP is built and the caller gets STATUS_UNSUCCESSFUL.
    if (!IsPresent()) {
        return STATUS_UNSUCCESSFUL;
    }
    PIRP pIrp = AllocateIrp();
    if (pIrp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetNextIrpStackLocation(pIrp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(pIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = pUrb;
    // The routine runs on success, error and cancel, so the event is set however the request ends.
    IoSetCompletionRoutine(pIrp, SyncIrpCompletion, &event, TRUE, TRUE, TRUE);
    // Paired with the decrement after IoFreeIrp. Init starts the count at 1, so an idle device
    // reads 1, not 0.
    InterlockedIncrement(&m_lActiveRequests);

    NTSTATUS status = IofCallDriver(m_pLowerDevice, pIrp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = SYNC_REQUEST_TIMEOUT;
        // SYNC_REQUEST_TIMEOUT is -5,000,000 × 100 ns, a relative 500 ms. After that the IRP is
        // cancelled and the second, unbounded wait lasts until the bus completes it.
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            IoCancelIrp(pIrp);
            // The bus completes a cancelled request; the IRP must not be freed before.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        // Only a pending request takes its status from the IRP; a synchronous return keeps the
        // status IofCallDriver gave.
        status = pIrp->IoStatus.Status;
    }
    // A not-connected answer on either path clears presence, so later calls refuse at once without
    // building an IRP.
    if (status == STATUS_DEVICE_NOT_CONNECTED) {
        SetPresent(FALSE);
    }
    IoFreeIrp(pIrp);
    InterlockedDecrement(&m_lActiveRequests);
    return status;
}

NTSTATUS UsbAudioDevice::GetCurrentFrame(PULONG pulFrame)
{
    if (pulFrame == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulFrame = 0;
    // QueryBusTime stays null until the bus interface is queried; the caller then gets frame 0 and
    // a failure.
    if (m_BusInterface.QueryBusTime == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG frame = 0;
    const NTSTATUS status = m_BusInterface.QueryBusTime(m_BusInterface.BusContext, &frame);
    // The frame is written only on success and otherwise stays 0.
    if (NT_SUCCESS(status)) {
        *pulFrame = frame;
    }
    return status;
}

NTSTATUS UsbAudioDevice::SendPortRequest(ULONG ulCode, PVOID pArgument, PKEVENT pEvent, PBOOLEAN pbUnbuilt)
{
    PAGED_CODE();
    IO_STATUS_BLOCK ioStatus{};
    // TRUE builds an internal device control, the hub's port requests. The I/O manager frees this
    // IRP when it completes and sets pEvent and ioStatus.
    PIRP pIrp = IoBuildDeviceIoControlRequest(ulCode, m_pLowerDevice, nullptr, 0, nullptr, 0, TRUE, pEvent, &ioStatus);
    if (pbUnbuilt != nullptr) {
        *pbUnbuilt = pIrp == nullptr ? TRUE : FALSE;
    }
    if (pIrp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Hub port requests read their argument from Argument1 of the next stack location, for example
    // the ULONG that GET_PORT_STATUS fills.
    IoGetNextIrpStackLocation(pIrp)->Parameters.Others.Argument1 = pArgument;
    NTSTATUS status = IofCallDriver(m_pLowerDevice, pIrp);
    if (status == STATUS_PENDING) {
        // The event belongs to the caller and stays set after a completion, so a caller that
        // reuses it must clear it first.
        KeWaitForSingleObject(pEvent, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

BOOLEAN UsbAudioDevice::CheckPort()
{
    PAGED_CODE();
    // An absent device reports gone without sending a port request.
    if (!IsPresent()) {
        return TRUE;
    }
    m_PortLock.Lock();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ULONG portStatus = 0;
    NTSTATUS status = SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, &event);
    if (NT_SUCCESS(status)) {
        // Outcomes of the first status read: success with the connected bit leaves the device
        // present, success without it or any other failure marks it absent, and
        // STATUS_NO_SUCH_DEVICE retries after 100 ms.
        if ((portStatus & USBD_PORT_CONNECTED) == 0) {
            SetPresent(FALSE);
        }
    } else if (status != STATUS_NO_SUCH_DEVICE) {
        SetPresent(FALSE);
    } else {
        LARGE_INTEGER delay;
        delay.QuadPart = PORT_RETRY_DELAY;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // The first request may have set the event, so it is cleared for the second wait;
        // portStatus is zeroed so a stale connected bit cannot survive.
        KeClearEvent(&event);
        portStatus = 0;
        // Only a request this driver could not build ends recovery here; a hub answering low
        // memory about a device still attached has the port cycled like any other failure.
        BOOLEAN bUnbuilt = FALSE;
        status = SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, &event, &bUnbuilt);
        // Second read: unbuilt gives absent, a hub failure cycles the port, not connected gives
        // absent, and connected resets the port.
        if (bUnbuilt) {
            SetPresent(FALSE);
        } else if (!NT_SUCCESS(status)) {
            CyclePort();
        } else if ((portStatus & USBD_PORT_CONNECTED) == 0) {
            SetPresent(FALSE);
        } else {
            KeClearEvent(&event);
            // The reset's own status is not checked, only whether its IRP could be built.
            SendPortRequest(IOCTL_INTERNAL_USB_RESET_PORT, nullptr, &event, &bUnbuilt);
            if (bUnbuilt) {
                SetPresent(FALSE);
            } else if (m_pFunctionPower != nullptr && BusGateOpen()) {
                // Only in a steady D0, as the gate tells it: from the moment D0 opens the gate
                // (the function restored) until a power-down closes it or a removal or a stop
                // ends it. Closed, the function stays as the power-down leaves it, and its own D0
                // restores it on a port that is powered again; a power-down that closes the gate
                // after this check waits for this caller if the gate admitted it, and for the port
                // lock in its own port check before it moves the function. Ended, the stop has
                // ended the function, and an end waits for the port lock. Its D0 reads the jacks
                // from the device again: the reset dropped any message the device had not sent yet.
                POWER_STATE state;
                state.DeviceState = PowerDeviceD3;
                // D3 then D0 makes the function restore its state on the port the reset just
                // brought back.
                m_pFunctionPower->PowerChangeState(state);
                state.DeviceState = PowerDeviceD0;
                m_pFunctionPower->PowerChangeState(state);
            }
        }
    }
    // Presence is read while still under the port lock, so the answer matches the decisions taken
    // under it.
    const BOOLEAN gone = IsPresent() ? FALSE : TRUE;
    m_PortLock.Unlock();
    return gone;
}

BOOLEAN UsbAudioDevice::CyclePort()
{
    PAGED_CODE();
    // The first caller swaps 0 to 1 and sends the cycle. Every later caller sees 1, sends nothing
    // and only reports whether the device is absent.
    if (InterlockedExchange(&m_lPortCycled, 1) == 1) {
        return IsPresent() ? FALSE : TRUE;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    SendPortRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr, &event);
    // The device re-enumerates and this object is removed, whatever the hub said.
    SetPresent(FALSE);
    return TRUE;
}

// Both return the new count from the interlocked operation.
LONG UsbAudioDevice::AddBusyReference() { return InterlockedIncrement(&m_lBusyCount); }

LONG UsbAudioDevice::ReleaseBusyReference() { return InterlockedDecrement(&m_lBusyCount); }

// ---- IAudioHal ----

NTSTATUS UsbAudioDevice::GetComponentId(KSCOMPONENTID* pComponentId)
{
    if (pComponentId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Zeroing leaves the name and version fields of the id at 0.
    std::memset(pComponentId, 0, sizeof(*pComponentId));
    pComponentId->Manufacturer = USBAUDIO_MID_BASE;
    // Data1 is the base plus the id, wrapping modulo 2^32: a vendor id of 0x0001 turns 0x4E1CECD2
    // into 0x4E1CECD3.
    pComponentId->Manufacturer.Data1 += m_idVendor;
    pComponentId->Product = USBAUDIO_PID_BASE;
    pComponentId->Product.Data1 += m_idProduct;
    pComponentId->Component = KSCOMPONENTID_USBAUDIO;
    return STATUS_SUCCESS;
}

NTSTATUS UsbAudioDevice::Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFunctionalDevice,
                              PDEVICE_OBJECT pLowerDevice, PDEVICE_OBJECT pPhysicalDevice)
{
    PAGED_CODE();
    // Marked present first, because SendUrbSync and CheckPort refuse or report gone while the flag
    // is clear.
    SetPresent(TRUE);
    // Only an allocation failure of the import stops Init; any other import status is ignored.
    if (ImportSettingsFile(pFunctionalDevice) == STATUS_INSUFFICIENT_RESOURCES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* pList = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ObjectList), USB_DEVICE_BUFFER_TAG);
    if (pList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(pList, 0, sizeof(ObjectList));
    m_pObjects = static_cast<ObjectList*>(pList)->Init();

    KeInitializeSpinLock(&m_DeviceIdleLock);
    KeInitializeDpc(&m_IdleTimerDpc, IdleTimerDpc, this);
    KeInitializeTimerEx(&m_IdleTimer, NotificationTimer);
    // These events start signalled because no part of the idle cycle is under way yet, so a wait
    // before the first idle request returns at once.
    KeInitializeEvent(&m_IdleWorkDone, NotificationEvent, TRUE);
    KeInitializeEvent(&m_IdleRequestDone, NotificationEvent, TRUE);
    KeInitializeEvent(&m_WakeDone, NotificationEvent, TRUE);
    KeInitializeEvent(&m_IdleCallbackDone, NotificationEvent, TRUE);
    m_bIdleStateReady = true;

    // The base Init's status is what Init returns, but the parameter read and counter setup below
    // run even when it failed.
    const NTSTATUS status = AudioHal::Init(pResourceList, pFunctionalDevice, pLowerDevice, pPhysicalDevice);

    ULONG enabled = 0;
    // An unreadable or missing parameter means selective suspend is off.
    if (!NT_SUCCESS(ReadDeviceParameter(DEVICE_PARAMETER_SELECTIVE_SUSPEND_ENABLED, sizeof(enabled), &enabled))) {
        enabled = 0;
    }
    m_bSelectiveSuspendEnabled = enabled != 0 ? 1 : 0;
    m_lIdleIrpReferences = 0;
    __atomic_store_n(&m_lActiveRequests, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&m_lBusyCount, 0, __ATOMIC_SEQ_CST);
    // The idle timer is armed only after a successful base Init and with selective suspend
    // enabled.
    if (NT_SUCCESS(status) && m_bSelectiveSuspendEnabled != 0) {
        ArmIdleTimer();
    }
    return status;
}

NTSTATUS UsbAudioDevice::GetEndpointCapabilities(ULONG ulIndex, AudioCapabilities* pCapabilities)
{
    // Every forwarder below answers STATUS_UNSUCCESSFUL, 0, or a null out-pointer until a function
    // is bound.
    return m_pFunctionAudioHal != nullptr ? m_pFunctionAudioHal->GetEndpointCapabilities(ulIndex, pCapabilities)
                                          : STATUS_UNSUCCESSFUL;
}

ULONG UsbAudioDevice::GetEndpointCount()
{
    return m_pFunctionAudioHal != nullptr ? m_pFunctionAudioHal->GetEndpointCount() : 0;
}

NTSTATUS UsbAudioDevice::GetEndpoint(ULONG ulIndex, StreamEngine** ppEndpoint)
{
    if (m_pFunctionAudioHal == nullptr) {
        if (ppEndpoint != nullptr) {
            *ppEndpoint = nullptr;
        }
        return STATUS_UNSUCCESSFUL;
    }
    return m_pFunctionAudioHal->GetEndpoint(ulIndex, ppEndpoint);
}

ULONG UsbAudioDevice::GetEntityCount()
{
    return m_pFunctionAudioHal != nullptr ? m_pFunctionAudioHal->GetEntityCount() : 0;
}

NTSTATUS UsbAudioDevice::GetEntity(ULONG ulIndex, TopologyNode** ppEntity)
{
    if (m_pFunctionAudioHal == nullptr) {
        if (ppEntity != nullptr) {
            *ppEntity = nullptr;
        }
        return STATUS_UNSUCCESSFUL;
    }
    return m_pFunctionAudioHal->GetEntity(ulIndex, ppEntity);
}

NTSTATUS UsbAudioDevice::Start()
{
    PAGED_CODE();
    return m_pFunctionAudioHal != nullptr ? m_pFunctionAudioHal->Start() : STATUS_UNSUCCESSFUL;
}

NTSTATUS UsbAudioDevice::Stop()
{
    PAGED_CODE();
    return m_pFunctionAudioHal != nullptr ? m_pFunctionAudioHal->Stop() : STATUS_UNSUCCESSFUL;
}

NTSTATUS UsbAudioDevice::RegisterCallback(PCALLBACK_FUNCTION pCallback, PVOID pContext, PVOID* ppRegistration)
{
    PAGED_CODE();
    return m_pFunctionAudioHal != nullptr ? m_pFunctionAudioHal->RegisterCallback(pCallback, pContext, ppRegistration)
                                          : STATUS_UNSUCCESSFUL;
}

NTSTATUS UsbAudioDevice::UnregisterCallback(PVOID pRegistration)
{
    PAGED_CODE();
    return m_pFunctionAudioHal != nullptr ? m_pFunctionAudioHal->UnregisterCallback(pRegistration)
                                          : STATUS_UNSUCCESSFUL;
}
