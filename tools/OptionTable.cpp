/*
 * Holds the table of every option the commands take: the commands each belongs to as a bit mask,
 * its kind, and its inclusive range. From that one table it derives the lookup a parser uses, the
 * refusal texts, number and --format parsing, and both help layouts. A command name becomes a bit
 * by its index in COMMAND_NAMES, and each option's Commands mask is tested against that bit. The
 * COMMAND_ constants and that array must therefore list the commands in the same order. Help text
 * lists options in table order.
 */
#include "tools/OptionTable.h"

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <vector>

#include "asio/AsioDevice.h"

namespace kvx {
namespace {

// Play and record share the streaming options, so one row with this mask serves both.
constexpr unsigned STREAM_COMMANDS = COMMAND_PLAY | COMMAND_RECORD;

// In the order --help lists them: what a command alone takes first.
const Option OPTIONS[] = {
    // Recordings from 10 ms (a few transfers) to an hour.
    {"--seconds", "N", COMMAND_RECORD, OptionKind::Number, 0.01, 3600, "required", "how long to record"},
    {"--format", "RATE:BITS:CHANNELS", COMMAND_RECORD, OptionKind::Format, 0, 0,
     "default: the endpoint's first format",
     "the recording's rate, bits and channels: a format the endpoint lists or one the driver converts to (with "
     "--asio, 16, 24 or 32 bits as the device's ASIO input takes them, else refused with the widths it takes)"},
    {"--device", "PROFILE", STREAM_COMMANDS, OptionKind::Profile, 0, 0,
     "default: the built-in UAC 1.0 headset, with --asio the built-in ASIO headset", "the simulated device"},
    {"--fast", "", STREAM_COMMANDS, OptionKind::Flag, 0, 0, nullptr, "run on virtual time, as fast as the machine goes"},
    {"--ppm", "N", STREAM_COMMANDS, OptionKind::Number, -10000, 10000, "default 0",
     "move the simulated device clock by N parts per million"},
    {"--latency-ms", "N", STREAM_COMMANDS, OptionKind::Whole, 1, 64, "default 1",
     "the bus delivers transfer completions every N ms, several together, as a busy host controller does. The "
     "driver keeps a ring of 3 transfers of 5 ms queued (15 ms; with --asio a few of 1 to 5 ms, by the buffer): a "
     "completion held back as long as the transfers queued behind its own runs the ring out, and the wire goes "
     "without packets. A play that a device on its own clock runs dry for (the UAC 2.0 ones), or an --asio play, "
     "then fails, naming the N its ring keeps up with (with --jitter-us, drawn per delivery, how late the run's "
     "latest completion came instead); a device that follows the pace of what arrives (the UAC 1.0 "
     "ones) fails a play only once its audio takes more than twice its length to deliver (with the cyclic buffer, "
     "and a second), and says how long it took. A record's input waits for its transfers: its audio comes late but "
     "whole, and only an --asio record past its time limit fails"},
    {"--jitter-us", "N", STREAM_COMMANDS, OptionKind::Whole, 0, 10000, "default 0",
     "each completion delivery up to N us later"},
    {"--selective-suspend", "", STREAM_COMMANDS, OptionKind::Flag, 0, 0, nullptr,
     "let the idle device sleep first; the stream's open wakes it (not with --asio)"},
    {"--asio", "", STREAM_COMMANDS, OptionKind::Flag, 0, 0, nullptr,
     "stream as an ASIO host through the private ASIO interface (default device: the built-in ASIO headset, looped "
     "from its output to its input)"},
    // No rate serves a buffer of 2^20 frames in 20 ms: the bound keeps the number sane until the
    // driver's enquiry at the rate says which it serves.
    {"--buffer", "FRAMES", STREAM_COMMANDS, OptionKind::Frames, 1, 1 << 20, "default: the driver's preferred size",
     "with --asio: the host's two buffers, FRAMES each"},
    {"--round-trip", "", COMMAND_PLAY, OptionKind::Flag, 0, 0, nullptr,
     "with --asio: first measure the round trip of an impulse, output to input"},
    {"--text", "", COMMAND_DESCRIBE, OptionKind::Flag, 0, 0, nullptr, "a text report instead of JSON"},
};

// --format's fields, in their order.
struct FormatField {
    // Printed in --format's range text and in the same order the text is parsed.
    const char* Name;
    // Low and High bound the field inclusively; a value outside them refuses the whole --format.
    unsigned Low;
    unsigned High;
};
// Parsed in this order, RATE:BITS:CHANNELS, which differs from the order in which the AudioFormat
// is built.
constexpr FormatField FORMAT_FIELDS[] = {{"RATE", 1, 768000}, {"BITS", 1, 32}, {"CHANNELS", 1, 32}};

// Index i gives bit 1 << i: describe 1, play 2, record 4.
constexpr const char* COMMAND_NAMES[] = {"describe", "play", "record"};

// The help's layout: the option in a column of its own, the text after it wrapped to the width.
constexpr size_t HELP_COLUMN = 23;
// Lines wrap before passing this width, except where a single word is longer than the room left.
constexpr size_t HELP_WIDTH = 112;

// Returns 0 for an unknown name, which matches no option's mask. FindOption then returns null and
// CommandOptionsHelp lists nothing.
unsigned CommandBit(const std::string& command)
{
    for (size_t i = 0; i < std::size(COMMAND_NAMES); ++i) {
        if (command == COMMAND_NAMES[i]) return 1u << i;
    }
    return 0;
}

// "play", "play and record", "describe, play and record".
std::string CommandList(unsigned commands, const char* prefix)
{
    // Names are collected in COMMAND_NAMES order, whatever order the mask bits were set in.
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(COMMAND_NAMES); ++i) {
        if ((commands & (1u << i)) != 0) names.push_back(prefix + std::string(COMMAND_NAMES[i]));
    }
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        // For mask 6 this gives "play and record"; for 7, "describe, play and record"; a single
        // name stands alone.
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return list;
}

std::string Number(double value)
{
    // Ten significant digits keep whole bounds such as 10000 from turning into exponent form,
    // which the default six would do from a million up.
    std::ostringstream text;
    text.precision(10);
    text << value;
    return text.str();
}

// A plain decimal number: digits with an optional sign and point (strtod also takes an exponent,
// hex, "inf" and "nan", which no option means).
bool Decimal(const std::string& text)
{
    // Accepts strings such as "1.2.3" or "--5"; strtod's end check in ParseOptionNumber refuses
    // those.
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return false;
    }
    // The empty string is refused here, since the loop alone would let it through.
    return !text.empty();
}

// `head` in the option column (on a line of its own when it does not fit there), then `text`
// wrapped at spaces beside it.
std::string Wrapped(std::string head, const std::string& text)
{
    std::string out;
    // A head of 23 characters or more gets a line of its own. For example, "  --format
    // RATE:BITS:CHANNELS" is 29 characters, so its text starts on the next line.
    if (head.size() + 1 > HELP_COLUMN) {
        out = head + "\n";
        head.clear();
    }
    // Padding to the column makes the text start at column 23 on every line.
    head.resize(HELP_COLUMN, ' ');
    std::string line = head;
    size_t lineWords = 0;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        // The first word of a line is always placed, even when too long, so no line is left empty.
        if (lineWords > 0 && line.size() + 1 + word.size() > HELP_WIDTH) {
            out += line + "\n";
            line = std::string(HELP_COLUMN, ' ');
            lineWords = 0;
        }
        line += (lineWords > 0 ? " " : "") + word;
        ++lineWords;
    }
    // The last line is always emitted with a newline, so empty text still prints the head alone.
    return out + line + "\n";
}

// "  --ppm N".
std::string OptionHead(const Option& option)
{
    // Flags have an empty Value, so only their name is shown.
    return "  " + std::string(option.Name) + (option.Value[0] != '\0' ? " " + std::string(option.Value) : "");
}

// "a number from -10000 to 10000; default 0".
std::string ValuesText(const Option& option)
{
    return OptionRange(option) + (option.Note != nullptr ? "; " + std::string(option.Note) : "");
}

}  // namespace

// Returns null both for an unknown option and for one that belongs only to other commands;
// OtherCommandsText tells the two apart.
const Option* FindOption(const std::string& command, const std::string& name)
{
    const unsigned bit = CommandBit(command);
    for (const Option& option : OPTIONS) {
        if ((option.Commands & bit) != 0 && name == option.Name) return &option;
    }
    return nullptr;
}

// Empty when the name is no option at all, or when the command does take it.
std::string OtherCommandsText(const std::string& command, const std::string& name)
{
    for (const Option& option : OPTIONS) {
        if (name == option.Name && (option.Commands & CommandBit(command)) == 0) {
            const unsigned others = option.Commands;
            // Clearing the lowest set bit leaves something only when several commands share the
            // option. For --asio under describe this gives " (only kvx play and kvx record take
            // it)".
            return " (only " + CommandList(others, "kvx ") + ((others & (others - 1)) != 0 ? " take it)" : " takes it)");
        }
    }
    return {};
}

std::string OptionRange(const Option& option)
{
    switch (option.Kind) {
    case OptionKind::Flag: return {};
    case OptionKind::Profile: return "the path of a device profile (a JSON file)";
    case OptionKind::Number: return "a number from " + Number(option.Low) + " to " + Number(option.High);
    case OptionKind::Whole: return "a whole number from " + Number(option.Low) + " to " + Number(option.High);
    // The bounds are in milliseconds from the ASIO latency table, the longest capped at
    // ASIO_LONGEST_BUFFER_MS. The frame counts assume 48 frames per ms.
    case OptionKind::Frames: {
        // As the driver's buffer-size enquiry serves PCM: its shortest latency to the longest
        // buffer two of which its shared ring holds, in whole frames per ms of the rate.
        const LONG shortestMs = LatencyTable[0];
        const LONG longestMs = LatencyTable[ASIO_LATENCY_COUNT - 1] < ASIO_LONGEST_BUFFER_MS
                                   ? LatencyTable[ASIO_LATENCY_COUNT - 1]
                                   : ASIO_LONGEST_BUFFER_MS;
        return "a whole number of frames that the driver serves at the stream's rate: " + std::to_string(shortestMs) +
               " to " + std::to_string(longestMs) + " ms (" + std::to_string(48 * shortestMs) + " to " +
               std::to_string(48 * longestMs) + " at 48 kHz)";
    }
    case OptionKind::Format: {
        // The result reads "RATE:BITS:CHANNELS with RATE from 1 to 768000, BITS from 1 to 32 and
        // CHANNELS from 1 to 32, whole numbers".
        std::string text = std::string(option.Value) + " with ";
        for (size_t i = 0; i < std::size(FORMAT_FIELDS); ++i) {
            const FormatField& f = FORMAT_FIELDS[i];
            text += (i == 0 ? "" : i + 1 == std::size(FORMAT_FIELDS) ? " and " : ", ") + std::string(f.Name) + " from " +
                    std::to_string(f.Low) + " to " + std::to_string(f.High);
        }
        return text + ", whole numbers";
    }
    }
    return {};
}

std::string OptionRefusal(const Option& option)
{
    // For example, "--ppm needs a number from -10000 to 10000".
    return std::string(option.Name) + " needs " + OptionRange(option);
}

std::string RepeatRefusal(const Option& option)
{
    return std::string(option.Name) + " given twice (" + ONCE_RULE + ")";
}

bool ParseOptionNumber(const Option& option, const std::string& text, double* value)
{
    // Decimal runs first so strtod never sees an exponent, hex, "inf" or "nan".
    if (!Decimal(text)) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The range is inclusive, so --seconds 0.01 is taken and 0.009 refused. The negated comparison
    // also refuses a NaN.
    if (end == nullptr || *end != '\0' || !(v >= option.Low && v <= option.High)) return false;
    // Whole and Frames kinds need an integral value. For --latency-ms, "3.0" gives 3 but "2.5" is
    // refused; the table's small bounds keep the cast in range.
    if (option.Kind != OptionKind::Number && v != static_cast<double>(static_cast<long long>(v))) return false;
    *value = v;
    return true;
}

bool ParseOptionFormat(const std::string& text, host::AudioFormat* format)
{
    unsigned fields[std::size(FORMAT_FIELDS)] = {};
    size_t at = 0;
    for (size_t i = 0; i < std::size(FORMAT_FIELDS); ++i) {
        // Only the first two fields need a colon; the last runs to the end. "48000:16:2:1"
        // therefore makes CHANNELS "2:1", which the digit check refuses.
        const size_t colon = i + 1 < std::size(FORMAT_FIELDS) ? text.find(':', at) : text.size();
        if (colon == std::string::npos) return false;
        const std::string field = text.substr(at, colon - at);
        // Digits only, and few enough that the number cannot overflow before the range refuses it.
        if (field.empty() || field.size() > 9 || field.find_first_not_of("0123456789") != std::string::npos) return false;
        // After the nine-digit limit the value fits an unsigned long, so strtoul needs no error
        // check here.
        const unsigned long v = std::strtoul(field.c_str(), nullptr, 10);
        if (v < FORMAT_FIELDS[i].Low || v > FORMAT_FIELDS[i].High) return false;
        // Fields are kept in text order; the AudioFormat below takes them as rate, CHANNELS, BITS,
        // then 0.
        fields[i] = static_cast<unsigned>(v);
        at = colon + 1;
    }
    *format = {fields[0], static_cast<USHORT>(fields[2]), static_cast<USHORT>(fields[1]), 0};
    return true;
}

std::string FormatOptionText(const host::AudioFormat& format)
{
    // The reverse of ParseOptionFormat: prints rate, bits and channels in the order --format
    // accepts them.
    return "--format " + std::to_string(format.Rate) + ":" + std::to_string(format.Bits) + ":" +
           std::to_string(format.Channels);
}

std::string CommandOptionsHelp(const std::string& command)
{
    // Every option that is not a flag gets a second "values:" line, indented to the option column.
    const unsigned bit = CommandBit(command);
    std::string help;
    for (const Option& option : OPTIONS) {
        if ((option.Commands & bit) == 0) continue;
        help += Wrapped(OptionHead(option), option.Help);
        if (option.Kind != OptionKind::Flag) help += Wrapped("", "values: " + ValuesText(option));
    }
    return help;
}

std::string OptionsSummary()
{
    // The general help lists each option once. A flag is followed by the commands that take it;
    // any other option by those commands and its value text.
    std::string summary;
    for (const Option& option : OPTIONS) {
        const std::string commands = CommandList(option.Commands, "");
        summary += Wrapped(OptionHead(option), option.Kind == OptionKind::Flag ? commands : commands + ": " + ValuesText(option));
    }
    return summary;
}

}  // namespace kvx
