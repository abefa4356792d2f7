// Terminal entities bound to their terminal unit: input and output terminals refresh their kinds
// and jacks from the unit; the multi-output terminal switches the device's output and keeps the
// active output kind under "Settings".
#pragma once

#include "adapter/LockObject.h"
#include "adapter/UsbDevice.h"
#include "topology/MultiOutputTerminalEntity.h"
#include "topology/TerminalEntity.h"
#include "topology/UsbAudioUnit.h"

class TerminalUnit;

// The leading operations of the USB audio function's interface, in its vtable order: what the
// multi-output terminal needs after it switched the device's output.
class IUsbAudioFunctionOutputs : public IUnknown {
public:
    // Re-registers the wave subdevices of the endpoints whose output kind changed.
    virtual NTSTATUS ReRegisterEndpoints(ULONG ulUnitId) = 0;
    // The function's callback object, without a reference.
    virtual NTSTATUS GetCallbackObject(PVOID* ppCallbackObject) = 0;

protected:
    ~IUsbAudioFunctionOutputs() = default;
};

class UsbInputTerminalEntity : public InputTerminalEntity {
public:
    UsbInputTerminalEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : InputTerminalEntity(pOuterUnknown, ulId) {}

    // The active kind and the jacks, as the unit reports them now.
    NTSTATUS Refresh() override;

    friend NTSTATUS SetupInputTerminalEntity(UsbInputTerminalEntity* pEntity, UsbAudioUnit* pUnit,
                                             const AudioCapabilities* pCapabilities);

protected:
    UsbAudioUnit* m_pUnit = nullptr;
};

class UsbOutputTerminalEntity : public OutputTerminalEntity {
public:
    UsbOutputTerminalEntity(PUNKNOWN pOuterUnknown, ULONG ulId, ULONG ulOutputIndex)
        : OutputTerminalEntity(pOuterUnknown, ulId), m_ulOutputIndex(ulOutputIndex)
    {
    }

    // The jacks of the entity's output, as the unit reports them now.
    NTSTATUS Refresh() override;

    friend NTSTATUS SetupOutputTerminalEntity(UsbOutputTerminalEntity* pEntity, UsbAudioUnit* pUnit,
                                              const AudioCapabilities* pCapabilities);

protected:
    UsbAudioUnit* m_pUnit = nullptr;
    ULONG m_ulOutputIndex;
};

class UsbMultiOutputTerminalEntity : public MultiOutputTerminalEntity {
public:
    UsbMultiOutputTerminalEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : MultiOutputTerminalEntity(pOuterUnknown, ulId) {}

    // Asks the unit. The answer does not become the entity's kind, which only a switch or a refresh
    // moves with the links.
    NTSTATUS GetKind(PULONG pKind) override;
    // Switches the device, re-registers the function's endpoints, moves every linked entity to the
    // new output and keeps the kind; any failure puts the old kind back on the device. The kind the
    // entity has already sends nothing unless the unit's choice is owed to the device: then the
    // unit selects it again and nothing else moves.
    NTSTATUS SelectKind(ULONG ulKind) override;
    // The kept kind selected on the unit again; the unit's answer.
    NTSTATUS Restore() override;
    // Follows a kind the unit took by itself (the device's own switch) as a switch would; the
    // status of the unit's answer.
    NTSTATUS Refresh() override;

    friend NTSTATUS SetupMultiOutputTerminalEntity(UsbMultiOutputTerminalEntity* pEntity, TerminalUnit* pUnit,
                                                   PDEVICE_OBJECT pDevice, IAudioHal* pFunction);

protected:
    // A switch to `ulKind`, or (`bFollow`) to the unit's kind, when it is not the entity's: the
    // unit's select and the keeping of the kind under the change lock, after the gate; then the
    // function and the links follow it, and a failure there puts the old kind back.
    NTSTATUS Switch(ULONG ulKind, bool bFollow);
    // After a switch to `ulKind`: the changed flag, the function's endpoints, the links and the
    // stored kind.
    NTSTATUS FollowSwitch(ULONG ulKind);

    PDEVICE_OBJECT m_pDevice = nullptr;
    IAudioHal* m_pFunction = nullptr;
    // The unit owns the choice and whether the device took it; the entity's kind is the one its
    // links and the function's endpoints were moved to.
    TerminalUnit* m_pUnit = nullptr;
    // A switch, a refresh and a restore of the entity run one at a time, each with the unit's select
    // and the keeping of the kind: a refresh that read the unit's kind before a switch must not
    // switch the unit back after. Taken inside the device's gate (ControlChange::Locked), and
    // before the unit's own lock.
    LockObject m_ChangeLock;
};

// Set-up right after construction; `pCapabilities` is the terminal's 32-byte capability block.
NTSTATUS SetupInputTerminalEntity(UsbInputTerminalEntity* pEntity, UsbAudioUnit* pUnit,
                                  const AudioCapabilities* pCapabilities);
NTSTATUS SetupOutputTerminalEntity(UsbOutputTerminalEntity* pEntity, UsbAudioUnit* pUnit,
                                   const AudioCapabilities* pCapabilities);
// The kept active kind (under "Unit%02d_") replaces the unit's.
NTSTATUS SetupMultiOutputTerminalEntity(UsbMultiOutputTerminalEntity* pEntity, TerminalUnit* pUnit,
                                        PDEVICE_OBJECT pDevice, IAudioHal* pFunction);
