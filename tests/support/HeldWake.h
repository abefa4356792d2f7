// Test-only: a device object sent to D3 and back to D0 straight through its power interface (or
// surprise-removed through its PnP handler), the wake on a thread of its own and held after the
// function's restore and before the device's gate opens (where it takes its timer resolution
// back), so that a test can place a request there.
#pragma once

#include <chrono>
#include <memory>

#include "platform/io/Io.h"
#include "platform/nt/Clock.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "usb/UsbAudioDevice.h"

namespace kvxtest {

inline void PowerDeviceObject(UsbAudioDevice* usb, DEVICE_POWER_STATE state)
{
    POWER_STATE power;
    power.DeviceState = state;
    usb->PowerChangeState(power);
}

// A surprise removal as the adapter's PnP handler hands it to the device object: its gate ends.
inline NTSTATUS SurpriseRemoveDeviceObject(UsbAudioDevice* usb)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetCurrentIrpStackLocation(irp)->MinorFunction = IRP_MN_SURPRISE_REMOVAL;
    const NTSTATUS status = usb->OnPnpIrp(irp);
    IoFreeIrp(irp);
    return status;
}

class HeldWake {
public:
    explicit HeldWake(UsbAudioDevice* usb) : m_usb(usb)
    {
        platform::HoldInRoutine("UsbAudioDevice::HoldTimerResolution", platform::KERNEL_PROCESS);
        m_thread = std::make_unique<platform::ClientThread>("wake", [this] { PowerDeviceObject(m_usb, PowerDeviceD0); });
        m_held = platform::RunUntil([] { return platform::HeldInRoutine(); }, std::chrono::seconds(2));
    }
    ~HeldWake() { Release(); }
    HeldWake(const HeldWake&) = delete;
    HeldWake& operator=(const HeldWake&) = delete;

    bool Held() const { return m_held; }
    // The wake goes on and ends.
    void Release()
    {
        if (m_thread != nullptr) {
            platform::ReleaseRoutineHold();
            m_thread->Join();
            m_thread.reset();
        }
    }

private:
    UsbAudioDevice* m_usb;
    std::unique_ptr<platform::ClientThread> m_thread;
    bool m_held = false;
};

}  // namespace kvxtest
