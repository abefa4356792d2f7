// Every option of `kvx` once: the commands that take it, the values it takes and what it does.
// The parser checks each value against this table, and --help and every refusal of a value print
// the range from it, so that what kvx says an option takes and what it takes cannot drift apart.
#pragma once

#include <string>

#include "host/AudioEnginePin.h"

namespace kvx {

enum class OptionKind {
    Flag,     // no value
    Profile,  // a device profile's path
    Number,   // a plain decimal number from Low to High
    Whole,    // a whole number from Low to High
    Frames,   // a whole number of frames: the ASIO buffers the driver serves at the stream's rate
    Format,   // RATE:BITS:CHANNELS, each field a whole number within its own range
};

struct Option {
    const char* Name;      // "--ppm"
    const char* Value;     // its placeholder ("N"); empty for a flag
    unsigned Commands;     // the COMMAND_ bits of the commands that take it
    OptionKind Kind;
    double Low;            // Number, Whole and Frames (for Frames only a bound against nonsense: the
    double High;           // driver's buffer-size enquiry decides at the rate)
    const char* Note;      // said after the range ("default 0", "required"); null for none
    const char* Help;      // what it does, one paragraph
};

constexpr unsigned COMMAND_DESCRIBE = 1;
constexpr unsigned COMMAND_PLAY = 2;
constexpr unsigned COMMAND_RECORD = 4;

// The option `name` of `command` ("describe", "play" or "record"); null when it takes none such.
const Option* FindOption(const std::string& command, const std::string& name);
// For an argument `command` does not take: " (only kvx play takes it)" where another command
// takes an option of that name, else empty.
std::string OtherCommandsText(const std::string& command, const std::string& name);
// The values an option takes: "a number from -10000 to 10000", "whole numbers RATE from 1 to
// 768000, ..."; empty for a flag.
std::string OptionRange(const Option& option);
// The refusal of a missing or unfit value: "--ppm needs a number from -10000 to 10000".
std::string OptionRefusal(const Option& option);
// Every command takes each option at most once: a second one is refused rather than one of the
// two values taken. --help says so in these words.
constexpr char ONCE_RULE[] = "each option at most once";
// The refusal of an option given again: "--ppm given twice (each option at most once)".
std::string RepeatRefusal(const Option& option);
// A Number, Whole or Frames value within the option's range; false for any other text.
bool ParseOptionNumber(const Option& option, const std::string& text, double* value);
// A Format value, each field within its range (the container left unset); false otherwise.
bool ParseOptionFormat(const std::string& text, host::AudioFormat* format);
// "--format 48000:16:1": the option as given, for the refusals that come once the device is known.
std::string FormatOptionText(const host::AudioFormat& format);
// For `kvx COMMAND --help`: each option of the command, what it does, then the values it takes.
std::string CommandOptionsHelp(const std::string& command);
// For `kvx --help`: every option once, with the commands that take it and its values.
std::string OptionsSummary();

}  // namespace kvx
