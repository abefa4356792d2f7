// Test-only: the stress's controls client. It finds every control node of every topology filter
// as the audio stack sees them (a node's KS property on one channel), learns at a steady start
// which device requests a set of each value sends and what the device then holds, and afterwards
// sets and reads the controls through KS from any thread, keeping what KS was last told
// succeeded. At the end, in a steady D0, it compares that with what KS reads and with the device
// by the one-owner rule: a value KS was told succeeded is KS's, whatever the device refused since;
// the device holds it once a request of it went to the device and was taken, and a device control
// whose last request the device refused or never answered is owed (its value reaches the device
// with the next restore the device takes), so what the device holds then is not judged. A
// terminal's output select is one of the controls; the controls on that output's path keep a
// value per output, and a switch brings back the one kept for the output it selects.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/FilterBrowser.h"
#include "platform/nt/Clock.h"
#include "sim/SimDevice.h"
#include "topology/TopologyAutomation.h"

namespace kvxtest {

class StressControls {
public:
    // One control: a node's property on one channel (or on none), and what its values do at the
    // device.
    struct Control {
        std::u16string Filter;
        ULONG Node = 0;
        ULONG Id = 0;              // of KSPROPSETID_Audio
        bool Channelled = false;   // the channel goes as the request's instance
        ULONG Channel = 0;
        bool Readable = true;      // KS answers a GET of it
        std::string Name;
        std::vector<LONG> Values;  // the values it is set to
        // The device requests a set of it sends (as SET), and per value what the device answers
        // a GET of each.
        std::vector<USB_DEFAULT_PIPE_SETUP_PACKET> Writes;
        std::vector<std::vector<sim::Bytes>> Held;
        int Last = -1;  // the value KS was last told succeeded (an index into Values)
        // The output select of a terminal with several outputs (its values are their kinds): a
        // set switches the device's output, and KS reads the active one through the output
        // select's own property set.
        bool Output = false;
        // On the path of that output, the control keeps a value per output: the value last told
        // for each output's kind (an index into Values).
        bool Linked = false;
        std::map<LONG, int> ByOutput;
    };

    explicit StressControls(sim::SimDevice& device) : m_device(device) {}

    // Every control of every topology filter, each set to each of its values once in a steady D0
    // with nothing else running: the device requests each set sends and what the device holds
    // after it; then, where a terminal has several outputs, which controls keep a value per
    // output. A control is left with its last value.
    void Learn(PDEVICE_OBJECT fdo)
    {
        host::FilterBrowser browser(fdo);
        for (const std::u16string& name : browser.FiltersOfCategory(KSCATEGORY_TOPOLOGY)) {
            const std::optional<host::FilterDescription> d = browser.Describe(name);
            PFILE_OBJECT filter = d ? browser.Open(name) : nullptr;
            if (filter == nullptr) continue;
            const size_t first = m_controls.size();
            for (ULONG n = 0; n < d->Nodes.size(); ++n) Find(browser, filter, name, n, *d);
            for (size_t i = first; i < m_controls.size(); ++i) LearnWrites(browser, filter, m_controls[i]);
            browser.Close(filter);
        }
        // An output switch also sends the values the controls on the output's path keep for the
        // new output: those requests are theirs.
        for (Control& o : m_controls) {
            for (size_t w = o.Writes.size(); o.Output && w-- > 0;) {
                if (!AnotherWrites(o, o.Writes[w])) continue;
                o.Writes.erase(o.Writes.begin() + static_cast<std::ptrdiff_t>(w));
                for (std::vector<sim::Bytes>& held : o.Held) held.erase(held.begin() + static_cast<std::ptrdiff_t>(w));
            }
        }
        // One output select, whose switch the device answers a GET of.
        bool output = false;
        m_controls.erase(std::remove_if(m_controls.begin(), m_controls.end(),
                                        [&](const Control& c) {
                                            const bool another = c.Output && (output || c.Writes.empty());
                                            output = output || (c.Output && !another && c.Values.size() >= 2);
                                            return c.Values.size() < 2 || another;
                                        }),
                         m_controls.end());
        m_inUse = std::make_unique<std::atomic<bool>[]>(m_controls.size());
        if (output) LearnLinks(fdo);
    }

    size_t Count() const { return m_controls.size(); }
    const Control& At(size_t i) const { return m_controls[i]; }
    // The device requests the controls send, for the lines of the run's log.
    size_t WriteCount() const
    {
        size_t n = 0;
        for (const Control& c : m_controls) n += c.Writes.size();
        return n;
    }

    // A KS set of control `i` to its value `v`, from one thread at a time. Told success, it is
    // what the control holds from then on, whatever the device refused meanwhile: a set the
    // device refused fails and keeps nothing, and a restore the device refused leaves the kept
    // value owed to it, still KS's.
    // The value is chosen by `choice`: one the control does not hold, in three sets of four. Two
    // threads do not set one control at once: the later is refused (STATUS_DEVICE_BUSY).
    NTSTATUS Set(PDEVICE_OBJECT fdo, size_t i, uint32_t choice, std::string* said)
    {
        Control& c = m_controls[i];
        if (m_inUse[i].exchange(true)) {
            *said = c.Name + ": another thread sets it";
            return STATUS_DEVICE_BUSY;
        }
        size_t v = choice % c.Values.size();
        const size_t before = m_device.Log().size();
        const int switches = Begin(c, &v, choice);
        const NTSTATUS status = Send(fdo, c, KSPROPERTY_TYPE_SET, c.Values[v], nullptr);
        bool refused = false;
        const std::vector<sim::RequestLogEntry> log = m_device.Log();
        for (size_t at = before; at < log.size(); ++at) {
            if (log[at].Outcome != "ok" && IsWriteOf(c, log[at])) refused = true;
        }
        End(c, NT_SUCCESS(status) ? static_cast<int>(v) : -1, switches);
        *said = c.Name + " = " + std::to_string(c.Values[v]) + ": 0x" + Hex(status) +
                (refused ? " (the device refused a request of it meanwhile)" : "");
        m_inUse[i] = false;
        return status;
    }

    // After a PnP stop and start (or the driver's reload) the new function has what the registry
    // kept. A control that sends the device nothing may keep its value in memory only (the
    // software mute node starts again unmuted): from here on such a control is judged from what KS
    // reads now. A set of it under way is let finish first (a set is bounded by the bus's
    // time-out).
    void AfterARestart(PDEVICE_OBJECT fdo)
    {
        for (size_t i = 0; i < m_controls.size(); ++i) {
            Control& c = m_controls[i];
            if (!c.Writes.empty()) continue;
            while (m_inUse[i].exchange(true)) {
                LARGE_INTEGER delay;
                delay.QuadPart = -10000;  // 1 ms
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
            }
            LONG value = 0;
            int last = -1;
            if (c.Readable && NT_SUCCESS(Get(fdo, i, &value))) {
                for (size_t v = 0; v < c.Values.size(); ++v) {
                    if (c.Values[v] == value) last = static_cast<int>(v);
                }
            }
            {
                std::lock_guard<std::mutex> guard(m_modelLock);
                c.Last = last;
                c.ByOutput.clear();
            }
            m_inUse[i] = false;
        }
    }

    // The output select, if the device has one.
    std::optional<size_t> OutputSelect() const
    {
        for (size_t i = 0; i < m_controls.size(); ++i) {
            if (m_controls[i].Output) return i;
        }
        return std::nullopt;
    }

    // The first control from `from` on (wrapping) that sends a device request, if any.
    std::optional<size_t> WithARequest(size_t from) const
    {
        for (size_t n = 0; n < m_controls.size(); ++n) {
            const size_t i = (from + n) % m_controls.size();
            if (!m_controls[i].Writes.empty()) return i;
        }
        return std::nullopt;
    }

    // A KS get of control `i`: its status, and the value in *value.
    NTSTATUS Get(PDEVICE_OBJECT fdo, size_t i, LONG* value) { return Send(fdo, m_controls[i], KSPROPERTY_TYPE_GET, 0, value); }

    // After the last D0, in a steady one: every control KS was told it set holds that value, as
    // KS reads it and at the device. A device control whose last request the device refused or
    // never answered is owed the value and holds one of its own or the one before, which is not
    // judged. Each finding is a line of `findings`.
    void Judge(PDEVICE_OBJECT fdo, std::vector<std::string>* findings)
    {
        // No set is under way.
        const std::vector<sim::RequestLogEntry> log = m_device.Log();
        for (size_t i = 0; i < m_controls.size(); ++i) {
            const Control& c = m_controls[i];
            if (c.Last < 0) continue;
            const LONG want = c.Values[static_cast<size_t>(c.Last)];
            // Each device control's last request: one the device refused (a restore's) leaves it owed.
            std::vector<bool> owed(c.Writes.size(), false);
            for (size_t w = 0; w < c.Writes.size(); ++w) {
                for (const sim::RequestLogEntry& e : log) {
                    if (IsWrite(e) && SameControl(e.Setup, c.Writes[w])) owed[w] = e.Outcome != "ok";
                }
            }
            const bool anyOwed = std::count(owed.begin(), owed.end(), true) != 0;
            LONG read = 0;
            const NTSTATUS got = c.Readable ? Get(fdo, i, &read) : STATUS_SUCCESS;
            // A filter gone (with its jack) is not asked.
            if (c.Readable && NT_SUCCESS(got) && read != want) {
                findings->push_back(c.Name + ": KS reads " + std::to_string(read) + ", and was last told " +
                                    std::to_string(want) + " succeeded" +
                                    (anyOwed ? " (owed to the device: its last request there was refused)" : "") +
                                    History(c, log));
            }
            for (size_t w = 0; w < c.Writes.size(); ++w) {
                const USB_DEFAULT_PIPE_SETUP_PACKET& write = c.Writes[w];
                if (owed[w]) continue;
                const sim::Bytes held = Read(write);
                const sim::Bytes& expected = c.Held[static_cast<size_t>(c.Last)][w];
                if (held != expected) {
                    findings->push_back(c.Name + ": the device holds " + BytesText(held) + " at " + SetupText(write) +
                                        ", and KS was last told " + std::to_string(want) + " (" + BytesText(expected) +
                                        ") succeeded" + History(c, log));
                }
            }
        }
    }

private:
    // The controls of node `n`, by its type (and name for the private ones).
    void Find(host::FilterBrowser& browser, PFILE_OBJECT filter, const std::u16string& name, ULONG n,
              const host::FilterDescription& d)
    {
        const host::NodeInfo& node = d.Nodes[n];
        Control c;
        c.Filter = name;
        c.Node = n;
        const host::KsTarget target = host::KsTarget::Node(n);
        auto add = [&](const char* what, ULONG channel, std::vector<LONG> values) {
            Control one = c;
            one.Channel = channel;
            one.Values = std::move(values);
            one.Name = Narrow(name) + " node " + std::to_string(n) + " " + what +
                       (one.Channelled ? " [" + std::to_string(channel) + "]" : "");
            m_controls.push_back(std::move(one));
        };
        const GUID& type = node.Type;
        if (type == KSNODETYPE_MUTE || type == KSNODETYPE_AGC || type == KSNODETYPE_LOUDNESS) {
            c.Id = type == KSNODETYPE_MUTE ? KSPROPERTY_AUDIO_MUTE
                   : type == KSNODETYPE_AGC ? KSPROPERTY_AUDIO_AGC
                                            : KSPROPERTY_AUDIO_LOUDNESS;
            c.Channelled = true;
            const char* what = type == KSNODETYPE_MUTE ? "mute" : type == KSNODETYPE_AGC ? "AGC" : "loudness";
            for (ULONG ch = 0; ch < Channels(browser, filter, target, c.Id); ++ch) add(what, ch, {1, 0});
        } else if (type == KSNODETYPE_VOLUME || type == KSNODETYPE_TONE) {
            c.Id = type == KSNODETYPE_VOLUME    ? KSPROPERTY_AUDIO_VOLUMELEVEL
                   : node.Name == KSAUDFNAME_BASS   ? KSPROPERTY_AUDIO_BASS
                   : node.Name == KSAUDFNAME_TREBLE ? KSPROPERTY_AUDIO_TREBLE
                                                    : KSPROPERTY_AUDIO_MID;
            c.Channelled = true;
            const char* what = c.Id == KSPROPERTY_AUDIO_VOLUMELEVEL ? "volume"
                               : c.Id == KSPROPERTY_AUDIO_BASS      ? "bass"
                               : c.Id == KSPROPERTY_AUDIO_TREBLE    ? "treble"
                                                                    : "mid";
            LONG low = 0;
            LONG high = 0;
            LONG step = 0;
            const ULONG channels = Channels(browser, filter, target, c.Id, &low, &high, &step);
            for (ULONG ch = 0; ch < channels; ++ch) add(what, ch, Levels(low, high, step));
        } else if (type == KSNODETYPE_MUX) {
            c.Id = KSPROPERTY_AUDIO_MUX_SOURCE;
            ULONG inputs = 0;
            for (const PCCONNECTION_DESCRIPTOR& k : d.Connections) {
                inputs += k.ToNode == n ? 1 : 0;
            }
            std::vector<LONG> values;
            for (ULONG input = inputs; input >= 1; --input) values.push_back(static_cast<LONG>(input));
            add("input", 0, values);
        } else if (type == KSNODETYPE_DEV_SPECIFIC) {
            c.Id = KSPROPERTY_AUDIO_DEV_SPECIFIC;
            if (node.Name == GainPadNodeName) {
                c.Channelled = true;
                LONG low = 0;
                LONG high = 0;
                LONG step = 0;
                if (GainPadRange(browser, filter, target, &low, &high, &step)) add("gain pad", 0, Levels(low, high, step));
            } else if (node.Name == VendorSwitchNodeName || node.Name == LedSwitchNodeName) {
                add(node.Name == VendorSwitchNodeName ? "switch" : "LED switch", 0, {1, 0});
            } else if (node.Name == OutputSelectNodeName && m_device.IsUac2()) {
                // Its values are the outputs' kinds, as the output select lists them. A chip's
                // output select (through its registers) is left out: the device answers no GET of
                // what it was sent.
                c.Output = true;
                NTSTATUS status = STATUS_SUCCESS;
                const std::vector<uint8_t> list =
                    browser.GetList(filter, target, OutputSelectPropertySetIid, OUTPUT_SELECT_KINDS, &status);
                std::vector<LONG> kinds;
                for (size_t at = sizeof(KSMULTIPLE_ITEM); NT_SUCCESS(status) && at + sizeof(LONG) <= list.size();
                     at += sizeof(LONG)) {
                    LONG kind = 0;
                    std::memcpy(&kind, list.data() + at, sizeof kind);
                    kinds.push_back(kind);
                }
                add("output", 0, kinds);
            } else if (node.Name != OutputSelectNodeName && node.Name != KSNODETYPE_DEV_SPECIFIC) {
                // A processing node: its enable, in the value's first byte.
                add("processing enable", 0, {1, 0});
            }
        }
        // A control with one value (a selector with one input) changes nothing: Learn drops it.
    }

    // The channels the node's basic support gives, and their range.
    static ULONG Channels(host::FilterBrowser& browser, PFILE_OBJECT filter, host::KsTarget target, ULONG id,
                          LONG* low = nullptr, LONG* high = nullptr, LONG* step = nullptr)
    {
        const std::vector<uint8_t> reply = browser.DescribeProperty(filter, target, KSPROPSETID_Audio, id);
        if (reply.size() < 56 + sizeof(KSPROPERTY_STEPPING_LONG)) return 0;
        KSPROPERTY_MEMBERSHEADER h;
        std::memcpy(&h, reply.data() + 40, sizeof h);
        KSPROPERTY_STEPPING_LONG s;
        std::memcpy(&s, reply.data() + 56, sizeof s);
        if (low != nullptr) {
            *low = s.SignedMinimum;
            *high = s.SignedMaximum;
            *step = static_cast<LONG>(s.SteppingDelta);
        }
        return h.MembersCount;
    }

    // A gain pad's range, from its private level member.
    static bool GainPadRange(host::FilterBrowser& browser, PFILE_OBJECT filter, host::KsTarget target, LONG* low,
                             LONG* high, LONG* step)
    {
        const std::vector<uint8_t> reply =
            browser.DescribeProperty(filter, target, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC);
        if (reply.size() < 92) return false;
        std::memcpy(high, reply.data() + 56 + 24, 4);
        std::memcpy(low, reply.data() + 56 + 28, 4);
        std::memcpy(step, reply.data() + 56 + 32, 4);
        return true;
    }

    // Two levels on the range's steps: its top and one near its middle.
    static std::vector<LONG> Levels(LONG low, LONG high, LONG step)
    {
        if (high <= low) return {};
        if (step <= 0) step = 1;
        const int64_t steps = (static_cast<int64_t>(high) - low) / step;
        const LONG middle = static_cast<LONG>(low + (steps / 2) * step);
        if (middle == high) return {};
        return {high, middle};
    }

    // A request on a filter handle of its own, as a client that opens the filter for it.
    NTSTATUS Send(PDEVICE_OBJECT fdo, const Control& c, ULONG verb, LONG value, LONG* read)
    {
        host::FilterBrowser browser(fdo);
        NTSTATUS status = STATUS_SUCCESS;
        PFILE_OBJECT filter = browser.Open(c.Filter, &status);
        if (filter == nullptr) return status;
        status = Send(browser, filter, c, verb, value, read);
        browser.Close(filter);
        return status;
    }

    static NTSTATUS Send(host::FilterBrowser& browser, PFILE_OBJECT filter, const Control& c, ULONG verb, LONG value,
                         LONG* read)
    {
        ULONG bytes = verb == KSPROPERTY_TYPE_SET ? static_cast<ULONG>(value) : 0;
        if (c.Output && verb == KSPROPERTY_TYPE_GET) {
            const host::KsResult r = browser.Property(filter, host::KsTarget::Node(c.Node), OutputSelectPropertySetIid,
                                                      OUTPUT_SELECT_ACTIVE, verb, &bytes, sizeof bytes);
            *read = static_cast<LONG>(bytes);
            return r.Status;
        }
        const host::KsResult r =
            browser.Property(filter, host::KsTarget::Node(c.Node), KSPROPSETID_Audio, c.Id, verb, &bytes, sizeof bytes,
                             c.Channelled ? &c.Channel : nullptr, c.Channelled ? sizeof c.Channel : 0);
        if (read != nullptr) {
            // A processing node's enable is the value's first byte.
            *read = c.Id == KSPROPERTY_AUDIO_DEV_SPECIFIC && !c.Channelled ? static_cast<LONG>(bytes & 0xFF)
                                                                            : static_cast<LONG>(bytes);
            if (c.Id == KSPROPERTY_AUDIO_MUTE || c.Id == KSPROPERTY_AUDIO_AGC || c.Id == KSPROPERTY_AUDIO_LOUDNESS) {
                *read = (bytes & 0xFF) != 0 ? 1 : 0;
            }
        }
        return r.Status;
    }

    // Which controls keep a value per output: each set to its first value on the output
    // selected, to its second on another, and read back on the first. A control not read back so
    // is not judged until its next set.
    void LearnLinks(PDEVICE_OBJECT fdo)
    {
        Control& o = Output();
        const size_t here = static_cast<size_t>(o.Last);
        const size_t there = (here + 1) % o.Values.size();
        auto set = [&](Control& c, size_t v) { return NT_SUCCESS(Send(fdo, c, KSPROPERTY_TYPE_SET, c.Values[v], nullptr)); };
        std::vector<bool> probed(m_controls.size(), false);
        for (size_t i = 0; i < m_controls.size(); ++i) probed[i] = !m_controls[i].Output && set(m_controls[i], 0);
        const bool switched = set(o, there);
        for (size_t i = 0; i < m_controls.size(); ++i) probed[i] = probed[i] && switched && set(m_controls[i], 1);
        const bool back = set(o, here);
        for (size_t i = 0; i < m_controls.size(); ++i) {
            Control& c = m_controls[i];
            if (c.Output) continue;
            LONG value = 0;
            c.Last = -1;
            if (!probed[i] || !back || !c.Readable || !NT_SUCCESS(Get(fdo, i, &value))) continue;
            c.Linked = value == c.Values[0];
            c.Last = c.Linked ? 0 : 1;
            if (c.Linked) c.ByOutput = {{o.Values[here], 0}, {o.Values[there], 1}};
        }
    }

    Control& Output() { return m_controls[*OutputSelect()]; }

    // A set of `c` begins: the value `choice` gives (one the control does not hold, in three
    // sets of four) into *v, and the output switches begun and ended so far, which the set's end
    // compares: a switch under way, or made meanwhile, leaves unknown which output the value of a
    // control on the output's path was kept for.
    int Begin(const Control& c, size_t* v, uint32_t choice)
    {
        std::lock_guard<std::mutex> guard(m_modelLock);
        if (static_cast<int>(*v) == c.Last && (choice >> 16) % 4 != 0) *v = (*v + 1) % c.Values.size();
        if (c.Output) ++m_switches;
        return m_switches;
    }

    // The set of `c` ended: KS was told its value `v` succeeded, or (v < 0) it failed.
    void End(Control& c, int v, int switches)
    {
        std::lock_guard<std::mutex> guard(m_modelLock);
        if (c.Output) {
            ++m_switches;
            if (v < 0) return;
            FollowOutput(c.Values[static_cast<size_t>(v)]);
            c.Last = v;
            return;
        }
        if (v < 0) return;
        c.Last = v;
        if (!c.Linked) return;
        const Control& o = Output();
        if (switches != m_switches || switches % 2 != 0 || o.Last < 0) {
            c.Last = -1;
            c.ByOutput.clear();
            return;
        }
        c.ByOutput[o.Values[static_cast<size_t>(o.Last)]] = v;
    }

    // Under the model's lock: the output switched to `kind`. A control on its path brings back
    // the value kept for that output. Every output has one from the learning on, so an output the
    // model has none for lost it to a set whose output was unknown: the driver brings back what
    // it kept for that output, which the model does not know, and the control is not judged until
    // its next set.
    void FollowOutput(LONG kind)
    {
        for (Control& c : m_controls) {
            if (!c.Linked) continue;
            const auto kept = c.ByOutput.find(kind);
            c.Last = kept != c.ByOutput.end() ? kept->second : -1;
        }
    }

    // Each value set in turn: the device's class or vendor SET_CUR requests each sends, and what
    // the device then answers a GET of each. A value whose set fails is left out, and so is a
    // request the device does not answer a GET of.
    void LearnWrites(host::FilterBrowser& browser, PFILE_OBJECT filter, Control& c)
    {
        std::vector<LONG> kept;
        bool grew = false;  // a later value sent a request an earlier one did not
        for (LONG value : c.Values) {
            const size_t before = m_device.Log().size();
            if (!NT_SUCCESS(Send(browser, filter, c, KSPROPERTY_TYPE_SET, value, nullptr))) continue;
            kept.push_back(value);
            const std::vector<sim::RequestLogEntry> log = m_device.Log();
            for (size_t at = before; at < log.size(); ++at) {
                const USB_DEFAULT_PIPE_SETUP_PACKET& s = log[at].Setup;
                const bool setCur = IsWrite(log[at]) && (s.bmRequestType & 0x60) != 0 && s.bRequest == 0x01;
                const bool known = std::any_of(c.Writes.begin(), c.Writes.end(),
                                               [&](const USB_DEFAULT_PIPE_SETUP_PACKET& w) { return SameControl(w, s); });
                if (setCur && !known && !Read(s).empty()) {
                    c.Writes.push_back(s);
                    grew = grew || kept.size() > 1;
                }
            }
            c.Held.push_back(ReadAll(c));
        }
        c.Values = kept;
        if (grew) {
            c.Held.clear();
            for (LONG value : c.Values) {
                Send(browser, filter, c, KSPROPERTY_TYPE_SET, value, nullptr);
                c.Held.push_back(ReadAll(c));
            }
        }
        c.Last = static_cast<int>(c.Values.size()) - 1;
    }

    std::vector<sim::Bytes> ReadAll(const Control& c)
    {
        std::vector<sim::Bytes> held;
        for (const USB_DEFAULT_PIPE_SETUP_PACKET& w : c.Writes) held.push_back(Read(w));
        return held;
    }

    // What the device answers a GET of the control a SET request writes (empty when it does not).
    sim::Bytes Read(const USB_DEFAULT_PIPE_SETUP_PACKET& write)
    {
        USB_DEFAULT_PIPE_SETUP_PACKET get = write;
        get.bmRequestType = static_cast<UCHAR>(write.bmRequestType | 0x80);
        // GET_CUR is 0x81, but the CUR of a UAC 2.0 class control is 0x01 both ways.
        const bool uac2Class = (write.bmRequestType & 0x60) == 0x20 && m_device.IsUac2();
        get.bRequest = uac2Class ? write.bRequest : static_cast<UCHAR>(write.bRequest | 0x80);
        sim::Bytes reply(write.wLength);
        const platform::usb::UsbTransferResult r =
            m_device.Control(get, reply.data(), static_cast<ULONG>(reply.size()));
        if (r.Outcome != platform::usb::UsbTransferResult::Kind::Done) return {};
        reply.resize(r.Length);
        return reply;
    }

    static bool SameControl(const USB_DEFAULT_PIPE_SETUP_PACKET& a, const USB_DEFAULT_PIPE_SETUP_PACKET& b)
    {
        return (a.bmRequestType & 0x7F) == (b.bmRequestType & 0x7F) && a.wValue == b.wValue && a.wIndex == b.wIndex;
    }
    static bool IsWrite(const sim::RequestLogEntry& e)
    {
        return e.What == sim::RequestLogEntry::Kind::Control && (e.Setup.bmRequestType & 0x80) == 0;
    }
    // Whether a control other than `c` sends the request `write`.
    bool AnotherWrites(const Control& c, const USB_DEFAULT_PIPE_SETUP_PACKET& write) const
    {
        return std::any_of(m_controls.begin(), m_controls.end(), [&](const Control& other) {
            return &other != &c && std::any_of(other.Writes.begin(), other.Writes.end(),
                                               [&](const USB_DEFAULT_PIPE_SETUP_PACKET& w) { return SameControl(w, write); });
        });
    }
    static bool IsWriteOf(const Control& c, const sim::RequestLogEntry& e)
    {
        return IsWrite(e) && std::any_of(c.Writes.begin(), c.Writes.end(),
                           [&](const USB_DEFAULT_PIPE_SETUP_PACKET& w) { return SameControl(w, e.Setup); });
    }

    // The requests of the control's device controls that the device saw, SETs and GETs, as a
    // finding's tail: where the value went.
    static std::string History(const Control& c, const std::vector<sim::RequestLogEntry>& log)
    {
        constexpr size_t SHOWN = 24;  // the last requests, where the value went
        std::vector<const sim::RequestLogEntry*> mine;
        for (const sim::RequestLogEntry& e : log) {
            if (e.What == sim::RequestLogEntry::Kind::Control &&
                std::any_of(c.Writes.begin(), c.Writes.end(),
                            [&](const USB_DEFAULT_PIPE_SETUP_PACKET& w) { return SameControl(w, e.Setup); })) {
                mine.push_back(&e);
            }
        }
        const size_t first = mine.size() > SHOWN ? mine.size() - SHOWN : 0;
        std::string text = first > 0 ? "... " : "";
        for (size_t at = first; at < mine.size(); ++at) {
            const sim::RequestLogEntry& e = *mine[at];
            char line[64];
            std::snprintf(line, sizeof line, "%s%.3f ms %s %s", at == first ? "" : ", ",
                          static_cast<double>(e.Time) / platform::TICKS_PER_MS, (e.Setup.bmRequestType & 0x80) ? "GET" : "SET",
                          e.Outcome.c_str());
            text += line;
        }
        return text.empty() ? "" : "; its requests: " + text;
    }

    static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
    static std::string Hex(NTSTATUS status)
    {
        char text[12];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
        return text;
    }
    static std::string BytesText(const sim::Bytes& bytes)
    {
        std::string text;
        for (uint8_t b : bytes) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", b);
            text += hex;
        }
        return text.empty() ? "nothing" : text;
    }
    static std::string SetupText(const USB_DEFAULT_PIPE_SETUP_PACKET& s)
    {
        char text[40];
        std::snprintf(text, sizeof text, "%02X %02X %04X %04X", s.bmRequestType, s.bRequest, s.wValue, s.wIndex);
        return text;
    }

    sim::SimDevice& m_device;
    std::vector<Control> m_controls;
    std::unique_ptr<std::atomic<bool>[]> m_inUse;
    // What KS was told (each control's Last, ByOutput) and the switches count, which sets of
    // different controls on different threads change.
    std::mutex m_modelLock;
    int m_switches = 0;
};

}  // namespace kvxtest
