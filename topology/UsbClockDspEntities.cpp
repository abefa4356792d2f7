/*
 * Binds a clock entity and a processing-block entity to a USB audio unit, querying the unit's
 * control interface for each device request and releasing it right after. Clock setup copies the
 * unit's rate list into the entity, and a rate reaches the base entity only once the device
 * accepts it. A processing-block enable goes from SetEnable or Restore through SendEnable, which
 * stores it, writes it to settings and raises both change flags. The effect processing reads those
 * flags and the enable through pointers that EffectState hands it. SetupDspEntity must run first,
 * since it sets the unit, selector and device pointer that every other method uses.
 */
#include "topology/UsbClockDspEntities.h"

#include <cstring>

#include "adapter/ControlChange.h"
#include "dsp/EffectProcessing.h"
#include "platform/nt/Irql.h"
#include "topology/EntityCommon.h"
#include "topology/UnitControls.h"
#include "topology/UsbEntityCommon.h"

// ---- clock ----

NTSTATUS SetupClockEntity(UsbClockEntity* pEntity, UsbAudioUnit* pUnit)
{
    if (pEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pEntity->m_pUnit = pUnit;
    IClockControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(pUnit, IID_IClockControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG ulCount = 0;
    // A count of 0 leaves nothing to init, and a count above 0x7FFFFFFF could not pass the LONG
    // cast that Init takes below.
    if (!NT_SUCCESS(pControl->GetRateCount(&ulCount)) || ulCount < 1 || ulCount > 0x7FFFFFFF) {
        pControl->Release();
        return STATUS_UNSUCCESSFUL;
    }
    // The size is computed in SIZE_T, so the count is widened before it is multiplied by four.
    auto* pRates = static_cast<PULONG>(
        ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(ulCount) * sizeof(ULONG), CLOCK_TAG));
    if (pRates == nullptr) {
        pControl->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // ulRoom is passed in as the buffer's capacity and comes back as the number of rates the unit
    // wrote.
    ULONG ulRoom = ulCount;
    status = pControl->GetRates(&ulRoom, pRates);
    if (NT_SUCCESS(status)) {
        // The unit reports how many it wrote; never more than the room given.
        status = pEntity->Init(static_cast<LONG>(ulRoom < ulCount ? ulRoom : ulCount), pRates);
    }
    // The buffer is freed on every path after the query, so the entity must not hold pRates beyond
    // Init.
    ExFreePoolWithTag(pRates, CLOCK_TAG);
    pControl->Release();
    return status;
}

NTSTATUS UsbClockEntity::SetRate(ULONG ulRate)
{
    IClockControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(m_pUnit, IID_IClockControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = pControl->SetRate(ulRate);
    pControl->Release();
    // On a device failure the entity's current rate stays what it was.
    if (NT_SUCCESS(status)) {
        ClockEntity::SetRate(ulRate);
    }
    return status;
}

NTSTATUS UsbClockEntity::IsClockValid(PBOOLEAN pValid)
{
    IClockControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(m_pUnit, IID_IClockControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = pControl->IsClockValid(pValid);
    pControl->Release();
    return status;
}

// ---- processing block ----

UsbDspEntity::UsbDspEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : ProcessingEntity(pOuterUnknown, ulId)
{
    KeInitializeSpinLock(&m_DspEntityLock);
}

NTSTATUS UsbDspEntity::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    NTSTATUS status = ProcessingEntity::NonDelegatingQueryInterface(iid, ppvObject);
    // A null ppvObject ends the query with the base's status, before IProcessingNode is tried.
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IProcessingNode)) {
        return ReturnInterface(static_cast<IProcessingNode*>(this), ppvObject);
    }
    return STATUS_INVALID_PARAMETER;
}

void UsbDspEntity::RaiseChangeFlags()
{
    // The compare-exchange only moves 0 to 1, so several raises before the processing clears a
    // flag still leave a single pending change.
    InterlockedCompareExchange(&m_lValueChanged, 1, 0);
    InterlockedCompareExchange(&m_lResetPending, 1, 0);
}

void UsbDspEntity::KeepEnable(UCHAR enable)
{
    // Writes one byte to the settings entry for this entity's id, keyed by the device object.
    AccessUnitValue(m_pDevice, SETTINGS_WRITE, GetId(), &enable, sizeof(enable));
}

NTSTATUS SetupDspEntity(UsbDspEntity* pEntity, UsbAudioUnit* pUnit, ULONG ulSelector, PDEVICE_OBJECT pDevice)
{
    if (pEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pEntity->m_pUnit = pUnit;
    pEntity->m_ulSelector = ulSelector;
    IOnOffControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(pUnit, IID_IOnOffControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Both flags start clear and the fade state starts at 1 before Init, so the first chunk does
    // not see a stale change.
    __atomic_store_n(&pEntity->m_lResetPending, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&pEntity->m_lValueChanged, 0, __ATOMIC_SEQ_CST);
    pEntity->m_pDevice = pDevice;
    pEntity->m_ulTransitionState = 1;
    UCHAR value = 0;
    // A failed device read falls back to 0; the settings read below can still replace it with a
    // kept value.
    if (!NT_SUCCESS(pControl->GetOnOff(ulSelector, 0, &value))) {
        value = 0;
    }
    pControl->Release();
    AccessUnitValue(pDevice, SETTINGS_READ, pEntity->GetId(), &value, sizeof(value));
    StoreRelaxed(&pEntity->m_ulEnable, static_cast<ULONG>(value));
    // Init receives 0 and nothing from the unit.
    return pEntity->Init(0);
}

NTSTATUS UsbDspEntity::SetEnable(UCHAR enable)
{
    // Before the entity lock: a change may wait for a D0 restore, which restores this entity.
    ControlChange change(m_pUnit != nullptr ? m_pUnit->Owner() : nullptr);
    m_EntityLock.Lock();
    NTSTATUS status = change.Status();
    if (NT_SUCCESS(status)) {
        status = SendEnable(enable, false);
    } else {
        // Whatever became of the change: the processing looks again.
        RaiseChangeFlags();
    }
    m_EntityLock.Unlock();
    return status;
}

NTSTATUS UsbDspEntity::SendEnable(UCHAR enable, bool bRestore)
{
    IOnOffControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(m_pUnit, IID_IOnOffControl, &pControl);
    if (NT_SUCCESS(status)) {
        const NTSTATUS request = pControl->SetOnOff(m_ulSelector, 0, enable);
        pControl->Release();
        // A set's value is kept as its outcome says (out of D0: unsent, owed to the device). A
        // restore's value is kept already: the device's refusal leaves it owed, and the restore
        // goes on (ControlChange::Restored).
        status = bRestore ? ControlChange::Restored(request, &m_Owed, 0) : ControlChange::Outcome(request, &m_Owed, 0);
        // The accepted value first: a chunk that sees the flags takes this value over.
        if (NT_SUCCESS(status) && (!bRestore || NT_SUCCESS(request))) {
            // For a restore the device must have taken the value itself. If it refused, Restored
            // may still succeed, yet nothing is rewritten and the value stays owed. For a set, an
            // unsent value that is out of D0 is stored as well.
            StoreRelaxed(&m_ulEnable, static_cast<ULONG>(enable));
            KeepEnable(enable);
        }
    }
    // Whatever the unit answered, even to the query: the processing looks again.
    RaiseChangeFlags();
    return status;
}

NTSTATUS UsbDspEntity::GetEnable(PUCHAR pEnable)
{
    m_EntityLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pEnable != nullptr) {
        *pEnable = static_cast<UCHAR>(LoadRelaxed(&m_ulEnable));
        status = STATUS_SUCCESS;
    }
    m_EntityLock.Unlock();
    return status;
}

NTSTATUS UsbDspEntity::Restore()
{
    // The stored switch is read under the entity lock, after the gate: a set that comes meanwhile
    // (a port reset's restore runs in D0) goes out before it or after it, never between the two.
    ControlChange change(m_pUnit != nullptr ? m_pUnit->Owner() : nullptr);
    // Locked takes the entity lock inside the change gate and returns the lambda's status.
    return change.Locked(m_EntityLock, [&] { return SendEnable(static_cast<UCHAR>(LoadRelaxed(&m_ulEnable)), true); });
}

NTSTATUS UsbDspEntity::Refresh()
{
    PAGED_CODE();
    m_EntityLock.Lock();
    IOnOffControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(m_pUnit, IID_IOnOffControl, &pControl);
    // A switch owed to the device is newer than the one the device answers: it is not read.
    if (NT_SUCCESS(status) && !m_Owed.IsOwed(0)) {
        UCHAR value = 0;
        status = pControl->GetOnOff(m_ulSelector, 0, &value);
        if (NT_SUCCESS(status)) {
            StoreRelaxed(&m_ulEnable, static_cast<ULONG>(value));
            RaiseChangeFlags();
            KeepEnable(value);
        }
    }
    // pControl starts null, so a failed query skips the release. A successful query is released
    // even when the read was skipped because the switch is owed.
    if (pControl != nullptr) {
        pControl->Release();
    }
    m_EntityLock.Unlock();
    return status;
}

EffectEntityState UsbDspEntity::EffectState(EffectPath* pPath, DspEffectKind kind, PVOID pProcessor)
{
    EffectEntityState state = {};
    state.Control = kind == DspEffectKind::Spatial ? 0x8B : 0x8C;
    // Only the member that matches kind carries pProcessor; the other stays null.
    state.Spatial = kind == DspEffectKind::Spatial ? static_cast<SpatialProcessor8*>(pProcessor) : nullptr;
    state.Engine = kind == DspEffectKind::Headphone ? static_cast<HeadphoneEngine*>(pProcessor) : nullptr;
    state.Path = pPath;
    // Every pointer points into this entity, so a state must not outlive it; the processing reads
    // and clears the flags and copies the enable through them.
    state.StoredFormat = &m_Format;
    state.ParameterChanged = &m_lResetPending;
    state.EnableChanged = &m_lValueChanged;
    state.RequestedEnable = &m_ulEnable;
    state.EffectiveEnable = &m_ulProcessingEnable;
    state.FadeState = &m_ulTransitionState;
    state.Lock = &m_DspEntityLock;
    return state;
}

BOOLEAN UsbDspEntity::ApplyPendingEnable()
{
    // The path and processor are null here, because only the entity's own fields are needed to
    // apply the enable.
    EffectEntityState state = EffectState(nullptr, DspEffectKind::Spatial, nullptr);
    return ApplyPendingEffectEnable(&state);
}

NTSTATUS UsbDspEntity::ProcessEffect(const WaveFormatRecord* pFormat, PVOID pData, ULONG ulFrames, EffectPath* pPath,
                                     DspEffectKind kind, PVOID pProcessor)
{
    EffectEntityState state = EffectState(pPath, kind, pProcessor);
    // ulFrames is narrowed to LONG. The result is success whether or not the chunk was processed.
    ProcessEffectEntityChunk(&state, pFormat, pData, static_cast<LONG>(ulFrames));
    return STATUS_SUCCESS;
}

NTSTATUS UsbDspEntity::ResetEffect(EffectPath* pPath, DspEffectKind kind, PVOID pProcessor)
{
    EffectEntityState state = EffectState(pPath, kind, pProcessor);
    ResetEffectEntityState(&state);
    return STATUS_SUCCESS;
}

NTSTATUS UsbDspEntity::SetFormat(const WaveFormatRecord* pFormat)
{
    if (pFormat != nullptr) {
        // A null format keeps the format stored before; otherwise the whole record is copied.
        std::memcpy(&m_Format, pFormat, sizeof(m_Format));
    }
    return STATUS_SUCCESS;
}
