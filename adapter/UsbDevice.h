// The device object's USB interface: what the function, its parsers, the units and the streaming
// endpoints use to reach the hardware. Obtained by QueryInterface on any interface of the device or
// of its function; released after use.
#pragma once

#include <cstring>

#include "platform/nt/Dispatcher.h"
#include "platform/nt/Irql.h"
#include "platform/nt/NtTypes.h"
#include "platform/portcls/Unknown.h"
#include "platform/usb/Usb.h"

KVX_DEFINE_GUID(IID_IUsbDevice, "{4E0BFAF2-66CC-40AC-8203-C3C4D08CD4FF}");
KVX_DEFINE_GUID(IID_IUsbAudioFunction, "{B00C6788-253F-4638-9460-336A8BE6EE9A}");

// The USB audio function's own interface. Its first two operations are what the topology's
// output switch calls (keep their order); RestoreRegisters is the UAC1 family's only.
class IUsbAudioFunction : public IUnknown {
public:
    // Re-registers the wave subdevices of the endpoints whose output kind changed; the id of the
    // entity that switched is not consulted.
    virtual NTSTATUS ReRegisterEndpoints(ULONG ulEntityId) = 0;
    // The function's callback object, without a reference; null out pointer: STATUS_UNSUCCESSFUL.
    virtual NTSTATUS GetCallbackObject(PVOID* ppCallbackObject) = 0;
    // The AudioControl interface descriptor and the bytes from it to the end of the configuration.
    virtual NTSTATUS ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytes) = 0;
    // The configuration, its first AudioStreaming interface descriptor and the bytes from that
    // interface to the end of the configuration.
    virtual NTSTATUS ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                         PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytes) = 0;
    virtual NTSTATUS RestoreRegisters() = 0;

protected:
    ~IUsbAudioFunction() = default;
};

// How a caller meets the device's gate outside a steady D0.
enum : ULONG {
    // Not admitted: STATUS_POWER_STATE_INVALID at once ("not sent: out of D0").
    BUS_GATE_REFUSE = 0,
    // Held until D0 (or the device's end).
    BUS_GATE_HOLD = 1,
    // A control's change: not admitted (STATUS_POWER_STATE_INVALID), and the caller keeps the new
    // value for the D0 restore, which waits for it to leave the gate before it reads the values.
    // While that restore runs, held until it is over: the change then goes out after it.
    BUS_GATE_KEEP = 2,
};

// A caller's place in the gate, on its own stack from EnterBusGate to LeaveBusGate: the gate
// knows by it which threads are inside and how each was let in.
struct BusGateEntry {
    PKTHREAD Thread;
    BusGateEntry* Next;
    ULONG Place;     // the gate's own record of the entry
    BOOLEAN Steady;  // admitted in a steady D0 (written by EnterBusGate)
};

class IUsbDevice : public IUnknown {
public:
    virtual PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() = 0;
    virtual USBD_CONFIGURATION_HANDLE GetConfigurationHandle() = 0;
    virtual UCHAR GetAudioControlInterfaceNumber() = 0;
    virtual NTSTATUS SetPresent(UCHAR bPresent) = 0;
    // FALSE once a request found the device gone (or a port check or cycle did): every request
    // after that is refused without reaching the bus. Any IRQL.
    virtual UCHAR IsPresent() const = 0;
    // The caller has prepared the next stack location and its completion routine. DISPATCH_LEVEL.
    virtual NTSTATUS CallLowerDriver(PIRP pIrp) = 0;
    // Sends the URB and waits at most 500 ms before cancelling it. PASSIVE_LEVEL.
    virtual NTSTATUS SubmitUrbSync(PURB pUrb) = 0;
    // 0 when the bus cannot tell. DISPATCH_LEVEL.
    virtual NTSTATUS GetCurrentFrame(PULONG pulFrame) = 0;
    virtual PIRP AllocateIrp() = 0;
    virtual NTSTATUS FreeIrp(PIRP pIrp) = 0;
    virtual UCHAR IsHighSpeed() = 0;
    // TRUE when the device counts as gone.
    virtual BOOLEAN CheckPort() = 0;
    virtual BOOLEAN CyclePort() = 0;
    virtual PDEVICE_OBJECT GetLowerDevice() = 0;
    virtual LONG AddBusyReference() = 0;
    virtual LONG ReleaseBusyReference() = 0;
    virtual NTSTATUS CreateFunction() = 0;

    // The gate of every request of the function to the device (SubmitUrbSync passes it, and so do
    // the endpoints' operations, the status threads' transfers and the controls' changes). In a
    // steady D0 a caller is admitted (STATUS_SUCCESS, Steady TRUE) and counted until LeaveBusGate;
    // a power-down closes the gate and waits for the admitted ones before the bus suspends the
    // port, and its own requests (and the D0 restore's, before the gate opens) are admitted with
    // Steady FALSE. A thread already admitted is admitted again, as it stands: an operation's own
    // requests are never refused or held. Outside D0 the mode decides (BUS_GATE_*). Once the
    // device is removed (STATUS_DEVICE_NOT_CONNECTED) or stopped (STATUS_INVALID_DEVICE_STATE)
    // nothing new is admitted and nothing waits. Admitted or not, the caller is inside the gate
    // until LeaveBusGate, and the device's teardown waits for it. `pEntry` is the caller's, on its
    // own stack, until LeaveBusGate. BUS_GATE_REFUSE: IRQL <= DISPATCH_LEVEL; the others:
    // PASSIVE_LEVEL, holding no lock a power change takes.
    virtual NTSTATUS EnterBusGate(ULONG ulMode, BusGateEntry* pEntry) = 0;
    // Every EnterBusGate's end. IRQL <= DISPATCH_LEVEL.
    virtual VOID LeaveBusGate(BusGateEntry* pEntry) = 0;
    // STATUS_SUCCESS until the device is removed or stopped, then the gate's end status; read
    // under the gate's lock. IRQL <= DISPATCH_LEVEL.
    virtual NTSTATUS BusGateEndStatus() = 0;
    virtual VOID GetBusGateEvents(PKEVENT* ppNotClosed, PKEVENT* ppEnded) = 0;

protected:
    ~IUsbDevice() = default;
};

// A request of one pipe (URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL),
// sent and waited for as SubmitUrbSync does. PASSIVE_LEVEL.
inline NTSTATUS SubmitPipeRequest(IUsbDevice* pUsb, USHORT usFunction, USBD_PIPE_HANDLE hPipe)
{
    PAGED_CODE();
    _URB_PIPE_REQUEST request;
    std::memset(&request, 0, sizeof request);
    request.Hdr.Length = sizeof request;
    request.Hdr.Function = usFunction;
    request.PipeHandle = hPipe;
    return pUsb->SubmitUrbSync(reinterpret_cast<PURB>(&request));
}
