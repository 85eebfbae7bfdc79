#pragma once
// UTF-8 checks and conversions shared by every module that meets outside text.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::utf8 {

// Length of the well-formed sequence that starts at `i`, or 0 when it is
// ill-formed; then `bad` is the length of its maximal subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad);

bool is_valid(std::string_view s);

// The text with every maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy(std::string_view s);

void append(std::string& out, char32_t code_point);

// A path from UTF-8 text and back. The plain std::string conversions of
// std::filesystem use the system's narrow code page where paths are wide.
std::filesystem::path to_path(std::string_view text);
std::string from_path(const std::filesystem::path& path);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace qm::utf8
