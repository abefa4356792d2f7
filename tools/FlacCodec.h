// FLAC through libFLAC's stream coders, where going through libsndfile would lose what kvx needs:
// FLAC read the same way from a file or a pipe (libsndfile's FLAC decoder seeks, and loses sync on
// a pipe; it refuses widths other than 8, 16 and 24 bits; it stops at the count the header gives
// and says nothing of frames it could not decode), and a file written with every frame's end
// known, so that a write that fails (a full disk) leaves a file of whole frames whose header
// gives what it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvx {

// A FLAC stream read from a descriptor (a pipe or a file; it never seeks), a frame at a time: it
// holds the decoded frame it is handing out, never more. Frames it cannot decode, and frames
// missing from the stream, are played as the decoder gives them (silence in their place) or left
// out, a frame whose number the stream has passed is left out, and each is said in Damage(), as
// are samples that do not match the header's MD5 signature; its frames start over where a second
// stream follows the first, which ends the read there.
class FlacStreamReader {
public:
    FlacStreamReader();
    ~FlacStreamReader();
    FlacStreamReader(const FlacStreamReader&) = delete;
    FlacStreamReader& operator=(const FlacStreamReader&) = delete;

    // Reads the stream's header from `fd` (not owned). False with a one-line *error. *frames is
    // the count the header gives, 0 when it gives none (a stream written as it was made).
    bool Open(int fd, int* rate, int* channels, int* bits, uint64_t* frames, std::string* error);
    // Up to `frames` frames into *samples (left-justified 32-bit, interleaved; resized to what
    // was read); 0 at the end of the stream.
    size_t Read(size_t frames, std::vector<int32_t>* samples);
    // The bits of the stream's samples, as its header gives them (Open's *bits widens them to
    // whole bytes).
    int SampleBits() const;
    // Why decoding stopped or skipped audio, in the decoder's words; empty for a clean stream.
    std::string Error() const;
    // What the read so far lost of the stream's audio, in one line: where the decoder could not
    // decode frames and how many it played as silence or left out, which frames are missing and
    // how much went out as silence in their place or was left out, which frame came again and
    // was passed over, that nothing decoded after some frame, that a second stream follows the
    // first, or (at the end of a stream read whole) that its samples do not match the header's
    // MD5 signature. Empty when nothing was lost.
    std::string Damage() const;
    // Bytes the stream ended with after its last frame, once its frames reached the count its
    // header gives, or where it gives none, that start no frame and have no frame header after
    // them (a tag or other data, not audio); 0 for none.
    uint64_t TrailingBytes() const;
    // Whether the first frame's rate or width is not the one the header gives (Error() says
    // both); such a stream plays nothing.
    bool HeaderAtOdds() const;
    // Whether the stream's bytes ran out before its frames reached the count its header gives,
    // where nothing else ended it (Damage() says nothing of its end); *reached is the frame they
    // reached.
    bool EndsShort(uint64_t* reached) const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// A FLAC file or FIFO written through libFLAC's encoder as the audio arrives. Into a regular
// file the header is finished at the end; a write that fails cuts the file back to the end of
// its last whole frame and gives that frame count in the header. Into a FIFO it is a stream whose
// header leaves the length and checksum unknown (nothing can be sent again).
class FlacWriter {
public:
    FlacWriter();
    ~FlacWriter();
    FlacWriter(const FlacWriter&) = delete;
    FlacWriter& operator=(const FlacWriter&) = delete;

    // `fd` is owned from here on, whatever the result. `bits` (8, 16 or 24) is the width of the
    // samples given. The header is written now: a file closed before its first frame is still
    // valid. False with a one-line *error.
    bool Open(int fd, bool fifo, uint32_t rate, int channels, int bits, std::string* error);
    // Interleaved samples of `bits` bits, right-justified. False once a write has failed.
    bool Write(const int32_t* samples, size_t frames);
    // Encodes what is held and finishes the header; false when a write failed on the way.
    bool Close();
    // Frames in the whole frames the file took.
    uint64_t FramesWritten() const;
    // The errno of the write that failed (EIO for a fault of the encoder), 0 if none did.
    int Errno() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace kvx
