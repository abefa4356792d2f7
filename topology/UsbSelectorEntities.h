// Routing entities bound to their unit: the selector, whose input the device holds and "Settings"
// keeps, and the mixer, whose inputs arrive once every unit exists.
#pragma once

#include "adapter/ControlChange.h"
#include "adapter/LockObject.h"
#include "topology/SelectorEntity.h"
#include "topology/TerminalEntity.h"
#include "topology/UsbAudioUnit.h"

class UsbSelectorEntity : public SelectorEntity {
public:
    UsbSelectorEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : SelectorEntity(pOuterUnknown, ulId) {}

    // Inputs 1 .. count: the device first, then the branches hear of it, then it is kept. Out of
    // D0 the input is kept unsent, owed to the device. A failed request (the device refused it, or
    // was removed or stopped before it) is returned, and nothing changes.
    NTSTATUS SetSelected(ULONG ulInput) override;
    // The stored input again; one the device refuses or never answers stays owed, and only a
    // failure that is not the device's answer is returned (ControlChange::Restored).
    NTSTATUS Restore() override;
    // Takes the device's input (not while the stored one is owed to the device); nothing is
    // written and no branch is told.
    NTSTATUS Refresh() override;

    friend NTSTATUS SetupSelectorEntity(UsbSelectorEntity* pEntity, UsbAudioUnit* pUnit, PDEVICE_OBJECT pDevice);

protected:
    // A set of `ulInput`, or (`bRestore`) the stored input again: the request and, as its outcome
    // says, the branches' notice and the keeping, under the change lock, after the gate.
    NTSTATUS Select(ULONG ulInput, bool bRestore);

    PDEVICE_OBJECT m_pDevice = nullptr;
    UsbAudioUnit* m_pUnit = nullptr;
    // A set, a refresh and a restore of the entity run one at a time, each with its request and
    // the keeping of the value: a refresh that read the device before a set must not keep what it
    // read after the set kept its own. Taken inside the device's gate (ControlChange::Locked).
    LockObject m_ChangeLock;
    // Whether the device has not taken the kept input yet, under the change lock.
    OwedValues m_Owed;
};

class UsbMixerEntity : public MixerEntity {
public:
    UsbMixerEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : MixerEntity(pOuterUnknown, ulId) {}

    friend NTSTATUS SetupMixerEntity(UsbMixerEntity* pEntity, UsbAudioUnit* pUnit);

protected:
    UsbAudioUnit* m_pUnit = nullptr;
};

// One input per unit input; the kept input (under "Unit%02d_") replaces the device's and is
// brought into 1 .. count.
NTSTATUS SetupSelectorEntity(UsbSelectorEntity* pEntity, UsbAudioUnit* pUnit, PDEVICE_OBJECT pDevice);
// One zero source per unit input: the unit gives the real ids later.
NTSTATUS SetupMixerEntity(UsbMixerEntity* pEntity, UsbAudioUnit* pUnit);
