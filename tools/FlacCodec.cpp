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
    // could not decode or that are missing, or a frame it decoded, after frames left out or not.
    unsigned CallFrames = 0;
    uint64_t CallSilenced = 0;  // frames of the silence put in the place of frames not decoded
    uint64_t CallGap = 0;       // frames of audio missing before them, not filled in
    uint64_t CallLostAt = 0;    // the first of those lost frames
    // The decoder's own silence in this call, in the place of missing frames: its largest piece
    // (0: none), and whether it silenced the frame after it as well, whole or its start.
    unsigned CallFillBlock = 0;
    bool CallFrameAfter = false;
    bool CallFrameAfterWhole = true;
    bool CallMissNamed = false;  // the missing frames' FLAC frame numbers are known: these
    uint64_t CallMissFirst = 0;
    uint64_t CallMissLast = 0;
    // The decoder's complaints since the last frame it wrote.
    bool Complained = false;
    bool OnlyLostSync = true;
    std::string Complaint;
    // Audio lost: where first, at how many places, the frames played as silence and those left out.
    struct Loss {
        uint64_t At = 0;
        unsigned Places = 0;
        uint64_t Silenced = 0;
        uint64_t LeftOut = 0;

        // One place more; true for the first.
        bool Add(uint64_t at, uint64_t silenced, uint64_t leftOut)
        {
            Silenced += silenced;
            LeftOut += leftOut;
            if (Places++ != 0) return false;
            At = at;
            return true;
        }
    };
    // What the stream lost: frames the decoder could not decode, and why first; frames missing
    // from it (a jump in the frames' numbers, with no complaint of the decoder), which first where
    // they carry frame numbers, and whether the decoder's silence took in the frame after them
    // (whole, or its start); a tail where nothing decoded; a second stream after the first.
    Loss Lost;
    std::string LostWhy;
    Loss Missing;
    bool MissNamed = false;
    uint64_t MissFirst = 0;
    uint64_t MissLast = 0;
    bool MissFrameAfter = false;
    bool MissFrameAfterWhole = true;
    // Frames whose numbers the stream had passed already (a frame written twice), passed over:
    // the first (its frame number, or its first sample's where the blocking varies) and where it
    // came, how many, and their frames of audio. The decoder, which takes such a frame for the
    // last of the stream, would fill the numbers from it to the next frame with silence, and that
    // frame too: it starts again after the frame passed over, as at the stream's start
    // (`RewindTo`, where that frame ends).
    uint64_t AgainAt = 0;
    uint64_t AgainNumber = 0;
    bool AgainVariable = false;
    unsigned Agains = 0;
    uint64_t AgainFrames = 0;
    bool Rewind = false;
    uint64_t RewindTo = 0;
    bool LostTail = false;
    uint64_t TailAt = 0;
    std::string TailWhy;
    bool SecondStream = false;
    // The decoded audio does not match the checksum the header gives, where nothing else was lost.
    bool ChecksumFails = false;
    bool Wrote = false;   // a frame was written
    bool AtOdds = false;  // the first frame's rate, width or block size is not the header's
    std::string Refused;  // why a frame the stream's header does not describe ended it
    uint64_t Trailing = 0;
    // The bytes: how many were read, where the decoder reads next (before BytesRead where it
    // reads again what it had, when it starts again), the last it was given (`Kept`, from
    // `KeptAt`: as much as it may hold unread, which is at most what it asks for at once), whether
    // the stream has ended, and where the last frame (or the header) the decoder read ends.
    uint64_t BytesRead = 0;
    uint64_t Position = 0;
    std::vector<FLAC__byte> Kept;
    uint64_t KeptAt = 0;
    size_t MostAsked = 0;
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
    uint64_t NextNumber = 0;  // the frame number the next frame of a fixed-blocking stream carries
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
        s.MostAsked = std::max(s.MostAsked, *bytes);
        if (s.Position < s.BytesRead) {
            // Read again, after the decoder started again.
            const auto n = static_cast<size_t>(std::min<uint64_t>(*bytes, s.BytesRead - s.Position));
            std::copy_n(s.Kept.begin() + static_cast<ptrdiff_t>(s.Position - s.KeptAt), n, buffer);
            s.Position += n;
            *bytes = n;
            return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        }
        for (;;) {
            // A signal may interrupt the wait; the pump ends the pipe once it is told to stop.
            const ssize_t n = read(s.Fd, buffer, *bytes);
            if (n < 0 && errno == EINTR) continue;
            *bytes = n > 0 ? static_cast<size_t>(n) : 0;
            if (n > 0) {
                s.BytesRead += *bytes;
                s.Position = s.BytesRead;
                s.Keep(buffer, *bytes);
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

    // The bytes just given, among the last kept: twice what the decoder asks for at once covers
    // what it holds unread, from which it may start again.
    void Keep(const FLAC__byte* bytes, size_t count)
    {
        Kept.insert(Kept.end(), bytes, bytes + count);
        if (Kept.size() > 2 * MostAsked) {
            const size_t drop = Kept.size() - 2 * MostAsked;
            Kept.erase(Kept.begin(), Kept.begin() + static_cast<ptrdiff_t>(drop));
            KeptAt += drop;
        }
    }

    // The stream's offset, for the decoder's count of where a frame ends.
    static FLAC__StreamDecoderTellStatus OnTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user)
    {
        *offset = Of(user).Position;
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
        // header gives).
        const FlacFrameHeader* own = nullptr;
        const uint64_t number = s.FrameNumber(decoder, *frame, &own);
        bool silent = true;
        for (unsigned c = 0; c < channels && silent; ++c) {
            silent = std::all_of(buffer[c], buffer[c] + frames, [](FLAC__int32 v) { return v == 0; });
        }
        // Silence whose header is not in the bytes is the decoder's own: where a frame's number
        // jumps past the next expected, it writes silence in the place of the frames missing
        // before it, without a complaint, and then that frame.
        const bool filled = own == nullptr && silent;
        if (number < s.Next) {
            // Numbers that start again from 0 after a stream's header (its "fLaC" and metadata)
            // are another stream's, joined after this one's end; any other number passed is a
            // frame written twice, or out of its place, frame 0 too, and is passed over: the
            // decoder starts again after it.
            if (number == 0 && s.StreamHeaderBefore(decoder, own)) {
                s.SecondStream = true;
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            }
            if (s.Agains++ == 0) {
                s.AgainAt = s.Next;
                s.AgainVariable = own == nullptr || own->Variable;
                s.AgainNumber = own == nullptr ? number : own->Number;
            }
            s.AgainFrames += frames;
            ++s.CallFrames;
            s.MarkFrameEnd(decoder);
            s.Rewind = s.FrameEndKnown;
            s.RewindTo = s.FrameEnd;
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        s.TakeOwnHeader(own);
        if (s.ShortBlock != 0) {
            return s.Refuse("a FLAC frame after one of " + std::to_string(s.ShortBlock) + " frames in a stream whose header gives " +
                            s.BlockText() + " (only the last may hold fewer)");
        }
        // (The decoder's silence for missing frames may be shorter: it fills what is missing.)
        if (frames < s.MinBlock && !filled) s.ShortBlock = frames;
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
        // Silence the decoder writes once it has complained, with no frame missing before it, is
        // what it puts in the place of frames it could not decode (it writes those in a call of
        // their own, and the frame it decodes next in the next). Its fill for missing frames comes
        // in one call with the frame after them, which it decoded first: it writes the fill from
        // that frame's buffer, so the frame starts with as much silence as the fill's largest
        // piece (all of it, where that is a block), and that is silence in the place of audio too.
        const uint64_t gap = number - s.Next;
        uint64_t silenced = 0;
        if (filled) {
            s.CallFillBlock = std::max(s.CallFillBlock, frames);
            silenced = frames;
        } else if (s.CallFillBlock != 0) {
            silenced = LeadingSilence(buffer, channels, std::min(frames, s.CallFillBlock));
            if (silenced != 0) {
                s.CallFrameAfter = true;
                s.CallFrameAfterWhole = silenced == frames;
            }
        } else if (silent && gap == 0 && s.Complained) {
            silenced = frames;
        }
        if ((gap != 0 || silenced != 0) && s.CallGap + s.CallSilenced == 0) s.CallLostAt = s.Next;
        s.CallGap += gap;
        s.CallSilenced += silenced;
        s.Next = number + frames;
        s.Wrote = true;
        ++s.CallFrames;
        // (The decoder's silence has no bytes: the frame it goes before, which it has read, still
        // wants its header.)
        if (!filled) s.MarkFrameEnd(decoder);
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

    // The frames at the start of a decoded frame (of `count` at most) that are silence.
    static unsigned LeadingSilence(const FLAC__int32* const buffer[], unsigned channels, unsigned count)
    {
        unsigned n = 0;
        for (unsigned c = 0; c < channels; ++c) {
            n = 0;
            while (n < count && buffer[c][n] == 0) ++n;
            count = n;
        }
        return n;
    }

    // The number of the first sample of the frame just decoded, from its own header as the bytes
    // give it. libFLAC gives a fixed-blocking frame's number as a sample number where the header's
    // least and largest block sizes are equal (the frame number times that size), and else as the
    // frame number it carried, whatever it calls it; a frame's own header tells which. Its number
    // as libFLAC gives it where that header is not found among the bytes (it always is, but for a
    // fault).
    uint64_t FrameNumber(const FLAC__StreamDecoder* decoder, const FLAC__Frame& frame, const FlacFrameHeader** found)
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
        *found = own;
        if (own == nullptr) {
            return frame.header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER ? given : given * frame.header.blocksize;
        }
        if (own->Variable) return own->Number;
        if (FixedBlock == 0) FixedBlock = MinBlock == MaxBlock && MinBlock != 0 ? MinBlock : frame.header.blocksize;
        return own->Number * FixedBlock;
    }

    // The frame about to be played had `own` as its header (none found: the decoder's silence, or
    // a fault): the last frame decoded is now its. Frame numbers it passes over are those of
    // missing frames.
    void TakeOwnHeader(const FlacFrameHeader* own)
    {
        HeaderFound = own != nullptr;
        if (own == nullptr) return;
        Variable = own->Variable;
        LastNumber = own->Number;
        if (Variable) return;
        if (own->Number > NextNumber && !CallMissNamed) {
            CallMissNamed = true;
            CallMissFirst = NextNumber;
            CallMissLast = own->Number - 1;
        }
        NextNumber = own->Number + 1;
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

    // Whether a stream's header starts between the end of the last frame decoded and the frame
    // just decoded (its own header, or where the decoder is now where that was not found).
    bool StreamHeaderBefore(const FLAC__StreamDecoder* decoder, const FlacFrameHeader* own) const
    {
        FLAC__uint64 to = 0;
        if (own != nullptr) {
            to = own->At;
        } else if (!FLAC__stream_decoder_get_decode_position(decoder, &to)) {
            to = BytesRead;
        }
        return Headers.StreamMarkerIn(FrameEndKnown ? FrameEnd : 0, to);
    }

    // Whether a valid frame header starts at `offset`.
    bool HeaderAt(uint64_t offset) const
    {
        const auto& headers = Headers.Headers();
        return std::any_of(headers.begin(), headers.end(), [&](const FlacFrameHeader& h) { return h.At == offset; });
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
        if (CallSilenced + CallGap != 0 && Complained) {
            if (Lost.Add(CallLostAt, CallSilenced, CallGap)) LostWhy = Complaint;
        } else if (CallSilenced + CallGap != 0) {
            // No complaint: the bytes hold no damage there, whole frames are missing.
            if (Missing.Add(CallLostAt, CallSilenced, CallGap)) {
                MissNamed = CallMissNamed;
                MissFirst = CallMissFirst;
                MissLast = CallMissLast;
            }
            MissFrameAfter = MissFrameAfter || CallFrameAfter;
            MissFrameAfterWhole = MissFrameAfterWhole && (!CallFrameAfter || CallFrameAfterWhole);
        }
        Complained = false;
        OnlyLostSync = true;
    }

    // At the end of the stream, what came after the last frame: nothing, the end of a stream cut
    // inside a frame (the decoder reads on from the last frame until the bytes run out, and then
    // says nothing or only that it lost sync), data after frames that reach the header's count
    // (or, where it gives none, data in which no frame starts), or audio lost. Whether the
    // decoder complained at the end says little (it reads damaged frames on to the end of the
    // bytes without a word as often as a cut one): the bytes decide.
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
        // frames that follow.) Where the header gives no count, bytes that start no frame, with no
        // frame header after them, are no audio either: a tag, padding.
        const bool countReached = Total != 0 ? Next >= Total : FrameEndKnown && !HeaderAt(FrameEnd);
        if (!framesFollow && Refused.empty() && countReached && FrameEndKnown) {
            Trailing = BytesRead - FrameEnd;
            return;
        }
        LostTail = true;
        TailAt = Next;
        TailWhy = Complained ? Complaint : std::string();
    }

    // At the end of a stream read whole, whether its samples match the checksum its header gives
    // (the decoder checks it where the header gives one): frames whose numbers and checksums
    // hold can still be other audio. Where frames were lost or the bytes ran out it fails of
    // course, and that is said already.
    void CheckSamples()
    {
        const bool whole = Lost.Places == 0 && Missing.Places == 0 && Agains == 0 && !LostTail && !SecondStream &&
                           Refused.empty() && (Total == 0 || Next >= Total);
        const bool matches = FLAC__stream_decoder_finish(Decoder) != 0;
        ChecksumFails = whole && !matches;
    }

    // After a frame passed over, the decoder starts again where that frame ends, from the bytes it
    // had read past it, as it does after a seek: it no longer takes that frame for the last.
    void StartAgain()
    {
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(Decoder);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED || RewindTo < KeptAt ||
            RewindTo > BytesRead || !FLAC__stream_decoder_flush(Decoder)) {
            return;
        }
        Position = RewindTo;
    }

    // The next frames into Silence and Frame; false at the end of the stream.
    bool Decode()
    {
        while (!End) {
            Frame.clear();
            At = 0;
            CallFrames = 0;
            CallSilenced = CallGap = CallLostAt = 0;
            CallFillBlock = 0;
            CallFrameAfter = CallMissNamed = false;
            CallFrameAfterWhole = true;
            const bool ok = FLAC__stream_decoder_process_single(Decoder);
            if (CallFrames != 0) CountLost();
            if (Rewind && ok) StartAgain();
            Rewind = false;
            const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(Decoder);
            if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) {
                End = true;
                // Stopped short of the end of its bytes, and not by a frame refused or a read that
                // failed (those abort it): the decoder met what it could not go on from, which it
                // does not always complain of.
                GaveUp = state != FLAC__STREAM_DECODER_END_OF_STREAM && state != FLAC__STREAM_DECODER_ABORTED;
                EndComplaints();
                if (state == FLAC__STREAM_DECODER_END_OF_STREAM) CheckSamples();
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
    if (s.Decoder == nullptr || !FLAC__stream_decoder_set_md5_checking(s.Decoder, true) ||
        FLAC__stream_decoder_init_stream(s.Decoder, State::OnRead, nullptr, State::OnTell, nullptr, nullptr, State::OnWrite,
                                         State::OnMetadata, State::OnError, &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        *error = "cannot start a FLAC decoder";
        return false;
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(s.Decoder) || !s.Header) {
        *error = "a malformed sound file (" + (s.Error.empty() ? std::string("the FLAC stream ends before its header") : s.Error) + ")";
        return false;
    }
    if (s.MinBlock > s.MaxBlock) {
        // No frame can keep within such bounds: the header is wrong from the start.
        *error = "its header gives blocks of " + std::to_string(s.MinBlock) + " to " + std::to_string(s.MaxBlock) +
                 " frames: the least is above the largest";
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

// "1152 frames", "1 frame".
std::string FramesText(uint64_t frames) { return std::to_string(frames) + (frames == 1 ? " frame" : " frames"); }

// "24 ms", "26.1 ms".
std::string MsText(uint64_t frames, int rate)
{
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", rate > 0 ? 1000.0 * static_cast<double>(frames) / rate : 0.0);
    std::string text = ms;
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text + " ms";
}

// What took the place of audio lost: ", played as silence" (after `lead`), ", left out", or both
// with their counts.
std::string LostAsText(const char* lead, uint64_t silenced, uint64_t leftOut)
{
    if (leftOut == 0) return lead + std::string("played as silence");
    if (silenced == 0) return lead + std::string("left out");
    return " (" + std::to_string(silenced) + " played as silence, " + std::to_string(leftOut) + " left out)";
}

// " at 2 places", or nothing for one.
std::string PlacesText(unsigned places) { return places > 1 ? " at " + std::to_string(places) + " places" : ""; }

}  // namespace

std::string FlacStreamReader::Damage() const
{
    const State& s = *m_state;
    std::vector<std::string> parts;
    if (s.Lost.Places != 0) {
        parts.push_back(s.LostWhy + " at " + FrameText(s.Lost.At, s.Rate) + ": " + FramesText(s.Lost.Silenced + s.Lost.LeftOut) +
                        PlacesText(s.Lost.Places) + " could not be decoded" + LostAsText(", ", s.Lost.Silenced, s.Lost.LeftOut));
    }
    const State::Loss& missing = s.Missing;
    if (missing.Places != 0) {
        // Named by their frame numbers where they carry them; the silence the decoder plays for
        // them may take in the frame after them as well.
        const bool one = s.MissNamed && s.MissFirst == s.MissLast;
        const std::string which = one           ? "FLAC frame " + std::to_string(s.MissFirst) + " is"
                                  : s.MissNamed ? "FLAC frames " + std::to_string(s.MissFirst) + " to " +
                                                      std::to_string(s.MissLast) + " are"
                                                : "FLAC frames are";
        const uint64_t frames = missing.Silenced + missing.LeftOut;
        std::string text = which + " missing at " + FrameText(missing.At, s.Rate) + ": " + FramesText(frames) + " (" +
                           MsText(frames, s.Rate) + ")" + PlacesText(missing.Places);
        if (missing.Silenced != 0 && missing.LeftOut != 0) {
            text += ", " + std::to_string(missing.Silenced) + " played as silence and " + std::to_string(missing.LeftOut) +
                    " left out";
        } else {
            text += LostAsText(" ", missing.Silenced, missing.LeftOut);
        }
        if (s.MissFrameAfter) {
            text += s.MissFrameAfterWhole ? ", with the frame after " : ", with the start of the frame after ";
            text += missing.Places > 1 ? "each place" : one ? "it" : "them";
        }
        parts.push_back(text);
    }
    if (s.Agains != 0) {
        const std::string which = s.AgainVariable ? "a FLAC frame from frame " + std::to_string(s.AgainNumber)
                                                  : "FLAC frame " + std::to_string(s.AgainNumber);
        parts.push_back(which + " comes again at " + FrameText(s.AgainAt, s.Rate) +
                        (s.Agains > 1 ? ", and " + std::to_string(s.Agains - 1) + " more after it" : "") + ": " +
                        FramesText(s.AgainFrames) + " passed over");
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
        } else if (s.Lost.Places != 0) {
            tail = "nothing decoded after " + at + ": " + rest;
        } else if (s.TailWhy.empty()) {
            tail = "the FLAC stream could not be decoded after " + at + "; " + rest;
        } else {
            tail = s.TailWhy + " at " + at + " and nothing decoded after it: " + rest;
        }
        parts.push_back(tail);
    }
    if (s.SecondStream) {
        parts.push_back("another FLAC stream follows the first's " + std::to_string(s.Next) +
                        " frames (its frames count from the start again): played the first only" +
                        (s.Total > s.Next ? ", which ends " + std::to_string(s.Total - s.Next) + " frames short of the " +
                                                std::to_string(s.Total) + " its header gives"
                                          : std::string()));
    }
    if (s.ChecksumFails) {
        parts.push_back("its " + FramesText(s.Next) +
                        " decoded whole do not match the MD5 signature its header gives: they are not the audio it was "
                        "made from");
    }
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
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
