/*
 * Reads JSON text into a tree of Value nodes and writes strings back out as quoted literals, with
 * UTF-8 helpers for both directions. Parse hands the text to a one-shot recursive-descent Parser.
 * Its ParseValue dispatches on the first character and recurses for objects and arrays, while
 * Skip, ParseString, ParseNumber and Literal advance a shared position and line counter. Every
 * failure goes through Fail, which keeps only the first message, formatted with the line and
 * column at that moment, and Document hands that message back once the parse unwinds. Each Value
 * records where it began, so later checks can point back into the text.
 */
#include "sim/Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim::json {

// Encodes one code point as 1 to 4 UTF-8 bytes, the count chosen by its size. For example U+00E9
// falls in the two-byte range and becomes 0xC3 (0xC0 | 0xE9 >> 6), then 0xA9 (0x80 | 0x29).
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

// Converts UTF-16 to UTF-8 by joining each high surrogate with a low one that directly follows it.
// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is written as four bytes.
std::string Utf8(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // The ++i inside the expression consumes the low surrogate, so the loop does not visit
            // it again.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;  // a lone surrogate: the replacement character
        }
        AppendUtf8(out, cp);
    }
    return out;
}

// Scans linearly in document order and returns the first member with that key, or nullptr. The
// parser refuses duplicate keys, so a parsed object has at most one match.
const Value* Value::Find(const std::string& key) const
{
    for (const auto& [k, v] : Object) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

namespace {

// Holds a reference to the text, not a copy, so the text must outlive the Parser; one instance
// parses one document.
class Parser {
public:
    explicit Parser(const std::string& text) : m_text(text) {}

    // Parses one value, then allows only trailing whitespace. On any failure it writes the first
    // recorded error into *error, which must not be null.
    std::optional<Value> Document(std::string* error)
    {
        Value v;
        if (ParseValue(v, 0)) {
            Skip();
            if (m_pos == m_text.size()) {
                return v;
            }
            // Fail's false result is ignored here; control falls through to report the stored
            // error below.
            Fail("unexpected text after the document");
        }
        *error = m_error;
        return std::nullopt;
    }

private:
    // Only the first failure is kept. The innermost call fails first and its callers then return
    // false, possibly calling Fail again, so the most precise message wins. The column counts
    // bytes from the line start, one-based.
    bool Fail(const std::string& what)
    {
        if (m_error.empty()) {
            m_error = "line " + std::to_string(m_line) + ", column " + std::to_string(m_pos - m_lineStart + 1) + ": " +
                      what;
        }
        return false;
    }
    // Skips JSON whitespace and is the only place that counts lines. That is enough because a raw
    // newline inside a string is refused as a control character, so every newline in text that
    // parses passes through here.
    void Skip()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\n') {
                ++m_line;
                m_lineStart = m_pos + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++m_pos;
        }
    }
    // Matches the whole word byte by byte, so "nul" at the end of the text or "trux" fails.
    // Letters after the word, as in "nullx", are left for the caller, which then finds no ',' or
    // end of document.
    bool Literal(const char* word)
    {
        for (size_t i = 0; word[i] != 0; ++i) {
            if (m_pos + i >= m_text.size() || m_text[m_pos + i] != word[i]) {
                return Fail("unknown word (expected a value)");
            }
        }
        m_pos += std::char_traits<char>::length(word);
        return true;
    }
    // Reads exactly four hex digits of either case into v; "00e9" gives 0xE9. The length check
    // comes first, so the loop never reads past the text.
    bool Hex4(uint32_t& v)
    {
        if (m_pos + 4 > m_text.size()) {
            return Fail("cut-short \\u escape");
        }
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return Fail("bad \\u escape");
        }
        return true;
    }
    // One multi-byte UTF-8 sequence at m_pos, copied as it is: shortest form, no surrogates, at
    // most U+10FFFF. A byte of another encoding (Latin-1, say) is refused where it stands.
    bool Utf8Sequence(std::string& out)
    {
        const auto lead = static_cast<unsigned char>(m_text[m_pos]);
        // Lead bytes 0xC2..0xDF, 0xE0..0xEF and 0xF0..0xF4 announce 1, 2 or 3 continuation bytes.
        // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and up would pass
        // U+10FFFF, so they map to -1, as does a stray continuation byte.
        const int extra = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : -1;
        bool ok = extra > 0;
        uint32_t cp = extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
        for (int k = 1; ok && k <= extra; ++k) {
            // A sequence cut off by the end of the text fails here instead of reading past it.
            if (m_pos + static_cast<size_t>(k) >= m_text.size()) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(m_text[m_pos + static_cast<size_t>(k)]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok) {
            // Rejects overlong three- and four-byte forms, values above U+10FFFF and UTF-16
            // surrogate values. E2 82 AC decodes to 0x20AC, which is at least 0x800 and outside
            // D800..DFFF, so it is kept.
            ok = !(extra == 2 && cp < 0x800) && !(extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                 !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", lead);
            return Fail(std::string("a byte that is not UTF-8 (") + hex + ") in a string");
        }
        out.append(m_text, m_pos, static_cast<size_t>(extra) + 1);
        m_pos += static_cast<size_t>(extra) + 1;
        return true;
    }
    // Called with m_pos on the opening quote. It decodes escapes into out and leaves m_pos just
    // past the closing quote.
    bool ParseString(std::string& out)
    {
        ++m_pos;  // the opening quote
        while (true) {
            if (m_pos >= m_text.size()) {
                return Fail("unterminated string");
            }
            const char c = m_text[m_pos++];
            if (c == '"') {
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return Fail("control character in a string");
            }
            if (static_cast<unsigned char>(c) >= 0x80) {
                // Steps back so that Utf8Sequence sees the lead byte it must classify.
                --m_pos;
                if (!Utf8Sequence(out)) return false;
                continue;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) {
                return Fail("unterminated string");
            }
            const char e = m_text[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!Hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00 && m_pos + 1 < m_text.size() && m_text[m_pos] == '\\' &&
                    m_text[m_pos + 1] == 'u') {
                    m_pos += 2;
                    uint32_t low = 0;
                    if (!Hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return Fail("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default: return Fail("bad escape in a string");
            }
        }
    }
    // Called on a '-' or a digit. It scans sign, digits, an optional fraction and an optional
    // exponent, and only then converts the scanned token; a lone "-" or "1." fails as a bad
    // number.
    bool ParseNumber(Value& v)
    {
        const size_t start = m_pos;
        if (m_text[m_pos] == '-') ++m_pos;
        bool integer = true;
        auto digits = [&] {
            const size_t d = m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
            return m_pos > d;
        };
        if (!digits()) return Fail("bad number");
        if (m_pos < m_text.size() && m_text[m_pos] == '.') {
            ++m_pos;
            integer = false;
            if (!digits()) return Fail("bad number");
        }
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            ++m_pos;
            integer = false;
            if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
            if (!digits()) return Fail("bad number");
        }
        const std::string token = m_text.substr(start, m_pos - start);
        v.Kind = Value::Type::Number;
        v.Number = std::strtod(token.c_str(), nullptr);
        // Integer is set only for numbers with no fraction or exponent and a magnitude under 9e18,
        // which stays inside int64_t, so strtoll cannot overflow. "42" gives IntegerValue 42,
        // while "42.0" and "4e1" fill only Number.
        v.Integer = integer && std::fabs(v.Number) < 9.0e18;
        v.IntegerValue = v.Integer ? std::strtoll(token.c_str(), nullptr, 10) : 0;
        return true;
    }
    bool ParseValue(Value& v, int depth)
    {
        // The root is depth 0 and each nesting adds one, so at most 65 levels of values are
        // accepted.
        if (depth > 64) {
            return Fail("nested too deeply");
        }
        Skip();
        // The position is recorded after skipping whitespace, so it points at the value's first
        // character.
        v.Line = m_line;
        v.Column = static_cast<int>(m_pos - m_lineStart + 1);
        if (m_pos >= m_text.size()) {
            return Fail("expected a value");
        }
        const char c = m_text[m_pos];
        if (c == '{') {
            v.Kind = Value::Type::Object;
            ++m_pos;
            Skip();
            // An empty object is handled before the loop, because the loop requires a key. A
            // trailing comma, as in {"a":1,}, therefore fails with "expected a key in quotes".
            if (m_pos < m_text.size() && m_text[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            while (true) {
                Skip();
                if (m_pos >= m_text.size() || m_text[m_pos] != '"') return Fail("expected a key in quotes");
                std::string key;
                const size_t keyAt = m_pos;
                if (!ParseString(key)) return false;
                for (const Member& m : v.Object) {
                    if (m.first == key) {
                        // Readers differ on which of two equal keys wins: a profile means one thing.
                        m_pos = keyAt;
                        return Fail("the key " + QuoteShort(key) + " appears twice in one object");
                    }
                }
                Skip();
                if (m_pos >= m_text.size() || m_text[m_pos] != ':') return Fail("expected ':'");
                ++m_pos;
                Value member;
                if (!ParseValue(member, depth + 1)) return false;
                // A member is appended only after its value parses, which keeps document order for
                // Find and for later error messages.
                v.Object.emplace_back(std::move(key), std::move(member));
                Skip();
                if (m_pos < m_text.size() && m_text[m_pos] == ',') { ++m_pos; continue; }
                if (m_pos < m_text.size() && m_text[m_pos] == '}') { ++m_pos; return true; }
                return Fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.Kind = Value::Type::Array;
            ++m_pos;
            Skip();
            if (m_pos < m_text.size() && m_text[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            while (true) {
                Value item;
                if (!ParseValue(item, depth + 1)) return false;
                v.Array.push_back(std::move(item));
                Skip();
                if (m_pos < m_text.size() && m_text[m_pos] == ',') { ++m_pos; continue; }
                if (m_pos < m_text.size() && m_text[m_pos] == ']') { ++m_pos; return true; }
                return Fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.Kind = Value::Type::String;
            return ParseString(v.String);
        }
        if (c == 't') { v.Kind = Value::Type::Bool; v.Bool = true; return Literal("true"); }
        if (c == 'f') { v.Kind = Value::Type::Bool; return Literal("false"); }
        // null leaves Kind at the Value default, Null.
        if (c == 'n') { return Literal("null"); }
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
        return Fail("expected a value");
    }

    const std::string& m_text;
    size_t m_pos = 0;
    int m_line = 1;
    size_t m_lineStart = 0;
    std::string m_error;
};

}  // namespace

// Builds a temporary Parser over text that lasts only for this call.
std::optional<Value> Parse(const std::string& text, std::string* error)
{
    return Parser(text).Document(error);
}

// For text over 80 bytes, quotes a prefix cut back to a UTF-8 lead byte, drops its closing quote
// and appends ..." plus the byte count. For example, 200 bytes give the quoted first 80, then ..."
// (200 bytes). Escapes can make the quoted part longer than 80.
std::string QuoteShort(const std::string& text)
{
    constexpr size_t MOST = 80;
    if (text.size() <= MOST) return Quote(text);
    // Cut on a character's first byte, so that the line stays UTF-8.
    size_t cut = MOST;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::string quoted = Quote(text.substr(0, cut));
    return quoted.substr(0, quoted.size() - 1) + "...\" (" + std::to_string(text.size()) + " bytes)";
}

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace sim::json
