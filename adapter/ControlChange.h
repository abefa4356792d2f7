// A change of a control's value on the device: the request that carries it and the keeping of the
// value pass the device's gate as one step. In a steady D0 (or on the power path) the request goes
// out, and the value is kept when the device took it; outside D0 the request is not sent
// (STATUS_POWER_STATE_INVALID from the request path) and the value is kept for the D0 restore,
// which waits for the change to be kept before it reads the values; a change made while that
// restore runs waits for its end and goes out after it. Once the device was removed or stopped
// nothing is sent or kept: the change fails with the gate's end status.
//
// In selective suspend a set comes through a device-control request, which wakes the idle device
// first (it waits at most 500 ms each for the idle request's end and for D0): the set then goes
// out after the wake's restore, as in any D0, or, were the device not back yet, is kept and owed
// as outside D0.
//
// A control's value has one owner. A set is answered with success only for a value that is kept:
// it is the entity's and the registry's, and it is on the device or will be at its next D0 or
// next start. Every other answer means nothing changed. A value is owed to the device while the
// device may hold another: kept outside D0 and not sent, or sent by a restore (the start's, a
// D0's, a port reset's) that the device refused or never answered, however the value was set.
// Only a request the device took settles it (a restore's or a later set's); no read of the
// device replaces it meanwhile, so the registry keeps it too.
#pragma once

#include "adapter/LockObject.h"
#include "adapter/UsbDevice.h"

// The channels of a control whose value the device has not taken since it was kept (see above).
// Read and changed under the entity's change lock (the lock a set, a refresh and a restore of the
// entity take), so that a read of the device and the keeping of a set never interleave.
class OwedValues {
public:
    bool IsOwed(ULONG ulChannel) const { return (m_Bits[Word(ulChannel)] & Bit(ulChannel)) != 0; }
    void Owe(ULONG ulChannel) { m_Bits[Word(ulChannel)] |= Bit(ulChannel); }
    // A request carrying the channel's value went out.
    void Settle(ULONG ulChannel)
    {
        // The last bit stands for every channel from it on (no unit gives a control that many),
        // and only a request for the last channel itself settles it.
        if (ulChannel <= LAST_CHANNEL) {
            m_Bits[Word(ulChannel)] &= ~Bit(ulChannel);
        }
    }

private:
    static constexpr ULONG LAST_CHANNEL = 255;  // a unit descriptor gives a control at most 254
    static ULONG Word(ULONG ulChannel) { return (ulChannel < LAST_CHANNEL ? ulChannel : LAST_CHANNEL) / 64; }
    static ULONG64 Bit(ULONG ulChannel)
    {
        return ULONG64{1} << ((ulChannel < LAST_CHANNEL ? ulChannel : LAST_CHANNEL) % 64);
    }

    ULONG64 m_Bits[(LAST_CHANNEL + 1) / 64] = {};
};

class ControlChange {
public:
    // `pOwner` is anything that answers IUsbDevice (a unit's owner, the function); without it the
    // change passes no gate. PASSIVE_LEVEL, holding no lock the D0 restore takes: it may wait
    // for a restore under way.
    explicit ControlChange(IUnknown* pOwner);
    ~ControlChange();
    ControlChange(const ControlChange&) = delete;
    ControlChange& operator=(const ControlChange&) = delete;

    // STATUS_SUCCESS, or the end status of a device removed or stopped before the change came to
    // the gate: then nothing is sent.
    NTSTATUS Status() const { return m_Status; }

    // The outcome of a set, from the status its request came back with, decided here for every
    // control: STATUS_SUCCESS when the value is to be kept (the caller stores it), because the
    // device took it or because it was not sent, the device being out of D0: then it is owed to the
    // device (`pOwed`, for a control that can be read back) until a request carries it. Any other
    // status is the set's failure, with nothing kept: the device refused the value, or the device
    // was removed or stopped before the request (the gate's end status; once a set is inside the
    // gate, the removal or the stop waits for its keeping to end before it lets the device go). The
    // request path reads the gate under its lock for each request, so the outcome is the gate's as
    // the request met it, not as the change found it at its entry.
    static NTSTATUS Outcome(NTSTATUS requestStatus, OwedValues* pOwed = nullptr, ULONG ulChannel = 0)
    {
        if (NT_SUCCESS(requestStatus)) {
            if (pOwed != nullptr) {
                pOwed->Settle(ulChannel);
            }
            return STATUS_SUCCESS;
        }
        if (requestStatus == STATUS_POWER_STATE_INVALID) {
            if (pOwed != nullptr) {
                pOwed->Owe(ulChannel);
            }
            return STATUS_SUCCESS;
        }
        return requestStatus;
    }

    // A restore's request for a stored value (the start's, a D0's, a port reset's), and what the
    // restore goes on with. Once the device took it, the value is owed no more. Otherwise it is
    // owed (`pOwed`, for a control that can be read back): the caller was told it is kept, the
    // device may hold another, and the next restore or the next set the device takes sends it.
    // A request the device refused or never answered, or one not sent because the device is out
    // of D0, is that value's own: STATUS_SUCCESS, and the restore goes on with the next value (a
    // stalled control must neither keep a device from starting nor leave later values unsent).
    // A failure that is not the device's answer is the restore's: the device removed or stopped
    // (the gate's end status, or the bus's "not connected") or no memory for the request; a start
    // fails with it.
    static NTSTATUS Restored(NTSTATUS requestStatus, OwedValues* pOwed, ULONG ulChannel)
    {
        if (NT_SUCCESS(requestStatus)) {
            if (pOwed != nullptr) {
                pOwed->Settle(ulChannel);
            }
            return STATUS_SUCCESS;
        }
        if (pOwed != nullptr) {
            pOwed->Owe(ulChannel);
        }
        if (requestStatus == STATUS_DEVICE_NOT_CONNECTED || requestStatus == STATUS_INVALID_DEVICE_STATE ||
            requestStatus == STATUS_INSUFFICIENT_RESOURCES) {
            return requestStatus;
        }
        return STATUS_SUCCESS;
    }

    // The outcome of a change that sends nothing (a value kept in memory, or in memory and the
    // registry), at the point where it is stored: STATUS_SUCCESS while the device is neither
    // removed nor stopped, as the gate says now, else the gate's end status and nothing is kept.
    NTSTATUS KeepWithoutRequest() const
    {
        if (!NT_SUCCESS(m_Status) || m_pUsb == nullptr) {
            return m_Status;
        }
        return m_pUsb->BusGateEndStatus();
    }

    // The change's step on the device and its keeping, under the entity's `lock`, once the gate let
    // the change through (admitted, or kept outside D0): `step`'s status. The end status without
    // `step` once the device was removed or stopped. The lock is taken inside the gate, never
    // around it (a change may wait at the gate for the D0 restore, which takes the entity's lock).
    template <typename Step>
    NTSTATUS Locked(LockObject& lock, Step step) const
    {
        if (!NT_SUCCESS(m_Status)) {
            return m_Status;
        }
        BeforeEntityLock();
        lock.Lock();
        const NTSTATUS status = step();
        lock.Unlock();
        return status;
    }

private:
    // Where a change stands once it passed the gate and before it takes the entity's lock: a
    // routine of its own, so that the test bed can hold a change there. PASSIVE_LEVEL.
    static void BeforeEntityLock();

    IUsbDevice* m_pUsb;
    BusGateEntry m_Entry;
    NTSTATUS m_Status;
};
