// A change of a control's value on the device: the request that carries it and the keeping of the
// value pass the device's gate as one step. In a steady D0 (or on the power path) the request goes
// out, and the value is kept when the device took it; outside D0 the request is not sent
// (STATUS_POWER_STATE_INVALID from the request path) and the value is kept for the D0 restore,
// which waits for the change to be kept before it reads the values; a change made while that
// restore runs waits for its end and goes out after it. Once the device was removed or stopped
// nothing is sent or kept: the change fails with the gate's end status.
#pragma once

#include "adapter/LockObject.h"
#include "adapter/UsbDevice.h"

class ControlChange {
public:
    // `pOwner` is anything that answers IUsbDevice (a unit's owner, the function); without it the
    // change passes no gate. PASSIVE_LEVEL, holding no lock the D0 restore takes: it may wait
    // for a restore under way.
    explicit ControlChange(IUnknown* pOwner);
    ~ControlChange();
    ControlChange(const ControlChange&) = delete;
    ControlChange& operator=(const ControlChange&) = delete;

    // STATUS_SUCCESS, or the end status of a device removed or stopped: then nothing is sent.
    NTSTATUS Status() const { return m_Status; }
    // Whether the value is kept, by the status its request came back with: taken by the device,
    // or not sent because the device is out of D0. A value the device refused is not kept.
    static bool Keeps(NTSTATUS requestStatus)
    {
        return NT_SUCCESS(requestStatus) || requestStatus == STATUS_POWER_STATE_INVALID;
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
        lock.Lock();
        const NTSTATUS status = step();
        lock.Unlock();
        return status;
    }

private:
    IUsbDevice* m_pUsb;
    BusGateEntry m_Entry;
    NTSTATUS m_Status;
};
