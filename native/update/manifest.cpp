/*
 * Parses an update manifest body into VersionInfo. It accepts either an object with string members
 * version and download_url and optional sha256 and signature (string or null), or an array of
 * exactly those first two strings. parse_version_info runs one ManifestReader, whose methods all
 * advance a single byte cursor over the body and return the first Fault they meet. Unknown object
 * members are checked for form only, without building their values. A fault raised without a
 * position takes the cursor's position later through fix, and position_text turns the byte count
 * into a line and byte column for the error text.
 */
#include "update/manifest.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/utf8.h"

// A small strict JSON reader for exactly one record. It is hand-written so that
// every fault can be told precisely: the message, and the line and byte column
// at which reading stopped (the conventions of serde_json, which the texts follow).
namespace qm {

namespace {

// Marks a fault whose position is not yet final; fix() replaces it with the cursor's position once
// the enclosing construct has been read further.
constexpr size_t unpositioned = static_cast<size_t>(-1);

struct Fault {
    std::string message;
    // A byte count, so the byte at this count is the one position_text reports as its column.
    size_t index = unpositioned;  // bytes consumed when the fault was seen
};

// other comes last, so its integer value is the number of named fields and sizes the seen flags in
// read_members.
enum class Field { version, download_url, sha256, signature, other };

// Holds only a view of the body and a byte cursor, so the body must outlive the reader.
class ManifestReader {
public:
    explicit ManifestReader(std::string_view s) : s_(s) {}

    // out is written only once a record's members or elements are complete, and parse_version_info
    // discards it on any fault.
    std::optional<Fault> read(VersionInfo& out) {
        auto fault = read_record(out);
        if (fault) return fault;
        // Only whitespace may follow the value.
        if (skip_ws()) return peek_fault("trailing characters");
        return std::nullopt;
    }

    std::string position_text(size_t index) const {
        size_t line = 1, line_start = 0;
        for (size_t k = 0; k < index && k < s_.size(); ++k)
            if (s_[k] == '\n') ++line, line_start = k + 1;
        return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
    }

private:
    std::string_view s_;
    size_t i_ = 0;

    // --- positions -------------------------------------------------------
    Fault fault(std::string m) const { return Fault{std::move(m), i_}; }  // at the last byte read
    // Counts the byte looked at but not consumed, so the column names that byte; at end of input
    // the index is clamped to the body length.
    Fault peek_fault(std::string m) const {  // at the byte looked at
        return Fault{std::move(m), std::min(s_.size(), i_ + 1)};
    }
    // Builds a fault without a position, to be pinned later by fix wherever the cursor then
    // stands.
    static Fault loose(std::string m) { return Fault{std::move(m), unpositioned}; }
    // An already positioned fault is left as it is, so only loose faults move.
    Fault fix(Fault f) const {
        if (f.index == unpositioned) f.index = i_;
        return f;
    }

    // --- bytes -----------------------------------------------------------
    std::optional<unsigned char> peek() const {
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
        return std::nullopt;
    }
    // Zero at end of input matches none of the bytes the callers test for, so the end reads as not
    // a digit, not a dot and so on.
    unsigned char peek_or_null() const { return peek().value_or(0); }
    std::optional<unsigned char> next() {
        auto c = peek();
        if (c) ++i_;
        return c;
    }
    // Returns the next significant byte without consuming it, or nothing at end; only space,
    // newline, tab and carriage return are skipped.
    std::optional<unsigned char> skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return std::nullopt;
    }
    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // --- the record --------------------------------------------------------
    std::optional<Fault> read_record(VersionInfo& out) {
        auto p = skip_ws();
        // An empty or all-whitespace body ends here.
        if (!p) return peek_fault("EOF while parsing a value");
        if (*p == '{') {
            ++i_;
            auto f = read_members(out);
            // end_object runs even when the members failed, and it consumes the closing brace, so
            // a loose fault is pinned past it. For {"version":"1"} the missing download_url is
            // reported at column 15, just after the brace.
            auto end = end_object();
            if (f) return fix(*f);
            return end;
        }
        if (*p == '[') {
            ++i_;
            auto f = read_elements(out);
            auto end = end_array();
            if (f) return fix(*f);
            return end;
        }
        return fix(describe_unexpected("struct VersionInfo"));
    }

    // Keys are matched exactly and case-sensitively; any other key is an unknown member.
    static Field field_of(const std::string& key) {
        if (key == "version") return Field::version;
        if (key == "download_url") return Field::download_url;
        if (key == "sha256") return Field::sha256;
        if (key == "signature") return Field::signature;
        return Field::other;
    }

    std::optional<Fault> read_members(VersionInfo& out) {
        std::optional<std::string> version, url, sha256, signature;
        // Only called with the four named fields, since unknown members are skipped before a slot
        // is chosen.
        auto slot = [&](Field f) -> std::optional<std::string>& {
            switch (f) {
                case Field::version: return version;
                case Field::download_url: return url;
                case Field::sha256: return sha256;
                default: return signature;
            }
        };
        bool seen[static_cast<int>(Field::other)] = {};
        bool first = true;
        for (;;) {
            auto p = skip_ws();
            if (!p) return peek_fault("EOF while parsing an object");
            if (*p == '}') break;
            // The first member needs no comma, and every later one must be preceded by exactly
            // one. A comma before the first member fails as a key that is not a string.
            if (*p == ',' && !first) {
                ++i_;
                p = skip_ws();
            } else if (first) {
                first = false;
            } else {
                return peek_fault("expected `,` or `}`");
            }
            if (!p) return peek_fault("EOF while parsing a value");
            if (*p == '}') return peek_fault("trailing comma");
            if (*p != '"') return peek_fault("key must be a string");
            ++i_;
            std::string key;
            if (auto f = read_string(key, true)) return f;

            Field field = field_of(key);
            if (field != Field::other) {
                // Checked before the colon and only for named fields, so unknown keys may repeat
                // freely; a null sha256 or signature also counts as seen.
                if (seen[static_cast<int>(field)]) return loose("duplicate field `" + key + "`");
                seen[static_cast<int>(field)] = true;
            }
            if (auto f = expect_colon()) return f;
            if (field == Field::other) {
                if (auto f = skip_value()) return f;
                continue;
            }
            // The optional members may also be null, meaning absent.
            if ((field == Field::sha256 || field == Field::signature) && skip_ws() == 'n') {
                ++i_;
                if (auto f = expect_ident("ull")) return f;
                continue;
            }
            std::string value;
            if (auto f = read_string_value(value)) return f;
            slot(field) = std::move(value);
        }
        // version is checked first, so when both are absent only version is named.
        if (!version) return loose("missing field `version`");
        if (!url) return loose("missing field `download_url`");
        out.version = std::move(*version);
        out.download_url = std::move(*url);
        out.sha256 = std::move(sha256);
        out.signature = std::move(signature);
        return std::nullopt;
    }

    // After a fault in the members only this method's movement of the cursor matters; read_record
    // keeps the members' fault and drops this one.
    std::optional<Fault> end_object() {
        auto p = skip_ws();
        if (!p) return peek_fault("EOF while parsing an object");
        if (*p == '}') {
            ++i_;
            return std::nullopt;
        }
        if (*p == ',') return peek_fault("trailing comma");
        return peek_fault("trailing characters");
    }

    std::optional<Fault> expect_colon() {
        auto p = skip_ws();
        if (!p) return peek_fault("EOF while parsing an object");
        if (*p != ':') return peek_fault("expected `:`");
        ++i_;
        return std::nullopt;
    }

    // The array form: exactly ["<version>", "<download_url>"].
    std::optional<Fault> read_elements(VersionInfo& out) {
        // Fewer than two elements fail. ["1"] gives "invalid length 1, expected struct VersionInfo
        // with 2 elements", pinned at column 5 after end_array consumes the bracket.
        std::string values[2];
        for (int k = 0; k < 2; ++k) {
            auto p = skip_ws();
            if (!p) return peek_fault("EOF while parsing a list");
            if (*p == ']')
                return loose("invalid length " + std::to_string(k) + ", expected struct VersionInfo with 2 elements");
            if (k > 0) {
                if (*p != ',') return peek_fault("expected `,` or `]`");
                ++i_;
                p = skip_ws();
                if (!p) return peek_fault("EOF while parsing a value");
                if (*p == ']') return peek_fault("trailing comma");
            }
            if (auto f = read_string_value(values[k])) return f;
        }
        out.version = std::move(values[0]);
        out.download_url = std::move(values[1]);
        return std::nullopt;
    }

    // After the second element only "]" may come; a third element is refused.
    std::optional<Fault> end_array() {
        auto p = skip_ws();
        if (!p) return peek_fault("EOF while parsing a list");
        if (*p == ']') {
            ++i_;
            return std::nullopt;
        }
        // A comma followed by anything but a bracket is reported as trailing characters at that
        // next byte, so ["a","b","c"] fails at the third element's opening quote.
        if (*p == ',') {
            ++i_;
            auto q = skip_ws();
            if (q && *q == ']') return peek_fault("trailing comma");
        }
        return peek_fault("trailing characters");
    }

    // Only a string is accepted; any other value is described by type, so a version of 1.5 gives
    // "invalid type: floating point `1.5`, expected a string".
    std::optional<Fault> read_string_value(std::string& out) {
        auto p = skip_ws();
        if (!p) return peek_fault("EOF while parsing a value");
        if (*p == '"') {
            ++i_;
            return read_string(out, true);
        }
        return fix(describe_unexpected("a string"));
    }

    // --- describing a value of the wrong type ------------------------------
    Fault describe_unexpected(const std::string& expected) {
        auto mismatch = [&](const std::string& found) {
            return loose("invalid type: " + found + ", expected " + expected);
        };
        unsigned char c = peek_or_null();
        switch (c) {
            case 'n':
                ++i_;
                if (auto f = expect_ident("ull")) return *f;
                return mismatch("null");
            case 't':
                ++i_;
                if (auto f = expect_ident("rue")) return *f;
                return mismatch("boolean `true`");
            case 'f':
                ++i_;
                if (auto f = expect_ident("alse")) return *f;
                return mismatch("boolean `false`");
            case '"': {
                ++i_;
                std::string text;
                if (auto f = read_string(text, true)) return *f;
                return mismatch("string " + debug_quoted(text));
            }
            case '[':
                return mismatch("sequence");
            case '{':
                return mismatch("map");
            default:
                break;
        }
        if (c == '-' || is_digit(c)) {
            std::string found;
            if (auto f = read_number(found)) return *f;
            return mismatch(found);
        }
        return peek_fault("expected value");
    }

    // Each byte is consumed before it is compared, so a mismatch is reported at the offending byte
    // itself.
    std::optional<Fault> expect_ident(std::string_view rest) {
        for (char want : rest) {
            auto c = next();
            if (!c) return fault("EOF while parsing a value");
            if (*c != static_cast<unsigned char>(want)) return fault("expected ident");
        }
        return std::nullopt;
    }

    // Reads a number and describes it: integer `N` or floating point `F`.
    // Without `describe` only its form is checked, as for a skipped member,
    // so no magnitude can fail it.
    std::optional<Fault> read_number(std::string& found, bool describe = true) {
        // Follows the JSON number grammar: optional minus, then a single 0 or digits without a
        // leading zero. An optional fraction needs at least one digit, and an optional exponent
        // takes an optional sign and at least one digit. "01" fails at its second digit.
        size_t start = i_;
        bool negative = false;
        if (peek_or_null() == '-') {
            negative = true;
            ++i_;
        }
        auto first = next();
        if (!first) return fault("EOF while parsing a value");
        if (*first == '0') {
            if (is_digit(peek_or_null())) return peek_fault("invalid number");
        } else if (is_digit(*first)) {
            while (is_digit(peek_or_null())) ++i_;
        } else {
            return fault("invalid number");
        }
        bool is_float = false;
        if (peek_or_null() == '.') {
            is_float = true;
            ++i_;
            if (!is_digit(peek_or_null()))
                return peek() ? peek_fault("invalid number") : peek_fault("EOF while parsing a value");
            while (is_digit(peek_or_null())) ++i_;
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            is_float = true;
            ++i_;
            if (peek_or_null() == '+' || peek_or_null() == '-') ++i_;
            auto d = next();
            if (!d) return fault("EOF while parsing a value");
            if (!is_digit(*d)) return fault("invalid number");
            while (is_digit(peek_or_null())) ++i_;
        }
        if (!describe) return std::nullopt;
        std::string text(s_.substr(start, i_ - start));
        // Integers keep their exact value: non-negative up to the 64-bit unsigned maximum,
        // negative down to -2^63. -0 is described as integer `0`.
        if (!is_float) {
            std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
            std::uint64_t n = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc() && ptr == digits.data() + digits.size()) {
                if (!negative) {
                    found = "integer `" + std::to_string(n) + "`";
                    return std::nullopt;
                }
                // INT64_MAX + 1 is 2^63, the magnitude of the smallest signed 64-bit value.
                if (n <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                    found = n == 0 ? "integer `0`" : "integer `-" + std::to_string(n) + "`";
                    return std::nullopt;
                }
            }
        }
        // Integers beyond 64 bits are read as floating point, as JSON readers commonly do.
        double d = std::strtod(text.c_str(), nullptr);
        // A magnitude past the double range, such as 1e400, becomes infinity and fails; skipped
        // members never reach this check.
        if (std::isinf(d)) return fault("number out of range");
        // An integer past the exact ranges is described as a double: -9223372036854775809 becomes
        // floating point `-9223372036854776000.0`.
        found = "floating point `" + float_text(d) + "`";
        return std::nullopt;
    }

    // Shortest digits that read back as `d`, written out without an exponent
    // and always with a decimal point ("2.0", "0.1", "1e300" as 1 and 300 zeros).
    static std::string float_text(double d) {
        // The shortest scientific form is split into digits and exponent, then the point is placed
        // at exponent + 1. 123.45 is "1.2345e+02", giving digits 12345 and point 3, hence
        // "123.45". 0.1 gives point 0 and "0.1"; 2.0 gives "2", padded to "2.0".
        char buf[64];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        if (ec != std::errc()) return std::to_string(d);
        std::string sci(buf, ptr);  // [-]D[.DDD]e[+-]XX
        std::string sign;
        // The sign is set aside so the digit walk sees only digits, the dot and the exponent.
        if (sci[0] == '-') sign = "-", sci.erase(0, 1);
        size_t e = sci.find('e');
        int exponent = std::atoi(sci.c_str() + e + 1);
        std::string digits;
        for (size_t k = 0; k < e; ++k)
            if (sci[k] != '.') digits += sci[k];
        // value = 0.digits * 10^(exponent + 1)
        int point = exponent + 1;
        std::string out;
        if (point <= 0) {
            out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
        }
        return sign + out;
    }

    // A text in double quotes with quotes, backslashes and control characters escaped.
    static std::string debug_quoted(const std::string& text) {
        std::string out = "\"";
        for (unsigned char c : text) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        char esc[16];
                        std::snprintf(esc, sizeof esc, "\\u{%x}", c);
                        out += esc;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        return out + "\"";
    }

    // --- strings -----------------------------------------------------------
    // Reads the rest of a string whose opening quote was consumed. With `keep`
    // the decoded text is built and must be UTF-8; otherwise it is only checked.
    std::optional<Fault> read_string(std::string& out, bool keep) {
        // Runs of ordinary bytes between escapes are appended in one piece rather than byte by
        // byte.
        out.clear();
        size_t start = i_;
        for (;;) {
            while (i_ < s_.size()) {
                auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            // An unclosed string fails here at end of input.
            if (i_ == s_.size()) return fault("EOF while parsing a string");
            auto c = static_cast<unsigned char>(s_[i_]);
            if (keep) out.append(s_.substr(start, i_ - start));
            if (c == '"') {
                ++i_;
                // UTF-8 is checked once over the whole decoded text, so a bad byte anywhere is
                // reported at the closing quote; text that is not kept is never checked.
                if (keep && !utf8::is_valid(out)) return fault("invalid unicode code point");
                return std::nullopt;
            }
            if (c == '\\') {
                ++i_;
                if (auto f = read_escape(out, keep)) return f;
                start = i_;
                continue;
            }
            ++i_;
            // The control byte is consumed first, so the column names that byte.
            return fault("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    // Reads exactly four hex digits of either case, most significant first: 00e9 gives 0xE9.
    std::optional<Fault> read_hex4(std::uint32_t& value) {
        value = 0;
        for (int k = 0; k < 4; ++k) {
            auto c = next();
            if (!c) return fault("EOF while parsing a string");
            std::uint32_t digit;
            if (*c >= '0' && *c <= '9') digit = *c - '0';
            else if (*c >= 'a' && *c <= 'f') digit = *c - 'a' + 10;
            else if (*c >= 'A' && *c <= 'F') digit = *c - 'A' + 10;
            else return fault("invalid escape");
            value = value * 16 + digit;
        }
        return std::nullopt;
    }

    std::optional<Fault> read_escape(std::string& out, bool keep) {
        auto c = next();
        if (!c) return fault("EOF while parsing a string");
        // Zero is left only by 'u', since no plain escape decodes to a zero byte.
        char plain = 0;
        switch (*c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fault("invalid escape");
        }
        if (plain) {
            if (keep) out += plain;
            return std::nullopt;
        }
        std::uint32_t cp;
        if (auto f = read_hex4(cp)) return f;
        if (!keep) return std::nullopt;  // skipped text is only checked for form
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek_or_null() != '\\') return fault("lone leading surrogate in hex escape");
            ++i_;
            // A backslash followed by any other escape letter, such as \n, is reported here.
            if (peek_or_null() != 'u') return fault("unexpected end of hex escape");
            ++i_;
            std::uint32_t low;
            if (auto f = read_hex4(low)) return f;
            if (low < 0xDC00 || low > 0xDFFF) return fault("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, cp);
        return std::nullopt;
    }

    // --- skipping a member we do not use -----------------------------------
    // Iterative, so deep nesting cannot exhaust the stack.
    std::optional<Fault> skip_value() {
        // The stack of brackets still open stands in for recursion; the skipped value ends only
        // when the stack is empty again.
        std::vector<char> open;  // enclosing '[' / '{'
        for (;;) {
            // One value (or the start of a container).
            auto p = skip_ws();
            if (!p) return peek_fault("EOF while parsing a value");
            bool opened = false;
            switch (*p) {
                case 'n': ++i_; if (auto f = expect_ident("ull")) return f; break;
                case 't': ++i_; if (auto f = expect_ident("rue")) return f; break;
                case 'f': ++i_; if (auto f = expect_ident("alse")) return f; break;
                case '"': {
                    ++i_;
                    std::string ignored;
                    if (auto f = read_string(ignored, false)) return f;
                    break;
                }
                case '[':
                case '{':
                    ++i_;
                    open.push_back(static_cast<char>(*p));
                    opened = true;
                    break;
                default:
                    if (*p == '-' || is_digit(*p)) {
                        std::string ignored;
                        if (auto f = read_number(ignored, false)) return f;
                        break;
                    }
                    return peek_fault("expected value");
            }
            if (open.empty()) return std::nullopt;

            // After a value, or right after an opening bracket: close containers
            // until one continues with a comma (or a new container starts).
            bool accept_comma = !opened;
            bool more = false;
            while (!more) {
                char frame = open.back();
                auto q = skip_ws();
                if (!q) return peek_fault(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (*q == ',' && accept_comma) {
                    ++i_;
                    more = true;
                    break;
                }
                if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
                    ++i_;
                    open.pop_back();
                    if (open.empty()) return std::nullopt;
                    accept_comma = true;
                    continue;
                }
                if (accept_comma) return peek_fault(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                more = true;  // first element of a new container
            }
            // Inside an object, every value after a comma or the opening brace is preceded by a
            // key string and a colon, both checked but not kept.
            if (open.back() == '{') {
                auto k = skip_ws();
                if (!k) return peek_fault("EOF while parsing an object");
                if (*k != '"') return peek_fault("key must be a string");
                ++i_;
                std::string ignored;
                if (auto f = read_string(ignored, false)) return f;
                if (auto f = expect_colon()) return f;
            }
        }
    }
};

}  // namespace

Result<VersionInfo> parse_version_info(std::string_view body) {
    ManifestReader reader(body);
    VersionInfo info;
    // The error text is the message followed by " at line L column C".
    if (auto fault = reader.read(info)) return make_error(fault->message + reader.position_text(fault->index));
    return info;
}

}  // namespace qm
