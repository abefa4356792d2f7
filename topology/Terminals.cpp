/*
 * Implements the UAC1 terminals' side of the vendor jack and output protocol, each request a
 * vendor interface request addressed by the unit's id. ReadTerminalJacks and
 * RefreshJackConnections read the jack list and the connected-channel mask; together with the
 * other Uac1TerminalTraits functions they are the version points handed to the InputTerminalBase
 * and OutputTerminalBase templates. Both terminals initialise through InitFromDescriptorOfLength,
 * whose callback calls the virtual Init. OutputTerminal::Init reads the output list and selects
 * the active output on the device before it creates entities. SelectKind then changes the active
 * kind from the host side, and HandleStatusChange follows the device when it switches outputs by
 * itself.
 */
#include "topology/Terminals.h"

#include <cstring>

#include "platform/nt/Irql.h"
#include "platform/nt/Pool.h"
#include "topology/EntityCommon.h"
#include "topology/JackTables.h"
#include "topology/Uac1UnitRequest.h"
#include "topology/UsbTerminalEntities.h"

namespace {

// The connected-channel reply: byte 0 is skipped and bytes 1 to 4 carry the mask, least
// significant byte first.
constexpr ULONG CONNECTED_REPLY_BYTES = 6;
// Size of one output-list entry after the 2-byte count; only its first two bytes, the terminal
// type, are read.
constexpr ULONG OUTPUT_ENTRY_BYTES = 6;

// Little-endian 16-bit read: {0x02, 0x03} gives 0x0302.
USHORT Le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// Device-to-host vendor request to this unit; the byte count actually received comes back through
// pulReceived, so short replies can be measured.
NTSTATUS VendorRead(UsbAudioUnit* pUnit, UCHAR request, USHORT value, PVOID buffer, ULONG length, PULONG pulReceived)
{
    return UnitControlTransfer(pUnit->Owner(), static_cast<UCHAR>(pUnit->GetId()), URB_FUNCTION_VENDOR_INTERFACE,
                               request, value, TRUE, buffer, length, pulReceived);
}

}  // namespace

NTSTATUS ReadTerminalJacks(UsbAudioUnit* pUnit, JackRecord** ppJacks, PULONG pulCount)
{
    *ppJacks = nullptr;
    *pulCount = 0;
    // The first read asks for the count byte plus one entry only, to learn how large the full
    // reply must be.
    UCHAR head[1 + JACK_ENTRY_BYTES] = {};
    ULONG received = 0;
    // A failed or empty probe is no error to the caller: it gets success with no records.
    if (!NT_SUCCESS(VendorRead(pUnit, UAC1_VENDOR_JACK_REQUEST, UAC1_VENDOR_JACK_INFO, head, sizeof head, &received)) ||
        received == 0 || head[0] == 0) {
        return STATUS_SUCCESS;
    }
    const ULONG promised = head[0];
    // The count is one byte, so at most 255 entries; e.g. 3 promised means 3 entries plus the
    // leading count byte.
    const ULONG cbReply = promised * JACK_ENTRY_BYTES + 1;
    PUCHAR pReply = nullptr;
    JackRecord* pJacks = nullptr;
    // The reply buffer and the records are both sized for the promised count and both carry
    // UAC1_UNIT_TAG; any allocation failure is reported as STATUS_INSUFFICIENT_RESOURCES.
    if (!NT_SUCCESS(AllocateJackReply(promised, UAC1_UNIT_TAG, &pReply, &pJacks))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The whole list is read again from the start, so the count byte stays at offset 0 and entry i
    // starts at 1 + i * JACK_ENTRY_BYTES.
    NTSTATUS status = VendorRead(pUnit, UAC1_VENDOR_JACK_REQUEST, UAC1_VENDOR_JACK_INFO, pReply, cbReply, &received);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(pReply, UAC1_UNIT_TAG);
        ExFreePoolWithTag(pJacks, UAC1_UNIT_TAG);
        return status;
    }
    // Only the entries the device really sent count; a count byte may promise more.
    ULONG count = received > 0 ? (received - 1) / JACK_ENTRY_BYTES : 0;
    // Example: 3 promised and a reply of the count byte, two whole entries and part of a third
    // give count 2. The clamp keeps the loop inside the records, which hold only promised entries.
    if (count > promised) {
        count = promised;
    }
    for (ULONG i = 0; i < count; ++i) {
        FillJackRecord(pReply + 1 + JACK_ENTRY_BYTES * i, &pJacks[i]);
    }
    ExFreePoolWithTag(pReply, UAC1_UNIT_TAG);
    // No whole entry arrived: the records are freed, so the caller never owns an empty array.
    if (count == 0) {
        ExFreePoolWithTag(pJacks, UAC1_UNIT_TAG);
        pJacks = nullptr;
    }
    *ppJacks = pJacks;
    *pulCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS RefreshJackConnections(UsbAudioUnit* pUnit, JackRecord* pJacks, ULONG ulCount, JackRecord* pCopy)
{
    UCHAR reply[CONNECTED_REPLY_BYTES] = {};
    // Exact-length read of the mask; on failure the mask stays 0, so only jacks without presence
    // detection come out connected.
    NTSTATUS status = UnitControlReadExact(pUnit->Owner(), static_cast<UCHAR>(pUnit->GetId()),
                                           URB_FUNCTION_VENDOR_INTERFACE, UAC1_VENDOR_JACK_REQUEST,
                                           UAC1_VENDOR_CONNECTED, reply, sizeof reply);
    ULONG mask = 0;
    if (NT_SUCCESS(status)) {
        // Example: bytes 1 to 4 = {0x03, 0, 0, 0} give mask 3, so a jack whose ChannelMapping has
        // bit 0 or bit 1 set is connected.
        mask = static_cast<ULONG>(reply[1]) | (static_cast<ULONG>(reply[2]) << 8) |
               (static_cast<ULONG>(reply[3]) << 16) | (static_cast<ULONG>(reply[4]) << 24);
    }
    // The copy starts as the live records and then gets the same IsConnected values; pCopy must
    // hold ulCount records and must not overlap pJacks.
    std::memcpy(pCopy, pJacks, ulCount * sizeof(JackRecord));
    for (ULONG i = 0; i < ulCount; ++i) {
        ULONG connected = 0;
        if ((mask & pJacks[i].ChannelMapping) != 0) {
            connected = 1;
        } else if (pJacks[i].Word8 == 0) {
            // A jack without presence detection is always there; its answer needs no device.
            connected = 1;
            // Once any jack lacks presence detection, a failed mask read is returned as success.
            status = STATUS_SUCCESS;
        }
        // The live record's flag gets a relaxed atomic store; the caller's copy a plain one.
        __atomic_store_n(&pJacks[i].IsConnected, connected, __ATOMIC_RELAXED);
        pCopy[i].IsConnected = connected;
    }
    return status;
}

// ---- version points ----

// 0 unless kept: a descriptor is only kept once InitFromDescriptor found it long enough.
bool Uac1TerminalTraits::Describes(const UCHAR* pDescriptor, UCHAR subtype)
{
    // Any subtype other than the input terminal is held to the output terminal's minimum; byte 0
    // of a USB descriptor is its length.
    const ULONG minimum = subtype == USB_AUDIO_AC_INPUT_TERMINAL ? INPUT_MIN_LENGTH : OUTPUT_MIN_LENGTH;
    return pDescriptor != nullptr && pDescriptor[0] >= minimum;
}

ULONG Uac1TerminalTraits::InputKind(USHORT terminalType) { return InputTerminalKindTable(terminalType); }

NTSTATUS Uac1TerminalTraits::ReachDevice(IAudioHal* pOwner) { return QueryOwnerUsbDevice(pOwner); }

NTSTATUS Uac1TerminalTraits::ReadCurrentOutput(UsbAudioUnit* pUnit, PUSHORT pType)
{
    // Must run below DISPATCH_LEVEL.
    PAGED_CODE();
    UCHAR current[2] = {};
    // The current output type arrives as two little-endian bytes; on failure the caller gets type
    // 0 together with the error.
    const NTSTATUS status =
        UnitControlReadExact(pUnit->Owner(), static_cast<UCHAR>(pUnit->GetId()), URB_FUNCTION_VENDOR_INTERFACE,
                             UAC1_VENDOR_JACK_REQUEST, UAC1_VENDOR_OUTPUT, current, sizeof current);
    *pType = NT_SUCCESS(status) ? Le16(current) : 0;
    return status;
}

NTSTATUS Uac1TerminalTraits::SelectOutput(UsbAudioUnit* pUnit, USHORT terminalType)
{
    // The type goes out little-endian, e.g. 0x0302 as {0x02, 0x03}, in a host-to-device request
    // with no received count.
    UCHAR wire[2] = {static_cast<UCHAR>(terminalType), static_cast<UCHAR>(terminalType >> 8)};
    return UnitControlTransfer(pUnit->Owner(), static_cast<UCHAR>(pUnit->GetId()), URB_FUNCTION_VENDOR_INTERFACE,
                               UAC1_VENDOR_JACK_REQUEST, UAC1_VENDOR_OUTPUT, FALSE, wire, sizeof wire, nullptr);
}

// ---- InputTerminal ----

NTSTATUS InputTerminal::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    return QueryTerminalInterface(iid, ppvObject);
}

NTSTATUS InputTerminal::InitFromDescriptor(const UCHAR* pDescriptor, IAudioHal* pOwner, IAudioHal* pHal)
{
    // The lambda calls the virtual Init, so a derived terminal's Init runs in its place.
    return InitFromDescriptorOfLength(pDescriptor, pOwner, pHal, USB_AUDIO_AC_INPUT_TERMINAL, UAC1_INPUT_TERMINAL_MIN_LENGTH,
                                      [this](IAudioHal* hal) { return Init(hal); });
}

NTSTATUS InputTerminal::Init(IAudioHal* hal) { return InitInputTerminal(hal, true, UAC1_UNIT_TAG); }

// ---- OutputTerminal ----

NTSTATUS OutputTerminal::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    return QueryTerminalInterface(iid, ppvObject);
}

NTSTATUS OutputTerminal::InitFromDescriptor(const UCHAR* pDescriptor, IAudioHal* pOwner, IAudioHal* pHal)
{
    return InitFromDescriptorOfLength(pDescriptor, pOwner, pHal, USB_AUDIO_AC_OUTPUT_TERMINAL, UAC1_OUTPUT_TERMINAL_MIN_LENGTH,
                                      [this](IAudioHal* hal) { return Init(hal); });
}

NTSTATUS OutputTerminal::Init(IAudioHal* hal)
{
    ULONG next = 0;
    ULONG stored = 0;
    ULONG bySelection = 0;
    // Fills the next position, the stored kind and the kind by selection; all three are used
    // below.
    NTSTATUS status = BeginOutputTerminalInit(hal, &next, &stored, &bySelection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A USB streaming terminal has a single output and needs no vendor requests.
    if (TerminalType() == USB_AUDIO_TERMINAL_USB_STREAMING) {
        status = UseSingleOutput(stored);
    } else {
        // Failure here ends Init before any kind is chosen or sent.
        status = QueryOwnerUsbDevice(m_pOwner);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ChooseActiveKind(stored, bySelection);
        // The device is left on the last output read: the active one is selected again, also
        // after a failed walk.
        status = ReadOutputList();
        // Its result is not checked; status still holds ReadOutputList's.
        SelectActiveOutputOnDevice();
    }
    // No entity is created when the single-output setup or the output-list read failed.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateOutputEntities(hal, &next, UAC1_UNIT_TAG);
}

NTSTATUS OutputTerminal::ReadOutputList()
{
    UCHAR head[2] = {};
    ULONG promised = 0;
    // A failed count read leaves promised at 0, which means the terminal's own single output.
    if (NT_SUCCESS(UnitControlReadExact(m_pOwner, static_cast<UCHAR>(m_ulId), URB_FUNCTION_VENDOR_INTERFACE,
                                        UAC1_VENDOR_OUTPUT_LIST, UAC1_VENDOR_OUTPUT, head, sizeof head))) {
        promised = Le16(head);
    }
    // Zero or one output listed: only the terminal's own output, with no type list.
    if (promised < 2) {
        return ReadOutputJacks(nullptr, 1);
    }
    // Example: 3 outputs need 3 * 6 + 2 = 20 bytes; the 16-bit count keeps this under 400 KB, so
    // the ULONG cannot wrap.
    const ULONG cbList = promised * OUTPUT_ENTRY_BYTES + 2;
    auto* pList = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, cbList, UAC1_UNIT_TAG));
    if (pList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroed so that bytes the device never sent read as 0.
    std::memset(pList, 0, cbList);
    ULONG received = 0;
    // Reads the whole list again, count included, so entry i starts at 2 + 6 i.
    NTSTATUS status = UnitControlTransfer(m_pOwner, static_cast<UCHAR>(m_ulId), URB_FUNCTION_VENDOR_INTERFACE,
                                          UAC1_VENDOR_OUTPUT_LIST, UAC1_VENDOR_OUTPUT, TRUE, pList, cbList, &received);
    if (NT_SUCCESS(status)) {
        // Only whole entries that arrived count; fewer than two leave the terminal's own output.
        ULONG count = received >= 2 ? (received - 2) / OUTPUT_ENTRY_BYTES : 0;
        // Example: 3 promised and 17 bytes received give (17 - 2) / 6 = 2 entries; the clamp keeps
        // count within the entries the buffer was sized for.
        if (count > promised) {
            count = promised;
        }
        // The entries' types, gathered in place over the list's start (each 2-byte slot lies at
        // or before the entry it comes from).
        auto* pTypes = reinterpret_cast<PUSHORT>(pList);
        for (ULONG i = 0; i < count; ++i) {
            pTypes[i] = Le16(pList + 2 + OUTPUT_ENTRY_BYTES * i);
        }
        // pTypes lies inside pList, which is freed as soon as ReadOutputJacks returns.
        status = count < 2 ? ReadOutputJacks(nullptr, 1) : ReadOutputJacks(pTypes, count);
    }
    ExFreePoolWithTag(pList, UAC1_UNIT_TAG);
    // A failed list transfer is returned without reading any jacks.
    return status;
}

NTSTATUS OutputTerminal::SelectKind(ULONG ulKind)
{
    PAGED_CODE();
    // Held across the active-kind check and KeepSelectedKind, and released before the entity
    // refresh.
    m_ChangeLock.Lock();
    // The active kind again sends nothing, unless it is owed to the device.
    const bool bSend = ulKind != LoadRelaxed(&m_ulActiveKind) || m_Owed.IsOwed(0);
    // Selecting the active kind again with nothing owed returns success with no device request and
    // no refresh.
    NTSTATUS status = bSend ? QueryOwnerUsbDevice(m_pOwner) : STATUS_SUCCESS;
    if (bSend && NT_SUCCESS(status)) {
        // The refresh below reaches the entities through the owner's registry.
        PVOID pHal = nullptr;
        status = m_pOwner->QueryInterface(IID_IAudioHal, &pHal);
        if (NT_SUCCESS(status)) {
            // The interface is released at once; only the query's success decides whether
            // KeepSelectedKind runs.
            static_cast<IAudioHal*>(pHal)->Release();
            status = KeepSelectedKind(ulKind);
        }
    }
    m_ChangeLock.Unlock();
    if (bSend && NT_SUCCESS(status)) {
        // Runs outside the lock, and only after a selection was sent successfully.
        RefreshEntitiesOfType(ENTITY_OUTPUT_TERMINAL, false, nullptr);
    }
    return status;
}

NTSTATUS OutputTerminal::HandleStatusChange(ULONG, ULONG, PULONG)
{
    PAGED_CODE();
    // The device must be reachable before its reported output is read.
    NTSTATUS status = QueryOwnerUsbDevice(m_pOwner);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = FollowReportedOutput([this](USHORT reported) {
        // RenderKindTable maps the reported type to a kind; a match with the active kind leaves
        // everything as it is.
        if (RenderKindTable(reported, true) == LoadRelaxed(&m_ulActiveKind)) {
            return;
        }
        // The device switched outputs by itself: follow it when the output is one of ours.
        for (ULONG i = 0; i < m_ulOutputCount; ++i) {
            if (m_pTypes[i] == reported) {
                StoreRelaxed(&m_ulActiveKind, m_pKinds[i]);
                break;
            }
        }
        // Stored even when no listed output matched.
        StoreActiveKind();
    });
    bool anyRefreshed = false;
    // Both entity kinds are refreshed whatever the follow step returned.
    RefreshEntitiesOfType(ENTITY_MULTI_OUTPUT_TERMINAL, true, &anyRefreshed);
    RefreshEntitiesOfType(ENTITY_OUTPUT_TERMINAL, false, &anyRefreshed);
    // Any refresh makes the call succeed; otherwise FollowReportedOutput's status is returned.
    return anyRefreshed ? STATUS_SUCCESS : status;
}
