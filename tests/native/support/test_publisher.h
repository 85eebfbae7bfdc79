#pragma once
// A publisher for tests: RFC 8032's first Ed25519 test key (its secret is
// public knowledge, so it signs nothing real) and the policy of a build that
// enforces it.
#include <string>
#include <string_view>

#include "update/update_signature.h"

namespace qm_test {

inline constexpr const char* test_publisher_public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

inline qm::SigningKey test_publisher() {
    const std::array<unsigned char, 32> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                                0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                                0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    return std::move(*qm::SigningKey::from_seed(seed));
}

inline qm::UpdatePolicy test_publisher_policy() { return {*qm::parse_public_key(test_publisher_public_key)}; }

inline qm::Sha256Digest sha256_of(std::string_view bytes) {
    qm::Sha256 h;
    h.update(bytes);
    return h.finish();
}

inline std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace qm_test
