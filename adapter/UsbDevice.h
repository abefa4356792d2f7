// The device object's USB interface: what the function, its parsers, the units and the streaming
// endpoints use to reach the hardware. Obtained by QueryInterface on any interface of the device or
// of its function; released after use.
#pragma once

#include "platform/nt/Dispatcher.h"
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

    // The gate of the streaming endpoints' own requests to the bus (interface selections, starts,
    // restarts, hand-backs). In a steady D0 a request is admitted (STATUS_SUCCESS, *pbSteady TRUE)
    // and counted until LeaveBusGate; a power-down closes the gate and waits for the admitted ones
    // before the bus suspends the port, and its own requests are admitted with *pbSteady FALSE.
    // Outside D0 a caller that waits is held until D0 (PASSIVE_LEVEL, holding no lock a power
    // change takes); one that does not gets STATUS_POWER_STATE_INVALID (IRQL <= DISPATCH_LEVEL).
    // Once the device is removed (STATUS_DEVICE_NOT_CONNECTED) or stopped
    // (STATUS_INVALID_DEVICE_STATE) nothing is admitted and nothing waits. Admitted or not, the
    // caller is inside the gate until LeaveBusGate, and the device's teardown waits for it.
    virtual NTSTATUS EnterBusGate(BOOLEAN bWaitForD0, PBOOLEAN pbSteady) = 0;
    // Every EnterBusGate's end; bAdmitted: it returned STATUS_SUCCESS. IRQL <= DISPATCH_LEVEL.
    virtual VOID LeaveBusGate(BOOLEAN bAdmitted) = 0;
    // Notification events, valid for the device's life: the first is signalled while the gate is
    // not closed (steady D0, or the device ended), the second once the device is removed or
    // stopped. Either may be null when the device has no gate. Any IRQL.
    virtual VOID GetBusGateEvents(PKEVENT* ppNotClosed, PKEVENT* ppEnded) = 0;

protected:
    ~IUsbDevice() = default;
};
