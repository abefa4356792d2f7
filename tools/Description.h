// What `kvx describe` reports: the driver's view of one device after its start, as plain data
// that the printers turn into JSON or text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvx {

// The driver's endpoint kinds ("speaker", "headphones", ...) and entity types ("input terminal",
// "volume", ...) by name, for the printers; a number the driver does not name is given as one.
std::string EndpointKindName(uint32_t kind);
std::string EntityTypeName(int32_t type);

struct FormatInfo {
    std::string SubFormat;  // PCM, IEEE_FLOAT, IEC61937_DOLBY_DIGITAL, IEC61937_WMA_PRO, VENDOR_RAW
    uint32_t Channels = 0;
    uint32_t BitsPerSample = 0;
    uint32_t ValidBitsPerSample = 0;
    uint32_t SamplesPerSec = 0;
    uint32_t ChannelMask = 0;
    uint32_t AlternateSetting = 0;
    // Whether the endpoint's pin offers it (a headphones, headset or S/PDIF render endpoint's pin
    // offers only its two-channel formats).
    bool Offered = true;
};

// What the ASIO interface offers of an ASIO endpoint (flag bit 1 of its capabilities): the most
// channels and every rate of the PCM formats its pin offers. No PCM format: no channels, no rates.
struct AsioEndpointInfo {
    uint32_t Channels = 0;
    std::vector<uint32_t> Rates;  // ascending
};

struct EndpointInfo {
    std::string Name;
    bool Capture = false;
    uint32_t Kind = 0;
    bool Present = false;
    uint32_t Interface = 0;
    std::vector<FormatInfo> Formats;
    // The endpoint's capability block and the processing nodes its stream runs, in order:
    // "entity N", "channel swap", "jack mute" or "node".
    uint32_t ControlMask = 0;
    uint32_t CapabilityValue = 0;
    uint32_t CapabilityFlags = 0;
    std::optional<AsioEndpointInfo> Asio;  // none unless the flags mark an ASIO endpoint
    uint32_t ProcessingNodes = 0;
    std::vector<std::string> Nodes;
    // For an endpoint without formats (and so without a wave filter): why the driver offers none,
    // as far as kvx reads it from the descriptors and the clock's rates.
    std::optional<std::string> NoFormat;
};

struct ControlInfo {
    std::string Name;  // mute, agc, loudness, vendorSwitch, ledSwitch, volume, gainPad, bass, mid, treble
    uint32_t Channel = 0;
    int64_t Minimum = 0;
    int64_t Maximum = 0;
    int64_t Step = 0;
    std::optional<int64_t> Current;  // the value the driver holds now, where it gave one
};

// One jack of a terminal entity: the channels it carries and whether something is plugged in.
struct JackInfo {
    uint32_t ChannelMapping = 0;
    bool Connected = false;
};

struct EntityInfo {
    uint32_t Id = 0;
    int32_t Type = 0;
    uint32_t UnitId = 0;
    std::vector<uint32_t> Sources;
    std::vector<ControlInfo> Controls;
    std::vector<uint32_t> Rates;  // a clock entity's rates, in its order
    // A selector entity's current input, 1-based into Sources.
    std::optional<uint32_t> Selected;
    // A terminal entity's jacks with their states as the driver holds them now.
    std::vector<JackInfo> Jacks;
    // A processing entity's node GUID, enable byte and parameters.
    std::optional<std::string> NodeGuid;
    std::optional<std::string> Effect;  // "spatial room" or "headphone" for the driver's effect nodes
    uint32_t Enable = 0;
    std::vector<int32_t> Parameters;
    // A multi-output terminal entity's kinds and the one it serves now.
    std::vector<uint32_t> Kinds;
    std::optional<uint32_t> ActiveKind;
};

// The V3 chip's state after its start.
struct V3Info {
    std::vector<std::pair<std::string, uint32_t>> Switches;  // after the rules and implications
    std::vector<std::pair<uint32_t, uint32_t>> Registers;    // value, flags of registers 0 to 5
    bool JackPolling = false;
};

// An isochronous endpoint of one alternate setting, from the configuration descriptor.
struct AlternateEndpoint {
    uint32_t Interface = 0;
    uint32_t AlternateSetting = 0;
    uint32_t Address = 0;     // bEndpointAddress
    uint32_t Attributes = 0;  // bmAttributes (transfer, sync and usage types)
    uint32_t Interval = 0;    // bInterval

    bool In() const { return (Address & 0x80) != 0; }
    bool Feedback() const { return (Attributes & 0x30) == 0x10; }
    const char* Sync() const
    {
        static const char* const NAMES[] = {"no synchronization", "asynchronous", "adaptive", "synchronous"};
        return NAMES[(Attributes >> 2) & 3];
    }
    // The polling period: 2^(bInterval-1) frames of 1 ms, or of 0.125 ms at high speed.
    double IntervalMs(bool highSpeed) const
    {
        return Interval >= 1 && Interval <= 16 ? (1u << (Interval - 1)) / (highSpeed ? 8.0 : 1.0) : 0;
    }
};

// What `kvx record` takes: the first present capture endpoint with a format, in its first PCM
// format.
struct RecordTarget {
    std::string Endpoint;
    FormatInfo Format;
};

struct Description {
    uint16_t VendorId = 0;
    uint16_t ProductId = 0;
    std::optional<std::string> Function;  // the class CreateFunction made; none when it made none
    bool Started = false;
    uint32_t Status = 0;
    std::string Reason;  // a failed start: why, in the driver's own words where it said so
    std::string Manufacturer;  // the device's strings (empty when it has none)
    std::string Product;
    bool HighSpeed = false;
    std::vector<AlternateEndpoint> AlternateEndpoints;
    std::vector<EndpointInfo> Endpoints;
    std::vector<EntityInfo> Entities;
    std::optional<V3Info> V3;
    // What `kvx play` takes (the first present playback endpoint with a format) and what `kvx
    // record` takes.
    std::optional<std::string> Play;
    std::optional<RecordTarget> Record;
};

}  // namespace kvx
