#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "adapter/DriverGuids.h"
#include "adapter/driver/Adapter.h"
#include "host/PnpManager.h"
#include "platform/io/IoHost.h"
#include "platform/nt/DebugHost.h"
#include "platform/nt/Machine.h"
#include "platform/nt/PoolHost.h"
#include "platform/portcls/PortClsHost.h"
#include "platform/registry/RegistryHost.h"
#include "sim/Profile.h"
#include "sim/SimPort.h"

namespace {

// One run of the driver on a profile: load, AddDevice and start with the n-th allocation from
// AddDevice on failing, removal and unload.
struct StartRun {
    NTSTATUS Start = STATUS_PENDING;  // AddDevice's status when that failed
    bool Injected = false;            // the failing allocation happened
    bool Asio = false;                // the ASIO interface was enabled
    bool Enum = false;                // the enumeration interface was enabled
    std::string Filters;              // the filters and connections registered after the start
    std::string Left;  // the pool left after unload
};

// "name name ... from->to ...": the filters and the connections between them, in registration
// order.
std::string FilterGraph(PDEVICE_OBJECT fdo)
{
    std::string graph;
    for (const auto& f : platform::PcSubdevices(fdo)) graph += std::string(f.Name.begin(), f.Name.end()) + " ";
    for (const auto& c : platform::PcPhysicalConnections(fdo)) {
        graph += std::string(c.From.begin(), c.From.end()) + "->" + std::string(c.To.begin(), c.To.end()) + " ";
    }
    return graph;
}

// The graph with its endpoint numbers left out: a start numbers the endpoints on from the last.
std::string Unnumbered(std::string graph)
{
    for (char& c : graph) {
        if (c >= '0' && c <= '9') c = '#';
    }
    return graph;
}

// The simulated device of the profile plugged in and set up as the PnP manager finds it.
std::unique_ptr<sim::SimPort> PlugProfile(const std::string& profile)
{
    std::string error;
    auto device = sim::LoadProfile(std::string(KVX_PROFILE_DIR) + "/" + profile, &error);
    EXPECT_NE(device, nullptr) << error;
    if (device == nullptr) return nullptr;
    const std::vector<UCHAR> descriptor = device->DeviceDescriptor();
    USB_DEVICE_DESCRIPTOR d{};
    std::memcpy(&d, descriptor.data(), std::min(sizeof d, descriptor.size()));
    auto port = sim::SimPort::PlugIn(std::move(device));
    EXPECT_NE(port, nullptr);
    if (port != nullptr) platform::DeviceSetUpUsb(port->Pdo(), d.idVendor, d.idProduct, d.bcdDevice);
    return port;
}

void ResetSystem()
{
    platform::RegistryReset();
    platform::SetSystemVersion(NTDDI_WIN10);
    platform::PcSetVersion(PORTCLS_VERSION_DEFAULT);
}

// Unplugs the device once its driver is unloaded, lets the machine settle and returns what the
// pool still holds from `serial` on (empty when nothing).
std::string UnplugAndTakeLeft(std::unique_ptr<sim::SimPort>& port, uint64_t serial)
{
    platform::DeviceForget(port->Pdo());
    port.reset();
    platform::MachineSettle();
    platform::DebugLogTake();
    return platform::PoolLiveSince(serial) != 0 ? platform::PoolLeakReport(serial) : std::string();
}

StartRun RunStartFailing(const std::string& profile, uint64_t n)
{
    StartRun run;
    ResetSystem();
    const uint64_t serial = platform::PoolCurrentSerial();
    auto port = PlugProfile(profile);
    if (port == nullptr) return run;
    {
        host::PnpManager pnp;
        EXPECT_EQ(pnp.LoadDriver(u"UsbAudioAdapter", DriverEntry), STATUS_SUCCESS);
        const uint64_t injectedBefore = platform::PoolInjectedFailures();
        platform::PoolFailNthAllocation(n);
        const NTSTATUS added = pnp.AddDevice(port->Pdo());
        run.Start = NT_SUCCESS(added) ? pnp.Start(port->Pdo()) : added;
        platform::PoolClearFailures();
        run.Injected = platform::PoolInjectedFailures() != injectedBefore;
        if (NT_SUCCESS(added)) {
            // What the start left running runs on before the device goes.
            platform::MachineSettle();
            run.Asio = !platform::IoEnabledInterfaces(AsioDeviceInterfaceGuid).empty();
            run.Enum = !platform::IoEnabledInterfaces(EnumDeviceInterfaceGuid).empty();
            run.Filters = FilterGraph(pnp.TopOfStack(port->Pdo()));
            EXPECT_EQ(pnp.Remove(port->Pdo()), STATUS_SUCCESS);
        }
        pnp.UnloadDriver();
    }
    run.Left = UnplugAndTakeLeft(port, serial);
    return run;
}

// Every allocation of AddDevice and the start fails in turn until the failure reaches no
// allocation of them: each ends in a start or a clean failure (no filter, connection or private
// interface left), and nothing is left after unload.
void SweepStart(const std::string& profile, bool asio)
{
    uint64_t failures = 0;
    uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE(profile + ", allocation " + std::to_string(n));
        const StartRun run = RunStartFailing(profile, n);
        EXPECT_EQ(run.Left, "");
        if (!run.Injected) {
            EXPECT_EQ(run.Start, STATUS_SUCCESS);
            EXPECT_EQ(run.Asio, asio);
            break;
        }
        if (!NT_SUCCESS(run.Start)) {
            // A failed start leaves nothing a client could open.
            EXPECT_EQ(run.Filters, "");
            EXPECT_FALSE(run.Asio);
            EXPECT_FALSE(run.Enum);
            ++failures;
        }
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%s: %llu allocations swept, %llu starts failed\n", profile.c_str(),
                static_cast<unsigned long long>(n - 1), static_cast<unsigned long long>(failures));
}

// The port driver refuses the first endpoint's connection to the topology filter (it has no
// memory for it): the start fails and takes every filter away, the endpoint's unconnected wave
// filter among them, so that no stream opens on a device nothing would stop; the next start on
// the same stack builds the whole graph (its endpoints numbered on).
TEST(StartFaultTest, AStartWhoseConnectionIsRefusedLeavesNoFilterAndStartsAgain)
{
    const std::string profile = "uac2-headset.json";
    const std::string whole = RunStartFailing(profile, 0).Filters;
    ASSERT_NE(whole.find("->"), std::string::npos) << whole;
    ResetSystem();
    const uint64_t serial = platform::PoolCurrentSerial();
    auto port = PlugProfile(profile);
    ASSERT_NE(port, nullptr);
    {
        host::PnpManager pnp;
        ASSERT_EQ(pnp.LoadDriver(u"UsbAudioAdapter", DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(pnp.AddDevice(port->Pdo()), STATUS_SUCCESS);
        PDEVICE_OBJECT fdo = pnp.TopOfStack(port->Pdo());
        platform::PoolFailNextWithTag(platform::PC_CONNECTION_TAG);
        EXPECT_EQ(pnp.Start(port->Pdo()), STATUS_INSUFFICIENT_RESOURCES);
        platform::PoolClearFailures();
        platform::MachineSettle();
        EXPECT_EQ(FilterGraph(fdo), "");
        EXPECT_TRUE(platform::IoEnabledInterfaces(AsioDeviceInterfaceGuid).empty());

        EXPECT_EQ(pnp.Start(port->Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(Unnumbered(FilterGraph(fdo)), Unnumbered(whole));
        EXPECT_FALSE(platform::IoEnabledInterfaces(AsioDeviceInterfaceGuid).empty());
        EXPECT_EQ(pnp.Remove(port->Pdo()), STATUS_SUCCESS);
        pnp.UnloadDriver();
    }
    EXPECT_EQ(UnplugAndTakeLeft(port, serial), "");
}

TEST(StartFaultTest, Uac1HeadsetEveryAllocationOfTheStartFailing) { SweepStart("uac1-headset.json", false); }
TEST(StartFaultTest, Uac2HeadsetEveryAllocationOfTheStartFailing) { SweepStart("uac2-headset.json", true); }
TEST(StartFaultTest, V3JackHeadsetEveryAllocationOfTheStartFailing) { SweepStart("v3-jack-headset.json", false); }
TEST(StartFaultTest, Uac1AsioHeadsetEveryAllocationOfTheStartFailing) { SweepStart("uac1-asio-headset.json", true); }

}  // namespace
