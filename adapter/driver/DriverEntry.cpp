// Driver entry and AddDevice: PortCls gets the adapter's AddDevice, the driver keeps five dispatch
// routines of its own (create, cleanup, close, device control, PnP), and each adapter device
// registers the two private device interfaces.
#include <cstring>

#include "adapter/driver/Adapter.h"
#include "platform/nt/Debug.h"
#include "platform/nt/Ob.h"
#include "platform/nt/RtlString.h"
#include "topology/TopologyMiniport.h"

// AsioReferenceString and EnumReferenceString are the reference strings AddDevice registers the
// two interfaces with; AsioFileName is what the dispatch routines compare a file object's name
// against to tell ASIO opens from KS ones.
UNICODE_STRING AsioReferenceString;
UNICODE_STRING EnumReferenceString;
UNICODE_STRING AsioFileName;

namespace {

// Called from DriverEntry whatever PortCls's initialization returned, so the strings are set
// before DriverEntry returns and before any AddDevice uses them.
void InitializeConstantStrings()
{
    RtlInitUnicodeString(&AsioReferenceString, u"QVASIOPrivateInterface");
    RtlInitUnicodeString(&EnumReferenceString, u"QVEnumPrivateInterface");
    RtlInitUnicodeString(&AsioFileName, u"\\QVASIOPrivateInterface");
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName)
{
    if (!RtlIsNtDdiVersionAvailable(ADAPTER_MIN_SYSTEM_VERSION)) {
        return STATUS_UNSUCCESSFUL;
    }
    // PcInitializeAdapterDriver fills the driver's dispatch table with PortCls's routines, so the
    // five own entries are written after it; written earlier, they would be overwritten.
    const NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPathName, AddDevice);
    if (NT_SUCCESS(status)) {
        DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
        DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
        DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    }
    InitializeConstantStrings();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    // The top of the stack before PortCls attaches is the device the new one attaches to; this
    // reference is kept in LowerDevice and released at removal.
    PDEVICE_OBJECT pLowerDevice = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    NTSTATUS status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, ADAPTER_MAX_SUBDEVICES,
                                         ADAPTER_DEVICE_EXTENSION_SIZE);
    if (!NT_SUCCESS(status)) {
        // Nothing was attached: the lower device's reference goes back.
        ObDereferenceObject(pLowerDevice);
        return status;
    }
    // After PcAddAdapterDevice the top of the stack is the new functional device; its reference
    // only reaches the extension and goes again below.
    PDEVICE_OBJECT pFunctionalDevice = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    AdapterExtension* pExtension = GetAdapterExtension(pFunctionalDevice);
    // Zeroing leaves both interfaces unregistered and disabled and no device held, which the start
    // and removal paths test.
    std::memset(pExtension, 0, sizeof(*pExtension));
    pExtension->FunctionalDevice = pFunctionalDevice;
    pExtension->LowerDevice = pLowerDevice;
    pExtension->PhysicalDevice = PhysicalDeviceObject;
    KeInitializeMutex(&pExtension->AdapterMutex, 0);
    AdapterInitializeDeviceHold(pExtension);
    ObDereferenceObject(pFunctionalDevice);

    // A failed Enum registration is tolerated: StartDevice only enables an interface whose flag is
    // set.
    if (NT_SUCCESS(IoRegisterDeviceInterface(PhysicalDeviceObject, &EnumDeviceInterfaceGuid, &EnumReferenceString,
                                             &pExtension->EnumSymbolicLink))) {
        pExtension->EnumInterfaceRegistered = TRUE;
    }
    // The ASIO interface is required: its registration failure fails AddDevice.
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &AsioDeviceInterfaceGuid, &AsioReferenceString,
                                       &pExtension->AsioSymbolicLink);
    if (NT_SUCCESS(status)) {
        pExtension->AsioInterfaceRegistered = TRUE;
        return status;
    }
    // The device never joins the stack for good: it leaves it again with everything it took.
    if (pExtension->EnumInterfaceRegistered) {
        RtlFreeUnicodeString(&pExtension->EnumSymbolicLink);
        pExtension->EnumInterfaceRegistered = FALSE;
    }
    // Detached first, then the lower reference taken here goes back, and only then is the device
    // deleted.
    IoDetachDevice(pLowerDevice);
    ObDereferenceObject(pLowerDevice);
    IoDeleteDevice(pFunctionalDevice);
    return status;
}
