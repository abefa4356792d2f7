// Text in the class vocabulary: each endpoint by direction and kind, what its capability flags
// make of it for ASIO, why the driver offers it no format where it offers none, each alternate
// setting once with its formats and rates; each entity by type with its USB unit, the entities it
// takes audio from, a selector's current input, a terminal's jacks (connected or not), an effect
// node by name, output kinds by name, and its controls with the values the driver holds and their
// ranges in dB (levels come in 1/65536 dB).
#include "tools/TextPrinter.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/StatusText.h"

namespace kvx {
namespace {

// Levels are in 1/65536 dB. For example, -655360 prints "-10.00dB" and 32768 prints "0.50dB".
std::string Db(int64_t level)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2fdB", static_cast<double>(level) / 65536.0);
    return text;
}

// "endpoint 0x01 OUT, asynchronous, every 1 ms" (a feedback endpoint says so).
std::string EndpointText(const AlternateEndpoint& e, bool highSpeed)
{
    char address[8];
    // Two uppercase hex digits, so address 0x81 prints as "0x81" and 1 prints as "0x01".
    std::snprintf(address, sizeof address, "0x%02X", e.Address);
    char every[32];
    // %g drops trailing zeros: 0.125 prints "0.125 ms" and 1.0 prints "1 ms".
    std::snprintf(every, sizeof every, "%g ms", e.IntervalMs(highSpeed));
    std::string text = std::string("endpoint ") + address + (e.In() ? " IN" : " OUT");
    // A feedback endpoint names no sync type; any other endpoint names its own.
    text += e.Feedback() ? ", feedback" : std::string(", ") + e.Sync();
    return text + ", every " + every;
}

// "ASIO endpoint: playback, 2 channels at 44100, 48000 Hz" for an endpoint its flags mark.
std::string AsioText(const EndpointInfo& e)
{
    if (!e.Asio) return "not an ASIO endpoint";
    std::string text = std::string("ASIO endpoint: ") + (e.Capture ? "capture" : "playback") + ", ";
    // An ASIO endpoint whose channel count is 0 lists no rates.
    if (e.Asio->Channels == 0) return text + "no PCM format";
    // The singular "channel" is used only for exactly one channel.
    text += std::to_string(e.Asio->Channels) + (e.Asio->Channels == 1 ? " channel at " : " channels at ");
    for (size_t i = 0; i < e.Asio->Rates.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(e.Asio->Rates[i]);
    return text + " Hz";
}

bool OnOff(const std::string& name)
{
    // These controls are switches and print as on/off; any other control name is a level printed
    // in dB with its range.
    return name == "mute" || name == "agc" || name == "loudness" || name == "vendorSwitch" || name == "ledSwitch";
}

}  // namespace

std::string PrintText(const Description& d)
{
    std::ostringstream out;
    char ids[32];
    // Vendor and product ids are printed as four lowercase hex digits each.
    std::snprintf(ids, sizeof(ids), "%04x:%04x", d.VendorId, d.ProductId);
    char status[16];
    std::snprintf(status, sizeof(status), "0x%08X", d.Status);
    out << "Device " << ids << ": " << (d.Function ? *d.Function : "no function") << ", ";
    if (d.Started) {
        out << "started (status " << status << ")\n";
    } else {
        // A device that did not start shows its status as text plus the reason, instead of the hex
        // status.
        out << "not started: " << StatusText(static_cast<NTSTATUS>(d.Status)) << "\n  reason: " << d.Reason << "\n";
    }
    out << "  " << (d.Manufacturer.empty() ? "no manufacturer string" : "manufacturer \"" + d.Manufacturer + "\"") << ", "
        << (d.Product.empty() ? "no product string" : "product \"" + d.Product + "\"") << ", "
        << (d.HighSpeed ? "high" : "full") << " speed\n";

    for (const EndpointInfo& e : d.Endpoints) {
        out << "\n" << e.Name << ": " << (e.Capture ? "capture" : "playback") << " endpoint, " << EndpointKindName(e.Kind) << ", "
            << (e.Present ? "present" : "absent") << ", interface " << e.Interface << "\n";
        char capabilities[64];
        std::snprintf(capabilities, sizeof(capabilities), "mask 0x%X, value %u, flags 0x%X", e.ControlMask,
                      e.CapabilityValue, e.CapabilityFlags);
        out << "  capabilities: " << capabilities << ": " << AsioText(e) << "\n";
        if (e.ProcessingNodes != 0) {
            out << "  processing nodes: " << e.ProcessingNodes;
            // Node names are listed in parentheses after the count only when there are any.
            for (size_t n = 0; n < e.Nodes.size(); ++n) out << (n == 0 ? " (" : ", ") << e.Nodes[n];
            out << (e.Nodes.empty() ? "\n" : ")\n");
        }
        if (e.NoFormat) out << "  the driver offers no format for it: " << *e.NoFormat << "\n";
        // ~0u matches no alternate setting, so the first block always prints its header.
        uint32_t shownAlternate = ~0u;
        // Consecutive records of one alternate setting and one shape share a block; their rates
        // are listed together.
        size_t i = 0;
        while (i < e.Formats.size()) {
            const FormatInfo& f = e.Formats[i];
            std::string rates;
            size_t j = i;
            // j runs while records share the alternate setting and shape. Records for alternate 1,
            // PCM 16-bit, 2 ch at 44100, 48000 and 96000 print one block with "Rates: 44100,
            // 48000, 96000".
            for (; j < e.Formats.size(); ++j) {
                const FormatInfo& g = e.Formats[j];
                if (g.AlternateSetting != f.AlternateSetting || g.SubFormat != f.SubFormat ||
                    g.Channels != f.Channels || g.BitsPerSample != f.BitsPerSample ||
                    g.ValidBitsPerSample != f.ValidBitsPerSample || g.ChannelMask != f.ChannelMask) {
                    break;
                }
                rates += (j == i ? "" : ", ") + std::to_string(g.SamplesPerSec);
            }
            char mask[16];
            std::snprintf(mask, sizeof(mask), "0x%X", f.ChannelMask);
            // Each alternate setting once, its formats below it.
            if (f.AlternateSetting != shownAlternate) {
                out << "  alternate setting " << f.AlternateSetting;
                // Every endpoint of this interface and alternate setting is appended to the header
                // line.
                for (const AlternateEndpoint& a : d.AlternateEndpoints) {
                    if (a.Interface == e.Interface && a.AlternateSetting == f.AlternateSetting) {
                        out << "; " << EndpointText(a, d.HighSpeed);
                    }
                }
                out << "\n";
            }
            shownAlternate = f.AlternateSetting;
            out << "    Format: " << f.SubFormat << " " << f.BitsPerSample << "-bit (" << f.ValidBitsPerSample
                << " valid)\n"
                << "    Channels: " << f.Channels << " (mask " << mask << ")\n"
                << "    Rates: " << rates << "\n";
            if (!f.Offered) {
                out << "    not offered by its pin: the driver serves this endpoint in its 2-channel formats\n";
            }
            // j is always above i because record i matches itself, so the outer loop always
            // advances.
            i = j;
        }
    }

    // The play and record lines appear only for a started device.
    if (d.Started) {
        out << "\nkvx play takes "
            << (d.Play ? *d.Play + ": a file in one of its formats, or converted by the driver"
                       : std::any_of(d.Endpoints.begin(), d.Endpoints.end(),
                                     [](const EndpointInfo& e) { return !e.Capture && e.Present; })
                           ? "nothing: no playback endpoint with a format"
                           : "nothing: no playback endpoint")
            << "\n";
        out << "kvx record takes ";
        if (d.Record) {
            const FormatInfo& f = d.Record->Format;
            out << d.Record->Endpoint << ": " << f.SamplesPerSec << " Hz " << f.ValidBitsPerSample << "-bit "
                << f.Channels << " ch (unless --format names another)\n";
        } else {
            out << "nothing: no capture endpoint with a PCM format\n";
        }
    }

    for (const EntityInfo& e : d.Entities) {
        out << "\nEntity " << e.Id << " (" << EntityTypeName(e.Type) << ") of USB unit " << e.UnitId;
        if (!e.Sources.empty()) {
            // "entity" is singular for one source, "entities" otherwise.
            out << ", from entit" << (e.Sources.size() == 1 ? "y " : "ies ");
            for (size_t i = 0; i < e.Sources.size(); ++i) out << (i == 0 ? "" : ", ") << e.Sources[i];
        }
        out << "\n";
        if (e.NodeGuid) {
            out << "  node {" << *e.NodeGuid << "}" << (e.Effect ? " (" + *e.Effect + ")" : "") << ", enable " << e.Enable
                << ", parameters [";
            for (size_t i = 0; i < e.Parameters.size(); ++i) out << (i == 0 ? "" : ", ") << e.Parameters[i];
            out << "]\n";
        }
        if (!e.Rates.empty()) {
            out << "  rates: ";
            for (size_t i = 0; i < e.Rates.size(); ++i) out << (i == 0 ? "" : ", ") << e.Rates[i];
            out << "\n";
        }
        if (e.Selected) {
            out << "  selected: input " << *e.Selected << " of " << e.Sources.size();
            // Selected counts from 1. An input outside the source list prints without its entity.
            if (*e.Selected >= 1 && *e.Selected <= e.Sources.size()) out << " (entity " << e.Sources[*e.Selected - 1] << ")";
            out << "\n";
        }
        for (size_t i = 0; i < e.Jacks.size(); ++i) {
            char mapping[16];
            std::snprintf(mapping, sizeof(mapping), "0x%X", e.Jacks[i].ChannelMapping);
            out << "  jack " << i << ": " << (e.Jacks[i].Connected ? "connected" : "not connected") << ", channel mapping "
                << mapping << "\n";
        }
        if (!e.Kinds.empty()) {
            out << "  kinds: ";
            for (size_t i = 0; i < e.Kinds.size(); ++i) {
                out << (i == 0 ? "" : ", ") << EndpointKindName(e.Kinds[i]) << " (" << e.Kinds[i] << ")";
            }
            if (e.ActiveKind) out << "; active " << EndpointKindName(*e.ActiveKind) << " (" << *e.ActiveKind << ")";
            out << "\n";
        }
        for (const ControlInfo& c : e.Controls) {
            out << "  " << c.Name << " ch" << c.Channel << ": ";
            if (OnOff(c.Name)) {
                // When the driver holds no current value, only the range or switch line prints.
                if (c.Current) out << (*c.Current != 0 ? "on" : "off") << ", ";
                out << "switch 0..1\n";
            } else {
                if (c.Current) out << Db(*c.Current) << " in ";
                out << "range " << Db(c.Minimum) << " .. " << Db(c.Maximum) << ", step " << Db(c.Step) << "\n";
            }
        }
    }
    if (d.V3) {
        out << "\nV3 chip: jack polling " << (d.V3->JackPolling ? "on" : "off") << "\n  switches:";
        for (const auto& [name, value] : d.V3->Switches) out << " " << name << "=" << value;
        out << "\n  registers:";
        for (size_t i = 0; i < d.V3->Registers.size(); ++i) {
            char text[32];
            // Each register prints as its index, then the pair's first value in hex and its second
            // as unsigned.
            std::snprintf(text, sizeof(text), " %zu=0x%04X/%u", i, d.V3->Registers[i].first, d.V3->Registers[i].second);
            out << text;
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace kvx
