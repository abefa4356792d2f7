// The endpoint object: construction, set-up by the parsers, its formats and entities, the owner's
// interfaces, the messages to its clients, and its destruction.
#include "stream/UsbStreamEndpoint.h"

#include <cstring>
#include <new>

#include "adapter/AudioHal.h"
#include "platform/nt/Debug.h"
#include "platform/nt/Ob.h"
#include "platform/nt/RtlString.h"

// The endpoint starts with an empty ring, no owner, no selected interface and one packet a
// millisecond. Init supplies the owner, the callback object, the worker thread and the limiter;
// the parsers then add the formats.
UsbStreamEndpoint::UsbStreamEndpoint(PUNKNOWN pOuterUnknown, ULONG ulInterfaceNumber, ULONG ulTerminalLink)
    : StreamEngine(pOuterUnknown, ulInterfaceNumber),
      m_StreamState(STREAM_STATE_IDLE),
      m_pRing(nullptr),
      m_ulRingSize(0),
      m_ulRingRead(0),
      m_ulRingWrite(0),
      m_pOwner(nullptr),
      m_ulTerminalLink(ulTerminalLink),
      m_FormatEntries{},
      m_ulPacketsPerMs(1),
      m_ulMsPerTransfer(DEFAULT_MS_PER_TRANSFER),
      m_ulTransfersQueued(DEFAULT_TRANSFERS_QUEUED),
      m_ulFramesPerPacket(0),
      m_bDeviceGone(0),
      m_pInterfaceInformation(nullptr),
      m_bDataPipeIndex(0),
      m_ulNextStartFrame(0),
      m_bExplicitStart(0),
      m_EndpointSubmitLock{},
      m_lOutstandingTransfers(0),
      m_ResubmitState(RESUBMIT_IDLE),
      m_pRunningClient(nullptr),
      m_pPreparedClient(nullptr),
      m_UrbContextLock{},
      m_pContextsInUse{},
      m_pFreeContexts{},
      m_UrbPool{},
      m_ContextPool{},
      m_DataBufferPool{},
      m_pThread(nullptr),
      m_pTransportCallback(nullptr),
      m_pLimiter(nullptr),
      m_pGateDevice(nullptr),
      m_pBusGateNotClosed(nullptr),
      m_pBusGateEnded(nullptr),
      m_pOperationThread(nullptr),
      m_ulOperationDepth(0),
      m_OperationGate(STATUS_SUCCESS),
      m_bOperationSteady(FALSE),
      m_bOperationCounted(FALSE),
      m_pOperationGateEntry(nullptr),
      m_ulHandBackAtD0(HAND_BACK_NONE),
      m_bRecoverAtD0(FALSE),
      m_bDeselectAtD0(FALSE),
      m_lPowerChanges(0),
      m_DevicePowerState(PowerDeviceD0),
      m_bFailedOutOfD0(FALSE),
      m_ulPreparedBlockAlign(0),
      m_ulPreparedRate(0),
      m_ulDataBufferSize(0),
      m_ulUrbSize(0),
      m_bPoolsCreated(FALSE),
      m_bBandwidthHeld(FALSE),
      m_ulCaptureDropped(0),
      m_ulRingTag(CAPTURE_RING_TAG)
{
    InitializeListHead(&m_FormatEntries);
    // A notification event that starts signaled, so a wait on it with no transfers outstanding
    // (RecoverStream waits on it before touching the pipes) returns at once.
    KeInitializeEvent(&m_IrpsDrainedEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_EndpointStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_EndpointExitEvent, NotificationEvent, FALSE);
    // A synchronization event: each set wakes one waiter and clears itself, so kicks that come
    // before the worker waits merge into one.
    KeInitializeEvent(&m_EndpointKickEvent, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&m_EndpointSubmitLock);
    KeInitializeSpinLock(&m_UrbContextLock);
}

UsbStreamEndpoint::~UsbStreamEndpoint()
{
    PAGED_CODE();
    // Every format entry was allocated by AddFormat from paged pool with USB_STREAM_TAG and is
    // freed with the same tag.
    while (!IsListEmpty(&m_FormatEntries)) {
        PLIST_ENTRY pLinks = RemoveHeadList(&m_FormatEntries);
        ExFreePoolWithTag(CONTAINING_RECORD(pLinks, EndpointFormatEntry, Links), USB_STREAM_TAG);
    }
    // Only a thread that Init created can be waited for; it may already have ended by itself
    // (device gone), so the wait is on the thread object rather than on its exit event.
    if (m_pThread != nullptr) {
        KeSetEvent(&m_EndpointStopEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(m_pThread);
        m_pThread = nullptr;
    }
    FreeInterfaceInformation();
    if (m_pTransportCallback != nullptr) {
        // Init creates the callback object with OBJ_PERMANENT; it is made temporary so that
        // dropping the last reference can delete the named object.
        ObMakeTemporaryObject(m_pTransportCallback);
        ObfDereferenceObject(m_pTransportCallback);
        m_pTransportCallback = nullptr;
    }
    // The limiter may already be null when Init dropped it or never ran.
    DestroyPeakLimiter(m_pLimiter, USB_STREAM_TAG);
    m_pLimiter = nullptr;
}

NTSTATUS UsbStreamEndpoint::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // IUnknown is answered with the IStreamEngine view, so every query for IUnknown gets the same
    // pointer.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IStreamEngine)) {
        return ReturnInterface(static_cast<IStreamEngine*>(this), ppvObject);
    }
    if (IsEqualGUID(iid, IID_IStreamTransport)) {
        return ReturnInterface(static_cast<IStreamTransport*>(this), ppvObject);
    }
    if (IsEqualGUID(iid, IID_IEndpointDrm)) {
        return ReturnInterface(static_cast<IEndpointDrm*>(this), ppvObject);
    }
    *ppvObject = nullptr;
    // An unknown interface clears the out pointer and yields STATUS_INVALID_PARAMETER.
    return STATUS_INVALID_PARAMETER;
}

// Each of the callback object, the thread and the limiter is made only while absent, so a repeated
// Init keeps them; the owner and the device-gone flag are set again on every successful call.
NTSTATUS UsbStreamEndpoint::Init(BOOLEAN bCapture, PUNKNOWN pOwner)
{
    PAGED_CODE();
    NTSTATUS status = StreamEngine::Init(bCapture);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (m_pTransportCallback == nullptr) {
        WCHAR name[CYCLIC_CONTROL_NAME_CHARS];
        // The endpoint's own address goes into the name, so each endpoint gets its own callback
        // object, opened with Create and AllowMultipleCallbacks both TRUE.
        RtlStringCbPrintfW(name, sizeof name, u"\\Callback\\CyclicControlAddr%p", this);
        UNICODE_STRING callbackName;
        RtlInitUnicodeString(&callbackName, name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &callbackName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
        status = ExCreateCallback(&m_pTransportCallback, &attributes, TRUE, TRUE);
        if (!NT_SUCCESS(status)) {
            m_pTransportCallback = nullptr;
            return status;
        }
    }
    if (m_pThread == nullptr) {
        // The worker watches the device's gate from its first wait on; the device outlives its
        // function's endpoints.
        PVOID pRaw = nullptr;
        if (pOwner != nullptr && NT_SUCCESS(pOwner->QueryInterface(IID_IUsbDevice, &pRaw))) {
            auto* pUsb = static_cast<IUsbDevice*>(pRaw);
            pUsb->GetBusGateEvents(&m_pBusGateNotClosed, &m_pBusGateEnded);
            m_pGateDevice = pUsb;
            pUsb->Release();
        }
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE hThread = nullptr;
        status = PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ThreadStart, this);
        if (NT_SUCCESS(status)) {
            PVOID pThread = nullptr;
            status = ObReferenceObjectByHandle(hThread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &pThread,
                                               nullptr);
            if (NT_SUCCESS(status)) {
                m_pThread = static_cast<PKTHREAD>(pThread);
                // The second call sets the priority that the thread keeps.
                KeSetPriorityThread(m_pThread, HIGH_PRIORITY);
                KeSetPriorityThread(m_pThread, 24);
            } else {
                // No object to wait on later: stop the thread now; setting the exit event is the
                // last thing it does with the endpoint.
                KeSetEvent(&m_EndpointStopEvent, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&m_EndpointExitEvent, Executive, KernelMode, FALSE, nullptr);
                KeClearEvent(&m_EndpointStopEvent);
                KeClearEvent(&m_EndpointExitEvent);
            }
            // Only the handle is closed; the referenced thread object in m_pThread keeps the
            // thread waitable for the destructor.
            ZwClose(hThread);
        }
        // Any thread failure also takes down the callback object, the way the destructor does, so
        // a failed Init leaves no callback object behind.
        if (!NT_SUCCESS(status)) {
            ObMakeTemporaryObject(m_pTransportCallback);
            ObfDereferenceObject(m_pTransportCallback);
            m_pTransportCallback = nullptr;
            return status;
        }
    }
    // The owner is stored as given, without an AddRef; GetUsbDevice and Uac2SetClockRate query it
    // later.
    m_pOwner = pOwner;
    m_bDeviceGone = 0;
    if (m_pLimiter == nullptr) {
        // The limiter is created with a gain of 1.0f.
        m_pLimiter = CreatePeakLimiter(USB_STREAM_TAG, 1.0f);
        // The endpoint keeps no limiter without its buffers: it then sends its frames unlimited.
        if (m_pLimiter != nullptr && !m_pLimiter->HasBuffers()) {
            DestroyPeakLimiter(m_pLimiter, USB_STREAM_TAG);
            m_pLimiter = nullptr;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbStreamEndpoint::AddFormat(const WaveFormatRecord* pFormat, UCHAR bAlternateSetting)
{
    PAGED_CODE();
    if (pFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CheckPacketBound(bAlternateSetting, pFormat);
    if (!NT_SUCCESS(status)) {
        // Why the endpoint lacks the format (an endpoint left without any gets no wave filter).
        if (pFormat->Format.nSamplesPerSec < MINIMUM_STREAM_RATE) {
            DbgPrint("UsbStreamEndpoint: interface %u, alternate setting %u: %u Hz is under one frame a millisecond\n",
                     static_cast<unsigned>(GetInterfaceNumber()), static_cast<unsigned>(bAlternateSetting),
                     static_cast<unsigned>(pFormat->Format.nSamplesPerSec));
            return status;
        }
        DbgPrint("UsbStreamEndpoint: interface %u, alternate setting %u: a packet carries fewer frames of %u Hz, %u ch, "
                 "%u bytes than the rate needs\n",
                 static_cast<unsigned>(GetInterfaceNumber()), static_cast<unsigned>(bAlternateSetting),
                 static_cast<unsigned>(pFormat->Format.nSamplesPerSec), static_cast<unsigned>(pFormat->Format.nChannels),
                 static_cast<unsigned>(pFormat->Format.nBlockAlign));
        return status;
    }
    // The engine's format list is filled first; the endpoint's own entry pairs the same record
    // with its alternate setting.
    status = StreamEngine::AddFormat(pFormat);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* pEntry = static_cast<EndpointFormatEntry*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(EndpointFormatEntry), USB_STREAM_TAG));
    if (pEntry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(pEntry, 0, sizeof *pEntry);
    pEntry->AlternateSetting = bAlternateSetting;
    std::memcpy(&pEntry->Format, pFormat, sizeof pEntry->Format);
    // Entries are appended at the tail, so index i in GetFormatEntry is the i-th format added.
    InsertTailList(&m_FormatEntries, &pEntry->Links);
    return STATUS_SUCCESS;
}

NTSTATUS UsbStreamEndpoint::GetFormatEntry(ULONG ulIndex, PUCHAR pbAlternateSetting, WaveFormatRecord* pFormat)
{
    PAGED_CODE();
    if (pbAlternateSetting == nullptr || pFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG i = 0;
    // A linear walk; an index past the last entry ends the loop and returns
    // STATUS_INVALID_PARAMETER.
    for (PLIST_ENTRY p = m_FormatEntries.Flink; p != &m_FormatEntries; p = p->Flink, ++i) {
        if (i == ulIndex) {
            const auto* pEntry = CONTAINING_RECORD(p, EndpointFormatEntry, Links);
            *pbAlternateSetting = pEntry->AlternateSetting;
            std::memcpy(pFormat, &pEntry->Format, sizeof(*pFormat));
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS UsbStreamEndpoint::FindAlternateSetting(const WaveFormatRecord* pFormat, PUCHAR pbAlternateSetting)
{
    PAGED_CODE();
    if (pbAlternateSetting == nullptr || pFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT usTag = pFormat->Format.wFormatTag;
    // Entries are tried in the order they were added and the first match wins, unlike FindEntity,
    // where the last one does.
    for (PLIST_ENTRY p = m_FormatEntries.Flink; p != &m_FormatEntries; p = p->Flink) {
        const auto* pEntry = CONTAINING_RECORD(p, EndpointFormatEntry, Links);
        const WaveFormatRecord& f = pEntry->Format;
        bool bMatch;
        if (usTag == WAVE_FORMAT_EXTENSIBLE) {
            // Both records are 40 bytes: a larger cbSize cannot match.
            const ULONG cbCompare = sizeof(WAVEFORMATEX) + pFormat->Format.cbSize;
            // With cbSize 22 the compare covers 18 + 22 = 40 bytes, the whole record, SubFormat
            // and channel mask included.
            bMatch = cbCompare <= sizeof(WaveFormatRecord) && std::memcmp(&f, pFormat, cbCompare) == 0;
        } else {
            // Only channels, rate and bit depth are compared, along with the tag against the low
            // 16 bits of the stored SubFormat.Data1: tag 3 matches an entry whose Data1 ends in
            // 0x0003. Block alignment is not checked.
            bMatch = f.Format.nChannels == pFormat->Format.nChannels &&
                     f.Format.nSamplesPerSec == pFormat->Format.nSamplesPerSec &&
                     f.Format.wBitsPerSample == pFormat->Format.wBitsPerSample &&
                     static_cast<USHORT>(f.SubFormat.Data1 & 0xFFFF) == usTag;
        }
        if (bMatch) {
            *pbAlternateSetting = pEntry->AlternateSetting;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS UsbStreamEndpoint::FindEntity(ULONG ulId, TopologyNode** ppEntity)
{
    if (ppEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppEntity = nullptr;
    // The out pointer is already null here, so a caller gets null on every failure.
    if (m_pEntities == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The last entity with the id wins.
    for (TopologyNode* pEntity : m_pEntities->Items<TopologyNode>()) {
        if (pEntity->GetId() == ulId) {
            *ppEntity = pEntity;
        }
    }
    return *ppEntity != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

IUsbDevice* UsbStreamEndpoint::GetUsbDevice()
{
    // Before Init there is no owner and no device. On success the interface comes back from
    // QueryInterface, and each caller in this code releases it.
    if (m_pOwner == nullptr) {
        return nullptr;
    }
    PVOID pRaw = nullptr;
    if (!NT_SUCCESS(m_pOwner->QueryInterface(IID_IUsbDevice, &pRaw))) {
        return nullptr;
    }
    return static_cast<IUsbDevice*>(pRaw);
}

// A completion that reaches the driver after the bus has passed the ring's next frame (a late
// host-controller interrupt, a held-up DPC) would send a transfer whose start frame is gone: the
// bus refuses it and the stream recovers without its audio. The schedule moves on to the nearest
// frame the bus can still take instead: the audio goes out late, and whole.
ULONG UsbStreamEndpoint::TakeStartFrame(IUsbDevice* pUsb)
{
    ULONG ulNow = 0;
    // The signed difference keeps the test right across counter wrap. With the next frame at 1000
    // and the bus at 1003 the difference is -3, so the schedule restarts at 1003 +
    // START_FRAME_LEAD. A difference of 0 also moves, since the current frame counts as passed. If
    // the frame query fails, the schedule stays as it is.
    if (NT_SUCCESS(pUsb->GetCurrentFrame(&ulNow)) && static_cast<LONG>(m_ulNextStartFrame - ulNow) <= 0) {
        m_ulNextStartFrame = ulNow + START_FRAME_LEAD;
    }
    const ULONG ulFrame = m_ulNextStartFrame;
    // Each transfer covers m_ulMsPerTransfer frames: with 10, the starts run 1000, 1010, 1020.
    m_ulNextStartFrame += m_ulMsPerTransfer;
    return ulFrame;
}

ULONG UsbStreamEndpoint::GetCurrentFrame()
{
    IUsbDevice* pUsb = GetUsbDevice();
    if (pUsb == nullptr) {
        return 0;
    }
    ULONG ulFrame = 0;
    // The status is not checked: a failed query leaves ulFrame at 0, the same value as when there
    // is no device.
    pUsb->GetCurrentFrame(&ulFrame);
    pUsb->Release();
    return ulFrame;
}

NTSTATUS UsbStreamEndpoint::SetContentId(ULONG ulContentId, PVOID pRights)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(pRights);
    // The owner's own answer is the result when it has no device interface.
    PVOID pRaw = nullptr;
    const NTSTATUS query =
        m_pOwner != nullptr ? m_pOwner->QueryInterface(IID_IUsbDevice, &pRaw) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(query)) {
        return query;
    }
    auto* pUsb = static_cast<IUsbDevice*>(pRaw);
    DRMFORWARD forward{};
    forward.Flags = 0;
    // The content is forwarded to the device below the USB device, with the data pipe's handle
    // standing in both as file object and as context; with no interface selected both are null.
    forward.DeviceObject = pUsb->GetLowerDevice();
    PUSBD_PIPE_INFORMATION pPipe = DataPipe();
    PVOID pPipeHandle = pPipe != nullptr ? pPipe->PipeHandle : nullptr;
    forward.FileObject = static_cast<PFILE_OBJECT>(pPipeHandle);
    forward.Context = pPipeHandle;
    const NTSTATUS status = PcForwardContentToDeviceObject(ulContentId, nullptr, &forward);
    pUsb->Release();
    return status;
}

PUSBD_PIPE_INFORMATION UsbStreamEndpoint::DataPipe()
{
    // The result is null until an interface has been selected, or when the stored index is past
    // its pipes.
    if (m_pInterfaceInformation == nullptr || m_bDataPipeIndex >= m_pInterfaceInformation->NumberOfPipes) {
        return nullptr;
    }
    return &m_pInterfaceInformation->Pipes[m_bDataPipeIndex];
}

VOID UsbStreamEndpoint::FreeInterfaceInformation()
{
    if (m_pInterfaceInformation != nullptr) {
        ExFreePoolWithTag(m_pInterfaceInformation, URB_POOL_TAG);
        m_pInterfaceInformation = nullptr;
    }
    // The index goes back to 0 with the information, for the next selection.
    m_bDataPipeIndex = 0;
}

VOID UsbStreamEndpoint::Notify(TransportMessage* pMessage)
{
    if (m_pTransportCallback != nullptr) {
        // ExNotifyCallback calls every function registered on the object, on this thread; without
        // the object the message is dropped.
        ExNotifyCallback(m_pTransportCallback, pMessage, nullptr);
    }
}

VOID UsbStreamEndpoint::NotifyFormat(EndpointClient* pClient, BOOLEAN bChanged)
{
    TransportMessage message;
    std::memset(&message, 0, sizeof message);
    message.Client = pClient;
    message.Event = TRANSPORT_EVENT_FORMAT;
    if (pClient != nullptr) {
        // The changed flag travels ORed into the MsPerTransfer field; a null client leaves both
        // format fields zero.
        message.Format.MsPerTransfer = pClient->MsPerTransfer | (bChanged ? TRANSPORT_FORMAT_CHANGED : 0);
        message.Format.TransfersQueued = pClient->TransfersQueued;
    }
    Notify(&message);
}

VOID UsbStreamEndpoint::NotifyBytesMoved(ULONG ulBytes)
{
    TransportMessage message;
    std::memset(&message, 0, sizeof message);
    // Bytes moved are credited to m_pRunningClient, while a failure goes to the top running
    // client.
    message.Client = m_pRunningClient;
    message.Event = TRANSPORT_EVENT_BYTES_MOVED;
    message.BytesMoved = ulBytes;
    Notify(&message);
}

VOID UsbStreamEndpoint::NotifyStreamFailed(NTSTATUS status)
{
    TransportMessage message;
    std::memset(&message, 0, sizeof message);
    message.Client = GetTopRunningClient();
    message.Event = TRANSPORT_EVENT_STREAM_FAILED;
    message.Status = ClientFailure(status);
    // With no running client nobody is told.
    if (message.Client != nullptr) {
        Notify(&message);
    }
}

NTSTATUS UsbStreamEndpoint::ClientFailure(NTSTATUS status) const
{
    // The device outlives its function's endpoints: the gate's pointer holds no reference.
    if (!NT_SUCCESS(status) && m_pGateDevice != nullptr && !m_pGateDevice->IsPresent()) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    return status;
}

ULONG UsbStreamEndpoint::GetRingFill() const
{
    // A zero-size ring (none allocated) reads as empty and avoids the modulo by zero.
    if (m_ulRingSize == 0) {
        return 0;
    }
    // Adding the size first keeps the sum unsigned-safe when write is behind read: size 1000, read
    // 900, write 100 gives (1000 - 900 + 100) % 1000 = 200. Equal positions read as 0.
    return (m_ulRingSize - m_ulRingRead + m_ulRingWrite) % m_ulRingSize;
}
