/*
 * Implements the shared base of the USB audio class functions: a reference-counted unit list,
 * per-endpoint capability lookup, entity-change notices, the two descriptor-parse entry points,
 * the AudioControl interface selection, and the power pass over the endpoints. InitUnitsAndHal
 * creates the unit list before the AudioHal is set up, and AddUnit, FindUnit and GetUnit fail
 * until that list exists. ParseAudioControlForFunction records the AudioControl interface number
 * that SelectAudioControlInterface later selects. The interface copy that selection returns, the
 * units and the list storage are all freed again in the destructor.
 */
#include "usb/UsbAudioFunction.h"

#include <cstring>

#include "platform/nt/Callback.h"
#include "platform/nt/Pool.h"

// Both pipe indices start as NO_INTERRUPT_PIPE and no status thread runs. The device quirks are
// looked up once here from the vendor and product ids.
UsbAudioFunction::UsbAudioFunction(PUNKNOWN pOuterUnknown, USHORT idVendor, USHORT idProduct, ULONG ulUnitListTag,
                                   UacVersion version)
    : AudioHal(pOuterUnknown),
      m_AudioControlInterface(0),
      m_pInterruptInterface(nullptr),
      m_InterruptPipeIndex(NO_INTERRUPT_PIPE),
      m_BulkPipeIndex(NO_INTERRUPT_PIPE),
      m_pStatusThread(nullptr),
      m_bStatusThreadRunning(FALSE),
      m_idVendor(idVendor),
      m_idProduct(idProduct),
      m_Quirks(LookupDeviceQuirks(idVendor, idProduct)),
      m_pUnits(nullptr),
      m_ulUnitListTag(ulUnitListTag),
      m_Version(version)
{
    // Notification events stay signaled until they are reset, so one signal wakes every waiter.
    // Both events start unsignaled.
    KeInitializeEvent(&m_StatusThreadStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_StatusThreadExitEvent, NotificationEvent, FALSE);
}

// The interrupt interface copy is freed with FUNCTION_URB_TAG, the tag SelectAudioControlInterface
// allocates copies with.
UsbAudioFunction::~UsbAudioFunction()
{
    PAGED_CODE();
    if (m_pInterruptInterface != nullptr) {
        ExFreePoolWithTag(m_pInterruptInterface, FUNCTION_URB_TAG);
        m_pInterruptInterface = nullptr;
    }
    // The units must be popped and released while the list storage still exists, so this call
    // comes before the free. The list is freed with the same tag CreateUnitList used.
    ReleaseUnits();
    if (m_pUnits != nullptr) {
        ExFreePoolWithTag(m_pUnits, m_ulUnitListTag);
        m_pUnits = nullptr;
    }
}

// Only IID_IUsbAudioFunction is answered here. Every other IID, and any call with a null
// ppvObject, goes on to the AudioHal.
NTSTATUS UsbAudioFunction::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    if (ppvObject != nullptr && IsEqualGUID(iid, IID_IUsbAudioFunction)) {
        return ReturnInterface(static_cast<IUsbAudioFunction*>(this), ppvObject);
    }
    return AudioHal::NonDelegatingQueryInterface(iid, ppvObject);
}

// The stored pointer is copied out without taking a reference, and it may be null.
NTSTATUS UsbAudioFunction::GetCallbackObject(PVOID* ppCallbackObject)
{
    if (ppCallbackObject == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *ppCallbackObject = m_pCallbackObject;
    return STATUS_SUCCESS;
}

// The walk stops at ulIndex or at the first GetEndpoint failure, and it keeps the direction and
// kind of the last endpoint it read. For example, with 3 endpoints and ulIndex 7, endpoint 2 is
// used. With no endpoints, the defaults are used: render, stream kind.
NTSTATUS UsbAudioFunction::GetEndpointCapabilities(ULONG ulIndex, AudioCapabilities* pCapabilities)
{
    BOOLEAN bCapture = FALSE;
    ULONG ulKind = ENDPOINT_KIND_STREAM;
    const ULONG ulCount = GetEndpointCount();
    for (ULONG i = 0; i < ulCount; ++i) {
        StreamEngine* pEndpoint = nullptr;
        if (!NT_SUCCESS(GetEndpoint(i, &pEndpoint))) {
            break;
        }
        bCapture = pEndpoint->IsCapture();
        ulKind = pEndpoint->GetKind();
        if (i == ulIndex) {
            break;
        }
    }
    const NTSTATUS status = GetCapabilities(bCapture, ulKind, pCapabilities);
    // Any success code from GetCapabilities is reported as plain STATUS_SUCCESS.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

// A second call keeps the existing list and succeeds. The list is non-paged so that it can be used
// at DISPATCH_LEVEL.
NTSTATUS UsbAudioFunction::CreateUnitList()
{
    if (m_pUnits != nullptr) {
        return STATUS_SUCCESS;
    }
    auto* pList = static_cast<ObjectList*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ObjectList), m_ulUnitListTag));
    if (pList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The raw pool block is prepared in place, and Init's result becomes the list pointer.
    m_pUnits = pList->Init();
    return STATUS_SUCCESS;
}

NTSTATUS UsbAudioFunction::InitUnitsAndHal(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFunctionalDevice,
                                           PDEVICE_OBJECT pLowerDevice, PDEVICE_OBJECT pPhysicalDevice)
{
    PAGED_CODE();
    // Any failure of CreateUnitList is reported as an allocation failure, and the AudioHal is
    // never initialized without a unit list.
    if (!NT_SUCCESS(CreateUnitList())) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return AudioHal::Init(pResourceList, pFunctionalDevice, pLowerDevice, pPhysicalDevice);
}

NTSTATUS UsbAudioFunction::AddUnit(UsbAudioUnit* pUnit)
{
    if (pUnit == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pUnits == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The reference is taken before Prepend so the list owns one. If Prepend returns null, the
    // reference is dropped again. Units with the same id are all kept.
    pUnit->AddRef();
    if (m_pUnits->Prepend(pUnit) == nullptr) {
        pUnit->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbAudioFunction::FindUnit(ULONG ulId, UsbAudioUnit** ppUnit)
{
    if (ppUnit == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppUnit = nullptr;
    if (m_pUnits == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Newest first: the last match is the unit built first.
    for (UsbAudioUnit* pUnit : m_pUnits->Items<UsbAudioUnit>()) {
        // There is no break, so each later match overwrites the earlier one. For example, if units
        // A then B are added with id 5, the list reads B, A and the result is A. No reference is
        // taken.
        if (pUnit->GetId() == ulId) {
            *ppUnit = pUnit;
        }
    }
    return *ppUnit != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS UsbAudioFunction::GetUnit(ULONG ulIndex, UsbAudioUnit** ppUnit)
{
    if (ppUnit == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppUnit = nullptr;
    if (m_pUnits == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *ppUnit = m_pUnits->GetAt<UsbAudioUnit>(ulIndex);
    // A null from GetAt (index past the end) is reported as STATUS_INVALID_PARAMETER. A missing
    // list is reported as STATUS_UNSUCCESSFUL.
    return *ppUnit != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

VOID UsbAudioFunction::ReleaseUnits()
{
    PAGED_CODE();
    if (m_pUnits == nullptr) {
        return;
    }
    // Each unit is popped off the head and loses the reference AddUnit gave it. Afterwards the
    // list is empty but still allocated, so AddUnit can fill it again.
    while (auto* pUnit = m_pUnits->PopHead<UsbAudioUnit>()) {
        pUnit->Release();
    }
}

BOOLEAN UsbAudioFunction::HasOutputKindChanged(StreamEngine* pEndpoint)
{
    if (pEndpoint == nullptr) {
        return FALSE;
    }
    // Only the first multi-output terminal on the endpoint is examined; the loop returns after it.
    // A failure to get an entity or the terminal interface counts as unchanged.
    const ULONG ulCount = pEndpoint->GetEntityCount();
    for (ULONG i = 0; i < ulCount; ++i) {
        TopologyNode* pEntity = nullptr;
        if (!NT_SUCCESS(pEndpoint->GetEntity(i, &pEntity)) || pEntity == nullptr) {
            return FALSE;
        }
        if (pEntity->GetType() != ENTITY_MULTI_OUTPUT_TERMINAL) {
            continue;
        }
        PVOID pRaw = nullptr;
        if (!NT_SUCCESS(pEntity->QueryInterface(IID_IMultiOutputTerminal, &pRaw))) {
            return FALSE;
        }
        auto* pTerminal = static_cast<IMultiOutputTerminal*>(pRaw);
        const BOOLEAN bChanged = pTerminal->GetChangedFlag() != 0 ? TRUE : FALSE;
        if (bChanged) {
            pTerminal->ClearChangedFlag();
        }
        // The reference QueryInterface added is dropped before returning, whether or not the flag
        // was set.
        pTerminal->Release();
        return bChanged;
    }
    return FALSE;
}

VOID UsbAudioFunction::NotifyEntityChange(ULONG ulEntityId)
{
    if (m_pCallbackObject == nullptr) {
        return;
    }
    // ExNotifyCallback runs the registered callbacks in the caller's context before it returns, so
    // a message on the stack stays valid for them.
    EntityChangeMessage message;
    message.Field1 = 1;
    message.Field2 = 1;
    message.EntityId = ulEntityId;
    message.Reserved = nullptr;
    ExNotifyCallback(m_pCallbackObject, &message, nullptr);
}

namespace {

// The function's first interface of the audio class with the subclass; its IUsbDevice's status
// when the configuration holds none.
NTSTATUS FindAudioInterface(UsbAudioFunction* pFunction, UCHAR subclass, IUsbDevice** ppUsb,
                            PUSB_CONFIGURATION_DESCRIPTOR* ppConfiguration, PUSB_INTERFACE_DESCRIPTOR* ppInterface)
{
    *ppUsb = nullptr;
    *ppConfiguration = nullptr;
    *ppInterface = nullptr;
    // All outputs are already null here, so callers can test them after any failure.
    if (pFunction == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID pRaw = nullptr;
    // The reference from QueryInterface goes to the caller with the configuration. It is dropped
    // here only when there is no configuration descriptor.
    const NTSTATUS status = pFunction->QueryInterface(IID_IUsbDevice, &pRaw);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* pUsb = static_cast<IUsbDevice*>(pRaw);
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = pUsb->GetConfigurationDescriptor();
    if (pConfiguration == nullptr) {
        pUsb->Release();
        return STATUS_UNSUCCESSFUL;
    }
    *ppUsb = pUsb;
    *ppConfiguration = pConfiguration;
    *ppInterface = USBD_ParseConfigurationDescriptorEx(pConfiguration, pConfiguration, -1, -1, USB_DEVICE_CLASS_AUDIO,
                                                      subclass, -1);
    // The wildcards (-1) match any interface number, alternate setting and protocol. When nothing
    // matches, *ppInterface is null but the QueryInterface success status is still returned.
    return status;
}

ULONG BytesToEnd(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration, PUSB_INTERFACE_DESCRIPTOR pInterface)
{
    // This is the distance from the interface descriptor to the end of the configuration per
    // wTotalLength. For example, a configuration with wTotalLength 200 and an interface at offset
    // 9 gives 191 bytes for the parser.
    return static_cast<ULONG>(reinterpret_cast<PUCHAR>(pConfiguration) + pConfiguration->wTotalLength -
                              reinterpret_cast<PUCHAR>(pInterface));
}

}  // namespace

NTSTATUS ParseAudioControlForFunction(UsbAudioFunction* pFunction)
{
    PAGED_CODE();
    IUsbDevice* pUsb = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = nullptr;
    PUSB_INTERFACE_DESCRIPTOR pInterface = nullptr;
    NTSTATUS status = FindAudioInterface(pFunction, USB_AUDIO_SUBCLASS_AUDIOCONTROL, &pUsb, &pConfiguration,
                                         &pInterface);
    // Without an AudioControl interface, no parse runs and the status from the search is returned.
    // The interface number is recorded before ParseAudioControl runs.
    if (pInterface != nullptr) {
        pFunction->SetAudioControlInterfaceNumber(pInterface->bInterfaceNumber);
        status = pFunction->ParseAudioControl(pInterface, BytesToEnd(pConfiguration, pInterface));
    }
    // The device reference is held until the parser has finished reading the configuration
    // descriptor.
    if (pUsb != nullptr) {
        pUsb->Release();
    }
    return status;
}

NTSTATUS ParseAudioStreamingForFunction(UsbAudioFunction* pFunction)
{
    PAGED_CODE();
    IUsbDevice* pUsb = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = nullptr;
    PUSB_INTERFACE_DESCRIPTOR pInterface = nullptr;
    NTSTATUS status = FindAudioInterface(pFunction, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, &pUsb, &pConfiguration,
                                         &pInterface);
    // Unlike the AudioControl case, no interface number is recorded. The parser also receives the
    // configuration descriptor.
    if (pInterface != nullptr) {
        status = pFunction->ParseAudioStreaming(pConfiguration, pInterface, BytesToEnd(pConfiguration, pInterface));
    }
    if (pUsb != nullptr) {
        pUsb->Release();
    }
    return status;
}

NTSTATUS UsbAudioFunction::SelectAudioControlInterface(IUsbDevice* pUsb, PUSBD_INTERFACE_INFORMATION* ppCopy,
                                                       PULONG pulHeld)
{
    PAGED_CODE();
    *ppCopy = nullptr;
    *pulHeld = 0;
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = pUsb->GetConfigurationDescriptor();
    if (pConfiguration == nullptr) {
        return STATUS_SUCCESS;
    }
    // This selects the interface number recorded by ParseAudioControlForFunction, at alternate
    // setting 0.
    PUSB_INTERFACE_DESCRIPTOR pInterface =
        USBD_ParseConfigurationDescriptorEx(pConfiguration, pConfiguration, m_AudioControlInterface, 0,
                                            USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (pInterface == nullptr || pInterface->bNumEndpoints == 0) {
        return STATUS_SUCCESS;
    }
    const ULONG ulPipes = pInterface->bNumEndpoints;
    const ULONG ulUrbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(ulPipes);
    auto* pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, ulUrbBytes, FUNCTION_URB_TAG));
    if (pUrb == nullptr) {
        return STATUS_SUCCESS;
    }
    std::memset(pUrb, 0, ulUrbBytes);
    pUrb->UrbHeader.Length = static_cast<USHORT>(ulUrbBytes);
    pUrb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    auto& select = pUrb->UrbSelectInterface;
    select.ConfigurationHandle = pUsb->GetConfigurationHandle();
    // The room is the space from the Interface member to the end of the URB, which is the
    // interface information with all its pipe entries.
    const ULONG ulRoom = ulUrbBytes - offsetof(_URB_SELECT_INTERFACE, Interface);
    select.Interface.Length = static_cast<USHORT>(ulRoom);
    select.Interface.InterfaceNumber = m_AudioControlInterface;
    select.Interface.AlternateSetting = 0;
    // The memset has already cleared every other pipe field; only the transfer size is set.
    for (ULONG i = 0; i < ulPipes; ++i) {
        select.Interface.Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    NTSTATUS status = pUsb->SubmitUrbSync(pUrb);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(pUrb, FUNCTION_URB_TAG);
        return status;
    }
    // The copy holds what the bus described, within the room the URB gave it.
    ULONG ulLength = select.Interface.Length;
    // The reply's Length is capped at the allocated room, so the copy never reads past the URB.
    if (ulLength > ulRoom) {
        ulLength = ulRoom;
    }
    if (ulLength < USBD_INTERFACE_INFORMATION_HEADER_SIZE) {
        ExFreePoolWithTag(pUrb, FUNCTION_URB_TAG);
        return STATUS_SUCCESS;
    }
    auto* pCopy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPoolNx, ulLength, FUNCTION_URB_TAG));
    if (pCopy == nullptr) {
        ExFreePoolWithTag(pUrb, FUNCTION_URB_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(pCopy, &select.Interface, ulLength);
    ExFreePoolWithTag(pUrb, FUNCTION_URB_TAG);
    // The copy's Length is rewritten to the capped size it really holds.
    pCopy->Length = static_cast<USHORT>(ulLength);

    // This counts the pipe entries that fit whole in the copy, capped at NumberOfPipes. For
    // example, a copy holding the header plus 2.5 pipe entries, with NumberOfPipes 3, gives 2.
    ULONG ulHeld = (ulLength - USBD_INTERFACE_INFORMATION_HEADER_SIZE) / sizeof(USBD_PIPE_INFORMATION);
    if (pCopy->NumberOfPipes < ulHeld) {
        ulHeld = pCopy->NumberOfPipes;
    }
    *ppCopy = pCopy;
    *pulHeld = ulHeld;
    return STATUS_SUCCESS;
}

VOID UsbAudioFunction::SetEndpointsPowerState(DEVICE_POWER_STATE state)
{
    PAGED_CODE();
    // The loop only breaks and never returns, so the lock is always released after the pass.
    // Endpoints after the first failure keep their old state.
    m_EndpointLock.Lock();
    const ULONG ulCount = GetEndpointCount();
    for (ULONG i = 0; i < ulCount; ++i) {
        StreamEngine* pEndpoint = nullptr;
        if (!NT_SUCCESS(GetEndpoint(i, &pEndpoint)) || !NT_SUCCESS(pEndpoint->SetPowerState(state))) {
            break;
        }
        // The wave subdevice is registered again only on the return to D0. The call passes the
        // functional device and this function as the IAudioHal.
        if (state == PowerDeviceD0 &&
            !NT_SUCCESS(pEndpoint->RegisterWave(m_pFunctionalDevice, nullptr, static_cast<IAudioHal*>(this)))) {
            break;
        }
    }
    m_EndpointLock.Unlock();
}
