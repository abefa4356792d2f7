// The endpoint as the parsers set it up: Init (callback object, worker thread, limiter), its
// formats and alternate settings, its entities, the bus frame, content forwarding, destruction.
#include "platform/nt/Callback.h"
#include "platform/nt/Ob.h"
#include "platform/nt/ThreadHost.h"
#include "platform/portcls/PortClsHost.h"
#include "tests/adapter/EntityDoubles.h"
#include "tests/stream/StreamFixture.h"

namespace kvxtest {
namespace {

using EndpointSetupTest = StreamFixture;

TEST_F(EndpointSetupTest, InitCreatesTheCallbackObjectTheWorkerAndTheLimiter)
{
    // The live thread count is taken before the endpoint exists, so the check after Drop shows
    // that the worker thread Init started has ended.
    const size_t threads = platform::ThreadLiveCount();
    Uac1RenderEndpoint* endpoint = Render();
    ASSERT_NE(endpoint->GetTransportCallbackObject(), nullptr);
    ASSERT_NE(endpoint->GetWorkerThread(), nullptr);
    // The worker's recorded priority changes must number at least three: the second to last is 31
    // and the last is 24.
    const auto priorities = platform::ThreadPriorityHistory(endpoint->GetWorkerThread());
    ASSERT_GE(priorities.size(), 3u);
    EXPECT_EQ(priorities[priorities.size() - 2], 31);
    EXPECT_EQ(priorities.back(), 24);
    EXPECT_NE(endpoint->GetLimiter(), nullptr);

    // The callback object is published under the endpoint's address.
    char16_t name[CYCLIC_CONTROL_NAME_CHARS];
    // The name is built the same way the endpoint publishes it. ExCreateCallback with Create set
    // to FALSE only opens an object that already exists, so getting the endpoint's own pointer
    // back shows the object is published under that name.
    RtlStringCbPrintfW(name, sizeof name, u"\\Callback\\CyclicControlAddr%p", static_cast<void*>(endpoint));
    UNICODE_STRING callbackName;
    RtlInitUnicodeString(&callbackName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &callbackName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT opened = nullptr;
    ASSERT_EQ(ExCreateCallback(&opened, &attributes, FALSE, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(opened, endpoint->GetTransportCallbackObject());
    // The open took its own reference. Dropping it here lets Drop free the object, so the pool
    // count for the stream tag can reach zero.
    ObDereferenceObject(opened);

    // Release ends the worker and leaves nothing behind.
    Drop(endpoint);
    EXPECT_EQ(platform::ThreadLiveCount(), threads);
    EXPECT_EQ(platform::PoolLiveCount(USB_STREAM_TAG), 0u);
}

TEST_F(EndpointSetupTest, InitFailsCleanlyAtEveryAllocationAndWithoutAThread)
{
    // Each allocation Init makes, failed in turn: a clean error (or success without the limiter),
    // and nothing left once the endpoint is released. A failed thread creation the same.
    const size_t threads = platform::ThreadLiveCount();
    // Each pass fails the nth allocation Init makes. When a pass injects no failure, Init made
    // fewer than n allocations and ran unhindered, which ends the loop. The cap of 100 keeps a
    // runaway loop from going on.
    for (uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        // The serial marks where this pass starts. PoolLiveSince then counts only blocks allocated
        // afterwards, the endpoint itself included, and every one must be freed by the Release
        // below.
        const uint64_t serial = platform::PoolCurrentSerial();
        auto* endpoint = new (NonPagedPoolNx, UAC1_ENDPOINT_TAG) Uac1RenderEndpoint(nullptr, 1, 0);
        endpoint->GetNonDelegatingUnknown()->AddRef();
        const uint64_t injectedBefore = platform::PoolInjectedFailures();
        platform::PoolFailNthAllocation(n);
        const NTSTATUS status = endpoint->Init(FALSE, Owner());
        const bool injected = platform::PoolInjectedFailures() != injectedBefore;
        platform::PoolClearFailures();
        // A failing Init must report STATUS_INSUFFICIENT_RESOURCES and leave no callback object
        // behind. A pass that succeeds despite an injected failure is accepted, as when only the
        // limiter could not be built.
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
            EXPECT_EQ(endpoint->GetTransportCallbackObject(), nullptr) << "allocation " << n;
        }
        endpoint->GetNonDelegatingUnknown()->Release();
        EXPECT_EQ(platform::PoolLiveSince(serial), 0u) << "allocation " << n << ": " << platform::PoolLeakReport(serial);
        EXPECT_EQ(platform::ThreadLiveCount(), threads) << "allocation " << n;
        // With no failure injected, Init must succeed outright.
        if (!injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
    }

    auto* endpoint = new (NonPagedPoolNx, UAC1_ENDPOINT_TAG) Uac1RenderEndpoint(nullptr, 1, 0);
    endpoint->GetNonDelegatingUnknown()->AddRef();
    // Only the worker's creation fails. Init returns that status and leaves neither a worker nor a
    // callback object, so the callback object is also removed on this path.
    platform::ThreadFailNextCreate(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(endpoint->Init(FALSE, Owner()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(endpoint->GetWorkerThread(), nullptr);
    EXPECT_EQ(endpoint->GetTransportCallbackObject(), nullptr);
    // No worker to wait for: the release returns.
    endpoint->GetNonDelegatingUnknown()->Release();
}

TEST_F(EndpointSetupTest, InitWithoutLimiterBuffersStillSucceeds)
{
    auto* endpoint = new (NonPagedPoolNx, UAC1_ENDPOINT_TAG) Uac1RenderEndpoint(nullptr, 1, 0);
    endpoint->GetNonDelegatingUnknown()->AddRef();
    m_endpoints.push_back(endpoint);
    // Only allocations with the limiter buffer tag fail, so Init still succeeds but has no
    // limiter. The failures are cleared right after, so allocations made at fixture teardown are
    // not hit.
    platform::PoolFailNextWithTag(LIMITER_BUFFER_TAG);
    EXPECT_EQ(endpoint->Init(FALSE, Owner()), STATUS_SUCCESS);
    platform::PoolClearFailures();
    EXPECT_EQ(endpoint->GetLimiter(), nullptr);
}

TEST_F(EndpointSetupTest, FindAlternateSettingMatchesExtensibleRecordsWholeAndOthersByTheirFields)
{
    // The endpoint starts with an empty format list. The three formats added below are its only
    // ones, each tied to the alternate setting passed with it (1, 2, 3).
    Uac1RenderEndpoint* endpoint = Render({});
    const WaveFormatRecord f48 = PcmFormat(48000), f44 = PcmFormat(44100), f96 = PcmFormat(96000, 2, 24, 32);
    ASSERT_EQ(endpoint->AddFormat(&f48, 1), STATUS_SUCCESS);
    ASSERT_EQ(endpoint->AddFormat(&f44, 2), STATUS_SUCCESS);
    ASSERT_EQ(endpoint->AddFormat(&f96, 3), STATUS_SUCCESS);
    EXPECT_EQ(endpoint->GetFormatCount(), 3u);

    // Only the tag, channels, rate and bits are set here, and the record still finds alternate 2.
    // Records without the extensible form match on these fields. The extensible ones must match
    // whole, so wrongValidBits fails on its valid bits alone.
    WaveFormatRecord plain{};
    plain.Format.wFormatTag = WAVE_FORMAT_PCM;
    plain.Format.nChannels = 2;
    plain.Format.nSamplesPerSec = 44100;
    plain.Format.wBitsPerSample = 16;
    WaveFormatRecord wrongValidBits = f96;
    wrongValidBits.Samples.wValidBitsPerSample = 20;
    WaveFormatRecord ieee = plain;
    ieee.Format.wFormatTag = 3;
    struct Case {
        const char* name;
        WaveFormatRecord format;
        NTSTATUS status;
        UCHAR alternate;
    } cases[] = {
        {"extensible 48 kHz", f48, STATUS_SUCCESS, 1},
        {"extensible 96 kHz 24 in 32", f96, STATUS_SUCCESS, 3},
        {"PCM by channels, rate and bits", plain, STATUS_SUCCESS, 2},
        {"extensible differing in valid bits", wrongValidBits, STATUS_INVALID_PARAMETER, 0},
        {"another tag", ieee, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        // The output is reset before each case, so a failing lookup is expected to leave it at 0.
        UCHAR alternate = 0;
        EXPECT_EQ(endpoint->FindAlternateSetting(&c.format, &alternate), c.status) << c.name;
        EXPECT_EQ(alternate, c.alternate) << c.name;
    }
    // A null output pointer is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(endpoint->FindAlternateSetting(&f48, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EndpointSetupTest, FindEntityReturnsTheLastEntityWithTheIdWithoutAReference)
{
    Uac1CaptureEndpoint* endpoint = Capture();
    TestEntity* first = TestEntity::New(7, ENTITY_VOLUME);
    TestEntity* other = TestEntity::New(8, ENTITY_MUTE);
    ASSERT_EQ(endpoint->AddEntity(first), STATUS_SUCCESS);
    ASSERT_EQ(endpoint->AddEntity(other), STATUS_SUCCESS);
    // The reference count is unchanged after the lookup, which shows FindEntity returns the
    // pointer without adding a reference.
    const LONG references = first->GetReferenceCount();
    TopologyNode* found = nullptr;
    EXPECT_EQ(endpoint->FindEntity(7, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, first);
    EXPECT_EQ(first->GetReferenceCount(), references);
    // An unknown id returns STATUS_UNSUCCESSFUL and sets the output to nullptr.
    EXPECT_EQ(endpoint->FindEntity(9, &found), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(found, nullptr);
    // These Releases drop the references New gave the test.
    first->Release();
    other->Release();
}

TEST_F(EndpointSetupTest, CurrentFrameIsTheBusFrameAndZeroWithoutOwner)
{
    Uac1RenderEndpoint* endpoint = Render();
    // Time is run forward first, so the comparison is made with a bus frame that has moved.
    platform::RunFor(std::chrono::milliseconds(37));
    EXPECT_EQ(endpoint->GetCurrentFrame(), platform::usb::UsbBus::CurrentFrame());

    // This endpoint is never given an owner through Init, and it reports frame 0.
    auto* orphan = new (NonPagedPoolNx, UAC1_ENDPOINT_TAG) Uac1RenderEndpoint(nullptr, 1, 0);
    orphan->GetNonDelegatingUnknown()->AddRef();
    m_endpoints.push_back(orphan);
    EXPECT_EQ(orphan->GetCurrentFrame(), 0u);
}

// An owner without the device interface: its own answer to the query is the result.
class NoDeviceOwner : public AudioHal {
public:
    // Declares the unknown methods, including the NonDelegatingQueryInterface defined below.
    DECLARE_UNKNOWN_BASE()
    NoDeviceOwner() : AudioHal(nullptr) {}
    // Both overrides succeed and do nothing, so the owner differs from a working one only in its
    // answer to the device query.
    NTSTATUS Configure() override { return STATUS_SUCCESS; }
    NTSTATUS BuildConnections() override { return STATUS_SUCCESS; }
};

// A query for IID_IUsbDevice sets the output to nullptr and returns STATUS_NOT_SUPPORTED. Every
// other interface is handled by AudioHal, so the endpoint's Init still succeeds.
NTSTATUS NoDeviceOwner::NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject)
{
    if (ppvObject != nullptr && IsEqualGUID(iid, IID_IUsbDevice)) {
        *ppvObject = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    return AudioHal::NonDelegatingQueryInterface(iid, ppvObject);
}

TEST_F(EndpointSetupTest, SetContentIdReturnsTheFailureOfTheDeviceQuery)
{
    auto* owner = new (NonPagedPoolNx, UAC1_ENDPOINT_TAG) NoDeviceOwner();
    owner->GetNonDelegatingUnknown()->AddRef();
    auto* endpoint = new (NonPagedPoolNx, UAC1_ENDPOINT_TAG) Uac1RenderEndpoint(nullptr, 1, 0);
    endpoint->GetNonDelegatingUnknown()->AddRef();
    m_endpoints.push_back(endpoint);
    // Init does not need the device interface. SetContentId asks for it and passes the query's
    // failure back unchanged.
    ASSERT_EQ(endpoint->Init(FALSE, static_cast<IAudioHal*>(owner)), STATUS_SUCCESS);
    EXPECT_EQ(endpoint->SetContentId(42, nullptr), STATUS_NOT_SUPPORTED);
    Drop(endpoint);
    owner->GetNonDelegatingUnknown()->Release();
}

TEST_F(EndpointSetupTest, SetContentIdForwardsToTheLowerDeviceWithTheDataPipe)
{
    // The forward record is cleared first, so entries 0 and 1 belong to this test.
    platform::PcContentForwardsClear();
    Uac1RenderEndpoint* endpoint = Render();
    EXPECT_EQ(endpoint->SetContentId(42, nullptr), STATUS_SUCCESS);
    auto forwards = platform::PcContentForwards();
    ASSERT_EQ(forwards.size(), 1u);
    EXPECT_EQ(forwards[0].ContentId, 42u);
    EXPECT_EQ(forwards[0].Forward.DeviceObject, m_usb->GetLowerDevice());
    // Before any interface is selected, the forward carries only the lower device.
    EXPECT_EQ(forwards[0].Forward.Context, nullptr);  // no interface selected yet

    // While a format is prepared the data pipe's handle rides along.
    ClientDouble client;
    ASSERT_EQ(Register(endpoint, client, PcmFormat(48000), 5, 3), STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    // ClientStart prepares the format and selects the streaming interface. The next forward then
    // carries the data pipe handle, which appears as both Context and FileObject.
    ASSERT_EQ(endpoint->ClientStart(client.Record->Registration, &ms, &frame), STATUS_SUCCESS);
    EXPECT_EQ(endpoint->SetContentId(43, nullptr), STATUS_SUCCESS);
    forwards = platform::PcContentForwards();
    ASSERT_EQ(forwards.size(), 2u);
    EXPECT_NE(forwards[1].Forward.Context, nullptr);
    EXPECT_EQ(static_cast<PVOID>(forwards[1].Forward.FileObject), forwards[1].Forward.Context);
    EXPECT_EQ(endpoint->ClientStop(client.Record->Registration), STATUS_SUCCESS);
    EXPECT_EQ(endpoint->UnregisterClient(client.Record->Registration), STATUS_SUCCESS);
    // The record is cleared again, so later tests start with no forwards.
    platform::PcContentForwardsClear();
}

}  // namespace
}  // namespace kvxtest
