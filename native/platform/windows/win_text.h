#pragma once
// UTF-8 <-> UTF-16 for the wide Windows API.
#include <string>
#include <string_view>

namespace qm::platform::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

}  // namespace qm::platform::win
