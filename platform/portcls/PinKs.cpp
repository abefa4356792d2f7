// The KS side of WaveCyclic pins: the pin set of a filter (instances, data ranges, data
// intersection through the miniport, processing modes), the create of a pin instance relative to
// the filter's file object, and the requests on a pin's file object (state, data format,
// position, content id, stream IRPs).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/nt/Irql.h"
#include "platform/nt/Pool.h"
#include "platform/portcls/PortClsHost.h"
#include "platform/portcls/WavePinInternal.h"

namespace platform {
namespace {

// The pin's copy of its format (the tag of the pin's own allocations).
constexpr ULONG kPinFormatTag = MakePoolTag("PcPn");

// The FsContext2 of a pin's file object (a filter's is null).
const char kPinFileKind = 'P';

// A value reply: a size query (no buffer) learns the size with STATUS_BUFFER_OVERFLOW.
NTSTATUS Reply(void* value, ULONG capacity, ULONG* valueSize, const void* data, ULONG bytes)
{
    if (capacity == 0 || value == nullptr) {
        *valueSize = bytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    // A buffer that is present but shorter than the value gets STATUS_BUFFER_TOO_SMALL with a size
    // of 0, unlike the size query above. Nothing is copied on either failure, so the caller's
    // buffer keeps its old contents.
    if (capacity < bytes) {
        *valueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(value, data, bytes);
    *valueSize = bytes;
    return STATUS_SUCCESS;
}

// GUID_NULL on either side acts as a wildcard. A client range that leaves its subformat null meets
// any subformat of the pin's range, and a null GUID in the pin's range meets any client value.
bool SameOrWildcard(const GUID& a, const GUID& b)
{
    return IsEqualGUID(a, b) || IsEqualGUID(a, GUID_NULL) || IsEqualGUID(b, GUID_NULL);
}

// Only the three format GUIDs are compared here. Sizes, channel counts and rates are left to the
// miniport's intersection or to DefaultIntersection.
bool Compatible(const KSDATARANGE& client, const KSDATARANGE& mine)
{
    return SameOrWildcard(client.MajorFormat, mine.MajorFormat) && SameOrWildcard(client.SubFormat, mine.SubFormat) &&
           SameOrWildcard(client.Specifier, mine.Specifier);
}

// The pin's ranges, without the attribute lists that follow ranges flagged with attributes.
struct PinRange {
    // Points into the pin descriptor's own DataRanges array; nothing is copied.
    const KSDATARANGE* Range;
    const KSATTRIBUTE_LIST* Attributes;  // null without
};

// DataRanges is walked in order, and a range flagged KSDATARANGE_ATTRIBUTES takes the next array
// slot as its attribute list, so the index skips that slot. Example: slots [R0 flagged, L0, R1]
// give two entries, {R0, L0} and {R1, null}. Null slots are dropped.
std::vector<PinRange> RangesOf(const PCPIN_DESCRIPTOR* pin)
{
    std::vector<PinRange> out;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    for (ULONG i = 0; ks.DataRanges != nullptr && i < ks.DataRangesCount; ++i) {
        const KSDATARANGE* range = ks.DataRanges[i];
        if (range == nullptr) continue;
        const KSATTRIBUTE_LIST* attributes = nullptr;
        // The bound check reports a flagged range in the last slot without attributes instead of
        // reading past DataRangesCount.
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) != 0 && i + 1 < ks.DataRangesCount) {
            attributes = reinterpret_cast<const KSATTRIBUTE_LIST*>(ks.DataRanges[++i]);
        }
        out.push_back({range, attributes});
    }
    return out;
}

// The bytes are appended, then zero padding brings the total to the next multiple of 8, so every
// record starts 8-byte aligned. Example: out at 24 bytes plus a 52-byte range gives 76, which is
// padded to 80.
void Append(std::vector<UCHAR>& out, const void* data, ULONG bytes)
{
    const auto* p = static_cast<const UCHAR*>(data);
    out.insert(out.end(), p, p + bytes);
    out.resize(AlignUp8(static_cast<ULONG>(out.size())), 0);
}

// KSPROPERTY_PIN_DATARANGES: a KSMULTIPLE_ITEM of the ranges, each 8-byte aligned; a range
// flagged with attributes is followed by its attribute list (a KSMULTIPLE_ITEM of attributes).
std::vector<UCHAR> DataRangesReply(const PCPIN_DESCRIPTOR* pin)
{
    const std::vector<PinRange> ranges = RangesOf(pin);
    // Starts with a zeroed KSMULTIPLE_ITEM placeholder, which is overwritten at the end once the
    // total size and count are known.
    std::vector<UCHAR> out(sizeof(KSMULTIPLE_ITEM), 0);
    for (const PinRange& r : ranges) {
        // FormatSize bytes are copied, so a range with extended fields, such as a
        // KSDATARANGE_AUDIO, goes out whole rather than as a bare KSDATARANGE.
        Append(out, r.Range, r.Range->FormatSize);
        if (r.Attributes == nullptr) continue;
        // The attribute list gets its own KSMULTIPLE_ITEM, so its Size covers only the list and
        // its padding. It is then appended directly after its range.
        std::vector<UCHAR> list(sizeof(KSMULTIPLE_ITEM), 0);
        for (ULONG a = 0; a < r.Attributes->Count; ++a) {
            const KSATTRIBUTE* attribute = r.Attributes->Attributes[a];
            Append(list, attribute, attribute->Size);
        }
        const KSMULTIPLE_ITEM header{static_cast<ULONG>(list.size()), r.Attributes->Count};
        std::memcpy(list.data(), &header, sizeof header);
        Append(out, list.data(), static_cast<ULONG>(list.size()));
    }
    // Count is the number of ranges, with attribute lists not counted. Size covers everything,
    // including the header, the lists and all padding.
    const KSMULTIPLE_ITEM header{static_cast<ULONG>(out.size()), static_cast<ULONG>(ranges.size())};
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

// The plain intersection for a miniport that leaves it to the port: two audio ranges with the
// WAVEFORMATEX specifier meet at the largest channel count, rate and sample size both allow.
NTSTATUS DefaultIntersection(const KSDATARANGE* client, const KSDATARANGE* mine, ULONG capacity, void* value,
                             ULONG* resultLength)
{
    // Only audio ranges with the WAVEFORMATEX specifier are handled, and both ranges must be long
    // enough to be read as KSDATARANGE_AUDIO. Anything else is STATUS_NO_MATCH, so
    // DataIntersection moves on to its next pair of ranges.
    if (!IsEqualGUID(mine->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUID(mine->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        client->FormatSize < sizeof(KSDATARANGE_AUDIO) || mine->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    KSDATARANGE_AUDIO a;
    KSDATARANGE_AUDIO b;
    // The ranges are copied into typed locals so that the audio fields are read from
    // KSDATARANGE_AUDIO objects.
    std::memcpy(&a, client, sizeof a);
    std::memcpy(&b, mine, sizeof b);
    // Each limit takes the highest value both ranges allow. Example: a client maximum of 8
    // channels, 32 bits and 192000 Hz against a pin maximum of 2, 24 and 48000 gives 2 channels,
    // 24 bits and 48000 Hz.
    const ULONG channels = std::min(a.MaximumChannels, b.MaximumChannels);
    const ULONG bits = std::min(a.MaximumBitsPerSample, b.MaximumBitsPerSample);
    const ULONG rate = std::min(a.MaximumSampleFrequency, b.MaximumSampleFrequency);
    // The chosen values must still reach both ranges' minimums, and the channel count must be
    // nonzero. Bits and channels must also fit the WORD fields of WAVEFORMATEX.
    if (channels == 0 || bits < std::max(a.MinimumBitsPerSample, b.MinimumBitsPerSample) ||
        rate < std::max(a.MinimumSampleFrequency, b.MinimumSampleFrequency) || bits > 0xFFFF || channels > 0xFFFF) {
        return STATUS_NO_MATCH;
    }
    // The reply is a KSDATAFORMAT followed directly by a WAVEFORMATEX. Its size is set before the
    // buffer checks, so a size query learns it.
    constexpr ULONG kSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    *resultLength = kSize;
    if (capacity == 0 || value == nullptr) return STATUS_BUFFER_OVERFLOW;
    if (capacity < kSize) return STATUS_BUFFER_TOO_SMALL;
    // The header takes the pin range's GUIDs. FormatSize and Flags are overwritten because the
    // range's values describe the range, not the resulting format.
    KSDATAFORMAT format = *mine;
    format.FormatSize = kSize;
    format.Flags = 0;
    // Block align is the channel count times whole bytes per sample, with bits rounded up.
    // Example: 2 channels at 24 bits give 2 * 3 = 6, and at 48000 Hz nAvgBytesPerSec is 288000.
    const ULONG blockAlign = channels * ((bits + 7) / 8);
    format.SampleSize = blockAlign;
    WAVEFORMATEX wave{};
    // A pin range with the IEEE float subformat yields WAVE_FORMAT_IEEE_FLOAT; every other
    // subformat yields WAVE_FORMAT_PCM.
    wave.wFormatTag = IsEqualGUID(mine->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? WAVE_FORMAT_IEEE_FLOAT
                                                                                  : WAVE_FORMAT_PCM;
    wave.nChannels = static_cast<WORD>(channels);
    wave.nSamplesPerSec = rate;
    wave.nBlockAlign = static_cast<WORD>(blockAlign);
    wave.nAvgBytesPerSec = blockAlign * rate;
    wave.wBitsPerSample = static_cast<WORD>(bits);
    std::memcpy(value, &format, sizeof format);
    std::memcpy(static_cast<UCHAR*>(value) + sizeof format, &wave, sizeof wave);
    return STATUS_SUCCESS;
}

// KSPROPERTY_PIN_DATAINTERSECTION: KSP_PIN, then a KSMULTIPLE_ITEM of the client's ranges. Each
// client range meets each of the pin's ranges in turn; the first format found wins.
NTSTATUS DataIntersection(IMiniport* miniport, ULONG pinId, const PCPIN_DESCRIPTOR* pin, const UCHAR* input,
                          ULONG inputSize, void* value, ULONG capacity, ULONG* valueSize)
{
    // The input must hold at least the KSP_PIN and the header of the client's range list.
    if (inputSize < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR* list = input + sizeof(KSP_PIN);
    const ULONG available = inputSize - sizeof(KSP_PIN);
    KSMULTIPLE_ITEM item;
    std::memcpy(&item, list, sizeof item);
    // The list's Size counts its own header and must fit within the bytes that follow the KSP_PIN.
    if (item.Size < sizeof item || item.Size > available) return STATUS_INVALID_PARAMETER;
    // Every client range and attribute list lies within the list before any is used.
    std::vector<std::vector<ULONGLONG>> clientRanges;  // 8-byte aligned copies
    // Offsets are relative to the start of the list. Each range and each attribute list begins
    // 8-byte aligned, the same layout DataRangesReply produces.
    ULONG offset = sizeof item;
    for (ULONG i = 0; i < item.Count; ++i) {
        if (item.Size - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
        KSDATARANGE header;
        std::memcpy(&header, list + offset, sizeof header);
        // FormatSize must cover at least a KSDATARANGE and must not run past the list's Size.
        if (header.FormatSize < sizeof(KSDATARANGE) || header.FormatSize > item.Size - offset) {
            return STATUS_INVALID_PARAMETER;
        }
        // Each range is copied into ULONGLONG storage, so the miniport always gets an 8-byte
        // aligned range whatever the caller's buffer. The rounded-up count covers a FormatSize
        // that is not a multiple of 8.
        std::vector<ULONGLONG> copy((header.FormatSize + 7) / 8, 0);
        std::memcpy(copy.data(), list + offset, header.FormatSize);
        clientRanges.push_back(std::move(copy));
        offset = AlignUp8(offset + header.FormatSize);
        // The attribute list after a flagged range is bounds-checked and stepped over. Its
        // contents are not passed to the intersection.
        if ((header.Flags & KSDATARANGE_ATTRIBUTES) != 0) {
            KSMULTIPLE_ITEM attributes;
            if (offset > item.Size || item.Size - offset < sizeof attributes) return STATUS_INVALID_PARAMETER;
            std::memcpy(&attributes, list + offset, sizeof attributes);
            if (attributes.Size < sizeof attributes || attributes.Size > item.Size - offset) {
                return STATUS_INVALID_PARAMETER;
            }
            offset = AlignUp8(offset + attributes.Size);
        }
        // Padding may carry the offset past Size only after the last range. With further ranges
        // still to read, that is an invalid list.
        if (offset > item.Size && i + 1 < item.Count) return STATUS_INVALID_PARAMETER;
    }
    const std::vector<PinRange> mine = RangesOf(pin);
    // Client ranges are tried in list order, each against the pin's ranges in descriptor order.
    // The first pair that answers with a format or a size ends the search.
    for (auto& copy : clientRanges) {
        auto* client = reinterpret_cast<KSDATARANGE*>(copy.data());
        for (const PinRange& r : mine) {
            if (!Compatible(*client, *r.Range)) continue;
            ULONG resultLength = 0;
            // The miniport gets the buffer only when capacity is nonzero, so a size query reaches
            // it as a null buffer.
            NTSTATUS status = miniport->DataRangeIntersection(pinId, client, const_cast<KSDATARANGE*>(r.Range),
                                                              capacity, capacity != 0 ? value : nullptr,
                                                              &resultLength);
            // STATUS_NOT_IMPLEMENTED from the miniport hands this pair to the port's
            // DefaultIntersection.
            if (status == STATUS_NOT_IMPLEMENTED) {
                status = DefaultIntersection(client, r.Range, capacity, value, &resultLength);
            }
            // Success and both buffer statuses are final answers. STATUS_BUFFER_TOO_SMALL reports
            // a size of 0, as Reply does. Any other failure moves on to the next pair.
            if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
                *valueSize = status == STATUS_BUFFER_TOO_SMALL ? 0 : resultLength;
                return status;
            }
        }
    }
    return STATUS_NO_MATCH;
}

NTSTATUS Modes(IMiniport* miniport, ULONG pinId, void* value, ULONG capacity, ULONG* valueSize)
{
    PVOID raw = nullptr;
    // A miniport without IMiniportAudioSignalProcessing yields STATUS_NOT_FOUND, which
    // PcFilterPinProperty returns to its caller as is.
    if (miniport == nullptr || !NT_SUCCESS(miniport->QueryInterface(IID_IMiniportAudioSignalProcessing, &raw))) {
        return STATUS_NOT_FOUND;
    }
    auto* processing = static_cast<IMiniportAudioSignalProcessing*>(raw);
    ULONG count = 0;
    // The first call, with a null buffer, learns the count. The second fills a vector of exactly
    // that many GUIDs.
    NTSTATUS status = processing->GetModes(pinId, nullptr, &count);
    std::vector<GUID> modes(count);
    if (NT_SUCCESS(status) && count != 0) {
        status = processing->GetModes(pinId, modes.data(), &count);
    }
    // The interface is released before the reply is built, since the GUIDs are already in the
    // vector.
    processing->Release();
    if (!NT_SUCCESS(status)) return status;
    // If the second call reports fewer modes, the list shrinks to that count. A larger count is
    // capped at the vector's size.
    modes.resize(std::min<size_t>(count, modes.size()));
    // The reply is a KSMULTIPLE_ITEM followed by packed GUIDs. Example: 3 modes give 8 + 3 * 16 =
    // 56 bytes, with Count 3.
    std::vector<UCHAR> out(sizeof(KSMULTIPLE_ITEM) + modes.size() * sizeof(GUID));
    const KSMULTIPLE_ITEM header{static_cast<ULONG>(out.size()), static_cast<ULONG>(modes.size())};
    std::memcpy(out.data(), &header, sizeof header);
    if (!modes.empty()) std::memcpy(out.data() + sizeof header, modes.data(), modes.size() * sizeof(GUID));
    return Reply(value, capacity, valueSize, out.data(), static_cast<ULONG>(out.size()));
}

// Meaningful only for a file that PcIsPinFile accepts; for a filter's file, FsContext holds the
// port.
PcWavePin* PinOf(PFILE_OBJECT file) { return static_cast<PcWavePin*>(file->FsContext); }

NTSTATUS SetDataFormat(PcWavePin* pin, const void* value, ULONG capacity)
{
    // The format is validated, then copied into pool memory that the pin owns, so the caller's
    // buffer is not used once the set returns.
    NTSTATUS status = PcCheckDataFormat(value, capacity);
    if (!NT_SUCCESS(status)) return status;
    auto* copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, capacity, kPinFormatTag));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, value, capacity);
    // The stream sees the new copy before the pin's record changes. If the stream refuses it, the
    // copy is freed and the pin keeps its old format.
    status = pin->Stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy));
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, kPinFormatTag);
        return status;
    }
    // The new format becomes the pin's connection format.
    ExFreePoolWithTag(pin->Format, kPinFormatTag);
    pin->Format = copy;
    pin->FormatLength = capacity;
    return STATUS_SUCCESS;
}

NTSTATUS PinProperty(PcWavePin* pin, const void* input, ULONG inputSize, void* value, ULONG* valueSize)
{
    // valueSize arrives as the buffer's capacity and leaves as the bytes written or needed. It is
    // zeroed first, so every early failure reports 0.
    const ULONG capacity = *valueSize;
    *valueSize = 0;
    if (input == nullptr || inputSize < sizeof(KSPROPERTY)) return STATUS_BUFFER_TOO_SMALL;
    KSPROPERTY property;
    std::memcpy(&property, input, sizeof property);
    const ULONG verb = property.Flags;
    // Only a plain get or a plain set is accepted; basic support and combined flags are rejected.
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
    const bool get = verb == KSPROPERTY_TYPE_GET;
    if (IsEqualGUID(property.Set, KSPROPSETID_Connection) && property.Id == KSPROPERTY_CONNECTION_STATE) {
        if (get) {
            const KSSTATE state = PcWavePinGetState(pin);
            return Reply(value, capacity, valueSize, &state, sizeof state);
        }
        // A set reads the new KSSTATE from the value buffer, and valueSize echoes the bytes
        // consumed.
        if (value == nullptr || capacity < sizeof(KSSTATE)) return STATUS_BUFFER_TOO_SMALL;
        KSSTATE state;
        std::memcpy(&state, value, sizeof state);
        *valueSize = sizeof state;
        return PcWavePinSetState(pin, state);
    }
    if (IsEqualGUID(property.Set, KSPROPSETID_Connection) && property.Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
        if (get) {
            KSDATAFORMAT header;
            std::memcpy(&header, pin->Format, sizeof header);
            // The stored format's own FormatSize is capped at the allocation's length, so the
            // reply never reads beyond the pin's copy.
            return Reply(value, capacity, valueSize, pin->Format, std::min(header.FormatSize, pin->FormatLength));
        }
        // A set takes the whole value buffer as the new format, with capacity as its length.
        if (value == nullptr) return STATUS_BUFFER_TOO_SMALL;
        *valueSize = capacity;
        return SetDataFormat(pin, value, capacity);
    }
    if (IsEqualGUID(property.Set, KSPROPSETID_Audio) && property.Id == KSPROPERTY_AUDIO_POSITION) {
        if (!get) return STATUS_INVALID_DEVICE_REQUEST;
        KSAUDIO_POSITION position{};
        // Both offsets come from the pin; on a failure no bytes are returned.
        const NTSTATUS status = PcWavePinGetPosition(pin, &position.PlayOffset, &position.WriteOffset);
        if (!NT_SUCCESS(status)) return status;
        return Reply(value, capacity, valueSize, &position, sizeof position);
    }
    if (IsEqualGUID(property.Set, KSPROPSETID_DrmAudioStream) && property.Id == KSPROPERTY_DRMAUDIOSTREAM_CONTENTID) {
        // The content id can only be set. It goes to the stream's IDrmAudioStream, and the
        // reference from QueryInterface is released after the call whatever SetContentId returns.
        if (get) return STATUS_INVALID_DEVICE_REQUEST;
        if (value == nullptr || capacity < sizeof(KSDRMAUDIOSTREAM_CONTENTID)) return STATUS_BUFFER_TOO_SMALL;
        KSDRMAUDIOSTREAM_CONTENTID content;
        std::memcpy(&content, value, sizeof content);
        PVOID raw = nullptr;
        NTSTATUS status = pin->Stream->QueryInterface(IID_IDrmAudioStream, &raw);
        if (!NT_SUCCESS(status)) return status;
        status = static_cast<IDrmAudioStream*>(raw)->SetContentId(content.ContentId, &content.DrmRights);
        static_cast<IDrmAudioStream*>(raw)->Release();
        *valueSize = sizeof content;
        return status;
    }
    // No other property is handled on a pin's file object.
    return STATUS_NOT_FOUND;
}

// Returns the status it completes with, so a dispatcher can end with a single return of Complete.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// Answers the pin set and the processing modes for a filter. STATUS_NOT_FOUND tells
// PropertyRequest to look in the automation tables instead.
NTSTATUS PcFilterPinProperty(IPcSubdevice* port, const PCFILTER_DESCRIPTOR* descriptor, IMiniport* miniport,
                             const void* input, ULONG inputSize, void* value, ULONG* valueSize)
{
    const ULONG capacity = *valueSize;
    *valueSize = 0;
    KSPROPERTY property;
    // PropertyRequest checks that input holds a KSPROPERTY before it calls here.
    std::memcpy(&property, input, sizeof property);
    const bool pinSet = IsEqualGUID(property.Set, KSPROPSETID_Pin);
    const bool modes = IsEqualGUID(property.Set, KSPROPSETID_AudioSignalProcessing) &&
                       property.Id == KSPROPERTY_AUDIOSIGNALPROCESSING_MODES;
    const bool handled =
        modes || (pinSet && (property.Id == KSPROPERTY_PIN_CINSTANCES || property.Id == KSPROPERTY_PIN_CTYPES ||
                             property.Id == KSPROPERTY_PIN_DATAFLOW || property.Id == KSPROPERTY_PIN_DATARANGES ||
                             property.Id == KSPROPERTY_PIN_DATAINTERSECTION ||
                             property.Id == KSPROPERTY_PIN_COMMUNICATION ||
                             property.Id == KSPROPERTY_PIN_NECESSARYINSTANCES));
    // Basic support for these properties also returns STATUS_NOT_FOUND, so it falls through to the
    // automation tables.
    if (!handled || property.Flags == KSPROPERTY_TYPE_BASICSUPPORT) return STATUS_NOT_FOUND;
    if (property.Flags != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    // PIN_CTYPES is answered from a plain KSPROPERTY. Every other handled property needs a KSP_PIN
    // to name its pin.
    if (pinSet && property.Id == KSPROPERTY_PIN_CTYPES) {
        const ULONG count = descriptor->PinCount;
        return Reply(value, capacity, valueSize, &count, sizeof count);
    }
    if (inputSize < sizeof(KSP_PIN)) return STATUS_BUFFER_TOO_SMALL;
    ULONG pinId = 0;
    std::memcpy(&pinId, static_cast<const UCHAR*>(input) + offsetof(KSP_PIN, PinId), sizeof pinId);
    const PCPIN_DESCRIPTOR* pin = PcPinDescriptor(descriptor, pinId);
    // A pin id that PcPinDescriptor does not resolve is STATUS_INVALID_PARAMETER, before any
    // per-pin answer is attempted.
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    if (modes) return Modes(miniport, pinId, value, capacity, valueSize);
    switch (property.Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
        // PossibleCount comes from the descriptor's instance limit, and CurrentCount from the
        // instances open on this port.
        const KSPIN_CINSTANCES instances{PcPinInstanceLimit(pin), PcPinInstanceCount(port, pinId)};
        return Reply(value, capacity, valueSize, &instances, sizeof instances);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        return Reply(value, capacity, valueSize, &pin->MinFilterInstanceCount, sizeof(ULONG));
    case KSPROPERTY_PIN_DATAFLOW:
        return Reply(value, capacity, valueSize, &pin->KsPinDescriptor.DataFlow, sizeof(KSPIN_DATAFLOW));
    case KSPROPERTY_PIN_COMMUNICATION:
        return Reply(value, capacity, valueSize, &pin->KsPinDescriptor.Communication, sizeof(KSPIN_COMMUNICATION));
    case KSPROPERTY_PIN_DATARANGES: {
        const std::vector<UCHAR> reply = DataRangesReply(pin);
        return Reply(value, capacity, valueSize, reply.data(), static_cast<ULONG>(reply.size()));
    }
    // The handled list leaves only PIN_DATAINTERSECTION to reach this case.
    default:
        return DataIntersection(miniport, pinId, pin, static_cast<const UCHAR*>(input), inputSize, value, capacity,
                                valueSize);
    }
}

// A pin's file is marked by FsContext2 pointing at kPinFileKind, and a filter's FsContext2 is
// null. The marker's address, not its value, tells the two apart.
bool PcIsPinFile(PFILE_OBJECT file) { return file != nullptr && file->FsContext2 == &kPinFileKind; }

PcWavePin* PcWavePinOfFile(PFILE_OBJECT file) { return PcIsPinFile(file) ? PinOf(file) : nullptr; }

NTSTATUS PcDispatchPinCreate(PIRP irp, PFILE_OBJECT file)
{
    PFILE_OBJECT filter = file->RelatedFileObject;
    // The create must be relative to a filter's file object, one with a port in FsContext that is
    // not itself a pin file.
    if (filter == nullptr || filter->FsContext == nullptr || PcIsPinFile(filter)) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    auto* port = static_cast<IPcSubdevice*>(filter->FsContext);
    // A filter whose port let its miniport go (its subdevice was unregistered, by a stop or by the
    // driver) makes no pins, whatever the request.
    PcChildrenHold hold(port);
    // The hold keeps the miniport and descriptor in place for the rest of the create.
    if (!NT_SUCCESS(hold.Status())) return Complete(irp, STATUS_INVALID_DEVICE_STATE);
    // The name: KSSTRING_Pin, a backslash, KSPIN_CONNECT and the data format.
    constexpr ULONG kPrefixChars = sizeof(KSSTRING_Pin) / sizeof(char16_t);  // with the backslash
    constexpr ULONG kPrefixBytes = kPrefixChars * sizeof(WCHAR);
    const ULONG nameBytes = file->FileName.Length;
    const auto* name = reinterpret_cast<const UCHAR*>(file->FileName.Buffer);
    if (name == nullptr || nameBytes < kPrefixBytes) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    for (ULONG i = 0; i < kPrefixChars; ++i) {
        const char16_t expected = i + 1 < kPrefixChars ? KSSTRING_Pin[i] : u'\\';
        char16_t c;
        std::memcpy(&c, name + i * sizeof(WCHAR), sizeof c);
        // Only the letters a to f are folded to upper case before the compare.
        if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
        if (c != expected) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // After the prefix come a KSPIN_CONNECT and then the data format, with no separator.
    const UCHAR* request = name + kPrefixBytes;
    const ULONG requestBytes = nameBytes - kPrefixBytes;
    if (requestBytes < sizeof(KSPIN_CONNECT)) return Complete(irp, STATUS_INVALID_PARAMETER);
    KSPIN_CONNECT connect;
    std::memcpy(&connect, request, sizeof connect);
    // Only the standard streaming interface and the standard any-instance medium are accepted.
    if (!IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING || !IsEqualGUID(connect.Medium.Set, KSMEDIUMSETID_Standard) ||
        connect.Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE) {
        return Complete(irp, STATUS_NO_MATCH);
    }
    const PCPIN_DESCRIPTOR* pin = PcPinDescriptor(hold.Descriptor(), connect.PinId);
    if (pin == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    const KSPIN_COMMUNICATION communication = pin->KsPinDescriptor.Communication;
    if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH) {
        // Only a sink pin has instances: a bridge pin stands for a physical connection.
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    PcWavePin* instance = nullptr;
    // The bytes after KSPIN_CONNECT are passed on as the requested data format.
    const NTSTATUS status = PcCreateWavePin(port, connect.PinId, request + sizeof connect,
                                            requestBytes - static_cast<ULONG>(sizeof connect), &instance);
    // Only on success does the file become a pin file. On failure its contexts stay as they were
    // and the IRP carries the status.
    if (NT_SUCCESS(status)) {
        file->FsContext = instance;
        file->FsContext2 = const_cast<char*>(&kPinFileKind);
    }
    return Complete(irp, status);
}

NTSTATUS PcDispatchPinClose(PIRP irp, PFILE_OBJECT file)
{
    PcWavePin* pin = PinOf(file);
    // The contexts are cleared before the pin is closed, so the file no longer passes PcIsPinFile.
    file->FsContext = nullptr;
    file->FsContext2 = nullptr;
    PcWavePinClose(pin);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS PcDispatchPinControl(PIRP irp, PFILE_OBJECT file)
{
    PcWavePin* pin = PinOf(file);
    const auto& io = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    switch (io.IoControlCode) {
    case IOCTL_KS_PROPERTY: {
        // The output length goes in as the capacity and comes back as IoStatus.Information: the
        // bytes written, or the size needed after STATUS_BUFFER_OVERFLOW.
        ULONG size = io.OutputBufferLength;
        const NTSTATUS status = PinProperty(pin, io.Type3InputBuffer, io.InputBufferLength, irp->UserBuffer, &size);
        return Complete(irp, status, size);
    }
    case IOCTL_KS_WRITE_STREAM:
        // Stream IRPs go to the pin without being completed here.
        return PcWavePinStreamIrp(pin, irp, true);
    case IOCTL_KS_READ_STREAM:
        return PcWavePinStreamIrp(pin, irp, false);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace platform
