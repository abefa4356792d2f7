// The streaming half of one AudioStreaming interface: a stream engine with the USB side added
// (formats with their alternate settings, the isochronous transfer ring, the worker thread that
// recovers a failed stream, the limiter, and the callback object its clients listen on). The
// concrete classes (UAC1 render and capture, and the ones that follow) fill in the transfers.
#pragma once

#include "adapter/StreamEngine.h"
#include "dsp/PeakLimiter.h"
#include "platform/nt/Dispatcher.h"
#include "platform/nt/List.h"
#include "platform/nt/Lookaside.h"
#include "platform/nt/Sync.h"
#include "platform/nt/Thread.h"
#include "platform/usb/Usb.h"
#include "stream/TransferContext.h"
#include "adapter/UsbDevice.h"

KVX_DEFINE_GUID(IID_IStreamTransport, "{7C4D1930-875A-418C-A0A4-3A30456A8996}");
KVX_DEFINE_GUID(IID_IEndpointDrm, "{AA68946D-7D26-4137-9A5D-71E1EDB6C0CC}");

constexpr ULONG USB_STREAM_TAG = MakePoolTag("USBS");
constexpr ULONG URB_POOL_TAG = MakePoolTag("URB ");
constexpr ULONG CAPTURE_RING_TAG = MakePoolTag("US10");
constexpr ULONG UAC1_ENDPOINT_TAG = MakePoolTag("UAC1");

// Room of the callback object's name, in wide characters.
constexpr ULONG CYCLIC_CONTROL_NAME_CHARS = 98;
constexpr ULONG DEFAULT_MS_PER_TRANSFER = 10;
constexpr ULONG DEFAULT_TRANSFERS_QUEUED = 10;
// Bit 31 of the ms per transfer of TransportEvent 2: the running client and its format changed.
constexpr ULONG TRANSPORT_FORMAT_CHANGED = 0x80000000;
// Bytes of an isochronous URB as the ring builds it: 12 bytes more than the minimum for n packets.
constexpr ULONG RingIsoUrbSize(ULONG packets) { return sizeof(_URB_ISOCH_TRANSFER) + 12 * packets; }
// Recovery waits this long (100 ns units, relative) before it reselects the interface.
constexpr LONGLONG RECOVERY_DELAY = -1000000LL;
// A stream started at a frame not ahead of the bus starts this many frames after the current one.
constexpr ULONG START_FRAME_LEAD = 2;
// The lowest rate streamed: one frame a millisecond. Transfer buffers, the Windows stream's cyclic
// buffer and its initial queue are sized in whole frames a millisecond, which a slower rate lacks.
constexpr ULONG MINIMUM_STREAM_RATE = 1000;

// EndpointRunState, the endpoint's m_StreamState.
constexpr LONG STREAM_STATE_IDLE = 0;
constexpr LONG STREAM_STATE_PREPARED = 1;
constexpr LONG STREAM_STATE_STREAMING = 2;
// What waits for a steady D0 after a client left the endpoint outside it.
constexpr ULONG HAND_BACK_NONE = 0;
constexpr ULONG HAND_BACK_TO_RUNNING = 1;  // HandBackToRunningClient
constexpr ULONG HAND_BACK_TO_STARTED = 2;  // ReturnToStartedClients
// ResubmitState.
constexpr LONG RESUBMIT_IDLE = 0;
constexpr LONG RESUBMIT_REQUESTED = 1;
constexpr LONG RESUBMIT_ERROR = 2;

// TransportEvent: what a TransportMessage announces.
enum TransportEvent : LONG {
    TRANSPORT_EVENT_BYTES_MOVED = 1,
    TRANSPORT_EVENT_FORMAT = 2,
    TRANSPORT_EVENT_FILL_RENDER = 3,
    TRANSPORT_EVENT_CAPTURE_DATA = 4,
    // The endpoint stopped for its running clients and could not be prepared for them again:
    // nothing moves for them until they run again.
    TRANSPORT_EVENT_STREAM_FAILED = 5,
};

// The argument of every notification on the endpoint's callback object.
struct TransportMessage {
    EndpointClient* Client;  // the running client when the message was sent (may be null)
    LONG Event;              // TransportEvent
    union {
        ULONG BytesMoved;    // event 1
        struct {
            ULONG MsPerTransfer;    // bit 31: TRANSPORT_FORMAT_CHANGED
            ULONG TransfersQueued;
        } Format;            // event 2
        struct {
            PVOID Buffer;
            ULONG Bytes;
        } Data;              // events 3 and 4
        NTSTATUS Status;     // event 5: why the endpoint could not stream for them
    };
};

// One format of the endpoint with the alternate setting that carries it.
struct EndpointFormatEntry {
    LIST_ENTRY Links;
    UCHAR AlternateSetting;
    WaveFormatRecord Format;
};

// The client interface of an endpoint, followed by the endpoint's own operations. The client
// operations take the endpoint's transport lock (a mutex): PASSIVE_LEVEL. The endpoint's own
// operations are as UsbStreamEndpoint states them.
class IStreamTransport : public IUnknown {
public:
    virtual NTSTATUS RegisterClient(ULONG ulKind, WaveFormatRecord* pFormat, ULONG ulMsPerTransfer,
                                    ULONG ulTransfersQueued, PCALLBACK_FUNCTION pCallback, PVOID pContext,
                                    EndpointClient** ppClient) = 0;
    virtual NTSTATUS UnregisterClient(PVOID hClient) = 0;
    virtual NTSTATUS ClientRun(PVOID hClient, ULONG ulStartFrame, PULONG pulMsPerTransfer,
                               IClientProcessor* pProcessor) = 0;
    virtual NTSTATUS ClientPause(PVOID hClient, IClientProcessor* pProcessor) = 0;
    virtual NTSTATUS ClientStart(PVOID hClient, PULONG pulMsPerTransfer, PULONG pulFrame) = 0;
    virtual NTSTATUS ClientStop(PVOID hClient) = 0;

    virtual NTSTATUS SelectAlternateSetting(UCHAR bAlternateSetting, EndpointClient* pClient) = 0;
    virtual NTSTATUS ReleaseTransfers() = 0;
    virtual NTSTATUS AbortPipe() = 0;
    virtual NTSTATUS RecoverStream() = 0;
    virtual NTSTATUS SelectZeroBandwidth() = 0;
    virtual NTSTATUS RestartStreaming() = 0;
    virtual NTSTATUS SubmitNext() = 0;
    virtual NTSTATUS OnTransferComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, TransferContext* pContext) = 0;
    virtual VOID WorkerLoop() = 0;
    virtual NTSTATUS PrepareFormat(EndpointClient* pClient, PULONG pulFrame) = 0;
    virtual NTSTATUS UnprepareFormat() = 0;
    virtual NTSTATUS StartStreaming(ULONG ulStartFrame, UCHAR bExplicitStart) = 0;
    virtual NTSTATUS StopStreaming() = 0;
    virtual UCHAR IsAlternateSettingValid(UCHAR bAlternateSetting) = 0;

protected:
    ~IStreamTransport() = default;
};

class IEndpointDrm : public IUnknown {
public:
    // PASSIVE_LEVEL (the content is forwarded to the bus driver's device object).
    virtual NTSTATUS SetContentId(ULONG ulContentId, PVOID pRights) = 0;

protected:
    ~IEndpointDrm() = default;
};

class UsbStreamEndpoint;

// What an endpoint class adds to the one data transfer of SubmitTransfer. Both run under the
// submit lock at DISPATCH_LEVEL.
struct TransferSteps {
    // Before a transfer is taken (a feedback read, say); a failure ends the submission with it.
    // May be null.
    NTSTATUS (*BeforeTransfer)(UsbStreamEndpoint* pEndpoint, IUsbDevice* pUsb);
    // Sets each packet's Offset and Length and returns the bytes the transfer moves; `pPipe` is
    // the data pipe (may be null).
    ULONG (*LayOutPackets)(UsbStreamEndpoint* pEndpoint, PUSBD_PIPE_INFORMATION pPipe, _URB_ISOCH_TRANSFER* pIso,
                           ULONG ulPackets);
    // A render transfer after its fill and processing: what goes on the wire. Returns the bytes
    // to send and may shrink the buffer's frames and the packets to them. May be null.
    ULONG (*ShapeWire)(UsbStreamEndpoint* pEndpoint, PUCHAR pBuffer, ULONG ulBytes, _URB_ISOCH_TRANSFER* pIso);
};

// What an endpoint class adds to the completion of CompleteTransfer (DISPATCH_LEVEL).
struct CompletionSteps {
    // A capture class's store of a good transfer's data; null for render.
    VOID (*Consume)(UsbStreamEndpoint* pEndpoint, TransferContext* pContext);
    // A packet's error fails the transfer as the URB's would.
    bool PacketStatusesFail;
    // A render class's bytes of the clients' frames that a transfer of `ulWireBytes` carried;
    // null: all of them.
    ULONG (*ClientBytes)(UsbStreamEndpoint* pEndpoint, ULONG ulWireBytes);
};

class UsbStreamEndpoint : public IStreamTransport, public IEndpointDrm, public StreamEngine {
public:
    DECLARE_UNKNOWN_BASE()

    // PASSIVE_LEVEL: the destructor stops the worker thread and waits for it.
    UsbStreamEndpoint(PUNKNOWN pOuterUnknown, ULONG ulInterfaceNumber, ULONG ulTerminalLink);
    ~UsbStreamEndpoint() override;

    // Set-up by the parsers; the stream engine's own Init stays reachable beside it. PASSIVE_LEVEL
    // (creates the callback object and the worker thread).
    using StreamEngine::Init;
    NTSTATUS Init(BOOLEAN bCapture, PUNKNOWN pOwner);
    // The format entries with their alternate settings are paged: AddFormat, FindAlternateSetting
    // and GetFormatEntry at IRQL <= APC_LEVEL.
    NTSTATUS AddFormat(const WaveFormatRecord* pFormat, UCHAR bAlternateSetting);
    NTSTATUS FindAlternateSetting(const WaveFormatRecord* pFormat, PUCHAR pbAlternateSetting);
    // The index-th format entry in the order the parsers added them (the whole list, not the
    // serving subset); past the end: 0xC000000D.
    NTSTATUS GetFormatEntry(ULONG ulIndex, PUCHAR pbAlternateSetting, WaveFormatRecord* pFormat);
    // IRQL <= DISPATCH_LEVEL.
    NTSTATUS FindEntity(ULONG ulId, TopologyNode** ppEntity);
    // The function's power changes, a port reset's restore among them: recorded and counted (see
    // MarkRingFailed and RecoverAfterDrain). What the endpoint sends to the bus of its own passes
    // the device's gate, which the device's power changes close and open. Takes no lock:
    // IRQL <= DISPATCH_LEVEL.
    NTSTATUS SetPowerState(DEVICE_POWER_STATE NewState) override;
    // The bus's frame number (0 without a device). IRQL <= DISPATCH_LEVEL.
    ULONG GetCurrentFrame();

    // IEndpointDrm. PASSIVE_LEVEL.
    NTSTATUS SetContentId(ULONG ulContentId, PVOID pRights) override;

    // IStreamTransport: the clients. PASSIVE_LEVEL (the transport lock).
    NTSTATUS RegisterClient(ULONG ulKind, WaveFormatRecord* pFormat, ULONG ulMsPerTransfer, ULONG ulTransfersQueued,
                            PCALLBACK_FUNCTION pCallback, PVOID pContext, EndpointClient** ppClient) override;
    NTSTATUS UnregisterClient(PVOID hClient) override;
    NTSTATUS ClientRun(PVOID hClient, ULONG ulStartFrame, PULONG pulMsPerTransfer,
                       IClientProcessor* pProcessor) override;
    NTSTATUS ClientPause(PVOID hClient, IClientProcessor* pProcessor) override;
    NTSTATUS ClientStart(PVOID hClient, PULONG pulMsPerTransfer, PULONG pulFrame) override;
    NTSTATUS ClientStop(PVOID hClient) override;

    // IStreamTransport: the endpoint's own operations; the classes override what they carry.
    // The selections, the pipe requests, the recovery, the preparation and the start and stop of
    // streaming send synchronous requests or wait: PASSIVE_LEVEL.
    NTSTATUS SelectAlternateSetting(UCHAR, EndpointClient*) override { return STATUS_NOT_IMPLEMENTED; }
    // Frees the idle transfers. IRQL <= DISPATCH_LEVEL.
    NTSTATUS ReleaseTransfers() override;
    NTSTATUS AbortPipe() override;
    NTSTATUS RecoverStream() override;
    NTSTATUS SelectZeroBandwidth() override;
    NTSTATUS RestartStreaming() override;
    // IRQL <= DISPATCH_LEVEL: the completion routines submit the next transfer.
    NTSTATUS SubmitNext() override { return STATUS_NOT_IMPLEMENTED; }
    // A transfer's completion. DISPATCH_LEVEL.
    NTSTATUS OnTransferComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, TransferContext* pContext) override;
    // The worker thread's loop. PASSIVE_LEVEL.
    VOID WorkerLoop() override;
    NTSTATUS PrepareFormat(EndpointClient*, PULONG) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS UnprepareFormat() override;
    NTSTATUS StartStreaming(ULONG ulStartFrame, UCHAR bExplicitStart) override;
    NTSTATUS StopStreaming() override;
    // PASSIVE_LEVEL: the UAC2 classes ask the device.
    UCHAR IsAlternateSettingValid(UCHAR) override { return TRUE; }

    // The completion routine of every data transfer. DISPATCH_LEVEL.
    static NTSTATUS IsoUrbCompletion(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);
    // The worker thread's body. PASSIVE_LEVEL.
    static VOID ThreadStart(PVOID pContext);

    // Ring parameters, from the configuration's descriptors. PASSIVE_LEVEL (the preparation).
    ULONG GetPacketsPerMs(UCHAR bAlternateSetting);
    ULONG GetMaxPacketFrames(UCHAR bAlternateSetting, const WaveFormatRecord* pFormat);
    // The frames of the format one packet of the setting's data endpoint carries (its
    // wMaxPacketSize over the bytes a frame takes on the wire); STATUS_NOT_FOUND without a device
    // or a data endpoint. PASSIVE_LEVEL.
    NTSTATUS GetPacketBoundFrames(UCHAR bAlternateSetting, const WaveFormatRecord* pFormat, PULONG pulFrames);
    // STATUS_INVALID_PARAMETER for a format whose largest packet at its rate (the frames per
    // packet rounded up) holds more frames than the endpoint's wMaxPacketSize carries: the device
    // could never play it, and no transfer buffer is sized for it. Also for a rate under
    // MINIMUM_STREAM_RATE. PASSIVE_LEVEL.
    NTSTATUS CheckPacketBound(UCHAR bAlternateSetting, const WaveFormatRecord* pFormat);

    // State, for the owner and tests. Any IRQL, but GetTransfersInUse (it takes the context lock):
    // IRQL <= DISPATCH_LEVEL.
    LONG GetStreamState() const { return __atomic_load_n(&m_StreamState, __ATOMIC_SEQ_CST); }
    LONG GetResubmitState() const { return __atomic_load_n(&m_ResubmitState, __ATOMIC_SEQ_CST); }
    LONG GetOutstandingTransfers() const { return __atomic_load_n(&m_lOutstandingTransfers, __ATOMIC_SEQ_CST); }
    BOOLEAN IsDeviceGone() const { return __atomic_load_n(&m_bDeviceGone, __ATOMIC_SEQ_CST); }
    ULONG GetTransfersQueued() const { return m_ulTransfersQueued; }
    ULONG GetPacketsPerMsValue() const { return m_ulPacketsPerMs; }
    ULONG GetFramesPerPacket() const { return m_ulFramesPerPacket; }
    ULONG GetDataBufferSize() const { return m_ulDataBufferSize; }
    ULONG GetRingSize() const { return m_ulRingSize; }
    ULONG GetRingFill() const;
    ULONG GetCaptureDropped() const { return __atomic_load_n(&m_ulCaptureDropped, __ATOMIC_SEQ_CST); }
    ULONG GetTransfersInUse();
    EndpointClient* GetRunningClient() const { return m_pRunningClient; }
    PeakLimiter* GetLimiter() const { return m_pLimiter; }
    PKTHREAD GetWorkerThread() const { return m_pThread; }
    PCALLBACK_OBJECT GetTransportCallbackObject() const { return m_pTransportCallback; }
    BOOLEAN HoldsBandwidth() const { return m_bBandwidthHeld; }
    // The locks, so that a verifier can be told their order. Any IRQL.
    PKSPIN_LOCK GetSubmitLock() { return &m_EndpointSubmitLock; }
    PKSPIN_LOCK GetUrbContextLock() { return &m_UrbContextLock; }
    PKSPIN_LOCK GetStreamEngineLock() { return &m_StreamEngineLock; }

protected:
    // Interfaces of the owner, with a reference the caller releases; null when it has none.
    // IRQL <= DISPATCH_LEVEL.
    IUsbDevice* GetUsbDevice();
    // The bytes a frame of the format takes in a packet on the wire: its block align, unless the
    // class sends less of each frame than its clients give it. Any IRQL.
    virtual ULONG WireFrameBytes(const WAVEFORMATEX& format) { return format.nBlockAlign; }
    // The IsAlternateSettingValid of the UAC2 classes: the device's valid-alternate-settings
    // control at the clock's current rate (Uac2AlternateSettingValid); setting 0 always, and no
    // other without a device. PASSIVE_LEVEL.
    UCHAR IsSettingValidAtClockRate(UCHAR bAlternateSetting);
    // Sends a message on the endpoint's callback object. IRQL <= DISPATCH_LEVEL: the clients'
    // callbacks run at the sender's IRQL.
    VOID Notify(TransportMessage* pMessage);
    VOID NotifyFormat(EndpointClient* pClient, BOOLEAN bChanged);
    VOID NotifyBytesMoved(ULONG ulBytes);
    // Tells the running client that the endpoint stopped for it and could not go on.
    VOID NotifyStreamFailed(NTSTATUS status);
    // A failure as a client learns it: once the device has found itself gone it refuses every
    // request with STATUS_UNSUCCESSFUL without reaching the bus (the endpoint's selections and the
    // function's clock requests for it alike), and the client is told STATUS_DEVICE_NOT_CONNECTED,
    // the cause. Any IRQL.
    NTSTATUS ClientFailure(NTSTATUS status) const;
    // Runs a freshly prepared endpoint for a client left running. PASSIVE_LEVEL, under the
    // transport lock.
    NTSTATUS RunPrepared(EndpointClient* pRun, ULONG ulPreparedFrame);
    // After a start that took the endpoint from the clients already there and failed to prepare
    // it: prepares it for the top started client again and runs it when that client runs; when
    // that fails too, the running client is told. PASSIVE_LEVEL, under the transport lock.
    VOID ReturnToStartedClients();
    // After the client that held the endpoint left it (idle now) while others stay on it: prepares
    // it for the top running client, else the top started one, and runs it for the running
    // client; when that fails, the running client is told. Returns the failure; *pbPrepared
    // (may be null) whether the preparation succeeded. PASSIVE_LEVEL, under the transport lock.
    NTSTATUS HandBackToRunningClient(PBOOLEAN pbPrepared);
    // An operation that may send requests of the endpoint's own to the bus (a client's start, run,
    // pause or stop, an unpreparation, a recovery, the worker's turn at D0): the device's gate,
    // then the transport lock, for the operation's whole run. With bWaitForD0 an operation that
    // comes outside D0 is held until D0 (the caller holds no lock a power change takes, this
    // transport lock included); without, it runs unadmitted and leaves what needs the bus for the
    // worker's next steady D0. A nested operation of the same thread shares the outer one's
    // admission. PASSIVE_LEVEL.
    class Operation {
    public:
        Operation(UsbStreamEndpoint* pEndpoint, BOOLEAN bWaitForD0) : m_pEndpoint(pEndpoint)
        {
            m_pEndpoint->BeginOperation(bWaitForD0, &m_GateEntry);
        }
        ~Operation() { m_pEndpoint->EndOperation(); }
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

    private:
        UsbStreamEndpoint* m_pEndpoint;
        BusGateEntry m_GateEntry;  // the outermost operation's place in the gate
    };
    VOID BeginOperation(BOOLEAN bWaitForD0, BusGateEntry* pGateEntry);
    // BeginOperation's second step, once the gate has answered: the transport lock, and the
    // admission recorded under it. PASSIVE_LEVEL.
    VOID LockForOperation(NTSTATUS gate, BOOLEAN bSteady, BOOLEAN bCounted, BusGateEntry* pGateEntry);
    VOID EndOperation();
    // Under an operation (the transport lock held): whether it may start the endpoint for its
    // clients (admitted in a steady D0); whether it may send to the bus at all (admitted, a
    // power-down's own requests included); and the status of a device removed or stopped, which
    // no D0 follows (else STATUS_SUCCESS).
    BOOLEAN MayStartOnBus() const { return m_ulOperationDepth != 0 && m_bOperationSteady; }
    BOOLEAN MaySendToBus() const { return m_ulOperationDepth != 0 && NT_SUCCESS(m_OperationGate); }
    // An operation not admitted in a steady D0 leaves its work for D0 unless the device has ended:
    // it reads the gate as it stands now, under the transport lock, which orders the read against
    // the worker's end turn (EndWaitsForD0). What the gate said at entry may predate an end, and
    // work left for D0 after the end turn would wait for good.
    NTSTATUS DeviceEndStatus() const;
    // Whether something waits for a steady D0. Under the transport lock.
    BOOLEAN WaitsForD0() const { return m_ulHandBackAtD0 != HAND_BACK_NONE || m_bRecoverAtD0 || m_bDeselectAtD0; }
    // Has the worker look at what waits for D0 (it watches the gate only while something does).
    // IRQL <= DISPATCH_LEVEL.
    VOID WakeWorkerForD0() { KeSetEvent(&m_EndpointKickEvent, IO_NO_INCREMENT, FALSE); }
    // The worker's turn at a steady D0: the hand-back left for it (an endpoint still idle), the
    // recovery that waited and a deselection a stop could not send. Woken by a gate that has
    // ended (which stays signalled), it drops what waits, so that the worker blocks again.
    // PASSIVE_LEVEL.
    VOID ResumeAtD0();
    // A stream whose recovery was left for D0 starts again at once, without the recovery's port
    // check and delay; a failure is returned for the recovery proper. Under a steady D0's
    // operation: PASSIVE_LEVEL.
    NTSTATUS RestartLeftForD0();
    // A transfer of the ring failed: the worker recovers it (returns the resubmit state before);
    // one that failed out of D0 is marked so. IRQL <= DISPATCH_LEVEL (the completions).
    LONG MarkRingFailed()
    {
        if (__atomic_load_n(&m_DevicePowerState, __ATOMIC_SEQ_CST) != PowerDeviceD0) {
            __atomic_store_n(&m_bFailedOutOfD0, TRUE, __ATOMIC_SEQ_CST);
        }
        return InterlockedExchange(&m_ResubmitState, RESUBMIT_ERROR);
    }
    // The ring (re)starts: what failed before is behind it. Takes whether a failure since the last
    // start came out of D0. Any IRQL.
    VOID NoteRingStarted() { __atomic_store_n(&m_bFailedOutOfD0, FALSE, __ATOMIC_SEQ_CST); }
    BOOLEAN TakeFailedOutOfD0() { return __atomic_exchange_n(&m_bFailedOutOfD0, FALSE, __ATOMIC_SEQ_CST); }
    // The worker's turn when the device is removed or stopped: what waited for D0 ends, the
    // running client told why. PASSIVE_LEVEL.
    VOID EndWaitsForD0();
    // What waits for D0 is dropped, the running client told `ended` when a stream waited. Under an
    // operation: PASSIVE_LEVEL.
    VOID DropWaitsForD0(NTSTATUS ended);
    // The start of every recovery, under its operation: outside a steady D0 the recovery is left
    // for D0 (TRUE, *pStatus success); a device removed or stopped ends the stream (TRUE, *pStatus
    // its status, the running client told). PASSIVE_LEVEL.
    BOOLEAN RecoveryWaitsOrEnds(NTSTATUS* pStatus);

    // The ring (see TransferRing.cpp): non-paged pools and contexts, each operation at
    // IRQL <= DISPATCH_LEVEL (the completions recycle and free contexts).
    NTSTATUS CreatePools(ULONG ulUrbBytes, ULONG ulDataBytes);
    VOID DeletePools();
    NTSTATUS AllocateTransfer(TransferContext** ppContext);
    VOID FreeTransfer(TransferContext* pContext);
    NTSTATUS AllocateContexts();
    TransferContext* TakeFreeTransfer();
    VOID RecycleTransfer(TransferContext* pContext);
    // Undoes a preparation that failed: the bandwidth (when held), the ring, the pools, state 0.
    // PASSIVE_LEVEL (the zero-bandwidth selection).
    VOID ReleasePreparation();
    // Drops the busy reference of a non-zero alternate setting that could not be deselected.
    // IRQL <= DISPATCH_LEVEL.
    VOID DropBandwidth();
    // Outstanding transfers: +1 before a submission, -1 at its completion. IRQL <= DISPATCH_LEVEL.
    VOID TransferSent();
    VOID TransferDone();
    // The data transfer every class submits: under the submit lock, with the device, while
    // streaming and the device is there (else STATUS_SUCCESS), a free transfer (else
    // STATUS_BUFFER_TOO_SMALL) whose URB gets the header, the class's packets, the render fill,
    // the start frame; then it is sent. No device: STATUS_INVALID_PARAMETER. DISPATCH_LEVEL or
    // below.
    NTSTATUS SubmitTransfer(const TransferSteps& steps);
    // A render transfer's data: silence, the clients' fill (TRANSPORT_EVENT_FILL_RENDER) and the
    // processing. DISPATCH_LEVEL, under the submit lock.
    VOID FillRenderTransfer(TransferContext* pContext, ULONG ulBytes);
    // The completion every class runs: the capture store or the render count, then the recycle,
    // the worker's kick on a failure or the next submission while the ring keeps itself.
    // STATUS_MORE_PROCESSING_REQUIRED. DISPATCH_LEVEL.
    NTSTATUS CompleteTransfer(PIRP pIrp, TransferContext* pContext, const CompletionSteps& steps);
    // Fills the IRP's next location with the URB and the completion routine and sends it.
    // IRQL <= DISPATCH_LEVEL.
    NTSTATUS SendTransfer(IUsbDevice* pUsb, TransferContext* pContext,
                          PIO_COMPLETION_ROUTINE pCompletion = IsoUrbCompletion);
    // The USBD_INTERFACE_INFORMATION kept for the selected alternate setting: DataPipe at any
    // IRQL, FreeInterfaceInformation at IRQL <= DISPATCH_LEVEL.
    PUSBD_PIPE_INFORMATION DataPipe();
    VOID FreeInterfaceInformation();
    // Selects `bAlternateSetting`, keeping the returned interface information and the data pipe
    // of the given direction, and takes or drops the device's busy reference. PASSIVE_LEVEL.
    NTSTATUS SelectInterface(IUsbDevice* pUsb, UCHAR bAlternateSetting, BOOLEAN bDataIn);
    // The interface descriptor of an alternate setting of this AudioStreaming interface and its
    // first isochronous data endpoint (of the direction asked, or any when bAnyDirection).
    // PASSIVE_LEVEL.
    PUSB_ENDPOINT_DESCRIPTOR FindDataEndpoint(IUsbDevice* pUsb, UCHAR bAlternateSetting, BOOLEAN bDataIn,
                                              BOOLEAN bAnyDirection);
    // Submits transfers-queued transfers; a full ring counts as success. IRQL <= DISPATCH_LEVEL.
    NTSTATUS FillRing();
    // The explicit start frame of the next transfer (DISPATCH_LEVEL, under the submit lock).
    ULONG TakeStartFrame(IUsbDevice* pUsb);
    // The recovery steps after the ring has drained: port check, delay, zero bandwidth, format
    // announcement and restart, with the port cycled when the interface cannot be reselected.
    // PASSIVE_LEVEL (the worker thread).
    NTSTATUS RecoverAfterDrain(IUsbDevice* pUsb);
    // Restart clears what the completions accumulate (the capture ring's positions, the render
    // classes' packet-size accumulator). IRQL <= DISPATCH_LEVEL.
    virtual VOID ResetRingPositions();
    // The UAC1 sampling-frequency request (SET_CUR) to the selected data endpoint. PASSIVE_LEVEL.
    NTSTATUS SetSamplingFrequency(IUsbDevice* pUsb, ULONG ulRate);
    // The first steps of every class's preparation: a listed, sane format, its alternate
    // setting, and an isochronous data endpoint of the endpoint's direction behind it.
    // PASSIVE_LEVEL.
    NTSTATUS CheckFormatToPrepare(EndpointClient* pClient, PUCHAR pbAlternateSetting);
    // State 0 -> 1, the pools and the ten contexts; on failure nothing is left and state is 0.
    // PASSIVE_LEVEL (the preparation).
    NTSTATUS PrepareRing(ULONG ulUrbBytes, ULONG ulDataBytes);
    // The last steps of every class's preparation, entered with EndpointTransportLock held and
    // the status so far: the alternate setting is selected (a failure gives the ring back), the
    // positions start afresh and the frame is reported. Releases the lock. PASSIVE_LEVEL.
    NTSTATUS FinishPreparation(NTSTATUS status, UCHAR bAlternateSetting, EndpointClient* pClient,
                               PULONG pulFrame);
    // The first steps of every class's preparation: takes EndpointTransportLock, checks the
    // format (CheckFormatToPrepare; a failure releases the lock) and keeps the client's transfer
    // shape: its milliseconds per transfer, its queue raised to ulMinMsInFlight milliseconds in
    // flight (the client's record learns the raised count) and held to the contexts there are,
    // and the packets per millisecond of the setting. On success the lock stays held. PASSIVE_LEVEL.
    NTSTATUS BeginPreparation(EndpointClient* pClient, ULONG ulMinMsInFlight, PUCHAR pbAlternateSetting);
    // Selects the alternate setting through the device (STATUS_INVALID_PARAMETER without one);
    // after a successful selection, a non-zero ulRate goes to the data endpoint with the UAC1
    // sampling-frequency request, whose failure fails the selection only with bRateMustHold.
    // PASSIVE_LEVEL.
    NTSTATUS SelectSettingAndRate(UCHAR bAlternateSetting, BOOLEAN bDataIn, ULONG ulRate, BOOLEAN bRateMustHold);
    // The preparation of both render classes: the client's transfer shape, the packet sizes of
    // the nominal rate with room for one more packet's frames per millisecond, the ring, then
    // FinishPreparation. `pfnNoteRate`, run under the lock before the ring is built, keeps the
    // nominal rate where the class's packet sizing reads it. PASSIVE_LEVEL.
    using NoteRateStep = VOID (*)(UsbStreamEndpoint* pEndpoint, ULONG ulRate);
    NTSTATUS PrepareRenderFormat(EndpointClient* pClient, PULONG pulFrame, NoteRateStep pfnNoteRate);
    // A class's own step between the ring and the selection (the UAC2 classes set their clock's
    // rate there); a failure gives the ring back. PASSIVE_LEVEL, under the transport lock.
    virtual NTSTATUS PrepareBeforeSelection(EndpointClient* pClient)
    {
        UNREFERENCED_PARAMETER(pClient);
        return STATUS_SUCCESS;
    }

    // Run state.
    LONG m_StreamState;
    PUCHAR m_pRing;
    ULONG m_ulRingSize;
    ULONG m_ulRingRead;
    ULONG m_ulRingWrite;
    PUNKNOWN m_pOwner;
    ULONG m_ulTerminalLink;
    LIST_ENTRY m_FormatEntries;
    ULONG m_ulPacketsPerMs;
    ULONG m_ulMsPerTransfer;
    ULONG m_ulTransfersQueued;
    ULONG m_ulFramesPerPacket;
    UCHAR m_bDeviceGone;
    PUSBD_INTERFACE_INFORMATION m_pInterfaceInformation;
    UCHAR m_bDataPipeIndex;
    ULONG m_ulNextStartFrame;
    UCHAR m_bExplicitStart;
    KSPIN_LOCK m_EndpointSubmitLock;
    LONG m_lOutstandingTransfers;
    LONG m_ResubmitState;
    KEVENT m_IrpsDrainedEvent;
    KEVENT m_EndpointStopEvent;
    KEVENT m_EndpointExitEvent;
    KEVENT m_EndpointKickEvent;
    EndpointClient* m_pRunningClient;
    EndpointClient* m_pPreparedClient;
    KSPIN_LOCK m_UrbContextLock;
    TransferContext* m_pContextsInUse[MAX_TRANSFER_CONTEXTS];
    TransferContext* m_pFreeContexts[MAX_TRANSFER_CONTEXTS];
    NPAGED_LOOKASIDE_LIST m_UrbPool;
    NPAGED_LOOKASIDE_LIST m_ContextPool;
    NPAGED_LOOKASIDE_LIST m_DataBufferPool;
    PKTHREAD m_pThread;
    PCALLBACK_OBJECT m_pTransportCallback;
    PeakLimiter* m_pLimiter;
    // The device whose gate the operations pass, without a reference (it outlives its function's
    // endpoints; a reference dropped by the worker could be the device's last, and its teardown
    // waits for the worker), and its gate events, or null: the worker watches the first while
    // something waits for D0, the second until the device has ended.
    IUsbDevice* m_pGateDevice;
    PKEVENT m_pBusGateNotClosed;
    PKEVENT m_pBusGateEnded;
    // The operation under way (its thread and nesting), its admission at the device's gate
    // (STATUS_SUCCESS, STATUS_POWER_STATE_INVALID outside D0, or the status of a device that
    // ended), whether in a steady D0, and whether it owes the gate a LeaveBusGate. Under the
    // transport lock; the thread is also read without it, by its own thread only.
    PKTHREAD m_pOperationThread;
    ULONG m_ulOperationDepth;
    NTSTATUS m_OperationGate;
    BOOLEAN m_bOperationSteady;
    BOOLEAN m_bOperationCounted;
    BusGateEntry* m_pOperationGateEntry;
    // What waits for a steady D0 (under the transport lock): the hand-back (HAND_BACK_*), a
    // recovery, and the deselection of a stop that came outside D0.
    ULONG m_ulHandBackAtD0;
    BOOLEAN m_bRecoverAtD0;
    BOOLEAN m_bDeselectAtD0;
    // Counts the power changes SetPowerState recorded: a recovery whose restart failed while a
    // port reset restored the function (another endpoint's recovery) tries again.
    LONG m_lPowerChanges;
    // The function's power state as SetPowerState last recorded it, and whether the ring failed
    // while it was out of D0 (on the port a sleep suspended, or one a port reset's restore was
    // taking through D3): such a failure is the port's, not the device's. Atomic.
    DEVICE_POWER_STATE m_DevicePowerState;
    BOOLEAN m_bFailedOutOfD0;

    // What the prepared format fixed: the frame size and capacity of the data buffers, and the
    // sizes of the pools.
    ULONG m_ulPreparedBlockAlign;
    ULONG m_ulPreparedRate;
    ULONG m_ulDataBufferSize;
    ULONG m_ulUrbSize;
    BOOLEAN m_bPoolsCreated;
    // A non-zero alternate setting is selected and the device's busy reference is held for it.
    BOOLEAN m_bBandwidthHeld;
    // Capture bytes a full ring could not take.
    ULONG m_ulCaptureDropped;
    // Pool tag of the capture ring (the UAC2 classes tag theirs apart).
    ULONG m_ulRingTag;
};
