// The enquiries and settings of the private ASIO interface: client records, driver name,
// channels, sample types, latencies, rates, buffer sizes, I/O formats and the notification event.
#include "asio/AsioDevice.h"
#include "asio/AsioLockScope.h"

#include <cstring>

#include "adapter/SettingsStore.h"
#include "platform/nt/Irql.h"
#include "platform/nt/Ob.h"
#include "platform/nt/Pool.h"
#include "platform/nt/RtlString.h"
#include "platform/usb/Usb.h"

// Buffer lengths in milliseconds, picked by index: GetLatencies and GetBufferSize multiply an
// entry by frames per millisecond (rate / 1000). The constructor's default index 4 selects 20 ms.
const LONG LatencyTable[ASIO_LATENCY_COUNT] = {4, 6, 8, 10, 20, 30, 40, 50};

namespace {

constexpr char ASIO_DEFAULT_DRIVER_NAME[] = "Tarvel USB ASIO Device";
// The block is 4 bytes larger than the 256 requested, so the terminator written after the longest
// accepted text still lands inside it. A 256-byte descriptor gives 127 characters, and the
// terminator then sits at bytes 256 and 257.
constexpr ULONG ASIO_STRING_BLOCK_BYTES = 260;
constexpr ULONG ASIO_STRING_REQUEST_BYTES = 256;
constexpr USHORT ASIO_STRING_LANGUAGE = 0x0409;
// What StreamEngine::GetName may write, in characters.
constexpr ULONG ASIO_ENDPOINT_NAME_CHARS = 100;
// Reply layout: channel index at 0 and direction at 4 (both input), owner flag at 8, sample type
// at 16 and a 32-byte name at 20. Bytes 12 to 15 stay zero, and 20 + 32 = 52.
constexpr ULONG ASIO_CHANNEL_INFO_BYTES = 52;
constexpr ULONG ASIO_CHANNEL_NAME_BYTES = 32;
// Four LONGs: endpoint count, output channels, input channels and a zero tail.
constexpr ULONG ASIO_CHANNELS_BYTES = 16;
// An 8-byte header (current index, entry count) followed by one LONG per latency entry, 40 bytes
// for eight entries.
constexpr ULONG ASIO_LATENCY_TABLE_BYTES = 8 + 4 * ASIO_LATENCY_COUNT;
// The order in which GET_SAMPLE_TYPES lists the codes.
constexpr LONG SAMPLE_TYPE_ORDER[] = {ASIO_ST_INT16_LSB, ASIO_ST_INT24_LSB, ASIO_ST_INT32_LSB16, ASIO_ST_INT32_LSB24,
                                      ASIO_ST_INT32_LSB};
// Each index in the flag arrays of AsioEndpointSampleTypes and GetSampleTypes names the code at
// the same index in SAMPLE_TYPE_ORDER.
constexpr ULONG SAMPLE_TYPE_COUNT = sizeof(SAMPLE_TYPE_ORDER) / sizeof(SAMPLE_TYPE_ORDER[0]);




}  // namespace

// Accepts the 16- and 24-bit packed codes, ASIO_ST_INT32_LSB, and any code from
// ASIO_ST_INT32_LSB16 through ASIO_ST_INT32_LSB24 inclusive. This covers codes in between that
// SAMPLE_TYPE_ORDER never lists.
bool AsioIsKnownSampleType(LONG lType)
{
    return lType == ASIO_ST_INT16_LSB || lType == ASIO_ST_INT24_LSB || lType == ASIO_ST_INT32_LSB ||
           (lType >= ASIO_ST_INT32_LSB16 && lType <= ASIO_ST_INT32_LSB24);
}

// Returns 2 or 3 for the packed types and 4 for every other known 32-bit code. An unknown code
// gives 0, which callers can test for.
ULONG AsioBytesPerSample(LONG lType)
{
    if (lType == ASIO_ST_INT16_LSB) {
        return 2;
    }
    if (lType == ASIO_ST_INT24_LSB) {
        return 3;
    }
    return AsioIsKnownSampleType(lType) ? 4 : 0;
}

// ---- life ----

AsioDevice::AsioDevice()
    : m_pAsioEndpoints(nullptr),
      m_ulAsioEndpointCount(0),
      m_ulAsioDefaultSampleType(ASIO_ST_INT16_LSB),
      m_ulAsioSampleType(ASIO_ST_INT16_LSB),
      m_ulAsioLatencyIndex(4),
      m_ulAsioSampleRate(48000),
      m_pAsioOwner(nullptr),
      m_ulAsioOwnerActive(0),
      m_ulAsioDeviceStopping(0),
      m_ulAsioBufferEndpoints(0),
      m_ulAsioBufferFrames(0),
      m_lAsioBufferSampleType(ASIO_ST_INT16_LSB),
      m_lAsioBufferIoFormat(ASIO_IO_FORMAT_PCM),
      m_bAsioRunning(0),
      m_bAsioSuspended(0),
      m_AsioResumeFailure(STATUS_SUCCESS),
      m_pAsioPendingStop(nullptr)
{
    // The client list and both spin locks must be ready before any Asio call, including the
    // destructor's teardown of an object that never opened a client.
    InitializeListHead(&m_AsioClients);
    KeInitializeSpinLock(&m_PinRingLock);
    KeInitializeSpinLock(&m_AsioStopLock);
}

AsioDevice::~AsioDevice() { AsioTeardown(); }

// Allocates the endpoint record array once, zero-filled. A zero count or an existing array returns
// success without allocating, so repeated calls keep the first array and its count.
NTSTATUS AsioDevice::AsioAllocateRecords(ULONG ulCount)
{
    PAGED_CODE();
    if (ulCount == 0 || m_pAsioEndpoints != nullptr) {
        return STATUS_SUCCESS;
    }
    auto* pRecords = static_cast<AsioEndpointRecord*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, ulCount * sizeof(AsioEndpointRecord), ASIO_CLIENT_TAG));
    if (pRecords == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(pRecords, 0, ulCount * sizeof(AsioEndpointRecord));
    m_pAsioEndpoints = pRecords;
    m_ulAsioEndpointCount = ulCount;
    return STATUS_SUCCESS;
}

// Resets each out-of-range setting to its constructor default. The rate ceiling keeps the value
// representable as LONG, the type clients store it in. For example, a rate of 0x80000000 falls
// back to 48000.
VOID AsioDevice::AsioCheckSettings()
{
    PAGED_CODE();
    if (!AsioIsKnownSampleType(static_cast<LONG>(m_ulAsioDefaultSampleType))) {
        m_ulAsioDefaultSampleType = ASIO_ST_INT16_LSB;
    }
    if (!AsioIsKnownSampleType(static_cast<LONG>(m_ulAsioSampleType))) {
        m_ulAsioSampleType = ASIO_ST_INT16_LSB;
    }
    if (m_ulAsioLatencyIndex >= ASIO_LATENCY_COUNT) {
        m_ulAsioLatencyIndex = 4;
    }
    if (m_ulAsioSampleRate < ASIO_PCM_RATE_MIN || m_ulAsioSampleRate > 0x7FFFFFFFu) {
        m_ulAsioSampleRate = 48000;
    }
}

VOID AsioDevice::AsioTeardown()
{
    PAGED_CODE();
    m_AsioLock.Lock();
    // A stop still waiting for D0 goes first: its client must be able to close.
    m_AsioLock.Unlock();
    // Any stop still waiting for D0 is flushed before clients are freed, so the stop's client can
    // still close.
    AsioFlushPendingStop();
    m_AsioLock.Lock();
    // Always takes the list head, because RemoveEntryList below shrinks the list. The loop ends
    // when every client record has been freed.
    while (!IsListEmpty(&m_AsioClients)) {
        auto* pClient = CONTAINING_RECORD(m_AsioClients.Flink, AsioClient, Links);
        // A started client still holds streams and buffers, so these are stopped, unregistered and
        // freed before its record goes.
        if (pClient->Started != 0) {
            AsioStopStreams();
            AsioUnregisterClients();
            AsioFreeBuffers();
        }
        // The owner's buffer-switch event is taken through AsioTakeBufferSwitchEvent; any other
        // client's comes from its record. Either way, the one reference is dropped once.
        PKEVENT pSwitch = pClient == m_pAsioOwner ? AsioTakeBufferSwitchEvent() : pClient->BufferSwitchEvent;
        pClient->BufferSwitchEvent = nullptr;
        if (pSwitch != nullptr) {
            ObDereferenceObject(pSwitch);
        }
        if (pClient->NotificationEvent != nullptr) {
            ObDereferenceObject(pClient->NotificationEvent);
        }
        RemoveEntryList(&pClient->Links);
        ExFreePoolWithTag(pClient, ASIO_CLIENT_TAG);
    }
    m_pAsioOwner = nullptr;
    m_ulAsioOwnerActive = 0;
    // Suspension and a stored resume failure belong to the owner just removed. Clearing them keeps
    // a later owner from inheriting them.
    __atomic_store_n(&m_bAsioSuspended, 0, __ATOMIC_SEQ_CST);
    m_AsioResumeFailure = STATUS_SUCCESS;
    AsioFreeBuffers();
    if (m_pAsioEndpoints != nullptr) {
        ExFreePoolWithTag(m_pAsioEndpoints, ASIO_CLIENT_TAG);
        m_pAsioEndpoints = nullptr;
        m_ulAsioEndpointCount = 0;
    }
    m_AsioLock.Unlock();
}

// Like AsioFindFileClient, but a record already marked CleanedUp counts as absent. Requests from a
// file being cleaned up are then refused with the caller's error.
AsioClient* AsioDevice::AsioFindClient(PFILE_OBJECT pFileObject)
{
    AsioClient* pClient = AsioFindFileClient(pFileObject);
    return pClient != nullptr && pClient->CleanedUp == 0 ? pClient : nullptr;
}

// Walks m_AsioClients without taking a lock; callers in this file hold m_AsioLock. Cleaned-up
// records are returned too, so open can refuse a duplicate and close can still free them.
AsioClient* AsioDevice::AsioFindFileClient(PFILE_OBJECT pFileObject)
{
    for (PLIST_ENTRY pEntry = m_AsioClients.Flink; pEntry != &m_AsioClients; pEntry = pEntry->Flink) {
        auto* pClient = CONTAINING_RECORD(pEntry, AsioClient, Links);
        if (pClient->FileObject == pFileObject) {
            return pClient;
        }
    }
    return nullptr;
}

// The count includes records marked CleanedUp that have not yet been closed.
ULONG AsioDevice::AsioClientCount()
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    ULONG n = 0;
    for (PLIST_ENTRY pEntry = m_AsioClients.Flink; pEntry != &m_AsioClients; pEntry = pEntry->Flink) {
        ++n;
    }
    return n;
}

// Copies the record while holding m_PinRingLock, so the caller gets a consistent snapshot. An
// index at or past m_ulAsioEndpointCount, or a missing array, returns false and leaves *pRecord
// untouched.
bool AsioDevice::AsioRecord(ULONG ulIndex, AsioEndpointRecord* pRecord)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_PinRingLock, &irql);
    const bool bFound = m_pAsioEndpoints != nullptr && ulIndex < m_ulAsioEndpointCount;
    if (bFound) {
        *pRecord = m_pAsioEndpoints[ulIndex];
    }
    KeReleaseSpinLock(&m_PinRingLock, irql);
    return bFound;
}

// Sets every registered notification event with a priority increment of 8, so each client re-reads
// settings after a change. Clients without an event are skipped.
VOID AsioDevice::AsioSignalClients()
{
    for (PLIST_ENTRY pEntry = m_AsioClients.Flink; pEntry != &m_AsioClients; pEntry = pEntry->Flink) {
        auto* pClient = CONTAINING_RECORD(pEntry, AsioClient, Links);
        if (pClient->NotificationEvent != nullptr) {
            KeSetEvent(pClient->NotificationEvent, 8, FALSE);
        }
    }
}

// Splits rates at ASIO_DSD_RATE_FIRST: PCM must be below it and DSD at or above it. Any other I/O
// format code fits no rate.
bool AsioDevice::AsioRateFitsIoFormat(LONG lIoFormat, ULONG ulRate)
{
    return (lIoFormat == ASIO_IO_FORMAT_PCM && ulRate < ASIO_DSD_RATE_FIRST) ||
           (lIoFormat == ASIO_IO_FORMAT_DSD && ulRate >= ASIO_DSD_RATE_FIRST);
}

// ---- endpoint queries ----

namespace {

// Zeroes each record before asking for it, and skips any index whose GetFormat fails. Visitors see
// only formats that were actually returned.
template <typename Visit> void ForEachFormat(StreamEngine* pEndpoint, Visit visit)
{
    const ULONG ulCount = pEndpoint->GetFormatCount();
    for (ULONG i = 0; i < ulCount; ++i) {
        WaveFormatRecord format;
        std::memset(&format, 0, sizeof format);
        if (NT_SUCCESS(pEndpoint->GetFormat(i, &format))) {
            visit(format);
        }
    }
}

bool IsPcm(const WaveFormatRecord& f) { return IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) != 0; }
bool IsDsd(const WaveFormatRecord& f) { return IsEqualGUID(f.SubFormat, VendorRawSubformat) != 0; }

}  // namespace

// The channel count is the widest PCM format the endpoint offers, not a sum. Formats with 2 and 8
// channels give 8.
ULONG AsioDevice::AsioPcmChannels(StreamEngine* pEndpoint)
{
    ULONG ulMax = 0;
    ForEachFormat(pEndpoint, [&](const WaveFormatRecord& f) {
        if (IsPcm(f) && f.Format.nChannels > ulMax) {
            ulMax = f.Format.nChannels;
        }
    });
    return ulMax;
}

ULONG AsioDevice::AsioDsdChannels(StreamEngine* pEndpoint)
{
    ULONG ulMax = 0;
    ForEachFormat(pEndpoint, [&](const WaveFormatRecord& f) {
        if (IsDsd(f) && f.Format.nChannels > ulMax) {
            ulMax = f.Format.nChannels;
        }
    });
    return ulMax;
}

// Any I/O format other than DSD is counted as PCM here.
ULONG AsioDevice::AsioChannels(StreamEngine* pEndpoint, LONG lIoFormat)
{
    return lIoFormat == ASIO_IO_FORMAT_DSD ? AsioDsdChannels(pEndpoint) : AsioPcmChannels(pEndpoint);
}

// True if at least one format of the endpoint matches the requested kind. An unknown I/O format
// code matches nothing.
bool AsioDevice::AsioSupportsIoFormat(StreamEngine* pEndpoint, LONG lIoFormat)
{
    bool bFound = false;
    ForEachFormat(pEndpoint, [&](const WaveFormatRecord& f) {
        bFound = bFound || (lIoFormat == ASIO_IO_FORMAT_PCM && IsPcm(f)) || (lIoFormat == ASIO_IO_FORMAT_DSD && IsDsd(f));
    });
    return bFound;
}

bool AsioDevice::AsioSupportsRate(StreamEngine* pEndpoint, LONG lIoFormat, ULONG ulRate)
{
    bool bFound = false;
    ForEachFormat(pEndpoint, [&](const WaveFormatRecord& f) {
        if (lIoFormat == ASIO_IO_FORMAT_PCM && IsPcm(f)) {
            bFound = bFound || f.Format.nSamplesPerSec == ulRate;
        } else if (lIoFormat == ASIO_IO_FORMAT_DSD && IsDsd(f)) {
            // DSD formats are matched by the rate their container runs at, not the bit rate the
            // client names. For 16-bit containers, a rate of 2822400 matches nSamplesPerSec 176400
            // (2822400 / 16).
            const ULONG ulBits = f.Format.wBitsPerSample;
            if (ulBits == 16) {
                bFound = bFound || f.Format.nSamplesPerSec == ulRate / 16;
            } else if (ulBits != 0 && f.Format.nChannels >= 2) {
                // Formats that would divide by zero are skipped.
                bFound = bFound || f.Format.nSamplesPerSec == ulRate / ulBits / (f.Format.nChannels / 2u);
            }
        }
    });
    return bFound;
}

ULONG AsioDevice::AsioEndpointSampleTypes(StreamEngine* pEndpoint, bool* pbFlags)
{
    for (ULONG i = 0; i < SAMPLE_TYPE_COUNT; ++i) {
        pbFlags[i] = false;
    }
    ForEachFormat(pEndpoint, [&](const WaveFormatRecord& f) {
        // Only PCM formats carry samples of these types: a raw-data container of 32 bits is no
        // 32-bit sample, and no PCM stream could be found for it.
        if (!IsPcm(f)) {
            return;
        }
        // Sets the flag at the index matching SAMPLE_TYPE_ORDER. A 32-bit container whose valid
        // bits are neither 16 nor 24, including 0 or 32, counts as ASIO_ST_INT32_LSB.
        const USHORT bits = f.Format.wBitsPerSample;
        if (bits == 16) {
            pbFlags[0] = true;
        } else if (bits == 24) {
            pbFlags[1] = true;
        } else if (bits == 32) {
            const USHORT valid = f.Samples.wValidBitsPerSample;
            pbFlags[valid == 16 ? 2 : valid == 24 ? 3 : 4] = true;
        }
    });
    // Returns the number of distinct types found, not the number of formats. pbFlags must hold
    // SAMPLE_TYPE_COUNT entries.
    ULONG n = 0;
    for (ULONG i = 0; i < SAMPLE_TYPE_COUNT; ++i) {
        n += pbFlags[i] ? 1 : 0;
    }
    return n;
}

// An endpoint whose capability query fails is treated as not ASIO, so it is skipped rather than
// failing the caller.
bool AsioDevice::AsioIsAsioEndpoint(ULONG ulIndex)
{
    AudioCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    return NT_SUCCESS(AsioHal()->GetEndpointCapabilities(ulIndex, &capabilities)) &&
           (capabilities.Flags & AUDIO_CAPABILITY_ASIO) != 0;
}

// Applies test to each ASIO endpoint in HAL order and stops at the first problem. A GetEndpoint
// failure returns its status, and a false test returns STATUS_UNSUCCESSFUL. A device without any
// ASIO endpoint returns STATUS_INVALID_PARAMETER, so success means at least one endpoint passed.
template <typename Test> NTSTATUS AsioDevice::AsioEveryEndpoint(Test test)
{
    IAudioHal* pHal = AsioHal();
    const ULONG ulCount = pHal->GetEndpointCount();
    bool bSeen = false;
    for (ULONG i = 0; i < ulCount; ++i) {
        if (!AsioIsAsioEndpoint(i)) {
            continue;
        }
        StreamEngine* pEndpoint = nullptr;
        const NTSTATUS status = pHal->GetEndpoint(i, &pEndpoint);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        bSeen = true;
        if (!test(pEndpoint)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return bSeen ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// ---- operations ----

NTSTATUS AsioDevice::AsioOpenClient(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    // A file object may hold only one record, even one already marked CleanedUp but not yet
    // closed.
    if (pFileObject == nullptr || AsioFindFileClient(pFileObject) != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* pClient = static_cast<AsioClient*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioClient), ASIO_CLIENT_TAG));
    if (pClient == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Zeroing leaves IoFormat, Started and both event pointers at zero. Type, latency and rate
    // start from the device-wide values.
    std::memset(pClient, 0, sizeof *pClient);
    pClient->FileObject = pFileObject;
    pClient->SampleType = static_cast<LONG>(m_ulAsioDefaultSampleType);
    pClient->LatencyIndex = static_cast<LONG>(m_ulAsioLatencyIndex);
    pClient->SampleRate = static_cast<LONG>(m_ulAsioSampleRate);
    InsertHeadList(&m_AsioClients, &pClient->Links);
    return STATUS_SUCCESS;
}

// No request is served by this entry; it always fails.
NTSTATUS AsioDevice::AsioReserved(PFILE_OBJECT) { return STATUS_UNSUCCESSFUL; }

NTSTATUS AsioDevice::AsioCloseClient(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindFileClient(pFileObject);
    if (pClient == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Closing a started client stops everything before the record is freed, because the streams
    // were registered on its behalf.
    if (pClient->Started != 0) {
        AsioStopStreams();
        AsioUnregisterClients();
        AsioFreeBuffers();
        pClient->Started = 0;
        __atomic_store_n(&m_bAsioSuspended, 0, __ATOMIC_SEQ_CST);
    }
    PKEVENT pSwitch = pClient == m_pAsioOwner ? AsioTakeBufferSwitchEvent() : pClient->BufferSwitchEvent;
    pClient->BufferSwitchEvent = nullptr;
    if (pSwitch != nullptr) {
        ObDereferenceObject(pSwitch);
    }
    // The device-wide sample type is persisted and made the new default only when the owner closes
    // or no owner is active. Closing a bystander while another client owns the device leaves the
    // stored setting alone.
    if (pClient == m_pAsioOwner || m_ulAsioOwnerActive == 0) {
        if (pClient == m_pAsioOwner) {
            m_pAsioOwner = nullptr;
            m_ulAsioOwnerActive = 0;
            // Nobody is left to resume, or to tell of a resume that failed.
            __atomic_store_n(&m_bAsioSuspended, 0, __ATOMIC_SEQ_CST);
            m_AsioResumeFailure = STATUS_SUCCESS;
        }
        ULONG ulType = m_ulAsioSampleType;
        AccessSettingsBinary(AsioFunctionalDevice(), SETTINGS_WRITE, &ulType, sizeof ulType, u"ASIOMLDataBitDepth");
        m_ulAsioDefaultSampleType = m_ulAsioSampleType;
    }
    if (pClient->NotificationEvent != nullptr) {
        ObDereferenceObject(pClient->NotificationEvent);
        pClient->NotificationEvent = nullptr;
    }
    RemoveEntryList(&pClient->Links);
    ExFreePoolWithTag(pClient, ASIO_CLIENT_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioGetDriverName(PFILE_OBJECT pFileObject, PVOID pBuffer, PULONG pulLength)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    // A missing length is refused before anything is written. For a client with no product string
    // index, the fixed default name is returned instead of reading the device.
    if (AsioFindClient(pFileObject) == nullptr || pulLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG ulLength = *pulLength;
    const UCHAR iProduct = AsioProductStringIndex();
    if (iProduct == 0) {
        const ULONG ulNeeded = sizeof(ASIO_DEFAULT_DRIVER_NAME);
        // A zero length is the size query: the full length, terminator included, is reported with
        // STATUS_BUFFER_OVERFLOW.
        if (ulLength == 0) {
            *pulLength = ulNeeded;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (pBuffer == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // A short buffer receives a truncated name and still gets STATUS_SUCCESS. With a length of
        // 5, four characters and a NUL are copied and *pulLength becomes 5.
        const ULONG ulCopy = ulLength < ulNeeded ? ulLength - 1 : ulNeeded - 1;
        std::memcpy(pBuffer, ASIO_DEFAULT_DRIVER_NAME, ulCopy);
        static_cast<PCHAR>(pBuffer)[ulCopy] = 0;
        *pulLength = ulCopy + 1;
        return STATUS_SUCCESS;
    }
    // A failed allocation is reported as STATUS_INVALID_PARAMETER, not as a resource shortage.
    auto* pBlock = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, ASIO_STRING_BLOCK_BYTES, ASIO_NAME_TAG));
    if (pBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(pBlock, 0, ASIO_STRING_BLOCK_BYTES);
    URB urb;
    std::memset(&urb, 0, sizeof urb);
    urb.UrbHeader.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    auto& request = urb.UrbControlDescriptorRequest;
    request.Index = iProduct;
    // Asks the device for the string at the product index, in ASIO_STRING_LANGUAGE. The reply
    // starts with a 2-byte header whose first byte is its total length.
    request.DescriptorType = 3;
    request.LanguageId = ASIO_STRING_LANGUAGE;
    request.TransferBuffer = pBlock;
    request.TransferBufferLength = ASIO_STRING_REQUEST_BYTES;
    NTSTATUS status = AsioUsb()->SubmitUrbSync(&urb);
    if (NT_SUCCESS(status)) {
        // The controller reports how many bytes arrived. Clamping it to the request size keeps the
        // length check below within what was asked for.
        const ULONG ulReceived =
            request.TransferBufferLength < ASIO_STRING_REQUEST_BYTES ? request.TransferBufferLength : ASIO_STRING_REQUEST_BYTES;
        const ULONG bLength = pBlock[0];
        // A descriptor shorter than its own header or longer than what arrived is not believed.
        if (ulReceived < 2 || bLength < 2 || bLength > ulReceived) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            // The text, cut at its length and stripped of trailing blanks, as ANSI.
            ULONG ulChars = (bLength - 2) / 2;
            auto* pText = reinterpret_cast<PWCHAR>(pBlock + 2);
            // The terminator goes right after the counted text, which cuts off any bytes the
            // device sent past bLength.
            pText[ulChars] = 0;
            while (ulChars > 0 && pText[ulChars - 1] == u' ') {
                pText[--ulChars] = 0;
            }
            UNICODE_STRING text;
            text.Buffer = pText;
            text.Length = static_cast<USHORT>(ulChars * sizeof(WCHAR));
            // MaximumLength counts the terminator, so the conversion sees a proper counted string.
            // With TRUE, the ANSI buffer is allocated by the call and freed below.
            text.MaximumLength = static_cast<USHORT>(text.Length + sizeof(WCHAR));
            ANSI_STRING ansi;
            std::memset(&ansi, 0, sizeof ansi);
            status = RtlUnicodeStringToAnsiString(&ansi, &text, TRUE);
            if (NT_SUCCESS(status)) {
                const ULONG n = ansi.Length + 1u;
                // Unlike the default-name path, a short but non-zero buffer gets
                // STATUS_BUFFER_TOO_SMALL and the required size, with nothing copied.
                if (ulLength == 0) {
                    *pulLength = n;
                    status = STATUS_BUFFER_OVERFLOW;
                } else if (ulLength < n) {
                    *pulLength = n;
                    status = STATUS_BUFFER_TOO_SMALL;
                } else if (pBuffer == nullptr) {
                    status = STATUS_INVALID_PARAMETER;
                } else {
                    std::memcpy(pBuffer, ansi.Buffer, ansi.Length);
                    static_cast<PCHAR>(pBuffer)[ansi.Length] = 0;
                    *pulLength = n;
                }
                RtlFreeAnsiString(&ansi);
            }
        }
    }
    ExFreePoolWithTag(pBlock, ASIO_NAME_TAG);
    return status;
}

NTSTATUS AsioDevice::AsioGetChannels(PFILE_OBJECT pFileObject, PVOID pBuffer, ULONG ulLength)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    IAudioHal* pHal = AsioHal();
    const ULONG ulCount = pHal->GetEndpointCount();
    // The reply must be exactly ASIO_CHANNELS_BYTES long, and a HAL without endpoints is refused
    // before the buffer is touched.
    if (pClient == nullptr || pBuffer == nullptr || ulLength != ASIO_CHANNELS_BYTES || ulCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(pBuffer, 0, ASIO_CHANNELS_BYTES);
    LONG lEndpoints = 0;
    LONG lOutputs = 0;
    LONG lInputs = 0;
    // Channels are counted in the client's I/O format and summed per direction. A playback
    // endpoint with 2 PCM channels plus a capture endpoint with 2 gives {2, 2, 2, 0}.
    for (ULONG i = 0; i < ulCount; ++i) {
        if (!AsioIsAsioEndpoint(i)) {
            continue;
        }
        StreamEngine* pEndpoint = nullptr;
        const NTSTATUS status = pHal->GetEndpoint(i, &pEndpoint);
        if (!NT_SUCCESS(status)) {
            // A GetEndpoint failure returns at once, leaving the zeroed reply in the buffer.
            return status;
        }
        ++lEndpoints;
        const LONG lChannels = static_cast<LONG>(AsioChannels(pEndpoint, pClient->IoFormat));
        if (pEndpoint->IsCapture()) {
            lInputs += lChannels;
        } else {
            lOutputs += lChannels;
        }
    }
    if (lEndpoints == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    AsioWriteLong(pBuffer, 0, lEndpoints);
    AsioWriteLong(pBuffer, 4, lOutputs);
    AsioWriteLong(pBuffer, 8, lInputs);
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioGetChannelInfo(PFILE_OBJECT pFileObject, PVOID pBuffer, ULONG ulLength)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Room for every character the endpoint's name may have.
    auto* pName = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, (ASIO_ENDPOINT_NAME_CHARS + 1) * sizeof(WCHAR), ASIO_NAME_TAG));
    if (pName == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(pName, 0, (ASIO_ENDPOINT_NAME_CHARS + 1) * sizeof(WCHAR));
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (ulLength == ASIO_CHANNEL_INFO_BYTES) {
        auto* pInfo = static_cast<PUCHAR>(pBuffer);
        // The caller's index counts across all endpoints of one direction in HAL order. It is read
        // before the reply area is cleared, since only the first 8 bytes are input.
        const LONG lChannel = AsioReadLong(pInfo, 0);
        const bool bInput = AsioReadLong(pInfo, 4) != 0;
        // Every reply field is written, also for a channel past every endpoint: what the system
        // buffer holds beyond the caller's input is not the caller's to read.
        std::memset(pInfo + 8, 0, ASIO_CHANNEL_INFO_BYTES - 8);
        IAudioHal* pHal = AsioHal();
        const ULONG ulCount = pHal->GetEndpointCount();
        LONG lTotal = 0;
        // Only a device without any ASIO endpoint refuses; a direction without one leaves the
        // record empty, as a channel past its endpoints does.
        bool bSeen = false;
        status = STATUS_SUCCESS;
        for (ULONG i = 0; i < ulCount; ++i) {
            if (!AsioIsAsioEndpoint(i)) {
                continue;
            }
            bSeen = true;
            StreamEngine* pEndpoint = nullptr;
            status = pHal->GetEndpoint(i, &pEndpoint);
            if (!NT_SUCCESS(status)) {
                break;
            }
            // Endpoints of the other direction neither add to the running total nor can match.
            if ((pEndpoint->IsCapture() != 0) != bInput) {
                continue;
            }
            const LONG lCount = static_cast<LONG>(AsioChannels(pEndpoint, pClient->IoFormat));
            lTotal += lCount;
            // The channel falls in the first endpoint at which the running total passes it. For
            // outputs A with 2 channels and B with 4, channel 3 gives totals 2 then 6. It lands in
            // B as local channel 3 + 4 - 6 = 1, named from B with suffix _01.
            if (lTotal > lChannel) {
                // The flag reports whether any client owns the device, not whether this client
                // does. DSD channels always report ASIO_ST_DSD_INT8_MSB1; PCM channels report the
                // client's current type.
                AsioWriteLong(pInfo, 8, m_pAsioOwner != nullptr ? 1 : 0);
                AsioWriteLong(pInfo, 16, pClient->IoFormat == ASIO_IO_FORMAT_DSD ? ASIO_ST_DSD_INT8_MSB1 : pClient->SampleType);
                pEndpoint->GetName(pName);
                CHAR text[ASIO_CHANNEL_NAME_BYTES];
                std::memset(text, 0, sizeof text);
                // The formatted name is cut to fit 32 bytes with a terminator. The whole 32-byte
                // block is then copied, padding included.
                RtlStringCbPrintfA(text, sizeof text, "%ws_%02d ch", pName, lChannel + lCount - lTotal);
                std::memcpy(pInfo + 20, text, sizeof text);
                break;
            }
        }
        // Without a match, success leaves the zeroed record and only a device without ASIO
        // endpoints fails. A GetEndpoint failure keeps its own status.
        if (NT_SUCCESS(status) && !bSeen) {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    ExFreePoolWithTag(pName, ASIO_NAME_TAG);
    return status;
}

NTSTATUS AsioDevice::AsioSetEvent(PFILE_OBJECT pFileObject, HANDLE hEvent)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    // Only one notification event per client: a second set is refused until AsioReleaseEvent, so
    // an existing reference is never overwritten.
    if (pClient == nullptr || pClient->NotificationEvent != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID pEvent = nullptr;
    // The handle is checked as a user-mode event with modify access. The reference taken here is
    // dropped by AsioReleaseEvent, AsioCloseClient or AsioTeardown.
    const NTSTATUS status =
        ObReferenceObjectByHandle(hEvent, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &pEvent, nullptr);
    if (NT_SUCCESS(status)) {
        pClient->NotificationEvent = static_cast<PKEVENT>(pEvent);
    }
    return status;
}

NTSTATUS AsioDevice::AsioReleaseEvent(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pClient->NotificationEvent == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ObDereferenceObject(pClient->NotificationEvent);
    pClient->NotificationEvent = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioGetBusy(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    if (AsioFindClient(pFileObject) == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Reports the owner-active flag as one LONG. Any client may ask, not just the owner.
    AsioWriteLong(pBuffer, 0, static_cast<LONG>(m_ulAsioOwnerActive));
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioGetSampleTypes(PFILE_OBJECT pFileObject, PVOID pBuffer, PULONG pulLength)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pulLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Starts with every type kept and removes each one that any ASIO endpoint lacks. The result is
    // the intersection: if one endpoint has 16- and 24-bit PCM and another only 16-bit, one type
    // is left and the reply is 12 bytes.
    bool bKeep[SAMPLE_TYPE_COUNT] = {true, true, true, true, true};
    bool bSeen = false;
    IAudioHal* pHal = AsioHal();
    const ULONG ulCount = pHal->GetEndpointCount();
    for (ULONG i = 0; i < ulCount; ++i) {
        if (!AsioIsAsioEndpoint(i)) {
            continue;
        }
        StreamEngine* pEndpoint = nullptr;
        if (!NT_SUCCESS(pHal->GetEndpoint(i, &pEndpoint))) {
            // A GetEndpoint failure ends the walk early and keeps the intersection built so far.
            break;
        }
        bSeen = true;
        bool bFlags[SAMPLE_TYPE_COUNT];
        AsioEndpointSampleTypes(pEndpoint, bFlags);
        for (ULONG k = 0; k < SAMPLE_TYPE_COUNT; ++k) {
            bKeep[k] = bKeep[k] && bFlags[k];
        }
    }
    ULONG n = 0;
    for (ULONG k = 0; k < SAMPLE_TYPE_COUNT; ++k) {
        n += bKeep[k] ? 1 : 0;
    }
    const ULONG ulReply = 8 + 4 * n;
    // A null buffer with a zero length is the size query. A null buffer with a non-zero length is
    // refused.
    if (pBuffer == nullptr) {
        if (*pulLength != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        *pulLength = ulReply;
        return bSeen ? STATUS_BUFFER_OVERFLOW : STATUS_INVALID_PARAMETER;
    }
    if (*pulLength < ulReply) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Reply: current device-wide type, count, then the kept codes in SAMPLE_TYPE_ORDER.
    AsioWriteLong(pBuffer, 0, static_cast<LONG>(m_ulAsioSampleType));
    AsioWriteLong(pBuffer, 4, static_cast<LONG>(n));
    ULONG ulAt = 8;
    for (ULONG k = 0; k < SAMPLE_TYPE_COUNT; ++k) {
        if (bKeep[k]) {
            AsioWriteLong(pBuffer, ulAt, SAMPLE_TYPE_ORDER[k]);
            ulAt += 4;
        }
    }
    // A successful read also aligns the client's own type with the device-wide one.
    pClient->SampleType = static_cast<LONG>(m_ulAsioSampleType);
    *pulLength = ulReply;
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioGetLatencyTable(PFILE_OBJECT pFileObject, PVOID pBuffer, PULONG pulLength)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pulLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Same size protocol as GetSampleTypes: a null buffer with zero length returns
    // ASIO_LATENCY_TABLE_BYTES and STATUS_BUFFER_OVERFLOW.
    if (pBuffer == nullptr) {
        if (*pulLength != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        *pulLength = ASIO_LATENCY_TABLE_BYTES;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (*pulLength < ASIO_LATENCY_TABLE_BYTES) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The client's index is refreshed from the device-wide value before the reply is written.
    pClient->LatencyIndex = static_cast<LONG>(m_ulAsioLatencyIndex);
    AsioWriteLong(pBuffer, 0, pClient->LatencyIndex);
    AsioWriteLong(pBuffer, 4, ASIO_LATENCY_COUNT);
    for (ULONG i = 0; i < ASIO_LATENCY_COUNT; ++i) {
        AsioWriteLong(pBuffer, 8 + 4 * i, LatencyTable[i]);
    }
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioSetSampleType(PFILE_OBJECT pFileObject, LONG lValue)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || !AsioIsKnownSampleType(lValue)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The type becomes device-wide at once and every client is told. It is persisted only when the
    // owner, or a client while no owner is active, closes.
    pClient->SampleType = lValue;
    m_ulAsioSampleType = static_cast<ULONG>(lValue);
    AsioSignalClients();
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioSetLatency(PFILE_OBJECT pFileObject, LONG lValue)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    // Only an index into LatencyTable is accepted: 0 through ASIO_LATENCY_COUNT - 1.
    if (pClient == nullptr || lValue < 0 || lValue >= static_cast<LONG>(ASIO_LATENCY_COUNT)) {
        return STATUS_INVALID_PARAMETER;
    }
    pClient->LatencyIndex = lValue;
    m_ulAsioLatencyIndex = static_cast<ULONG>(lValue);
    ULONG ulValue = m_ulAsioLatencyIndex;
    // Unlike the sample type, the latency index is persisted as soon as it is set.
    AccessSettingsBinary(AsioFunctionalDevice(), SETTINGS_WRITE, &ulValue, sizeof ulValue, u"ASIOMLDataLatency");
    AsioSignalClients();
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioGetLatencies(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pClient->LatencyIndex = static_cast<LONG>(m_ulAsioLatencyIndex);
    // Uses the device-wide index but the client's own rate, which can differ from
    // m_ulAsioSampleRate for a client that was started when the rate changed.
    const LONG L = LatencyTable[m_ulAsioLatencyIndex];
    const LONG R = pClient->SampleRate;
    LONG lInput = 0;
    LONG lOutput = 0;
    if (pClient->IoFormat != ASIO_IO_FORMAT_DSD) {
        // PCM sizes are whole milliseconds at rate / 1000 frames each, with output twice input. At
        // 48000 and 20 ms that gives 960 and 1920.
        lInput = (R / 1000) * L;
        lOutput = L * (R / 1000) * 2;
    } else if (R <= static_cast<LONG>(ASIO_DSD_RATE_FIRST) - 1) {
        lInput = L * 2816;
        lOutput = L * 5632;
    } else if (R % 44100 != 0) {
        lInput = (R / 48000) * L * 48;
        lOutput = (R / 48000) * L * 96;
    } else {
        lInput = (R / 44100) * L * 44;
        lOutput = (R / 44100) * L * 88;
    }
    AsioWriteLong(pBuffer, 0, lInput);
    AsioWriteLong(pBuffer, 4, lOutput);
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioGetSampleRate(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    if (AsioFindClient(pFileObject) == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Reports the device-wide rate, not the client's own SampleRate.
    AsioWriteLong(pBuffer, 0, static_cast<LONG>(m_ulAsioSampleRate));
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioCanSampleRate(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only asks the endpoints; the range checks of AsioSetSampleRate are not applied. A rate in
    // the wrong family for the I/O format fails only if no endpoint format matches.
    const ULONG ulRate = static_cast<ULONG>(AsioReadLong(pBuffer));
    const LONG lIoFormat = pClient->IoFormat;
    return AsioEveryEndpoint([&](StreamEngine* p) { return AsioSupportsRate(p, lIoFormat, ulRate); });
}

NTSTATUS AsioDevice::AsioSetSampleRate(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONG lRate = AsioReadLong(pBuffer);
    const ULONG ulRate = static_cast<ULONG>(lRate);
    // A rate the transfer arithmetic cannot divide by, or past int32, is never stored.
    if (lRate <= 0 || !AsioRateFitsIoFormat(pClient->IoFormat, ulRate) || ulRate < ASIO_PCM_RATE_MIN ||
        AsioHal()->GetEndpointCount() == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONG lIoFormat = pClient->IoFormat;
    const NTSTATUS status = AsioEveryEndpoint([&](StreamEngine* p) { return AsioSupportsRate(p, lIoFormat, ulRate); });
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A started client keeps the rate its buffers were sized for. The device-wide rate and the
    // stored setting change regardless, and running clients are told through their events.
    if (pClient->Started == 0) {
        pClient->SampleRate = lRate;
    }
    m_ulAsioSampleRate = ulRate;
    ULONG ulValue = ulRate;
    AccessSettingsBinary(AsioFunctionalDevice(), SETTINGS_WRITE, &ulValue, sizeof ulValue, u"ASIOMLSampleRate");
    if (pClient->Started != 0) {
        AsioSignalClients();
    }
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioGetBufferSize(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Refreshes the client's latency index and sizes from the client's own rate, as
    // AsioGetLatencies does.
    const ULONG i = m_ulAsioLatencyIndex;
    pClient->LatencyIndex = static_cast<LONG>(i);
    const LONG R = pClient->SampleRate;
    // The host's two buffers live in the 40 ms shared ring: a buffer of more than half of it
    // cannot be served, whatever the latency table goes up to.
    const LONG lLongestMs = LatencyTable[7] < ASIO_LONGEST_BUFFER_MS ? LatencyTable[7] : ASIO_LONGEST_BUFFER_MS;
    // The preferred length is the current latency entry, capped at the longest usable length.
    const LONG lPreferredMs = LatencyTable[i] < lLongestMs ? LatencyTable[i] : lLongestMs;
    LONG lMin = 0;
    LONG lMax = 0;
    LONG lPreferred = 0;
    LONG lGranularity = 1;
    if (pClient->IoFormat != ASIO_IO_FORMAT_DSD) {
        // PCM sizes are whole milliseconds. At 48000 the minimum is 48 * 4 = 192 frames, and the
        // granularity stays 1.
        lMin = (R / 1000) * LatencyTable[0];
        lMax = (R / 1000) * lLongestMs;
        lPreferred = (R / 1000) * lPreferredMs;
    } else {
        // DSD sizing needs a DSD rate that is a multiple of 44100 or 48000, otherwise the request
        // is refused. A rate that is a multiple of both is treated as 44100-based.
        if (R < static_cast<LONG>(ASIO_DSD_RATE_FIRST) || (R % 44100 != 0 && R % 48000 != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        const bool b44 = R % 44100 == 0;
        const LONG m = b44 ? R / 44100 : R / 48000;
        const LONG unit = b44 ? 44 : 48;
        // DSD never uses the 4 ms entry: minimum and, for index 0, preferred start at
        // LatencyTable[1]. At 2822400 the minimum is 64 * 6 * 44 = 16896 and the granularity is
        // 64.
        lMin = m * LatencyTable[1] * unit;
        lMax = m * lLongestMs * unit;
        lPreferred = m * (i < 1 ? LatencyTable[1] : lPreferredMs) * unit;
        lGranularity = m;
    }
    AsioWriteLong(pBuffer, 0, lMin);
    AsioWriteLong(pBuffer, 4, lMax);
    AsioWriteLong(pBuffer, 8, lPreferred);
    AsioWriteLong(pBuffer, 12, lGranularity);
    return STATUS_SUCCESS;
}

NTSTATUS AsioDevice::AsioCanIoFormat(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    if (AsioFindClient(pFileObject) == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Checks that every ASIO endpoint offers the format; no client state changes.
    const LONG lIoFormat = AsioReadLong(pBuffer);
    return AsioEveryEndpoint([&](StreamEngine* p) { return AsioSupportsIoFormat(p, lIoFormat); });
}

NTSTATUS AsioDevice::AsioSetIoFormat(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONG lIoFormat = AsioReadLong(pBuffer);
    // The I/O format is per client and is changed only if every ASIO endpoint supports it. An
    // unknown code fails with STATUS_UNSUCCESSFUL.
    const NTSTATUS status = AsioEveryEndpoint([&](StreamEngine* p) { return AsioSupportsIoFormat(p, lIoFormat); });
    if (NT_SUCCESS(status)) {
        pClient->IoFormat = lIoFormat;
    }
    return status;
}

NTSTATUS AsioDevice::AsioGetIoFormat(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    AsioLockScope lock(m_AsioLock);
    AsioClient* pClient = AsioFindClient(pFileObject);
    if (pClient == nullptr || pBuffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Returns this client's format, which starts at zero from AsioOpenClient's memset.
    AsioWriteLong(pBuffer, 0, pClient->IoFormat);
    return STATUS_SUCCESS;
}
