/*
 * Tests parse_version_info with tables of bodies, each paired with the expected fields or the
 * exact error text. The error text gives the line and column where parsing stopped. An accepted
 * body is either an object holding version and download_url strings (optionally sha256 and
 * signature), or an array of exactly two strings. Other object members are skipped after a check
 * of their syntax. Further tests cover the optional hash and signature members, very deep nesting
 * inside a skipped member, and a NUL byte after the value.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using qm::parse_version_info;

// One accepted body, with the version and download URL it must produce.
struct Good {
    std::string body;
    std::string version;
    std::string url;
};

// The cases cover whitespace around tokens, members in any order, unknown members of any shape and
// nesting, skipped numbers far outside the double range, escapes in keys and values, the array
// form with empty strings, and untrimmed UTF-8 values.
TEST(ManifestReader, AcceptedRecords) {
    const std::vector<Good> cases = {
        {R"({"version":"1.0.0","download_url":"http://h/a.zip"})", "1.0.0", "http://h/a.zip"},
        {" \r\n\t{ \"download_url\" : \"u\" , \"version\" : \"2\" } \n\t\r ", "2", "u"},
        // Other members are skipped whatever they hold.
        {R"({"a":[1,{"b":null,"c":[[],{}]}],"version":"1","c":-1.5e3,"download_url":"u","d":{"e":"\u00e9\"x"},"f":true,"g":false,"h":0})",
         "1", "u"},
        // A skipped number is checked for its form only, never for its magnitude.
        {R"({"version":"1","download_url":"u","x":1e400})", "1", "u"},
        {R"({"x":[-1e-400,123456789012345678901234567890e999],"version":"1","download_url":"u"})", "1", "u"},
        // Escapes are decoded, surrogate pairs included; an escaped key still names the member.
        {R"({"vers\u0069on":"1\u00e9\ud83d\ude00\n\t\"\\\/","download_url":"a\/b"})",
         "1\xc3\xa9\xf0\x9f\x98\x80\n\t\"\\/", "a/b"},
        // The two-string array form.
        {R"(["3.1","http://h/u.zip"])", "3.1", "http://h/u.zip"},
        {R"([ "", "" ])", "", ""},
        // Texts are taken as they are: no trimming, any UTF-8.
        {"{\"version\":\" 1.0 \\r\\n\",\"download_url\":\"\xe4\xb8\xad\"}", " 1.0 \r\n", "\xe4\xb8\xad"},
    };
    // ASSERT stops at the first rejected body and prints its error, because the field checks after
    // it would be meaningless.
    for (const auto& c : cases) {
        auto got = parse_version_info(c.body);
        ASSERT_TRUE(got) << c.body << " -> " << got.error();
        EXPECT_EQ(got->version, c.version) << c.body;
        EXPECT_EQ(got->download_url, c.url) << c.body;
    }
}

// One rejected body, with the exact error text expected for it.
struct Bad {
    std::string body;
    std::string error;
};

// The column is that of the last character read. In {"version":"1","version":"2"…, the brace is
// column 1, "version" spans 2–10, ":" is 11, "1" spans 12–14, "," is 15, and the second key's
// closing quote lands on 24. Wrong-type values point at their last character, while [ and { point
// at their opening bracket. 18446744073709551616 is one above the largest unsigned 64-bit value,
// so it is reported as floating point.
TEST(ManifestReader, RecordFaults) {
    const std::vector<Bad> cases = {
        {R"({"version":"1"})", "missing field `download_url` at line 1 column 15"},
        {R"({"download_url":"u"})", "missing field `version` at line 1 column 20"},
        {R"({})", "missing field `version` at line 1 column 2"},
        {R"({"version":"1","version":"2","download_url":"u"})", "duplicate field `version` at line 1 column 24"},
        {R"({"download_url":"u","version":"1","download_url":"v"})", "duplicate field `download_url` at line 1 column 48"},
        {"{\n  \"version\": \"1\"\n}", "missing field `download_url` at line 3 column 1"},
        // Values of the wrong type.
        {R"({"version":2,"download_url":"u"})", "invalid type: integer `2`, expected a string at line 1 column 12"},
        {R"({"version":-3,"download_url":"u"})", "invalid type: integer `-3`, expected a string at line 1 column 13"},
        {R"({"version":1.5,"download_url":"u"})", "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
        {R"({"version":2e2,"download_url":"u"})", "invalid type: floating point `200.0`, expected a string at line 1 column 14"},
        {R"({"version":18446744073709551616,"download_url":"u"})",
         "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 column 31"},
        {R"({"version":null,"download_url":"u"})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"version":true,"download_url":"u"})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
        {R"({"version":"1","download_url":false})", "invalid type: boolean `false`, expected a string at line 1 column 35"},
        {R"({"version":[1],"download_url":"u"})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"version":{},"download_url":"u"})", "invalid type: map, expected a string at line 1 column 11"},
        // Neither object nor array.
        {R"(42)", "invalid type: integer `42`, expected struct VersionInfo at line 1 column 2"},
        {R"(null)", "invalid type: null, expected struct VersionInfo at line 1 column 4"},
        {R"("a \"b\"")", "invalid type: string \"a \\\"b\\\"\", expected struct VersionInfo at line 1 column 9"},
        // The array form.
        {R"(["1"])", "invalid length 1, expected struct VersionInfo with 2 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct VersionInfo with 2 elements at line 1 column 2"},
        {R"(["1","u","x"])", "trailing characters at line 1 column 10"},
        {R"(["1","u",])", "trailing comma at line 1 column 10"},
        {R"([1,"u"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto got = parse_version_info(c.body);
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error(), c.error) << c.body;
    }
}

// Counting the body {"version":"1","download_url":"u"} gives 34 characters, so " x" fails at 36
// and a directly following {} at 35. An empty body fails at column 0 and a UTF-8 byte-order mark
// is not skipped. 1e999 is out of range here because it is the value of a field, whereas the same
// number in a skipped member is accepted.
TEST(ManifestReader, SyntaxFaults) {
    const std::vector<Bad> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"<html><body>Not Found</body></html>", "expected value at line 1 column 1"},
        {"\xef\xbb\xbf{\"version\":\"1\",\"download_url\":\"u\"}", "expected value at line 1 column 1"},
        {R"({"version":"1","download_url":"u"} x)", "trailing characters at line 1 column 36"},
        {R"({"version":"1","download_url":"u"}{})", "trailing characters at line 1 column 35"},
        {R"({"version":"1","download_url":"u")", "EOF while parsing an object at line 1 column 33"},
        {R"({"version":"1" "download_url":"u"})", "expected `,` or `}` at line 1 column 16"},
        {R"({"version" "1"})", "expected `:` at line 1 column 12"},
        {R"({version:"1"})", "key must be a string at line 1 column 2"},
        {R"({"version":"1",})", "trailing comma at line 1 column 16"},
        {"{\"version\":\"1\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {R"({"version":"\q"})", "invalid escape at line 1 column 14"},
        {R"({"version":"\u12G4"})", "invalid escape at line 1 column 17"},
        {R"({"version":"\ud800x","download_url":"u"})", "lone leading surrogate in hex escape at line 1 column 18"},
        {R"({"version":"\ud800\u0041","download_url":"u"})", "lone leading surrogate in hex escape at line 1 column 24"},
        {"{\"version\":\"\xff\",\"download_url\":\"u\"}", "invalid unicode code point at line 1 column 14"},
        {R"({"version":"1)", "EOF while parsing a string at line 1 column 13"},
        {R"({"version":tru})", "expected ident at line 1 column 15"},
        {R"({"version":01})", "invalid number at line 1 column 13"},
        {R"({"version":1e999,"download_url":"u"})", "number out of range at line 1 column 16"},
        {R"({"x":1e,"version":"1","download_url":"u"})", "invalid number at line 1 column 8"},
        {R"({"x":-,"version":"1","download_url":"u"})", "invalid number at line 1 column 7"},
        {R"({"a":[1,2,})", "expected value at line 1 column 11"},
        {R"({"a":{"b" 1}})", "expected `:` at line 1 column 11"},
        {R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"a":[1,2)", "EOF while parsing a list at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto got = parse_version_info(c.body);
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error(), c.error) << c.body;
    }
}

// An empty signature stays an empty string, distinct from absent. null counts as absent, yet a
// member given as null still makes a later one of the same name a duplicate, as the signature
// fault at column 62 shows.
TEST(ManifestReader, ArchiveHashAndSignatureAreOptionalTexts) {
    struct Case {
        std::string body;
        std::optional<std::string> sha256, signature;
    };
    const std::vector<Case> cases = {
        {R"({"version":"1","download_url":"u","sha256":"ab","signature":"c2ln"})", "ab", "c2ln"},
        {R"({"signature":"","version":"1","download_url":"u"})", std::nullopt, ""},
        // null means absent, as for any optional member.
        {R"({"signature":null,"version":"1","sha256":null,"download_url":"u"})", std::nullopt, std::nullopt},
        {R"({"version":"1","download_url":"u"})", std::nullopt, std::nullopt},
        // The array form stays two strings: a longer one would break older launchers.
        {R"(["1","u"])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_version_info(c.body);
        ASSERT_TRUE(got) << c.body << " -> " << got.error();
        EXPECT_EQ(got->version, "1");
        EXPECT_EQ(got->sha256, c.sha256) << c.body;
        EXPECT_EQ(got->signature, c.signature) << c.body;
    }
    const std::vector<Bad> faults = {
        {R"({"version":"1","download_url":"u","sha256":"a","sha256":"b"})", "duplicate field `sha256` at line 1 column 55"},
        {R"({"version":"1","download_url":"u","signature":null,"signature":"x"})",
         "duplicate field `signature` at line 1 column 62"},
        {R"({"version":"1","download_url":"u","sha256":5})", "invalid type: integer `5`, expected a string at line 1 column 44"},
        {R"({"version":"1","download_url":"u","signature":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 50"},
        {R"({"version":"1","download_url":"u","signature":nul})", "expected ident at line 1 column 50"},
    };
    for (const auto& c : faults) {
        auto got = parse_version_info(c.body);
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error(), c.error) << c.body;
    }
}

// 200000 levels of brackets in a skipped member must be handled without one stack frame per level,
// or the parser would overflow the stack.
TEST(ManifestReader, DeeplyNestedSkippedMemberDoesNotExhaustTheStack) {
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    auto got = parse_version_info("{\"x\":" + deep + ",\"version\":\"1\",\"download_url\":\"u\"}");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->version, "1");
}

// A NUL byte is no end of the body (a common JSON library stops there).
TEST(ManifestReader, NulByteAfterTheValueIsTrailing) {
    using namespace std::string_literals;
    // The NUL byte sits at column 35 after the 34-character object, and at column 11 after
    // "[\"1\",\"u\"] ". A body holding only a NUL fails at column 1.
    const std::vector<Bad> cases = {
        {"{\"version\":\"1\",\"download_url\":\"u\"}\0"s, "trailing characters at line 1 column 35"},
        {"[\"1\",\"u\"] \0{}"s, "trailing characters at line 1 column 11"},
        {"\0"s, "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto got = parse_version_info(c.body);
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error(), c.error) << c.body;
    }
}

}  // namespace
