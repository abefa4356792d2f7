/*
 * Builds the input and output terminal units of a USB audio topology from their class-specific
 * descriptors, for both audio class versions through a traits parameter that reads, selects and
 * refreshes on the device. An input terminal has one kind and one jack list; an output terminal
 * may have several outputs, each with a kind, a terminal type and its own jacks, held in one pool
 * block, of which one is active and is kept in the device settings under the unit's name.
 * Initialisation takes the id and source from the descriptor, reads jacks and creates the matching
 * topology entities; later jack queries ask the device for the active output only.
 */
#include "topology/TerminalBase.h"

#include <cstring>

#include "adapter/SettingsStore.h"
#include "platform/nt/Pool.h"
#include "platform/nt/RtlString.h"
#include "platform/nt/Thread.h"
#include "topology/EntityCommon.h"
#include "topology/JackTables.h"
#include "topology/Terminals.h"
#include "topology/Uac2Terminals.h"
#include "topology/UsbTerminalEntities.h"

namespace {

// Little-endian 16-bit field, as in USB descriptors.
USHORT Le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

PDEVICE_OBJECT DeviceOf(IAudioHal* pOwner) { return pOwner != nullptr ? pOwner->GetDeviceObject() : nullptr; }

}  // namespace

void FormatActiveOutputName(WCHAR (&name)[ACTIVE_OUTPUT_NAME_CHARS], ULONG ulUnitId)
{
    // Unit 7 gives "UACUnit07"; the name keys the stored active output kind.
    RtlStringCbPrintfW(name, sizeof(name), u"%s%02d", u"UACUnit", static_cast<int>(ulUnitId));
}

void ReadTerminalSetting(PDEVICE_OBJECT pDevice, PCWSTR name, PULONG pValue)
{
    // The caller's value is the default: a failed read leaves it unchanged.
    ULONG value = *pValue;
    if (NT_SUCCESS(AccessSettingsBinary(pDevice, SETTINGS_READ, &value, sizeof value, name))) {
        *pValue = value;
    }
}

NTSTATUS AllocateJackReply(ULONG ulCount, ULONG ulTag, PUCHAR* ppReply, JackRecord** ppJacks)
{
    // The reply takes JACK_ENTRY_BYTES per jack plus one byte; both blocks are made or neither,
    // and both come back zeroed.
    const ULONG cbReply = ulCount * JACK_ENTRY_BYTES + 1;
    auto* pReply = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, cbReply, ulTag));
    auto* pJacks = static_cast<JackRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, ulCount * sizeof(JackRecord), ulTag));
    if (pReply == nullptr || pJacks == nullptr) {
        if (pReply != nullptr) {
            ExFreePoolWithTag(pReply, ulTag);
        }
        if (pJacks != nullptr) {
            ExFreePoolWithTag(pJacks, ulTag);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(pReply, 0, cbReply);
    std::memset(pJacks, 0, ulCount * sizeof(JackRecord));
    *ppReply = pReply;
    *ppJacks = pJacks;
    return STATUS_SUCCESS;
}

NTSTATUS TerminalUnit::QueryTerminalInterface(REFIID iid, PVOID* ppvObject)
{
    const UnitInterface terminal = {&IID_ITerminalControl, static_cast<ITerminalControl*>(this)};
    return QueryUnitInterfaces(iid, ppvObject, &terminal, 1);
}

// Bytes 4 and 5 of a terminal descriptor hold its terminal type; an unusable descriptor reads as
// type 0.
USHORT TerminalUnit::TerminalTypeIf(bool bUsable) const { return bUsable ? Le16(m_pDescriptor + 4) : 0; }

VOID TerminalUnit::KeepJacksOnFailedRead(BOOLEAN bKeep)
{
    // The flag records the calling thread, so KeepsJacksOnFailedRead is true only on that thread
    // until cleared.
    __atomic_store_n(&m_pJacksKeptFor, bKeep ? KeGetCurrentThread() : nullptr, __ATOMIC_SEQ_CST);
}

bool TerminalUnit::KeepsJacksOnFailedRead() const
{
    return __atomic_load_n(&m_pJacksKeptFor, __ATOMIC_SEQ_CST) == KeGetCurrentThread();
}

// ---- input terminals ----

template <class Traits>
InputTerminalBase<Traits>::InputTerminalBase(PUNKNOWN pOuterUnknown, ULONG ulProvisionalId)
    : TerminalUnit(pOuterUnknown, ulProvisionalId), m_ulJackCount(0), m_pJacks(nullptr)
{
}

template <class Traits>
InputTerminalBase<Traits>::~InputTerminalBase()
{
    if (m_pJacks != nullptr) {
        ExFreePoolWithTag(m_pJacks, Traits::TAG);
        m_pJacks = nullptr;
    }
    m_ulJackCount = 0;
}

template <class Traits>
USHORT InputTerminalBase<Traits>::TerminalType() const
{
    return TerminalTypeIf(Traits::Describes(m_pDescriptor, USB_AUDIO_AC_INPUT_TERMINAL));
}

template <class Traits>
NTSTATUS InputTerminalBase<Traits>::InitInputTerminal(IAudioHal* hal, bool bReadJacks, ULONG ulEntityTag)
{
    if (hal == nullptr || !Traits::Describes(m_pDescriptor, USB_AUDIO_AC_INPUT_TERMINAL)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Byte 3 of the descriptor is the terminal's id; an input terminal has no sources.
    m_ulId = m_pDescriptor[3];
    m_lType = USB_AUDIO_AC_INPUT_TERMINAL;
    NTSTATUS status = SetSources(0, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Entity ids for this terminal continue from the HAL's current count.
    ULONG next = hal->GetEntityCount();
    if (bReadJacks && TerminalType() != USB_AUDIO_TERMINAL_USB_STREAMING && Traits::JacksReadable(m_pDescriptor)) {
        status = Traits::ReachDevice(m_pOwner);
        if (NT_SUCCESS(status)) {
            // Jacks from an earlier init are freed before the new read, so a repeated init does
            // not hold two lists.
            if (m_pJacks != nullptr) {
                ExFreePoolWithTag(m_pJacks, Traits::TAG);
                m_pJacks = nullptr;
                m_ulJackCount = 0;
            }
            status = Traits::ReadJacks(this, &m_pJacks, &m_ulJackCount);
        }
        // Failing to reach the device or read jacks fails the whole init before any entity is
        // made.
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    AudioCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    // Capabilities are zeroed first, so what the HAL does not fill stays 0; the kind comes from
    // the terminal type's capture table.
    hal->GetCapabilities(TRUE, CaptureKindTable(TerminalType()), &capabilities);
    return CreateEntity<UsbInputTerminalEntity>(
        hal, ulEntityTag, &next,
        [&](UsbInputTerminalEntity* e) { return SetupInputTerminalEntity(e, this, &capabilities); },
        static_cast<UsbInputTerminalEntity**>(nullptr));
}

template <class Traits>
NTSTATUS InputTerminalBase<Traits>::GetKind(PULONG pKind)
{
    if (pKind == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pKind = Traits::InputKind(TerminalType());
    return STATUS_SUCCESS;
}

template <class Traits>
NTSTATUS InputTerminalBase<Traits>::GetKindCount(PULONG pCount)
{
    if (pCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pCount = 1;
    return STATUS_SUCCESS;
}

template <class Traits>
NTSTATUS InputTerminalBase<Traits>::GetKinds(PULONG pKinds)
{
    return GetKind(pKinds);
}

template <class Traits>
NTSTATUS InputTerminalBase<Traits>::SelectKind(ULONG ulKind)
{
    return ulKind == Traits::InputKind(TerminalType()) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

template <class Traits>
NTSTATUS InputTerminalBase<Traits>::GetJackCount(PULONG pCount, ULONG)
{
    if (pCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pCount = TerminalTypeHasJacks(TerminalType()) ? m_ulJackCount : 0;
    return STATUS_SUCCESS;
}

template <class Traits>
NTSTATUS InputTerminalBase<Traits>::GetJackDescriptions(ULONG cbBytes, JackRecord* pRecords, ULONG)
{
    // The buffer must hold every jack record, and the terminal must be one whose jacks can be
    // read.
    if (pRecords == nullptr || cbBytes == 0 || TerminalType() == USB_AUDIO_TERMINAL_USB_STREAMING ||
        !Traits::JacksReadable(m_pDescriptor) || m_ulJackCount == 0 || cbBytes < m_ulJackCount * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Traits::ReachDevice(m_pOwner);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return Traits::RefreshJacks(this, m_pJacks, m_ulJackCount, pRecords);
}

template <class Traits>
NTSTATUS InputTerminalBase<Traits>::HandleStatusChange(ULONG ulSelector, ULONG ulChannel, PULONG pulId)
{
    ULONG count = 0;
    // Only a jack change is handled; the first input terminal entity found is refreshed and its id
    // returned.
    if (pulId == nullptr || !Traits::IsJackChange(ulSelector, ulChannel) || !NT_SUCCESS(GetEntityCount(&count))) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < count; ++i) {
        TopologyNode* pEntity = nullptr;
        GetEntity(i, &pEntity);
        if (pEntity != nullptr && pEntity->GetType() == ENTITY_INPUT_TERMINAL) {
            *pulId = pEntity->GetId();
            pEntity->Refresh();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

// ---- output terminals ----

template <class Traits>
OutputTerminalBase<Traits>::OutputTerminalBase(PUNKNOWN pOuterUnknown, ULONG ulProvisionalId)
    : TerminalUnit(pOuterUnknown, ulProvisionalId),
      m_ulActiveKind(0),
      m_ulOutputCount(0),
      m_pKinds(nullptr),
      m_pTypes(nullptr),
      m_pJackCounts(nullptr),
      m_ppJacks(nullptr)
{
}

template <class Traits>
OutputTerminalBase<Traits>::~OutputTerminalBase()
{
    FreeOutputs();
}

template <class Traits>
USHORT OutputTerminalBase<Traits>::TerminalType() const
{
    return TerminalTypeIf(Traits::Describes(m_pDescriptor, USB_AUDIO_AC_OUTPUT_TERMINAL));
}

template <class Traits>
void OutputTerminalBase<Traits>::FreeOutputs()
{
    // Each output's jack list is a block of its own and is freed first.
    if (m_ppJacks != nullptr) {
        for (ULONG i = 0; i < m_ulOutputCount; ++i) {
            if (m_ppJacks[i] != nullptr) {
                ExFreePoolWithTag(m_ppJacks[i], Traits::TAG);
            }
        }
        // One block holds the four arrays (the jack pointers first, for their alignment).
        ExFreePoolWithTag(m_ppJacks, Traits::TAG);
    }
    // All four pointers and the count are cleared, so FreeOutputs may run again, as
    // AllocateOutputArrays and the destructor do.
    m_ppJacks = nullptr;
    m_pKinds = nullptr;
    m_pJackCounts = nullptr;
    m_pTypes = nullptr;
    m_ulOutputCount = 0;
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::AllocateOutputArrays(ULONG ulCount)
{
    // Earlier outputs are freed first, so a failed allocation leaves none.
    FreeOutputs();
    // For 2 outputs on a 64-bit build: 2 × (8 + 4 + 4 + 2) = 36 bytes, with kinds at offset 16,
    // jack counts at 24 and types at 32.
    const SIZE_T cb = ulCount * (sizeof(JackRecord*) + sizeof(ULONG) + sizeof(ULONG) + sizeof(USHORT));
    auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, cb, Traits::TAG));
    if (p == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(p, 0, cb);
    m_ppJacks = reinterpret_cast<JackRecord**>(p);
    m_pKinds = reinterpret_cast<PULONG>(p + ulCount * sizeof(JackRecord*));
    m_pJackCounts = m_pKinds + ulCount;
    m_pTypes = reinterpret_cast<PUSHORT>(m_pJackCounts + ulCount);
    m_ulOutputCount = ulCount;
    return STATUS_SUCCESS;
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::BeginOutputTerminalInit(IAudioHal* hal, PULONG pulNextId, PULONG pulStored,
                                                             PULONG pulBySelection)
{
    if (hal == nullptr || !Traits::Describes(m_pDescriptor, USB_AUDIO_AC_OUTPUT_TERMINAL)) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ulId = m_pDescriptor[3];
    m_lType = USB_AUDIO_AC_OUTPUT_TERMINAL;
    // Byte 7 is the output terminal's one source id.
    const ULONG source = m_pDescriptor[7];
    NTSTATUS status = SetSources(1, &source);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *pulNextId = hal->GetEntityCount();
    // Without pulStored neither setting is read and pulBySelection is left untouched.
    if (pulStored != nullptr) {
        PDEVICE_OBJECT device = hal->GetDeviceObject();
        *pulStored = RenderKindTable(TerminalType(), false);
        WCHAR name[ACTIVE_OUTPUT_NAME_CHARS];
        FormatActiveOutputName(name, m_ulId);
        ReadTerminalSetting(device, name, pulStored);
        *pulBySelection = 0;
        ReadTerminalSetting(device, u"INITOTTYPEBYSEL", pulBySelection);
    }
    return STATUS_SUCCESS;
}

template <class Traits>
void OutputTerminalBase<Traits>::ChooseActiveKind(ULONG ulStored, ULONG ulBySelection)
{
    USHORT current = 0;
    m_ulActiveKind = ulStored;
    // The device's current output wins only when selection by it is on and it can be read;
    // otherwise the stored kind stands.
    if (NT_SUCCESS(Traits::ReadCurrentOutput(this, &current)) && ulBySelection != 0) {
        m_ulActiveKind = RenderKindTable(current, false);
    }
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::UseSingleOutput(ULONG ulKind)
{
    NTSTATUS status = AllocateOutputArrays(1);
    if (NT_SUCCESS(status)) {
        m_pKinds[0] = ulKind;
        m_pTypes[0] = TerminalType();
        m_ulActiveKind = ulKind;
    }
    return status;
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::ReadOutputJacks(const USHORT* pTypes, ULONG ulCount)
{
    NTSTATUS status = AllocateOutputArrays(ulCount);
    if (!NT_SUCCESS(status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < ulCount; ++i) {
        // Without a type list every output takes the terminal's own type.
        m_pTypes[i] = pTypes != nullptr ? pTypes[i] : TerminalType();
        m_pKinds[i] = RenderKindTable(m_pTypes[i], false);
    }
    // Reading stops at the first failure, leaving the arrays allocated; with several outputs each
    // is selected on the device before its jacks are read, so the last request sent selects the
    // last output read.
    for (ULONG i = 0; i < ulCount && NT_SUCCESS(status); ++i) {
        if (ulCount > 1) {
            SelectOutputOnDevice(i);  // the jacks read are those of the selected output
        }
        status = Traits::ReadJacks(this, &m_ppJacks[i], &m_pJackCounts[i]);
    }
    return status;
}

template <class Traits>
void OutputTerminalBase<Traits>::SelectActiveOutputOnDevice()
{
    // With fewer than two outputs there is nothing to choose; when no output has the active kind
    // nothing is sent.
    if (m_ulOutputCount < 2) {
        return;
    }
    for (ULONG i = 0; i < m_ulOutputCount; ++i) {
        if (m_pKinds[i] == m_ulActiveKind) {
            SelectOutputOnDevice(i);
            return;
        }
    }
}

template <class Traits>
void OutputTerminalBase<Traits>::SelectOutputOnDevice(ULONG ulOutput)
{
    // Compared before the request, against the kind active now.
    const bool bAgain = m_pKinds[ulOutput] == LoadRelaxed(&m_ulActiveKind);
    const NTSTATUS request = Traits::SelectOutput(this, m_pTypes[ulOutput]);
    // The chosen output sent again is a restore's request. Another output that the device neither
    // took nor was kept from out of D0 leaves the choice as a refused restore leaves a value: the
    // choice stands all the same.
    if (bAgain || !NT_SUCCESS(ControlChange::Outcome(request, &m_Owed))) {
        ControlChange::Restored(request, &m_Owed, 0);
    }
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::KeepSelectedKind(ULONG ulKind)
{
    ULONG i = 0;
    while (i < m_ulOutputCount && m_pKinds[i] != ulKind) {
        ++i;
    }
    // An unknown kind fails with nothing sent or stored.
    if (i == m_ulOutputCount) {
        return STATUS_UNSUCCESSFUL;
    }
    // The output is selected before the active kind changes, so SelectOutputOnDevice treats it as
    // a restore only when it is already the active one; the new kind is then kept in the settings.
    SelectOutputOnDevice(i);
    StoreRelaxed(&m_ulActiveKind, ulKind);
    StoreActiveKind();
    return STATUS_SUCCESS;
}

template <class Traits>
void OutputTerminalBase<Traits>::StoreActiveKind()
{
    WCHAR name[ACTIVE_OUTPUT_NAME_CHARS];
    FormatActiveOutputName(name, m_ulId);
    ULONG kind = LoadRelaxed(&m_ulActiveKind);
    // Written under the name BeginOutputTerminalInit reads back as the stored kind; a failed write
    // is not reported.
    AccessSettingsBinary(DeviceOf(m_pOwner), SETTINGS_WRITE, &kind, sizeof kind, name);
}

template <class Traits>
void OutputTerminalBase<Traits>::RefreshEntitiesOfType(LONG lType, bool firstOnly, bool* pAnyRefreshed)
{
    // pAnyRefreshed is only ever set, never cleared, so the caller starts it false; with firstOnly
    // the walk ends at the first entity of the type, refreshed or not.
    ULONG count = 0;
    if (!NT_SUCCESS(GetEntityCount(&count))) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        TopologyNode* pEntity = nullptr;
        GetEntity(i, &pEntity);
        if (pEntity == nullptr || pEntity->GetType() != lType) {
            continue;
        }
        if (NT_SUCCESS(pEntity->Refresh()) && pAnyRefreshed != nullptr) {
            *pAnyRefreshed = true;
        }
        if (firstOnly) {
            return;
        }
    }
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::CreateOutputEntities(IAudioHal* hal, PULONG pulNextId, ULONG ulEntityTag)
{
    NTSTATUS status = STATUS_SUCCESS;
    // One entity per output, given its index, with capabilities for that output's kind; the first
    // failure stops the rest.
    for (ULONG i = 0; i < m_ulOutputCount; ++i) {
        AudioCapabilities capabilities;
        std::memset(&capabilities, 0, sizeof capabilities);
        hal->GetCapabilities(FALSE, m_pKinds[i], &capabilities);
        status = CreateEntity<UsbOutputTerminalEntity>(
            hal, ulEntityTag, pulNextId,
            [&](UsbOutputTerminalEntity* e) { return SetupOutputTerminalEntity(e, this, &capabilities); },
            static_cast<UsbOutputTerminalEntity**>(nullptr), i);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Several outputs also get one multi-output entity over them.
    if (m_ulOutputCount > 1) {
        PDEVICE_OBJECT device = hal->GetDeviceObject();
        status = CreateEntity<UsbMultiOutputTerminalEntity>(
            hal, ulEntityTag, pulNextId,
            [&](UsbMultiOutputTerminalEntity* e) { return SetupMultiOutputTerminalEntity(e, this, device, hal); },
            static_cast<UsbMultiOutputTerminalEntity**>(nullptr));
    }
    return status;
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::GetKind(PULONG pKind)
{
    if (pKind == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pKind = LoadRelaxed(&m_ulActiveKind);
    return STATUS_SUCCESS;
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::GetKindCount(PULONG pCount)
{
    if (pCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pCount = m_ulOutputCount;
    return STATUS_SUCCESS;
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::GetKinds(PULONG pKinds)
{
    // The buffer must hold GetKindCount entries.
    if (pKinds == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < m_ulOutputCount; ++i) {
        pKinds[i] = m_pKinds[i];
    }
    return STATUS_SUCCESS;
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::GetJackCount(PULONG pCount, ULONG ulOutput)
{
    if (pCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pCount = 0;
    // A terminal without readable jacks reports none for any output index, checked before the
    // range.
    if (TerminalType() == USB_AUDIO_TERMINAL_USB_STREAMING || !Traits::JacksReadable(m_pDescriptor)) {
        return STATUS_SUCCESS;
    }
    if (ulOutput >= m_ulOutputCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *pCount = m_pJackCounts[ulOutput];
    return STATUS_SUCCESS;
}

template <class Traits>
NTSTATUS OutputTerminalBase<Traits>::GetJackDescriptions(ULONG cbBytes, JackRecord* pRecords, ULONG ulOutput)
{
    if (pRecords == nullptr || cbBytes == 0 || ulOutput >= m_ulOutputCount ||
        TerminalType() == USB_AUDIO_TERMINAL_USB_STREAMING || !Traits::JacksReadable(m_pDescriptor) ||
        m_pJackCounts[ulOutput] == 0 || cbBytes < m_pJackCounts[ulOutput] * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG count = m_pJackCounts[ulOutput];
    // Only the active output is asked on the device.
    if (m_pKinds[ulOutput] == LoadRelaxed(&m_ulActiveKind)) {
        NTSTATUS status = Traits::ReachDevice(m_pOwner);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return Traits::RefreshJacks(this, m_ppJacks[ulOutput], count, pRecords);
    }
    // An output that is not active cannot be asked; the setting says how its jacks look.
    if (m_pOwner == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG connect = 0;
    // The setting defaults to 0, so without it every jack of an inactive output reads as
    // disconnected; the rest of each record is the one read at init.
    ReadTerminalSetting(m_pOwner->GetDeviceObject(), u"SetJackConnect", &connect);
    std::memcpy(pRecords, m_ppJacks[ulOutput], count * sizeof(JackRecord));
    for (ULONG i = 0; i < count; ++i) {
        pRecords[i].IsConnected = connect != 0 ? 1 : 0;
    }
    return STATUS_SUCCESS;
}

// The templates are defined here, so only these two trait sets are built.
template class InputTerminalBase<Uac1TerminalTraits>;
template class InputTerminalBase<Uac2TerminalTraits>;
template class OutputTerminalBase<Uac1TerminalTraits>;
template class OutputTerminalBase<Uac2TerminalTraits>;
