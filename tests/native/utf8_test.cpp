#include "common/utf8.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Utf8, ReplacesEachMaximalIllFormedSubpartOnce) {
    const std::string R(utf8::kReplacement);
    struct Case {
        std::string in, out;
        bool valid;
    } cases[] = {
        {"", "", true},
        {"Zentha.exe", "Zentha.exe", true},
        {"\xE6\xB8\xB8\xE6\x88\x8F", "\xE6\xB8\xB8\xE6\x88\x8F", true},  // 游戏
        {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE", true},                    // 4-byte sequence
        {"a\xFF" "b", "a" + R + "b", false},
        {"\xC0\xAF", R + R, false},                   // overlong lead is its own subpart
        {"\xED\xA0\x80", R + R + R, false},           // surrogate: E0 range rule breaks at byte 2
        {"\xE6\xB8", R, false},                       // truncated at the end: one replacement
        {"\xE6\xB8" "x", R + "x", false},
        {"\xF4\x90\x80\x80", R + R + R + R, false},   // above U+10FFFF
        {std::string("\xFF\xFE" "1\0.\0", 6), R + R + std::string("1\0.\0", 4), false},  // UTF-16 text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.out);
        EXPECT_EQ(utf8::is_valid(c.in), c.valid);
    }
}

TEST(Utf8, AppendsCodePointsOfEveryLength) {
    std::string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\u2018', U'\U0001F3AE'}) utf8::append(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x80\x98\xF0\x9F\x8E\xAE");
    EXPECT_TRUE(utf8::is_valid(out));
}

}  // namespace
}  // namespace qm
