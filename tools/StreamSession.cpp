/*
 * Runs the adapter driver on a simulated USB device through the host PnP manager and reads the
 * driver's own objects in-process. Start resets the registry and system version, plugs the device
 * into a SimPort, then loads the driver, adds the device and starts it. End undoes this in reverse
 * and checks for pool allocations left since the serial Start recorded. Endpoint lookups go from
 * the FDO through the PortCls subdevice and wave miniport to the UsbStreamEndpoint, and the
 * format, rate, ring and observer queries build on that chain. The free functions walk the
 * configuration descriptor bytes, and StartForCommand fixes the order: load the device, pace the
 * clock, start, then set bus timing.
 */
#include "tools/StreamSession.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "adapter/driver/Adapter.h"
#include "platform/nt/Clock.h"
#include "platform/nt/DebugHost.h"
#include "platform/nt/Machine.h"
#include "platform/nt/Ob.h"
#include "platform/nt/PoolHost.h"
#include "platform/portcls/PortClsHost.h"
#include "platform/portcls/PortClsInternal.h"
#include "platform/registry/RegistryHost.h"
#include "stream/Uac2RenderEndpoint.h"
#include "stream/UsbStreamEndpoint.h"
#include "stream/WaveMiniport.h"
#include "tools/DriverReader.h"
#include "tools/DriverSession.h"
#include "tools/Kvx.h"
#include "tools/NoFormatReason.h"
#include "tools/StatusText.h"
#include "tools/StreamCommand.h"

namespace kvx {

StreamSession::~StreamSession()
{
    // m_ended starts true and only Start sets it false, so a session that never started, or
    // already ended, does nothing here; any leak report is discarded.
    std::string ignored;
    End(&ignored);
}

NTSTATUS StreamSession::Start(std::unique_ptr<sim::SimDevice> device)
{
    // A second Start while a port is still held is refused. After End resets m_port, the session
    // can start again.
    if (device == nullptr || m_port != nullptr) return STATUS_INVALID_PARAMETER;
    platform::RegistryReset();
    platform::SetSystemVersion(NTDDI_WIN10);
    platform::PcSetVersion(PORTCLS_VERSION_DEFAULT);
    // End's PoolLiveSince counts only allocations made from this serial on.
    m_serial = platform::PoolCurrentSerial();
    // Drops earlier debug output, so m_startLog at the end holds only what this Start logged.
    platform::DebugLogTake();
    const std::vector<UCHAR> descriptor = device->DeviceDescriptor();
    USB_DEVICE_DESCRIPTOR d{};
    // A descriptor shorter than the struct leaves the remaining fields zero from d{}.
    std::memcpy(&d, descriptor.data(), std::min(sizeof d, descriptor.size()));
    // The descriptor was copied above because the device belongs to the port from here on.
    m_port = sim::SimPort::PlugIn(std::move(device));
    if (m_port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Set only once a port exists: if PlugIn failed, End stays a no-op and never dereferences a
    // null m_port.
    m_ended = false;
    platform::DeviceSetUpUsb(m_port->Pdo(), d.idVendor, d.idProduct, d.bcdDevice);
    // The value is written before the driver is loaded, so it is already present whenever the
    // driver reads it.
    if (m_selectiveSuspend) {
        platform::RegistrySetDword(platform::DeviceInstanceKeyPath(m_port->Pdo()) + u"\\Device Parameters",
                                   u"SelectiveSuspendEnabled", 1);
    }
    m_pnp = std::make_unique<host::PnpManager>();
    NTSTATUS status = m_pnp->LoadDriver(u"UsbAudioAdapter", DriverEntry);
    if (NT_SUCCESS(status)) status = m_pnp->AddDevice(m_port->Pdo());
    // Records a successful AddDevice even if Start then fails, so Remove or End still tears down
    // the stack that was built.
    m_added = NT_SUCCESS(status);
    if (NT_SUCCESS(status)) status = m_pnp->Start(m_port->Pdo());
    // Taken after Start returns, including on failure; WaitUntilSuspended counts from here.
    m_startedAt = platform::ClockNow();
    m_startLog = platform::DebugLogTake();
    return status;
}

bool StreamSession::WaitUntilSuspended(double* afterStartMs, const std::atomic<bool>* stop, uint32_t limitMs)
{
    if (m_port == nullptr) return false;
    // Runs the simulated machine until the hub reports suspended, the stop flag rises, or limitMs
    // passes.
    platform::RunUntil([this, stop] { return m_port->Bus().Suspended() || (stop != nullptr && stop->load()); },
                       std::chrono::milliseconds(limitMs));
    // Read again because RunUntil may have returned on the limit or the stop flag instead of a
    // suspend.
    const bool suspended = m_port->Bus().Suspended();
    *afterStartMs = static_cast<double>(platform::ClockNow() - m_startedAt) / platform::TICKS_PER_MS;
    return suspended;
}

std::string StreamSession::StartFailure(NTSTATUS status) const { return StartFailureReason(m_startLog, status); }

// Null before AddDevice succeeded or after Remove, so every lookup built on it then finds nothing.
PDEVICE_OBJECT StreamSession::Fdo() { return m_added ? m_pnp->TopOfStack(m_port->Pdo()) : nullptr; }

UsbStreamEndpoint* StreamSession::Endpoint(std::u16string_view filterName)
{
    // Asked at every engine tick (the measured rate): the one port, not a copy of the list.
    PUNKNOWN port = platform::PcSubdevicePort(Fdo(), filterName);
    PVOID raw = nullptr;
    if (port == nullptr || !NT_SUCCESS(port->QueryInterface(platform::IID_IPcSubdevice, &raw))) return nullptr;
    auto* subdevice = static_cast<platform::IPcSubdevice*>(raw);
    // Only a WaveCyclic port carries the miniport reached below; any other port class yields no
    // endpoint.
    IMiniport* miniport = IsEqualGUID(subdevice->PortClass(), CLSID_PortWaveCyclic) ? subdevice->Miniport() : nullptr;
    subdevice->Release();
    if (miniport == nullptr) return nullptr;
    // The driver's own objects, read in-process as the describe command does.
    auto* wave = static_cast<WaveMiniport*>(static_cast<IMiniportWaveCyclic*>(miniport));
    StreamEngine* engine = wave->GetEndpoint();
    return engine != nullptr ? static_cast<UsbStreamEndpoint*>(engine) : nullptr;
}

UsbStreamEndpoint* StreamSession::FirstEndpoint(bool capture)
{
    for (const platform::PcSubdeviceInfo& filter : platform::PcSubdevices(Fdo())) {
        if (!IsEqualGUID(filter.PortClass, CLSID_PortWaveCyclic)) continue;
        UsbStreamEndpoint* endpoint = Endpoint(filter.Name);
        // IsCapture is compared against FALSE to turn its value into a bool before matching the
        // requested direction.
        if (endpoint != nullptr && (endpoint->IsCapture() != FALSE) == capture) return endpoint;
    }
    return nullptr;
}

bool StreamSession::RunningRing(bool capture, ULONG* transfers, ULONG* msPerTransfer)
{
    for (const platform::PcSubdeviceInfo& filter : platform::PcSubdevices(Fdo())) {
        if (!IsEqualGUID(filter.PortClass, CLSID_PortWaveCyclic)) continue;
        UsbStreamEndpoint* endpoint = Endpoint(filter.Name);
        if (endpoint == nullptr || (endpoint->IsCapture() != FALSE) != capture) continue;
        // Endpoints without a running client are skipped, so an idle filter earlier in the list
        // cannot hide a running one further on.
        const EndpointClient* client = endpoint->GetRunningClient();
        if (client == nullptr) continue;
        *transfers = endpoint->GetTransfersQueued();
        *msPerTransfer = client->MsPerTransfer;
        return true;
    }
    return false;
}

namespace {

// Runs where the endpoint notifies (its completion DPC, its worker): hands what the engine
// measures on and ignores the rest.
VOID DecodeTransport(PVOID context, PVOID argument1, PVOID)
{
    // context is the EngineObservations that ObserveTransport registered with this callback.
    auto* to = static_cast<host::EngineObservations*>(context);
    const auto* message = static_cast<const TransportMessage*>(argument1);
    if (message == nullptr) return;
    if (message->Event == TRANSPORT_EVENT_FORMAT) {
        // MsPerTransfer also carries the TRANSPORT_FORMAT_CHANGED bit; it is masked off so Ring
        // receives only the ms count.
        to->Ring(message->Format.TransfersQueued, message->Format.MsPerTransfer & ~TRANSPORT_FORMAT_CHANGED);
    } else if (message->Event == TRANSPORT_EVENT_FILL_RENDER) {
        to->RenderFill(message->Data.Bytes);
    }
}

}  // namespace

host::EngineObserve StreamSession::ObserveTransport(std::u16string_view filterName)
{
    UsbStreamEndpoint* endpoint = Endpoint(filterName);
    // With no endpoint or callback object, an empty EngineObserve is returned, so the engine
    // attaches no probe.
    PCALLBACK_OBJECT object = endpoint != nullptr ? endpoint->GetTransportCallbackObject() : nullptr;
    if (object == nullptr) return {};
    // Nothing is registered yet: the engine attaches later by calling this, passing the
    // observations and a slot for its detach.
    return [object](host::EngineObservations& to, std::function<void()>* detach) -> NTSTATUS {
        // Referenced while attached: the endpoint may go before the engine does (a removal).
        ObReferenceObject(object);
        PVOID registration = ExRegisterCallback(object, DecodeTransport, &to);
        // On a failed registration, the reference just taken is dropped, so a failed attach holds
        // nothing.
        if (registration == nullptr) {
            ObDereferenceObject(object);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *detach = [object, registration] {
            // Unregistering comes before the dereference, so the callback cannot run after the
            // object's reference is released.
            ExUnregisterCallback(registration);
            ObDereferenceObject(object);
        };
        return STATUS_SUCCESS;
    };
}

std::vector<host::AudioFormat> StreamSession::EndpointFormats(std::u16string_view filterName)
{
    std::vector<host::AudioFormat> formats;
    UsbStreamEndpoint* endpoint = Endpoint(filterName);
    UCHAR alternateSetting = 0;
    WaveFormatRecord f{};
    // Iterates until GetFormatEntry fails; a missing endpoint gives an empty list.
    for (ULONG i = 0; endpoint != nullptr && NT_SUCCESS(endpoint->GetFormatEntry(i, &alternateSetting, &f)); ++i) {
        // Only PCM, plain or extensible with the PCM subtype, is kept; other tags and zero-channel
        // records are skipped.
        const bool pcm = f.Format.wFormatTag == WAVE_FORMAT_PCM ||
                         (f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        if (!pcm || f.Format.nChannels == 0) continue;
        // For example, an extensible record with 24 valid bits in a 32-bit container gives {rate,
        // channels, 24, 32}. A zero wValidBitsPerSample falls back to the container size.
        const USHORT valid = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.Samples.wValidBitsPerSample != 0
                                 ? f.Samples.wValidBitsPerSample
                                 : f.Format.wBitsPerSample;
        const host::AudioFormat format{f.Format.nSamplesPerSec, f.Format.nChannels, valid, f.Format.wBitsPerSample};
        // The same format on several alternate settings is listed once, at its first position.
        if (std::find(formats.begin(), formats.end(), format) == formats.end()) formats.push_back(format);
    }
    return formats;
}

LONG StreamSession::MeasuredRate(std::u16string_view filterName)
{
    // A UAC 1.0 device, a capture endpoint or a missing endpoint all give 0.
    if (m_port == nullptr || !IsUac2Device(Device())) return 0;
    UsbStreamEndpoint* endpoint = Endpoint(filterName);
    if (endpoint == nullptr || endpoint->IsCapture()) return 0;
    // The 2.0 parser builds this class for every render endpoint of such a device.
    return static_cast<Uac2RenderEndpoint*>(endpoint)->GetCurrentRate();
}

std::string StreamSession::NoFilterText(bool capture, NTSTATUS status)
{
    const std::string filter = capture ? "capture filter" : "render filter";
    AdapterExtension* extension = Fdo() != nullptr ? GetAdapterExtension(Fdo()) : nullptr;
    if (extension != nullptr && extension->Device != nullptr) {
        // The driver's view as describe reads it: an endpoint without formats got no filter.
        Description description;
        description.HighSpeed = Device().HighSpeedFlag();
        ReadEndpoints(extension->Device, &description);
        ReadEntities(extension->Device, &description);
        // Fills NoFormat for each endpoint the driver gave no format, from the configuration
        // bytes.
        ExplainMissingFormats(Device().ConfigurationBytes(), description.HighSpeed, &description);
        for (const EndpointInfo& e : description.Endpoints) {
            // The first endpoint of the requested direction without a format supplies the reason.
            // Without one, or with no FDO or driver device, only the status is given.
            if (e.Capture == capture && e.NoFormat) {
                return "the driver offers no format for " + e.Name + ", so the device has no " + filter + ": " + *e.NoFormat;
            }
        }
    }
    return "the device has no " + filter + ": " + StatusText(status);
}

NTSTATUS StreamSession::Remove()
{
    if (!m_added) return STATUS_INVALID_DEVICE_STATE;
    // Cleared first, so a second Remove is refused and End skips straight to unloading the driver.
    m_added = false;
    return m_pnp->Remove(m_port->Pdo());
}

bool StreamSession::End(std::string* report)
{
    if (m_ended) return true;
    // Set before teardown, so a later End, such as the destructor's, returns true and does
    // nothing, even after a leak report.
    m_ended = true;
    if (m_pnp != nullptr) {
        if (m_added) m_pnp->Remove(m_port->Pdo());
        if (m_pnp->Driver() != nullptr) m_pnp->UnloadDriver();
        m_pnp.reset();
    }
    // The PDO comes from the port, so the device is forgotten before m_port is reset.
    platform::DeviceForget(m_port->Pdo());
    m_port.reset();
    m_added = false;
    // The power manager's worker may still be dropping what a request held after the completion
    // the removal waited for: its own bookkeeping, not the driver's, so let it finish first.
    platform::MachineSettle();
    // Pool checking comes last, after the driver is unloaded and the machine has settled.
    if (platform::PoolLiveSince(m_serial) != 0) {
        *report = "pool left after unload: " + platform::PoolLeakReport(m_serial);
        return false;
    }
    return true;
}

namespace {

// Isochronous data endpoints (not feedback) of the configuration, by direction.
std::vector<uint8_t> IsoDataEndpoints(sim::SimDevice& device, bool in)
{
    std::vector<uint8_t> found;
    const sim::Bytes& c = device.ConfigurationBytes();
    // Walks the descriptors by their length byte. A zero length stops the walk, which would
    // otherwise never advance.
    for (size_t at = 0; at + 1 < c.size() && c[at] != 0; at += c[at]) {
        // The bounds check ensures the address and attribute bytes exist before they are read.
        if (c[at + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE || at + 4 > c.size()) continue;
        const uint8_t address = c[at + 2];
        const uint8_t attributes = c[at + 3];
        // Transfer type 1 is isochronous; usage bits 0x10 mark a feedback endpoint, which is
        // excluded.
        if ((attributes & 3) != 1 || (attributes & 0x30) == 0x10) continue;
        if (((address & 0x80) != 0) != in) continue;
        // An address repeated across alternate settings is listed once.
        if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
    }
    return found;
}

}  // namespace

uint8_t WireEndpoint(sim::SimDevice& device)
{
    for (uint8_t address : IsoDataEndpoints(device, false)) {
        // The first OUT data endpoint in descriptor order with a nonzero byte count wins.
        if (device.WireByteCount(address) != 0) return address;
    }
    return 0;
}

std::vector<uint8_t> SourceEndpoints(sim::SimDevice& device) { return IsoDataEndpoints(device, true); }
std::vector<uint8_t> SinkEndpoints(sim::SimDevice& device) { return IsoDataEndpoints(device, false); }

void AttachSinks(sim::SimDevice& device, const host::AudioFormat& format)
{
    const sim::Bytes& c = device.ConfigurationBytes();
    for (size_t at = 0; at + 3 < c.size() && c[at] != 0; at += c[at]) {
        if (c[at + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
        const uint8_t address = c[at + 2];
        const uint8_t attributes = c[at + 3];
        if ((attributes & 3) != 1 || (attributes & 0x30) == 0x10 || (address & 0x80) != 0) continue;
        sim::SinkConfig sink;
        // Bits 2-3 give the sync type. Both 0x0C and 0x00 (none) fall to Synchronous.
        switch (attributes & 0x0C) {
        case 0x04: sink.Sync = sim::SinkSync::Asynchronous; break;
        case 0x08: sink.Sync = sim::SinkSync::Adaptive; break;
        default: sink.Sync = sim::SinkSync::Synchronous; break;
        }
        sink.Rate = format.Rate;
        sink.FrameBytes = format.BlockAlign();
        device.SetSink(address, sink);
    }
}

USHORT WireChannels(sim::SimDevice& device, const host::AudioFormat& format)
{
    // A 2.0 device is taken to receive the format's own channel count.
    if (IsUac2Device(device)) return format.Channels;
    const sim::Bytes& c = device.ConfigurationBytes();
    // The FORMAT_TYPE I of the alternate setting walked, while it is the current one (0: none).
    // A setting of the stream's own channel count wins (a device with one setting per count);
    // else the first that carries the rate (a device that reduces the stream on its way).
    USHORT channels = 0;
    USHORT first = 0;
    for (size_t at = 0; at + 3 < c.size() && c[at] != 0; at += c[at]) {
        const uint8_t length = c[at];
        const uint8_t type = c[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Each interface descriptor clears the match, so one alternate setting's FORMAT_TYPE
            // cannot apply to the next setting's endpoint.
            channels = 0;
        } else if (type == 0x24 && c[at + 2] == 0x02 && length >= 8 && at + length <= c.size() && c[at + 3] == 1) {
            const uint8_t nrChannels = c[at + 4];
            const uint8_t subframe = c[at + 5];
            const uint8_t rates = c[at + 7];
            bool rate = false;
            // A rate count of 0 means a continuous range of two little-endian 3-byte rates, which
            // needs 14 bytes.
            if (rates == 0 && length >= 14) {
                const ULONG lower = static_cast<ULONG>(c[at + 8] | (c[at + 9] << 8) | (c[at + 10] << 16));
                const ULONG upper = static_cast<ULONG>(c[at + 11] | (c[at + 12] << 8) | (c[at + 13] << 16));
                // The driver reads a range written upside down (lower above upper) as the same
                // range, and so does the wire model.
                rate = format.Rate >= std::min(lower, upper) && format.Rate <= std::max(lower, upper);
            }
            // Discrete rates are 3 bytes each from offset 8. The loop stops at the descriptor's
            // length even when the count claims more.
            for (uint8_t r = 0; r < rates && 8u + 3u * r + 3u <= length; ++r) {
                const size_t p = at + 8 + 3 * r;
                rate = rate || static_cast<ULONG>(c[p] | (c[p + 1] << 8) | (c[p + 2] << 16)) == format.Rate;
            }
            // The subframe size is in bytes: a subframe of 2 matches a 16-bit container.
            if (rate && subframe * 8u == format.Container) channels = nrChannels;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && channels != 0 && (c[at + 2] & 0x80) == 0 &&
                   (c[at + 3] & 3) == 1) {
            // For example, take a 2-channel 48000 Hz stream: a matching setting with 1 channel is
            // remembered first, and a later matching 2-channel setting returns 2 at once. With
            // only the 1-channel setting, the result is 1.
            if (channels == format.Channels) return channels;
            first = first != 0 ? first : channels;
        }
    }
    return first != 0 ? first : format.Channels;
}

bool IsUac2Device(sim::SimDevice& device)
{
    const sim::Bytes& c = device.ConfigurationBytes();
    // The walk stops before the protocol byte at +7 could fall past the end.
    for (size_t at = 0; at + 7 < c.size() && c[at] != 0; at += c[at]) {
        // An audio-class interface (class 1) of protocol 0x20.
        if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[at + 5] == 0x01 && c[at + 7] == 0x20) return true;
    }
    return false;
}

int StartForCommand(const std::string& command, const StreamOptions& options, StreamSession& session,
                    std::ostream& err)
{
    std::string error;
    std::unique_ptr<sim::SimDevice> device = LoadStreamDevice(options, &error);
    if (device == nullptr) {
        err << "kvx " << command << ": " << error << "\n";
        // A device that does not load counts as a usage error, not a run failure.
        return EXIT_USAGE;
    }
    // A test hook: with KVX_STOP_BEFORE_STREAM set the program stops itself here (SIGSTOP), its
    // file open and its device not started, so that a test knows where it is when it signals.
    if (std::getenv("KVX_STOP_BEFORE_STREAM") != nullptr) raise(SIGSTOP);
    // The machine is paced from here: what came before it ran anything (a FIFO's writer waited
    // for while the file opened, say) left no thread of it late.
    platform::SetRealTime(false);
    platform::SetRealTime(!options.Fast);
    // Set before Start, which writes the registry value when this flag is on.
    session.SetSelectiveSuspend(options.SelectiveSuspend);
    const NTSTATUS status = session.Start(std::move(device));
    if (!NT_SUCCESS(status)) {
        err << "kvx " << command << ": the device did not start: " << StatusText(status) << ": "
            << session.StartFailure(status) << "\n";
        return EXIT_FAILURE_RUN;
    }
    // Set only after a successful Start, since Bus() goes through the port that Start plugged in.
    session.Bus().SetCompletionTiming(options.LatencyMs, options.JitterUs);
    return EXIT_OK;
}

}  // namespace kvx
