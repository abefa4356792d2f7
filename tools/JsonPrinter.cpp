// A small writer for the one shape describe prints; names are plain ASCII from the driver, still
// escaped so that the output always parses.
#include "tools/JsonPrinter.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <type_traits>
#include <vector>

#include "tools/StatusText.h"

namespace kvx {
namespace {

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Builds the whole text in one stream. m_first and m_depth are stacks with one entry per open
// object. Key reads their tops to choose a comma and an indent, so Key and the Member, List and
// Null calls built on it belong only inside an Object's fields callback.
class Writer {
public:
    // An object: `fields` is called with this writer and adds "key": value members.
    void Object(int depth, const std::function<void()>& fields)
    {
        m_out << "{";
        // The new object has no member yet, and its members are indented one level deeper than its
        // own depth.
        m_first.push_back(true);
        m_depth.push_back(depth + 1);
        fields();
        // Read before popping, because the callback's Key calls clear only this object's entry.
        // With no members the object prints as "{}"; otherwise its closing brace goes on its own
        // line at `depth`.
        const bool empty = m_first.back();
        m_first.pop_back();
        m_depth.pop_back();
        if (!empty) m_out << "\n" << Indent(depth);
        m_out << "}";
    }

    // Each item goes on its own line at depth + 1, and that depth is handed to the item callback
    // so a nested Object closes at the right indent. Array leaves m_first alone, so items are
    // written as values, not through Key. An empty vector prints "[]".
    template <typename T>
    void Array(int depth, const std::vector<T>& items, const std::function<void(const T&, int)>& item)
    {
        m_out << "[";
        for (size_t i = 0; i < items.size(); ++i) {
            m_out << (i == 0 ? "\n" : ",\n") << Indent(depth + 1);
            item(items[i], depth + 1);
        }
        if (!items.empty()) m_out << "\n" << Indent(depth);
        m_out << "]";
    }

    // Starts a member and leaves the value to the caller.
    void Key(const char* name)
    {
        // The first member of an object starts on a new line with no comma, and each later one
        // with ",\n". Either way the key is indented to the depth the enclosing Object pushed.
        m_out << (m_first.back() ? "\n" : ",\n") << Indent(m_depth.back()) << Quote(name) << ": ";
        m_first.back() = false;
    }
    void Member(const char* name, const std::string& value) { Key(name), m_out << Quote(value); }
    void Member(const char* name, bool value) { Key(name), m_out << (value ? "true" : "false"); }
    void Member(const char* name, int64_t value) { Key(name), m_out << value; }
    // %g keeps six significant digits: a third prints as 0.333333, and 1e20 prints as 1e+20.
    void Member(const char* name, double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        Key(name), m_out << text;
    }
    // An empty optional prints null; otherwise the overload for T writes the value.
    template <typename T> void Member(const char* name, const std::optional<T>& value)
    {
        if (value) {
            Member(name, *value);
        } else {
            Null(name);
        }
    }
    // All items go on the key's own line, such as "rates": [44100, 48000]. Strings are quoted and
    // anything else is streamed as it is.
    template <typename T> void List(const char* name, const std::vector<T>& items)
    {
        Key(name), m_out << "[";
        for (size_t i = 0; i < items.size(); ++i) {
            m_out << (i == 0 ? "" : ", ");
            if constexpr (std::is_same_v<T, std::string>) {
                m_out << Quote(items[i]);
            } else {
                m_out << items[i];
            }
        }
        m_out << "]";
    }
    void Null(const char* name) { Key(name), m_out << "null"; }

    // Raw access for text the helpers do not shape, such as the registers array further down.
    std::ostringstream& Out() { return m_out; }
    int Depth() const { return m_depth.back(); }

private:
    // Two spaces per level: depth 3 gives six spaces.
    static std::string Indent(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

    std::ostringstream m_out;
    std::vector<bool> m_first;
    std::vector<int> m_depth;
};

// The status's name ("STATUS_UNSUCCESSFUL"); none for a value the platform does not name.
std::optional<std::string> NameOfStatus(uint32_t status)
{
    // The name is everything before the first " (" in the text StatusText gives. Text without " ("
    // gives no name, and the member prints null.
    const std::string text = StatusText(static_cast<NTSTATUS>(status));
    const size_t value = text.find(" (");
    return value == std::string::npos ? std::nullopt : std::optional<std::string>(text.substr(0, value));
}

}  // namespace

// The top object holds "device", "endpoints" and "entities". "play" and "record" appear only for a
// started device, and "v3" only when V3 is set. Nested objects and arrays get depths one above
// their parent's, so indentation follows nesting.
std::string PrintJson(const Description& d)
{
    Writer w;
    w.Object(0, [&] {
        w.Key("device");
        w.Object(1, [&] {
            w.Member("vendorId", int64_t{d.VendorId});
            w.Member("productId", int64_t{d.ProductId});
            w.Member("function", d.Function);
            w.Member("started", d.Started);
            char status[16];
            // Always "0x" and eight upper-case hex digits: status 1 prints as 0x00000001.
            std::snprintf(status, sizeof(status), "0x%08X", d.Status);
            w.Member("status", std::string(status));
            w.Member("statusName", NameOfStatus(d.Status));
            // The reason is printed only for a device that did not start.
            if (!d.Started) w.Member("reason", d.Reason);
            // The device's strings; null where it has none.
            w.Member("manufacturer", d.Manufacturer.empty() ? std::nullopt : std::optional<std::string>(d.Manufacturer));
            w.Member("product", d.Product.empty() ? std::nullopt : std::optional<std::string>(d.Product));
            w.Member("speed", std::string(d.HighSpeed ? "high" : "full"));
        });
        w.Key("endpoints");
        // Each endpoint is an object at depth 2 inside the array. Its own arrays and objects take
        // depth + 1, and the asio object inside capabilities takes depth + 2.
        w.Array<EndpointInfo>(1, d.Endpoints, [&](const EndpointInfo& e, int depth) {
            w.Object(depth, [&] {
                w.Member("name", e.Name);
                w.Member("capture", e.Capture);
                w.Member("kind", int64_t{e.Kind});
                w.Member("kindName", EndpointKindName(e.Kind));
                w.Member("present", e.Present);
                w.Member("interface", int64_t{e.Interface});
                w.Key("capabilities");
                w.Object(depth + 1, [&] {
                    w.Member("controlMask", int64_t{e.ControlMask});
                    w.Member("value", int64_t{e.CapabilityValue});
                    w.Member("flags", int64_t{e.CapabilityFlags});
                    // What the flags' ASIO mark makes of the endpoint; null without the mark.
                    if (e.Asio) {
                        w.Key("asio");
                        w.Object(depth + 2, [&] {
                            w.Member("direction", std::string(e.Capture ? "capture" : "playback"));
                            w.Member("channels", int64_t{e.Asio->Channels});
                            w.List("rates", e.Asio->Rates);
                        });
                    } else {
                        w.Null("asio");
                    }
                });
                w.Member("processingNodes", int64_t{e.ProcessingNodes});
                w.Key("formats");
                // The callback's depth is named fdepth so it does not shadow the endpoint's depth,
                // which the enclosing lambda still uses.
                w.Array<FormatInfo>(depth + 1, e.Formats, [&](const FormatInfo& f, int fdepth) {
                    w.Object(fdepth, [&] {
                        w.Member("subFormat", f.SubFormat);
                        w.Member("channels", int64_t{f.Channels});
                        w.Member("bitsPerSample", int64_t{f.BitsPerSample});
                        w.Member("validBitsPerSample", int64_t{f.ValidBitsPerSample});
                        w.Member("samplesPerSec", int64_t{f.SamplesPerSec});
                        w.Member("channelMask", int64_t{f.ChannelMask});
                        w.Member("alternateSetting", int64_t{f.AlternateSetting});
                        w.Member("offered", f.Offered);
                    });
                });
                // The isochronous endpoints of the alternate settings the formats name.
                std::vector<AlternateEndpoint> usb;
                // The break stops after the first matching format, so each alternate endpoint is
                // listed at most once even when several formats name its setting. The order is
                // that of d.AlternateEndpoints.
                for (const AlternateEndpoint& a : d.AlternateEndpoints) {
                    for (const FormatInfo& f : e.Formats) {
                        if (a.Interface == e.Interface && a.AlternateSetting == f.AlternateSetting) {
                            usb.push_back(a);
                            break;
                        }
                    }
                }
                w.Key("usbEndpoints");
                w.Array<AlternateEndpoint>(depth + 1, usb, [&](const AlternateEndpoint& a, int udepth) {
                    w.Object(udepth, [&] {
                        w.Member("alternateSetting", int64_t{a.AlternateSetting});
                        w.Member("address", int64_t{a.Address});
                        w.Member("direction", std::string(a.In() ? "in" : "out"));
                        w.Member("feedback", a.Feedback());
                        w.Member("sync", std::string(a.Sync()));
                        // The interval depends on the bus speed, so the device's HighSpeed flag is
                        // passed in.
                        w.Member("intervalMs", a.IntervalMs(d.HighSpeed));
                    });
                });
                w.List("nodes", e.Nodes);
                // Only an endpoint without formats has it: why the driver offers none.
                if (e.NoFormat) w.Member("noFormatReason", *e.NoFormat);
            });
        });
        // Only for a started device. There, "record" is always present: null when there is no
        // record stream.
        if (d.Started) {
            w.Member("play", d.Play);
            if (d.Record) {
                w.Key("record");
                w.Object(1, [&] {
                    w.Member("endpoint", d.Record->Endpoint);
                    w.Member("samplesPerSec", int64_t{d.Record->Format.SamplesPerSec});
                    w.Member("validBitsPerSample", int64_t{d.Record->Format.ValidBitsPerSample});
                    w.Member("channels", int64_t{d.Record->Format.Channels});
                });
            } else {
                w.Null("record");
            }
        }
        w.Key("entities");
        w.Array<EntityInfo>(1, d.Entities, [&](const EntityInfo& e, int depth) {
            w.Object(depth, [&] {
                w.Member("id", int64_t{e.Id});
                w.Member("type", int64_t{e.Type});
                w.Member("typeName", EntityTypeName(e.Type));
                w.Member("unitId", int64_t{e.UnitId});
                w.List("sources", e.Sources);
                w.Key("controls");
                w.Array<ControlInfo>(depth + 1, e.Controls, [&](const ControlInfo& c, int cdepth) {
                    w.Object(cdepth, [&] {
                        w.Member("name", c.Name);
                        w.Member("channel", int64_t{c.Channel});
                        w.Member("minimum", c.Minimum);
                        w.Member("maximum", c.Maximum);
                        w.Member("step", c.Step);
                        w.Member("current", c.Current);
                    });
                });
                // Both "nodeGuid" and the effect members that follow it are written only for an
                // entity with a NodeGuid.
                if (e.NodeGuid) {
                    w.Member("nodeGuid", *e.NodeGuid);
                    w.Member("effect", e.Effect);
                    w.Member("enable", int64_t{e.Enable});
                    w.List("parameters", e.Parameters);
                }
                if (e.Selected) w.Member("selected", int64_t{*e.Selected});
                if (!e.Jacks.empty()) {
                    w.Key("jacks");
                    w.Array<JackInfo>(depth + 1, e.Jacks, [&](const JackInfo& j, int jdepth) {
                        w.Object(jdepth, [&] {
                            w.Member("channelMapping", int64_t{j.ChannelMapping});
                            w.Member("connected", j.Connected);
                        });
                    });
                }
                if (!e.Rates.empty()) w.List("rates", e.Rates);
                // "kinds" is followed by "kindNames", a list of the same length in the same order,
                // holding each kind's name.
                if (!e.Kinds.empty()) {
                    w.List("kinds", e.Kinds);
                    std::vector<std::string> names;
                    for (const uint32_t kind : e.Kinds) names.push_back(EndpointKindName(kind));
                    w.List("kindNames", names);
                }
                if (e.ActiveKind) {
                    w.Member("activeKind", int64_t{*e.ActiveKind});
                    w.Member("activeKindName", EndpointKindName(*e.ActiveKind));
                }
            });
        });
        if (d.V3) {
            w.Key("v3");
            w.Object(1, [&] {
                w.Key("switches");
                w.Object(2, [&] {
                    // Each switch becomes a key, in the container's iteration order. Key passes
                    // the name through Quote, so any name still gives valid JSON.
                    for (const auto& [name, value] : d.V3->Switches) w.Member(name.c_str(), int64_t{value});
                });
                w.Key("registers");
                // Written by hand because List streams only plain values. Each pair becomes one
                // inline object, such as {"value": 3, "flags": 0}, and all of them stay on the
                // "registers" line, separated by ", ".
                w.Out() << "[";
                for (size_t i = 0; i < d.V3->Registers.size(); ++i) {
                    char text[48];
                    std::snprintf(text, sizeof(text), "%s{\"value\": %u, \"flags\": %u}", i == 0 ? "" : ", ",
                                  d.V3->Registers[i].first, d.V3->Registers[i].second);
                    w.Out() << text;
                }
                w.Out() << "]";
                // This follows the hand-written array through Key, which adds the comma because
                // "registers" already cleared the object's first-member flag.
                w.Member("jackPolling", d.V3->JackPolling);
            });
        }
    });
    // A closing newline after the top object's brace.
    w.Out() << "\n";
    return w.Out().str();
}

}  // namespace kvx
