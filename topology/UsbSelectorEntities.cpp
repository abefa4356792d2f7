/*
 * Implements the USB selector and mixer entities. Set-up sizes each entity's source list from the
 * unit, using a temporary zeroed id array that is freed before returning. The selector also takes
 * its starting input from the device, lets the Settings value override it and clamps it into
 * 1..count. SetSelected and Restore share Select, which sends the input under m_ChangeLock inside
 * the device's gate and only then stores and keeps it; Refresh reads the device under the same
 * lock unless the input is owed.
 */
#include "topology/UsbSelectorEntities.h"

#include <cstring>

#include "adapter/ControlChange.h"
#include "platform/nt/Irql.h"
#include "topology/EntityCommon.h"
#include "topology/UsbEntityCommon.h"

namespace {

// `count` zero ids in paged pool (null for none); freed by the caller with `tag`.
NTSTATUS ZeroIds(ULONG ulCount, ULONG tag, PULONG* ppIds)
{
    *ppIds = nullptr;
    // Zero inputs are no error: the caller gets a null array, and SetSources receives a count of
    // 0.
    if (ulCount == 0) {
        return STATUS_SUCCESS;
    }
    // Widened before the multiply: 4 inputs give 16 bytes.
    const SIZE_T cb = static_cast<SIZE_T>(ulCount) * sizeof(ULONG);
    auto* pIds = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, cb, tag));
    if (pIds == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(pIds, 0, cb);
    *ppIds = pIds;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SetupSelectorEntity(UsbSelectorEntity* pEntity, UsbAudioUnit* pUnit, PDEVICE_OBJECT pDevice)
{
    if (pEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pEntity->m_pUnit = pUnit;
    ISelectorControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(pUnit, IID_ISelectorControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG ulCount = 0;
    PULONG pZeros = nullptr;
    status = pControl->GetInputCount(&ulCount);
    if (NT_SUCCESS(status)) {
        status = ZeroIds(ulCount, SELECTOR_TAG, &pZeros);
    }
    if (NT_SUCCESS(status)) {
        status = pEntity->SetSources(ulCount, pZeros);
    }
    if (NT_SUCCESS(status)) {
        pEntity->m_pDevice = pDevice;
        ULONG ulSelected = 0;
        // A device that does not answer leaves input 1 as the default.
        if (!NT_SUCCESS(pControl->GetSelected(&ulSelected))) {
            ulSelected = 1;
        }
        AccessUnitValue(pDevice, SETTINGS_READ, pEntity->GetId(), &ulSelected, sizeof(ulSelected));
        // Clamped into range: a kept 7 with 4 inputs becomes 4, and 0 becomes 1; with no inputs
        // the result is 1.
        if (ulSelected > ulCount) {
            ulSelected = ulCount;
        }
        if (ulSelected == 0) {
            ulSelected = 1;
        }
        StoreRelaxed(&pEntity->m_ulSelected, ulSelected);
    }
    // Freed here whether or not SetSources succeeded.
    if (pZeros != nullptr) {
        ExFreePoolWithTag(pZeros, SELECTOR_TAG);
    }
    pControl->Release();
    return status;
}

NTSTATUS UsbSelectorEntity::SetSelected(ULONG ulInput)
{
    return Select(ulInput, false);
}

NTSTATUS UsbSelectorEntity::Restore()
{
    PAGED_CODE();
    return Select(0, true);
}

NTSTATUS UsbSelectorEntity::Select(ULONG ulInput, bool bRestore)
{
    // Only a set checks its argument here; a restore loads and checks the stored input later under
    // the lock, so a concurrent set cannot change it between the check and the request.
    if (!bRestore && (ulInput == 0 || ulInput > GetSourceCount())) {
        return STATUS_INVALID_PARAMETER;
    }
    ISelectorControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(m_pUnit, IID_ISelectorControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        // Out of D0 the input is kept for the D0 restore, which selects it. The restore reads the
        // stored input under the change lock, after the gate (see UsbLevelEntity::Restore).
        ControlChange change(m_pUnit->Owner());
        status = change.Locked(m_ChangeLock, [&] {
            if (bRestore) {
                ulInput = LoadRelaxed(&m_ulSelected);
                if (ulInput == 0 || ulInput > GetSourceCount()) {
                    return STATUS_INVALID_PARAMETER;
                }
            }
            const NTSTATUS request = pControl->SetSelected(ulInput);
            if (bRestore) {
                // An input the device refused or never answered stays owed, and the restore goes
                // on: it is kept already.
                const NTSTATUS restored = ControlChange::Restored(request, &m_Owed, 0);
                // After a refusal the stored input is left as it is; after success it is passed to
                // SelectorEntity::SetSelected and written to Settings again.
                if (!NT_SUCCESS(request)) {
                    return restored;
                }
            } else {
                // The selector's single value is slot 0 of m_Owed, the same slot Restored and
                // Refresh use.
                const NTSTATUS outcome = ControlChange::Outcome(request, &m_Owed);
                if (!NT_SUCCESS(outcome)) {
                    return outcome;
                }
            }
            // Memory first, then Settings, both under the change lock.
            SelectorEntity::SetSelected(ulInput);
            AccessUnitValue(m_pDevice, SETTINGS_WRITE, GetId(), &ulInput, sizeof(ulInput));
            return STATUS_SUCCESS;
        });
    }
    pControl->Release();
    return status;
}

NTSTATUS UsbSelectorEntity::Refresh()
{
    PAGED_CODE();
    ISelectorControl* pControl = nullptr;
    NTSTATUS status = QueryUnitInterface(m_pUnit, IID_ISelectorControl, &pControl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG ulSelected = 0;
    m_ChangeLock.Lock();
    // An input owed to the device is newer than the one the device answers.
    if (!m_Owed.IsOwed(0)) {
        status = pControl->GetSelected(&ulSelected);
        if (NT_SUCCESS(status)) {
            // The device's answer goes straight into m_ulSelected, without a range check and
            // without SelectorEntity::SetSelected.
            StoreRelaxed(&m_ulSelected, ulSelected);
        }
    }
    m_ChangeLock.Unlock();
    pControl->Release();
    return status;
}

NTSTATUS SetupMixerEntity(UsbMixerEntity* pEntity, UsbAudioUnit* pUnit)
{
    if (pEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pEntity->m_pUnit = pUnit;
    ITopologyNode* pNode = nullptr;
    NTSTATUS status = QueryUnitInterface(pUnit, IID_ITopologyNode, &pNode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The source count comes from the unit's ITopologyNode, which is released at once.
    const ULONG ulCount = pNode->GetSourceCount();
    pNode->Release();
    PULONG pZeros = nullptr;
    status = ZeroIds(ulCount, USB_MIXER_TEMP_TAG, &pZeros);
    if (NT_SUCCESS(status)) {
        status = pEntity->SetSources(ulCount, pZeros);
    }
    if (pZeros != nullptr) {
        // Freed on both paths once SetSources has run or the allocation failed.
        ExFreePoolWithTag(pZeros, USB_MIXER_TEMP_TAG);
    }
    return status;
}
