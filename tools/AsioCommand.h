// What `kvx play --asio` and `kvx record --asio` share: the ASIO interface opened as a host
// would, the rate and sample type set, and the summary's lines on the rings and latencies.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/AsioSession.h"
#include "tools/Description.h"
#include "tools/StreamCommand.h"

namespace kvx {

class StreamSession;

struct AsioDeviceInfo {
    std::string Name;  // the driver's name for the device
    int32_t Endpoints = 0;
    int32_t Outputs = 0;  // channels
    int32_t Inputs = 0;
};

// Opens the device's ASIO interface and reads its name and channels. EXIT_OK, or EXIT_USAGE with
// a one-line *error when the device has no ASIO endpoint.
int OpenAsio(host::AsioSession& client, AsioDeviceInfo* info, std::string* error);
// Sets the rate every ASIO endpoint must take; EXIT_USAGE when some endpoint lacks it.
int SetAsioRate(host::AsioSession& client, const AsioDeviceInfo& info, uint32_t rate, std::string* error);
// The host's buffer, from the driver's buffer-size enquiry once the rate is set: --buffer when
// the driver serves it, else its preferred size. EXIT_USAGE with a one-line *error naming the
// range for a --buffer outside it; EXIT_FAILURE_RUN when the driver does not answer.
int AsioBufferFrames(host::AsioSession& client, const StreamOptions& options, uint32_t rate, uint32_t* frames,
                     std::string* error);
// The device's endpoints as the started driver holds them (what its ASIO interface offers of
// each among them).
Description DeviceEndpoints(StreamSession& session);
// Why the driver could not have the pages of its ASIO rings for samples of `sampleBytes` at `rate`
// (a CREATE_BUFFERS that ended in `status`), when it is the process's own doing: on this machine
// those pages are memory files, which the process's file-size limit (ulimit -f) holds too. The
// driver makes a ring for every ASIO endpoint of `device` (DeviceEndpoints), each 40 ms of all the
// endpoint's channels and a header in whole pages, and all of them or none. "the process's
// file-size limit (ulimit -f) of N bytes is below the M bytes ..." when `status` is
// STATUS_INSUFFICIENT_RESOURCES and the limit is below the largest ring's pages; else empty.
std::string RingFileLimitText(NTSTATUS status, uint32_t sampleBytes, uint32_t rate, const Description& device);
// The host's buffer periods as the stream's frames pass through its hooks: every period of
// `bufferFrames` frames, and those the host was late for (some of their frames skipped: the
// device had read them before the host wrote them). From the host's thread only.
class AsioPeriods {
public:
    explicit AsioPeriods(uint32_t bufferFrames) : m_bufferFrames(bufferFrames != 0 ? bufferFrames : 1) {}
    // A hook's frames: `count` from `first` on.
    void Frames(uint64_t first, uint64_t count);
    uint64_t Periods() const { return m_end / m_bufferFrames; }
    uint64_t Late() const { return m_late; }

private:
    const uint32_t m_bufferFrames;
    uint64_t m_end = 0;  // the frame after the last one seen
    uint64_t m_late = 0;
    uint64_t m_lastLate = UINT64_MAX;  // the last period counted late
};

// "the host wrote 3 of 500 buffer periods after the device had read them" (empty with none late).
std::string AsioLateText(const AsioPeriods& periods);
// The round trip's host, seen only by its wakes on the driver's event (about one a transfer):
// "the host found the device past its writes 3 times in 2021 wakes ..." (empty with none).
std::string AsioRoundTripLateText(const host::AsioSession::StreamStats& stats);
// The host's two buffers, named as the pacing line names them.
constexpr char ASIO_BUFFERS[] = "of the two ASIO buffers";
// A PCM sample type's valid bits and container (16 -> 16 in 16, 27 -> 24 in 32, ...); false for
// another type.
bool AsioTypeBits(int32_t type, uint32_t* bits, uint32_t* container);
// The client's sample type as the driver reports it for channel 0 of the inputs (or outputs);
// 0 when it does not answer.
int32_t AsioChannelType(host::AsioSession& client, bool input);
// The first enabled buffer of a direction (0 output, 1 input); SIZE_MAX when none.
size_t AsioFirstBuffer(const std::vector<host::AsioBufferView*>& buffers, uint32_t direction);
// "ring: 1920 frames (40.0 ms), buffers 2 x 64 frames; 5000 buffer periods, 0 late".
std::string AsioRingText(const host::AsioBufferView& ring, uint32_t frameBytes, uint32_t rate, uint32_t frames,
                         const AsioPeriods& periods);
// "output latency: 224 frames (4.67 ms): 128 written ahead of the host's clock, 96 in the
// transfers queued".
std::string AsioOutputLatencyText(uint32_t leadFrames, uint32_t queuedFrames, uint32_t rate);
// "round trip: 272 frames (5.67 ms) with two buffers of 64 frames".
std::string AsioRoundTripText(const host::AsioSession::RoundTrip& trip, uint32_t rate, uint32_t frames);

}  // namespace kvx
