// Ordinary material through every render profile: files at the six rates with 1, 2, 6 and 8
// channels of 16 and 24 bits (and float at two rates), a different tone in each channel under
// +-1 LSB of dither, each played with `kvx play --fast`. Each must reach the wire as the device's
// processing makes it (a wire match), or be refused in one line where the device cannot take it.
// The effects chip plays the table again with each effect switched on.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/KvxRun.h"

namespace {

using kvxtest::Kvx;
using kvxtest::KvxRun;

constexpr double TABLE_SECONDS = 0.15;

// Frames of tones (300 Hz + 170 Hz per channel, 0.2 full scale) with +-1 LSB of dither at the
// file's width, written by libsndfile.
void WriteTones(const std::string& path, int format, int rate, int channels, sf_count_t frames)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    uint32_t seed = 12345;
    auto dither = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>(seed >> 30) % 3 - 1;
    };
    const double pi = 3.14159265358979;
    if (format == SF_FORMAT_FLOAT) {
        std::vector<float> samples(static_cast<size_t>(frames) * channels);
        for (sf_count_t n = 0; n < frames; ++n) {
            for (int c = 0; c < channels; ++c) {
                const double tone = 0.2 * std::sin(2 * pi * (300.0 + 170.0 * c) * n / rate);
                samples[n * channels + c] = static_cast<float>(tone + dither() / 32768.0);
            }
        }
        EXPECT_EQ(sf_writef_float(sf, samples.data(), frames), frames);
    } else {
        const int bits = format == SF_FORMAT_PCM_24 ? 24 : 16;
        const double full = std::ldexp(1.0, bits - 1);
        std::vector<int> samples(static_cast<size_t>(frames) * channels);
        for (sf_count_t n = 0; n < frames; ++n) {
            for (int c = 0; c < channels; ++c) {
                const double tone = 0.2 * std::sin(2 * pi * (300.0 + 170.0 * c) * n / rate);
                const long v = std::lround(tone * full) + dither();
                samples[n * channels + c] = static_cast<int>(static_cast<unsigned>(v) << (32 - bits));
            }
        }
        EXPECT_EQ(sf_writef_int(sf, samples.data(), frames), frames);
    }
    sf_close(sf);
}

// A profile of the table: a file of sim/profiles/, with one of the effects chip's vendor switches
// (selector 139 spatial room, 140 headphone) turned on in a copy.
struct TableProfile {
    const char* Name;
    int Switch;  // 0: as shipped
    // Devices without a render stream: the one line that refuses every file, and the exit code.
    const char* Refusal;
    int RefusalCode;
};

const TableProfile PROFILES[] = {
    {"uac1-asio-headset", 0, nullptr, 0},
    {"uac1-headset", 0, nullptr, 0},
    {"uac1-microphone", 0, "the device has no render filter", 2},
    {"uac1-speaker-selector", 0, nullptr, 0},
    {"uac2-asio-headphones", 0, nullptr, 0},
    {"uac2-asio-quirk", 0, nullptr, 0},
    {"uac2-asio-raw", 0, nullptr, 0},
    {"uac2-clock-selector", 0, "AudioControl subtype 0x0b is not supported", 1},
    {"uac2-headset-fs", 0, nullptr, 0},
    {"uac2-headset", 0, nullptr, 0},
    {"v3-jack-headset", 0, nullptr, 0},
    {"v3-sound-card", 0, nullptr, 0},
    {"v4-headset", 0, nullptr, 0},
    {"v5-headset", 0, nullptr, 0},
    {"v6-effects-headset", 0, nullptr, 0},
    {"v6-effects-headset", 139, nullptr, 0},
    {"v6-effects-headset", 140, nullptr, 0},
};

void PrintTo(const TableProfile& profile, std::ostream* os)
{
    *os << profile.Name;
    if (profile.Switch != 0) *os << " with vendor switch " << profile.Switch << " on";
}

std::string ProfileName(const ::testing::TestParamInfo<TableProfile>& info)
{
    std::string name = info.param.Name;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    if (info.param.Switch == 139) name += "_spatial_on";
    if (info.param.Switch == 140) name += "_headphone_on";
    return name;
}

class WireTableTest : public kvxtest::KvxFileTest, public ::testing::WithParamInterface<TableProfile> {
protected:
    // The profile's path, or a copy with the vendor switch on.
    std::string ProfilePath()
    {
        const std::string shipped = std::string(KVX_PROFILE_DIR) + "/" + GetParam().Name + ".json";
        if (GetParam().Switch == 0) return shipped;
        std::ifstream in(shipped);
        std::stringstream text;
        text << in.rdbuf();
        std::string json = text.str();
        const std::string key = "\"selector\": " + std::to_string(GetParam().Switch) + ",\n      \"cur\": 0";
        const size_t at = json.find(key);
        EXPECT_NE(at, std::string::npos) << "no vendor switch " << GetParam().Switch << " in " << shipped;
        if (at != std::string::npos) json.replace(at + key.size() - 1, 1, "1");
        const std::string path = (m_dir / "switched.json").string();
        std::ofstream(path) << json;
        return path;
    }
    // One file through the profile: a wire match, or the profile's one-line refusal.
    void ExpectPlayed(const std::string& file, const std::string& profile)
    {
        const KvxRun run = Kvx({"play", file, "--device", profile, "--fast"});
        if (GetParam().Refusal != nullptr) {
            EXPECT_EQ(run.Code, GetParam().RefusalCode) << run.Out << run.Err;
            EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
            EXPECT_NE(run.Err.find(GetParam().Refusal), std::string::npos) << run.Err;
            return;
        }
        EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
        EXPECT_NE(run.Out.find("wire matches: "), std::string::npos) << run.Out << run.Err;
    }
};

TEST_P(WireTableTest, EveryFilePlaysWithAWireMatchOrIsRefusedInOneLine)
{
    const std::string profile = ProfilePath();
    struct Width {
        int Format;
        const char* Name;
    };
    const Width widths[] = {{SF_FORMAT_PCM_16, "16"}, {SF_FORMAT_PCM_24, "24"}, {SF_FORMAT_FLOAT, "float"}};
    for (const int rate : {44100, 48000, 88200, 96000, 176400, 192000}) {
        for (const int channels : {1, 2, 6, 8}) {
            for (const Width& width : widths) {
                // Float is cheap to add at the two base rates only.
                if (width.Format == SF_FORMAT_FLOAT && rate > 48000) continue;
                const std::string row = std::to_string(rate) + " Hz " + width.Name + "-bit " + std::to_string(channels) + " ch";
                SCOPED_TRACE(row);
                const std::string file = (m_dir / "tones.wav").string();
                WriteTones(file, width.Format, rate, channels, static_cast<sf_count_t>(TABLE_SECONDS * rate));
                ExpectPlayed(file, profile);
            }
        }
    }
}

// Files that end before the effects chip's limiters give out their first frame: the data then
// sounds on the wire only after the file, and the check must still find where it starts. At the
// device's rate and at one the driver converts (whose silence after the file it converts too).
TEST_P(WireTableTest, ShortFilesPlayWithAWireMatchOrAreRefusedInOneLine)
{
    const std::string profile = ProfilePath();
    for (const int rate : {44100, 48000}) {
        for (const int channels : {1, 2, 6, 8}) {
            for (const sf_count_t frames : {1, 10, 300, 700}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz " + std::to_string(channels) + " ch, " + std::to_string(frames) +
                             " frames");
                const std::string file = (m_dir / "short.wav").string();
                WriteTones(file, SF_FORMAT_PCM_16, rate, channels, frames);
                ExpectPlayed(file, profile);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RenderProfiles, WireTableTest, ::testing::ValuesIn(PROFILES), ProfileName);

}  // namespace
