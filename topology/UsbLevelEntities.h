// Level entities bound to the unit that created them: every change goes to the device through the
// unit's IValueControl (in 1/65536 dB) and is kept under "Settings", four bytes per channel and
// output kind. The stored level is the clamped one; the device gets it rounded to the step.
#pragma once

#include "adapter/ControlChange.h"
#include "adapter/LockObject.h"
#include "topology/LevelEntity.h"
#include "topology/UsbAudioUnit.h"
#include "topology/UnitControls.h"
#include "topology/UsbOnOffEntities.h"

constexpr LONG LEVEL_SILENCE = static_cast<LONG>(0x80000000);

// What the level classes share: the device fields, GetLevel, SetOutputKind, Restore and the one
// SetLevel sequence, whose stored and sent values each class chooses.
class UsbLevelEntity : public LevelEntity {
public:
    UsbLevelEntity(PUNKNOWN pOuterUnknown, ULONG ulId, LONG lType) : LevelEntity(pOuterUnknown, ulId, lType) {}

    // Sends, then stores and keeps the level when the device took it, or when it was not sent
    // because the device is out of D0 (it is owed to the device, and the D0 restore sends it).
    // Otherwise (the device refused it, or was removed or stopped before the request) the
    // request's status, and nothing changes.
    NTSTATUS SetLevel(ULONG ulChannel, LONG level) override;
    NTSTATUS SetOutputKind(ULONG ulKind, PVOID pCallbackObject) override;
    // Sends every channel's stored level, past one the device refuses or never answers (it stays
    // owed); the first failure that is not the device's answer (ControlChange::Restored).
    NTSTATUS Restore() override;
    // Reads every channel back from the device, keeping each value; a channel whose level is owed
    // to the device is not read (the device holds an older one).
    NTSTATUS Refresh() override;

    // Toward zero to a multiple of the step; a step of 0 (or a negative one) leaves the level.
    LONG RoundToStep(LONG level) const;

    friend NTSTATUS SetupLevelEntity(UsbLevelEntity* pEntity, UsbAudioUnit* pUnit, ULONG ulSelector,
                                     PDEVICE_OBJECT pDevice);

protected:
    // The level kept and the level sent for a requested one (silence is 0x80000000).
    virtual void ChooseLevels(LONG level, PLONG pStored, PLONG pSent) const;
    LONG Clamp(LONG level) const;
    void StoreAndKeep(ULONG ulChannel, LONG level);
    // One channel's request and, as its outcome says, the keeping of the level. Under the change
    // lock.
    NTSTATUS SendAndKeep(IValueControl* pControl, ULONG ulChannel, LONG stored, LONG sent);
    // One channel of Restore: the gate, the change lock, and under it SendStored. PASSIVE_LEVEL.
    NTSTATUS RestoreChannel(IValueControl* pControl, ULONG ulChannel);
    // The channel's stored level to the device as a restore sends it, under the change lock: kept
    // when the device took it, else owed (ControlChange::Restored, whose status it returns).
    NTSTATUS SendStored(IValueControl* pControl, ULONG ulChannel);
    // Runs the reload of SetOutputKind over `count` channels of the current kind: each channel's
    // level kept for it, sent as a restore sends it (SendStored). PASSIVE_LEVEL.
    void ReloadChannels(ULONG ulCount);

    PDEVICE_OBJECT m_pDevice = nullptr;
    UsbAudioUnit* m_pUnit = nullptr;
    ULONG m_ulSelector = 0;
    // A set, a refresh and a restore of the entity run one at a time, each with its request and
    // the keeping of the value: a refresh that read the device before a set must not keep what it
    // read after the set kept its own. Taken inside the device's gate (ControlChange::Locked).
    LockObject m_ChangeLock;
    // The channels whose kept level the device has not taken yet, under the change lock.
    OwedValues m_Owed;
};

class UsbVolumeEntity : public UsbLevelEntity {
public:
    UsbVolumeEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : UsbLevelEntity(pOuterUnknown, ulId, ENTITY_VOLUME) {}

    // Keeps only what changed; succeeds when any channel changed (else nothing to announce).
    NTSTATUS Refresh() override;
};

// Bass, mid or treble (the type given). Silence sends the minimum and keeps 0x80000000.
class UsbToneEntity : public UsbLevelEntity {
public:
    UsbToneEntity(PUNKNOWN pOuterUnknown, ULONG ulId, LONG lType = ENTITY_BASS)
        : UsbLevelEntity(pOuterUnknown, ulId, lType)
    {
    }

protected:
    void ChooseLevels(LONG level, PLONG pStored, PLONG pSent) const override;
};

// Silence means the minimum. Channel 0xFFFFFFFF means every channel: each is sent, and the level is
// kept on every channel only when the device took them all (or none was sent, out of D0); on a
// failure the channels it took get their old level back, and none changed.
class UsbGainPadEntity : public UsbLevelEntity {
public:
    static constexpr ULONG ALL_CHANNELS = 0xFFFFFFFF;

    UsbGainPadEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : UsbLevelEntity(pOuterUnknown, ulId, ENTITY_GAIN_PAD) {}

    // Every channel reads as channel 0.
    NTSTATUS GetLevel(ULONG ulChannel, PLONG pLevel) override;
    NTSTATUS SetLevel(ULONG ulChannel, LONG level) override;

protected:
    void ChooseLevels(LONG level, PLONG pStored, PLONG pSent) const override;
};

// A volume that is also applied in software on the endpoint's stream, one linear gain per channel,
// while its selector branch is selected.
class UsbGainVolumeEntity : public IProcessingNode, public UsbVolumeEntity, public UsbBranchControl {
public:
    DECLARE_UNKNOWN_BASE()

    UsbGainVolumeEntity(PUNKNOWN pOuterUnknown, ULONG ulId) : UsbVolumeEntity(pOuterUnknown, ulId) {}
    ~UsbGainVolumeEntity() override;

    // As the level entities; the gain follows the level kept (on a failure, the one before).
    NTSTATUS SetLevel(ULONG ulChannel, LONG level) override;
    // As the level entities, then every channel once more (not limited by the channel-count rule),
    // notifying again.
    NTSTATUS SetOutputKind(ULONG ulKind, PVOID pCallbackObject) override;
    // Reads each channel and sends it back, so that the gain follows the device (a channel owed
    // to the device is not read).
    NTSTATUS Refresh() override;

    // IProcessingNode
    NTSTATUS Reserved1() override { return STATUS_SUCCESS; }
    NTSTATUS Reserved2() override { return STATUS_SUCCESS; }
    NTSTATUS SetFormat(const WaveFormatRecord*) override { return STATUS_SUCCESS; }
    NTSTATUS Flush() override { return STATUS_SUCCESS; }
    // Multiplies each PCM channel by its gain. DISPATCH_LEVEL, no lock, no allocation.
    NTSTATUS Process(const WaveFormatRecord* pFormat, PVOID pData, ULONG ulFrames) override;
    NTSTATUS Reset() override { return STATUS_SUCCESS; }

    float GetGain(ULONG ulChannel) const;

    friend NTSTATUS SetupGainVolumeEntity(UsbGainVolumeEntity* pEntity, UsbAudioUnit* pUnit, ULONG ulSelector,
                                          PDEVICE_OBJECT pDevice);

private:
    void SetGain(ULONG ulChannel, LONG level);

    float* m_pGains = nullptr;  // channel count + 1, non-paged
};

// Set-up right after construction: range and channel count from the unit, each channel's value
// from the device unless one is kept. Sends nothing: Restore does.
NTSTATUS SetupLevelEntity(UsbLevelEntity* pEntity, UsbAudioUnit* pUnit, ULONG ulSelector, PDEVICE_OBJECT pDevice);
NTSTATUS SetupGainVolumeEntity(UsbGainVolumeEntity* pEntity, UsbAudioUnit* pUnit, ULONG ulSelector,
                               PDEVICE_OBJECT pDevice);
