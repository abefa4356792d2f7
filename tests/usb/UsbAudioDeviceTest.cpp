/*
 * Drives UsbAudioDevice on a simulated bus through DeviceObjectHarness: synchronous requests that
 * hang or lose their device, port checks with retry, reset and cycle, aggregation of a function
 * object, identity and registry reads, choice of the function variant, device naming, ASIO
 * defaults, and configurations that are hostile or starved of memory. The fixture plugs a device
 * through BusFixture, starts the stack, and caches the FDO and the device pointer the harness
 * hands back. Tests that loop over a table plug and start once per row and call TearDown at the
 * end of each row. TearDown releases the device before it stops the harness and resets the
 * registry, so every row starts clean.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "adapter/SettingsStore.h"
#include "platform/io/IoHost.h"
#include "platform/nt/Clock.h"
#include "platform/nt/PoolHost.h"
#include "platform/nt/Time.h"
#include "platform/registry/RegistryHost.h"
#include "tests/platform/usb/BusFixture.h"
#include "tests/support/DeviceObjectHarness.h"
#include "usb/UsbAudioDevice.h"

namespace {

using sim::DescriptorBuilder;
using sim::DeviceIdentity;

// Pool tag under which the tests allocate their own objects, the fake function and the
// functionless device.
constexpr ULONG TEST_FUNCTION_TAG = MakePoolTag("Tfn ");

// A function object aggregated by the device: answers its interfaces and records power changes.
class FakeFunction : public AudioHal {
public:
    // Passing the device's outer unknown to AudioHal aggregates the fake: QueryInterface, AddRef
    // and Release on its interfaces go to the device. `destroyed` must outlive the fake; the
    // destructor sets it, and tests check it after ReleaseDevice.
    explicit FakeFunction(PUNKNOWN outer, bool* destroyed) : AudioHal(outer), m_destroyed(destroyed) {}
    ~FakeFunction() override { *m_destroyed = true; }

    // Only IID_IUsbAudioFunction is answered here, with the IAudioHal face; every other IID goes
    // to the base class.
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject) override
    {
        if (IsEqualGUID(iid, IID_IUsbAudioFunction)) {
            return ReturnInterface(static_cast<IAudioHal*>(this), ppvObject);
        }
        return AudioHal::NonDelegatingQueryInterface(iid, ppvObject);
    }
    // Appends each requested state in call order; PortScripts compares the whole list with what a
    // case expects.
    VOID PowerChangeState(POWER_STATE state) override { Power.push_back(state.DeviceState); }
    // With AsioCapable the fake reports two endpoints, and only index 1 carries
    // AUDIO_CAPABILITY_ASIO. Without it there is one endpoint with no flags.
    ULONG GetEndpointCount() override { return AsioCapable ? 2 : 1; }
    NTSTATUS GetEndpointCapabilities(ULONG index, AudioCapabilities* capabilities) override
    {
        // Zeroing first leaves every field other than Flags at 0.
        std::memset(capabilities, 0, sizeof(*capabilities));
        capabilities->Flags = (AsioCapable && index == 1) ? AUDIO_CAPABILITY_ASIO : 0;
        return STATUS_SUCCESS;
    }

    std::vector<DEVICE_POWER_STATE> Power;
    bool AsioCapable = false;

private:
    bool* m_destroyed;
};

// A device object that creates no function, so that a test can bind its own.
class FunctionlessDevice : public UsbAudioDevice {
public:
    // A failing CreateFunction leaves the device with no function of its own; tests then bind a
    // FakeFunction through BindFake.
    NTSTATUS CreateFunction() override { return STATUS_NOT_IMPLEMENTED; }
};

// A UAC1 device: AudioControl 0 with an interrupt endpoint, two streaming interfaces.
DescriptorBuilder Uac1(DeviceIdentity identity = {})
{
    // AudioControl interface 0 links streaming interfaces 1 and 2 and holds input terminal 1,
    // feature unit 2 and output terminal 3, plus interrupt endpoint 0x83. Interfaces 1 and 2 each
    // have a zero-bandwidth alt 0 and an alt 1 with one 48 kHz format and endpoint 0x01 or 0x82,
    // so InterfaceCount is 3. No chip string is set, so the UAC1 function refuses the start.
    DescriptorBuilder b(identity);
    b.AudioControl(0, 0, {1, 2})
        .Uac1InputTerminal(1, 0x0101, 2)
        .Uac1FeatureUnit(2, 1, {0x0001, 0x0002, 0x0002})
        .Uac1OutputTerminal(3, 0x0301, 2)
        .Endpoint(0x83, 0x03, 2, 8, false)
        .AudioStreaming(1, 0, 0)
        .AudioStreaming(1, 1, 0)
        .Uac1AsGeneral(1)
        .Uac1FormatTypeI(2, 2, 16, {48000})
        .Endpoint(0x01, 0x09, 192, 1)
        .Uac1AsEndpoint()
        .AudioStreaming(2, 0, 0)
        .AudioStreaming(2, 1, 0)
        .Uac1AsGeneral(3)
        .Uac1FormatTypeI(2, 2, 16, {48000})
        .Endpoint(0x82, 0x05, 200, 1)
        .Uac1AsEndpoint();
    // Returned by value, so each caller gets its own builder to change.
    return b;
}

// Matches on the request code alone, so with AddFault it catches the string reads that StringUrb
// sends.
sim::RequestMatch DescriptorRequests()
{
    sim::RequestMatch match;
    match.Request = USB_REQUEST_GET_DESCRIPTOR;
    return match;
}

// Copies the four bytes of v in host order; on a little-endian host 17 becomes 11 00 00 00, the
// form the REG_BINARY ASIO value is compared in.
std::vector<uint8_t> Dword(uint32_t v)
{
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

// Protocol 0x20 selects UAC2. Clock source 10 drives input terminal 1, which feeds output terminal
// 2. Streaming interface 1 has only its alt 0, and there is no interrupt endpoint.
DescriptorBuilder Uac2(DeviceIdentity identity = {})
{
    DescriptorBuilder b(identity);
    b.AudioControl(0, 0x20, {1})
        .Uac2ClockSource(10)
        .Uac2InputTerminal(1, 0x0101, 10, 2)
        .Uac2OutputTerminal(2, 0x0301, 1, 10)
        .AudioStreaming(1, 0, 0x20);
    return b;
}

class UsbAudioDeviceTest : public kvxtest::BusFixture {
protected:
    // Plugs the device, builds the stack over it and runs Init; returns Init's status.
    NTSTATUS Start(const DescriptorBuilder& builder, std::optional<bool> highSpeed = std::nullopt)
    {
        // Plug hands the builder to BusFixture's simulated device; highSpeed left empty takes the
        // fixture's default speed.
        Plug(builder, highSpeed);
        return StartPlugged();
    }
    // `failNth`: the n-th allocation from the device's creation on fails.
    NTSTATUS StartPlugged(uint64_t failNth = 0)
    {
        // failNth is 0 in every test except the allocation sweep, which counts up from 1.
        kvxtest::DeviceObjectOptions options;
        options.FailNthAllocation = failNth;
        // With m_functionless set, the harness creates a FunctionlessDevice. The AddRef is the
        // reference the harness receives through *hal.
        if (m_functionless) {
            options.Create = [](IAudioHal** hal) {
                auto* device = new (NonPagedPoolNx, TEST_FUNCTION_TAG) FunctionlessDevice();
                static_cast<IAudioHal*>(device)->AddRef();
                *hal = device;
                return STATUS_SUCCESS;
            };
        }
        const NTSTATUS status = m_harness.Start(*m_device, m_bus->Pdo(), options);
        m_fdo = m_harness.Fdo();
        // The harness may hold no device when an injected allocation failure stops creation; the
        // only status allowed then is INSUFFICIENT_RESOURCES.
        m_usb = static_cast<UsbAudioDevice*>(m_harness.Hal());
        if (m_usb == nullptr) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        }
        return status;
    }
    void TearDown() override
    {
        // The device reference is dropped before the harness stops, and the bus and registry are
        // reset last.
        ReleaseDevice();
        m_harness.Stop();
        m_fdo = nullptr;
        BusFixture::TearDown();  // the registry is reset: the next case of a table starts clean
    }
    void ReleaseDevice()
    {
        m_harness.ReleaseDevice();
        m_usb = nullptr;
    }
    FakeFunction* BindFake(bool* destroyed)
    {
        // The fake's outer unknown is the device, so binding it does not change the device's
        // reference count. The AddRef on the non-delegating unknown gives the fake its own count
        // of 1.
        auto* fake = new (NonPagedPoolNx, TEST_FUNCTION_TAG) FakeFunction(m_usb->GetOuterUnknown(), destroyed);
        fake->GetNonDelegatingUnknown()->AddRef();
        EXPECT_EQ(m_usb->BindFunction(fake->GetNonDelegatingUnknown()), STATUS_SUCCESS);
        return fake;
    }
    std::optional<platform::RegistryValue> InstanceValue(const char16_t* name)
    {
        // The naming tests read FriendlyName and Mfg from the PDO's device instance key.
        return platform::RegistryGetValue(platform::DeviceInstanceKeyPath(m_bus->Pdo()), name);
    }
    // The Settings subkey of the driver key holds ASIOMLDataBitDepth.
    std::u16string SettingsKey() { return platform::DeviceDriverKeyPath(m_bus->Pdo()) + u"\\Settings"; }
    // The number of entries in the simulated device's request log; an unchanged count shows that a
    // request never reached the device.
    size_t Requests() { return m_device->Log().size(); }
    PURB StringUrb(UCHAR index, std::vector<UCHAR>& buffer)
    {
        // The buffer must outlive the URB, so the caller owns it. 0x0409 is the US English
        // language ID, and 64 bytes is both the buffer size and the requested length.
        buffer.assign(64, 0);
        return DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, index, 0x0409, buffer.data(), 64);
    }

    kvxtest::DeviceObjectHarness m_harness;
    PDEVICE_OBJECT m_fdo = nullptr;
    UsbAudioDevice* m_usb = nullptr;
    // Start a device object that creates no function (tests that bind a fake one).
    bool m_functionless = false;
};

// ---- requests ----

TEST_F(UsbAudioDeviceTest, AHungRequestIsCancelledAfter500Milliseconds)
{
    Start(Uac1());
    std::vector<UCHAR> buffer;
    // FaultKind::Never means the device never answers a descriptor request, so only the device's
    // timeout can end the call.
    m_device->AddFault(DescriptorRequests(), sim::SimDevice::FaultKind::Never);
    const int64_t start = platform::ClockNow();
    EXPECT_EQ(m_usb->SubmitUrbSync(StringUrb(2, buffer)), STATUS_CANCELLED);
    const int64_t elapsed = platform::ClockNow() - start;
    // ClockNow counts 100 ns units, so 5,000,000 is the 500 ms timeout and 5,500,000 allows 50 ms
    // past it.
    EXPECT_GE(elapsed, 5000000);
    EXPECT_LT(elapsed, 5500000);
    EXPECT_TRUE(m_usb->IsPresent());
    EXPECT_EQ(m_usb->ActiveRequests(), 1);
    // No pending requests left means the cancel completed the hung URB rather than leaving it on
    // the bus.
    EXPECT_EQ(m_bus->PendingCount(), 0u);
}

// DPC routine whose context is the bus; it unplugs the device while a request is waiting.
VOID UnplugLater(KDPC*, PVOID context, PVOID, PVOID) { static_cast<platform::usb::UsbBus*>(context)->Unplug(); }

TEST_F(UsbAudioDeviceTest, UnplugDuringARequestMarksTheDeviceGoneAndLaterRequestsStayOffTheBus)
{
    Start(Uac1());
    m_device->SetString(2, u"Speaker");
    std::vector<UCHAR> buffer;
    m_device->AddFault(DescriptorRequests(), sim::SimDevice::FaultKind::Never);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, UnplugLater, m_bus.get());
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: -100 * 10000 is 100 ms. The timer fires
    // while the string read hangs, so the read ends with DEVICE_NOT_CONNECTED.
    due.QuadPart = -100 * 10000LL;
    KeSetTimer(&timer, due, &dpc);
    EXPECT_EQ(m_usb->SubmitUrbSync(StringUrb(2, buffer)), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(m_usb->IsPresent());
    const size_t before = Requests();
    // Once the device is marked gone, a request fails with STATUS_UNSUCCESSFUL before it reaches
    // the bus, which the unchanged log count shows.
    EXPECT_EQ(m_usb->SubmitUrbSync(StringUrb(2, buffer)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Requests(), before);
    EXPECT_TRUE(m_usb->CheckPort());
    // Presence comes back only when set.
    m_usb->SetPresent(TRUE);
    // With presence forced back on, the request goes to the bus again and meets the unplugged
    // device.
    EXPECT_EQ(m_usb->SubmitUrbSync(StringUrb(2, buffer)), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(UsbAudioDeviceTest, FrameNumberBusyCountAndSpeedComeFromTheBus)
{
    Start(Uac2(), true);
    EXPECT_EQ(m_usb->IsHighSpeed(), 1);
    ULONG frame = 0xFFFFFFFF;
    // The frame number is copied from the bus. When the bus time query fails, the output is set to
    // 0 rather than left at the 0xFFFFFFFF sentinel.
    m_usb->GetCurrentFrame(&frame);
    EXPECT_EQ(frame, platform::usb::UsbBus::CurrentFrame());
    m_device->FailBusTime(STATUS_UNSUCCESSFUL);
    frame = 0xFFFFFFFF;
    m_usb->GetCurrentFrame(&frame);
    EXPECT_EQ(frame, 0u);
    // AddBusyReference and ReleaseBusyReference return the count after their change: 1, 2, then 1.
    EXPECT_EQ(m_usb->AddBusyReference(), 1);
    EXPECT_EQ(m_usb->AddBusyReference(), 2);
    EXPECT_EQ(m_usb->ReleaseBusyReference(), 1);
}

TEST_F(UsbAudioDeviceTest, AFailingBusInterfaceQueryEndsConfigureAndLeavesFullSpeed)
{
    Plug(Uac2(), true);
    // The device is plugged at high speed, but the failed bus interface query leaves IsHighSpeed
    // at 0 and no function variant chosen.
    m_device->FailBusInterface(true);
    EXPECT_EQ(StartPlugged(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_usb->IsHighSpeed(), 0);
    EXPECT_EQ(m_usb->FunctionVariant(), UsbFunctionVariant::None);
}

// ---- port checks ----

TEST_F(UsbAudioDeviceTest, PortScripts)
{
    struct Case {
        const char* Name;
        int NoSuchDevice;
        // Retry is what the hub answers the second port-status query and a RESET_PORT.
        // NoSuchDevice is how many queries answer that the device does not exist. Gone is the
        // expected result of CheckPort.
        NTSTATUS Retry;  // what the hub answers the query after those, and RESET_PORT
        NTSTATUS Reset;
        bool Unplug;
        BOOLEAN Gone;
        ULONG Queries, Resets, Cycles;
        std::vector<DEVICE_POWER_STATE> Power;
    } cases[] = {
        {"connected", 0, STATUS_SUCCESS, STATUS_SUCCESS, false, FALSE, 1, 0, 0, {}},
        {"disconnected", 0, STATUS_SUCCESS, STATUS_SUCCESS, true, TRUE, 1, 0, 0, {}},
        {"no such device once, then connected", 1, STATUS_SUCCESS, STATUS_SUCCESS, false, FALSE, 2, 1, 0,
         {PowerDeviceD3, PowerDeviceD0}},
        {"no such device twice", 2, STATUS_SUCCESS, STATUS_SUCCESS, false, TRUE, 2, 0, 1, {}},
        // A hub out of memory answers for a device still attached: the retry's failure cycles the
        // port, and a failed reset leaves the device present.
        {"no such device, then no memory at the hub", 1, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS, false, TRUE,
         2, 0, 1, {}},
        {"reset refused for memory", 1, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, false, FALSE, 2, 1, 0,
         {PowerDeviceD3, PowerDeviceD0}},
    };
    m_functionless = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(Uac1());
        bool destroyed = false;
        FakeFunction* fake = BindFake(&destroyed);
        m_device->NoSuchDevice(c.NoSuchDevice);
        // One port-status failure with Retry's status is armed only when Retry is itself a
        // failure.
        m_device->FailPortStatus(NT_SUCCESS(c.Retry) ? 0 : 1, c.Retry);
        m_device->SetResetPortAnswer(c.Reset);
        if (c.Unplug) {
            m_bus->Unplug();
        }
        const auto before = m_bus->Counters();
        const int64_t start = platform::ClockNow();
        EXPECT_EQ(m_usb->CheckPort(), c.Gone);
        const auto after = m_bus->Counters();
        EXPECT_EQ(after.PortStatusQueries - before.PortStatusQueries, c.Queries);
        EXPECT_EQ(after.Resets - before.Resets, c.Resets);
        EXPECT_EQ(after.Cycles - before.Cycles, c.Cycles);
        EXPECT_EQ(fake->Power, c.Power);
        if (c.NoSuchDevice > 0) {
            // 1,000,000 units of 100 ns is the 100 ms pause before the retry.
            EXPECT_GE(platform::ClockNow() - start, 1000000);  // the 100 ms pause before the retry
        }
        EXPECT_EQ(m_usb->IsPresent(), c.Gone ? 0 : 1);
        // A device already gone is not asked again.
        if (c.Gone) {
            EXPECT_TRUE(m_usb->CheckPort());
            EXPECT_EQ(m_bus->Counters().PortStatusQueries, after.PortStatusQueries);
        }
        // Releasing the device destroys the aggregated fake with it.
        ReleaseDevice();
        EXPECT_TRUE(destroyed);
        TearDown();
    }
}

TEST_F(UsbAudioDeviceTest, ThePortIsCycledOnceInTheObjectsLife)
{
    Start(Uac1());
    // The first cycle is sent and marks the device absent. The second, after presence is restored,
    // sends nothing and returns FALSE, so the bus counts one cycle in all.
    EXPECT_TRUE(m_usb->CyclePort());
    EXPECT_FALSE(m_usb->IsPresent());
    m_usb->SetPresent(TRUE);
    EXPECT_TRUE(m_usb->CyclePort() == FALSE);  // nothing sent; the flag is what it was
    EXPECT_EQ(m_bus->Counters().Cycles, 1u);
}

// ---- object ----

TEST_F(UsbAudioDeviceTest, TheAggregatedFunctionCountsOnTheDeviceAndDiesWithIt)
{
    m_functionless = true;
    Start(Uac1());
    const LONG references = m_usb->GetReferenceCount();
    bool destroyed = false;
    FakeFunction* fake = BindFake(&destroyed);
    // Binding the fake leaves the device's count unchanged, because the fake's own count is held
    // through its non-delegating unknown.
    EXPECT_EQ(m_usb->GetReferenceCount(), references);
    EXPECT_EQ(m_usb->FunctionAudioHal(), static_cast<IAudioHal*>(fake));

    // The function's interfaces lead to the device.
    PVOID usb = nullptr;
    ASSERT_EQ(static_cast<IAudioHal*>(fake)->QueryInterface(IID_IUsbDevice, &usb), STATUS_SUCCESS);
    EXPECT_EQ(usb, static_cast<IUsbDevice*>(m_usb));
    // The fake delegates to the device, so the interface it returns adds its reference to the
    // device's count.
    EXPECT_EQ(m_usb->GetReferenceCount(), references + 1);
    static_cast<IUsbDevice*>(usb)->Release();

    PVOID function = nullptr;
    ASSERT_EQ(static_cast<IAudioHal*>(m_usb)->QueryInterface(IID_IUsbAudioFunction, &function), STATUS_SUCCESS);
    EXPECT_EQ(function, static_cast<IAudioHal*>(fake));
    // Asking the device for the function interface also counts on the device, not on the fake.
    EXPECT_EQ(m_usb->GetReferenceCount(), references + 1);
    m_usb->Release();
    // The fake keeps only the reference BindFake gave it.
    EXPECT_EQ(fake->GetReferenceCount(), 1);

    // Forwarded operations reach the function.
    EXPECT_EQ(static_cast<IAudioHal*>(m_usb)->GetEndpointCount(), 1u);

    // A non-null sentinel shows that a refused QueryInterface writes nullptr to the output.
    PVOID other = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(static_cast<IAudioHal*>(m_usb)->QueryInterface(platform::ParseGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}"), &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);

    ReleaseDevice();
    EXPECT_TRUE(destroyed);
}

TEST_F(UsbAudioDeviceTest, WithoutAFunctionThereIsNoFunctionInterface)
{
    m_functionless = true;
    Start(Uac1());
    // Same sentinel: with no function bound, IID_IUsbAudioFunction is refused and the output is
    // cleared.
    PVOID function = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(static_cast<IAudioHal*>(m_usb)->QueryInterface(IID_IUsbAudioFunction, &function),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(function, nullptr);
}

TEST_F(UsbAudioDeviceTest, TheDeviceHoldsTheTimerResolutionForItsLife)
{
    // The test counts relative to what was outstanding before, because other holders of the timer
    // resolution may exist; the device adds exactly one for its life.
    const LONG before = platform::TimerResolutionOutstanding();
    Start(Uac1());
    EXPECT_EQ(platform::TimerResolutionOutstanding(), before + 1);
    EXPECT_EQ(platform::TimerResolutionCurrent(), 10000u);
    ReleaseDevice();
    EXPECT_EQ(platform::TimerResolutionOutstanding(), before);
}

TEST_F(UsbAudioDeviceTest, ComponentIdCarriesTheUsbIdentity)
{
    Start(Uac1({.VendorId = 0x0ABC, .ProductId = 0x1234}));
    KSCOMPONENTID id;
    // Filling the structure with 0xFF shows that GetComponentId writes every field, including the
    // zero Name, Version and Revision.
    std::memset(&id, 0xFF, sizeof id);
    ASSERT_EQ(m_usb->GetComponentId(&id), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(id.Manufacturer, platform::ParseGuid("{4E1CF78E-1679-463B-A72F-A5BF64C86EBA}")));
    EXPECT_TRUE(IsEqualGUID(id.Product, platform::ParseGuid("{ABCC6C92-C263-463B-A72F-A5BF64C86EBA}")));
    EXPECT_TRUE(IsEqualGUID(id.Component, platform::ParseGuid("{8F1275F0-26E9-4264-BA4D-39FFF01D94AA}")));
    EXPECT_TRUE(IsEqualGUID(id.Name, GUID_NULL));
    EXPECT_EQ(id.Version, 0u);
    EXPECT_EQ(id.Revision, 0u);
}

TEST_F(UsbAudioDeviceTest, InitReadsSelectiveSuspendAndKeepsTheConfiguration)
{
    Plug(Uac1());
    platform::DeviceSetUpUsb(m_bus->Pdo(), 0x1234, 0x5678, 0x0100);
    // SelectiveSuspendEnabled is set under Device Parameters of the instance key before the start,
    // so Init has it to read.
    platform::RegistrySetDword(platform::DeviceInstanceKeyPath(m_bus->Pdo()) + u"\\Device Parameters",
                               u"SelectiveSuspendEnabled", 1);
    // The UAC1 function refuses a device without chip strings (the request stalls).
    EXPECT_EQ(StartPlugged(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_usb->SelectiveSuspendEnabled());
    // The registry routines know their values by number, and never overrun the caller's buffer.
    UCHAR small[2] = {0xAA, 0xAA};
    EXPECT_EQ(m_usb->ReadDeviceParameter(DEVICE_PARAMETER_SELECTIVE_SUSPEND_ENABLED, sizeof small, small),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(small[0], 0xAA);
    ULONG value = 0;
    // Parameter numbers the device does not know, such as 7 here, are refused with
    // STATUS_INVALID_PARAMETER, and so is instance value 3 below.
    EXPECT_EQ(m_usb->ReadDeviceParameter(7, sizeof value, &value), STATUS_INVALID_PARAMETER);
    WCHAR text[] = u"x";
    EXPECT_EQ(m_usb->WriteDeviceInstanceValue(3, sizeof text, text), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_usb->ActiveRequests(), 1);
    EXPECT_EQ(m_usb->BusyCount(), 0);
    ASSERT_NE(m_usb->GetConfigurationDescriptor(), nullptr);
    // Init keeps the configuration even though the start failed, and its wTotalLength equals the
    // bytes the device served.
    EXPECT_EQ(m_usb->GetConfigurationDescriptor()->wTotalLength, m_device->ConfigurationBytes().size());
    EXPECT_NE(m_usb->GetConfigurationHandle(), nullptr);
    ASSERT_EQ(m_usb->InterfaceCount(), 3u);
    // Interface 0's only pipe is the interrupt endpoint 0x83.
    EXPECT_EQ(m_usb->InterfaceCopy(0)->NumberOfPipes, 1u);  // the interrupt endpoint
    EXPECT_EQ(m_usb->InterfaceCopy(2)->InterfaceNumber, 2);
    EXPECT_EQ(m_usb->GetAudioControlInterfaceNumber(), 0);
    EXPECT_EQ(m_device->Configuration(), 1);
}

// ---- function choice ----

TEST_F(UsbAudioDeviceTest, TheFunctionFollowsTheProtocolAndTheChipString)
{
    // Wraps a chip string; cases with no chip string use std::nullopt instead. String50 and
    // String32 go to string indexes 0x50 and 0x32.
    auto chip = [](std::u16string text) { return text; };
    struct Case {
        const char* Name;
        bool Uac2Device;
        std::optional<std::u16string> String50, String32;
        UsbFunctionVariant Variant;
    } cases[] = {
        {"UAC2 protocol", true, chip(u"7301"), std::nullopt, UsbFunctionVariant::Uac2},
        {"no chip strings", false, std::nullopt, std::nullopt, UsbFunctionVariant::Uac1},
        {"V3 mark with other text after it", false, chip(u"\x000B\x0005P-anything"), std::nullopt,
         UsbFunctionVariant::V3},
        {"V4", false, chip(u"7301 rev B"), std::nullopt, UsbFunctionVariant::V4},
        {"V5 from the second index", false, std::nullopt, chip(u"7303"), UsbFunctionVariant::V5},
        {"V6", false, chip(u"7304"), std::nullopt, UsbFunctionVariant::V6},
        {"other chip", false, chip(u"7302"), std::nullopt, UsbFunctionVariant::Uac1},
        {"the chip before V4", false, chip(u"7300"), std::nullopt, UsbFunctionVariant::Uac1},
        {"too short for a mark", false, chip(u"730"), std::nullopt, UsbFunctionVariant::Uac1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Plug(c.Uac2Device ? Uac2() : Uac1());
        if (c.String50) m_device->SetString(0x50, *c.String50);
        if (c.String32) m_device->SetString(0x32, *c.String32);
        // The UAC1 function refuses a device without chip strings and parses the others; the UAC2
        // function parses its device, and so do the V4 to V6 variants; V3 refuses a configuration
        // that is not its chip's descriptor set.
        const bool noChipString = c.Variant == UsbFunctionVariant::Uac1 && !c.String50 && !c.String32;
        const NTSTATUS expected =
            noChipString || c.Variant == UsbFunctionVariant::V3 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        EXPECT_EQ(StartPlugged(), expected);
        EXPECT_EQ(m_usb->FunctionVariant(), c.Variant);
        if (c.Uac2Device) {
            for (const auto& entry : m_device->Log()) {
                // The low byte of wValue is the string index; the high byte is the descriptor
                // type, and 3 marks a string descriptor.
                const UCHAR index = static_cast<UCHAR>(entry.Setup.wValue);
                EXPECT_FALSE(entry.What == sim::RequestLogEntry::Kind::Control &&
                             entry.Setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && (entry.Setup.wValue >> 8) == 3 &&
                             (index == 0x50 || index == 0x32))
                    << "chip string request on a UAC2 device";
            }
        }
        TearDown();
    }
}

TEST_F(UsbAudioDeviceTest, DevicesWithoutAUsableAudioControlInterfaceAreRefused)
{
    struct Case {
        const char* Name;
        DescriptorBuilder Builder;
    } cases[] = {
        {"protocol 0x10", [] {
             DescriptorBuilder b;
             b.AudioControl(0, 0x10, {});
             return b;
         }()},
        {"no AudioControl", [] {
             DescriptorBuilder b;
             // Class 0xFF is vendor-specific, so the device has no AudioControl interface at all.
             b.Interface(0, 0, 0xFF, 0, 0);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Plug(c.Builder);
        EXPECT_EQ(StartPlugged(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m_usb->FunctionVariant(), UsbFunctionVariant::None);
        TearDown();
    }
}

// ---- names ----

TEST_F(UsbAudioDeviceTest, NamingRules)
{
    struct Case {
        const char* Name;
        DeviceIdentity Identity;
        std::u16string Product, Manufacturer;
        // std::nullopt means the value must not be written. Vendor 0x0F3B gets Mfg for product
        // 0x0067 but not for 0x0070, a 60-character product name is cut to 49 characters, and
        // string indexes of 0 write neither value.
        std::optional<std::u16string> FriendlyName, Mfg;
    } cases[] = {
        {"trailing blanks trimmed", {}, u"Speaker   ", u"Maker", u"Speaker", u"Maker"},
        {"shared vendor, named product", {.VendorId = 0x0F3B, .ProductId = 0x0067}, u"Box", u"Maker", u"Box",
         u"Maker"},
        {"shared vendor, other product", {.VendorId = 0x0F3B, .ProductId = 0x0070}, u"Box", u"Maker", u"Box",
         std::nullopt},
        {"no string indexes", {.Manufacturer = 0, .Product = 0}, u"Box", u"Maker", std::nullopt, std::nullopt},
        {"long name cut to 49 characters", {}, std::u16string(60, u'x'), u"M", std::u16string(49, u'x'), u"M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Plug(Uac1(c.Identity));
        // The product string is served at index 2 and the manufacturer at 1, the indexes Uac1's
        // default identity names.
        m_device->SetString(2, c.Product);
        m_device->SetString(1, c.Manufacturer);
        StartPlugged();
        EXPECT_EQ(m_usb->NameDevice(), STATUS_SUCCESS);
        auto expect = [&](const char16_t* value, const std::optional<std::u16string>& text) {
            const auto stored = InstanceValue(value);
            if (!text) {
                EXPECT_FALSE(stored.has_value()) << "unexpected value";
                return;
            }
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->Type, REG_SZ);
            // A REG_SZ value is the UTF-16 code units plus a 2-byte terminator, so "Box" is 8
            // bytes; memcpy gives the host-order layout the registry stores.
            std::vector<uint8_t> bytes((text->size() + 1) * 2, 0);
            std::memcpy(bytes.data(), text->data(), text->size() * 2);
            EXPECT_EQ(stored->Data, bytes);
        };
        expect(u"FriendlyName", c.FriendlyName);
        expect(u"Mfg", c.Mfg);
        TearDown();
    }
}

TEST_F(UsbAudioDeviceTest, StringDescriptorsAreReadWithinTheirLengthAndTheReply)
{
    struct Case {
        const char* Name;
        sim::Bytes Reply;
        bool Written;
    } cases[] = {
        {"bLength 0", {0x00, 0x03, 'A', 0}, false},
        {"bLength 1", {0x01, 0x03, 'A', 0}, false},
        {"bLength past the reply", {0x40, 0x03, 'A', 0, 'B', 0}, false},
        {"bLength within the reply", {0x04, 0x03, 'A', 0, 'B', 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Plug(Uac1());
        sim::RawRequest raw;
        // GET_DESCRIPTOR, device-to-host, for string 2 (wValue 0x0302) in language 0x0409 with
        // wLength 256. The raw reply replaces the product string.
        const uint8_t setup[8] = {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0x00, 0x01};
        std::memcpy(raw.Setup, setup, 8);
        raw.Reply = c.Reply;
        m_device->AddRaw(raw);
        StartPlugged();
        m_usb->NameDevice();
        const auto name = InstanceValue(u"FriendlyName");
        EXPECT_EQ(name.has_value(), c.Written);
        if (c.Written && name) {
            // bLength 4 within the 6-byte reply covers the 2-byte header and one character, so the
            // name is "A" plus its terminator. bLength 0 or 1 cannot hold a header, and 0x40 runs
            // past the reply.
            EXPECT_EQ(name->Data, (std::vector<uint8_t>{'A', 0, 0, 0}));
        }
        TearDown();
    }
}

// ---- ASIO settings ----

TEST_F(UsbAudioDeviceTest, AsioSampleTypeDefaultsByIdentity)
{
    struct Case {
        const char* Name;
        DeviceIdentity Identity;
        bool AsioCapable;
        std::optional<uint32_t> Stored;
        ULONG SampleType;
        // The two listed identities default to 17 and 27 and write that default; any other
        // identity uses 16 and writes nothing. A stored value (24) wins and stays. Without an ASIO
        // endpoint, even a listed identity gets 16 and nothing is written.
        std::optional<uint32_t> Written;
    } cases[] = {
        {"listed identity", {.VendorId = 0x0B05, .ProductId = 0x17F3}, true, std::nullopt, 17, 17},
        {"second listed identity", {.VendorId = 0x1043, .ProductId = 0x8593}, true, std::nullopt, 27, 27},
        {"other identity", {.VendorId = 0x0B05, .ProductId = 0x1234}, true, std::nullopt, 16, std::nullopt},
        {"value present", {.VendorId = 0x0B05, .ProductId = 0x17F3}, true, 24u, 24, 24u},
        {"no ASIO endpoint", {.VendorId = 0x0B05, .ProductId = 0x17F3}, false, std::nullopt, 16, std::nullopt},
    };
    m_functionless = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Plug(Uac1(c.Identity));
        // Gives the PDO the same vendor and product as the descriptor, with revision 0x0100.
        platform::DeviceSetUpUsb(m_bus->Pdo(), c.Identity.VendorId, c.Identity.ProductId, 0x0100);
        if (c.Stored) {
            platform::RegistrySetValue(SettingsKey(), u"ASIOMLDataBitDepth", REG_BINARY,
                                       Dword(*c.Stored));
        }
        StartPlugged();
        bool destroyed = false;
        // The fake is bound after the start, and LoadAsioSettings is then called directly, so the
        // ASIO endpoint check sees the fake's endpoints.
        FakeFunction* fake = BindFake(&destroyed);
        fake->AsioCapable = c.AsioCapable;
        EXPECT_EQ(m_usb->LoadAsioSettings(), STATUS_SUCCESS);
        EXPECT_EQ(m_usb->AsioSampleType(), c.SampleType);
        EXPECT_EQ(m_usb->AsioDefaultSampleType(), c.SampleType);
        EXPECT_EQ(m_usb->AsioLatencyIndex(), 4u);
        EXPECT_EQ(m_usb->AsioSampleRate(), 48000u);
        const auto stored = platform::RegistryGetValue(SettingsKey(), u"ASIOMLDataBitDepth");
        if (c.Written) {
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->Data, Dword(*c.Written));
        } else {
            EXPECT_FALSE(stored.has_value());
        }
        TearDown();
    }
}

}  // namespace

// ---- hostile descriptors ----

namespace {

TEST_F(UsbAudioDeviceTest, AConfigurationLongerThanItsBytesIsHeldToWhatArrived)
{
    DescriptorBuilder builder = Uac1();
    sim::Bytes config = builder.Configuration();
    const size_t real = config.size();
    // Bytes 2 and 3 hold wTotalLength in little-endian order, so this claims 0x0400 (1024) bytes,
    // more than the device sends.
    config[2] = 0x00;  // wTotalLength 0x400
    config[3] = 0x04;
    Plug(builder.DeviceDescriptor(), config);
    EXPECT_EQ(StartPlugged(), STATUS_UNSUCCESSFUL);  // no chip string
    ASSERT_NE(m_usb->GetConfigurationDescriptor(), nullptr);
    // The stored descriptor's wTotalLength is cut to the byte count that arrived. The function is
    // still chosen, and the start fails only for the missing chip string.
    EXPECT_EQ(m_usb->GetConfigurationDescriptor()->wTotalLength, real);
    EXPECT_EQ(m_usb->FunctionVariant(), UsbFunctionVariant::Uac1);
}

TEST_F(UsbAudioDeviceTest, MutatedConfigurationsAreConfiguredOrRefused)
{
    const DescriptorBuilder builder = Uac1();
    const sim::Bytes seed = builder.Configuration();
    // A fixed seed makes the 300 mutated configurations the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        sim::Bytes config = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // `at` comes from the current size, because an earlier truncation may have shortened
            // the bytes.
            const size_t at = rng() % config.size();
            switch (rng() % 4) {
            case 0: config[at] = static_cast<uint8_t>(rng()); break;
            // Values 0 to 2 often land on a bLength, where 0 and 1 stop a descriptor walk and 2 is
            // a bare header.
            case 1: config[at] = static_cast<uint8_t>(rng() % 3); break;
            // Truncation keeps at least one byte.
            case 2: config.resize(std::max<size_t>(at, 1)); break;
            default: config[at] = 0xFF; break;
            }
        }
        SCOPED_TRACE(round);
        Plug(builder.DeviceDescriptor(), config);
        const NTSTATUS status = StartPlugged();
        // No chip string is set, so no round may start. Each round must still keep wTotalLength
        // within the bytes it got and leave no request pending.
        EXPECT_FALSE(NT_SUCCESS(status));  // no function class is built yet
        if (PUSB_CONFIGURATION_DESCRIPTOR stored = m_usb->GetConfigurationDescriptor()) {
            EXPECT_LE(stored->wTotalLength, config.size());
        }
        EXPECT_EQ(m_bus->PendingCount(), 0u);
        TearDown();
    }
}

}  // namespace

namespace {

TEST_F(UsbAudioDeviceTest, EveryAllocationFailureDuringStartFailsCleanly)
{
    bool reachedEnd = false;
    // The n-th allocation after creation fails. The loop stops after the first n the start never
    // reaches, and with the cap of 400 the start must allocate fewer than 399 times.
    for (uint64_t n = 1; n < 400 && !reachedEnd; ++n) {
        SCOPED_TRACE(n);
        Plug(Uac1());
        // A chip string at 0x50 lets the UAC1 function accept the device, so every allocation of a
        // full start is reached.
        m_device->SetString(0x50, u"chip");  // so that the function gets through its parsers
        const uint64_t injected = platform::PoolInjectedFailures();
        const NTSTATUS status = StartPlugged(n);
        // Failures are cleared right after the start, so TearDown's own allocations are not hit.
        platform::PoolClearFailures();
        // If no failure was injected, the start made fewer than n allocations; it ran to the end
        // and must have succeeded.
        reachedEnd = platform::PoolInjectedFailures() == injected;
        if (reachedEnd) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        } else if (NT_SUCCESS(status)) {
            // Only what a start can go without (the settings file, a vendor block) may be missing.
            EXPECT_EQ(status, STATUS_SUCCESS);
        } else {
            // A failed start must report one of these resource or parse statuses; the harness's
            // leak check then covers the partly built objects.
            EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL ||
                        status == STATUS_INVALID_PARAMETER || status == STATUS_NO_MEMORY)
                << std::hex << status;
        }
        TearDown();
    }
    EXPECT_TRUE(reachedEnd);
}

}  // namespace
