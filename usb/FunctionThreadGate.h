// The transfers of the function's own threads (the status threads' reads, the jack poll's
// reports) pass the device's gate as every request of the function does, together with what the
// thread makes of the data that came (a unit's refresh, a jack pass): those requests then meet a
// powered port, or none. Outside D0 such a thread does not give up: it waits for the gate to open
// again, for its stop or for the device's end. (The threads start in the function's D0, before
// the gate opens, and stop in its power-down, after the gate closed.)
#pragma once

#include "adapter/UsbDevice.h"
#include "platform/nt/Dispatcher.h"
#include "platform/nt/Irql.h"

// Runs `send` (a transfer, and what the thread does with the last one's data) admitted by the
// device's gate, and returns its status: its requests go out on a powered port, and a power-down
// waits for it. Outside D0 it waits until the gate is no longer closed and tries again;
// STATUS_CANCELLED when `pStop` is set first, the gate's end status once the device was removed
// or stopped (`send` has not run then). PASSIVE_LEVEL.
template <typename Send>
NTSTATUS SendFromFunctionThread(IUsbDevice* pUsb, PKEVENT pStop, Send send)
{
    PAGED_CODE();
    for (;;) {
        BusGateEntry entry;
        NTSTATUS status = pUsb->EnterBusGate(BUS_GATE_REFUSE, &entry);
        if (NT_SUCCESS(status)) {
            status = send();
            pUsb->LeaveBusGate(&entry);
            return status;
        }
        pUsb->LeaveBusGate(&entry);
        if (status != STATUS_POWER_STATE_INVALID) {
            return status;
        }
        PKEVENT pNotClosed = nullptr;
        pUsb->GetBusGateEvents(&pNotClosed, nullptr);
        if (pNotClosed == nullptr) {
            return status;
        }
        PVOID objects[2] = {pNotClosed, pStop};
        if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
            STATUS_WAIT_0) {
            return STATUS_CANCELLED;
        }
    }
}
