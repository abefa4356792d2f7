/*
 * Helpers that `kvx play --asio` and `kvx record --asio` share for driving the driver's ASIO
 * interface through a host::AsioSession and describing the outcome. OpenAsio comes first and fills
 * the AsioDeviceInfo that the later steps read. SetAsioRate comes next, then AsioBufferFrames,
 * whose buffer-size enquiry is answered for the rate already set. AsioPeriods keeps its running
 * state across hook calls and feeds the late-period and ring summary lines. The remaining
 * functions turn measurements, status codes and rlimits into one-line reports.
 */
#include "tools/AsioCommand.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "adapter/AdapterExtension.h"
#include "asio/AsioDevice.h"
#include "tools/DriverReader.h"
#include "tools/Kvx.h"
#include "tools/StatusText.h"
#include "tools/StreamSession.h"

namespace kvx {

int OpenAsio(host::AsioSession& client, AsioDeviceInfo* info, std::string* error)
{
    const NTSTATUS open = client.Open();
    // A missing object means the interface was never enabled, so it is reported the same way as
    // having no endpoint rather than as a driver failure.
    if (open == STATUS_OBJECT_NAME_NOT_FOUND) {
        // The driver enables its ASIO interface only on a device with an ASIO endpoint.
        *error = "the device has no ASIO endpoint";
        return EXIT_USAGE;
    }
    if (!NT_SUCCESS(open)) {
        *error = "the device has no ASIO interface (" + StatusText(open) + ")";
        return EXIT_USAGE;
    }
    std::vector<int32_t> channels;
    // The reply's first three longs are the endpoint count, the output channels and the input
    // channels. No endpoints is treated like no interface.
    const NTSTATUS status = client.GetLongs(host::asio::GET_CHANNELS, 4, &channels);
    if (!NT_SUCCESS(status) || channels[0] <= 0) {
        *error = "the device has no ASIO endpoint";
        return EXIT_USAGE;
    }
    info->Endpoints = channels[0];
    info->Outputs = channels[1];
    info->Inputs = channels[2];
    const host::AsioReply name = client.Control(host::asio::GET_DRIVER_NAME, nullptr, 0, 64);
    // strnlen caps the name at the 64 bytes requested, so a name without a terminating NUL still
    // ends there. A failed enquiry falls back to a fixed name.
    info->Name = NT_SUCCESS(name.Status) ? std::string(reinterpret_cast<const char*>(name.Output.data()),
                                                       strnlen(reinterpret_cast<const char*>(name.Output.data()), 64))
                                         : std::string("ASIO device");
    return EXIT_OK;
}

int SetAsioRate(host::AsioSession& client, const AsioDeviceInfo& info, uint32_t rate, std::string* error)
{
    // The short-circuit sends SET_SAMPLE_RATE only after CAN_SAMPLE_RATE succeeds. A failure of
    // either yields the same message.
    if (!NT_SUCCESS(client.SetLong(host::asio::CAN_SAMPLE_RATE, static_cast<int32_t>(rate))) ||
        !NT_SUCCESS(client.SetLong(host::asio::SET_SAMPLE_RATE, static_cast<int32_t>(rate)))) {
        *error = std::to_string(rate) + " Hz is not a rate every ASIO endpoint of " + info.Name + " takes";
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

Description DeviceEndpoints(StreamSession& session)
{
    Description description;
    const AdapterExtension* extension = GetAdapterExtension(session.Fdo());
    // With no adapter extension or device, the description stays empty, and RingFileLimitText then
    // finds no ring.
    if (extension != nullptr && extension->Device != nullptr) ReadEndpoints(extension->Device, &description);
    return description;
}

std::string RingFileLimitText(NTSTATUS status, uint32_t sampleBytes, uint32_t rate, const Description& device)
{
    if (status != STATUS_INSUFFICIENT_RESOURCES) return {};
    // The pages of each endpoint's ring: 40 ms of whole frames of all its channels, and the header.
    uint64_t ringBytes = 0;
    for (const EndpointInfo& e : device.Endpoints) {
        if (!e.Asio) continue;
        const uint64_t frame = uint64_t{sampleBytes} * e.Asio->Channels;
        const uint64_t ms40 = frame * rate * 40 / 1000;
        // The 40 ms is first rounded down to whole frames, then the header is added and the total
        // rounded up to pages. For example, frame 6 at 44110 Hz gives 10586 bytes, trimmed by 2 to
        // 10584 (1764 frames).
        const uint64_t pages = (ms40 - (frame != 0 ? ms40 % frame : 0) + ASIO_BUFFER_HEADER_BYTES + PAGE_SIZE - 1) / PAGE_SIZE;
        ringBytes = std::max(ringBytes, pages * PAGE_SIZE);
    }
    rlimit limit {};
    // Nothing is said when no endpoint is ASIO, the limit cannot be read, it is unlimited, or it
    // already covers the largest ring.
    if (ringBytes == 0 || getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= ringBytes) {
        return {};
    }
    return "the process's file-size limit (ulimit -f) of " + std::to_string(limit.rlim_cur) + " bytes is below the " +
           std::to_string(ringBytes) + " bytes the driver's largest ring takes (one for each ASIO endpoint), whose "
           "pages are memory files on this machine";
}

int AsioBufferFrames(host::AsioSession& client, const StreamOptions& options, uint32_t rate, uint32_t* frames,
                     std::string* error)
{
    std::vector<int32_t> sizes;  // minimum, maximum, preferred, granularity
    const NTSTATUS status = client.GetLongs(host::asio::GET_BUFFER_SIZE, 4, &sizes);
    // The minimum must be positive, the maximum at least the minimum, and the preferred size
    // within both, or the reply is unusable.
    if (!NT_SUCCESS(status) || sizes[0] <= 0 || sizes[1] < sizes[0] || sizes[2] < sizes[0] || sizes[2] > sizes[1]) {
        *error = "the driver gave no buffer sizes at " + std::to_string(rate) + " Hz (" + StatusText(status) + ")";
        return EXIT_FAILURE_RUN;
    }
    const auto minimum = static_cast<uint32_t>(sizes[0]);
    const auto maximum = static_cast<uint32_t>(sizes[1]);
    // A granularity that is zero or negative is treated as 1, so every size in range passes.
    const uint32_t granularity = sizes[3] > 0 ? static_cast<uint32_t>(sizes[3]) : 1;
    if (options.BufferFrames == 0) {
        *frames = static_cast<uint32_t>(sizes[2]);
        return EXIT_OK;
    }
    const uint32_t b = options.BufferFrames;
    // For example, with minimum 32, maximum 2048 and granularity 32, 96 passes because (96 - 32) %
    // 32 == 0, and 100 fails.
    if (b < minimum || b > maximum || (b - minimum) % granularity != 0) {
        std::ostringstream text;
        text << "--buffer " << b << ": the driver serves ASIO buffers of " << minimum << " to " << maximum
             << " frames at " << rate << " Hz";
        if (granularity > 1) text << ", in steps of " << granularity;
        text << std::fixed << std::setprecision(1) << " (" << minimum * 1000.0 / rate << " to "
             << maximum * 1000.0 / rate << " ms)";
        *error = text.str();
        return EXIT_USAGE;
    }
    *frames = b;
    return EXIT_OK;
}

bool AsioTypeBits(int32_t type, uint32_t* bits, uint32_t* container)
{
    // Any type not listed returns false and leaves both outputs untouched.
    switch (type) {
    case 16: *bits = 16; *container = 16; return true;
    case 17: *bits = 24; *container = 24; return true;
    case 18: *bits = 32; *container = 32; return true;
    case 24: *bits = 16; *container = 32; return true;
    case 25: *bits = 18; *container = 32; return true;
    case 26: *bits = 20; *container = 32; return true;
    case 27: *bits = 24; *container = 32; return true;
    default: return false;
    }
}

int32_t AsioChannelType(host::AsioSession& client, bool input)
{
    std::vector<uint8_t> info(52, 0);
    // The 52-byte request is zeroed so it asks about channel 0, and byte 4 picks the direction.
    info[4] = input ? 1 : 0;  // channel 0, input or output
    const host::AsioReply reply = client.Control(host::asio::GET_CHANNEL_INFO, info, 52);
    int32_t type = 0;
    // The type is the four bytes at offset 16 of the reply. A failed or shorter reply leaves it 0.
    if (NT_SUCCESS(reply.Status) && reply.Output.size() >= 20) std::memcpy(&type, &reply.Output[16], 4);
    return type;
}

size_t AsioFirstBuffer(const std::vector<host::AsioBufferView*>& buffers, uint32_t direction)
{
    for (size_t i = 0; i < buffers.size(); ++i) {
        // Null and disabled entries are skipped, so the index returned always points at a usable
        // buffer.
        if (buffers[i] != nullptr && buffers[i]->Enable != 0 && buffers[i]->Direction == direction) return i;
    }
    return SIZE_MAX;
}

void AsioPeriods::Frames(uint64_t first, uint64_t count)
{
    // For example, with 64-frame periods, m_end 128 and first 300: from is 2, to is 299 / 64 = 4,
    // so periods 2, 3 and 4 are late. m_lastLate keeps a later gap from counting period 4 again.
    if (first > m_end) {
        // Frames the host never wrote: every period they fall in was late.
        const uint64_t from = std::max(m_end / m_bufferFrames, m_lastLate == UINT64_MAX ? 0 : m_lastLate + 1);
        const uint64_t to = (first - 1) / m_bufferFrames;
        if (to >= from) {
            m_late += to - from + 1;
            m_lastLate = to;
        }
    }
    // max keeps m_end from moving back when a hook repeats or revisits earlier frames.
    m_end = std::max(m_end, first + count);
}

std::string AsioRingText(const host::AsioBufferView& ring, uint32_t frameBytes, uint32_t rate, uint32_t frames,
                         const AsioPeriods& periods)
{
    // Integer division drops any partial frame at the ring's end, and a zero frame size reports 0
    // frames.
    const uint32_t ringFrames = frameBytes != 0 ? ring.Size / frameBytes : 0;
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "ring: " << ringFrames << " frames (" << ringFrames * 1000.0 / rate
         << " ms), buffers 2 x " << frames << " frames; " << periods.Periods() << " buffer periods, " << periods.Late()
         << " late\n";
    return text.str();
}

std::string AsioLateText(const AsioPeriods& periods)
{
    if (periods.Late() == 0) return "";
    return "the host wrote " + std::to_string(periods.Late()) + " of " + std::to_string(periods.Periods()) +
           " buffer periods after the device had read them: it did not keep ahead of the driver's transfers";
}

std::string AsioRoundTripLateText(const host::AsioSession::StreamStats& stats)
{
    if (stats.LatePeriods == 0) return "";
    return "the host found the device already past its writes " + std::to_string(stats.LatePeriods) + " time(s) in " +
           std::to_string(stats.Periods) + " wakes on the driver's event: it did not keep ahead of the driver's transfers";
}

std::string AsioOutputLatencyText(uint32_t leadFrames, uint32_t queuedFrames, uint32_t rate)
{
    std::ostringstream text;
    // The reported latency is the lead plus the queued frames. For example, 128 + 96 = 224 frames
    // at 48000 Hz is 4.67 ms.
    text << std::fixed << std::setprecision(2) << "output latency: " << leadFrames + queuedFrames << " frames ("
         << (leadFrames + queuedFrames) * 1000.0 / rate << " ms): " << leadFrames
         << " written ahead of the host's clock, " << queuedFrames << " in the transfers queued\n";
    return text.str();
}

std::string AsioRoundTripText(const host::AsioSession::RoundTrip& trip, uint32_t rate, uint32_t frames)
{
    std::ostringstream text;
    // The frame count comes from the impulse's out and in positions the session measured, and is
    // converted to milliseconds at the stream's rate.
    text << std::fixed << std::setprecision(2) << "round trip: " << trip.Frames << " frames ("
         << trip.Frames * 1000.0 / rate << " ms) with two buffers of " << frames << " frames (impulse out at frame "
         << trip.OutputFrame << ", in at frame " << trip.InputFrame << ")\n";
    return text.str();
}

}  // namespace kvx
