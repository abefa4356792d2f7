// Inside the port-class stand-in: what the adapter device's dispatch needs of a port, and what a
// port needs of its adapter device.
#pragma once

#include <string>

#include "platform/portcls/PortCls.h"

namespace platform {

struct PcPinPower;

// The port seen by the adapter device: its filter and the KS requests on it.
class IPcSubdevice : public IUnknown {
public:
    virtual const GUID& PortClass() = 0;
    // Null until Init has succeeded (and again after ReleaseChildren). A look only: a call into
    // the miniport, or a read of the descriptor that may race an unregistration, holds them
    // through EnterChildren instead.
    virtual const PCFILTER_DESCRIPTOR* Descriptor() = 0;
    // The miniport the port was initialised with (no reference added); null before Init and
    // after ReleaseChildren.
    virtual IMiniport* Miniport() = 0;
    // A request inside the filter holds the port's children (the miniport, the descriptor it
    // handed out, its power interface and the filter's events) until it leaves, as a port driver
    // holds them for every call into its miniport: a ReleaseChildren meanwhile (an unregistration)
    // takes effect for new requests at once and lets the children go once the last holder left
    // and the last pin made before it closed: the miniport's teardown waits for its streams, which
    // neither a holder nor the unregistering thread (under the function's locks, for a client that
    // may never close) may do. Fails with
    // STATUS_INVALID_DEVICE_STATE, holding nothing, before Init and after ReleaseChildren.
    virtual NTSTATUS EnterChildren(IMiniport** miniport, const PCFILTER_DESCRIPTOR** descriptor) = 0;
    virtual VOID LeaveChildren() = 0;
    // A pin made inside a hold counts from here until PinClosed (after its stream went). Refused
    // with STATUS_INVALID_DEVICE_STATE once the port let its children go, and with
    // STATUS_DEVICE_BUSY while the device's stop is on its way (its query succeeded): the pin
    // must then be taken down before the hold is left. `device` receives what the pin gives
    // PcDevicePinClosed at its close, `power` its device's power record (both null for a port on
    // another device object).
    virtual NTSTATUS AdmitPin(PDEVICE_OBJECT* device, PcPinPower** power) = 0;
    virtual VOID PinClosed() = 0;
    // A KS property request: the KSPROPERTY (or KSNODEPROPERTY) header followed by instance data,
    // and the value buffer whose size becomes the bytes produced.
    virtual NTSTATUS PropertyRequest(const void* input, ULONG inputSize, void* value, ULONG* valueSize, PIRP irp) = 0;
    virtual NTSTATUS EnableEvent(const void* input, ULONG inputSize, PKSEVENTDATA data, ULONG dataSize,
                                 PIRP irp) = 0;
    virtual NTSTATUS DisableEvent(PKSEVENTDATA data, PIRP irp) = 0;
    virtual VOID PowerChangeNotify(POWER_STATE state) = 0;
    // Drops the miniport and every enabled event: ends the port's part of the reference cycle
    // between port and miniport (at unregistration and at removal).
    virtual VOID ReleaseChildren() = 0;

protected:
    ~IPcSubdevice() = default;
};

KVX_DEFINE_GUID(IID_IPcSubdevice, "{6A0C5C33-61F7-4C0C-9C64-1B1D6E0B3A01}");

// A request's hold on a port's children for the scope of the request.
class PcChildrenHold {
public:
    explicit PcChildrenHold(IPcSubdevice* port) : m_port(port)
    {
        m_status = port->EnterChildren(&m_miniport, &m_descriptor);
    }
    ~PcChildrenHold()
    {
        if (NT_SUCCESS(m_status)) m_port->LeaveChildren();
    }
    PcChildrenHold(const PcChildrenHold&) = delete;
    PcChildrenHold& operator=(const PcChildrenHold&) = delete;

    NTSTATUS Status() const { return m_status; }
    IMiniport* Miniport() const { return m_miniport; }
    const PCFILTER_DESCRIPTOR* Descriptor() const { return m_descriptor; }

private:
    IPcSubdevice* m_port;
    NTSTATUS m_status;
    IMiniport* m_miniport = nullptr;
    const PCFILTER_DESCRIPTOR* m_descriptor = nullptr;
};

// The adapter device's side, for ports (implemented with the device).
// A port initialised on the device: the device releases its children at removal.
void PcDeviceNotePort(PDEVICE_OBJECT device, IPcSubdevice* port);
void PcDeviceForgetPort(PDEVICE_OBJECT device, IPcSubdevice* port);
NTSTATUS PcDeviceUnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN port);
NTSTATUS PcDeviceUnregisterConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG fromPin, PUNKNOWN to, ULONG toPin);
// The device's open pins: a pin made on one of its filters counts from its admission to its
// close, unless the device's stop is on its way (then it is refused, STATUS_DEVICE_BUSY). A query
// of a stop is refused while a pin counts, so that the stop never waits for a client's pin.
// `counted` receives the adapter device the pin counts on, referenced until PcDevicePinClosed,
// and `power` the device's record of its pins for its power transitions (both null for a port on
// another device object).
NTSTATUS PcDeviceAdmitPin(PDEVICE_OBJECT device, PDEVICE_OBJECT* counted, PcPinPower** power);
void PcDevicePinClosed(PDEVICE_OBJECT counted);

// System power (SystemPower.cpp): a device power request for the stack of `pdo`, waited for; the
// capabilities of the stack below `lower`; the device state the capabilities give a system state.
NTSTATUS PcRequestDevicePower(PDEVICE_OBJECT pdo, UCHAR minorFunction, DEVICE_POWER_STATE state);
NTSTATUS PcQueryLowerCapabilities(PDEVICE_OBJECT lower, DEVICE_CAPABILITIES* capabilities);
DEVICE_POWER_STATE PcDeviceStateFor(const DEVICE_CAPABILITIES* capabilities, SYSTEM_POWER_STATE state);

}  // namespace platform
