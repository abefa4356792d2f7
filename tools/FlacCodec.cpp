#include "tools/FlacCodec.h"

#include <FLAC/format.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/FlacFrameHeader.h"

namespace kvx {
namespace {

// The decoder's complaints, in the program's words.
std::string DecoderErrorText(FLAC__StreamDecoderErrorStatus status)
{
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "the FLAC decoder lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "a FLAC frame header is corrupt";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "a FLAC frame fails its checksum";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: return "the FLAC stream uses what the decoder cannot parse";
    default: return "the FLAC stream's metadata is corrupt";
    }
}

// The width kvx plays a FLAC stream's samples at: its bits, widened to a whole byte.
int ByteWidth(unsigned bits) { return bits <= 8 ? 8 : bits <= 16 ? 16 : bits <= 24 ? 24 : 32; }

// STREAMINFO's body starts at byte 8 (after "fLaC" and its block header). Its bytes 10 to 17 hold
// the rate (20 bits), channels - 1 (3), bits - 1 (5) and the frame count (36); its last 16, the
// checksum of the samples.
constexpr off_t STREAMINFO_COUNT_AT = 8 + 10;
constexpr uint64_t COUNT_MASK = (uint64_t{1} << 36) - 1;

// The compression libsndfile's FLAC files have by default, which kvx's recordings always had.
constexpr unsigned COMPRESSION_LEVEL = 5;

}  // namespace

struct FlacStreamReader::State {
    FLAC__StreamDecoder* Decoder = nullptr;
    int Fd = -1;
    int Rate = 0;
    int Channels = 0;
    int Bits = 0;
    uint64_t Total = 0;
    uint64_t MaxFrameBytes = 0;  // the largest frame the header gives; 0 where it gives none
    unsigned MinBlock = 0;       // the least and most frames a FLAC frame holds, as the header gives them
    unsigned MaxBlock = 0;
    unsigned ShortBlock = 0;     // the frames of a FLAC frame short of MinBlock (only the last may be): 0 for none
    bool Header = false;
    bool End = false;
    std::vector<int32_t> Frame;  // decoded samples to hand out, interleaved
    size_t At = 0;               // samples of it handed out
    uint64_t Silence = 0;        // frames of silence to hand out before Frame
    std::string Error;

    // The sample number the stream's next frame carries.
    uint64_t Next = 0;
    // The frames one call of the decoder wrote: the silence it puts in the place of frames it
    // could not decode, or a frame it decoded, after frames left out or not.
    unsigned CallFrames = 0;
    uint64_t CallSilenced = 0;  // frames of the silence put in the place of frames not decoded
    uint64_t CallGap = 0;       // frames of audio missing before them, not filled in
    uint64_t CallLostAt = 0;    // the first of those lost frames
    // The decoder's complaints since the last frame it wrote.
    bool Complained = false;
    bool OnlyLostSync = true;
    std::string Complaint;
    // What the stream lost: where first and why, at how many places, the frames played as silence
    // and those left out; a tail where nothing decoded; a second stream after the first.
    uint64_t LostAt = 0;
    std::string LostWhy;
    unsigned LostPlaces = 0;
    uint64_t Silenced = 0;
    uint64_t LeftOut = 0;
    bool LostTail = false;
    uint64_t TailAt = 0;
    std::string TailWhy;
    bool SecondStream = false;
    bool Wrote = false;   // a frame was written
    bool AtOdds = false;  // the first frame's rate, width or block size is not the header's
    std::string Refused;  // why a frame the stream's header does not describe ended it
    uint64_t Trailing = 0;
    // The bytes: how many were read, whether the stream has ended, and where the last frame (or
    // the header) the decoder read ends.
    uint64_t BytesRead = 0;
    bool AtEnd = false;
    bool GaveUp = false;  // the decoder stopped, neither at the end of the bytes nor aborted
    bool ComplainedAtEnd = false;  // the first complaint since the last frame came after the end
    bool FrameEndKnown = false;
    uint64_t FrameEnd = 0;
    // The frame headers in the bytes read, from the last frame decoded on; and that frame's own:
    // its blocking, and the number it carried (a frame number where it is fixed).
    FlacHeaderScan Headers;
    bool HeaderFound = false;  // the last frame decoded had its header found
    bool Variable = false;
    uint64_t LastNumber = 0;
    uint32_t FixedBlock = 0;  // a fixed-blocking stream's frames' (all but the last one's)

    static State& Of(void* user) { return *static_cast<State*>(user); }

    void MarkFrameEnd(const FLAC__StreamDecoder* decoder)
    {
        FLAC__uint64 end = 0;
        FrameEndKnown = FLAC__stream_decoder_get_decode_position(decoder, &end) != 0;
        FrameEnd = end;
        if (FrameEndKnown) Headers.DropBefore(FrameEnd);
    }

    static FLAC__StreamDecoderReadStatus OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* user)
    {
        State& s = Of(user);
        for (;;) {
            // A signal may interrupt the wait; the pump ends the pipe once it is told to stop.
            const ssize_t n = read(s.Fd, buffer, *bytes);
            if (n < 0 && errno == EINTR) continue;
            *bytes = n > 0 ? static_cast<size_t>(n) : 0;
            if (n > 0) {
                s.BytesRead += *bytes;
                s.Headers.Take(buffer, *bytes);
                return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
            }
            if (n == 0) {
                if (!s.AtEnd) s.Headers.Finish();
                s.AtEnd = true;
                return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
            }
            s.Error = std::string("cannot read the pipe: ") + std::strerror(errno);
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
    }

    // The stream's offset, for the decoder's count of where a frame ends.
    static FLAC__StreamDecoderTellStatus OnTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user)
    {
        *offset = Of(user).BytesRead;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderWriteStatus OnWrite(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* user)
    {
        State& s = Of(user);
        const unsigned channels = frame->header.channels;
        const unsigned bits = frame->header.bits_per_sample;
        const unsigned frames = frame->header.blocksize;
        // The header bounds every frame's block (only the last may be shorter than its least), and
        // the decoder numbers a fixed-size frame by it: a frame that does not fit says the header's
        // sizes are wrong, and is not taken for a gap or another stream.
        if (s.MaxBlock != 0 && frames > s.MaxBlock) {
            s.AtOdds = !s.Wrote;
            return s.Refuse(s.AtOdds ? "its header gives " + s.BlockText() + " but its FLAC frames hold " + std::to_string(frames)
                                     : "a FLAC frame of " + std::to_string(frames) + " frames in a stream whose header gives " +
                                           s.BlockText());
        }
        // Frames carry their first sample's number, or in a fixed-blocking stream their own: the
        // frames before them hold as many frames of audio each as the first (whatever bounds the
        // header gives). Numbers that go back are another stream's, joined after this one's end.
        const uint64_t number = s.FrameNumber(decoder, *frame);
        if (number < s.Next) {
            s.SecondStream = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        if (s.ShortBlock != 0) {
            return s.Refuse("a FLAC frame after one of " + std::to_string(s.ShortBlock) + " frames in a stream whose header gives " +
                            s.BlockText() + " (only the last may hold fewer)");
        }
        if (frames < s.MinBlock) s.ShortBlock = frames;
        // A frame the stream's format does not describe is not played, nor anything after it.
        if (static_cast<int>(channels) != s.Channels || bits == 0 || bits > 32) {
            return s.Refuse("a FLAC frame of " + std::to_string(channels) + " ch and " + std::to_string(bits) +
                            " bits in a stream of " + std::to_string(s.Channels) + " ch");
        }
        if (frame->header.sample_rate != static_cast<unsigned>(s.Rate) || static_cast<int>(bits) != s.Bits) {
            // Played at the header's rate or width, its samples would go out too fast or slow, or
            // scaled wrong.
            const auto rate = static_cast<unsigned>(s.Rate), width = static_cast<unsigned>(s.Bits);
            const std::string header = FormatText(rate, width, frame->header.sample_rate, bits);
            const std::string carried = FormatText(frame->header.sample_rate, bits, rate, width);
            s.AtOdds = !s.Wrote;
            return s.Refuse(s.AtOdds ? "its header gives " + header + " but its frames carry " + carried
                                     : "a FLAC frame of " + carried + " in a stream of " + header);
        }
        bool silent = true;
        for (unsigned c = 0; c < channels && silent; ++c) {
            silent = std::all_of(buffer[c], buffer[c] + frames, [](FLAC__int32 v) { return v == 0; });
        }
        // Silence the decoder writes once it has complained, with no frame missing before it, is
        // what it puts in the place of frames it could not decode (it writes those in a call of
        // their own, and the frame it decodes next in the next).
        const uint64_t gap = number - s.Next;
        const bool inPlace = silent && s.Complained && gap == 0;
        if ((gap != 0 || inPlace) && s.CallGap + s.CallSilenced == 0) s.CallLostAt = s.Next;
        s.CallGap += gap;
        if (inPlace) s.CallSilenced += frames;
        s.Next = number + frames;
        s.Wrote = true;
        ++s.CallFrames;
        s.MarkFrameEnd(decoder);
        if (silent && s.Frame.size() == s.At) {
            // Silence is counted, not held: the decoder may put much of it in the place of frames
            // it could not decode.
            s.Silence += frames;
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        const unsigned up = 32 - bits;
        const size_t from = s.Frame.size();
        s.Frame.resize(from + static_cast<size_t>(frames) * channels);
        for (unsigned c = 0; c < channels; ++c) {
            const FLAC__int32* samples = buffer[c];
            for (unsigned i = 0; i < frames; ++i) {
                s.Frame[from + static_cast<size_t>(i) * channels + c] = static_cast<int32_t>(static_cast<uint32_t>(samples[i]) << up);
            }
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // The number of the first sample of the frame just decoded, from its own header as the bytes
    // give it. libFLAC gives a fixed-blocking frame's number as a sample number where the header's
    // least and largest block sizes are equal (the frame number times that size), and else as the
    // frame number it carried, whatever it calls it; a frame's own header tells which. Its number
    // as libFLAC gives it where that header is not found among the bytes (it always is, but for a
    // fault).
    uint64_t FrameNumber(const FLAC__StreamDecoder* decoder, const FLAC__Frame& frame)
    {
        const uint64_t given = frame.header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                                   ? frame.header.number.sample_number
                                   : uint64_t{frame.header.number.frame_number};
        FLAC__uint64 end = 0;
        const FlacFrameHeader* own = nullptr;
        if (FLAC__stream_decoder_get_decode_position(decoder, &end)) {
            // The latest header before the frame's end of its size, channels and number (frames
            // the decoder could not decode may lie between it and the last frame decoded).
            const auto& headers = Headers.Headers();
            for (auto h = headers.rbegin(); h != headers.rend() && own == nullptr; ++h) {
                const bool number = h->Number == given || (!h->Variable && MinBlock == MaxBlock && h->Number * MinBlock == given);
                if (h->At < end && h->Block == frame.header.blocksize && h->Channels == frame.header.channels && number) {
                    own = &*h;
                }
            }
        }
        HeaderFound = own != nullptr;
        if (own == nullptr) {
            return frame.header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER ? given : given * frame.header.blocksize;
        }
        Variable = own->Variable;
        LastNumber = own->Number;
        if (Variable) return own->Number;
        if (FixedBlock == 0) FixedBlock = MinBlock == MaxBlock && MinBlock != 0 ? MinBlock : frame.header.blocksize;
        return own->Number * FixedBlock;
    }

    // Whether a valid header of a frame of this stream after the last one decoded follows that
    // frame, past the frame that starts where it ends (the one the bytes end in, when the stream
    // was cut): a frame that was not decoded, so the stream was damaged, not cut.
    bool FrameFollows() const
    {
        for (const FlacFrameHeader& h : Headers.Headers()) {
            if (h.At <= FrameEnd || h.Channels != static_cast<unsigned>(Channels)) continue;
            if ((h.Bits != 0 && h.Bits != static_cast<unsigned>(Bits)) || (h.Rate != 0 && h.Rate != static_cast<unsigned>(Rate))) {
                continue;
            }
            if (!HeaderFound || (h.Variable == Variable && h.Number > LastNumber)) return true;
        }
        return false;
    }

    // A frame refused: the decoder stops there, with `why` as its complaint.
    FLAC__StreamDecoderWriteStatus Refuse(const std::string& why)
    {
        Refused = why;
        Error = why;
        if (!Complained) {
            Complaint = why;
            ComplainedAtEnd = false;
        }
        Complained = true;
        OnlyLostSync = false;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }

    // "blocks of 4096 frames", or "of 1152 to 4608 frames": what the header gives of FLAC frames.
    std::string BlockText() const
    {
        return "blocks of " + std::to_string(MinBlock) + (MinBlock != MaxBlock ? " to " + std::to_string(MaxBlock) : "") +
               " frames";
    }

    // "48000 Hz", "24-bit samples" or both: what of a rate and width differs from the other pair.
    static std::string FormatText(unsigned rate, unsigned bits, unsigned otherRate, unsigned otherBits)
    {
        const std::string r = std::to_string(rate) + " Hz";
        const std::string b = std::to_string(bits) + "-bit samples";
        if (rate != otherRate && bits != otherBits) return r + " and " + b;
        return rate != otherRate ? r : b;
    }

    static void OnMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* user)
    {
        State& s = Of(user);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
        s.Rate = static_cast<int>(info.sample_rate);
        s.Channels = static_cast<int>(info.channels);
        s.Bits = static_cast<int>(info.bits_per_sample);
        s.Total = info.total_samples;
        s.MaxFrameBytes = info.max_framesize;
        s.MinBlock = info.min_blocksize;
        s.MaxBlock = info.max_blocksize;
        s.Header = true;
    }

    static void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user)
    {
        State& s = Of(user);
        if (s.Error.empty()) s.Error = DecoderErrorText(status);
        if (!s.Complained) {
            s.Complaint = DecoderErrorText(status);
            s.ComplainedAtEnd = s.AtEnd;
        }
        s.Complained = true;
        s.OnlyLostSync = s.OnlyLostSync && status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
    }

    // What one call of the decoder lost: the frames it put silence in the place of and those
    // missing before the frame it wrote.
    void CountLost()
    {
        if (CallSilenced + CallGap != 0) {
            if (LostPlaces++ == 0) {
                LostAt = CallLostAt;
                LostWhy = Complained ? Complaint : std::string("FLAC frames are missing");
            }
            Silenced += CallSilenced;
            LeftOut += CallGap;
        }
        Complained = false;
        OnlyLostSync = true;
    }

    // At the end of the stream, what came after the last frame: nothing, the end of a stream cut
    // inside a frame (the decoder reads on from the last frame until the bytes run out, and then
    // says nothing or only that it lost sync), data after frames that reach the header's count,
    // or audio lost. Whether the decoder complained at the end says little (it reads damaged
    // frames on to the end of the bytes without a word as often as a cut one): the bytes decide.
    // A stream cut inside its last frame has no valid frame header after the one that frame
    // starts with, and less left after the last frame decoded than the largest frame its header
    // gives; a frame header after it, or more than that left, is damage. A decoder that gave up
    // before the bytes ran out lost the rest, complaint or not.
    void EndComplaints()
    {
        if (SecondStream) return;
        if (GaveUp) {
            LostTail = true;
            TailAt = Next;
            TailWhy = Complained ? Complaint : std::string();
            return;
        }
        const bool framesFollow = FrameEndKnown && FrameFollows();
        const bool moreThanAFrameLeft =
            framesFollow || (FrameEndKnown && MaxFrameBytes != 0 && BytesRead - FrameEnd > MaxFrameBytes);
        if (!Complained && !moreThanAFrameLeft) return;
        if (Complained && ComplainedAtEnd && OnlyLostSync && !moreThanAFrameLeft) return;
        // (A frame refused is audio not played, wherever the header's count ends, and so are
        // frames that follow.)
        if (!framesFollow && Refused.empty() && Total != 0 && Next >= Total && FrameEndKnown) {
            Trailing = BytesRead - FrameEnd;
            return;
        }
        LostTail = true;
        TailAt = Next;
        TailWhy = Complained ? Complaint : std::string();
    }

    // The next frames into Silence and Frame; false at the end of the stream.
    bool Decode()
    {
        while (!End) {
            Frame.clear();
            At = 0;
            CallFrames = 0;
            CallSilenced = CallGap = CallLostAt = 0;
            const bool ok = FLAC__stream_decoder_process_single(Decoder);
            if (CallFrames != 0) CountLost();
            const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(Decoder);
            if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) {
                End = true;
                // Stopped short of the end of its bytes, and not by a frame refused or a read that
                // failed (those abort it): the decoder met what it could not go on from, which it
                // does not always complain of.
                GaveUp = state != FLAC__STREAM_DECODER_END_OF_STREAM && state != FLAC__STREAM_DECODER_ABORTED;
                EndComplaints();
            }
            if (SecondStream) {
                // Nothing of the other stream is played.
                Frame.clear();
                End = true;
            }
            if (!Frame.empty() || Silence != 0) return true;
        }
        return false;
    }
};

FlacStreamReader::FlacStreamReader() : m_state(std::make_unique<State>()) {}

FlacStreamReader::~FlacStreamReader()
{
    if (m_state->Decoder != nullptr) {
        FLAC__stream_decoder_finish(m_state->Decoder);
        FLAC__stream_decoder_delete(m_state->Decoder);
    }
}

bool FlacStreamReader::Open(int fd, int* rate, int* channels, int* bits, uint64_t* frames, std::string* error)
{
    State& s = *m_state;
    s.Fd = fd;
    s.Decoder = FLAC__stream_decoder_new();
    if (s.Decoder == nullptr ||
        FLAC__stream_decoder_init_stream(s.Decoder, State::OnRead, nullptr, State::OnTell, nullptr, nullptr, State::OnWrite,
                                         State::OnMetadata, State::OnError, &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        *error = "cannot start a FLAC decoder";
        return false;
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(s.Decoder) || !s.Header) {
        *error = "a malformed sound file (" + (s.Error.empty() ? std::string("the FLAC stream ends before its header") : s.Error) + ")";
        return false;
    }
    // What the header's blocks drew from the decoder is not the frames'; the frames start where
    // the header ends.
    s.Complained = false;
    s.OnlyLostSync = true;
    s.MarkFrameEnd(s.Decoder);
    *rate = s.Rate;
    *channels = s.Channels;
    *bits = ByteWidth(static_cast<unsigned>(s.Bits));
    *frames = s.Total;
    return true;
}

size_t FlacStreamReader::Read(size_t frames, std::vector<int32_t>* samples)
{
    State& s = *m_state;
    const auto channels = static_cast<size_t>(s.Channels);
    samples->resize(frames * channels);
    size_t got = 0;
    while (got < frames) {
        if (s.Silence != 0) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(frames - got, s.Silence));
            std::fill_n(samples->begin() + static_cast<ptrdiff_t>(got * channels), n * channels, 0);
            s.Silence -= n;
            got += n;
            continue;
        }
        if (s.At == s.Frame.size()) {
            if (!s.Decode()) break;
            continue;
        }
        const size_t n = std::min(frames - got, (s.Frame.size() - s.At) / channels);
        std::copy_n(s.Frame.begin() + static_cast<ptrdiff_t>(s.At), n * channels, samples->begin() + static_cast<ptrdiff_t>(got * channels));
        s.At += n * channels;
        got += n;
    }
    samples->resize(got * channels);
    return got;
}

int FlacStreamReader::SampleBits() const { return m_state->Bits; }

std::string FlacStreamReader::Error() const { return m_state->Error; }

namespace {

// "frame 28672 (0.597 s)".
std::string FrameText(uint64_t frame, int rate)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", rate > 0 ? static_cast<double>(frame) / rate : 0.0);
    return "frame " + std::to_string(frame) + " (" + seconds + " s)";
}

}  // namespace

std::string FlacStreamReader::Damage() const
{
    const State& s = *m_state;
    std::string text;
    if (s.LostPlaces != 0) {
        const uint64_t lost = s.Silenced + s.LeftOut;
        text = s.LostWhy + " at " + FrameText(s.LostAt, s.Rate) + ": " + std::to_string(lost) +
               (lost == 1 ? " frame" : " frames") + (s.LostPlaces > 1 ? " at " + std::to_string(s.LostPlaces) + " places" : "") +
               " could not be decoded";
        if (s.LeftOut == 0) {
            text += ", played as silence";
        } else if (s.Silenced == 0) {
            text += ", left out";
        } else {
            text += " (" + std::to_string(s.Silenced) + " played as silence, " + std::to_string(s.LeftOut) + " left out)";
        }
    }
    if (s.LostTail) {
        const std::string rest = s.Total > s.TailAt ? "the other " + std::to_string(s.Total - s.TailAt) +
                                                          " frames its header gives were not played"
                                                    : "the rest of the stream was not played";
        const std::string at = FrameText(s.TailAt, s.Rate);
        std::string tail;
        if (!s.Refused.empty()) {
            // A frame the header does not describe was decoded, and then not played, nor anything after it.
            tail = s.Refused + " at " + at + " and nothing was played from there: " + rest;
        } else if (!text.empty()) {
            tail = "nothing decoded after " + at + ": " + rest;
        } else if (s.TailWhy.empty()) {
            tail = "the FLAC stream could not be decoded after " + at + "; " + rest;
        } else {
            tail = s.TailWhy + " at " + at + " and nothing decoded after it: " + rest;
        }
        text += (text.empty() ? "" : "; ") + tail;
    }
    if (s.SecondStream) {
        text += (text.empty() ? "" : "; ") + std::string("another FLAC stream follows the first's ") + std::to_string(s.Next) +
                " frames (its frames count from the start again): played the first only";
    }
    return text;
}

uint64_t FlacStreamReader::TrailingBytes() const { return m_state->Trailing; }

bool FlacStreamReader::HeaderAtOdds() const { return m_state->AtOdds; }

bool FlacStreamReader::EndsShort(uint64_t* reached) const
{
    const State& s = *m_state;
    *reached = s.Next;
    return s.End && !s.LostTail && !s.SecondStream && s.Total != 0 && s.Next < s.Total;
}

struct FlacWriter::State {
    FLAC__StreamEncoder* Encoder = nullptr;
    int Fd = -1;
    bool Fifo = false;
    uint64_t At = 0;    // where the encoder writes next
    uint64_t Size = 0;  // bytes in the file
    uint64_t Frames = 0;
    int Errno = 0;

    static State& Of(void* user) { return *static_cast<State*>(user); }

    // One call per FLAC frame (`samples` frames of audio) or piece of the header.
    static FLAC__StreamEncoderWriteStatus OnWrite(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                  uint32_t samples, uint32_t, void* user)
    {
        State& s = Of(user);
        if (s.Errno != 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        const uint64_t start = s.At;
        for (size_t done = 0; done < bytes;) {
            const ssize_t n = s.Fifo ? write(s.Fd, buffer + done, bytes - done)
                                     : pwrite(s.Fd, buffer + done, bytes - done, static_cast<off_t>(s.At));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                s.Errno = n < 0 ? errno : EIO;
                // What the file took of this frame is cut off: it ends with its last whole frame.
                if (!s.Fifo && start == s.Size && ftruncate(s.Fd, static_cast<off_t>(start)) == 0) s.At = start;
                return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
            }
            done += static_cast<size_t>(n);
            s.At += static_cast<uint64_t>(n);
        }
        s.Size = std::max(s.Size, s.At);
        s.Frames += samples;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    static FLAC__StreamEncoderSeekStatus OnSeek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* user)
    {
        Of(user).At = offset;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamEncoderTellStatus OnTell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* user)
    {
        *offset = Of(user).At;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

    // After a failed write the encoder finishes nothing: the header is given the frames the file
    // holds, and a checksum left unknown (it would cover audio the file lacks).
    void GiveFramesInHeader()
    {
        uint8_t field[8 + 16] = {};
        if (pread(Fd, field, 8, STREAMINFO_COUNT_AT) != 8) return;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | field[i];
        v = (v & ~COUNT_MASK) | (Frames & COUNT_MASK);
        for (int i = 7; i >= 0; --i, v >>= 8) field[i] = static_cast<uint8_t>(v);
        if (pwrite(Fd, field, sizeof field, STREAMINFO_COUNT_AT) != static_cast<ssize_t>(sizeof field) && Errno == 0) Errno = errno;
    }
};

FlacWriter::FlacWriter() : m_state(std::make_unique<State>()) {}

FlacWriter::~FlacWriter() { Close(); }

bool FlacWriter::Open(int fd, bool fifo, uint32_t rate, int channels, int bits, std::string* error)
{
    State& s = *m_state;
    s.Fd = fd;
    s.Fifo = fifo;
    s.Encoder = FLAC__stream_encoder_new();
    if (s.Encoder == nullptr) {
        *error = "cannot make a FLAC encoder";
        return false;
    }
    FLAC__stream_encoder_set_channels(s.Encoder, static_cast<uint32_t>(channels));
    FLAC__stream_encoder_set_bits_per_sample(s.Encoder, static_cast<uint32_t>(bits));
    FLAC__stream_encoder_set_sample_rate(s.Encoder, rate);
    FLAC__stream_encoder_set_compression_level(s.Encoder, COMPRESSION_LEVEL);
    // Rates beyond what the streamable subset names are still FLAC.
    FLAC__stream_encoder_set_streamable_subset(s.Encoder, FLAC__format_sample_rate_is_subset(rate));
    // Into a FIFO nothing is sent twice: the header keeps the values of a stream's (unknown).
    const FLAC__StreamEncoderInitStatus status = FLAC__stream_encoder_init_stream(
        s.Encoder, State::OnWrite, fifo ? nullptr : State::OnSeek, fifo ? nullptr : State::OnTell, nullptr, &s);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        *error = s.Errno != 0 ? std::string(std::strerror(s.Errno))
                              : "FLAC does not hold " + std::to_string(bits) + "-bit " + std::to_string(channels) +
                                    " ch at " + std::to_string(rate) + " Hz";
        return false;
    }
    return true;
}

bool FlacWriter::Write(const int32_t* samples, size_t frames)
{
    State& s = *m_state;
    if (s.Errno != 0 || s.Encoder == nullptr) return false;
    if (!FLAC__stream_encoder_process_interleaved(s.Encoder, samples, static_cast<uint32_t>(frames))) {
        if (s.Errno == 0) s.Errno = EIO;
        return false;
    }
    return true;
}

bool FlacWriter::Close()
{
    State& s = *m_state;
    if (s.Encoder != nullptr) {
        const bool finished = FLAC__stream_encoder_finish(s.Encoder) != 0;
        if (!finished && s.Errno == 0) s.Errno = EIO;
        if (s.Errno != 0 && !s.Fifo) s.GiveFramesInHeader();
        FLAC__stream_encoder_delete(s.Encoder);
        s.Encoder = nullptr;
    }
    if (s.Fd >= 0) {
        if (close(s.Fd) != 0 && s.Errno == 0) s.Errno = errno;
        s.Fd = -1;
    }
    return s.Errno == 0;
}

uint64_t FlacWriter::FramesWritten() const { return m_state->Frames; }

int FlacWriter::Errno() const { return m_state->Errno; }

}  // namespace kvx
