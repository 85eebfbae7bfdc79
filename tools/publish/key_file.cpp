#include "key_file.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace qm::publish {

namespace {

// PrivateKeyInfo { version 0, AlgorithmIdentifier { id-Ed25519 }, OCTET STRING { OCTET STRING seed } }
constexpr std::array<unsigned char, 16> pkcs8_prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view pem_begin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view pem_end = "-----END PRIVATE KEY-----";

// Wipes a buffer of key material when the scope ends, whatever the path out.
template <size_t N>
struct Wiped {
    std::array<unsigned char, N> bytes{};
    ~Wiped() { sodium_memzero(bytes.data(), N); }
};

}  // namespace

std::string private_key_pem(const SigningKey& key) {
    Wiped<48> der;
    std::copy(pkcs8_prefix.begin(), pkcs8_prefix.end(), der.bytes.begin());
    Wiped<32> seed;
    seed.bytes = key.seed();
    std::copy(seed.bytes.begin(), seed.bytes.end(), der.bytes.begin() + pkcs8_prefix.size());
    std::string b64(sodium_base64_ENCODED_LEN(48, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), der.bytes.data(), der.bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    std::string pem = std::string(pem_begin) + "\n" + b64 + "\n" + std::string(pem_end) + "\n";
    sodium_memzero(b64.data(), b64.size());
    return pem;
}

Result<SigningKey> parse_private_key_pem(std::string_view pem) {
    const auto refused = [] {
        return make_error("not an Ed25519 private key in PKCS#8 PEM form (as keygen or openssl genpkey write it)");
    };
    size_t begin = pem.find(pem_begin);
    if (begin == std::string_view::npos) return refused();
    size_t body = begin + pem_begin.size();
    size_t end = pem.find(pem_end, body);
    if (end == std::string_view::npos) return refused();
    std::string_view b64 = pem.substr(body, end - body);

    Wiped<64> der;  // room for more than a key, so a longer structure is seen as such
    size_t len = 0;
    const char* stop = nullptr;
    if (sodium_base642bin(der.bytes.data(), der.bytes.size(), b64.data(), b64.size(), " \t\r\n", &len, &stop,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        stop != b64.data() + b64.size() || len != 48 ||
        !std::equal(pkcs8_prefix.begin(), pkcs8_prefix.end(), der.bytes.begin()))
        return refused();
    Wiped<32> seed;
    std::copy(der.bytes.begin() + pkcs8_prefix.size(), der.bytes.begin() + 48, seed.bytes.begin());
    return SigningKey::from_seed(seed.bytes);
}

}  // namespace qm::publish
