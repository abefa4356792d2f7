#include "platform/io/DriverUnload.h"

#include <string>

#include "platform/io/IoInternal.h"
#include "platform/nt/Irql.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/RtlStringHost.h"
#include "platform/nt/Verifier.h"
#include "platform/nt/WorkItem.h"
#include "platform/nt/UnloadCheck.h"

namespace platform {

void IoUnloadDriver(PDRIVER_OBJECT driver)
{
    IrqlCheckAtMost(PASSIVE_LEVEL, "driver unload");
    if (driver->DriverUnload != nullptr) {
        driver->DriverUnload(driver);
    }
    // The fault names the driver; its name is ASCII in practice, anything else shows as '?'.
    DriverUnloadCheck(ToNarrow(&driver->DriverName).c_str());
    IoCheckPoolAtUnload(driver);
}

void IoCheckPoolAtUnload(PDRIVER_OBJECT driver)
{
    // Pool the driver allocated since its DriverEntry and still holds is its leak, named by the
    // unload that left it rather than only at the end of the test. The stand-in's own objects
    // (driver, device and file objects, IRPs, buffers, PortCls and bus objects) are not counted:
    // their own rules name whoever keeps them.
    static constexpr ULONG standIn[] = {
        IO_DRIVER_TAG,          IO_DEVICE_TAG,          IO_IRP_TAG,           IO_BUFFER_TAG,
        IO_MDL_TAG,             IO_PAGES_TAG,           IO_FILE_TAG,          WORK_ITEM_POOL_TAG,
        RTL_STRING_TAG,         MakePoolTag("USBD"),   MakePoolTag("IoPw"), MakePoolTag("PcPn"),
        MakePoolTag("PcRl"),   MakePoolTag("PcRk"),   MakePoolTag("PcPt"), MakePoolTag("PcEv"),
        MakePoolTag("PcSg"),   MakePoolTag("ZwFl"),   MakePoolTag("CMky"),
    };
    const uint64_t loaded = IoDriverLoadSerial(driver);
    if (loaded != 0) {
        const std::string left = PoolLeakReportExcluding(loaded, standIn, sizeof standIn / sizeof standIn[0]);
        if (!left.empty()) {
            VerifierFault("UNLOAD_POOL_LEFT", "driver '%s' unloaded with its pool still allocated: %s",
                          ToNarrow(&driver->DriverName).c_str(), left.c_str());
        }
    }
}

}  // namespace platform
