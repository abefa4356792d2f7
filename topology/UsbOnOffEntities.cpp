/*
 * Implements the USB on/off entities. Set-up reads each channel from the unit's IOnOffControl, and
 * the value kept in Settings overrides it. SetValue sends a value and then stores it and writes it
 * back through StoreAndKeep; Restore and SetOutputKind resend stored values one channel at a time
 * through RestoreChannel. Sets, refreshes and restores of one entity take m_ChangeLock in turn,
 * and m_Owed marks the channels whose stored value the device has not taken, which Refresh skips.
 * A set-up function must run first, since it fills m_pUnit, m_pDevice, m_ulSelector and the
 * channel array.
 */
#include "topology/UsbOnOffEntities.h"

#include "adapter/ControlChange.h"
#include "platform/nt/Irql.h"
#include "topology/EntityCommon.h"
#include "topology/UnitControls.h"
#include "topology/UsbEntityCommon.h"

NTSTATUS UsbBranchControl::SetSelectedInput(ULONG ulInput)
{
    // An unchanged input skips the store; the value is stored as given, with no range check here.
    if (SelectedInput() != ulInput) {
        StoreRelaxed(&m_ulSelectedInput, ulInput);
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbBranchControl::SetBranchIndex(ULONG ulInput)
{
    StoreRelaxed(&m_ulBranchIndex, ulInput);
    return STATUS_SUCCESS;
}

NTSTATUS SetupOnOffEntity(UsbOnOffEntity* pEntity, UsbAudioUnit* pUnit, ULONG ulSelector, PDEVICE_OBJECT pDevice)
{
    if (pEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pEntity->m_pUnit = pUnit;
    IOnOffControl* pControl = nullptr;
    // Without an IOnOffControl the entity keeps its unit pointer but gets no channels, and the
    // query's status is returned.
    NTSTATUS status = QueryUnitInterface(pUnit, IID_IOnOffControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG ulCount = 0;
    status = pControl->ChannelCount(ulSelector, &ulCount);
    if (NT_SUCCESS(status)) {
        pEntity->m_ulSelector = ulSelector;
        // The channel count for this selector comes from the device; m_ulSelector is set only when
        // that count was read.
        status = pEntity->Init(0, ulCount);
    }
    if (NT_SUCCESS(status)) {
        pEntity->m_pDevice = pDevice;
        for (ULONG c = 0; c < ulCount; ++c) {
            // A channel the device does not answer starts off unless a value is kept.
            UCHAR value = 0;
            if (!NT_SUCCESS(pControl->GetOnOff(ulSelector, c, &value))) {
                value = 0;
            }
            // The value kept for this id, output kind and channel overrides the device's answer:
            // the device reports 1 for channel 0 and Settings holds 0, so 0 is stored.
            AccessChannelValue(pDevice, SETTINGS_READ, pEntity->GetId(), pEntity->GetOutputKind(), c, &value, 1);
            StoreRelaxed(&pEntity->m_pValues[c], value);
        }
    }
    // Released on every path after a successful query, including when ChannelCount or Init failed.
    pControl->Release();
    return status;
}

NTSTATUS SetupSingleOnOffEntity(UsbOnOffEntity* pEntity, UsbAudioUnit* pUnit, PDEVICE_OBJECT pDevice)
{
    if (pEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pEntity->m_pUnit = pUnit;
    const NTSTATUS status = pEntity->Init(0, 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    pEntity->m_pDevice = pDevice;
    UCHAR value = 0;
    // The starting value comes from the entity's own slot 0, not from the device; Settings then
    // overrides it.
    pEntity->GetValue(0, &value);
    AccessChannelValue(pDevice, SETTINGS_READ, pEntity->GetId(), pEntity->GetOutputKind(), 0, &value, 1);
    StoreRelaxed(&pEntity->m_pValues[0], value);
    return status;
}

void UsbOnOffEntity::StoreAndKeep(ULONG ulChannel, UCHAR value)
{
    // Callers here hold m_ChangeLock, a lock that is held across the Settings write.
    PAGED_CODE();
    StoreRelaxed(&m_pValues[ulChannel], value);
    AccessChannelValue(m_pDevice, SETTINGS_WRITE, GetId(), GetOutputKind(), ulChannel, &value, 1);
}

NTSTATUS UsbOnOffEntity::SetValue(ULONG ulChannel, UCHAR value)
{
    // Checked before the device or m_pValues is touched: with channels 0 and 1, channel 2 gives
    // STATUS_INVALID_PARAMETER.
    if (ulChannel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    IOnOffControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(m_pUnit, IID_IOnOffControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        ControlChange change(m_pUnit->Owner());
        // The request and the keeping share one hold of m_ChangeLock, so a Refresh cannot store a
        // device read between them; only a successful Outcome reaches StoreAndKeep.
        status = change.Locked(m_ChangeLock, [&] {
            const NTSTATUS outcome =
                ControlChange::Outcome(pControl->SetOnOff(m_ulSelector, ulChannel, value), &m_Owed, ulChannel);
            if (NT_SUCCESS(outcome)) {
                StoreAndKeep(ulChannel, value);
            }
            return outcome;
        });
    }
    pControl->Release();
    return status;
}

NTSTATUS UsbOnOffEntity::KeepUnsent(ULONG ulChannel, UCHAR value)
{
    PAGED_CODE();
    // Unlike SetValue, a null m_pUnit is accepted here and gives the change a null owner.
    ControlChange change(m_pUnit != nullptr ? m_pUnit->Owner() : nullptr);
    return change.Locked(m_ChangeLock, [&] {
        // The gate's verdict with no device request; the value is stored and kept only when it
        // succeeds.
        const NTSTATUS outcome = change.KeepWithoutRequest();
        if (NT_SUCCESS(outcome)) {
            StoreAndKeep(ulChannel, value);
        }
        return outcome;
    });
}

NTSTATUS UsbOnOffEntity::SetOutputKind(ULONG ulKind, PVOID pCallbackObject)
{
    // The kind is stored before the loop, and each channel's Settings read names ulKind
    // explicitly.
    StoreRelaxed(&m_ulOutputKind, ulKind);
    ULONG ulCount = 0;
    GetChannelCount(&ulCount);
    for (ULONG c = 0; c < ulCount; ++c) {
        // The value kept for the new output is restored to the device (see Restore): one the
        // device refuses or never answers stays owed.
        ControlChange change(m_pUnit != nullptr ? m_pUnit->Owner() : nullptr);
        change.Locked(m_ChangeLock, [&] {
            UCHAR value = LoadRelaxed(&m_pValues[c]);
            // The value in memory is the starting point, so it is what gets sent when the read
            // leaves it unchanged.
            AccessChannelValue(m_pDevice, SETTINGS_READ, GetId(), ulKind, c, &value, 1);
            StoreRelaxed(&m_pValues[c], value);
            // The lock is taken per channel; the status of each restore is discarded here, so this
            // method returns STATUS_SUCCESS once the loop ends.
            return ControlChange::Restored(RestoreChannel(c), &m_Owed, c);
        });
    }
    if (pCallbackObject != nullptr) {
        // The callback hears of the change once, after every channel.
        NotifyEntityChange(pCallbackObject, GetId());
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbOnOffEntity::Restore()
{
    PAGED_CODE();
    // An entity with no channels reports STATUS_INVALID_PARAMETER rather than success.
    if (m_ulChannelCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Every channel, past one whose restore failed: a channel not sent is owed, not forgotten.
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG c = 0; c < m_ulChannelCount; ++c) {
        // Read under the change lock, after the gate (see UsbLevelEntity::Restore). A value the
        // device refuses or never answers stays owed and does not keep the others from it.
        ControlChange change(m_pUnit != nullptr ? m_pUnit->Owner() : nullptr);
        const NTSTATUS restored = change.Locked(
            m_ChangeLock, [&] { return ControlChange::Restored(RestoreChannel(c), &m_Owed, c); });
        // Only the first failure is kept while later channels still run: results success, E, F
        // give E.
        if (NT_SUCCESS(status)) {
            status = restored;
        }
    }
    return status;
}

NTSTATUS UsbOnOffEntity::RestoreChannel(ULONG ulChannel)
{
    IOnOffControl* pControl = nullptr;
    const NTSTATUS status = QueryUnitInterface(m_pUnit, IID_IOnOffControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Read under the caller's m_ChangeLock, so the value cannot change between this load and
    // StoreAndKeep.
    const UCHAR value = LoadRelaxed(&m_pValues[ulChannel]);
    const NTSTATUS request = pControl->SetOnOff(m_ulSelector, ulChannel, value);
    pControl->Release();
    if (NT_SUCCESS(request)) {
        StoreAndKeep(ulChannel, value);
    }
    return request;
}

NTSTATUS UsbOnOffEntity::Refresh()
{
    PAGED_CODE();
    IOnOffControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(m_pUnit, IID_IOnOffControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The first failed read ends the loop; later channels are neither read nor kept, and that
    // status is returned.
    for (ULONG c = 0; c < m_ulChannelCount && NT_SUCCESS(status); ++c) {
        UCHAR value = 0;
        m_ChangeLock.Lock();
        // A value owed to the device is newer than anything the device can answer.
        if (!m_Owed.IsOwed(c)) {
            status = pControl->GetOnOff(m_ulSelector, c, &value);
            if (NT_SUCCESS(status)) {
                StoreAndKeep(c, value);
            }
        }
        m_ChangeLock.Unlock();
    }
    pControl->Release();
    return status;
}

NTSTATUS UsbBranchMuteEntity::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    NTSTATUS status = OnOffEntity::NonDelegatingQueryInterface(iid, ppvObject);
    // A hit in the base class, or a null out pointer, ends the lookup; only ISelectorBranchControl
    // is added, through the UsbBranchControl base.
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUID(iid, IID_ISelectorBranchControl)) {
        return ReturnInterface(static_cast<ISelectorBranchControl*>(this), ppvObject);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS UsbLedSwitchEntity::SetValue(ULONG ulChannel, UCHAR value)
{
    if (ulChannel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // Same channel check as the base SetValue, then kept with no request to the device.
    return KeepUnsent(ulChannel, value);
}
