// What a device's render path does to the samples before they reach the wire, predicted from the
// stream by the device's own processing rules, so that `kvx play` compares the wire with what it
// must carry: the channel swap of the V3 chip (back and side pairs traded), and on the effects chip
// each effect entity's dry path (fold to stereo, limiter) or processed path (effect, limiter with
// make-up gain) with its fades, then the endpoint's limiter and the device's two channels.
//
// The fold, the swap, the choice of set, the fades and the sample conversions are written here as
// plain arithmetic; the limiters and the effect processors are the same DSP objects the driver
// runs, run over the stream outside it. What is then checked is the transport: every predicted
// sample reaching the wire unchanged, in order and on time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/AudioEngine.h"
#include "tools/WireCheck.h"

class StreamEngine;

namespace kvx {

// The processing nodes of a render endpoint as far as they change samples.
struct DeviceProcessing {
    struct Effect {
        bool Spatial = false;    // the spatial room effect (else the headphone effect)
        bool Enabled = false;    // the enable the processing obeys from the stream's start
        int32_t Room = 1;        // headphone effect: room code and angle variant
        int32_t AngleVariant = 0;
        // A switch of the enable during the stream, to SwitchTo: taken over by the first chunk
        // that starts at or after stream frame SwitchAt; none when SwitchAt is negative.
        int64_t SwitchAt = -1;
        bool SwitchTo = false;
    };
    bool ChannelSwap = false;     // 8-channel PCM: channels 4/5 and 6/7 trade places
    bool EffectsChip = false;     // the endpoint limits the stream and sends its first two channels
    std::vector<Effect> Effects;  // in the order the stream runs them
    // The frames of each of the stream's transfers, which the effects run on in chunks (a
    // transfer's frames from its start, at most 512 at once): the chunk that takes a switch over
    // keeps the set it chooses to its end.
    uint32_t TransferFrames = 512;
};

// Reads the endpoint's node list (and each effect entity's enable and parameters); the effect
// entities are the effects chip's.
DeviceProcessing ReadDeviceProcessing(StreamEngine* endpoint);

// Device-format frames in, wire frames out, from the stream's first frame on.
class WireModel {
public:
    // Null when the device's processing cannot be predicted (a format it does not process).
    static std::unique_ptr<WireModel> Make(const DeviceProcessing& processing, const host::AudioFormat& device,
                                           uint16_t wireChannels);
    virtual ~WireModel() = default;
    // A fresh model in the state of a stream's start.
    virtual std::unique_ptr<WireModel> Fresh() const = 0;
    virtual void Push(const uint8_t* frames, size_t bytes, std::vector<uint8_t>* wire) = 0;
    // The bytes of one device frame the model takes.
    virtual uint32_t DeviceBlockAlign() const = 0;
    // True when what the model gives depends on where the data starts in the stream (limiters
    // work in fixed blocks from the stream's start).
    virtual bool Positional() const { return false; }
    // Silent frames after the data that bring the model's delayed output out.
    virtual uint64_t FlushFrames() const { return 0; }
    // Wire frames after that which may hold anything (an effect's tail ringing on).
    virtual uint64_t TailFrames() const { return 0; }
    // Frames after which more silence repeats the model's state, once FlushFrames of silence
    // have settled it (its blocks and chunks all start again); 0 when it never does.
    virtual uint64_t SilencePeriod() const { return 1; }
    // "" for a wire that carries the stream as it is, else the one-line description.
    virtual std::string What() const { return ""; }
};

// The wire check against the prediction: device-format data in (Data, EndData), wire bytes in
// (Wire), either running ahead. A positional model is placed where the wire's first sound says the
// data starts in the stream: the stream's silent lead is found as the one whose prediction sounds
// first exactly where the wire does.
//
// What it holds is bounded whatever the input: until the model is placed, the silence on either
// side is counted, not kept (the data's goes through the model as it comes: silence before the
// lead is the same as silence after it), and the lead is searched over a bounded stand-in of it;
// data and wire after their first sound are kept only up to a bound, past which the model is
// placed as a wire that never sounded would place it.
class PredictedWireChecker {
public:
    PredictedWireChecker(std::unique_ptr<WireModel> model, uint32_t wireBlockAlign, uint64_t tailFrames);
    // The data's side, from one thread.
    void Data(const uint8_t* frames, size_t bytes);
    // Device frames after the data (a converter's ring-out of the silence that follows it): the
    // wire carries them as far as the stream runs on.
    void Trailing(const uint8_t* frames, size_t bytes);
    void EndData();
    // From any thread, at up to DISPATCH_LEVEL.
    void Wire(const uint8_t* data, size_t bytes);
    // After EndData and the last Wire.
    bool Finish(std::string* report);
    // The wire offset (bytes) where the data starts, once known: for a positional model, where
    // its first frame entered the device's processing.
    uint64_t Lead();
    // Whether Lead is known yet: the model placed and the data's start found on the wire.
    bool LeadKnown();
    // The bytes of data and wire the check holds now; from the data's side.
    size_t HeldBytes();

private:
    int64_t Delay() const;
    uint64_t ProbeSilence() const;
    std::optional<size_t> ProbeFirstSound(int64_t lead) const;
    void Place(bool final);
    void Feed(const uint8_t* frames, size_t bytes);
    void RunFlush(size_t bytes);

    // The data's side.
    std::unique_ptr<WireModel> m_prototype;
    // Run from the stream's start: over the data's leading silence until placed, then over the
    // lead, the data and what follows it.
    std::unique_ptr<WireModel> m_model;
    bool m_modelPlaced = false;
    const uint32_t m_wireBlockAlign;
    WireChecker m_checker;
    bool m_ended = false;
    uint64_t m_silentFrames = 0;      // the data's leading silence, device frames
    std::vector<uint8_t> m_heldData;  // device frames from the data's first sound until placed
    std::vector<uint8_t> m_trailing;
    std::vector<uint8_t> m_flush;     // the prediction of what follows the data, as far as run
    bool m_trailingRun = false;       // m_flush holds the trailing frames' prediction
    uint64_t m_flushFrames = 0;       // silent frames after them run into m_flush
    uint64_t m_fedBytes = 0;
    uint64_t m_dataFrames = 0;        // device frames of the data
    uint64_t m_streamLead = 0;

    // Shared with the wire's side.
    std::mutex m_lock;
    // Set once the held wire has gone to m_checker; read without the lock by the wire's side.
    std::atomic<bool> m_placed{false};
    std::vector<uint8_t> m_heldWire;  // wire bytes from its first sound until placed
    uint64_t m_wireZeros = 0;         // before its first sound
    bool m_wireSounded = false;
};

}  // namespace kvx
