// Test-only: the owner of UAC2 endpoints in tests, standing in for the UAC2 function: an
// AudioHal whose entity registry holds the clock entity, answering IUsbDevice through the device
// object.
#pragma once

#include "adapter/AudioHal.h"
#include "adapter/UsbDevice.h"

namespace kvxtest {

// Combines an AudioHal with the IUsbDevice interface and answers nearly every IUsbDevice call by
// passing it to the wrapped device. As a result, code that queries this owner for IUsbDevice
// reaches the same underlying device. Configure and BuildConnections succeed without doing
// anything, so the AudioHal side builds no connections of its own.
class Uac2Owner : public AudioHal, public IUsbDevice {
public:
    DECLARE_UNKNOWN_BASE()

    explicit Uac2Owner(IUsbDevice* usb) : AudioHal(nullptr), m_pUsb(usb) { m_pUsb->AddRef(); }
    // Releases the reference that the constructor took on the wrapped device, so the device lives
    // at least as long as this owner does.
    ~Uac2Owner() override { m_pUsb->Release(); }

    NTSTATUS Configure() override { return STATUS_SUCCESS; }
    NTSTATUS BuildConnections() override { return STATUS_SUCCESS; }
    // From here on, each override returns whatever the wrapped device returns. CreateFunction is
    // the one exception: it answers STATUS_NOT_IMPLEMENTED itself.
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override { return m_pUsb->GetConfigurationDescriptor(); }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return m_pUsb->GetConfigurationHandle(); }
    UCHAR GetAudioControlInterfaceNumber() override { return m_pUsb->GetAudioControlInterfaceNumber(); }
    NTSTATUS SetPresent(UCHAR present) override { return m_pUsb->SetPresent(present); }
    UCHAR IsPresent() const override { return m_pUsb->IsPresent(); }
    NTSTATUS CallLowerDriver(PIRP irp) override { return m_pUsb->CallLowerDriver(irp); }
    NTSTATUS SubmitUrbSync(PURB urb) override { return m_pUsb->SubmitUrbSync(urb); }
    NTSTATUS GetCurrentFrame(PULONG frame) override { return m_pUsb->GetCurrentFrame(frame); }
    PIRP AllocateIrp() override { return m_pUsb->AllocateIrp(); }
    NTSTATUS FreeIrp(PIRP irp) override { return m_pUsb->FreeIrp(irp); }
    UCHAR IsHighSpeed() override { return m_pUsb->IsHighSpeed(); }
    BOOLEAN CheckPort() override { return m_pUsb->CheckPort(); }
    BOOLEAN CyclePort() override { return m_pUsb->CyclePort(); }
    PDEVICE_OBJECT GetLowerDevice() override { return m_pUsb->GetLowerDevice(); }
    LONG AddBusyReference() override { return m_pUsb->AddBusyReference(); }
    LONG ReleaseBusyReference() override { return m_pUsb->ReleaseBusyReference(); }
    NTSTATUS CreateFunction() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS EnterBusGate(ULONG mode, BusGateEntry* entry) override { return m_pUsb->EnterBusGate(mode, entry); }
    VOID LeaveBusGate(BusGateEntry* entry) override { m_pUsb->LeaveBusGate(entry); }
    NTSTATUS BusGateEndStatus() override { return m_pUsb->BusGateEndStatus(); }
    VOID GetBusGateEvents(PKEVENT* notClosed, PKEVENT* ended) override { m_pUsb->GetBusGateEvents(notClosed, ended); }

private:
    // A counted reference, taken in the constructor and released in the destructor. Never null
    // after construction, because the constructor calls AddRef on it.
    IUsbDevice* m_pUsb;
};

// IUsbDevice is returned through this object's own IUsbDevice base. Every other interface, and any
// request with a null output pointer, goes to AudioHal's lookup.
inline NTSTATUS Uac2Owner::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    if (ppvObject != nullptr && IsEqualGUID(iid, IID_IUsbDevice)) {
        return ReturnInterface(static_cast<IUsbDevice*>(this), ppvObject);
    }
    return AudioHal::NonDelegatingQueryInterface(iid, ppvObject);
}

}  // namespace kvxtest
