/*
 * Validates and repairs UTF-8 by Unicode's well-formed byte ranges, and converts between UTF-8
 * text and paths. sequence_at is the one decoder: is_valid stops at its first 0, and lossy writes
 * one U+FFFD per ill-formed run and skips ahead by the bad length it reports.
 */
#include "common/utf8.h"

namespace qm::utf8 {

std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Lead bytes C0, C1, F5 to FF and stray continuation bytes fall through to 0 with bad 1. For
    // E0, ED, F0 and F4, only the second byte gets a narrower range, which rules out overlong
    // forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;  // no UTF-16 surrogates
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    std::size_t got = 0;
    // The size bound makes a sequence cut off at the end of the text ill-formed, with bad covering
    // the bytes present.
    while (got < need && i + 1 + got < s.size()) {
        const unsigned char b = byte(i + 1 + got);
        if (b < (got == 0 ? lo : 0x80) || b > (got == 0 ? hi : 0xBF)) break;
        ++got;
    }
    if (got == need) return need + 1;
    // Example: E2 82 41 needs 2 more bytes, accepts 82 and stops at 41, so bad is 2; lossy emits
    // one U+FFFD and resumes at 41.
    bad = got + 1;
    return 0;
}

bool is_valid(std::string_view s) {
    for (std::size_t i = 0, bad = 0; i < s.size();) {
        std::size_t len = sequence_at(s, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0, bad = 0; i < s.size();) {
        std::size_t len = sequence_at(s, i, bad);
        if (len == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::filesystem::path to_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string from_path(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace qm::utf8
