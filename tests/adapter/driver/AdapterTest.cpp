/*
 * Drives the USB audio adapter driver through a simulated PnP manager, with the device double
 * standing in for the real device through the adapter's factory hook. The fixture gives each test
 * a fresh registry, PortCls version, device script and USB PDO; Install loads the driver, adds and
 * starts the device, and a FilterBrowser over the FDO then opens filters. Tests check PortCls's
 * filter names and physical connections, the enabled state of the two private interfaces, the
 * adapter extension's fields and the device's ordered event log across start, stop, surprise
 * removal, removal, failed starts, failing allocations and ASIO requests. Case tables rerun
 * TearDown and SetUp so each case starts clean.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "adapter/driver/Adapter.h"
#include "adapter/driver/AdapterDeviceFactory.h"
#include "asio/AsioInterface.h"
#include "adapter/StreamEngine.h"
#include "host/FilterBrowser.h"
#include "host/PnpManager.h"
#include "platform/io/IoHost.h"
#include "platform/nt/DebugHost.h"
#include "platform/nt/Ob.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/RtlStringHost.h"
#include "platform/portcls/PortClsHost.h"
#include "platform/registry/RegistryHost.h"
#include "tests/adapter/driver/AdapterDoubles.h"
#include "topology/TopologyMiniport.h"

namespace kvxtest {
namespace {

using Events = std::vector<std::string>;

constexpr UCHAR PNP = IRP_MJ_PNP;

// Builds the same "OnPnp major/minor" string that TestDevice::OnPnpIrp records, so expected logs
// can be written from IRP codes.
std::string OnPnp(UCHAR major, UCHAR minor) { return "OnPnp " + std::to_string(major) + "/" + std::to_string(minor); }

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::RegistryReset();
        platform::PcSetVersion(PORTCLS_VERSION_DEFAULT);
        // Clears the script and log left by an earlier test before the factory is installed.
        ResetTestDevice();
        AdapterSetDeviceFactory(CreateTestDevice);
        m_pnp = std::make_unique<host::PnpManager>();
        m_pdo = m_pnp->CreateUsbDevice(0x1234, 0x5678, 0x0100);
        ASSERT_NE(m_pdo, nullptr);
    }

    void TearDown() override
    {
        // The browser goes before the PnP manager; TearDown then expects every PortCls port to
        // have been released.
        m_browser.reset();
        m_pnp.reset();
        AdapterSetDeviceFactory(nullptr);
        EXPECT_EQ(platform::PcLivePortCount(), 0u);
    }

    NTSTATUS Load() { return m_pnp->LoadDriver(u"UsbAudioAdapter", DriverEntry); }

    // Loads the driver, adds the device and starts it with the script's endpoints.
    NTSTATUS Install(std::vector<TestEndpointShape> endpoints)
    {
        // The script must be in place before Start, when the factory's device reads it.
        DeviceScript().Endpoints = std::move(endpoints);
        // EXPECT rather than ASSERT, so a failing load or add still returns the start's status to
        // the caller.
        EXPECT_EQ(Load(), STATUS_SUCCESS);
        EXPECT_EQ(m_pnp->AddDevice(m_pdo), STATUS_SUCCESS);
        const NTSTATUS status = m_pnp->Start(m_pdo);
        // Created even after a failed start, so tests can inspect the FDO in either case.
        m_browser = std::make_unique<host::FilterBrowser>(Fdo());
        return status;
    }

    PDEVICE_OBJECT Fdo() { return m_pnp->TopOfStack(m_pdo); }
    AdapterExtension* Extension() { return GetAdapterExtension(Fdo()); }

    std::vector<std::u16string> FilterNames()
    {
        std::vector<std::u16string> names;
        for (const auto& f : platform::PcSubdevices(Fdo())) names.push_back(f.Name);
        return names;
    }

    // Enabled state of the device's private interface of the class; false when not registered.
    bool InterfaceEnabled(const GUID& interfaceClass)
    {
        for (const auto& r : platform::IoInterfaces()) {
            // Unlike the double's own check this one is keyed on the fixture's PDO.
            if (r.PhysicalDevice == m_pdo && r.InterfaceClass == interfaceClass) return r.Enabled;
        }
        return false;
    }

    // A buffered device-control request on an open file.
    NTSTATUS Control(PFILE_OBJECT file, ULONG code, void* buffer, ULONG input, ULONG output, ULONG_PTR* information)
    {
        // Sends to the top of the stack above the PDO; the reference taken here is dropped once
        // the IRP is freed.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(m_pdo);
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // The completion fills iosb and signals done, which is waited on only when the call
        // returns STATUS_PENDING.
        irp->UserEvent = &done;
        irp->UserIosb = &iosb;
        // One system buffer serves both input and output, as a buffered request uses it.
        irp->AssociatedIrp.SystemBuffer = buffer;
        PIO_STACK_LOCATION stack = platform::IoPrepareNextStackLocation(irp, IRP_MJ_DEVICE_CONTROL, 0, file);
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.InputBufferLength = input;
        stack->Parameters.DeviceIoControl.OutputBufferLength = output;
        if (IoCallDriver(top, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        IoFreeIrp(irp);
        ObDereferenceObject(top);
        *information = iosb.Information;
        return iosb.Status;
    }

    host::PnpManager& Pnp() { return *m_pnp; }
    void BrowserReset() { m_browser.reset(); }
    PDEVICE_OBJECT Pdo() { return m_pdo; }

private:
    std::unique_ptr<host::PnpManager> m_pnp;
    std::unique_ptr<host::FilterBrowser> m_browser;
    PDEVICE_OBJECT m_pdo = nullptr;
};

// Aggregate initialisation fills Capture and Kind; every other field keeps its default.
TestEndpointShape Render(ULONG kind) { return {false, kind}; }
TestEndpointShape Capture(ULONG kind) { return {true, kind}; }

TEST_F(AdapterTest, StartNamesEndpointsByKindAndEnablesAsioOnlyWithTheCapability)
{
    TestEndpointShape asioCapture = Capture(ENDPOINT_KIND_MICROPHONE);
    asioCapture.Asio = true;
    struct Case {
        const char* What;
        std::vector<TestEndpointShape> Endpoints;
        std::vector<std::u16string> Filters;
        bool Asio;
    } cases[] = {
        {"two headphones and a microphone",
         {Render(ENDPOINT_KIND_HEADPHONES), Render(ENDPOINT_KIND_HEADPHONES), Capture(ENDPOINT_KIND_MICROPHONE)},
         {u"GlobalTopo", u"HPOut00Wave", u"HPOut01Wave", u"MicIn00Wave"},
         false},
        {"an ASIO-capable capture endpoint",
         {Render(ENDPOINT_KIND_SPEAKER), asioCapture},
         {u"GlobalTopo", u"SPKOut00Wave", u"MicIn00Wave"},
         true},
        {"no endpoint at all", {}, {u"GlobalTopo"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Tears down the fixture's first SetUp too, so every case runs on a fresh PnP manager and
        // PDO.
        TearDown();
        SetUp();
        ASSERT_EQ(Install(c.Endpoints), STATUS_SUCCESS);
        EXPECT_EQ(FilterNames(), c.Filters);
        // Every wave filter is connected to the topology filter's pin of its streaming terminal.
        EXPECT_EQ(platform::PcPhysicalConnections(Fdo()).size(), c.Endpoints.size());
        // The ASIO interface is registered for every device but enabled only when some endpoint
        // reports the ASIO capability.
        EXPECT_EQ(InterfaceEnabled(AsioDeviceInterfaceGuid), c.Asio);
        EXPECT_TRUE(InterfaceEnabled(EnumDeviceInterfaceGuid));
        EXPECT_TRUE(Extension()->AsioInterfaceRegistered);
        EXPECT_NE(Extension()->Device, nullptr);
        // A successful start logs only Init and Start; Configure records nothing.
        EXPECT_EQ(DeviceEvents(), (Events{"Init", "Start"}));
    }
}

// A stop, as a resource rebalance sends it before a new start: the interfaces are disabled, the
// device stops, its wave filters go and it is let go; the next start builds a new device and
// numbers its filters on from the first start's.
TEST_F(AdapterTest, AStopLetsTheDeviceGoAndTheNextStartNumbersOn)
{
    TestEndpointShape render = Render(ENDPOINT_KIND_HEADPHONES);
    render.Asio = true;
    ASSERT_EQ(Install({render, Capture(ENDPOINT_KIND_MICROPHONE)}), STATUS_SUCCESS);
    // The browser is released before the stop, and the log is cleared so only the stop's events
    // are compared.
    BrowserReset();
    DeviceEvents().clear();
    ASSERT_EQ(Pnp().Stop(Pdo()), STATUS_SUCCESS);
    // Both interfaces are already disabled when the device's Stop runs, and endpoints are
    // unregistered in script order before the device is destroyed.
    EXPECT_EQ(DeviceEvents(), (Events{OnPnp(PNP, IRP_MN_QUERY_STOP_DEVICE), OnPnp(PNP, IRP_MN_STOP_DEVICE),
                                      "Stop enum=0 asio=0", "Unregister 0", "Unregister 1", "Destroyed"}));
    EXPECT_TRUE(FilterNames().empty());
    EXPECT_EQ(Extension()->Device, nullptr);
    EXPECT_FALSE(InterfaceEnabled(AsioDeviceInterfaceGuid));
    EXPECT_FALSE(InterfaceEnabled(EnumDeviceInterfaceGuid));
    // Disabling keeps the registrations, which the restart below re-enables.
    EXPECT_TRUE(Extension()->AsioInterfaceRegistered);
    EXPECT_TRUE(Extension()->EnumInterfaceRegistered);

    DeviceEvents().clear();
    ASSERT_EQ(Pnp().Start(Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(DeviceEvents(), (Events{"Init", "Start"}));
    // The new device's filters are numbered 01, following the first start's 00.
    EXPECT_EQ(FilterNames(), (std::vector<std::u16string>{u"GlobalTopo", u"HPOut01Wave", u"MicIn01Wave"}));
    EXPECT_TRUE(InterfaceEnabled(AsioDeviceInterfaceGuid));
    EXPECT_TRUE(InterfaceEnabled(EnumDeviceInterfaceGuid));
    EXPECT_NE(Extension()->Device, nullptr);
}

TEST_F(AdapterTest, AWaveFilterWithoutStreamingTerminalIsRegisteredUnconnected)
{
    TestEndpointShape render = Render(ENDPOINT_KIND_HEADPHONES);
    render.StreamingTerminal = false;
    // Drains the debug log so the search below sees only this install's messages.
    platform::DebugLogTake();
    ASSERT_EQ(Install({render, Capture(ENDPOINT_KIND_MICROPHONE)}), STATUS_SUCCESS);
    EXPECT_EQ(FilterNames(), (std::vector<std::u16string>{u"GlobalTopo", u"HPOut00Wave", u"MicIn00Wave"}));
    const auto connections = platform::PcPhysicalConnections(Fdo());
    // Only the capture endpoint, which still has a streaming terminal, gets a physical connection.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].To, u"MicIn00Wave");
    EXPECT_NE(platform::DebugLogTake().find("HPOut00Wave is not connected"), std::string::npos);
    // Removal takes the unconnected filter away too.
    EXPECT_EQ(Pnp().Remove(Pdo()), STATUS_SUCCESS);
}

TEST_F(AdapterTest, StartRefusesAnOldPortClassAndAnOldSystem)
{
    // A system version below the supported one makes the driver's load fail outright.
    platform::SetSystemVersion(0x05000000);
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    platform::SetSystemVersion(0x0A000000);
    platform::PcSetVersion(ADAPTER_MIN_PORTCLS_VERSION - 1);
    // The load now succeeds, but the start fails on the PortCls version before any device is
    // created, so no event is logged.
    EXPECT_EQ(Install({Render(ENDPOINT_KIND_HEADPHONES)}), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(DeviceEvents().empty());
    EXPECT_TRUE(FilterNames().empty());
}

TEST_F(AdapterTest, RemovalDisablesInterfacesStopsThenUnregistersEveryWaveFilter)
{
    struct Case {
        const char* What;
        NTSTATUS Unregister1;
        Events Expected;
        bool Message;
    } cases[] = {
        {"every endpoint unregisters",
         STATUS_SUCCESS,
         {OnPnp(PNP, IRP_MN_REMOVE_DEVICE), "Stop enum=0 asio=0", "Unregister 0", "Unregister 1", "Unregister 2",
          "Destroyed"},
         false},
        {"the second endpoint fails",
         STATUS_UNSUCCESSFUL,
         {OnPnp(PNP, IRP_MN_REMOVE_DEVICE), "Stop enum=0 asio=0", "Unregister 0", "Unregister 1", "Destroyed"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TearDown();
        SetUp();
        TestEndpointShape second = Render(ENDPOINT_KIND_HEADPHONES);
        // Only the second endpoint (index 1) carries the scripted unregister status.
        second.UnregisterStatus = c.Unregister1;
        TestEndpointShape first = Render(ENDPOINT_KIND_HEADPHONES);
        first.Asio = true;
        ASSERT_EQ(Install({first, second, Capture(ENDPOINT_KIND_MICROPHONE)}), STATUS_SUCCESS);
        ASSERT_TRUE(InterfaceEnabled(AsioDeviceInterfaceGuid));
        DeviceEvents().clear();
        platform::DebugLogTake();
        // Taken after the start, so the count below shows removal gave one reference back.
        const LONG pdoReferences = platform::ObReferenceCount(Pdo());
        BrowserReset();
        EXPECT_EQ(Pnp().Remove(Pdo()), STATUS_SUCCESS);
        // When endpoint 1 fails, unregistering stops there: "Unregister 2" is missing, a debug
        // message names index 1, and the removal still succeeds.
        EXPECT_EQ(DeviceEvents(), c.Expected);
        EXPECT_EQ(platform::DebugLogTake().find("Remove Miniport Failed StreamEngine ulIdx = 1") != std::string::npos,
                  c.Message);
        EXPECT_FALSE(InterfaceEnabled(AsioDeviceInterfaceGuid));
        EXPECT_FALSE(InterfaceEnabled(EnumDeviceInterfaceGuid));
        // The stack is gone and the lower device's reference was given back.
        EXPECT_EQ(IoGetAttachedDevice(Pdo()), Pdo());
        EXPECT_EQ(platform::ObReferenceCount(Pdo()), pdoReferences - 1);
    }
}

TEST_F(AdapterTest, SurpriseRemovalStopsFirstAndDisablesInterfacesAfterPortCls)
{
    TestEndpointShape first = Render(ENDPOINT_KIND_HEADPHONES);
    first.Asio = true;
    ASSERT_EQ(Install({first, Capture(ENDPOINT_KIND_MICROPHONE)}), STATUS_SUCCESS);
    DeviceEvents().clear();
    BrowserReset();
    EXPECT_EQ(Pnp().SurpriseRemove(Pdo()), STATUS_SUCCESS);
    // Here the device stops while both interfaces are still enabled, and it is not destroyed yet.
    EXPECT_EQ(DeviceEvents(),
              (Events{OnPnp(PNP, IRP_MN_SURPRISE_REMOVAL), "Stop enum=1 asio=1", "Unregister 0", "Unregister 1"}));
    // The wave filters are gone but the topology filter stays until removal.
    EXPECT_EQ(FilterNames(), (std::vector<std::u16string>{u"GlobalTopo"}));
    EXPECT_FALSE(InterfaceEnabled(AsioDeviceInterfaceGuid));
    EXPECT_FALSE(InterfaceEnabled(EnumDeviceInterfaceGuid));
    // The link strings stay until removal.
    EXPECT_TRUE(Extension()->AsioInterfaceRegistered);
    EXPECT_TRUE(Extension()->EnumInterfaceRegistered);

    DeviceEvents().clear();
    EXPECT_EQ(Pnp().Remove(Pdo()), STATUS_SUCCESS);
    // Removal stops the device and unregisters the endpoints again, with the interfaces now
    // disabled, before destroying it.
    EXPECT_EQ(DeviceEvents(), (Events{OnPnp(PNP, IRP_MN_REMOVE_DEVICE), "Stop enum=0 asio=0", "Unregister 0",
                                      "Unregister 1", "Destroyed"}));
}

TEST_F(AdapterTest, RemovalAfterAFailedStartTouchesNoEndpoint)
{
    TestEndpointShape floatOnly = Render(ENDPOINT_KIND_SPEAKER);
    floatOnly.Pcm = false;
    struct Case {
        const char* What;
        NTSTATUS InitStatus;
        std::vector<TestEndpointShape> Endpoints;
        NTSTATUS Expected;
    } cases[] = {
        {"the device's bring-up fails", STATUS_UNSUCCESSFUL, {Render(ENDPOINT_KIND_HEADPHONES)}, STATUS_UNSUCCESSFUL},
        // The first endpoint's filter and the topology filter were registered: the failure
        // takes them away again.
        {"an endpoint without PCM gets no wave filter", STATUS_SUCCESS,
         {Render(ENDPOINT_KIND_HEADPHONES), floatOnly}, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TearDown();
        SetUp();
        DeviceScript().InitStatus = c.InitStatus;
        // The first case fails in the device's Init; the second fails while the float-only
        // endpoint is registered, with the status the adapter reports for it.
        EXPECT_EQ(Install(c.Endpoints), c.Expected);
        EXPECT_TRUE(FilterNames().empty());
        EXPECT_TRUE(platform::PcPhysicalConnections(Fdo()).empty());
        EXPECT_EQ(Extension()->Device, nullptr);
        EXPECT_FALSE(InterfaceEnabled(EnumDeviceInterfaceGuid));
        EXPECT_TRUE(Extension()->EnumInterfaceRegistered);
        DeviceEvents().clear();
        BrowserReset();
        EXPECT_EQ(Pnp().Remove(Pdo()), STATUS_SUCCESS);
        const Events events = DeviceEvents();
        // Removal may log nothing at all, or else exactly one "Destroyed".
        EXPECT_EQ(std::count(events.begin(), events.end(), "Destroyed"), events.empty() ? 0 : 1);
        // A device whose start failed is never stopped, unregistered or sent PnP IRPs again at
        // removal.
        EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const std::string& e) {
            return e.rfind("Stop", 0) == 0 || e.rfind("Unregister", 0) == 0 || e.rfind("OnPnp", 0) == 0;
        }));
    }
}

TEST_F(AdapterTest, WhatAStartRanIsStoppedByItsFailureOrByTheRemoval)
{
    TestEndpointShape asio = Render(ENDPOINT_KIND_HEADPHONES);
    asio.Asio = true;
    struct Case {
        const char* What;
        bool EnumNotRegistered;  // its link string could not be allocated at AddDevice
        bool BreakEnumLink;      // enabling it after the device's start fails
        NTSTATUS Expected;
        Events AtStart;
        Events AtRemoval;
    } cases[] = {
        {"an enumeration interface that never registered is skipped", true, false, STATUS_SUCCESS,
         {"Init", "Start"},
         {OnPnp(PNP, IRP_MN_REMOVE_DEVICE), "Stop enum=0 asio=0", "Unregister 0", "Destroyed"}},
        // The ASIO interface enabled after the start goes back first, then the device stops and
        // its filters go: none is left for a stream to open on a device the adapter does not hold.
        {"enabling the enumeration interface fails", false, true, STATUS_OBJECT_NAME_NOT_FOUND,
         {"Init", "Start", "Stop enum=0 asio=0", "Unregister 0"},
         {"Destroyed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TearDown();
        SetUp();
        DeviceScript().Endpoints = {asio};
        DeviceScript().BreakEnumLinkAtStart = c.BreakEnumLink;
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        // Failing the next string-tag allocation costs AddDevice only the enumeration interface's
        // link string; the add still succeeds.
        if (c.EnumNotRegistered) platform::PoolFailNextWithTag(platform::RTL_STRING_TAG);
        ASSERT_EQ(Pnp().AddDevice(Pdo()), STATUS_SUCCESS);
        platform::PoolClearFailures();
        EXPECT_EQ(Extension()->EnumInterfaceRegistered, !c.EnumNotRegistered);
        EXPECT_EQ(Pnp().Start(Pdo()), c.Expected);
        EXPECT_EQ(DeviceEvents(), c.AtStart);
        EXPECT_EQ(Extension()->Device != nullptr, NT_SUCCESS(c.Expected));
        // The ASIO interface stays enabled after a successful start and is disabled again when the
        // start fails.
        EXPECT_EQ(Extension()->AsioInterfaceEnabled, NT_SUCCESS(c.Expected));
        EXPECT_EQ(InterfaceEnabled(AsioDeviceInterfaceGuid), NT_SUCCESS(c.Expected));
        // Neither case leaves the enumeration interface enabled.
        EXPECT_FALSE(Extension()->EnumInterfaceEnabled);
        EXPECT_EQ(FilterNames().empty(), !NT_SUCCESS(c.Expected));
        EXPECT_EQ(platform::PcPhysicalConnections(Fdo()).empty(), !NT_SUCCESS(c.Expected));
        DeviceEvents().clear();
        EXPECT_EQ(Pnp().Remove(Pdo()), STATUS_SUCCESS);
        // A failed start has already stopped the device and unregistered its filter, so removal
        // only destroys it.
        EXPECT_EQ(DeviceEvents(), c.AtRemoval);
    }
}

TEST_F(AdapterTest, AFailingAddDeviceLeavesTheStackAsItFoundIt)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const LONG pdoReferences = platform::ObReferenceCount(Pdo());
    int failures = 0;
    // Each allocation of AddDevice fails in turn; one that only costs the enumeration interface
    // still adds the device, which is then removed again.
    for (uint64_t n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        // The serial marks where this round's allocations begin, for the leak check below.
        const uint64_t serial = platform::PoolCurrentSerial();
        platform::PoolFailNthAllocation(n);
        const NTSTATUS status = Pnp().AddDevice(Pdo());
        platform::PoolClearFailures();
        // An add that survives the failure is removed so the next round starts from the bare PDO.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(Pnp().Remove(Pdo()), STATUS_SUCCESS);
        } else {
            ++failures;
        }
        EXPECT_EQ(IoGetAttachedDevice(Pdo()), Pdo());
        EXPECT_EQ(platform::ObReferenceCount(Pdo()), pdoReferences);
        // Nothing allocated since the serial may still be live, whether the add failed or was
        // undone by removal.
        EXPECT_EQ(platform::PoolLiveSince(serial), 0u) << platform::PoolLeakReport(serial);
    }
    EXPECT_EQ(failures, 2);  // the device object and the ASIO interface registration
}

TEST_F(AdapterTest, AsioRequestsReachTheDeviceOthersGoToPortCls)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ASSERT_EQ(Pnp().AddDevice(Pdo()), STATUS_SUCCESS);
    {
        // Before a start no device holds the interface.
        host::FilterBrowser early(Fdo());
        NTSTATUS status = STATUS_SUCCESS;
        // Before a start the open fails with STATUS_UNSUCCESSFUL and returns no file.
        EXPECT_EQ(early.Open(u"QVASIOPrivateInterface", &status), nullptr);
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    }
    ASSERT_EQ(Pnp().Start(Pdo()), STATUS_SUCCESS);
    host::FilterBrowser browser(Fdo());
    DeviceEvents().clear();

    PFILE_OBJECT asio = browser.Open(u"qvAsioPrivateInterface");
    ASSERT_NE(asio, nullptr);
    PFILE_OBJECT topology = browser.Open(u"GlobalTopo");
    ASSERT_NE(topology, nullptr);
    // Each create passes through OnPnpIrp; only the ASIO file's open also reaches AsioOpenClient.
    EXPECT_EQ(DeviceEvents(), (Events{OnPnp(IRP_MJ_CREATE, 0), "AsioOpen", OnPnp(IRP_MJ_CREATE, 0)}));

    ULONG busy = 0;
    ULONG_PTR information = 0;
    EXPECT_EQ(Control(asio, IOCTL_ASIO_GET_BUSY, &busy, 0, sizeof busy, &information), STATUS_SUCCESS);
    // The double writes 1, and the information field reports the full ULONG.
    EXPECT_EQ(busy, 1u);
    EXPECT_EQ(information, sizeof busy);
    // With no room for the output the request reports STATUS_BUFFER_OVERFLOW, with information
    // still the size of a ULONG.
    EXPECT_EQ(Control(asio, IOCTL_ASIO_GET_BUSY, &busy, 0, 0, &information), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(information, sizeof busy);
    // A code outside the ASIO set is answered STATUS_NOT_SUPPORTED.
    EXPECT_EQ(Control(asio, 0x1DA048, &busy, 0, sizeof busy, &information), STATUS_NOT_SUPPORTED);
    // Operations the device does not carry yet refuse.
    EXPECT_EQ(Control(asio, IOCTL_ASIO_GET_SAMPLE_RATE, &busy, 0, sizeof busy, &information),
              STATUS_NOT_IMPLEMENTED);

    DeviceEvents().clear();
    EXPECT_EQ(browser.Close(asio), STATUS_SUCCESS);
    EXPECT_EQ(browser.Close(topology), STATUS_SUCCESS);
    // The cleanup of the ASIO file reaches the device; the topology filter's goes to PortCls.
    EXPECT_EQ(DeviceEvents(), (Events{"AsioCleanup", OnPnp(IRP_MJ_CLOSE, 0), "AsioClose", OnPnp(IRP_MJ_CLOSE, 0)}));

    // Once the device refuses opens, the open of the ASIO interface fails with STATUS_UNSUCCESSFUL
    // and no file.
    DeviceScript().AsioStatus = STATUS_NOT_IMPLEMENTED;
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(browser.Open(u"QVASIOPrivateInterface", &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace kvxtest
