// The UAC2 function object: creation, capabilities, start and stop of the status thread, status
// dispatch, re-registration of renamed endpoints and power changes.
#include "usb/Uac2Function.h"

#include <cstring>

#include "adapter/SettingsStore.h"
#include "platform/nt/Ob.h"
#include "platform/nt/Pool.h"
#include "topology/TerminalBase.h"
#include "usb/FunctionThreadGate.h"
#include "usb/Uac2Parse.h"

namespace {

// The rows of a device with fixed capabilities.
constexpr ULONG FIXED_HEADPHONE_MASK = 0x603F;
constexpr ULONG FIXED_HEADPHONE_FLAGS = 3;
constexpr ULONG FIXED_MIC_MASK = 0x29000;
constexpr ULONG CAPTURE_MASK = 0x28000;
constexpr ULONG RENDER_MASK = 0x3FE0FF;
constexpr ULONG CAPTURE_FLAGS = 18;
constexpr ULONG PLAIN_CAPTURE_FLAGS = 16;

constexpr UCHAR INTERRUPT_PACKET_SIZE = static_cast<UCHAR>(UAC2_STATUS_MESSAGE_BYTES);

// Selectors of a terminal's Connectors control and of an output terminal's output-type control.
constexpr ULONG CONNECTOR_CONTROL = 0x02;
constexpr ULONG OUTPUT_TYPE_CONTROL = 0x08;
// No entity named by the unit's handler.
constexpr ULONG NO_ENTITY = 0xFFFFFFFF;

// After a renaming, whatever its outcome, the miniport gets time to let go of the old subdevice:
// the settings value "UpdateMiniportDelay" in milliseconds, held to its limit and computed in 64
// bits. No value, no delay. The sleep runs without the endpoint lock, so that a jack pass does not
// wait behind it.
NTSTATUS WaitForMiniport(UsbAudioFunction* pFunction, StreamEngine* pEndpoint, ULONG ulEntityId, NTSTATUS renameStatus,
                         bool* pbRegistered)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(pEndpoint);
    UNREFERENCED_PARAMETER(ulEntityId);
    UNREFERENCED_PARAMETER(pbRegistered);
    ULONG ulDelay = 0;
    if (NT_SUCCESS(AccessSettingsBinary(pFunction->FunctionalDevice(), SETTINGS_READ, &ulDelay, sizeof(ulDelay),
                                        u"UpdateMiniportDelay"))) {
        ULONGLONG ullMs = ulDelay;
        if (ullMs > UAC2_MINIPORT_DELAY_LIMIT_MS) {
            ullMs = UAC2_MINIPORT_DELAY_LIMIT_MS;
        }
        LARGE_INTEGER interval;
        interval.QuadPart = -10000LL * static_cast<LONGLONG>(ullMs);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return renameStatus;
}

// The outputs of a terminal unit: an input terminal has one; none when it cannot tell.
ULONG TerminalOutputCount(UsbAudioUnit* pUnit, ITerminalControl* pTerminal)
{
    ULONG ulOutputs = 1;
    if (pUnit->GetType() == USB_AUDIO_AC_OUTPUT_TERMINAL && !NT_SUCCESS(pTerminal->GetKindCount(&ulOutputs))) {
        ulOutputs = 0;
    }
    return ulOutputs;
}

// Whether the terminal unit reports jacks on any of its outputs.
bool TerminalHasJacks(UsbAudioUnit* pUnit)
{
    PVOID pRaw = nullptr;
    if (!NT_SUCCESS(pUnit->QueryInterface(IID_ITerminalControl, &pRaw))) {
        return false;
    }
    auto* pTerminal = static_cast<ITerminalControl*>(pRaw);
    const ULONG ulOutputs = TerminalOutputCount(pUnit, pTerminal);
    bool bJacks = false;
    for (ULONG i = 0; i < ulOutputs && !bJacks; ++i) {
        ULONG ulJacks = 0;
        bJacks = NT_SUCCESS(pTerminal->GetJackCount(&ulJacks, i)) && ulJacks != 0;
    }
    pTerminal->Release();
    return bJacks;
}

// Whether the output terminal unit switches among several outputs (its output-type control).
bool TerminalHasOutputs(UsbAudioUnit* pUnit)
{
    PVOID pRaw = nullptr;
    if (pUnit->GetType() != USB_AUDIO_AC_OUTPUT_TERMINAL ||
        !NT_SUCCESS(pUnit->QueryInterface(IID_ITerminalControl, &pRaw))) {
        return false;
    }
    auto* pTerminal = static_cast<ITerminalControl*>(pRaw);
    const bool bOutputs = TerminalOutputCount(pUnit, pTerminal) > 1;
    pTerminal->Release();
    return bOutputs;
}

}  // namespace

NTSTATUS Uac2Function::Create(PUNKNOWN* ppFunction, PUNKNOWN pOuterUnknown, USHORT idVendor, USHORT idProduct)
{
    PAGED_CODE();
    return CreateFunction<Uac2Function>(ppFunction, pOuterUnknown, idVendor, idProduct, UAC2_FUNCTION_TAG);
}

Uac2Function::Uac2Function(PUNKNOWN pOuterUnknown, USHORT idVendor, USHORT idProduct)
    : UsbAudioFunction(pOuterUnknown, idVendor, idProduct, UAC2_FUNCTION_TAG, UAC_VERSION_2)
{
}

Uac2Function::~Uac2Function()
{
    PAGED_CODE();
    if (InterruptPipeIndex() != NO_INTERRUPT_PIPE) {
        EndStatusThread();
    }
    // The base frees the interface copy and the unit list.
}

NTSTATUS Uac2Function::Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFunctionalDevice, PDEVICE_OBJECT pLowerDevice,
                            PDEVICE_OBJECT pPhysicalDevice)
{
    PAGED_CODE();
    return InitUnitsAndHal(pResourceList, pFunctionalDevice, pLowerDevice, pPhysicalDevice);
}

NTSTATUS Uac2Function::Configure()
{
    PAGED_CODE();
    // No identity rule sets the stored block: it stays zero.
    std::memset(&m_Capabilities, 0, sizeof(m_Capabilities));
    NTSTATUS status = ParseAudioControlForFunction(this);
    if (NT_SUCCESS(status)) {
        status = ParseAudioStreamingForFunction(this);
    }
    return status;
}

NTSTATUS Uac2Function::ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytes)
{
    PAGED_CODE();
    return ParseAudioControlUac2(this, pInterface, ulBytes);
}

NTSTATUS Uac2Function::ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                           PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytes)
{
    PAGED_CODE();
    return ParseAudioStreamingUac2(this, pConfiguration, pInterface, ulBytes);
}

NTSTATUS Uac2Function::GetCapabilities(BOOLEAN bCapture, ULONG ulKind, AudioCapabilities* pCapabilities)
{
    if (pCapabilities == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(pCapabilities, 0, sizeof(*pCapabilities));
    ULONG mask = 0;
    ULONG flags = 0;
    const ULONG captureFlags = m_Quirks.Has(DEVICE_QUIRK_PLAIN_CAPTURE) ? PLAIN_CAPTURE_FLAGS : CAPTURE_FLAGS;
    if (m_Quirks.Has(DEVICE_QUIRK_FIXED_CAPABILITIES)) {
        if (ulKind == ENDPOINT_KIND_HEADPHONES) {
            mask = FIXED_HEADPHONE_MASK;
            flags = FIXED_HEADPHONE_FLAGS;
        } else if (ulKind == ENDPOINT_KIND_MICROPHONE) {
            mask = FIXED_MIC_MASK;
        }
    } else if (bCapture == TRUE) {
        if (ulKind == ENDPOINT_KIND_SPDIF) {
            // nothing
        } else if (ulKind == ENDPOINT_KIND_MICROPHONE || ulKind == ENDPOINT_KIND_FRONT_MICROPHONE ||
                   ulKind == ENDPOINT_KIND_RECORDING) {
            mask = m_Capabilities.ControlMask & CAPTURE_MASK;
            flags = captureFlags;
        } else {
            flags = captureFlags;
        }
    } else if (ulKind == ENDPOINT_KIND_SPDIF) {
        flags = GetEndpointCount() == 1 ? m_Capabilities.Flags : 0;
    } else {
        mask = m_Capabilities.ControlMask & RENDER_MASK;
        flags = m_Capabilities.Flags;
    }
    pCapabilities->ControlMask = mask;
    pCapabilities->Flags = flags;
    return STATUS_SUCCESS;
}

// ---- start and stop ----

NTSTATUS Uac2Function::Start()
{
    PAGED_CODE();
    const StatusThreadShape shape = {INTERRUPT_PACKET_SIZE, true, StatusThread, UAC2_STATUS_THREAD_PRIORITY};
    return EnsureStatusThread(shape);
}

NTSTATUS Uac2Function::Stop()
{
    PAGED_CODE();
    if (InterruptPipeIndex() != NO_INTERRUPT_PIPE) {
        EndStatusThread();
    }
    return STATUS_SUCCESS;
}

// ---- status dispatch ----

NTSTATUS Uac2Function::OnStatusChange(ULONG ulEntityId, ULONG ulSelector, ULONG ulChannel)
{
    PAGED_CODE();
    UsbAudioUnit* pUnit = nullptr;
    NTSTATUS status = FindUnit(ulEntityId, &pUnit);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const LONG lType = pUnit->GetType();
    ULONG ulChanged = NO_ENTITY;
    status = pUnit->HandleStatusChange(ulSelector, ulChannel, &ulChanged);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (lType != USB_AUDIO_AC_INPUT_TERMINAL && lType != USB_AUDIO_AC_OUTPUT_TERMINAL) {
        // A unit that refreshed nothing has nothing to announce.
        if (ulChanged != NO_ENTITY) {
            NotifyEntityChange(ulChanged);
        }
        return STATUS_SUCCESS;
    }
    if (ulSelector != CONNECTOR_CONTROL) {
        return STATUS_SUCCESS;
    }
    // A jack changed: every endpoint's wave subdevice follows its presence.
    return RegisterEndpointsByPresence();
}

VOID Uac2Function::RefreshConnectors()
{
    PAGED_CODE();
    const ULONG ulCount = GetUnitCount();
    for (ULONG i = 0; i < ulCount; ++i) {
        UsbAudioUnit* pUnit = nullptr;
        if (!NT_SUCCESS(GetUnit(i, &pUnit))) {
            break;
        }
        const LONG lType = pUnit->GetType();
        if ((lType != USB_AUDIO_AC_INPUT_TERMINAL && lType != USB_AUDIO_AC_OUTPUT_TERMINAL) ||
            !TerminalHasJacks(pUnit)) {
            continue;
        }
        // The terminal handles it as a Connectors message, its entities reading the control
        // under their jack locks as the status thread's would: one read. A message's refresh
        // counts every jack unplugged when its read fails; a terminal the device does not answer
        // now keeps what the last message left instead: an unanswered read says nothing of the
        // jacks, and taking the filters away on it would lose a user's output until the next
        // message. Every terminal unit of a type 2 or 3 is one of this function's terminals.
        auto* pTerminal = static_cast<TerminalUnit*>(pUnit);
        pTerminal->KeepJacksOnFailedRead(TRUE);
        ULONG ulChanged = NO_ENTITY;
        pUnit->HandleStatusChange(CONNECTOR_CONTROL, 0, &ulChanged);
        pTerminal->KeepJacksOnFailedRead(FALSE);
    }
}

NTSTATUS Uac2Function::StatusRefreshPass(IUsbDevice* pUsb, PKEVENT pStop)
{
    PAGED_CODE();
    // The jacks as the D0 walk reads them: a terminal the device does not answer now keeps what
    // it had, and the endpoints follow.
    NTSTATUS status = SendFromFunctionThread(pUsb, pStop, [&] {
        RefreshConnectors();
        RegisterEndpointsByPresence();
        return STATUS_SUCCESS;
    });
    const ULONG ulCount = GetUnitCount();
    for (ULONG i = 0; i < ulCount && NT_SUCCESS(status); ++i) {
        UsbAudioUnit* pUnit = nullptr;
        if (!NT_SUCCESS(GetUnit(i, &pUnit))) {
            break;
        }
        const LONG lType = pUnit->GetType();
        const bool bTerminal = lType == USB_AUDIO_AC_INPUT_TERMINAL || lType == USB_AUDIO_AC_OUTPUT_TERMINAL;
        if (bTerminal && !TerminalHasOutputs(pUnit)) {
            continue;
        }
        // One unit at a time passes the gate, as one message does: a power-down waits for no more.
        status = SendFromFunctionThread(pUsb, pStop, [&] {
            if (lType == USB_AUDIO_AC_OUTPUT_TERMINAL) {
                // The output the device plays through, as its output-type message has it read.
                ULONG ulChanged = NO_ENTITY;
                pUnit->HandleStatusChange(OUTPUT_TYPE_CONTROL, 0, &ulChanged);
                return STATUS_SUCCESS;
            }
            RefreshUnitEntities(pUnit);
            return STATUS_SUCCESS;
        });
    }
    return status;
}

// ---- renamed endpoints ----

NTSTATUS Uac2Function::ReRegisterEndpoints(ULONG ulEntityId)
{
    PAGED_CODE();
    return ReRegisterChangedEndpoints(ulEntityId, WaitForMiniport);
}

// ---- power ----

VOID Uac2Function::PowerChangeState(POWER_STATE NewState)
{
    PAGED_CODE();
    const DEVICE_POWER_STATE state = NewState.DeviceState;
    if (state == m_PowerState) {
        return;
    }
    if (state == PowerDeviceD0) {
        // Every stored value goes back to the device, past a control it refuses (logged there).
        RestoreEntities(TRUE);
        // No message told of a jack that changed meanwhile: the endpoints below register by the
        // connectors the device reports now, not by the presence the last message left.
        RefreshConnectors();
    } else if (state != PowerDeviceD1 && state != PowerDeviceD2 && state != PowerDeviceD3) {
        return;
    }
    m_PowerState = state;
    SetEndpointsPowerState(state);
    if (state == PowerDeviceD0) {
        Start();
    } else {
        Stop();
    }
}
