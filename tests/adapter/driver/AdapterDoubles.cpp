/*
 * Supplies the device double that the adapter builds through its factory, along with a
 * process-wide script and event log shared with the tests. Tests fill the script before a start;
 * Configure turns each scripted endpoint shape into a StreamEngine with two stereo formats and a
 * linked pair of terminals, while Init, capabilities and the ASIO answers follow the script's
 * statuses. The overridden calls append a string to the event log, Stop also recording the I/O
 * manager's enabled state of both private interfaces, so a test can compare a whole sequence.
 * ResetTestDevice must run between tests because both globals outlive any device.
 */
#include "tests/adapter/driver/AdapterDoubles.h"

#include <cstring>

#include "adapter/AdapterExtension.h"
#include "adapter/DriverGuids.h"
#include "adapter/driver/Adapter.h"
#include "platform/io/IoHost.h"
#include "tests/adapter/EntityDoubles.h"

namespace kvxtest {
namespace {

constexpr ULONG TEST_DEVICE_TAG = MakePoolTag("TDev");

// Read by every device the factory creates, so a test must set it before the start it wants to
// shape.
TestDeviceScript g_script;
// Ordered log of what the doubles were asked; entries are only appended here and cleared by
// ResetTestDevice or the tests.
std::vector<std::string> g_events;

}  // namespace

TestDeviceScript& DeviceScript() { return g_script; }
std::vector<std::string>& DeviceEvents() { return g_events; }

void ResetTestDevice()
{
    // Restores the defaults of every field: no endpoints and success for every scripted status.
    g_script = TestDeviceScript{};
    g_events.clear();
}

NTSTATUS CreateTestDevice(PUNKNOWN* ppDevice)
{
    // A null result from the pool allocation is reported as STATUS_INSUFFICIENT_RESOURCES with a
    // null out pointer.
    auto* device = new (NonPagedPoolNx, TEST_DEVICE_TAG) TestDevice();
    if (device == nullptr) {
        *ppDevice = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The reference taken here is the one handed to the caller through the non-delegating unknown.
    device->NonDelegatingAddRef();
    *ppDevice = device->GetNonDelegatingUnknown();
    return STATUS_SUCCESS;
}

// Always an extensible record with the valid bits equal to the container bits. For 2 channels,
// 48000 Hz and 24 bits: block align 2*24/8 = 6 bytes and 48000*6 = 288000 bytes per second; for 16
// bits, 4 and 192000.
WaveFormatRecord TestFormat(USHORT channels, ULONG rate, USHORT bits, const GUID& subFormat)
{
    WaveFormatRecord f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = static_cast<WORD>(bits == 24 ? 24 : bits);
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
    f.Samples.wValidBitsPerSample = bits;
    // A stereo record gets mask 3; any other channel count gets 4.
    f.dwChannelMask = channels == 2 ? 3 : 4;
    f.SubFormat = subFormat;
    return f;
}

// Lets a test see in the log the moment the last reference went.
TestDevice::~TestDevice() { g_events.push_back("Destroyed"); }

NTSTATUS TestDevice::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    // A null out pointer skips the ASIO answer and falls through to the base lookup.
    if (ppvObject != nullptr && IsEqualGUID(iid, AsioPrivateIid)) {
        return ReturnInterface(static_cast<IAsioDevice*>(this), ppvObject);
    }
    return AudioHal::NonDelegatingQueryInterface(iid, ppvObject);
}

std::string TestDevice::InterfaceState()
{
    // Without an adapter extension the state is left out, so the event reads just "Stop".
    if (GetAdapterExtension(m_pFunctionalDevice) == nullptr) {
        return "";
    }
    // The I/O manager's word, not the adapter's flags: a flag cleared without the interface
    // being disabled must show.
    auto enabled = [this](const GUID& interfaceClass) {
        for (const auto& r : platform::IoInterfaces()) {
            if (r.PhysicalDevice == m_pPhysicalDevice && IsEqualGUID(r.InterfaceClass, interfaceClass)) {
                return r.Enabled;
            }
        }
        // An interface that is not registered for this physical device counts as disabled.
        return false;
    };
    return std::string(" enum=") + (enabled(EnumDeviceInterfaceGuid) ? "1" : "0") + " asio=" +
           (enabled(AsioDeviceInterfaceGuid) ? "1" : "0");
}

TopologyNode* TestDevice::AddTerminal(StreamEngine* pEndpoint, LONG lType, ULONG ulKind)
{
    // Ids come from the device-wide counter, so terminals of different endpoints never share one.
    TestEntity* e = TestEntity::New(m_ulNextId++, lType);
    e->m_bTerminal = true;
    e->m_ulKind = ulKind;
    AddEntity(e);
    pEndpoint->AddEntity(e);
    // Drops the reference from New; the returned node is only used while the device and endpoint
    // still have the entity added.
    e->Release();
    return e;
}

NTSTATUS TestDevice::AddTestEndpoint(ULONG ulIndex, const TestEndpointShape& shape)
{
    // The endpoint keeps the scripted status that its UnregisterWave will answer.
    auto* pEndpoint = new (NonPagedPoolNx, TEST_DEVICE_TAG) TestEndpoint(ulIndex, shape.UnregisterStatus);
    if (pEndpoint == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pEndpoint->NonDelegatingAddRef();
    // Each later step runs only while every earlier one succeeded, so the first failure is what
    // the method returns.
    NTSTATUS status = pEndpoint->Init(shape.Capture);
    // With Pcm false both formats are IEEE float, which the removal-after-failed-start test
    // expects to cost the endpoint its wave filter.
    const GUID& sub = shape.Pcm ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    for (USHORT bits : {USHORT(16), USHORT(24)}) {
        const WaveFormatRecord f = TestFormat(2, 48000, bits, sub);
        if (NT_SUCCESS(status)) status = pEndpoint->AddFormat(&f);
    }
    if (NT_SUCCESS(status)) {
        // A streaming terminal on the USB side, a jack-less terminal of the endpoint's kind on
        // the other; without a streaming terminal the USB side is a microphone-type one.
        const ULONG ulStreamKind = shape.StreamingTerminal ? ENDPOINT_KIND_STREAM : ENDPOINT_KIND_MICROPHONE;
        // Data flows input to output: a capture endpoint has its jack-less kind at the input and
        // the streaming terminal at the output, a render endpoint the reverse.
        TopologyNode* pInput =
            AddTerminal(pEndpoint, ENTITY_INPUT_TERMINAL, shape.Capture ? shape.Kind : ulStreamKind);
        TopologyNode* pOutput =
            AddTerminal(pEndpoint, ENTITY_OUTPUT_TERMINAL, shape.Capture ? ulStreamKind : shape.Kind);
        const ULONG ulSource = pInput->GetId();
        // Wires the output terminal to the input as its only source.
        pOutput->SetSources(1, &ulSource);
        status = AddEndpoint(pEndpoint);
    }
    // Gives up the local reference on success and failure alike.
    pEndpoint->NonDelegatingRelease();
    return status;
}

NTSTATUS TestDevice::Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFunctionalDevice, PDEVICE_OBJECT pLowerDevice,
                          PDEVICE_OBJECT pPhysicalDevice)
{
    // Recorded before the base call, so "Init" appears even when bring-up fails.
    g_events.push_back("Init");
    const NTSTATUS status = AudioHal::Init(pResourceList, pFunctionalDevice, pLowerDevice, pPhysicalDevice);
    // A base failure wins; otherwise the scripted status is returned after the base work is done.
    return NT_SUCCESS(status) ? g_script.InitStatus : status;
}

NTSTATUS TestDevice::Configure()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (g_script.Endpoints.empty()) {
        // A device without streaming interfaces still has its terminals: a line input wired to
        // a speaker.
        TestEntity* pInput = TestEntity::New(m_ulNextId++, ENTITY_INPUT_TERMINAL);
        TestEntity* pOutput = TestEntity::New(m_ulNextId++, ENTITY_OUTPUT_TERMINAL);
        pInput->m_bTerminal = pOutput->m_bTerminal = true;
        pInput->m_ulKind = ENDPOINT_KIND_LINE;
        pOutput->m_ulKind = ENDPOINT_KIND_SPEAKER;
        const ULONG ulSource = pInput->GetId();
        pOutput->SetSources(1, &ulSource);
        AddEntity(pInput);
        AddEntity(pOutput);
        pInput->Release();
        pOutput->Release();
    }
    // Endpoint indexes follow the script's order and are the numbers the "Unregister n" events
    // carry; the loop stops at the first failing endpoint.
    for (ULONG i = 0; NT_SUCCESS(status) && i < g_script.Endpoints.size(); ++i) {
        status = AddTestEndpoint(i, g_script.Endpoints[i]);
    }
    return status;
}

NTSTATUS TestDevice::Start()
{
    g_events.push_back("Start");
    AdapterExtension* e = GetAdapterExtension(m_pFunctionalDevice);
    // The link is cut before the base Start so the adapter's later enable meets it already broken.
    if (g_script.BreakEnumLinkAtStart && e != nullptr) {
        // The link names no interface any more: enabling it fails.
        e->EnumSymbolicLink.Length = 0;
    }
    return AudioHal::Start();
}

NTSTATUS TestDevice::Stop()
{
    // The state is taken before the base Stop, showing whether the adapter disabled the interfaces
    // before stopping the device.
    g_events.push_back("Stop" + InterfaceState());
    return AudioHal::Stop();
}

NTSTATUS TestDevice::OnPnpIrp(PIRP pIrp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(pIrp);
    // Records the major and minor codes as numbers; the IRP is not forwarded and success is
    // returned.
    g_events.push_back("OnPnp " + std::to_string(stack->MajorFunction) + "/" + std::to_string(stack->MinorFunction));
    return STATUS_SUCCESS;
}

NTSTATUS TestDevice::GetEndpointCapabilities(ULONG ulIndex, AudioCapabilities* pCapabilities)
{
    // An index outside the script yields all-zero capabilities and still succeeds.
    std::memset(pCapabilities, 0, sizeof(*pCapabilities));
    if (ulIndex < g_script.Endpoints.size() && g_script.Endpoints[ulIndex].Asio) {
        pCapabilities->Flags = AUDIO_CAPABILITY_ASIO;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TestDevice::AsioOpenClient(PFILE_OBJECT)
{
    g_events.push_back("AsioOpen");
    // Open, close and cleanup all answer the one scripted ASIO status.
    return g_script.AsioStatus;
}

NTSTATUS TestDevice::AsioCloseClient(PFILE_OBJECT)
{
    g_events.push_back("AsioClose");
    return g_script.AsioStatus;
}

NTSTATUS TestDevice::AsioCleanupClient(PFILE_OBJECT)
{
    g_events.push_back("AsioCleanup");
    return g_script.AsioStatus;
}

NTSTATUS TestDevice::AsioGetBusy(PFILE_OBJECT, PVOID pBuffer)
{
    g_events.push_back("AsioBusy");
    const ULONG busy = 1;
    // Writes 1 before the status is known, so pBuffer must hold at least a ULONG.
    std::memcpy(pBuffer, &busy, sizeof busy);
    return g_script.AsioStatus;
}

NTSTATUS TestEndpoint::UnregisterWave(PDEVICE_OBJECT pFunctionalDevice, PIRP pIrp, PUNKNOWN pAdapter)
{
    g_events.push_back("Unregister " + std::to_string(m_ulIndex));
    // A scripted failure is returned without the base removal.
    if (!NT_SUCCESS(m_UnregisterStatus)) {
        return m_UnregisterStatus;
    }
    return StreamEngine::UnregisterWave(pFunctionalDevice, pIrp, pAdapter);
}

}  // namespace kvxtest
