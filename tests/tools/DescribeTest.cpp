/*
 * Exercises the `kvx describe` command in this process through kvx::RunKvx, with its output and
 * error streams captured as strings. Each test writes profiles, JSON that carries the descriptor
 * bytes as hex, into a directory of its own, or reads the shipped profiles from KVX_PROFILE_DIR.
 * It then checks the printed JSON and text against exact strings, golden files, or both forms
 * against each other. TextFacts does the cross-check: it splits the text into blocks, matches
 * every line against a rule, and looks up each fact in the parsed JSON. Failing runs must exit
 * nonzero, print nothing on stdout and print exactly one line on stderr.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nt/Clock.h"
#include "sim/Json.h"
#include "tools/Kvx.h"

namespace kvxtest {
namespace {

namespace fs = std::filesystem;

// Device descriptor of vendor 0x1234, product 0x5678, one configuration.
constexpr char DEVICE_DESCRIPTOR[] = "12 01 10 01 00 00 00 40 34 12 78 56 00 01 01 02 00 01";

// Reads the whole file without newline translation, so the comparison is byte for byte. A file
// that cannot be opened inserts nothing and reads as an empty string, so a missing golden file
// shows up as a mismatch.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one in-process run leaves: RunKvx's return value and everything written to each stream.
struct KvxRun {
    int Exit;
    std::string Out;
    std::string Err;
};

class DescribeTest : public ::testing::Test {
protected:
    // The directory name joins the process id and the test name, so two cases never share files.
    // Removing it first clears anything left by an earlier run that ended before TearDown.
    void SetUp() override
    {
        // The process id keeps runs of the suite side by side (other build trees) apart.
        m_dir = fs::temp_directory_path() /
                ("kvx-describe-" + std::to_string(::getpid()) + "-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Overwrites any file of that name and returns the full path, ready to pass to kvx as an
    // argument.
    std::string Write(const std::string& name, const std::string& text)
    {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // No child process is started: the command runs on string streams, so the exit code is
    // whatever RunKvx returns.
    static KvxRun Kvx(const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        const int exit = kvx::RunKvx(args, out, err);
        return {exit, out.str(), err.str()};
    }

private:
    fs::path m_dir;
};

// The configuration descriptors follow the device descriptor after one space, in a single hex
// string. `strings` is spliced between braces, so the default gives an empty "strings" object.
std::string Profile(const std::string& configuration, const std::string& strings = "")
{
    return std::string("{\"descriptorsHex\": \"") + DEVICE_DESCRIPTOR + " " + configuration +
           "\", \"speed\": \"full\", \"strings\": {" + strings + "}}";
}

// One vendor-specific interface and nothing else.
constexpr char NO_AUDIO_CONTROL[] = "09 02 12 00 01 01 00 80 32  09 04 00 00 00 ff 00 00 00";
// An AudioControl interface (UAC1) with its header only.
constexpr char AUDIO_CONTROL_ONLY[] = "09 02 1b 00 01 01 00 80 32  09 04 00 00 00 01 01 00 00  09 24 01 00 01 09 00 00 00";

// The exact JSON that describe prints for a device that did not start and has no endpoints or
// entities. 4660 and 22136 are 0x1234 and 0x5678 in decimal. `function` is inserted raw, so
// callers pass "null" or an already quoted name.
std::string Expected(const std::string& function, const std::string& status, const std::string& statusName,
                     const std::string& reason)
{
    return "{\n"
           "  \"device\": {\n"
           "    \"vendorId\": 4660,\n"
           "    \"productId\": 22136,\n"
           "    \"function\": " + function + ",\n"
           "    \"started\": false,\n"
           "    \"status\": \"" + status + "\",\n"
           "    \"statusName\": \"" + statusName + "\",\n"
           "    \"reason\": \"" + reason + "\",\n"
           "    \"manufacturer\": null,\n"
           "    \"product\": null,\n"
           "    \"speed\": \"full\"\n"
           "  },\n"
           "  \"endpoints\": [],\n"
           "  \"entities\": []\n"
           "}\n";
}

// Exit code 0 is expected even though the device fails to start: describe reports the failed start
// as a fact about the device, not as a failure of the command.
TEST_F(DescribeTest, FailedStartsAreDescribedWithTheirFunctionAndStatus)
{
    struct Case {
        const char* Name;
        std::string Profile;
        std::string Json;
        std::string Text;
    };
    // Each case carries the exact JSON and text expected from the same profile.
    const Case cases[] = {
        // No AudioControl interface: no function is created and the start fails.
        {"no-audio-control", Profile(NO_AUDIO_CONTROL),
         Expected("null", "0xC0000001", "STATUS_UNSUCCESSFUL", "the driver printed no reason; its start failed with STATUS_UNSUCCESSFUL (0xC0000001)"),
         "Device 1234:5678: no function, not started: STATUS_UNSUCCESSFUL (0xC0000001)\n"
         "  reason: the driver printed no reason; its start failed with STATUS_UNSUCCESSFUL (0xC0000001)\n"
         "  no manufacturer string, no product string, full speed\n"},
        // A UAC1 device without chip strings that is not one of the two known devices: the
        // function exists but its configuration fails with the second string request's status,
        // and the driver says why.
        {"no-chip-string", Profile(AUDIO_CONTROL_ONLY),
         Expected("\"Uac1Function\"", "0xC0000001", "STATUS_UNSUCCESSFUL",
                  "UAC1: no chip string at string descriptor 0x50 or 0x32: this driver starts only devices of its chip family"),
         "Device 1234:5678: Uac1Function, not started: STATUS_UNSUCCESSFUL (0xC0000001)\n"
         "  reason: UAC1: no chip string at string descriptor 0x50 or 0x32: this driver starts only devices of its chip "
         "family\n"
         "  no manufacturer string, no product string, full speed\n"},
    };
    // Each case writes its profile under its own file name, and SCOPED_TRACE labels any failure
    // with that name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Write(std::string(c.Name) + ".json", c.Profile);
        const KvxRun json = Kvx({"describe", path});
        EXPECT_EQ(json.Exit, 0);
        EXPECT_EQ(json.Out, c.Json);
        EXPECT_EQ(json.Err, "");
        // Only stdout is compared for the text form; stderr is checked once, for the JSON run.
        const KvxRun text = Kvx({"describe", path, "--text"});
        EXPECT_EQ(text.Exit, 0);
        EXPECT_EQ(text.Out, c.Text);
    }
}

// The 2.0 headset without its answers to the vendor jack list: the start fails and the driver
// says which terminal did not answer.
TEST_F(DescribeTest, AHeadsetThatDoesNotAnswerItsJackListSaysSo)
{
    // The reply list is emptied so the driver's requests go unanswered. The replacement runs from
    // the key through the first ']' after it, so it assumes the requests array holds no inner
    // array.
    std::string profile = ReadFile(std::string(KVX_PROFILE_DIR) + "/uac2-headset.json");
    const size_t at = profile.find("\"requests\"");
    ASSERT_NE(at, std::string::npos);
    // The length find(']') + 1 - at covers the closing bracket, so the text that replaces it is a
    // complete key and value.
    profile.replace(at, profile.find(']', at) + 1 - at, "\"requests\": []");
    const KvxRun text = Kvx({"describe", Write("no-jack-list.json", profile), "--text"});
    EXPECT_EQ(text.Exit, 0);
    // rfind with position 0 can only match at the start, so this checks that the output begins
    // with these two lines and leaves the rest of it unchecked.
    EXPECT_EQ(text.Out.rfind("Device 1234:5721: Uac2Function, not started: STATUS_UNSUCCESSFUL (0xC0000001)\n"
                             "  reason: UAC2: terminal 3 has a readable Connectors control but does not answer the vendor "
                             "jack list (0xC0000001)\n",
                             0),
              0u)
        << text.Out;
}

// The shipped profiles start and print exactly their golden JSON and text.
TEST_F(DescribeTest, ShippedProfilesPrintTheirGoldenDescriptions)
{
    // Fifteen shipped profiles, each with a golden NAME.json and NAME.txt in KVX_GOLDEN_DIR.
    for (const char* name : {"uac1-headset", "uac1-speaker-selector", "uac1-microphone", "uac1-asio-headset",
                             "uac2-headset", "uac2-headset-fs", "uac2-clock-selector", "uac2-asio-headphones",
                             "uac2-asio-quirk", "uac2-asio-raw", "v3-sound-card", "v3-jack-headset", "v4-headset",
                             "v5-headset", "v6-effects-headset"}) {
        // SCOPED_TRACE names the profile in any failure from this pass of the loop.
        SCOPED_TRACE(name);
        const std::string profile = std::string(KVX_PROFILE_DIR) + "/" + name + ".json";
        const std::string golden = std::string(KVX_GOLDEN_DIR) + "/" + name;
        // Describe runs on virtual time whatever the machine was on: a busy machine cannot time
        // out the driver's control requests.
        platform::SetRealTime(true);
        // The clock is switched to real time before each run, so the check that follows shows that
        // describe itself puts the machine on virtual time.
        const KvxRun json = Kvx({"describe", profile});
        // The flag is still cleared after RunKvx returns: describe leaves the machine on virtual
        // time.
        EXPECT_FALSE(platform::IsRealTime());
        EXPECT_EQ(json.Exit, 0);
        EXPECT_EQ(json.Err, "");
        EXPECT_EQ(json.Out, ReadFile(golden + ".json"));
        // --text comes before the profile here and after it elsewhere, so both argument orders are
        // covered.
        const KvxRun text = Kvx({"describe", "--text", profile});
        EXPECT_EQ(text.Exit, 0);
        EXPECT_EQ(text.Out, ReadFile(golden + ".txt"));
    }
    // No profile: the built-in headset that play and record use.
    EXPECT_EQ(Kvx({"describe", "--text"}).Out, ReadFile(std::string(KVX_GOLDEN_DIR) + "/uac1-headset.txt"));
}

// The text form read back: its blocks (the device, each endpoint, what play and record take, each
// entity, the V3 chip) and, in each, every line by the facts it states. Each fact is looked up in
// the JSON object it belongs to; a line no rule knows fails, so no printed fact goes unchecked.
class TextFacts {
public:
    // Holds only a reference: the parsed root must outlive the checker. The test builds both in
    // one statement.
    explicit TextFacts(const sim::json::Value& root) : m_root(root) {}

    // Lines go into blocks split at each empty line. For example, "A\nB\n\nC\n" gives {A, B} and
    // {C}. getline yields no line after the final newline, so a trailing newline adds no block.
    void Check(const std::string& text)
    {
        std::vector<std::vector<std::string>> blocks(1);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) {
                blocks.emplace_back();
            } else {
                blocks.back().push_back(line);
            }
        }
        for (const std::vector<std::string>& block : blocks) {
            // Two empty lines in a row, or text that opens with one, make an empty block. The
            // ASSERT ends Check there.
            ASSERT_FALSE(block.empty());
            SCOPED_TRACE(block[0]);
            std::smatch m;
            // Groups: 1 and 2 are vendor and product in hex, 3 the function, 4 the status of a
            // started device, 5 and 6 the name and code of a failed start. "Device 1234:5678: no
            // function, not started: STATUS_UNSUCCESSFUL (0xC0000001)" leaves 4 unmatched and sets
            // 5 and 6.
            if (std::regex_match(block[0], m,
                                 std::regex(R"(Device ([0-9a-f]{4}):([0-9a-f]{4}): (.+?), )"
                                            R"((?:started \(status (0x[0-9A-F]{8})\)|not started: (\S+) \((0x[0-9A-F]{8})\)))"))) {
                Device(m, block);
            } else if (std::regex_match(
                           block[0], m,
                           std::regex(R"((\S+): (capture|playback) endpoint, (.+), (present|absent), interface (\d+))"))) {
                Endpoint(m, block);
            } else if (block[0].rfind("kvx play takes ", 0) == 0) {
                // Lines starts this block at 0, so the head line is checked by the block's own
                // rules.
                Takes(block);
            } else if (std::regex_match(
                           block[0], m, std::regex(R"(Entity (\d+) \((.+)\) of USB unit (\d+)(?:, from entit(?:y|ies) (.+))?)"))) {
                Entity(m, block);
            } else if (std::regex_match(block[0], m, std::regex(R"(V3 chip: jack polling (on|off))"))) {
                V3(m, block);
            } else {
                // An unknown block fails the case; the remaining blocks are still checked.
                ADD_FAILURE() << "a block the JSON check does not know";
            }
        }
    }

private:
    using Value = sim::json::Value;
    using Rule = std::pair<std::regex, std::function<void(const std::smatch&)>>;

    // A missing key adds a failure and returns a shared Null value, so callers continue. Lookups
    // into that value fail in turn, each naming its key.
    static const Value& At(const Value& object, const std::string& key)
    {
        static const Value NONE;
        const Value* value = object.Find(key);
        if (value == nullptr) ADD_FAILURE() << "no \"" << key << "\" in the JSON";
        return value != nullptr ? *value : NONE;
    }
    static void Is(const Value& object, const std::string& key, const std::string& text)
    {
        const Value& v = At(object, key);
        EXPECT_EQ(v.Kind, Value::Type::String) << key;
        EXPECT_EQ(v.String, text) << key;
    }
    // The value must be a JSON number held as an integer; a fractional number fails even when
    // IntegerValue happens to match.
    static void Is(const Value& object, const std::string& key, int64_t number)
    {
        const Value& v = At(object, key);
        EXPECT_TRUE(v.Kind == Value::Type::Number && v.Integer) << key;
        EXPECT_EQ(v.IntegerValue, number) << key;
    }
    static void Is(const Value& object, const std::string& key, bool flag)
    {
        const Value& v = At(object, key);
        EXPECT_EQ(v.Kind, Value::Type::Bool) << key;
        EXPECT_EQ(v.Bool, flag) << key;
    }
    // A literal would take the bool overload.
    static void Is(const Value& object, const std::string& key, const char* text) = delete;
    static void IsNull(const Value& object, const std::string& key)
    {
        EXPECT_EQ(At(object, key).Kind, Value::Type::Null) << key;
    }
    // stoll throws on text that is not a number. The regexes capture hex digits without "0x", so
    // base 16 reads them directly: Number("603F", 16) is 24639.
    static int64_t Number(const std::string& text, int base = 10) { return std::stoll(text, nullptr, base); }
    // "1, 2, 3" against a JSON array of numbers or strings.
    static void List(const Value& object, const std::string& key, const std::string& items)
    {
        std::string joined;
        for (const Value& v : At(object, key).Array) {
            joined += (joined.empty() ? "" : ", ") +
                      (v.Kind == Value::Type::String ? v.String : std::to_string(v.IntegerValue));
        }
        EXPECT_EQ(joined, items) << key;
    }
    // A level in dB as printed (two decimals) against the JSON's 1/65536 dB.
    static void Db(const Value& object, const std::string& key, const std::string& db)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(At(object, key).IntegerValue) / 65536.0);
        EXPECT_EQ(text, db) << key;
    }
    // The element of `array` whose `key` is `value`.
    static const Value& Element(const Value& array, const std::string& key, const std::string& value)
    {
        static const Value NONE;
        for (const Value& v : array.Array) {
            const Value* k = v.Find(key);
            if (k != nullptr && (k->String == value || (k->Integer && std::to_string(k->IntegerValue) == value))) return v;
        }
        ADD_FAILURE() << "no element with \"" << key << "\" " << value << " in the JSON";
        return NONE;
    }

    // Each line from `first` onward must fully match one of the rules. The first match in order
    // wins, and `m` keeps its groups because find_if stops at that rule.
    static void Lines(const std::vector<std::string>& block, size_t first, const std::vector<Rule>& rules)
    {
        for (size_t i = first; i < block.size(); ++i) {
            std::smatch m;
            const auto rule = std::find_if(rules.begin(), rules.end(),
                                           [&](const Rule& r) { return std::regex_match(block[i], m, r.first); });
            if (rule == rules.end()) {
                ADD_FAILURE() << "a line the JSON check does not know: " << block[i];
                continue;
            }
            // Failures raised inside the rule name the line that triggered them.
            SCOPED_TRACE(block[i]);
            rule->second(m);
        }
    }

    // Every fact on the header line and on each following line is looked up under "device".
    void Device(const std::smatch& head, const std::vector<std::string>& block)
    {
        const Value& device = At(m_root, "device");
        Is(device, "vendorId", Number(head[1], 16));
        Is(device, "productId", Number(head[2], 16));
        if (head[3] == "no function") {
            IsNull(device, "function");
        } else {
            Is(device, "function", std::string(head[3]));
        }
        // "started" is true exactly when group 4 matched, which only the "started (status ...)"
        // form sets.
        Is(device, "started", head[4].matched);
        // The status code comes from group 4 for a started device and from group 6 otherwise. Only
        // the failed form prints a status name.
        Is(device, "status", std::string(head[4].matched ? head[4] : head[6]));
        if (head[5].matched) Is(device, "statusName", std::string(head[5]));
        // The rule lambdas capture `device` by reference. This holds because Lines calls them
        // before Device returns.
        Lines(block, 1,
              {{std::regex(R"(  reason: (.*))"), [&](const std::smatch& m) { Is(device, "reason", std::string(m[1])); }},
               {std::regex(R"re(  (?:no manufacturer string|manufacturer "(.*)"), )re"
                           R"re((?:no product string|product "(.*)"), (full|high) speed)re"),
                [&](const std::smatch& m) {
                    // Group 1 holds the manufacturer and group 2 the product. Each is either a
                    // quoted string or a "no ... string" form that must be null in the JSON.
                    for (const auto& [key, at] : {std::pair{"manufacturer", 1}, std::pair{"product", 2}}) {
                        if (m[at].matched) {
                            Is(device, key, std::string(m[at]));
                        } else {
                            IsNull(device, key);
                        }
                    }
                    Is(device, "speed", std::string(m[3]));
                }}});
    }

    // Formats printed under Format, Channels and Rates lines stay pending in lastFormats. A "not
    // offered by its pin" line marks them offered false. The next Format line or the end of the
    // block marks them offered true.
    void Endpoint(const std::smatch& head, const std::vector<std::string>& block)
    {
        const Value& e = Element(At(m_root, "endpoints"), "name", head[1]);
        Is(e, "capture", head[2] == "capture");
        Is(e, "kindName", std::string(head[3]));
        Is(e, "present", head[4] == "present");
        Is(e, "interface", Number(head[5]));
        // The current alternate setting, kept as text. Every later Rates line compares it with the
        // records' alternateSetting.
        std::string alternate;
        std::vector<const Value*> lastFormats;  // the records of the last Rates line
        std::string format[5];                  // subformat, bits, valid bits, channels, channel mask
        Lines(block, 1,
              {{std::regex(R"(  capabilities: mask 0x([0-9A-F]+), value (\d+), flags 0x([0-9A-F]+): )"
                           R"((?:not an ASIO endpoint|ASIO endpoint: (capture|playback), (?:no PCM format|(\d+) channels? at (.+) Hz)))"),
                [&](const std::smatch& m) {
                    const Value& c = At(e, "capabilities");
                    Is(c, "controlMask", Number(m[1], 16));
                    Is(c, "value", Number(m[2]));
                    Is(c, "flags", Number(m[3], 16));
                    if (!m[4].matched) {
                        IsNull(c, "asio");
                        return;
                    }
                    const Value& asio = At(c, "asio");
                    Is(asio, "direction", std::string(m[4]));
                    Is(asio, "channels", m[5].matched ? Number(m[5]) : 0);
                    List(asio, "rates", m[6]);
                }},
               {std::regex(R"(  processing nodes: (\d+)(?: \((.+)\))?)"),
                [&](const std::smatch& m) {
                    Is(e, "processingNodes", Number(m[1]));
                    List(e, "nodes", m[2]);
                }},
               {std::regex(R"(  alternate setting (\d+)((?:; .+)*))"),
                [&](const std::smatch& m) {
                    alternate = m[1];
                    const std::string endpoints = m[2];
                    const std::regex one(R"(; endpoint 0x([0-9A-F]{2}) (IN|OUT), ([a-z ]+), every ([0-9.]+) ms)");
                    size_t seen = 0;
                    for (auto it = std::sregex_iterator(endpoints.begin(), endpoints.end(), one);
                         it != std::sregex_iterator(); ++it, ++seen) {
                        const std::smatch& u = *it;
                        const Value* found = nullptr;
                        for (const Value& v : At(e, "usbEndpoints").Array) {
                            const Value* a = v.Find("alternateSetting");
                            const Value* address = v.Find("address");
                            if (a != nullptr && address != nullptr && std::to_string(a->IntegerValue) == alternate &&
                                address->IntegerValue == Number(u[1], 16)) {
                                found = &v;
                            }
                        }
                        if (found == nullptr) {
                            ADD_FAILURE() << "no USB endpoint " << u[0] << " in the JSON";
                            continue;
                        }
                        Is(*found, "direction", u[2] == "IN" ? std::string("in") : std::string("out"));
                        Is(*found, "feedback", u[3] == "feedback");
                        // The sync mode is compared only for data endpoints. A feedback endpoint
                        // prints "feedback" in its place.
                        if (u[3] != "feedback") Is(*found, "sync", std::string(u[3]));
                        EXPECT_DOUBLE_EQ(At(*found, "intervalMs").Number, std::stod(u[4]));
                    }
                    // Removing every item that fits the pattern must leave nothing, so any stray
                    // text between items fails.
                    EXPECT_EQ(std::regex_replace(endpoints, one, ""), "");  // nothing else on the line
                }},
               {std::regex(R"(    Format: (\S+) (\d+)-bit \((\d+) valid\))"),
                [&](const std::smatch& m) {
                    // A new Format line closes the previous group: formats that no "not offered"
                    // line followed were offered.
                    for (const Value* f : lastFormats) Is(*f, "offered", true);
                    lastFormats.clear();
                    format[0] = m[1], format[1] = m[2], format[2] = m[3];
                }},
               {std::regex(R"(    Channels: (\d+) \(mask 0x([0-9A-F]+)\))"),
                [&](const std::smatch& m) {
                    format[3] = m[1];
                    // The mask is converted from hex to a decimal string, because the JSON record
                    // holds it as an integer: mask 0x3 becomes "3".
                    format[4] = std::to_string(Number(m[2], 16));
                }},
               {std::regex(R"(    Rates: (.+))"),
                [&](const std::smatch& m) {
                    // Commas become spaces, so "44100, 48000" reads as two tokens. Each rate must
                    // match one record on all seven fields, compared as a string or as a decimal
                    // integer.
                    std::istringstream rates(std::regex_replace(std::string(m[1]), std::regex(","), " "));
                    for (std::string rate; rates >> rate;) {
                        const Value* match = nullptr;
                        for (const Value& f : At(e, "formats").Array) {
                            const Value* values[] = {f.Find("subFormat"), f.Find("bitsPerSample"),
                                                     f.Find("validBitsPerSample"), f.Find("channels"),
                                                     f.Find("channelMask"), f.Find("alternateSetting"),
                                                     f.Find("samplesPerSec")};
                            const std::string wanted[] = {format[0], format[1], format[2], format[3],
                                                          format[4], alternate, rate};
                            bool same = true;
                            for (size_t k = 0; k < std::size(values); ++k) {
                                same = same && values[k] != nullptr &&
                                       (values[k]->String == wanted[k] || std::to_string(values[k]->IntegerValue) == wanted[k]);
                            }
                            // If several records match, the last one is taken.
                            if (same) match = &f;
                        }
                        if (match == nullptr) {
                            ADD_FAILURE() << "no format " << format[0] << " " << format[3] << " ch at " << rate
                                          << " Hz in alternate setting " << alternate << " in the JSON";
                        } else {
                            lastFormats.push_back(match);
                        }
                    }
                }},
               {std::regex(R"(    not offered by its pin: .*)"),
                [&](const std::smatch&) {
                    // This line must follow a Rates line; it marks that line's formats as not
                    // offered and empties the pending list.
                    EXPECT_FALSE(lastFormats.empty());
                    for (const Value* f : lastFormats) Is(*f, "offered", false);
                    lastFormats.clear();
                }}});
        // Formats still pending when the block ends were offered.
        for (const Value* f : lastFormats) Is(*f, "offered", true);
    }

    void Takes(const std::vector<std::string>& block)
    {
        // The play line names only the endpoint. "nothing: ..." leaves group 1 unmatched, which
        // requires null.
        Lines(block, 0,
              {{std::regex(R"(kvx play takes (?:nothing: .*|(\S+): .*))"),
                [&](const std::smatch& m) {
                    if (m[1].matched) {
                        Is(m_root, "play", std::string(m[1]));
                    } else {
                        IsNull(m_root, "play");
                    }
                }},
               {std::regex(R"(kvx record takes (?:nothing: .*|(\S+): (\d+) Hz (\d+)-bit (\d+) ch .*))"),
                [&](const std::smatch& m) {
                    if (!m[1].matched) {
                        IsNull(m_root, "record");
                        return;
                    }
                    const Value& record = At(m_root, "record");
                    Is(record, "endpoint", std::string(m[1]));
                    Is(record, "samplesPerSec", Number(m[2]));
                    Is(record, "validBitsPerSample", Number(m[3]));
                    Is(record, "channels", Number(m[4]));
                }}});
    }

    void Entity(const std::smatch& head, const std::vector<std::string>& block)
    {
        // Sources come from the header. Without a "from" clause the group converts to "", so the
        // entity's sources array must be empty.
        const Value& e = Element(At(m_root, "entities"), "id", head[1]);
        Is(e, "typeName", std::string(head[2]));
        Is(e, "unitId", Number(head[3]));
        List(e, "sources", head[4]);
        // A control by name and channel.
        auto control = [&](const std::smatch& m) -> const Value& {
            static const Value NONE;
            for (const Value& c : At(e, "controls").Array) {
                const Value* name = c.Find("name");
                const Value* channel = c.Find("channel");
                if (name != nullptr && channel != nullptr && name->String == m[1] && channel->IntegerValue == Number(m[2])) {
                    return c;
                }
            }
            ADD_FAILURE() << "no control " << m[1] << " ch" << m[2] << " in the JSON";
            return NONE;
        };
        Lines(block, 1,
              {{std::regex(R"(  node \{(.+)\}(?: \((.+)\))?, enable (\d+), parameters \[(.*)\])"),
                [&](const std::smatch& m) {
                    // Group 2, the effect name in parentheses, is optional; without it "effect"
                    // must be null.
                    Is(e, "nodeGuid", std::string(m[1]));
                    if (m[2].matched) {
                        Is(e, "effect", std::string(m[2]));
                    } else {
                        IsNull(e, "effect");
                    }
                    Is(e, "enable", Number(m[3]));
                    List(e, "parameters", m[4]);
                }},
               {std::regex(R"(  rates: (.+))"), [&](const std::smatch& m) { List(e, "rates", m[1]); }},
               {std::regex(R"(  selected: input (\d+) of (\d+)(?: \(entity (\d+)\))?)"),
                [&](const std::smatch& m) {
                    Is(e, "selected", Number(m[1]));
                    // Only the count of inputs is compared with the sources array; the selected
                    // input is compared as a number.
                    EXPECT_EQ(At(e, "sources").Array.size(), static_cast<size_t>(Number(m[2])));
                }},
               {std::regex(R"(  jack (\d+): (connected|not connected), channel mapping 0x([0-9A-F]+))"),
                [&](const std::smatch& m) {
                    const std::vector<Value>& jacks = At(e, "jacks").Array;
                    // The jack number indexes the jacks array directly. An index out of range ends
                    // this rule through the ASSERT, and the following lines are still checked.
                    ASSERT_LT(static_cast<size_t>(Number(m[1])), jacks.size());
                    const Value& jack = jacks[static_cast<size_t>(Number(m[1]))];
                    Is(jack, "connected", m[2] == "connected");
                    Is(jack, "channelMapping", Number(m[3], 16));
                }},
               {std::regex(R"(  kinds: (.+?)(?:; active (.+) \((\d+)\))?)"),
                [&](const std::smatch& m) {
                    const std::string items = m[1];
                    // Splits "a (1), b (2)" into names "a, b" and kinds "1, 2", which are compared
                    // with the two arrays. An "; active b (2)" suffix is read by the outer pattern
                    // into groups 2 and 3.
                    const std::regex item(R"((?:^|, )([^,]+) \((\d+)\))");
                    std::string names, kinds;
                    for (auto it = std::sregex_iterator(items.begin(), items.end(), item); it != std::sregex_iterator(); ++it) {
                        names += (names.empty() ? "" : ", ") + (*it)[1].str();
                        kinds += (kinds.empty() ? "" : ", ") + (*it)[2].str();
                    }
                    List(e, "kindNames", names);
                    List(e, "kinds", kinds);
                    if (m[2].matched) {
                        Is(e, "activeKindName", std::string(m[2]));
                        Is(e, "activeKind", Number(m[3]));
                    }
                }},
               {std::regex(R"(  (\w+) ch(\d+): (?:(on|off), )?switch 0\.\.1)"),
                [&](const std::smatch& m) {
                    const Value& c = control(m);
                    // int64_t{...} picks the number overload: a bare 0 or 1 converts equally well
                    // to bool and to int64_t, and 0 converts to the deleted pointer overload too.
                    Is(c, "minimum", int64_t{0});
                    Is(c, "maximum", int64_t{1});
                    if (m[3].matched) {
                        // "on" is stored as 1 and "off" as 0. A switch printed without a state
                        // must have a null current value.
                        Is(c, "current", int64_t{m[3] == "on" ? 1 : 0});
                    } else {
                        IsNull(c, "current");
                    }
                }},
               {std::regex(R"(  (\w+) ch(\d+): (?:(-?[0-9.]+)dB in )?range (-?[0-9.]+)dB \.\. (-?[0-9.]+)dB, step (-?[0-9.]+)dB)"),
                [&](const std::smatch& m) {
                    // Minimum, maximum and step are always printed. The current level is printed
                    // only when the JSON has one.
                    const Value& c = control(m);
                    if (m[3].matched) {
                        Db(c, "current", m[3]);
                    } else {
                        IsNull(c, "current");
                    }
                    Db(c, "minimum", m[4]);
                    Db(c, "maximum", m[5]);
                    Db(c, "step", m[6]);
                }}});
    }

    // Read only when the text prints a "V3 chip" block; the JSON must then carry a "v3" object.
    void V3(const std::smatch& head, const std::vector<std::string>& block)
    {
        const Value& v3 = At(m_root, "v3");
        Is(v3, "jackPolling", head[1] == "on");
        Lines(block, 1,
              {{std::regex(R"(  switches:((?: \w+=\d+)*))"),
                [&](const std::smatch& m) {
                    std::istringstream pairs(m[1]);
                    for (std::string pair; pairs >> pair;) {
                        // Each "name=value" token is checked as key `name` in the switches object,
                        // with `value` as its integer.
                        Is(At(v3, "switches"), pair.substr(0, pair.find('=')), Number(pair.substr(pair.find('=') + 1)));
                    }
                }},
               {std::regex(R"(  registers:((?: \d+=0x[0-9A-F]{4}/\d+)*))"),
                [&](const std::smatch& m) {
                    const std::string text = m[1];
                    const std::regex one(R"( (\d+)=0x([0-9A-F]{4})/(\d+))");
                    const std::vector<Value>& registers = At(v3, "registers").Array;
                    for (auto it = std::sregex_iterator(text.begin(), text.end(), one); it != std::sregex_iterator(); ++it) {
                        // The register index is decimal and indexes the JSON array. The value is
                        // four hex digits and the flags are decimal.
                        const size_t index = static_cast<size_t>(Number((*it)[1]));
                        ASSERT_LT(index, registers.size());
                        Is(registers[index], "value", Number((*it)[2], 16));
                        Is(registers[index], "flags", Number((*it)[3]));
                    }
                }}});
    }

    // Refers to the root parsed by the caller; TextFacts keeps no copy.
    const sim::json::Value& m_root;
};

// Whatever the text prints, the JSON carries too, with the codes that both print (endpoint and
// output kinds, entity types, effect nodes, the ASIO mark) named alike: every shipped profile, a
// device without function or strings, and ASIO headphones whose 128-channel formats their pin
// does not offer (nor, then, the ASIO interface).
TEST_F(DescribeTest, TheJsonCarriesEveryFactTheTextPrints)
{
    // Line is empty for the shipped profiles. find("") returns 0, so those cases check only the
    // facts.
    struct Case {
        std::string Name;
        std::string Path;
        std::string Line;  // a line the text must hold, where the case is about it
    };
    std::vector<Case> cases;
    // Every .json file in the profile directory takes part. Sorting by name keeps the order the
    // same between runs.
    for (const fs::directory_entry& entry : fs::directory_iterator(KVX_PROFILE_DIR)) {
        if (entry.path().extension() == ".json") cases.push_back({entry.path().filename().string(), entry.path().string(), ""});
    }
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.Name < b.Name; });
    // Fifteen files at least, as many as the golden test names, so an empty or wrong directory
    // fails here.
    ASSERT_GE(cases.size(), 15u);
    cases.push_back({"no function", Write("none.json", Profile(NO_AUDIO_CONTROL)),
                     "  no manufacturer string, no product string, full speed\n"});
    std::string headphones = ReadFile(std::string(KVX_PROFILE_DIR) + "/uac2-asio-headphones.json");
    // The exact text is replaced once. The ASSERT fails if the shipped profile no longer contains
    // it.
    const std::string twoChannels = "00 00 00 02 03 00 00 00 00 06 24 02 01 02 10 07 05 01 05 34 00";
    const size_t at = headphones.find(twoChannels);
    ASSERT_NE(at, std::string::npos);
    headphones.replace(at, twoChannels.size(), "00 00 00 80 00 00 00 00 00 06 24 02 01 02 10 07 05 01 05 00 0c");
    // The expected capabilities line shows the ASIO interface still at 2 channels after the
    // 128-channel formats are added.
    cases.push_back({"128 channels not offered", Write("c128.json", headphones),
                     "  capabilities: mask 0x603F, value 0, flags 0x3: ASIO endpoint: playback, 2 channels at 44100, "
                     "48000, 96000 Hz\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const KvxRun json = Kvx({"describe", c.Path});
        const KvxRun text = Kvx({"describe", c.Path, "--text"});
        // ASSERT ends the case, since a failed run has no output worth parsing.
        ASSERT_EQ(json.Exit, 0);
        ASSERT_EQ(text.Exit, 0);
        EXPECT_NE(text.Out.find(c.Line), std::string::npos) << text.Out;
        std::string error;
        // A parse failure fills `error`, which the ASSERT prints.
        const std::optional<sim::json::Value> root = sim::json::Parse(json.Out, &error);
        ASSERT_TRUE(root.has_value()) << error;
        // The checker is a temporary that lives to the end of this statement, while `root` lives
        // to the end of the loop body.
        TextFacts(*root).Check(text.Out);
    }
}

// Selector positions and jack states come from the device, not from defaults: a selector answering
// input 2 and an output jack the device reports unplugged are described so.
TEST_F(DescribeTest, SelectorPositionsAndJackStatesFollowTheDevice)
{
    // From must occur in the shipped profile; only its first occurrence becomes To.
    struct Case {
        const char* Name;
        const char* Profile;
        std::string From;  // replaced in the shipped profile
        std::string To;
        std::string Text;  // one entity's block in the text
        std::string Json;  // part of that entity in the JSON
    };
    // Each case changes one reply in a shipped profile and expects the change to show in both
    // forms.
    const Case cases[] = {
        {"selector at input 2", "uac1-speaker-selector",
         "\"unit\": 3,\n      \"selector\": 0,\n      \"channel\": 0,\n      \"cur\": 1,",
         "\"unit\": 3,\n      \"selector\": 0,\n      \"channel\": 0,\n      \"cur\": 2,",
         "Entity 2 (selector) of USB unit 3, from entities 0, 1\n  selected: input 2 of 2 (entity 1)\n",
         "\"sources\": [0, 1],\n      \"controls\": [],\n      \"selected\": 2\n"},
        {"output jack unplugged", "uac1-headset", "\"reply\": \"00 03 00 00 00 00\"", "\"reply\": \"00 00 00 00 00 00\"",
         "Entity 7 (output terminal) of USB unit 6, from entity 5\n  jack 0: not connected, channel mapping 0x3\n",
         "\"jacks\": [\n        {\n          \"channelMapping\": 3,\n          \"connected\": false\n        }\n      ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string profile = ReadFile(std::string(KVX_PROFILE_DIR) + "/" + c.Profile + ".json");
        const size_t at = profile.find(c.From);
        ASSERT_NE(at, std::string::npos);
        // Only the first occurrence changes, which the From texts rely on to pick the right entry.
        profile.replace(at, c.From.size(), c.To);
        const std::string path = Write(std::string(c.Profile) + ".json", profile);
        // The text must contain the entity's whole block, from its header through the state line.
        const KvxRun text = Kvx({"describe", path, "--text"});
        EXPECT_EQ(text.Exit, 0);
        EXPECT_NE(text.Out.find(c.Text), std::string::npos) << text.Out;
        const KvxRun json = Kvx({"describe", path});
        EXPECT_EQ(json.Exit, 0);
        // The JSON only needs to contain a fragment, including its indentation.
        EXPECT_NE(json.Out.find(c.Json), std::string::npos) << json.Out;
    }
}

TEST_F(DescribeTest, UnreadableProfilesAndBadArgumentsFailWithOneLine)
{
    // A valid profile, so the argument cases fail on their arguments and not on the file.
    const std::string good = Write("good.json", Profile(NO_AUDIO_CONTROL));
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::string Needle;  // part of the one line on stderr
    };
    // The missing file is looked for in the temp directory itself, outside the test's own
    // directory.
    const Case cases[] = {
        {"missing file", {"describe", (fs::temp_directory_path() / "kvx-no-such-profile.json").string()},
         "kvx-no-such-profile.json"},
        {"bad JSON", {"describe", Write("bad.json", "{\"descriptorsHex\": ")}, "bad.json"},
        {"bad hex", {"describe", Write("hex.json", "{\"descriptorsHex\": \"12 0g\"}")}, "hex.json"},
        {"wrong type", {"describe", Write("type.json", "{\"descriptorsHex\": 18}")}, "type.json"},
        {"missing descriptor file", {"describe", Write("bin.json", "{\"descriptors\": \"absent.bin\"}")}, "bin.json"},
        {"two profiles", {"describe", good, good}, "usage: kvx describe [PROFILE] [--text]"},
        {"unknown option", {"describe", good, "--json"}, "--json"},
        {"no command", {}, "usage:"},
        {"unknown command", {"explain", good}, "explain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const KvxRun run = Kvx(c.Args);
        // Every case must exit nonzero and leave stdout empty.
        EXPECT_NE(run.Exit, 0);
        EXPECT_EQ(run.Out, "");
        ASSERT_FALSE(run.Err.empty());
        // The only newline is the final character, so stderr holds exactly one line, and that line
        // ends with a newline.
        EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << run.Err;
        // The line must name the file or the argument at fault, or show the usage.
        EXPECT_NE(run.Err.find(c.Needle), std::string::npos) << run.Err;
    }
}

}  // namespace
}  // namespace kvxtest
