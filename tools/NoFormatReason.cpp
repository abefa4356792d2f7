// The driver lists a format of an alternate setting at a rate only when the rate is at least one
// frame a millisecond and the rate's largest packet (its frames per packet, rounded up) fits the
// setting's data endpoint. An endpoint left with none gets no wave filter, and all the driver
// says of it is a debug line; this reads the same descriptors to tell the user which of the two
// left the endpoint empty, with the figures to act on.
#include "tools/NoFormatReason.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "adapter/AudioTypes.h"
#include "stream/UsbStreamEndpoint.h"
#include "usb/FormatTables.h"

namespace kvx {
namespace {

constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t INTERFACE_DESCRIPTOR = 0x04;
constexpr uint8_t ENDPOINT_DESCRIPTOR = 0x05;

// One alternate setting of the endpoint's streaming interface, as its descriptors say it.
struct Setting {
    uint32_t Alternate = 0;
    uint32_t TerminalLink = 0;
    uint32_t Channels = 0;    // a UAC 2.0 AS_GENERAL's; a UAC 1.0 FORMAT_TYPE carries its own
    bool Format = false;      // a FORMAT_TYPE I or III, whose formats the driver lists
    uint32_t FrameBytes = 0;  // channels times subslot bytes
    std::vector<uint32_t> Rates;  // a UAC 1.0 FORMAT_TYPE's; a UAC 2.0 setting's come from its clock
    uint32_t PacketBytes = 0;     // the data endpoint's, extra transactions included; 0 without one
    uint32_t PacketsPerMs = 1;
};

uint32_t Le24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

std::string RateList(const std::set<uint32_t>& rates)
{
    std::string text;
    for (const uint32_t r : rates) text += (text.empty() ? "" : ", ") + std::to_string(r);
    return text + " Hz";
}

std::string Plural(uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The settings of one streaming interface, with the terminal-to-clock links of the 2.0 control
// interface, in one walk over the configuration.
struct Walk {
    std::vector<Setting> Settings;
    std::map<uint32_t, uint32_t> ClockOfTerminal;
    bool Uac2 = false;
};

Walk WalkConfiguration(const std::vector<uint8_t>& c, uint32_t interfaceNumber, bool capture, bool highSpeed)
{
    Walk walk;
    Setting* setting = nullptr;
    bool control2 = false;  // in a UAC 2.0 AudioControl interface
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && at + c[at] <= c.size(); at += c[at]) {
        const uint8_t* d = &c[at];
        const uint8_t length = d[0];
        if (d[1] == INTERFACE_DESCRIPTOR && length >= 9) {
            const bool audio = d[5] == 0x01;
            const bool uac2 = audio && d[7] == 0x20;
            control2 = uac2 && d[6] == 0x01;
            setting = nullptr;
            if (audio && d[6] == 0x02 && d[2] == interfaceNumber) {
                walk.Uac2 = uac2;
                walk.Settings.push_back(Setting{});
                setting = &walk.Settings.back();
                setting->Alternate = d[3];
            }
        } else if (d[1] == CS_INTERFACE && control2 && length >= 8 && (d[2] == 0x02 || d[2] == 0x03)) {
            // A 2.0 input terminal names its clock at byte 7, an output terminal at byte 8.
            if (d[2] == 0x02) walk.ClockOfTerminal[d[3]] = d[7];
            if (d[2] == 0x03 && length >= 9) walk.ClockOfTerminal[d[3]] = d[8];
        } else if (d[1] == CS_INTERFACE && setting != nullptr && d[2] == 0x01 && length >= 4) {
            setting->TerminalLink = d[3];
            if (walk.Uac2 && length >= 11) setting->Channels = d[10];
        } else if (d[1] == CS_INTERFACE && setting != nullptr && d[2] == 0x02 && length >= 6 &&
                   (d[3] == 0x01 || d[3] == 0x03)) {
            setting->Format = true;
            if (walk.Uac2) {
                setting->FrameBytes = setting->Channels * d[4];
            } else if (length >= 8) {
                setting->FrameBytes = d[4] * d[5];
                const uint8_t discrete = d[7];
                if (discrete == 0 && length >= 14) {
                    // A continuous range: the driver takes the standard rates inside it.
                    const uint32_t lower = std::min(Le24(d + 8), Le24(d + 11));
                    const uint32_t upper = std::max(Le24(d + 8), Le24(d + 11));
                    for (const ULONG r : StandardRateTable) {
                        if (r >= lower && r <= upper) setting->Rates.push_back(r);
                    }
                }
                for (uint32_t r = 0; r < discrete && 8u + 3u * r + 3u <= length; ++r) {
                    setting->Rates.push_back(Le24(d + 8 + 3 * r));
                }
            }
        } else if (d[1] == ENDPOINT_DESCRIPTOR && setting != nullptr && length >= 7 && setting->PacketBytes == 0) {
            // The setting's isochronous data endpoint of the endpoint's direction (not feedback).
            const bool in = (d[2] & 0x80) != 0;
            if ((d[3] & 0x03) == 0x01 && (d[3] & 0x30) == 0 && in == capture) {
                const uint32_t size = d[4] | (d[5] << 8);
                setting->PacketBytes = (size & 0x7FF) * (1 + ((size >> 11) & 0x3));
                if (highSpeed && d[6] >= 1 && d[6] <= 4) setting->PacketsPerMs = 8u >> (d[6] - 1);
            }
        }
    }
    return walk;
}

std::string Reason(const Walk& walk)
{
    bool format = false;
    std::set<uint32_t> under, over;
    // A rate and setting the packets carry, which the driver should have listed.
    const Setting* fits = nullptr;
    uint32_t fitRate = 0;
    for (const Setting& s : walk.Settings) {
        if (!s.Format) continue;
        format = true;
        for (const uint32_t rate : s.Rates) {
            if (rate < MINIMUM_STREAM_RATE) {
                under.insert(rate);
                continue;
            }
            over.insert(rate);
            const uint64_t need = (rate + s.PacketsPerMs * 1000ull - 1) / (s.PacketsPerMs * 1000ull);
            if (fits == nullptr && (s.PacketBytes == 0 || (s.FrameBytes != 0 && need <= s.PacketBytes / s.FrameBytes))) {
                fits = &s;
                fitRate = rate;
            }
        }
    }
    if (!format) return "its alternate settings list no format";
    if (under.empty() && over.empty()) return walk.Uac2 ? "its clock lists no rate" : "its format descriptors list no rate";
    if (fits != nullptr) {
        return "its descriptors list formats its packets carry (" + std::to_string(fitRate) + " Hz at alternate setting " +
               std::to_string(fits->Alternate) + "), so kvx cannot tell why";
    }
    const std::string floor = "under " + std::to_string(MINIMUM_STREAM_RATE) + " Hz, less than one frame a millisecond";
    if (over.empty()) {
        return under.size() == 1 ? "its one rate, " + RateList(under) + ", is " + floor
                                 : "its rates, " + RateList(under) + ", are all " + floor;
    }
    // The lowest rate the floor lets through is the one every setting comes closest to carrying;
    // the setting named is the one that falls least short of it.
    const uint32_t lowest = *over.begin();
    const Setting* closest = nullptr;
    uint64_t closestNeed = 0;
    uint32_t closestCarry = 0;
    int64_t shortBy = std::numeric_limits<int64_t>::max();
    for (const Setting& s : walk.Settings) {
        if (!s.Format || std::find(s.Rates.begin(), s.Rates.end(), lowest) == s.Rates.end()) continue;
        const uint64_t need = (lowest + s.PacketsPerMs * 1000ull - 1) / (s.PacketsPerMs * 1000ull);
        const uint32_t carry = s.FrameBytes != 0 ? s.PacketBytes / s.FrameBytes : 0;
        if (static_cast<int64_t>(need) - carry < shortBy) {
            shortBy = static_cast<int64_t>(need) - carry;
            closest = &s;
            closestNeed = need;
            closestCarry = carry;
        }
    }
    std::string detail = std::to_string(lowest) + " Hz";
    if (over.size() > 1) detail = "the lowest, " + detail + ",";
    detail += " needs " + Plural(closestNeed, "frame", "frames") + " a packet at " +
              Plural(closest->PacketsPerMs, "packet", "packets") + " a millisecond, and alternate setting " +
              std::to_string(closest->Alternate) + "'s " + std::to_string(closest->PacketBytes) + "-byte packets carry " +
              std::to_string(closestCarry) + " of its " + std::to_string(closest->FrameBytes) + "-byte frames";
    if (under.empty()) return "its packets carry none of its rates (" + detail + ")";
    return (under.size() == 1 ? "its rate " + RateList(under) + " is " : "its rates " + RateList(under) + " are ") + floor +
           ", and its packets carry none of the others (" + detail + ")";
}

}  // namespace

void ExplainMissingFormats(const std::vector<uint8_t>& configuration, bool highSpeed, Description* description)
{
    for (EndpointInfo& e : description->Endpoints) {
        if (!e.Formats.empty()) continue;
        Walk walk = WalkConfiguration(configuration, e.Interface, e.Capture, highSpeed);
        if (walk.Uac2) {
            // A 2.0 setting runs at every rate of its terminal's clock, as the driver read them.
            for (Setting& s : walk.Settings) {
                const auto clock = walk.ClockOfTerminal.find(s.TerminalLink);
                for (const EntityInfo& entity : description->Entities) {
                    if (clock != walk.ClockOfTerminal.end() && entity.Type == ENTITY_CLOCK && entity.UnitId == clock->second) {
                        s.Rates = entity.Rates;
                    }
                }
            }
        }
        e.NoFormat = Reason(walk);
    }
}

}  // namespace kvx
