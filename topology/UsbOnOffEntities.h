// On/off entities bound to the unit that created them: every change goes to the device through the
// unit's IOnOffControl and is kept under "Settings", one byte per channel and output kind.
#pragma once

#include "adapter/ControlChange.h"
#include "adapter/LockObject.h"
#include "topology/OnOffEntity.h"
#include "topology/UsbAudioUnit.h"

// The two fields of an entity that lies on one input branch of a selector.
class UsbBranchControl : public ISelectorBranchControl {
public:
    NTSTATUS OnSelectionChanging(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS SetSelectedInput(ULONG ulInput) override;
    NTSTATUS SetBranchIndex(ULONG ulInput) override;

    ULONG BranchIndex() const { return __atomic_load_n(&m_ulBranchIndex, __ATOMIC_RELAXED); }
    ULONG SelectedInput() const { return __atomic_load_n(&m_ulSelectedInput, __ATOMIC_RELAXED); }

protected:
    ~UsbBranchControl() = default;

    ULONG m_ulBranchIndex = 0;    // 1-based selector input of the branch, 0 on none
    ULONG m_ulSelectedInput = 0;  // the selector's input as last told
};

// Mute, AGC or loudness (the type given), and the base of the other on/off classes.
class UsbOnOffEntity : public OnOffEntity {
public:
    UsbOnOffEntity(PUNKNOWN pOuterUnknown, ULONG ulId, LONG lType = ENTITY_MUTE)
        : OnOffEntity(pOuterUnknown, ulId, lType)
    {
    }

    // Sends, then stores and keeps the value when the device took it, or when it was not sent
    // because the device is out of D0 (it is owed to the device, and the D0 restore sends it).
    // Otherwise (the device refused it, or was removed or stopped before the request) the
    // request's status, and nothing changes.
    NTSTATUS SetValue(ULONG ulChannel, UCHAR value) override;
    // Reloads the values kept for the new output (the channel-count rule applies), sends them as a
    // restore does (one the device refuses or never answers stays owed) and notifies the callback
    // object when one is given.
    NTSTATUS SetOutputKind(ULONG ulKind, PVOID pCallbackObject) override;
    // Each channel's stored value again (RestoreChannel), under the change lock, after the gate,
    // past one the device refuses or never answers (it stays owed); the first failure that is not
    // the device's answer (ControlChange::Restored).
    NTSTATUS Restore() override;
    // Reads every channel back from the device, keeping each value; a channel whose value is owed
    // to the device is not read (the device holds an older one).
    NTSTATUS Refresh() override;

    friend NTSTATUS SetupOnOffEntity(UsbOnOffEntity* pEntity, UsbAudioUnit* pUnit, ULONG ulSelector,
                                     PDEVICE_OBJECT pDevice);
    friend NTSTATUS SetupSingleOnOffEntity(UsbOnOffEntity* pEntity, UsbAudioUnit* pUnit, PDEVICE_OBJECT pDevice);

protected:
    void StoreAndKeep(ULONG ulChannel, UCHAR value);
    // A restore of one channel's stored value, under the change lock: sent to the device, and kept
    // when the device took it; the request's status, which Restore judges. The classes that send
    // nothing send nothing (STATUS_SUCCESS).
    virtual NTSTATUS RestoreChannel(ULONG ulChannel);
    // The change of a class that sends nothing: the value is kept (memory and registry) unless the
    // device was removed or stopped, and then nothing changes.
    NTSTATUS KeepUnsent(ULONG ulChannel, UCHAR value);

    PDEVICE_OBJECT m_pDevice = nullptr;
    UsbAudioUnit* m_pUnit = nullptr;
    ULONG m_ulSelector = 0;
    // A set, a refresh and a restore of the entity run one at a time, each with its request and
    // the keeping of the value: a refresh that read the device before a set must not keep what it
    // read after the set kept its own. Taken inside the device's gate (ControlChange::Locked).
    LockObject m_ChangeLock;
    // The channels whose kept value the device has not taken yet, under the change lock.
    OwedValues m_Owed;
};

class UsbBranchMuteEntity : public UsbOnOffEntity, public UsbBranchControl {
public:
    DECLARE_UNKNOWN_BASE()

    UsbBranchMuteEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : UsbOnOffEntity(pOuterUnknown, ulId, ENTITY_MUTE) {}
};

class UsbVendorSwitchEntity : public UsbOnOffEntity {
public:
    UsbVendorSwitchEntity(PUNKNOWN pOuterUnknown, ULONG ulId)
        : UsbOnOffEntity(pOuterUnknown, ulId, ENTITY_VENDOR_SWITCH)
    {
    }
};

// A switch kept only in the registry: nothing of it reaches the device here.
class UsbLedSwitchEntity : public UsbOnOffEntity {
public:
    UsbLedSwitchEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : UsbOnOffEntity(pOuterUnknown, ulId, ENTITY_LED_SWITCH) {}

    NTSTATUS SetValue(ULONG ulChannel, UCHAR value) override;
    NTSTATUS Refresh() override { return STATUS_SUCCESS; }

protected:
    NTSTATUS RestoreChannel(ULONG) override { return STATUS_SUCCESS; }
};

// Set-up right after construction. Reads the device's values and the kept ones (which win);
// sends nothing: Restore does.
NTSTATUS SetupOnOffEntity(UsbOnOffEntity* pEntity, UsbAudioUnit* pUnit, ULONG ulSelector, PDEVICE_OBJECT pDevice);
// One channel, its value only from the registry.
NTSTATUS SetupSingleOnOffEntity(UsbOnOffEntity* pEntity, UsbAudioUnit* pUnit, PDEVICE_OBJECT pDevice);
