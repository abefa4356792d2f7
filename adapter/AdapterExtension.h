// The driver's part of the adapter's device extension: it follows the bytes PortCls keeps for
// itself. AddDevice zeroes it; StartDevice fills the device; a stop or removal empties it.
#pragma once

#include "adapter/AudioHal.h"
#include "platform/io/Io.h"
#include "platform/nt/Dispatcher.h"
#include "platform/nt/Sync.h"
#include "platform/portcls/PortCls.h"

constexpr ULONG ADAPTER_NAME_COUNTER_COUNT = 22;

struct AdapterExtension {
    IAudioHal* Device;              // one reference from a successful start until removal
    PDEVICE_OBJECT FunctionalDevice;
    PDEVICE_OBJECT LowerDevice;     // one object reference from AddDevice until removal
    PDEVICE_OBJECT PhysicalDevice;
    UCHAR RenderNameCounters[ADAPTER_NAME_COUNTER_COUNT];   // next free number, by EndpointKind
    UCHAR CaptureNameCounters[ADAPTER_NAME_COUNTER_COUNT];
    BOOLEAN AsioInterfaceRegistered;
    UNICODE_STRING AsioSymbolicLink;
    BOOLEAN AsioInterfaceEnabled;
    BOOLEAN EnumInterfaceRegistered;
    UNICODE_STRING EnumSymbolicLink;
    BOOLEAN EnumInterfaceEnabled;
    KMUTEX AdapterMutex;            // taken only by the wave miniport's teardown
    // The requests on their way through the device (create, cleanup, close, device control):
    // each takes a reference under DeviceLock and is counted. A stop or removal takes the device
    // out under the lock, so that no request finds it any more, and waits for the counted ones
    // before it stops the device and lets it go.
    // The KS requests among them (those on the filters and pins) are counted apart as well: a
    // surprise removal keeps the device for its ASIO clients but closes it to KS requests, and
    // waits for those in it before it takes the filters away.
    KSPIN_LOCK DeviceLock;          // over Device, DeviceRequests, KsRequests and KsClosed
    LONG DeviceRequests;
    KEVENT DeviceRequestsDone;      // notification: set while DeviceRequests is 0
    LONG KsRequests;
    KEVENT KsRequestsDone;          // notification: set while KsRequests is 0
    BOOLEAN KsClosed;               // from a surprise removal on: no KS request finds the device
};

// The extension size AddDevice asks PortCls for.
constexpr ULONG ADAPTER_DEVICE_EXTENSION_SIZE = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterExtension);

// The adapter's extension behind PortCls's part of a functional device's extension.
inline AdapterExtension* GetAdapterExtension(PDEVICE_OBJECT FunctionalDevice)
{
    if (FunctionalDevice == nullptr || FunctionalDevice->DeviceExtension == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<AdapterExtension*>(static_cast<PUCHAR>(FunctionalDevice->DeviceExtension) +
                                               PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
