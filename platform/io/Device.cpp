// Driver, device and file objects, and device stacks.
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/io/IoInternal.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Ob.h"
#include "platform/nt/Pool.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/RtlString.h"
#include "platform/nt/Verifier.h"
#include "platform/nt/WorkItem.h"
#include "platform/nt/RtlStringHost.h"
#include "platform/io/IoHost.h"

namespace platform {

// One mutex for the whole process, built on first call: device attachment links, driver device
// lists, the deleted-device record and the driver load serials below are all read and changed
// under it.
std::mutex& IoDatabaseLock()
{
    static std::mutex lock;
    return lock;
}

// The pool serial when each driver object was made, just before its DriverEntry (IoDatabaseLock).
std::unordered_map<PDRIVER_OBJECT, uint64_t>& DriverLoadSerials()
{
    // Made with new and never deleted, so the map is never destroyed at process exit and lookups
    // made during teardown still find it.
    static auto* serials = new std::unordered_map<PDRIVER_OBJECT, uint64_t>();
    return *serials;
}

}  // namespace platform

namespace {

constexpr SHORT IO_TYPE_DRIVER = 4;
constexpr SHORT IO_TYPE_FILE = 5;
constexpr SHORT IO_TYPE_DEVICE = 3;

// Serials start at 1 and are handed out under IoDatabaseLock in IoCreateDevice, one per device
// created, including creations that reuse a freed address.
ULONG g_nextDeviceSerial = 1;

// Rounds up to a multiple of 16: 0 stays 0, 1 and 16 give 16, 17 gives 32.
constexpr size_t AlignUp(size_t n) { return (n + 15) & ~size_t{15}; }

// Deleted device objects, remembered (as freed IRPs are) so that a work item allocated or queued
// for one is named, not run with a freed device. Forgotten when a new device takes the address,
// or after DELETED_DEVICES_KEPT later deletions. IoDatabaseLock guards both.
constexpr size_t DELETED_DEVICES_KEPT = 4096;
// The set answers lookups; the deque beside it keeps deletion order so that the oldest entry can
// be evicted once the cap is passed.
std::unordered_set<const void*> g_deletedDevices;
std::deque<const void*> g_deletedOrder;

// The query handed to the work-item code; it takes IoDatabaseLock itself, so callers must not
// already hold it.
bool IsDeletedDevice(const void* device)
{
    std::lock_guard<std::mutex> guard(platform::IoDatabaseLock());
    return g_deletedDevices.count(device) != 0;
}

// Every major function of a new driver object points here until the driver installs its own
// routine: the IRP is completed at once with no bytes, and the same status is returned to the
// sender.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void FreeDevice(void* object) { ExFreePoolWithTag(object, platform::IO_DEVICE_TAG); }

// Runs when the file's last reference goes; it releases the device reference that
// IoCreateFileObject took, so the device can outlive IoDeleteDevice only as long as files are open
// on it.
void FreeFile(void* object)
{
    auto* file = static_cast<PFILE_OBJECT>(object);
    RtlFreeUnicodeString(&file->FileName);
    ObDereferenceObject(file->DeviceObject);
    ExFreePoolWithTag(file, platform::IO_FILE_TAG);
}

// Follows AttachedDevice links to the highest device; callers hold IoDatabaseLock so the chain
// cannot change mid-walk.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice != nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    platform::IrqlCheckAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    *DeviceObject = nullptr;
    // The block holds the device object, then the DEVOBJ_EXTENSION, then the driver's extension,
    // each part starting on a 16-byte boundary.
    const size_t header = AlignUp(sizeof(DEVICE_OBJECT)) + AlignUp(sizeof(DEVOBJ_EXTENSION));
    const size_t size = header + DeviceExtensionSize;
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, platform::IO_DEVICE_TAG));
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves AttachedDevice, AttachedTo and DeletePending clear, which the stack code
    // relies on.
    std::memset(block, 0, size);
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
    auto* ext = reinterpret_cast<PDEVOBJ_EXTENSION>(block + AlignUp(sizeof(DEVICE_OBJECT)));
    device->Type = IO_TYPE_DEVICE;
    // Size counts the device object and the driver's extension only, not the DEVOBJ_EXTENSION or
    // the alignment padding.
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension = DeviceExtensionSize != 0 ? block + header : nullptr;
    device->DeviceType = DeviceType;
    // A lone device needs one stack location; IoAttachDeviceToDeviceStack raises this for devices
    // placed above others.
    device->StackSize = 1;
    device->DeviceObjectExtension = ext;
    ext->DeviceObject = device;
    // Named before the device enters any list, so a naming failure only frees the block and
    // nothing else has to be undone.
    const NTSTATUS named = platform::IoNameDevice(device, DeviceName, DeviceCharacteristics);
    if (!NT_SUCCESS(named)) {
        ExFreePoolWithTag(block, platform::IO_DEVICE_TAG);
        return named;
    }
    platform::WorkItemSetDeletedDeviceQuery(IsDeletedDevice);
    {
        std::lock_guard<std::mutex> guard(platform::IoDatabaseLock());
        // A new device at the address of a deleted one must not be reported as deleted; its entry
        // leaves both the set and the order queue (a linear search of at most 4096 entries).
        if (g_deletedDevices.erase(device) != 0) {
            g_deletedOrder.erase(std::find(g_deletedOrder.begin(), g_deletedOrder.end(), device));
        }
        ext->Serial = g_nextDeviceSerial++;
        if (DriverObject != nullptr) {
            // Pushed on the front, so the driver's list runs newest first.
            device->NextDevice = DriverObject->DeviceObject;
            DriverObject->DeviceObject = device;
        }
    }
    // FreeDevice runs when the last reference goes; this creation reference is the one
    // IoDeleteDevice drops.
    platform::ObRegister(device, "Device", FreeDevice);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    platform::IrqlCheckAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    {
        std::lock_guard<std::mutex> guard(platform::IoDatabaseLock());
        PDEVOBJ_EXTENSION ext = DeviceObject->DeviceObjectExtension;
        // A second delete is reported and returns before any list or reference is touched.
        if (ext->DeletePending) {
            platform::VerifierFault("IO_DELETE_TWICE", "device %p deleted twice", static_cast<void*>(DeviceObject));
            return;
        }
        // Both are driver bugs; the links are cut so that the stack holds no dangling pointer.
        if (DeviceObject->AttachedDevice != nullptr) {
            platform::VerifierFault("IO_DELETE_ATTACHED", "device %p deleted while device %p is attached to it",
                                    static_cast<void*>(DeviceObject), static_cast<void*>(DeviceObject->AttachedDevice));
            DeviceObject->AttachedDevice->DeviceObjectExtension->AttachedTo = nullptr;
            DeviceObject->AttachedDevice = nullptr;
        }
        if (ext->AttachedTo != nullptr) {
            platform::VerifierFault("IO_DELETE_NOT_DETACHED", "device %p deleted while still attached to %p",
                                    static_cast<void*>(DeviceObject), static_cast<void*>(ext->AttachedTo));
            ext->AttachedTo->AttachedDevice = nullptr;
            ext->AttachedTo = nullptr;
        }
        // DeletePending makes IoAttachDeviceToDeviceStack refuse to attach above this device.
        ext->DeletePending = TRUE;
        if (g_deletedDevices.insert(DeviceObject).second) {
            g_deletedOrder.push_back(DeviceObject);
            // The cap keeps the record bounded: when the 4097th deletion arrives, the oldest
            // address is forgotten and can no longer be named.
            if (g_deletedOrder.size() > DELETED_DEVICES_KEPT) {
                g_deletedDevices.erase(g_deletedOrder.front());
                g_deletedOrder.pop_front();
            }
        }
        PDRIVER_OBJECT driver = DeviceObject->DriverObject;
        if (driver != nullptr) {
            // Walking pointer-to-link unlinks the list head and inner entries the same way.
            for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
                if (*link == DeviceObject) {
                    *link = DeviceObject->NextDevice;
                    break;
                }
            }
        }
        DeviceObject->NextDevice = nullptr;
    }
    // Name, interfaces and properties are dropped after the lock is released, and the reference
    // last, since it may free the memory.
    platform::IoForgetDeviceName(DeviceObject);
    platform::IoForgetInterfacesOf(DeviceObject);
    platform::IoForgetPropertiesOf(DeviceObject);
    ObDereferenceObject(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::mutex> guard(platform::IoDatabaseLock());
    // The new device goes above the current top of the target's stack, not necessarily the target
    // itself; the returned device is the one it attached to.
    PDEVICE_OBJECT top = TopOf(TargetDevice);
    if (top->DeviceObjectExtension->DeletePending) {
        return nullptr;
    }
    top->AttachedDevice = SourceDevice;
    // One location more than the device below: a physical device with 1 gives 2 for the function
    // device above it, so an IRP sized from the top has a location for each device.
    SourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    // The stack keeps the strictest alignment of any device in it.
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement) {
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    }
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    return top;
}

// Takes the lower device and cuts the link to whatever sits directly above it; with nothing above,
// it is reported and nothing changes.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::mutex> guard(platform::IoDatabaseLock());
    PDEVICE_OBJECT source = TargetDevice->AttachedDevice;
    if (source == nullptr) {
        platform::VerifierFault("IO_DETACH_NOTHING", "nothing is attached to device %p",
                                static_cast<void*>(TargetDevice));
        return;
    }
    TargetDevice->AttachedDevice = nullptr;
    source->DeviceObjectExtension->AttachedTo = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> guard(platform::IoDatabaseLock());
    return TopOf(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> guard(platform::IoDatabaseLock());
    // Looked up and referenced under the same lock so the top device cannot be freed in between;
    // the caller must dereference it.
    PDEVICE_OBJECT top = TopOf(DeviceObject);
    ObReferenceObject(top);
    return top;
}

namespace platform {

PDRIVER_OBJECT IoCreateDriverObject(std::u16string_view driverName)
{
    // The driver extension lies directly after the driver object, rounded up to 16 bytes.
    const size_t size = AlignUp(sizeof(DRIVER_OBJECT)) + sizeof(DRIVER_EXTENSION);
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, IO_DRIVER_TAG));
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, 0, size);
    auto* driver = reinterpret_cast<PDRIVER_OBJECT>(block);
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = static_cast<SHORT>(sizeof(DRIVER_OBJECT));
    driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(block + AlignUp(sizeof(DRIVER_OBJECT)));
    driver->DriverExtension->DriverObject = driver;
    for (auto& routine : driver->MajorFunction) {
        routine = InvalidDeviceRequest;
    }
    if (!NT_SUCCESS(RtlAllocateUnicodeString(&driver->DriverName, driverName))) {
        ExFreePoolWithTag(block, IO_DRIVER_TAG);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(IoDatabaseLock());
        // The pool serial is taken before DriverEntry runs, so every block the driver allocates
        // afterwards counts as its own at unload.
        DriverLoadSerials()[driver] = PoolCurrentSerial();
    }
    return driver;
}

uint64_t IoDriverLoadSerial(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> guard(IoDatabaseLock());
    auto it = DriverLoadSerials().find(driver);
    // 0 marks a driver object not made here; IoCheckPoolAtUnload skips its pool check then.
    return it == DriverLoadSerials().end() ? 0 : it->second;
}

void IoDeleteDriverObject(PDRIVER_OBJECT driver)
{
    // Reported, but the deletion still goes ahead.
    if (driver->DeviceObject != nullptr) {
        VerifierFault("IO_DRIVER_DEVICES_LEFT", "driver object %p deleted with device %p left",
                      static_cast<void*>(driver), static_cast<void*>(driver->DeviceObject));
    }
    {
        std::lock_guard<std::mutex> guard(IoDatabaseLock());
        DriverLoadSerials().erase(driver);
    }
    RtlFreeUnicodeString(&driver->DriverName);
    ExFreePoolWithTag(driver, IO_DRIVER_TAG);
}

PFILE_OBJECT IoCreateFileObject(PDEVICE_OBJECT device, std::u16string_view fileName)
{
    auto* file = static_cast<PFILE_OBJECT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FILE_OBJECT), IO_FILE_TAG));
    if (file == nullptr) {
        return nullptr;
    }
    std::memset(file, 0, sizeof(FILE_OBJECT));
    file->Type = IO_TYPE_FILE;
    file->Size = static_cast<SHORT>(sizeof(FILE_OBJECT));
    if (!NT_SUCCESS(RtlAllocateUnicodeString(&file->FileName, fileName))) {
        ExFreePoolWithTag(file, IO_FILE_TAG);
        return nullptr;
    }
    // An open file keeps its device object alive.
    ObReferenceObject(device);
    // The reference taken just above is released by FreeFile, not by IoDeleteFileObject.
    file->DeviceObject = device;
    ObRegister(file, "File", FreeFile);
    return file;
}

// Drops the creation reference; FreeFile runs only once any other references are gone too.
void IoDeleteFileObject(PFILE_OBJECT file) { ObDereferenceObject(file); }

}  // namespace platform
