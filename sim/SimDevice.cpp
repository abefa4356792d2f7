// Simulator-only (not driver code): the device model of SimDevice: its descriptors and what it
// learns from them, standard and UAC1/UAC2 class requests, raw answers, chip behaviour plug-ins,
// IN sources and feedback on the device clock, and the request log. Faults are served from
// SimDeviceFaults.cpp, the wire is kept by SimDeviceWire.cpp, the UAC2 class model beyond plain
// controls lives in SimDeviceUac2.cpp.
#include "sim/SimDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/nt/Clock.h"
#include "sim/HidReports.h"
#include "sim/RawWriteBack.h"

namespace sim {

using platform::usb::UsbTransferResult;

namespace {

// How a control request's answer is logged.
const char* OutcomeText(const UsbTransferResult& r)
{
    return r.Outcome == UsbTransferResult::Kind::Done      ? "ok"
           : r.Outcome == UsbTransferResult::Kind::Pending ? "pending"
           : r.Outcome == UsbTransferResult::Kind::Error   ? "error"
                                                           : "stall";
}

// Documented defaults of controls the descriptors declare and nobody listed, by selector.
ControlValues DefaultControl(uint8_t selector)
{
    // Keyed by the UAC feature unit control selector numbers (bit k of a bmaControls entry maps to
    // selector k+1 in LearnDescriptors); any selector not listed here falls back to a one-byte 0/1
    // switch.
    switch (selector) {
    case 2: return {0, -0x3C00, 0, 0x0100, 2};  // volume: -60 dB .. 0 dB in 1 dB steps (1/256 dB units)
    case 3:
    case 4:
    case 5: return {0, -48, 48, 1, 1};          // bass, mid, treble: -12 dB .. +12 dB in 0.25 dB steps
    case 8: return {0, 0, 0x7FFF, 1, 2};        // delay
    default: return {0, 0, 1, 1, 1};            // switches: mute, AGC, bass boost, loudness, ...
    }
}

// Little-endian encoding of the low size bytes of v; negative values come out in two's complement,
// so Le(-0x3C00, 2) gives {0x00, 0xC4}. Callers pass sizes of 1 to 8.
Bytes Le(int64_t v, uint8_t size)
{
    Bytes b;
    for (uint8_t i = 0; i < size; ++i) {
        b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
    return b;
}

// Reads size little-endian bytes; with isSigned the top bit of the last byte is extended, so
// {0x00, 0xC4} with size 2 gives -0x3C00. The size < 8 test keeps the extension shift below 64
// bits.
int64_t FromLe(const UCHAR* data, uint8_t size, bool isSigned)
{
    uint64_t v = 0;
    for (uint8_t i = 0; i < size; ++i) {
        v |= static_cast<uint64_t>(data[i]) << (8 * i);
    }
    if (isSigned && size < 8 && (v >> (8 * size - 1)) & 1) {
        v |= ~uint64_t{0} << (8 * size);
    }
    return static_cast<int64_t>(v);
}

}  // namespace

// Formats one log line with the time in milliseconds; the fixed 128-byte buffer means snprintf
// cuts off an over-long outcome text rather than overflowing.
std::string FormatLogEntry(const RequestLogEntry& e)
{
    char line[128];
    const double ms = static_cast<double>(e.Time) / platform::TICKS_PER_MS;
    switch (e.What) {
    case RequestLogEntry::Kind::Control:
        std::snprintf(line, sizeof line, "%10.3f ms  control  %02x %02x %04x %04x %04x  %s", ms, e.Setup.bmRequestType,
                      e.Setup.bRequest, e.Setup.wValue, e.Setup.wIndex, e.Setup.wLength, e.Outcome.c_str());
        break;
    case RequestLogEntry::Kind::Port:
        std::snprintf(line, sizeof line, "%10.3f ms  port status  %s", ms, e.Outcome.c_str());
        break;
    // Bulk/interrupt and both isochronous kinds share one layout with endpoint and byte count;
    // setup fields are not printed for them.
    default: {
        const char* kind = e.What == RequestLogEntry::Kind::BulkOrInterrupt ? "transfer"
                           : e.What == RequestLogEntry::Kind::IsochronousIn ? "iso in"
                                                                             : "iso out";
        std::snprintf(line, sizeof line, "%10.3f ms  %s  ep %02x  %u bytes  %s", ms, kind, e.Endpoint, e.Length,
                      e.Outcome.c_str());
        break;
    }
    }
    return line;
}

SimDevice::SimDevice(Bytes deviceDescriptor, Bytes configuration, std::optional<bool> highSpeed)
    : m_device(std::move(deviceDescriptor)), m_configuration(std::move(configuration))
{
    // Must run first: it sets m_uac2, which decides the bus speed when the caller passes no
    // highSpeed.
    LearnDescriptors();
    m_highSpeed = highSpeed.value_or(m_uac2);
    // If the configuration declares HID interfaces, their report model becomes the first chip, so
    // it is asked before any chip added later through AddChip.
    std::set<uint8_t> hid = HidReports::HidInterfaces(m_configuration);
    if (!hid.empty()) {
        m_hid = std::make_shared<HidReports>(std::move(hid));
        m_chips.push_back(m_hid);
    }
}

void SimDevice::LearnDescriptors()
{
    // Walks the configuration descriptor once, in order, so what it learns depends on sequence:
    // m_uac2 comes from the audio control interface and must precede the streaming descriptors it
    // steers, and each UAC1 isochronous endpoint takes the rate of the last format descriptor
    // before it.
    const Bytes& c = m_configuration;
    bool inAudioControl = false;
    uint8_t currentInterface = 0;
    uint32_t lastFormatRate = 48000;
    // Stops at a truncated header, a length below 2 (which would never advance p) or a descriptor
    // running past the end; everything after such a descriptor is ignored.
    for (size_t p = 0; p + 2 <= c.size() && c[p] >= 2 && c[p] <= c.size() - p; p += c[p]) {
        const uint8_t len = c[p];
        const uint8_t type = c[p + 1];
        // Interface descriptor: class 1, subclass 1 is audio control, and protocol 0x20 marks
        // UAC2; every later class-specific descriptor counts as audio control until the next
        // interface descriptor.
        if (type == 4 && len >= 9) {
            currentInterface = c[p + 2];
            inAudioControl = c[p + 5] == 1 && c[p + 6] == 1;
            if (inAudioControl) {
                m_acInterface = c[p + 2];
                m_uac2 = c[p + 7] == 0x20;
            }
            // LearnUac2 sees every descriptor, whatever its type, together with the interface it
            // belongs to.
            LearnUac2(p, currentInterface, inAudioControl);
            continue;
        }
        if (type == 5 && len >= 7) {
            EndpointInfo ep;
            ep.Attributes = c[p + 3];
            ep.MaxPacket = static_cast<uint16_t>(c[p + 4] | (c[p + 5] << 8));
            ep.Interval = c[p + 6];
            // Isochronous transfer type (bits 0-1 equal to 1) with usage type 1 in bits 4-5 marks
            // an explicit feedback endpoint.
            ep.Feedback = (ep.Attributes & 3) == 1 && ((ep.Attributes >> 4) & 3) == 1;
            m_endpoints[c[p + 2]] = ep;
            m_endpointInterface[c[p + 2]] = currentInterface;
            // Only UAC1 isochronous data endpoints get a sampling frequency control; with no
            // format descriptor before them they default to 48000.
            if (!m_uac2 && (ep.Attributes & 3) == 1 && !ep.Feedback) {
                m_endpointRate[c[p + 2]] = lastFormatRate;
            }
            LearnUac2(p, currentInterface, inAudioControl);
            continue;
        }
        LearnUac2(p, currentInterface, inAudioControl);
        // From here only class-specific interface descriptors (type 0x24) long enough to hold a
        // subtype and an ID are looked at.
        if (type != 0x24 || len < 4) {
            continue;
        }
        const uint8_t subtype = c[p + 2];
        if (!inAudioControl) {
            // AudioStreaming: remember the first rate of a UAC1 format for its endpoint's default.
            if (!m_uac2 && subtype == 2 && len >= 11 && c[p + 7] >= 1) {
                // Byte 7 counts discrete rates, and zero (a continuous range) leaves
                // lastFormatRate unchanged; the first rate is three little-endian bytes, e.g. 80
                // BB 00 reads as 48000.
                lastFormatRate = c[p + 8] | (c[p + 9] << 8) | (c[p + 10] << 16);
            }
            continue;
        }
        const uint8_t id = c[p + 3];
        if (subtype == 6) {  // feature unit
            // UAC1 feature unit: byte 5 is the size of each bmaControls entry and the last byte is
            // the string index, so a 10-byte unit with size 1 has three entries: channel 0
            // (master) and channels 1 and 2. A zero size is skipped, which also avoids dividing by
            // it.
            if (!m_uac2 && len >= 7 && c[p + 5] > 0) {
                const uint8_t size = c[p + 5];
                const size_t channels = (len - 7) / size;
                for (size_t ch = 0; ch < channels; ++ch) {
                    // Entries longer than 8 bytes are read only in their first 8 bytes; each set
                    // bit k declares selector k+1 on that channel with its default values.
                    const uint64_t bits = static_cast<uint64_t>(FromLe(&c[p + 6 + ch * size], std::min<uint8_t>(size, 8), false));
                    for (uint8_t k = 0; k < 8 * std::min<uint8_t>(size, 8); ++k) {
                        if ((bits >> k) & 1) {
                            m_controls[{id, static_cast<uint8_t>(k + 1), static_cast<uint8_t>(ch)}] = DefaultControl(k + 1);
                        }
                    }
                }
            } else if (m_uac2 && len >= 6) {
                const size_t channels = (len - 6) / 4;
                for (size_t ch = 0; ch < channels; ++ch) {
                    const auto bits = static_cast<uint32_t>(FromLe(&c[p + 5 + ch * 4], 4, false));
                    for (uint8_t k = 0; k < 16; ++k) {
                        if ((bits >> (2 * k)) & 3) {
                            m_controls[{id, static_cast<uint8_t>(k + 1), static_cast<uint8_t>(ch)}] = DefaultControl(k + 1);
                        }
                    }
                }
            }
        } else if (subtype == 5 && len >= 5) {  // selector unit: CUR 1, any input may be chosen
            // Byte 4 is the number of input pins; UAC1 addresses the selector with control
            // selector 0, UAC2 with 1. A unit with no inputs still gets a range of 1..1.
            const auto inputs = static_cast<int64_t>(c[p + 4]);
            m_controls[{id, static_cast<uint8_t>(m_uac2 ? 1 : 0), 0}] = {1, 1, std::max<int64_t>(inputs, 1), 1, 1};
        } else if (m_uac2 && subtype == 0x0A) {  // clock source
            // Each clock source starts with 48000 Hz as its only rate and current value until
            // SetClockRates replaces them.
            m_clockRates[id] = {48000};
            m_clockCur[id] = 48000;
            m_controls[{id, 2, 0}] = {1, 0, 1, 1, 1};  // clock valid
        }
    }
}

// Stores the bus that PostIn notifies; nullptr stops the notifications.
void SimDevice::AttachBus(platform::usb::UsbBus* bus)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bus = bus;
}

// Chips are asked in the order added, after any HID chip made by the constructor; the first one to
// answer a request wins.
void SimDevice::AddChip(std::shared_ptr<ChipBehaviour> chip)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_chips.push_back(std::move(chip));
}

// Index 0 is answered separately with the language list, so a string set at 0 is never served by
// GET_DESCRIPTOR, though Strings() still returns it.
void SimDevice::SetString(uint8_t index, const std::u16string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_strings[index] = text;
}

// A negative channel sets the control on every channel and for any channel first touched later; a
// channel of 0 or above changes only that one.
void SimDevice::SetControl(uint8_t entity, uint8_t selector, int channel, ControlValues values)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (channel < 0) {
        // Every channel the descriptors declare, and any other asked for later.
        for (auto& [key, v] : m_controls) {
            if (key.Entity == entity && key.Selector == selector) {
                v = values;
            }
        }
        // Channel 0xFF is the wildcard entry that Control and ClassRequest fall back to for
        // undeclared channels.
        m_controls[{entity, selector, 0xFF}] = values;
        // What is set here is the control's new default.
        for (auto it = m_controlDefaults.begin(); it != m_controlDefaults.end();) {
            it = it->first.Entity == entity && it->first.Selector == selector ? m_controlDefaults.erase(it) : std::next(it);
        }
        return;
    }
    // Creates the control if the descriptors did not declare it, so a control can be added that
    // the descriptors lack.
    m_controls[{entity, selector, static_cast<uint8_t>(channel)}] = values;
    m_controlDefaults.erase({entity, selector, static_cast<uint8_t>(channel)});
}

// Looks up the exact channel, then the wildcard; unlike ClassRequest it does not copy the wildcard
// into a per-channel entry.
std::optional<ControlValues> SimDevice::Control(uint8_t entity, uint8_t selector, uint8_t channel)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_controls.find({entity, selector, channel});
    if (it == m_controls.end()) {
        it = m_controls.find({entity, selector, 0xFF});
    }
    if (it == m_controls.end()) {
        return std::nullopt;
    }
    return it->second;
}

void SimDevice::SetClockRates(uint8_t clock, std::vector<uint32_t> rates)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The current rate is reset to the first listed rate, or 0 for an empty list, with which every
    // SET_CUR of a rate stalls.
    m_clockCur[clock] = rates.empty() ? 0 : rates.front();
    m_clockRates[clock] = std::move(rates);
}

// Raw answers are matched in insertion order, so when two share a request the earlier one answers.
void SimDevice::AddRaw(const RawRequest& request)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_raw.push_back(request);
}

// Each queued buffer answers exactly one bulk or interrupt IN transfer on that endpoint.
void SimDevice::PostIn(uint8_t endpoint, Bytes data)
{
    platform::usb::UsbBus* bus;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_inData[endpoint].push_back(std::move(data));
        bus = m_bus;
    }
    // The bus is notified after the lock is released, so it is called without the device lock
    // held.
    if (bus != nullptr) {
        bus->NotifyEndpoint(endpoint);
    }
}

// Counts posted buffers not yet taken by transfers.
size_t SimDevice::PendingIn(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_inData.find(endpoint);
    return it == m_inData.end() ? 0 : it->second.size();
}

void SimDevice::SetSource(uint8_t endpoint, AudioSource source)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The packet rate is fixed when the source is made, from the current speed and endpoint
    // interval; any loopback on the endpoint is dropped so that IsochronousIn sends from the
    // source.
    m_sources.insert_or_assign(endpoint, IsoSource(source, PacketsPerSecond(endpoint), m_ppm));
    m_loopbacks.erase(endpoint);
}

// Called with the lock held. High speed sends 8000 / 2^(interval-1) packets a second, so interval
// 1 gives 8000 and 4 gives 1000; full speed always gives 1000. Unknown endpoints count as interval
// 1, and intervals above 4 are treated as 4.
double SimDevice::PacketsPerSecond(uint8_t endpoint) const
{
    const auto ep = m_endpoints.find(endpoint);
    const uint8_t interval = ep == m_endpoints.end() ? 1 : std::clamp<uint8_t>(ep->second.Interval, 1, 4);
    return m_highSpeed ? 8000.0 / (1 << (interval - 1)) : 1000.0;
}

void SimDevice::ScriptSource(uint8_t endpoint, std::vector<ScriptedPacket> packets)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sources.find(endpoint);
    if (it == m_sources.end()) {
        // A missing source is created with a default audio source before the script is attached.
        it = m_sources.emplace(endpoint, IsoSource(AudioSource{}, PacketsPerSecond(endpoint), m_ppm)).first;
    }
    it->second.Script(std::move(packets));
}

uint64_t SimDevice::SourceBytes(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sources.find(endpoint);
    // Endpoints without a source report 0 bytes.
    return it == m_sources.end() ? 0 : it->second.ProducedBytes();
}

void SimDevice::SetSink(uint8_t endpoint, SinkConfig config)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces any sink on the endpoint and starts its slot afresh, with an empty optional and a
    // last time of 0.
    m_sinks.insert_or_assign(endpoint, SinkSlot{IsoSink(config, m_ppm), std::nullopt, 0});
}

SinkState SimDevice::Sink(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sinks.find(endpoint);
    // Endpoints without a sink report a default-constructed state.
    return it == m_sinks.end() ? SinkState{} : it->second.Sink.State();
}

void SimDevice::SetClockPpm(double ppm)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The new drift applies to sources and sinks made later and to every existing one; each sink
    // is also passed its slot's last time.
    m_ppm = ppm;
    for (auto& [endpoint, src] : m_sources) {
        src.SetPpm(ppm);
    }
    for (auto& [endpoint, slot] : m_sinks) {
        slot.Sink.SetPpm(ppm, slot.LastTime);
    }
}

// Returns a copy, so the caller may read it while the device goes on logging.
std::vector<RequestLogEntry> SimDevice::Log()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_log;
}

std::vector<Bytes> SimDevice::BulkOut(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns copies of the OUT buffers; operator[] creates an empty list for an endpoint never
    // written.
    return m_bulkOut[endpoint];
}

uint8_t SimDevice::Configuration()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_configurationValue;
}

// Interfaces never selected report alternate setting 0.
uint8_t SimDevice::AlternateSetting(uint8_t interfaceNumber)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_alternate.find(interfaceNumber);
    return it == m_alternate.end() ? 0 : it->second;
}

std::map<uint8_t, std::u16string> SimDevice::Strings()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strings;
}

// Includes wildcard entries with channel 0xFF and the per-channel copies made from them.
std::vector<ControlEntry> SimDevice::Controls()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<ControlEntry> out;
    for (const auto& [key, values] : m_controls) {
        out.push_back({key.Entity, key.Selector, key.Channel, values});
    }
    return out;
}

void SimDevice::SetOtherConfigurations(std::vector<Bytes> configurations)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_otherConfigurations = std::move(configurations);
}

std::vector<Bytes> SimDevice::OtherConfigurations()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_otherConfigurations;
}

std::vector<RawRequest> SimDevice::RawRequests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_raw;
}

std::map<uint8_t, std::vector<uint32_t>> SimDevice::ClockRates()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clockRates;
}

// Takes the clock ratio under the lock and computes outside it; unlike IsochronousIn, no fill
// correction is added.
Bytes SimDevice::FeedbackValue(uint32_t nominalRate)
{
    double ratio;
    bool high;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ratio = ClockRatio();
        high = m_highSpeed;
    }
    return FeedbackBytes(nominalRate * ratio, high);
}

// Full speed reports frames per 1 ms frame in 10.14 fixed point over 3 bytes, high speed frames
// per 125 us microframe in 16.16 over 4 bytes. For 48000 Hz: 48 * 16384 = 0x0C0000 gives {00, 00,
// 0C}, and 6 * 65536 = 0x060000 gives {00, 00, 06, 00}.
Bytes SimDevice::FeedbackBytes(double framesPerSecond, bool high) const
{
    const double perInterval = framesPerSecond / (high ? 8000.0 : 1000.0);
    if (high) {
        return Le(static_cast<int64_t>(std::llround(perInterval * 65536.0)), 4);
    }
    return Le(static_cast<int64_t>(std::llround(perInterval * 16384.0)), 3);
}

// Frames per second the device adds to its clock to bring a playing asynchronous sink of the
// feedback endpoint's interface back to its start level (called with the lock held).
double SimDevice::FillCorrection(uint8_t feedbackEndpoint, uint32_t nominalRate)
{
    // The feedback endpoint's interface, learned from the descriptors, links it to the OUT sink it
    // steers; an endpoint not in the descriptors gets no correction.
    const auto owner = m_endpointInterface.find(feedbackEndpoint);
    if (owner == m_endpointInterface.end()) {
        return 0;
    }
    // Sinks are visited in endpoint order and only the first asynchronous one on that interface
    // counts.
    for (const auto& [endpoint, slot] : m_sinks) {
        const auto sinkOwner = m_endpointInterface.find(endpoint);
        if (sinkOwner != m_endpointInterface.end() && sinkOwner->second == owner->second &&
            slot.Sink.Config().Sync == SinkSync::Asynchronous) {
            // The fill error is capped at 0.1% of the nominal rate, e.g. plus or minus 48 frames a
            // second at 48000 Hz.
            const double limit = nominalRate * 1e-3;
            return std::clamp(slot.Sink.FillErrorFrames(), -limit, limit);
        }
    }
    return 0;
}

// Called with the lock held; a null setup leaves the setup fields zeroed.
void SimDevice::Record(RequestLogEntry::Kind kind, const USB_DEFAULT_PIPE_SETUP_PACKET* setup, uint8_t endpoint,
                       uint32_t length, const char* outcome)
{
    RequestLogEntry e{};
    e.Time = platform::ClockNow();
    e.What = kind;
    if (setup != nullptr) {
        e.Setup = *setup;
    }
    e.Endpoint = endpoint;
    e.Length = length;
    e.Outcome = outcome;
    m_log.push_back(std::move(e));
}

// Index 0 is the main configuration, 1..n the extra ones in order, and any other index gives an
// empty vector.
std::vector<UCHAR> SimDevice::ConfigurationDescriptor(UCHAR index)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (index == 0) {
        return m_configuration;
    }
    return index <= m_otherConfigurations.size() ? m_otherConfigurations[index - 1] : std::vector<UCHAR>{};
}

// Copies at most length bytes of the answer, so a short request gets a truncated answer; with no
// buffer nothing is copied but the count still says n.
UsbTransferResult SimDevice::Reply(const Bytes& bytes, UCHAR* data, ULONG length)
{
    const ULONG n = std::min<ULONG>(length, static_cast<ULONG>(bytes.size()));
    if (n > 0 && data != nullptr) {
        std::memcpy(data, bytes.data(), n);
    }
    return UsbTransferResult::Done(n);
}

UsbTransferResult SimDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG length)
{
    // Faults first, then raw answers, then the chips' plug-ins, then the class model. The chips
    // are asked without the device lock so that they may post reports or change controls.
    std::optional<uint32_t> shortLength;
    std::optional<UsbTransferResult> r;
    std::vector<std::shared_ptr<ChipBehaviour>> chips;
    RequestHook hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The hook is copied under the lock and called without it.
        hook = m_requestHook;
    }
    // A hook answer bypasses faults, including the short-length cap, and is logged as it is.
    if (hook && (r = hook(setup, data, length))) {
        std::lock_guard<std::mutex> guard(m_lock);
        Record(RequestLogEntry::Kind::Control, &setup, 0, length, OutcomeText(*r));
        return *r;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only the first fault that still has uses and matches is spent, one use per request;
        // Stall, Never and Error end the request here, while Short only records a length cap and
        // lets the request go on down the chain.
        for (Fault& f : m_faults) {
            if (f.Times > 0 && f.Match.Matches(setup)) {
                f.Times--;
                switch (f.Kind) {
                case FaultKind::Stall: Record(RequestLogEntry::Kind::Control, &setup, 0, length, "stall"); return UsbTransferResult::Stall();
                case FaultKind::Never: Record(RequestLogEntry::Kind::Control, &setup, 0, length, "pending"); return UsbTransferResult::Never();
                case FaultKind::Error: Record(RequestLogEntry::Kind::Control, &setup, 0, length, "error"); return UsbTransferResult::Error(f.Status);
                case FaultKind::Short: shortLength = f.Length; break;
                }
                break;
            }
        }
        // Raw answers match on request type, request, value and index; wLength is not compared,
        // and Reply truncates to it.
        for (const RawRequest& raw : m_raw) {
            USB_DEFAULT_PIPE_SETUP_PACKET s;
            std::memcpy(&s, raw.Setup, sizeof s);
            if (s.bmRequestType == setup.bmRequestType && s.bRequest == setup.bRequest && s.wValue == setup.wValue &&
                s.wIndex == setup.wIndex) {
                r = raw.Stall ? UsbTransferResult::Stall() : Reply(raw.Reply, data, length);
                break;
            }
        }
        // With no raw answer, WriteBackRaw may take the request against the raw list; if it does,
        // the whole length counts as done.
        if (!r && WriteBackRaw(m_raw, setup, data, length)) {
            r = UsbTransferResult::Done(length);
        }
        if (!r) {
            // Chips are copied so they can be called after the lock is released.
            chips = m_chips;
        }
    }
    for (const auto& chip : chips) {
        // The first chip returning a result answers; a chip returning a stall also ends the
        // search.
        if ((r = chip->Control(*this, setup, data, length))) {
            break;
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!r) {
        // Bits 5-6 of bmRequestType give the request type.
        switch (setup.bmRequestType & 0x60) {
        case BMREQUEST_STANDARD: r = Standard(setup, data, length); break;
        case BMREQUEST_CLASS: r = ClassRequest(setup, data, length); break;
        default: r = UsbTransferResult::Stall(); break;  // vendor requests nobody answers
        }
    }
    // The short-length cap applies to any Done answer, whoever gave it, and never lengthens it.
    if (shortLength && r->Outcome == UsbTransferResult::Kind::Done) {
        r->Length = std::min(r->Length, *shortLength);
    }
    Record(RequestLogEntry::Kind::Control, &setup, 0, length, OutcomeText(*r));
    return *r;
}

// Called with the lock held; every request it does not handle stalls.
UsbTransferResult SimDevice::Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& s, UCHAR* data, ULONG length)
{
    const bool in = (s.bmRequestType & 0x80) != 0;
    switch (s.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        if (!in) {
            break;
        }
        const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
        const uint8_t index = static_cast<uint8_t>(s.wValue);
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            return Reply(m_device, data, length);
        }
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
            return Reply(m_configuration, data, length);
        }
        // Index 0 was handled just above, so index - 1 is at least 0 here; indexes beyond the
        // extra configurations stall.
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index <= m_otherConfigurations.size()) {
            return Reply(m_otherConfigurations[index - 1], data, length);
        }
        if (type == USB_STRING_DESCRIPTOR_TYPE) {
            if (index == 0) {
                // Language list with the single language ID 0x0409.
                return Reply({4, 3, 0x09, 0x04}, data, length);
            }
            auto it = m_strings.find(index);
            // Other strings are served only for language 0x0409 or 0, else they stall.
            if (it == m_strings.end() || (s.wIndex != 0x0409 && s.wIndex != 0)) {
                break;
            }
            // At most 126 UTF-16 units, so bLength 2 + 2 * 126 = 254 still fits in a byte; longer
            // strings are cut.
            const size_t chars = std::min<size_t>(it->second.size(), 126);
            Bytes d = {static_cast<uint8_t>(2 + 2 * chars), 3};
            for (size_t i = 0; i < chars; ++i) {
                PutLe16(d, it->second[i]);
            }
            return Reply(d, data, length);
        }
        break;
    }
    case USB_REQUEST_SET_CONFIGURATION:
        // Accepts 0 (unconfigured), any value when the configuration descriptor is shorter than 9
        // bytes, or the value in its byte 5; values of the extra configurations stall.
        if (!in && (s.wValue == 0 || m_configuration.size() < 9 || s.wValue == m_configuration[5])) {
            m_configurationValue = static_cast<uint8_t>(s.wValue);
            return UsbTransferResult::Done(0);
        }
        break;
    case USB_REQUEST_SET_INTERFACE:
        if (!in) {
            // Any alternate setting is accepted without checking the descriptors, and endpoint
            // stalls are not cleared here, unlike SelectInterface.
            m_alternate[static_cast<uint8_t>(s.wIndex)] = static_cast<uint8_t>(s.wValue);
            return UsbTransferResult::Done(0);
        }
        break;
    case USB_REQUEST_GET_STATUS:
        if (in) {
            // Always two zero bytes.
            return Reply({0, 0}, data, length);
        }
        break;
    case USB_REQUEST_GET_CONFIGURATION:
        if (in) {
            return Reply({m_configurationValue}, data, length);
        }
        break;
    case USB_REQUEST_GET_INTERFACE:
        if (in) {
            // operator[] records 0 for an interface never set.
            return Reply({m_alternate[static_cast<uint8_t>(s.wIndex)]}, data, length);
        }
        break;
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        // Features are acknowledged but change nothing.
        if (!in) {
            return UsbTransferResult::Done(0);
        }
        break;
    default: break;
    }
    return UsbTransferResult::Stall();
}

// Called with the lock held. Interface requests must address the audio control interface, with the
// entity ID in the high byte of wIndex, the control selector in the high byte of wValue and the
// channel in its low byte.
UsbTransferResult SimDevice::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& s, UCHAR* data, ULONG length)
{
    const bool in = (s.bmRequestType & 0x80) != 0;
    const uint8_t recipient = s.bmRequestType & 0x1F;
    const uint8_t selector = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t channel = static_cast<uint8_t>(s.wValue);

    // UAC1 only; UAC2 endpoint requests reach Uac2Request and, if it declines them, stall at the
    // interface check below.
    if (recipient == BMREQUEST_TO_ENDPOINT && !m_uac2) {
        // UAC1 sampling frequency of an isochronous endpoint: three bytes.
        auto it = m_endpointRate.find(static_cast<uint8_t>(s.wIndex));
        // Only endpoints that got a rate in LearnDescriptors answer.
        if (it == m_endpointRate.end() || selector != USB_AUDIO_EP_SAMPLING_FREQ_CONTROL) {
            return UsbTransferResult::Stall();
        }
        if (in && s.bRequest == USB_AUDIO_GET_CUR) {
            return Reply(Le(it->second, 3), data, length);
        }
        if (!in && s.bRequest == USB_AUDIO_SET_CUR && length >= 3 && data != nullptr) {
            // The new rate is stored as sent, without checking it against the format's rates; a
            // wLength above 3 is accepted and only the first 3 bytes are read.
            it->second = static_cast<uint32_t>(FromLe(data, 3, false));
            return UsbTransferResult::Done(length);
        }
        return UsbTransferResult::Stall();
    }
    if (m_uac2) {
        // A result from Uac2Request ends the request; nullopt falls back to the plain model below.
        if (auto r = Uac2Request(s, data, length)) {
            return *r;
        }
    }
    // Only the low byte of wIndex is the interface number.
    if (recipient != BMREQUEST_TO_INTERFACE || (s.wIndex & 0xFF) != m_acInterface) {
        return UsbTransferResult::Stall();
    }
    const uint8_t entity = static_cast<uint8_t>(s.wIndex >> 8);

    if (m_uac2) {
        auto clock = m_clockRates.find(entity);
        if (clock != m_clockRates.end() && selector == USB_AUDIO2_CS_SAM_FREQ_CONTROL) {
            if (in && s.bRequest == USB_AUDIO2_CUR) {
                return Reply(Le(m_clockCur[entity], 4), data, length);
            }
            if (in && s.bRequest == USB_AUDIO2_RANGE) {
                Bytes d;
                // RANGE lists each rate as its own subrange with min = max = rate and resolution
                // 0, so {44100, 48000} gives a count of 2 and two 12-byte triplets.
                PutLe16(d, static_cast<uint16_t>(clock->second.size()));
                for (uint32_t rate : clock->second) {
                    PutLe32(d, rate);
                    PutLe32(d, rate);
                    PutLe32(d, 0);
                }
                return Reply(d, data, length);
            }
            if (!in && s.bRequest == USB_AUDIO2_CUR && length >= 4 && data != nullptr) {
                const auto rate = static_cast<uint32_t>(FromLe(data, 4, false));
                // Only listed rates are taken; anything else stalls and leaves the current rate.
                if (std::find(clock->second.begin(), clock->second.end(), rate) == clock->second.end()) {
                    return UsbTransferResult::Stall();
                }
                m_clockCur[entity] = rate;
                return UsbTransferResult::Done(length);
            }
            // Other clock requests stall.
            return UsbTransferResult::Stall();
        }
    }

    // An undeclared channel is served from the wildcard by copying it into a new entry for that
    // channel, so later writes to one channel leave the others alone.
    auto it = m_controls.find({entity, selector, channel});
    if (it == m_controls.end()) {
        auto any = m_controls.find({entity, selector, 0xFF});
        if (any == m_controls.end()) {
            return UsbTransferResult::Stall();  // no such entity, control or channel
        }
        it = m_controls.emplace(Key{entity, selector, channel}, any->second).first;
    }
    ControlValues& v = it->second;
    // Controls with a negative minimum, such as volume, are read back sign-extended; the others
    // are unsigned.
    const bool isSigned = v.Min < 0;
    if (m_uac2) {
        if (in && s.bRequest == USB_AUDIO2_CUR) {
            return Reply(Le(v.Cur, v.Size), data, length);
        }
        if (in && s.bRequest == USB_AUDIO2_RANGE) {
            // One subrange: a 2-byte count of 1, then Min, Max and Res in the control's size; for
            // the default volume: 01 00, 00 C4, 00 00, 00 01.
            Bytes d;
            PutLe16(d, 1);
            for (int64_t x : {v.Min, v.Max, v.Res}) {
                const Bytes b = Le(x, v.Size);
                d.insert(d.end(), b.begin(), b.end());
            }
            return Reply(d, data, length);
        }
        // Writes shorter than the control's size stall; longer ones are accepted and only the
        // first Size bytes read.
        if (!in && s.bRequest == USB_AUDIO2_CUR && length >= v.Size && data != nullptr) {
            // NoteControlWrite sees the control's values from before the write.
            NoteControlWrite(it->first, v);
            v.Cur = FromLe(data, v.Size, isSigned);
            return UsbTransferResult::Done(length);
        }
        return UsbTransferResult::Stall();
    }
    // UAC1 reads of CUR, MIN, MAX and RES each reply with Size bytes; other reads stall.
    if (in) {
        switch (s.bRequest) {
        case USB_AUDIO_GET_CUR: return Reply(Le(v.Cur, v.Size), data, length);
        case USB_AUDIO_GET_MIN: return Reply(Le(v.Min, v.Size), data, length);
        case USB_AUDIO_GET_MAX: return Reply(Le(v.Max, v.Size), data, length);
        case USB_AUDIO_GET_RES: return Reply(Le(v.Res, v.Size), data, length);
        default: return UsbTransferResult::Stall();
        }
    }
    // Only SET_CUR writes; other UAC1 set requests stall.
    if (s.bRequest == USB_AUDIO_SET_CUR && length >= v.Size && data != nullptr) {
        NoteControlWrite(it->first, v);
        v.Cur = FromLe(data, v.Size, isSigned);
        return UsbTransferResult::Done(length);
    }
    return UsbTransferResult::Stall();
}

// Per-endpoint transfer faults come first, then the chips (called without the lock), then the
// plain model: IN transfers take posted buffers, OUT transfers are stored.
UsbTransferResult SimDevice::BulkOrInterrupt(UCHAR endpoint, UCHAR* data, ULONG length)
{
    std::vector<std::shared_ptr<ChipBehaviour>> chips;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto fault = m_transferFaults.find(endpoint);
        // A fault holds a remaining count and a status; status 0 means stall, any other an error
        // with that status.
        if (fault != m_transferFaults.end() && fault->second.first > 0) {
            fault->second.first--;
            const USBD_STATUS status = fault->second.second;
            Record(RequestLogEntry::Kind::BulkOrInterrupt, nullptr, endpoint, length, status == 0 ? "stall" : "error");
            return status == 0 ? UsbTransferResult::Stall() : UsbTransferResult::Error(status);
        }
        chips = m_chips;
    }
    for (const auto& chip : chips) {
        if (auto r = chip->Transfer(*this, endpoint, data, length)) {
            std::lock_guard<std::mutex> guard(m_lock);
            // A chip's answer is logged "ok" if Done and "stall" for any other outcome.
            Record(RequestLogEntry::Kind::BulkOrInterrupt, nullptr, endpoint, length,
                   r->Outcome == UsbTransferResult::Kind::Done ? "ok" : "stall");
            return *r;
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (USB_ENDPOINT_DIRECTION_IN(endpoint)) {
        auto& queue = m_inData[endpoint];
        // An empty queue leaves the transfer pending, and it is not logged.
        if (queue.empty()) {
            return UsbTransferResult::Never();  // until PostIn
        }
        Bytes next = std::move(queue.front());
        queue.pop_front();
        Record(RequestLogEntry::Kind::BulkOrInterrupt, nullptr, endpoint, length, "ok");
        // A buffer longer than the transfer is cut to length and the rest is dropped.
        return Reply(next, data, length);
    }
    // Each OUT transfer is kept as one buffer, in arrival order.
    m_bulkOut[endpoint].emplace_back(data, data + length);
    Record(RequestLogEntry::Kind::BulkOrInterrupt, nullptr, endpoint, length, "ok");
    return UsbTransferResult::Done(length);
}

// Packet faults first; feedback endpoints send scripted or computed feedback; other endpoints send
// looped OUT audio while a loopback streams, else their source's next packet.
USBD_STATUS SimDevice::IsochronousIn(UCHAR endpoint, ULONG frame, ULONG microframe, UCHAR* data, ULONG length, ULONG* actual)
{
    *actual = 0;
    // The nominal rate is the current rate of the lowest-numbered clock under UAC2, else the rate
    // of the lowest-addressed UAC1 endpoint, else 48000.
    uint32_t nominal = 48000;
    bool feedback = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (const auto fault = PacketFault(endpoint, frame)) {
            return *fault;
        }
        auto ep = m_endpoints.find(endpoint);
        feedback = ep != m_endpoints.end() && ep->second.Feedback;
        if (m_uac2 && !m_clockCur.empty()) {
            nominal = m_clockCur.begin()->second;
        } else if (!m_endpointRate.empty()) {
            nominal = m_endpointRate.begin()->second;
        }
    }
    if (feedback) {
        // Scripted feedback entries are used one per packet, in order, before the computed value
        // returns.
        std::optional<ScriptedFeedback> scripted;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto script = m_feedbackScript.find(endpoint);
            if (script != m_feedbackScript.end() && !script->second.empty()) {
                scripted = std::move(script->second.front());
                script->second.pop_front();
            }
        }
        // A Fail entry ends the packet with its status and no bytes.
        if (scripted && scripted->What == ScriptedFeedback::Kind::Fail) {
            return scripted->Status;
        }
        Bytes value;
        if (scripted) {
            value = std::move(scripted->Data);
        } else {
            std::lock_guard<std::mutex> guard(m_lock);
            // The nominal rate scaled by the clock ratio plus the fill correction; e.g. 48000 with
            // ratio 1 and correction +2 gives 48002 frames a second, at full speed round(48.002 *
            // 16384) = 786465.
            value = FeedbackBytes(nominal * ClockRatio() + FillCorrection(endpoint, nominal), m_highSpeed);
        }
        // The value is truncated to the packet's buffer.
        const ULONG n = std::min<ULONG>(length, static_cast<ULONG>(value.size()));
        if (n > 0) {
            std::memcpy(data, value.data(), n);
        }
        *actual = n;
        return USBD_STATUS_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (auto loop = m_loopbacks.find(endpoint); loop != m_loopbacks.end()) {
        // While the looped OUT endpoint streams, the IN endpoint sends what it played.
        const auto format = StreamFormat(endpoint);
        // The loop is used only while both the IN endpoint and its OUT endpoint have a stream
        // format; otherwise the packet comes from the source.
        if (format && StreamFormat(loop->second.Config().Out)) {
            *actual = loop->second.In(frame, microframe, StreamRate(endpoint), *format, data, length);
            return USBD_STATUS_SUCCESS;
        }
    }
    auto it = m_sources.find(endpoint);
    if (it == m_sources.end()) {
        // An endpoint without a source gets a default audio source, so every IN packet gets an
        // answer.
        it = m_sources.emplace(endpoint, IsoSource(AudioSource{}, PacketsPerSecond(endpoint), m_ppm)).first;
    }
    uint32_t reported = 0;
    it->second.NextPacket(data, length, &reported);
    *actual = reported;
    return USBD_STATUS_SUCCESS;  // not logged: long runs would fill the log; SourceBytes counts
}

bool SimDevice::SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // This setup packet exists only for the log; the selection itself does not pass through
    // Control.
    USB_DEFAULT_PIPE_SETUP_PACKET setup{BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE, alternateSetting,
                                        interfaceNumber, 0};
    auto fault = m_selectFaults.find(interfaceNumber);
    auto altFault = m_selectAltFaults.find({interfaceNumber, alternateSetting});
    // A per-interface fault and a per-alternate fault both fail the selection; when both have uses
    // left, the per-interface count is spent.
    if ((fault != m_selectFaults.end() && fault->second > 0) ||
        (altFault != m_selectAltFaults.end() && altFault->second > 0)) {
        (fault != m_selectFaults.end() && fault->second > 0 ? fault->second : altFault->second)--;
        Record(RequestLogEntry::Kind::Control, &setup, 0, 0, "stall");
        return false;
    }
    m_alternate[interfaceNumber] = alternateSetting;
    // A successful selection clears the stall of every endpoint the descriptors assign to that
    // interface.
    for (auto& [endpoint, stalled] : m_stalled) {
        auto owner = m_endpointInterface.find(endpoint);
        if (owner != m_endpointInterface.end() && owner->second == interfaceNumber) {
            stalled = false;
        }
    }
    Record(RequestLogEntry::Kind::Control, &setup, 0, 0, "ok");
    return true;
}

// Always succeeds, whatever the value, and clears all alternates so each interface reads back 0.
bool SimDevice::SelectConfiguration(UCHAR configurationValue)
{
    std::lock_guard<std::mutex> guard(m_lock);
    USB_DEFAULT_PIPE_SETUP_PACKET setup{0, USB_REQUEST_SET_CONFIGURATION, configurationValue, 0, 0};
    m_configurationValue = configurationValue;
    m_alternate.clear();
    Record(RequestLogEntry::Kind::Control, &setup, 0, 0, "ok");
    return true;
}

}  // namespace sim
