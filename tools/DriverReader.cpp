// Reads the started adapter's endpoints and entities. Pointers from the registry getters carry no
// reference: they stay valid while the device lives, which the caller guarantees.
#include "tools/DriverReader.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <vector>

#include "adapter/EntityInterfaces.h"
#include "adapter/StreamEngine.h"
#include "adapter/StreamEngineHost.h"
#include "platform/ks/Ks.h"
#include "stream/UsbStreamEndpoint.h"
#include "topology/EffectEntities.h"
#include "usb/Uac1FunctionV3.h"
#include "usb/UsbAudioDevice.h"
#include "usb/UsbAudioFunction.h"
#include "tools/StreamCommand.h"

namespace kvx {
namespace {

// For a WAVE_FORMAT_EXTENSIBLE record the code is Data1 of the subformat GUID, which for the
// standard KSDATAFORMAT subtypes equals the matching wave format tag. For any other record the
// code is the tag itself. So an extensible record with Data1 = 3 and a plain record with tag 3
// both give "IEEE_FLOAT", and an unknown code 0x0055 gives "0x0055".
std::string SubFormatName(const WaveFormatRecord& f)
{
    const uint32_t code = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? f.SubFormat.Data1 : f.Format.wFormatTag;
    switch (code) {
    case 0x0001: return "PCM";
    case 0x0003: return "IEEE_FLOAT";
    case 0x0092: return "IEC61937_DOLBY_DIGITAL";
    case 0x0164: return "IEC61937_WMA_PRO";
    case 0x0F3B: return "VENDOR_RAW";
    default: {
        // Sixteen bytes hold "0x", up to eight hex digits and the terminator, so a code above
        // 0xFFFF still prints in full.
        char text[16];
        std::snprintf(text, sizeof(text), "0x%04X", code);
        return text;
    }
    }
}

// Copies each WCHAR unit as a char16_t up to the terminating zero, then converts the whole string
// to UTF-8. The name must therefore be zero-terminated.
std::string NarrowName(const WCHAR* name)
{
    std::u16string wide;
    for (; *name != 0; ++name) wide.push_back(static_cast<char16_t>(*name));
    return Utf8(wide);
}

// The function behind the device, where the units live; null for a device of another kind.
UsbAudioFunction* FunctionOf(IAudioHal* device)
{
    // Both casts go through AudioHal, the concrete class behind the interface, so the pointer is
    // adjusted from the interface to the derived object at each step.
    auto* usb = static_cast<UsbAudioDevice*>(static_cast<AudioHal*>(device));
    IAudioHal* function = usb->FunctionAudioHal();
    return function != nullptr ? static_cast<UsbAudioFunction*>(static_cast<AudioHal*>(function)) : nullptr;
}

// Entity id -> the descriptor id of the unit that made it.
std::map<ULONG, ULONG> UnitIdsByEntity(IAudioHal* device)
{
    // Units, or entities, whose getters fail are skipped. Their entity ids are then absent from
    // the map, and ReadEntities reports unit 0 for them. If two units report the same entity id,
    // the later unit wins.
    std::map<ULONG, ULONG> units;
    UsbAudioFunction* function = FunctionOf(device);
    if (function == nullptr) return units;
    for (ULONG u = 0; u < function->GetUnitCount(); ++u) {
        UsbAudioUnit* unit = nullptr;
        ULONG count = 0;
        if (!NT_SUCCESS(function->GetUnit(u, &unit)) || !NT_SUCCESS(unit->GetEntityCount(&count))) continue;
        for (ULONG e = 0; e < count; ++e) {
            TopologyNode* entity = nullptr;
            if (NT_SUCCESS(unit->GetEntity(e, &entity)) && entity != nullptr) units[entity->GetId()] = unit->GetId();
        }
    }
    return units;
}

const char* OnOffName(LONG type)
{
    switch (type) {
    case ENTITY_MUTE: return "mute";
    case ENTITY_AGC: return "agc";
    case ENTITY_LOUDNESS: return "loudness";
    case ENTITY_VENDOR_SWITCH: return "vendorSwitch";
    case ENTITY_LED_SWITCH: return "ledSwitch";
    default: return nullptr;
    }
}

const char* LevelName(LONG type)
{
    switch (type) {
    case ENTITY_VOLUME: return "volume";
    case ENTITY_GAIN_PAD: return "gainPad";
    case ENTITY_BASS: return "bass";
    case ENTITY_MID: return "mid";
    case ENTITY_TREBLE: return "treble";
    default: return nullptr;
    }
}

// On/off types get a fixed range of 0 to 1, step 1. Level types copy the entity's own range.
// Either way there is one control per channel, and Current stays empty when that channel's read
// fails. If the interface query fails, nothing is added and there is nothing to release.
void ReadControls(TopologyNode* entity, EntityInfo* info)
{
    const LONG type = entity->GetType();
    if (const char* name = OnOffName(type)) {
        PVOID raw = nullptr;
        if (!NT_SUCCESS(entity->QueryInterface(IID_IEntityOnOff, &raw))) return;
        auto* onOff = static_cast<IEntityOnOff*>(raw);
        ULONG channels = 0;
        if (NT_SUCCESS(onOff->GetChannelCount(&channels))) {
            for (ULONG c = 0; c < channels; ++c) {
                ControlInfo control{name, c, 0, 1, 1, std::nullopt};
                UCHAR value = 0;
                if (NT_SUCCESS(onOff->GetValue(c, &value))) control.Current = value;
                info->Controls.push_back(control);
            }
        }
        onOff->Release();
    } else if (const char* name = LevelName(type)) {
        PVOID raw = nullptr;
        if (!NT_SUCCESS(entity->QueryInterface(IID_IEntityLevel, &raw))) return;
        auto* level = static_cast<IEntityLevel*>(raw);
        ULONG channels = 0;
        LONG maximum = 0, minimum = 0, step = 0;
        // GetRange returns maximum first, then minimum. ControlInfo takes minimum before maximum,
        // so the order is swapped on purpose at construction.
        if (NT_SUCCESS(level->GetChannelCount(&channels)) && NT_SUCCESS(level->GetRange(&maximum, &minimum, &step))) {
            for (ULONG c = 0; c < channels; ++c) {
                ControlInfo control{name, c, minimum, maximum, step, std::nullopt};
                LONG value = 0;
                if (NT_SUCCESS(level->GetLevel(c, &value))) control.Current = value;
                info->Controls.push_back(control);
            }
        }
        level->Release();
    }
}

// A processing entity's GUID, enable byte and parameters, as it holds them (no device request).
void ReadProcessing(TopologyNode* entity, EntityInfo* info)
{
    // Only processing entities are read; every other type returns with the info unchanged.
    if (entity->GetType() != ENTITY_PROCESSING) return;
    PVOID raw = nullptr;
    if (!NT_SUCCESS(entity->QueryInterface(IID_IProcessingEntity, &raw))) return;
    auto* processing = static_cast<IProcessingEntity*>(raw);
    GUID guid{};
    if (NT_SUCCESS(processing->GetNodeGuid(&guid))) {
        char text[40];
        // The braceless 8-4-4-4-12 form is 36 characters plus the terminator, which fits in 40.
        std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                      guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
        info->NodeGuid = text;
        // Effect is set only for the driver's two effect node GUIDs; any other GUID leaves it
        // empty.
        if (IsEqualGUID(guid, SPATIAL_EFFECT_NODE_GUID)) info->Effect = "spatial room";
        if (IsEqualGUID(guid, HEADPHONE_EFFECT_NODE_GUID)) info->Effect = "headphone";
    }
    UCHAR enable = 0;
    if (NT_SUCCESS(processing->GetEnable(&enable))) info->Enable = enable;
    ULONG count = 0;
    // A count of 0 or above 64 leaves Parameters empty, and so does a failed read. Nothing is
    // allocated for an implausible count.
    if (NT_SUCCESS(processing->GetParameterCount(&count)) && count != 0 && count <= 64) {
        std::vector<LONG> values(count);
        if (NT_SUCCESS(processing->GetParameters(0, count, values.data()))) {
            info->Parameters.assign(values.begin(), values.end());
        }
    }
    processing->Release();
}

// The rates a clock entity holds (no device request).
void ReadRates(TopologyNode* entity, EntityInfo* info)
{
    if (entity->GetType() != ENTITY_CLOCK) return;
    PVOID raw = nullptr;
    if (!NT_SUCCESS(entity->QueryInterface(IID_IClockControl, &raw))) return;
    auto* clock = static_cast<IClockControl*>(raw);
    ULONG count = 0;
    if (NT_SUCCESS(clock->GetRateCount(&count)) && count != 0) {
        std::vector<ULONG> rates(count);
        // GetRates takes the buffer size in count and may update it. Trimming to the smaller of
        // count and the vector size keeps the copy inside the buffer.
        if (NT_SUCCESS(clock->GetRates(&count, rates.data()))) {
            info->Rates.assign(rates.begin(), rates.begin() + std::min<size_t>(count, rates.size()));
        }
    }
    clock->Release();
}

// A selector's current input (no device request: the value the entity holds).
void ReadSelector(TopologyNode* entity, EntityInfo* info)
{
    if (entity->GetType() != ENTITY_SELECTOR) return;
    PVOID raw = nullptr;
    if (!NT_SUCCESS(entity->QueryInterface(IID_ISelectorControl, &raw))) return;
    auto* selector = static_cast<ISelectorControl*>(raw);
    ULONG input = 0;
    if (NT_SUCCESS(selector->GetSelected(&input))) info->Selected = input;
    selector->Release();
}

// A terminal's jacks and whether each is connected, as the entity last read them.
void ReadJacks(TopologyNode* entity, EntityInfo* info)
{
    // No type check here: any entity that answers the terminal interface reports its jacks.
    PVOID raw = nullptr;
    if (!NT_SUCCESS(entity->QueryInterface(IID_ITerminalControl, &raw))) return;
    auto* terminal = static_cast<ITerminalControl*>(raw);
    ULONG count = 0;
    // The jack count is capped at 64, as with processing parameters. A count of 0 or above 64
    // leaves Jacks empty.
    if (NT_SUCCESS(terminal->GetJackCount(&count, 0)) && count != 0 && count <= 64) {
        std::vector<JackRecord> jacks(count);
        // The buffer size is passed in bytes: count times sizeof(JackRecord).
        if (NT_SUCCESS(terminal->GetJackDescriptions(static_cast<ULONG>(count * sizeof(JackRecord)), jacks.data(), 0))) {
            for (const JackRecord& jack : jacks) {
                // Only the low byte of IsConnected decides the connected state.
                info->Jacks.push_back({jack.ChannelMapping, (jack.IsConnected & 0xFF) != 0});
            }
        }
    }
    terminal->Release();
}

}  // namespace

namespace {

// What a processing node is: an entity, the V3 jack node, a channel swap (it trades pointers 4/6
// and 5/7 of an 8-channel PCM chunk of no frames), or some other node.
std::string NodeName(IProcessingNode* node, IAudioHal* device)
{
    // The checks run in order: an entity first, then the V3 jack node by pointer identity, then a
    // probe run of the node.
    PVOID raw = nullptr;
    if (NT_SUCCESS(node->QueryInterface(IID_ITopologyNode, &raw))) {
        auto* entity = static_cast<ITopologyNode*>(raw);
        const std::string name = "entity " + std::to_string(entity->GetId());
        entity->Release();
        return name;
    }
    auto* usb = static_cast<UsbAudioDevice*>(device);
    if (usb->FunctionVariant() == UsbFunctionVariant::V3) {
        auto* function = static_cast<Uac1FunctionV3*>(usb->FunctionAudioHal());
        if (function->GetJackNode() != nullptr && static_cast<IProcessingNode*>(function->GetJackNode()) == node) {
            return "jack mute";
        }
    }
    WaveFormatRecord format = {};
    format.Format.wFormatTag = WAVE_FORMAT_PCM;
    format.Format.nChannels = 8;
    float samples[8] = {};
    float* channels[8];
    for (int c = 0; c < 8; ++c) channels[c] = &samples[c];
    // Runs the node on zero frames, so no sample is touched. A channel swap shows itself by
    // rearranging the pointer array: afterwards channels[4] points at samples[6] and channels[5]
    // at samples[7].
    node->Process(&format, channels, 0);
    if (channels[4] == &samples[6] && channels[6] == &samples[4] && channels[5] == &samples[7] &&
        channels[7] == &samples[5]) {
        return "channel swap";
    }
    return "node";
}

// An ASIO endpoint as the ASIO interface sees it: the PCM formats of its pin (the formats the
// endpoint offers, compared by subformat GUID as the interface compares them).
AsioEndpointInfo AsioOffer(StreamEngine* engine)
{
    // Channels is the largest channel count among the PCM formats. Rates are sorted and
    // de-duplicated. For example, PCM 48000 stereo, 44100 stereo and 48000 eight-channel give
    // Channels 8 and Rates {44100, 48000}.
    AsioEndpointInfo asio;
    for (ULONG k = 0; k < engine->GetFormatCount(); ++k) {
        WaveFormatRecord format = {};
        if (!NT_SUCCESS(engine->GetFormat(k, &format)) || !IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            continue;
        }
        asio.Channels = std::max<uint32_t>(asio.Channels, format.Format.nChannels);
        asio.Rates.push_back(format.Format.nSamplesPerSec);
    }
    std::sort(asio.Rates.begin(), asio.Rates.end());
    asio.Rates.erase(std::unique(asio.Rates.begin(), asio.Rates.end()), asio.Rates.end());
    return asio;
}

// What `kvx play` and `kvx record` take: the first present endpoint of the direction with a format
// (one without has no wave filter); record in its first PCM format.
void ReadTargets(Description* description)
{
    // record points into description->Endpoints, which nothing here changes, so the pointer stays
    // valid. Play takes the first qualifying playback endpoint only, since it is set once.
    const EndpointInfo* record = nullptr;
    for (const EndpointInfo& e : description->Endpoints) {
        if (!e.Present || e.Formats.empty()) continue;
        if (!e.Capture && !description->Play) description->Play = e.Name;
        if (e.Capture && record == nullptr) record = &e;
    }
    // If the first qualifying capture endpoint has no PCM format, Record stays empty, even if a
    // later capture endpoint has one.
    if (record == nullptr) return;
    for (const FormatInfo& f : record->Formats) {
        if (f.SubFormat == "PCM") {
            description->Record = RecordTarget{record->Name, f};
            return;
        }
    }
}

}  // namespace

std::string EndpointKindName(uint32_t kind)
{
    // The table is indexed by kind value, and the static_assert ties its length to
    // ENDPOINT_KIND_COUNT. A kind of 23 past the table prints as "kind 23".
    static const char* const NAMES[] = {"stream", "speaker", "headphones", "S/PDIF", "HDMI", "DisplayPort", "line",
                                        "microphone", "aux", "CD", "video", "front microphone", "telephone", "handset",
                                        "headset", "speakerphone", "stereo mix", "front headphones", "recording"};
    static_assert(sizeof NAMES / sizeof NAMES[0] == ENDPOINT_KIND_COUNT, "a name for every endpoint kind");
    return kind < ENDPOINT_KIND_COUNT ? NAMES[kind] : "kind " + std::to_string(kind);
}

std::string EntityTypeName(int32_t type)
{
    switch (type) {
    case ENTITY_INPUT_TERMINAL: return "input terminal";
    case ENTITY_OUTPUT_TERMINAL: return "output terminal";
    case ENTITY_MUTE: return "mute";
    case ENTITY_VOLUME: return "volume";
    case ENTITY_SELECTOR: return "selector";
    case ENTITY_MIXER: return "mixer";
    case ENTITY_AGC: return "AGC";
    case ENTITY_LOUDNESS: return "loudness";
    case ENTITY_GAIN_PAD: return "gain pad";
    case ENTITY_BASS: return "bass";
    case ENTITY_MID: return "mid";
    case ENTITY_TREBLE: return "treble";
    case ENTITY_CLOCK: return "clock";
    case ENTITY_MULTI_OUTPUT_TERMINAL: return "multi-output terminal";
    case ENTITY_VENDOR_SWITCH: return "vendor switch";
    case ENTITY_LED_SWITCH: return "LED switch";
    case ENTITY_PROCESSING: return "processing";
    default: return "type " + std::to_string(type);
    }
}

void ReadEndpoints(IAudioHal* device, Description* description)
{
    // A failing GetEndpoint ends the walk, so endpoints after it are not listed.
    for (ULONG i = 0; i < device->GetEndpointCount(); ++i) {
        StreamEngine* engine = nullptr;
        if (!NT_SUCCESS(device->GetEndpoint(i, &engine)) || engine == nullptr) break;
        EndpointInfo info;
        WCHAR name[NAME_BUFFER_BYTES / sizeof(WCHAR) + 50] = {};
        if (NT_SUCCESS(engine->GetName(name))) info.Name = NarrowName(name);
        info.Capture = engine->IsCapture() != FALSE;
        info.Kind = engine->GetKind();
        info.Present = engine->IsPresent() != FALSE;
        info.Interface = engine->GetInterfaceNumber();
        AudioCapabilities capabilities{};
        if (NT_SUCCESS(device->GetEndpointCapabilities(i, &capabilities))) {
            info.ControlMask = capabilities.ControlMask;
            info.CapabilityValue = capabilities.Value;
            info.CapabilityFlags = capabilities.Flags;
            // Asio is filled only when the capability query succeeds and the ASIO flag is set.
            if ((capabilities.Flags & AUDIO_CAPABILITY_ASIO) != 0) info.Asio = AsioOffer(engine);
        }
        // Every endpoint is a USB streaming endpoint: its format entries carry the alternate settings.
        auto* endpoint = static_cast<UsbStreamEndpoint*>(engine);
        info.ProcessingNodes = endpoint->GetNodeCount();
        // Format entries are read until the first index that fails. They include alternate-setting
        // formats the pin may not offer.
        for (ULONG f = 0;; ++f) {
            WaveFormatRecord record = {};
            UCHAR alternateSetting = 0;
            if (!NT_SUCCESS(endpoint->GetFormatEntry(f, &alternateSetting, &record))) break;
            FormatInfo format;
            format.SubFormat = SubFormatName(record);
            format.Channels = record.Format.nChannels;
            format.BitsPerSample = record.Format.wBitsPerSample;
            format.ValidBitsPerSample = record.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
                                            ? record.Samples.wValidBitsPerSample
                                            : record.Format.wBitsPerSample;
            format.SamplesPerSec = record.Format.nSamplesPerSec;
            format.ChannelMask = record.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? record.dwChannelMask : 0;
            format.AlternateSetting = alternateSetting;
            // Offered is found by comparing the whole record byte for byte with each pin format,
            // stopping at the first match.
            format.Offered = false;
            for (ULONG k = 0; k < engine->GetFormatCount() && !format.Offered; ++k) {
                WaveFormatRecord offered = {};
                format.Offered = NT_SUCCESS(engine->GetFormat(k, &offered)) && std::memcmp(&offered, &record, sizeof record) == 0;
            }
            info.Formats.push_back(format);
        }
        // Nodes are listed in the stream's processing order until the host accessor returns null.
        for (ULONG n = 0; IProcessingNode* node = StreamEngineNodeForHost(engine, n); ++n) {
            info.Nodes.push_back(NodeName(node, device));
        }
        description->Endpoints.push_back(std::move(info));
    }
    // ReadTargets runs only after every endpoint is in place, because it picks the first
    // qualifying ones from the full list.
    ReadTargets(description);
}

void ReadEntities(IAudioHal* device, Description* description)
{
    const std::map<ULONG, ULONG> units = UnitIdsByEntity(device);
    for (ULONG i = 0; i < device->GetEntityCount(); ++i) {
        TopologyNode* entity = nullptr;
        // As with endpoints, a failing GetEntity ends the walk.
        if (!NT_SUCCESS(device->GetEntity(i, &entity)) || entity == nullptr) break;
        EntityInfo info;
        info.Id = entity->GetId();
        info.Type = entity->GetType();
        // Entities no unit made (the software mute node) report unit 0.
        const auto unit = units.find(info.Id);
        info.UnitId = unit != units.end() ? unit->second : 0;
        ULONG count = entity->GetSourceCount();
        std::vector<ULONG> sources(count);
        if (count != 0 && NT_SUCCESS(entity->GetSources(&count, sources.data()))) {
            // Uses the count that GetSources wrote back, not the earlier source count.
            info.Sources.assign(sources.begin(), sources.begin() + count);
        }
        // Each reader checks the type or interface itself, so calling all of them on every entity
        // adds only what applies.
        ReadControls(entity, &info);
        ReadRates(entity, &info);
        ReadProcessing(entity, &info);
        ReadSelector(entity, &info);
        ReadJacks(entity, &info);
        PVOID raw = nullptr;
        if (entity->GetType() == ENTITY_MULTI_OUTPUT_TERMINAL &&
            NT_SUCCESS(entity->QueryInterface(IID_IMultiOutputTerminal, &raw))) {
            auto* terminal = static_cast<IMultiOutputTerminal*>(raw);
            ULONG kinds = 0;
            ULONG active = 0;
            // Here the cap is strict: 64 or more kinds, or 0, leaves Kinds empty. ActiveKind is
            // read regardless.
            if (NT_SUCCESS(terminal->GetKindCount(&kinds)) && kinds != 0 && kinds < 64) {
                std::vector<ULONG> list(kinds);
                if (NT_SUCCESS(terminal->GetKinds(list.data()))) info.Kinds.assign(list.begin(), list.end());
            }
            if (NT_SUCCESS(terminal->GetKind(&active))) info.ActiveKind = active;
            terminal->Release();
        }
        description->Entities.push_back(std::move(info));
    }
}

void ReadV3(IAudioHal* device, Description* description)
{
    auto* usb = static_cast<UsbAudioDevice*>(device);
    // Any other variant, or a V3 device without a function, leaves description->V3 empty.
    if (usb->FunctionVariant() != UsbFunctionVariant::V3 || usb->FunctionAudioHal() == nullptr) return;
    auto* function = static_cast<Uac1FunctionV3*>(usb->FunctionAudioHal());
    V3Info info;
    for (ULONG s = 0; s < V3_SWITCH_COUNT; ++s) {
        // Pairs each name from V3SwitchNames with the function's switch value at the same index.
        info.Switches.emplace_back(NarrowName(V3SwitchNames[s]), function->Switch(static_cast<V3Switch>(s)));
    }
    for (ULONG r = 0; r < V3_REGISTER_COUNT; ++r) {
        const V3RegisterEntry entry = function->Register(r);
        info.Registers.emplace_back(entry.Value, entry.Flags);
    }
    info.JackPolling = function->JackPollingEnabled() != FALSE;
    description->V3 = std::move(info);
}

}  // namespace kvx
