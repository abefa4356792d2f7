/*
 * Reads UAC2 terminal jacks and outputs through class requests and supplies them, as
 * Uac2TerminalTraits, to the templated input and output terminal bases. Uac2ReadJackList learns
 * the jack count from a short CUR read, then reads the whole list and builds JackRecords from it.
 * Uac2RefreshJackConnections turns the Connectors control's channel mask into each jack's
 * IsConnected flag. The output terminal lists its selectable output types from the output-type
 * RANGE and reads the jacks of each. It then restores the remembered kind and follows the device's
 * status interrupts for connectors and output type.
 */
#include "topology/Uac2Terminals.h"

#include <cstring>

#include "platform/nt/Debug.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Pool.h"
#include "topology/EntityCommon.h"
#include "topology/JackTables.h"
#include "topology/Uac1UnitRequest.h"
#include "topology/Uac2UnitRequest.h"

namespace {

// High byte is the control selector 0x02 and low byte the channel 0xFF; CONNECTORS is the same
// selector on channel 0.
constexpr USHORT JACK_LIST = 0x02FF;
constexpr USHORT CONNECTORS = 0x0200;
// Bytes 1-4 of this reply carry the 32-bit channel mask that Uac2RefreshJackConnections assembles
// little-endian.
constexpr ULONG CONNECTORS_BYTES = 6;
constexpr USHORT OUTPUT_TYPE = 0x0800;
// Bytes of one subrange of the output-type control's RANGE: MIN (the output's type), MAX, RES.
constexpr ULONG OUTPUT_SUBRANGE_BYTES = 6;

// Little-endian: bytes {0x34, 0x12} give 0x1234.
USHORT Le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

}  // namespace

NTSTATUS Uac2ReadJackList(UsbAudioUnit* pUnit, JackRecord** ppJacks, PULONG pulCount)
{
    *ppJacks = nullptr;
    *pulCount = 0;
    const UCHAR id = static_cast<UCHAR>(pUnit->GetId());
    // Room for the count byte plus one entry, so the first read learns the count before the full
    // list size is known.
    UCHAR head[1 + JACK_ENTRY_BYTES] = {};
    ULONG received = 0;
    NTSTATUS status = UnitControlTransfer(pUnit->Owner(), id, URB_FUNCTION_CLASS_INTERFACE, USB_AUDIO2_CUR, JACK_LIST,
                                          TRUE, head, sizeof head, &received);
    // A transfer that succeeds but returns no bytes carries no count, so it is treated as a
    // failure.
    if (NT_SUCCESS(status) && received == 0) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL,
                   "UAC2: terminal %u has a readable Connectors control but does not answer the vendor jack list "
                   "(0x%08X)\n",
                   id, static_cast<unsigned>(status));
        return status;
    }
    // No jacks: nothing to allocate.
    const ULONG count = head[0];
    // The count is one byte, so at most 255 jacks.
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    // Count byte plus the entries: 3 jacks give 3 * JACK_ENTRY_BYTES + 1 bytes.
    const ULONG cbReply = count * JACK_ENTRY_BYTES + 1;
    PUCHAR pReply = nullptr;
    JackRecord* pJacks = nullptr;
    // One call yields both the reply buffer and the record array; any failure is reported as
    // insufficient resources.
    if (!NT_SUCCESS(AllocateJackReply(count, UAC2_UNIT_TAG, &pReply, &pJacks))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The whole list the count promised must arrive.
    status = Uac2Cur(pUnit->Owner(), id, JACK_LIST, TRUE, pReply, cbReply);
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < count; ++i) {
            FillJackRecord(pReply + 1 + JACK_ENTRY_BYTES * i, &pJacks[i]);
            // Records built here always leave with Word8 cleared, whatever FillJackRecord wrote
            // there.
            pJacks[i].Word8 = 0;
        }
    }
    // The reply buffer is freed on every path. The records are freed only on failure; on success
    // the caller owns them.
    ExFreePoolWithTag(pReply, UAC2_UNIT_TAG);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(pJacks, UAC2_UNIT_TAG);
        return status;
    }
    *ppJacks = pJacks;
    *pulCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS Uac2RefreshJackConnections(TerminalUnit* pUnit, JackRecord* pJacks, ULONG ulCount, JackRecord* pCopy)
{
    UCHAR reply[CONNECTORS_BYTES] = {};
    NTSTATUS status = Uac2Cur(pUnit->Owner(), static_cast<UCHAR>(pUnit->GetId()), CONNECTORS, TRUE, reply, sizeof reply);
    // For such a terminal, a failed read returns before either array is touched.
    if (!NT_SUCCESS(status) && pUnit->KeepsJacksOnFailedRead()) {
        return status;
    }
    // The mask stays 0 after a failed read, so every jack ends up disconnected.
    ULONG mask = 0;
    if (NT_SUCCESS(status)) {
        mask = static_cast<ULONG>(reply[1]) | (static_cast<ULONG>(reply[2]) << 8) |
               (static_cast<ULONG>(reply[3]) << 16) | (static_cast<ULONG>(reply[4]) << 24);
    }
    // pCopy must hold ulCount records. It is overwritten first, then gets the same IsConnected
    // values as the shared records.
    std::memcpy(pCopy, pJacks, ulCount * sizeof(JackRecord));
    for (ULONG i = 0; i < ulCount; ++i) {
        // ChannelMapping 0x3 with mask 0x2 shares bit 1, giving 1; with mask 0 the result is 0.
        const ULONG connected = (pJacks[i].ChannelMapping & mask) != 0 ? 1 : 0;
        // Stored atomically in the shared records but plainly in the caller's copy.
        __atomic_store_n(&pJacks[i].IsConnected, connected, __ATOMIC_RELAXED);
        pCopy[i].IsConnected = connected;
    }
    return status;
}

// ---- version points ----

bool Uac2TerminalTraits::Describes(const UCHAR* pDescriptor, UCHAR subtype)
{
    // Any subtype other than the input terminal is checked against the output minimum length.
    const ULONG minimum = subtype == USB_AUDIO_AC_INPUT_TERMINAL ? INPUT_MIN_LENGTH : OUTPUT_MIN_LENGTH;
    return pDescriptor != nullptr && pDescriptor[0] >= minimum && pDescriptor[1] == USB_AUDIO_CS_INTERFACE &&
           pDescriptor[2] == subtype;
}

// Bit 2 of bmControls: the lower bit of the Connectors control pair.
bool Uac2TerminalTraits::JacksReadable(const UCHAR* pDescriptor)
{
    // Describes is given the descriptor's own subtype, so this checks only the length and the
    // CS_INTERFACE type.
    if (pDescriptor == nullptr || !Describes(pDescriptor, pDescriptor[2])) {
        return false;
    }
    // bmControls starts at byte 14 of an input terminal and byte 9 of an output terminal; mask
    // 0x04 tests bit 2 there.
    const ULONG controls = pDescriptor[2] == USB_AUDIO_AC_INPUT_TERMINAL ? 14 : 9;
    return (pDescriptor[controls] & 0x04) != 0;
}

ULONG Uac2TerminalTraits::InputKind(USHORT terminalType) { return Uac2InputTerminalKindTable(terminalType); }

NTSTATUS Uac2TerminalTraits::ReadCurrentOutput(UsbAudioUnit* pUnit, PUSHORT pType)
{
    PAGED_CODE();
    UCHAR wire[2] = {};
    // On failure *pType is set to 0 rather than left unset.
    const NTSTATUS status = Uac2Cur(pUnit->Owner(), static_cast<UCHAR>(pUnit->GetId()), OUTPUT_TYPE, TRUE, wire,
                                    sizeof wire);
    *pType = NT_SUCCESS(status) ? Le16(wire) : 0;
    return status;
}

NTSTATUS Uac2TerminalTraits::SelectOutput(UsbAudioUnit* pUnit, USHORT terminalType)
{
    // Sent little-endian: type 0x0301 goes out as {0x01, 0x03}.
    UCHAR wire[2] = {static_cast<UCHAR>(terminalType), static_cast<UCHAR>(terminalType >> 8)};
    return Uac2Cur(pUnit->Owner(), static_cast<UCHAR>(pUnit->GetId()), OUTPUT_TYPE, FALSE, wire, sizeof wire);
}

// ---- Uac2InputTerminal ----

NTSTATUS Uac2InputTerminal::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    const UnitInterface interfaces[] = {{&IID_ITerminalControl, static_cast<ITerminalControl*>(this)},
                                        {&IID_IClockSourceLink, static_cast<IClockSourceLink*>(this)}};
    // The count 2 matches the two entries of the table above.
    return QueryUnitInterfaces(iid, ppvObject, interfaces, 2);
}

NTSTATUS Uac2InputTerminal::InitFromDescriptor(const UCHAR* pDescriptor, IAudioHal* pOwner, IAudioHal* pHal)
{
    // Descriptors shorter than the UAC2 input terminal minimum are handled by
    // InitFromDescriptorOfLength before Init runs.
    return InitFromDescriptorOfLength(pDescriptor, pOwner, pHal, USB_AUDIO_AC_INPUT_TERMINAL, UAC2_INPUT_TERMINAL_MIN_LENGTH,
                                      [this](IAudioHal* hal) { return Init(hal); });
}

NTSTATUS Uac2InputTerminal::Init(IAudioHal* hal) { return InitInputTerminal(hal, true, UAC2_UNIT_TAG); }

NTSTATUS Uac2InputTerminal::GetClockSourceId(PULONG pId)
{
    // The stored descriptor is checked again, so the read of byte 7 stays within the validated
    // length.
    if (pId == nullptr || !Uac2TerminalTraits::Describes(m_pDescriptor, USB_AUDIO_AC_INPUT_TERMINAL)) {
        return STATUS_INVALID_PARAMETER;
    }
    *pId = m_pDescriptor[7];
    return STATUS_SUCCESS;
}

// ---- Uac2OutputTerminal ----

NTSTATUS Uac2OutputTerminal::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    const UnitInterface interfaces[] = {{&IID_ITerminalControl, static_cast<ITerminalControl*>(this)},
                                        {&IID_IClockSourceLink, static_cast<IClockSourceLink*>(this)}};
    return QueryUnitInterfaces(iid, ppvObject, interfaces, 2);
}

NTSTATUS Uac2OutputTerminal::InitFromDescriptor(const UCHAR* pDescriptor, IAudioHal* pOwner, IAudioHal* pHal)
{
    return InitFromDescriptorOfLength(pDescriptor, pOwner, pHal, USB_AUDIO_AC_OUTPUT_TERMINAL, UAC2_OUTPUT_TERMINAL_MIN_LENGTH,
                                      [this](IAudioHal* hal) { return Init(hal); });
}

NTSTATUS Uac2OutputTerminal::ReadOutputList()
{
    // The unit ID is byte 3 of the terminal descriptor.
    const UCHAR id = m_pDescriptor[3];
    UCHAR head[2] = {};
    // The first 2-byte RANGE read yields only the subrange count. A failed read or fewer than two
    // subranges falls back to a single output with no type list.
    if (!NT_SUCCESS(Uac2Range(m_pOwner, id, OUTPUT_TYPE, head, sizeof head)) || Le16(head) < 2) {
        return ReadOutputJacks(nullptr, 1);
    }
    const ULONG n = Le16(head);
    // A list the 16-bit wLength cannot carry is refused unread.
    const ULONG length = Uac2RangeLength(n, 2);
    // Uac2RangeLength returns 0 when n subranges would not fit the 16-bit wLength.
    if (length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* pList = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, UAC2_UNIT_TAG));
    if (pList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = Uac2Range(m_pOwner, id, OUTPUT_TYPE, pList, length);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(pList, UAC2_UNIT_TAG);
        return status;
    }
    // MIN of each subrange, gathered in place over the list's start (each 2-byte slot lies before
    // the subrange it comes from).
    auto* pTypes = reinterpret_cast<PUSHORT>(pList);
    // Slot i occupies bytes 2i to 2i+1, while subrange i starts at byte 2 + 6i; for i = 1 the
    // write hits bytes 2-3 and the read comes from bytes 8-9, so no write overtakes unread data.
    for (ULONG i = 0; i < n; ++i) {
        pTypes[i] = Le16(pList + 2 + OUTPUT_SUBRANGE_BYTES * i);
    }
    // Captured before ReadOutputJacks, which changes the device's output as it walks the list.
    const ULONG remembered = m_ulActiveKind;
    status = ReadOutputJacks(pTypes, n);
    ExFreePoolWithTag(pList, UAC2_UNIT_TAG);
    // The walk left the device on its last output: back to the remembered kind, even after a
    // failed walk.
    SelectKind(remembered);
    return status;
}

NTSTATUS Uac2OutputTerminal::Init(IAudioHal* hal)
{
    ULONG next = 0;
    ULONG stored = 0;
    ULONG bySelection = 0;
    // Fills next, stored and bySelection for the choice of active kind and for entity creation.
    NTSTATUS status = BeginOutputTerminalInit(hal, &next, &stored, &bySelection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // USB streaming terminals, and terminals whose Connectors control is not readable, get a
    // single output without a jack walk.
    if (TerminalType() != USB_AUDIO_TERMINAL_USB_STREAMING && Uac2TerminalTraits::JacksReadable(m_pDescriptor)) {
        // The kind is chosen before ReadOutputList, because that walk restores m_ulActiveKind at
        // its end.
        ChooseActiveKind(stored, bySelection);
        status = ReadOutputList();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // After the walk, the device is switched to the chosen active output.
        SelectActiveOutputOnDevice();
    } else {
        status = UseSingleOutput(stored);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Entities are created last, once the outputs and their jacks are known.
    return CreateOutputEntities(hal, &next, UAC2_UNIT_TAG);
}

NTSTATUS Uac2OutputTerminal::SelectKind(ULONG ulKind)
{
    PAGED_CODE();
    // Fails early when the owner's USB device cannot be reached, before taking the lock.
    NTSTATUS status = QueryOwnerUsbDevice(m_pOwner);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // KeepSelectedKind runs under m_ChangeLock; the entity refresh happens after the lock is
    // released.
    m_ChangeLock.Lock();
    status = KeepSelectedKind(ulKind);
    m_ChangeLock.Unlock();
    if (NT_SUCCESS(status)) {
        RefreshEntitiesOfType(ENTITY_OUTPUT_TERMINAL, false, nullptr);
    }
    return status;
}

NTSTATUS Uac2OutputTerminal::GetClockSourceId(PULONG pId)
{
    if (pId == nullptr || !Uac2TerminalTraits::Describes(m_pDescriptor, USB_AUDIO_AC_OUTPUT_TERMINAL)) {
        return STATUS_INVALID_PARAMETER;
    }
    *pId = m_pDescriptor[8];
    return STATUS_SUCCESS;
}

NTSTATUS Uac2OutputTerminal::HandleStatusChange(ULONG ulSelector, ULONG, PULONG)
{
    PAGED_CODE();
    // Only the Connectors (0x02) and output-type (0x08) selectors are handled; any other selector
    // fails.
    if (ulSelector != 0x02 && ulSelector != 0x08) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = QueryOwnerUsbDevice(m_pOwner);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ulSelector == 0x08) {
        // The device's reported type is mapped through RenderKindTable, stored as the active kind
        // and persisted.
        status = FollowReportedOutput([this](USHORT reported) {
            StoreRelaxed(&m_ulActiveKind, RenderKindTable(reported, true));
            StoreActiveKind();
        });
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Both entity types are refreshed for either selector.
    RefreshEntitiesOfType(ENTITY_MULTI_OUTPUT_TERMINAL, true, nullptr);
    RefreshEntitiesOfType(ENTITY_OUTPUT_TERMINAL, false, nullptr);
    return STATUS_SUCCESS;
}
