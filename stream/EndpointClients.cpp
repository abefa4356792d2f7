// The clients of an endpoint and the arbitration between them: the started client of the largest
// kind decides the prepared format, the running client of the largest kind receives every
// message and supplies the current format.
#include <cstring>

#include "stream/UsbStreamEndpoint.h"

namespace {

// Holds the endpoint's transport lock for a scope.
class TransportLockScope {
public:
    explicit TransportLockScope(LockObject& lock) : m_Lock(lock) { m_Lock.Lock(); }
    ~TransportLockScope() { m_Lock.Unlock(); }
    TransportLockScope(const TransportLockScope&) = delete;
    TransportLockScope& operator=(const TransportLockScope&) = delete;

private:
    LockObject& m_Lock;
};

}  // namespace

NTSTATUS UsbStreamEndpoint::RegisterClient(ULONG ulKind, WaveFormatRecord* pFormat, ULONG ulMsPerTransfer,
                                           ULONG ulTransfersQueued, PCALLBACK_FUNCTION pCallback, PVOID pContext,
                                           EndpointClient** ppClient)
{
    PAGED_CODE();
    if (ppClient == nullptr || pFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    TransportLockScope lock(m_EndpointTransportLock);
    *ppClient = nullptr;
    NTSTATUS status = FindFormat(pFormat);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* pClient =
        static_cast<EndpointClient*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EndpointClient), USB_STREAM_TAG));
    if (pClient == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(pClient, 0, sizeof *pClient);
    pClient->ClientKind = ulKind;
    pClient->MsPerTransfer = ulMsPerTransfer;
    pClient->TransfersQueued = ulTransfersQueued;
    std::memcpy(&pClient->Format, pFormat, sizeof pClient->Format);
    pClient->Capture = m_ulCapture;
    pClient->Running = 0;
    pClient->Registration =
        m_pTransportCallback != nullptr ? ExRegisterCallback(m_pTransportCallback, pCallback, pContext) : nullptr;
    if (pClient->Registration == nullptr) {
        ExFreePoolWithTag(pClient, USB_STREAM_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = AddRegisteredClient(pClient);
    if (!NT_SUCCESS(status)) {
        ExUnregisterCallback(pClient->Registration);
        ExFreePoolWithTag(pClient, USB_STREAM_TAG);
        return status;
    }
    *ppClient = pClient;
    return STATUS_SUCCESS;
}

NTSTATUS UsbStreamEndpoint::UnregisterClient(PVOID hClient)
{
    PAGED_CODE();
    TransportLockScope lock(m_EndpointTransportLock);
    EndpointClient* pClient = RemoveRegisteredClient(hClient);
    if (pClient == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ExUnregisterCallback(pClient->Registration);
    ExFreePoolWithTag(pClient, USB_STREAM_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS UsbStreamEndpoint::ClientStart(PVOID hClient, PULONG pulMsPerTransfer, PULONG pulFrame)
{
    PAGED_CODE();
    // A start that comes outside D0 is held until D0: its preparation selects the setting.
    Operation operation(this, TRUE);
    ULONG ulFrame = 0;
    if (pulFrame != nullptr) {
        *pulFrame = 0;
    }
    if (!MaySendToBus()) {
        return DeviceEndStatus();
    }
    EndpointClient* pClient = FindRegisteredClient(hClient);
    if (pClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InsertStartedClient(pClient);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EndpointClient* pTop = GetTopStartedClient();
    if (pTop != m_pPreparedClient) {
        const BOOLEAN bTaken = m_pPreparedClient != nullptr;
        if (bTaken) {
            if (GetStreamState() == STREAM_STATE_STREAMING) {
                StopStreaming();
            }
            UnprepareFormat();
        }
        status = PrepareFormat(pTop, &ulFrame);
        if (!NT_SUCCESS(status)) {
            // The client being started goes back to the registered list only; a started client
            // above it stays where its own stop finds it.
            RemoveStartedClient(hClient);
            m_pPreparedClient = nullptr;
            if (bTaken) {
                // The endpoint was taken from the clients already there: it goes back to them.
                ReturnToStartedClients();
            }
            return ClientFailure(status);
        }
        m_pPreparedClient = pTop;
        std::memcpy(&m_CurrentWaveFormat, &pTop->Format, sizeof m_CurrentWaveFormat);
    }
    if (pulMsPerTransfer != nullptr) {
        *pulMsPerTransfer = pTop->MsPerTransfer;
    }
    if (pulFrame != nullptr) {
        *pulFrame = ulFrame;
    }
    RemoveRegisteredClient(hClient);
    return STATUS_SUCCESS;
}

VOID UsbStreamEndpoint::ReturnToStartedClients()
{
    PAGED_CODE();
    // Prepared again for the top started client, and streaming again at a fresh frame when it
    // runs; a client running below a started one that has not run yet waits for it, as it did.
    EndpointClient* pTop = GetTopStartedClient();
    if (pTop == nullptr) {
        return;
    }
    const NTSTATUS ended = DeviceEndStatus();
    if (!NT_SUCCESS(ended)) {
        // No D0 comes for a device removed or stopped: the running clients learn it now.
        m_pPreparedClient = nullptr;
        NotifyStreamFailed(ended);
        return;
    }
    if (!MayStartOnBus()) {
        m_ulHandBackAtD0 = HAND_BACK_TO_STARTED;
        WakeWorkerForD0();
        return;
    }
    ULONG ulFrame = 0;
    NTSTATUS status = PrepareFormat(pTop, &ulFrame);
    if (NT_SUCCESS(status)) {
        m_pPreparedClient = pTop;
        if (pTop == GetTopRunningClient()) {
            status = RunPrepared(pTop, ulFrame);
        }
    }
    if (!NT_SUCCESS(status)) {
        UnprepareFormat();
        m_pPreparedClient = nullptr;
        // The running clients would otherwise wait for transfers that never come.
        NotifyStreamFailed(status);
    }
}

NTSTATUS UsbStreamEndpoint::HandBackToRunningClient(PBOOLEAN pbPrepared)
{
    PAGED_CODE();
    if (pbPrepared != nullptr) {
        *pbPrepared = FALSE;
    }
    m_pPreparedClient = nullptr;
    EndpointClient* pRunning = GetTopRunningClient();
    EndpointClient* pPrepare = pRunning != nullptr ? pRunning : GetTopStartedClient();
    if (pPrepare == nullptr) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS ended = DeviceEndStatus();
    if (!NT_SUCCESS(ended)) {
        // No D0 comes for a device removed or stopped: the running client learns it now.
        NotifyStreamFailed(ended);
        return ended;
    }
    if (!MayStartOnBus()) {
        // The port is suspended, or about to be: transfers would fail on it and the recovery
        // would cycle it. The clients get the endpoint at the next steady D0, as they would after
        // a sleep.
        m_ulHandBackAtD0 = HAND_BACK_TO_RUNNING;
        WakeWorkerForD0();
        return STATUS_SUCCESS;
    }
    ULONG ulFrame = 0;
    NTSTATUS status = PrepareFormat(pPrepare, &ulFrame);
    if (NT_SUCCESS(status)) {
        m_pPreparedClient = pPrepare;
        if (pbPrepared != nullptr) {
            *pbPrepared = TRUE;
        }
        if (pRunning != nullptr) {
            status = RunPrepared(pRunning, ulFrame);
        } else {
            std::memcpy(&m_CurrentWaveFormat, &pPrepare->Format, sizeof m_CurrentWaveFormat);
        }
    }
    if (!NT_SUCCESS(status)) {
        UnprepareFormat();
        m_pPreparedClient = nullptr;
        // The running client would otherwise wait for transfers that never come.
        NotifyStreamFailed(status);
    }
    return status;
}

NTSTATUS UsbStreamEndpoint::SetPowerState(DEVICE_POWER_STATE NewState)
{
    // The function calls this for every endpoint under its endpoint lock, also from a port reset
    // under the port lock, which a recovering worker asks for with its transport lock held: the
    // transport lock must not be taken here. The device's own power changes fence the endpoint's
    // requests at its gate; this records the state (a transfer that fails out of D0 failed on the
    // port) and counts the change.
    __atomic_store_n(&m_DevicePowerState, NewState, __ATOMIC_SEQ_CST);
    InterlockedIncrement(&m_lPowerChanges);
    return STATUS_SUCCESS;
}

VOID UsbStreamEndpoint::BeginOperation(BOOLEAN bWaitForD0, BusGateEntry* pGateEntry)
{
    PAGED_CODE();
    PKTHREAD pThread = KeGetCurrentThread();
    if (__atomic_load_n(&m_pOperationThread, __ATOMIC_SEQ_CST) == pThread) {
        // This thread holds the transport lock for the outer operation.
        ++m_ulOperationDepth;
        return;
    }
    NTSTATUS gate = STATUS_SUCCESS;
    BOOLEAN bSteady = TRUE;
    BOOLEAN bCounted = FALSE;
    if (m_pGateDevice != nullptr) {
        gate = m_pGateDevice->EnterBusGate(bWaitForD0 ? BUS_GATE_HOLD : BUS_GATE_REFUSE, pGateEntry);
        bSteady = pGateEntry->Steady;
        bCounted = TRUE;
    }
    LockForOperation(gate, bSteady, bCounted, pGateEntry);
}

VOID UsbStreamEndpoint::LockForOperation(NTSTATUS gate, BOOLEAN bSteady, BOOLEAN bCounted, BusGateEntry* pGateEntry)
{
    PAGED_CODE();
    // The gate may change before the lock is ours (another operation holds it): an end that comes
    // meanwhile is read again where a decision needs it (DeviceEndStatus).
    m_EndpointTransportLock.Lock();
    PKTHREAD pThread = KeGetCurrentThread();
    __atomic_store_n(&m_pOperationThread, pThread, __ATOMIC_SEQ_CST);
    m_ulOperationDepth = 1;
    m_OperationGate = gate;
    m_bOperationSteady = NT_SUCCESS(gate) && bSteady ? TRUE : FALSE;
    m_bOperationCounted = bCounted;
    m_pOperationGateEntry = pGateEntry;
}

NTSTATUS UsbStreamEndpoint::DeviceEndStatus() const
{
    if (m_ulOperationDepth == 0 || m_bOperationSteady || m_pGateDevice == nullptr) {
        return STATUS_SUCCESS;
    }
    // The gate as it stands, read under its own lock: an end is for good, whether it came before
    // the operation entered or since.
    return m_pGateDevice->BusGateEndStatus();
}

VOID UsbStreamEndpoint::EndOperation()
{
    PAGED_CODE();
    if (--m_ulOperationDepth != 0) {
        return;
    }
    const BOOLEAN bCounted = m_bOperationCounted;
    BusGateEntry* pGateEntry = m_pOperationGateEntry;
    m_bOperationCounted = FALSE;
    m_bOperationSteady = FALSE;
    m_OperationGate = STATUS_SUCCESS;
    m_pOperationGateEntry = nullptr;
    __atomic_store_n(&m_pOperationThread, nullptr, __ATOMIC_SEQ_CST);
    m_EndpointTransportLock.Unlock();
    if (bCounted) {
        m_pGateDevice->LeaveBusGate(pGateEntry);
    }
}

VOID UsbStreamEndpoint::ResumeAtD0()
{
    PAGED_CODE();
    Operation operation(this, FALSE);
    // Ended: no D0 follows, and the gate that woke the worker stays open for it.
    const NTSTATUS ended = DeviceEndStatus();
    if (!NT_SUCCESS(ended)) {
        DropWaitsForD0(ended);
        return;
    }
    // Out of D0 again before the worker came to it: the next D0 does it.
    if (!MayStartOnBus()) {
        return;
    }
    const ULONG ulHandBack = m_ulHandBackAtD0;
    m_ulHandBackAtD0 = HAND_BACK_NONE;
    // Only an endpoint still idle: a client that started since then has it.
    if (GetStreamState() == STREAM_STATE_IDLE) {
        if (ulHandBack == HAND_BACK_TO_RUNNING) {
            HandBackToRunningClient(nullptr);
        } else if (ulHandBack == HAND_BACK_TO_STARTED) {
            ReturnToStartedClients();
        }
    }
    if (m_bDeselectAtD0) {
        m_bDeselectAtD0 = FALSE;
        // A stop outside D0 left the interface on its streaming setting; a preparation since
        // has selected another.
        if (GetStreamState() == STREAM_STATE_IDLE) {
            SelectZeroBandwidth();
            FreeInterfaceInformation();
        }
    }
    if (m_bRecoverAtD0) {
        m_bRecoverAtD0 = FALSE;
        if (GetStreamState() == STREAM_STATE_STREAMING && !NT_SUCCESS(RestartLeftForD0())) {
            // The device's own failure now: the worker's next turn recovers the stream.
            InterlockedExchange(&m_ResubmitState, RESUBMIT_ERROR);
            KeSetEvent(&m_EndpointKickEvent, IO_NO_INCREMENT, FALSE);
        }
    }
}

NTSTATUS UsbStreamEndpoint::RestartLeftForD0()
{
    PAGED_CODE();
    // The ring failed on the suspended port (or under another endpoint's port reset), not on the
    // device: no port check and no settling delay, the stream starts again at once on the port
    // the wake powered. A failure now is the device's, and goes to the recovery proper.
    KeWaitForSingleObject(&m_IrpsDrainedEvent, Executive, KernelMode, FALSE, nullptr);
    InterlockedExchange(&m_ResubmitState, RESUBMIT_IDLE);
    NTSTATUS status = SelectZeroBandwidth();
    if (NT_SUCCESS(status)) {
        NotifyFormat(m_pRunningClient, TRUE);
        status = RestartStreaming();
    }
    return status;
}

VOID UsbStreamEndpoint::EndWaitsForD0()
{
    PAGED_CODE();
    Operation operation(this, FALSE);
    const NTSTATUS ended = DeviceEndStatus();
    if (!NT_SUCCESS(ended)) {
        DropWaitsForD0(ended);
    }
}

VOID UsbStreamEndpoint::DropWaitsForD0(NTSTATUS ended)
{
    PAGED_CODE();
    const bool bStreamWaits = m_ulHandBackAtD0 != HAND_BACK_NONE || m_bRecoverAtD0;
    m_ulHandBackAtD0 = HAND_BACK_NONE;
    m_bRecoverAtD0 = FALSE;
    m_bDeselectAtD0 = FALSE;
    if (bStreamWaits) {
        // Its transfers would never come.
        NotifyStreamFailed(ended);
    }
}

NTSTATUS UsbStreamEndpoint::ClientRun(PVOID hClient, ULONG ulStartFrame, PULONG pulMsPerTransfer,
                                      IClientProcessor* pProcessor)
{
    PAGED_CODE();
    // A run that comes outside D0 is held until D0: it may start streaming.
    Operation operation(this, TRUE);
    if (!MaySendToBus()) {
        return DeviceEndStatus();
    }
    if (GetStreamState() == STREAM_STATE_IDLE) {
        return STATUS_INVALID_PARAMETER;
    }
    EndpointClient* pClient = FindStartedClient(hClient);
    // A client already running would be listed twice and outlive its record on the list.
    if (pClient == nullptr || pClient->Running != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InsertRunningClient(pClient);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EndpointClient* pTop = GetTopRunningClient();
    EndpointClient* pPrevious = m_pRunningClient;
    if (pTop == pPrevious) {
        NotifyFormat(pPrevious, FALSE);
        pClient->Running = 1;
    } else if (m_pPreparedClient != nullptr && m_pPreparedClient != pTop && m_pPreparedClient->Running == 0) {
        // A started client that has not run yet holds the endpoint: its start prepared the
        // transfers in its format, and only it fills them. The new running client waits for it
        // to run or to stop, as it does when that start comes after this run.
        m_pRunningClient = pTop;
        std::memcpy(&m_CurrentWaveFormat, &pTop->Format, sizeof m_CurrentWaveFormat);
        NotifyFormat(pTop, TRUE);
        pClient->Running = 1;
    } else {
        // A transfer is filled only by the client it was sized for: those the previous running
        // client filled drain before the new one takes the endpoint, and transfers prepared for
        // another client are prepared again for it.
        if (GetStreamState() == STREAM_STATE_STREAMING) {
            StopStreaming();
        }
        if (m_pPreparedClient != pTop) {
            UnprepareFormat();
            ULONG ulFrame = 0;
            status = PrepareFormat(pTop, &ulFrame);
            m_pPreparedClient = NT_SUCCESS(status) ? pTop : nullptr;
        }
        if (NT_SUCCESS(status)) {
            m_pRunningClient = pTop;
            std::memcpy(&m_CurrentWaveFormat, &pTop->Format, sizeof m_CurrentWaveFormat);
            NotifyFormat(pTop, TRUE);
            pClient->Running = 1;
            status = StartStreaming(ulStartFrame, 1);
        }
        if (!NT_SUCCESS(status)) {
            UnprepareFormat();
            m_pPreparedClient = nullptr;
            RemoveRunningClient(pTop->Registration);
            // The client is off the running list: it must not count as running.
            pTop->Running = 0;
            m_pRunningClient = pPrevious;
            if (pPrevious != nullptr) {
                std::memcpy(&m_CurrentWaveFormat, &pPrevious->Format, sizeof m_CurrentWaveFormat);
                NotifyFormat(pPrevious, FALSE);
            }
            return ClientFailure(status);
        }
    }
    if (pProcessor != nullptr) {
        const ULONG ulListA = IsCapture() ? 1 : 2;
        if (pClient->ClientKind == ulListA) {
            status = AddClientProcessorA(pProcessor);
        } else if (pClient->ClientKind == 1 || pClient->ClientKind == 2) {
            status = AddClientProcessorB(pProcessor);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (pulMsPerTransfer != nullptr) {
        *pulMsPerTransfer = m_pRunningClient != nullptr ? m_pRunningClient->MsPerTransfer : 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbStreamEndpoint::RunPrepared(EndpointClient* pRun, ULONG ulPreparedFrame)
{
    PAGED_CODE();
    // The endpoint was prepared afresh while others kept running: they take it over a few frames
    // after the preparation's frame.
    m_pRunningClient = pRun;
    std::memcpy(&m_CurrentWaveFormat, &pRun->Format, sizeof m_CurrentWaveFormat);
    NotifyFormat(pRun, TRUE);
    return StartStreaming(ulPreparedFrame + 5, 1);
}

NTSTATUS UsbStreamEndpoint::ClientPause(PVOID hClient, IClientProcessor* pProcessor)
{
    PAGED_CODE();
    // A pause never waits for D0: outside it the hand-back waits for D0 instead.
    Operation operation(this, FALSE);
    EndpointClient* pClient = RemoveRunningClient(hClient);
    if (pClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A detach that fails is reported, but only after the arbitration below: the client is off
    // the running list either way, and the endpoint must not keep streaming for it.
    NTSTATUS detached = STATUS_SUCCESS;
    if (pProcessor != nullptr) {
        const ULONG ulListA = IsCapture() ? 1 : 2;
        if (pClient->ClientKind == ulListA) {
            detached = RemoveClientProcessorA(pProcessor);
        } else if (pClient->ClientKind == 1 || pClient->ClientKind == 2) {
            detached = RemoveClientProcessorB(pProcessor);
        } else {
            detached = STATUS_INVALID_PARAMETER;
        }
    }
    EndpointClient* pTop = GetTopRunningClient();
    if (pTop == nullptr) {
        StopStreaming();
        pClient->Running = 0;
        m_pRunningClient = nullptr;
    } else if (pTop == m_pRunningClient) {
        pClient->Running = 0;
    } else {
        StopStreaming();
        pClient->Running = 0;
        UnprepareFormat();
        m_pRunningClient = pTop;
        // The transfers are now the running client's, whichever client is still started above it.
        BOOLEAN bPrepared = FALSE;
        const NTSTATUS status = HandBackToRunningClient(&bPrepared);
        if (!NT_SUCCESS(status) && !bPrepared) {
            return status;
        }
    }
    return detached;
}

NTSTATUS UsbStreamEndpoint::ClientStop(PVOID hClient)
{
    PAGED_CODE();
    // A stop never waits for D0: outside it the deselection and the hand-back wait for D0
    // instead, and a device removed or stopped gets neither.
    Operation operation(this, FALSE);
    // A client stopped while it runs is paused first: it must not stay on the running list once
    // it is back on the registered one, from which it can be freed.
    if (FindStartedClient(hClient) != nullptr) {
        ClientPause(hClient, nullptr);
    }
    // Back on the registered list at once, on the node it had: the move allocates nothing, so a
    // stop never fails for memory and never frees a record its client still holds.
    EndpointClient* pClient = ReturnStartedClient(hClient);
    if (pClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS remembered = STATUS_SUCCESS;
    EndpointClient* pTop = GetTopStartedClient();
    if (pTop == nullptr) {
        UnprepareFormat();
        m_pPreparedClient = nullptr;
    } else if (pTop != m_pPreparedClient) {
        // A client still on the running list lost its transfers to the stopped one, which took
        // the endpoint and never ran or failed to: it runs again, as after a pause, on transfers
        // prepared for it (it is the one that fills them).
        EndpointClient* pRunning = GetTopRunningClient();
        const LONG lState = GetStreamState();
        if (lState == STREAM_STATE_PREPARED || (lState == STREAM_STATE_IDLE && pRunning != nullptr)) {
            UnprepareFormat();
            remembered = HandBackToRunningClient(nullptr);
        } else if (lState == STREAM_STATE_IDLE) {
            m_pPreparedClient = nullptr;
        }
        // Streaming, the stream goes on for its running client, whose format is the prepared one.
    }
    return remembered;
}
