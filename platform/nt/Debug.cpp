/*
 * Implements DbgPrint and DbgPrintEx by rendering kernel-style printf format strings as UTF-8
 * text, appending it to one shared in-memory log and, when echo is on, also writing it to stderr.
 * DebugFormat parses each conversion itself (flags, width, precision, length modifier), reads its
 * argument with the kernel's sizes, and hands rendering to vsnprintf through a rebuilt spec that
 * always uses a 64-bit length. The log, the echo flag and the version that
 * RtlIsNtDdiVersionAvailable compares against live in a single DebugState, and every access to
 * them holds its mutex. DebugLogTake drains the log, and DebugReset clears it and restores the
 * default version.
 */
#include "platform/nt/Debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include "platform/nt/DebugHost.h"

namespace {

// Process-wide state reached only through DebugOutput; every read or write of its fields takes
// Lock first.
struct DebugState {
    std::mutex Lock;
    std::string Log;
    // Read once, when DebugOutput first creates the state: the variable only has to exist, and any
    // value, even an empty one, turns echo on.
    bool Echo = std::getenv("KVX_DBGPRINT") != nullptr;
    // Highest version that RtlIsNtDdiVersionAvailable reports as present; SetSystemVersion changes
    // it and DebugReset restores this default.
    ULONG Version = NTDDI_WIN10;
};

// Creates the state on first use; a function-local static is initialised once, even when several
// threads call at the same moment.
DebugState& DebugOutput()
{
    static DebugState* state = new DebugState();  // never destroyed: threads may print at exit
    return *state;
}

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its size. For example 0xE9 becomes 0xC3
// (0xC0 | 0xE9 >> 6) followed by 0xA9 (0x80 | 0x29). The code point is encoded exactly as given.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// `count` UTF-16 units (or up to the terminator when count is SIZE_MAX), at most `maxChars` characters.
std::string Utf8FromWide(const WCHAR* s, size_t count, size_t maxChars)
{
    std::string out;
    size_t chars = 0;
    // chars counts code points, not UTF-16 units, so a surrogate pair uses up only one of
    // maxChars.
    for (size_t i = 0; i < count && chars < maxChars; ++i, ++chars) {
        uint32_t c = s[i];
        // Only the terminated form stops at zero; a counted string encodes an embedded zero as a
        // zero byte.
        if (count == SIZE_MAX && c == 0) {
            break;
        }
        // The i + 1 < count test keeps a counted read inside its buffer. A high surrogate with no
        // low surrogate after it is encoded on its own. For example D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Long32 and Long64 name argument sizes. Pointer is read as 64 bits, and Wide selects UTF-16 for
// c, s and Z.
enum class LengthModifier { None, Char, Short, Long32, Long64, Pointer, Wide, LongDouble };

// Reads a length modifier with the kernel's data model: l is 32 bits (or wide for c and s).
LengthModifier ParseLength(const char*& p)
{
    if (std::strncmp(p, "I64", 3) == 0) { p += 3; return LengthModifier::Long64; }
    if (std::strncmp(p, "I32", 3) == 0) { p += 3; return LengthModifier::Long32; }
    if (std::strncmp(p, "hh", 2) == 0) { p += 2; return LengthModifier::Char; }
    if (std::strncmp(p, "ll", 2) == 0) { p += 2; return LengthModifier::Long64; }
    switch (*p) {
    case 'I': case 'z': case 't': case 'j': ++p; return LengthModifier::Pointer;
    case 'h': ++p; return LengthModifier::Short;
    case 'l': ++p; return LengthModifier::Long32;
    case 'w': ++p; return LengthModifier::Wide;
    case 'L': ++p; return LengthModifier::LongDouble;
    // With no modifier, p is left unmoved on the conversion character.
    default: return LengthModifier::None;
    }
}

// Declared with the printf attribute so the compiler checks each call's arguments against its
// format. The format is parameter 3 and the arguments start at 4.
void AppendFormatted(std::string& out, const std::string& spec, const char* conv, ...)
    __attribute__((format(printf, 3, 4)));

// Formats into a 256-byte stack buffer first. When vsnprintf reports a longer result n, it
// allocates n + 1 bytes and formats again from the second list, because the first one has been
// used up. A negative result appends nothing.
void AppendFormatted(std::string& out, const std::string&, const char* format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
        out.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), format, again);
        out.append(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

}  // namespace

namespace platform {

// Copies literal characters, turns "%%" into "%", and for each conversion reads exactly one
// argument (plus any '*' values) from a copy of args. It reads the argument at the kernel's size,
// widens it, and renders it through AppendFormatted.
std::string DebugFormat(const char* format, va_list args)
{
    va_list ap;
    va_copy(ap, args);
    std::string out;
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string flags;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
            flags += *p++;
        }
        int width = -1;
        // As in printf, a negative '*' width means left-justify: -5 becomes the flag '-' with
        // width 5.
        if (*p == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                flags += '-';
                width = -width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                // width stays -1 when no width is given, and the first digit resets it to 0: "12"
                // gives 0 + 1 = 1, then 1 * 10 + 2 = 12.
                width = (width < 0 ? 0 : width * 10) + (*p++ - '0');
            }
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                // A negative '*' precision stays negative, and the later precision >= 0 tests
                // treat it as no precision.
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    precision = precision * 10 + (*p++ - '0');
                }
            }
        }
        const LengthModifier length = ParseLength(p);
        const char conv = *p;
        // A format that ends inside a conversion stops the output, and the half-parsed conversion
        // prints nothing.
        if (conv == '\0') {
            break;
        }
        ++p;
        std::string spec = "%";
        spec += flags;
        if (width >= 0) {
            spec += std::to_string(width);
        }
        // Strings and characters apply their precision while they are built, so only the flags and
        // width are kept: "%-10.3s" gives spec "%-10.3" and widthOnly "%-10s".
        std::string widthOnly = spec;
        widthOnly += 's';
        if (precision >= 0) {
            spec += '.';
            spec += std::to_string(precision);
        }
        // l stays 32 bits as in the kernel's data model, so only I64, ll and the pointer-sized
        // modifiers read 64 bits.
        const bool wide64 = length == LengthModifier::Long64 || length == LengthModifier::Pointer;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            // Every signed size is widened to long long and printed with "lld". hh and h truncate
            // first, so %hd with 70000 prints 4464.
            if (wide64) v = va_arg(ap, long long);
            else if (length == LengthModifier::Char) v = static_cast<signed char>(va_arg(ap, int));
            else if (length == LengthModifier::Short) v = static_cast<short>(va_arg(ap, int));
            else v = va_arg(ap, int);
            AppendFormatted(out, spec, (spec + "lld").c_str(), v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v;
            if (wide64) v = va_arg(ap, unsigned long long);
            else if (length == LengthModifier::Char) v = static_cast<unsigned char>(va_arg(ap, unsigned));
            else if (length == LengthModifier::Short) v = static_cast<unsigned short>(va_arg(ap, unsigned));
            else v = va_arg(ap, unsigned);
            // The conversion letter follows "ll", so "%08I64x" becomes "%08llx".
            AppendFormatted(out, spec, (spec + "ll" + conv).c_str(), v);
            break;
        }
        case 'c':
        case 'C': {
            std::string c;
            const int v = va_arg(ap, int);
            // C, wc and lc take the low 16 bits as one UTF-16 unit and encode it as UTF-8; c alone
            // emits a single byte.
            if (conv == 'C' || length == LengthModifier::Wide || length == LengthModifier::Long32) {
                AppendUtf8(c, static_cast<uint32_t>(v) & 0xFFFF);
            } else {
                c += static_cast<char>(v);
            }
            AppendFormatted(out, widthOnly, widthOnly.c_str(), c.c_str());
            break;
        }
        case 's':
        case 'S': {
            // The precision limits narrow strings in bytes through strnlen, so no byte past it is
            // read, and wide strings in code points.
            const size_t maxChars = precision >= 0 ? static_cast<size_t>(precision) : SIZE_MAX;
            std::string s;
            if (conv == 'S' || length == LengthModifier::Wide || length == LengthModifier::Long32) {
                const WCHAR* w = va_arg(ap, const WCHAR*);
                s = w == nullptr ? "(null)" : Utf8FromWide(w, SIZE_MAX, maxChars);
            } else {
                const char* n = va_arg(ap, const char*);
                s = n == nullptr ? "(null)" : std::string(n, strnlen(n, maxChars));
            }
            AppendFormatted(out, widthOnly, widthOnly.c_str(), s.c_str());
            break;
        }
        // %wZ reads a UNICODE_STRING, whose Length is in bytes (hence / 2); %Z reads an
        // ANSI_STRING. Neither buffer needs a terminator, and no precision applies.
        case 'Z': {
            std::string s;
            if (length == LengthModifier::Wide) {
                const auto* us = va_arg(ap, const UNICODE_STRING*);
                s = us == nullptr || us->Buffer == nullptr ? "(null)"
                                                           : Utf8FromWide(us->Buffer, us->Length / 2, SIZE_MAX);
            } else {
                const auto* as = va_arg(ap, const ANSI_STRING*);
                s = as == nullptr || as->Buffer == nullptr ? "(null)" : std::string(as->Buffer, as->Length);
            }
            AppendFormatted(out, widthOnly, widthOnly.c_str(), s.c_str());
            break;
        }
        case 'p': {
            const void* v = va_arg(ap, const void*);
            // Pointers print as 16 upper-case hex digits whatever flags or width were given.
            AppendFormatted(out, spec, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
            break;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
            // A long double is narrowed to double, because every floating conversion is rendered
            // as a double.
            const double v = length == LengthModifier::LongDouble ? static_cast<double>(va_arg(ap, long double))
                                                          : va_arg(ap, double);
            AppendFormatted(out, spec, (spec + conv).c_str(), v);
            break;
        }
        // The pointer is consumed so the arguments after it stay in line.
        case 'n':
            (void)va_arg(ap, void*);  // never written to
            break;
        // An unknown conversion prints as '%' and its character. Its flags and width are dropped,
        // and no argument is read.
        default:
            out += '%';
            out += conv;
            break;
        }
    }
    va_end(ap);
    return out;
}

// Swaps the log out under the lock, so each text is returned once and the log starts empty again.
std::string DebugLogTake()
{
    DebugState& st = DebugOutput();
    std::lock_guard<std::mutex> guard(st.Lock);
    std::string out;
    out.swap(st.Log);
    return out;
}

// Overrides the setting taken from the environment.
void DebugEcho(bool echo)
{
    DebugState& st = DebugOutput();
    std::lock_guard<std::mutex> guard(st.Lock);
    st.Echo = echo;
}

void SetSystemVersion(ULONG version)
{
    DebugState& st = DebugOutput();
    std::lock_guard<std::mutex> guard(st.Lock);
    st.Version = version;
}

// Leaves the echo flag as it is.
void DebugReset()
{
    DebugState& st = DebugOutput();
    std::lock_guard<std::mutex> guard(st.Lock);
    st.Log.clear();
    st.Version = NTDDI_WIN10;
}

}  // namespace platform

namespace {
// Formats before taking the lock. The append and the echo share one lock hold, so stderr shows
// messages in the same order as the log.
void Emit(const char* format, va_list args)
{
    const std::string text = platform::DebugFormat(format, args);
    DebugState& st = DebugOutput();
    std::lock_guard<std::mutex> guard(st.Lock);
    st.Log += text;
    if (st.Echo) {
        std::fputs(text.c_str(), stderr);
    }
}
}  // namespace

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    Emit(Format, args);
    va_end(args);
    // Always reports success.
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    // Component and level are ignored, so every message is logged whatever filter would apply.
    UNREFERENCED_PARAMETER(ComponentId);
    UNREFERENCED_PARAMETER(Level);
    va_list args;
    va_start(args, Format);
    Emit(Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version)
{
    DebugState& st = DebugOutput();
    std::lock_guard<std::mutex> guard(st.Lock);
    // A request at or below the configured version is available: asking for exactly the configured
    // version returns TRUE.
    return Version <= st.Version ? TRUE : FALSE;
}
