// The wire check of `kvx play`: what the device received must be silence, exactly the played
// data, silence. It runs as the stream does, holding only what the wire has not reached yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvx {

// The data arrives (Data, then EndData) from the thread that feeds the stream and the wire
// (Wire) from the device as packets arrive; either may run ahead. The data's first non-zero
// byte lines up with the wire's: that places the data on the wire (its lead, whole frames). The
// first tailFrames frames after the data may hold anything (a converted stream's filters
// ringing out into the silence that follows). A mismatch where the wire carries the data
// shifted is reported as a slip: "wire is N frames late from frame F of the file" (or "wire
// lost N frames at frame F of the file").
//
// What it holds is bounded whatever the input: silence is counted, not kept, on both sides; data
// is kept from its first sound only while the wire has not passed it (a wire still silent far
// past where the data sounds is compared from its start, as one that never sounded); and after a
// mismatch only the window that tells a slip is kept.
class WireChecker {
public:
    WireChecker(uint32_t blockAlign, uint64_t tailFrames = 0);

    void Data(const uint8_t* data, size_t bytes);
    void EndData();
    void Wire(const uint8_t* data, size_t bytes);

    // After EndData and the last Wire: true with "wire matches: N frames", else false with the
    // first differing frame and both values, a slip, or how far the wire carried the data. A
    // silent file is said to be one (its silence cannot be placed on the wire).
    bool Finish(std::string* report);
    // The wire offset where the data starts (bytes), once known.
    uint64_t Lead();
    bool LeadKnown();
    // The wire bytes it has been given.
    uint64_t WireBytes();
    // The bytes of data and wire the check holds now.
    size_t HeldBytes();

private:
    enum class Phase { Lead, Compare, Failed };
    void PlaceLocked(uint64_t start);
    void ProcessLocked();
    bool CompareOneLocked(const uint8_t* wireFrame);
    void FailLocked(uint64_t rel, const uint8_t* expected, const uint8_t* got, const std::string& where);
    std::string SlipLocked();
    const uint8_t* ExpectedAtLocked(uint64_t rel);

    std::mutex m_lock;
    const uint32_t m_blockAlign;
    const uint64_t m_tailFrames;
    const std::vector<uint8_t> m_silentFrame;
    Phase m_phase = Phase::Lead;

    // The data: bytes from m_expectedBase on (what the wire has not passed yet). Below it lie
    // compared bytes and the data's leading silence, which is not kept.
    std::vector<uint8_t> m_expected;
    uint64_t m_expectedBase = 0;
    uint64_t m_dataBytes = 0;
    bool m_dataEnded = false;
    std::optional<uint64_t> m_firstDataSound;  // offset of the data's first non-zero byte

    // The wire: zero bytes counted before its first sound, zeros still to compare, bytes not
    // compared yet (from m_pendingAt), and m_position, the wire offset of the next byte compared.
    uint64_t m_leadZeros = 0;
    uint64_t m_replayZeros = 0;
    std::vector<uint8_t> m_pending;
    size_t m_pendingAt = 0;
    uint64_t m_wireBytes = 0;
    uint64_t m_start = 0;
    uint64_t m_position = 0;

    // The first mismatch, and the wire frames after it, kept to tell a slip.
    std::string m_failure;
    uint64_t m_failFrame = 0;
    bool m_failInData = false;
    std::vector<uint8_t> m_afterFailure;
};

// The whole wire against the whole data at once; *lead is where the data starts on the wire.
bool CheckWire(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& data, uint32_t blockAlign, uint64_t* lead,
               std::string* report, uint64_t tailFrames = 0);

// The verdict of a wire that carried every frame: "wire matches: N frames" ("1 frame").
std::string WireMatchesText(uint64_t frames);

// The report for a file that is all silence (`frames` of it, 0 when none was played): the wire's
// silence cannot show where it went.
std::string SilentFileText(uint64_t frames);

}  // namespace kvx
