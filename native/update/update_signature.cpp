/*
 * Wraps libsodium for update integrity: streaming SHA-256, hex and base64 conversion, Ed25519
 * signing and verification, and the decision whether an update may be installed. Signing and
 * verifying both build their input through update_signing_message, so the two sides agree byte for
 * byte. build_update_policy turns the built-in key text into a policy. vet_update applies that
 * policy to a manifest's sha256 and signature and returns the digest the downloaded archive must
 * then match. SigningKey keeps libsodium's 64-byte secret and wipes it on move and on destruction.
 */
#include "update/update_signature.h"

#include <sodium.h>

#include <cstdint>

#include "update/publisher_key.h"

namespace qm {

namespace {

// sodium_init is idempotent and thread-safe; it only fails without a usable
// random source, which matters for key generation alone.
bool sodium_ready() { return sodium_init() >= 0; }

// Writes n as eight bytes, most significant first; n = 5 gives 00 00 00 00 00 00 00 05.
void append_length(std::string& out, std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

// Decodes standard padded base64 into exactly `size` bytes, nothing left over.
template <size_t N>
bool decode_base64_exact(std::string_view text, std::array<unsigned char, N>& out) {
    // sodium_base642bin fails when the text would decode to more than N bytes; the len check
    // rejects fewer, and the end check rejects trailing characters it stopped at.
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return len == N && end == text.data() + text.size();
}

template <size_t N>
std::string encode_base64(const std::array<unsigned char, N>& bytes) {
    // The encoded length includes a terminating NUL; for N = 32 it is 45, trimmed below to 44
    // characters.
    std::string out(sodium_base64_ENCODED_LEN(N, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), N, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace

// --- hashing -------------------------------------------------------------------

Sha256::Sha256() : state_(std::make_unique<crypto_hash_sha256_state>()) {
    sodium_ready();
    crypto_hash_sha256_init(state_.get());
}
// The special members are defaulted here, where crypto_hash_sha256_state is complete, because the
// header only forward-declares it for the unique_ptr.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    crypto_hash_sha256_update(state_.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Produces the digest of every byte passed to update since construction.
Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    crypto_hash_sha256_final(state_.get(), d.data());
    return d;
}

// sodium_bin2hex also writes a NUL, hence 65 bytes, popped to leave 64 lower-case digits.
std::string to_hex(const Sha256Digest& digest) {
    std::string out(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), digest.data(), digest.size());
    out.pop_back();
    return out;
}

Result<Sha256Digest> parse_sha256_hex(std::string_view hex) {
    Sha256Digest d{};
    size_t len = 0;
    const char* end = nullptr;
    // The size test rejects e.g. 63 digits at once; hex2bin stops at the first non-hex character,
    // which the end check then catches.
    if (hex.size() != 64 ||
        sodium_hex2bin(d.data(), d.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 || len != d.size() ||
        end != hex.data() + hex.size())
        return make_error("sha256 is not 64 hex digits");
    return d;
}

// --- keys and signatures -------------------------------------------------------

Result<PublicKey> parse_public_key(std::string_view base64) {
    PublicKey key{};
    // 32 bytes encode to exactly 44 characters, ending in one '='.
    if (!decode_base64_exact(base64, key)) return make_error("the publisher key is not base64 of 32 bytes");
    return key;
}

std::string public_key_base64(const PublicKey& key) { return encode_base64(key); }

// For version "1.2" the message is 20 + 8 + 3 + 8 + 32 = 71 bytes; the length prefixes keep
// different versions from producing the same bytes.
std::string update_signing_message(std::string_view version, const Sha256Digest& digest) {
    std::string m(update_signature_context);
    append_length(m, version.size());
    m.append(version);
    append_length(m, digest.size());
    m.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return m;
}

Result<void> verify_update_signature(const PublicKey& key, std::string_view version, const Sha256Digest& digest,
                                     std::string_view signature_base64) {
    // The signature is decoded before the library is started, so malformed text is reported first.
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    if (!decode_base64_exact(signature_base64, sig)) return make_error("the signature is not base64 of 64 bytes");
    if (!sodium_ready()) return make_error("the crypto library cannot start");
    const std::string m = update_signing_message(version, digest);
    if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                    key.data()) != 0)
        return make_error("the signature does not match the publisher key for this version and sha256");
    return {};
}

SigningKey::SigningKey() = default;
// Copies the 64 secret bytes, then wipes the source, so only the new object holds the key.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_) { sodium_memzero(other.secret_.data(), 64); }
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

Result<SigningKey> SigningKey::generate() {
    if (!sodium_ready()) return make_error("no random source for a new key");
    SigningKey k;
    PublicKey pk{};
    // The public key output is discarded; it stays recoverable from secret_, as public_key() does.
    crypto_sign_keypair(pk.data(), k.secret_.data());
    return k;
}

Result<SigningKey> SigningKey::from_seed(const std::array<unsigned char, 32>& seed) {
    if (!sodium_ready()) return make_error("the crypto library cannot start");
    SigningKey k;
    PublicKey pk{};
    // The same seed always gives the same key pair, so a value saved from seed() restores the key.
    crypto_sign_seed_keypair(pk.data(), k.secret_.data(), seed.data());
    return k;
}

PublicKey SigningKey::public_key() const {
    PublicKey pk{};
    crypto_sign_ed25519_sk_to_pk(pk.data(), secret_.data());
    return pk;
}

std::array<unsigned char, 32> SigningKey::seed() const {
    std::array<unsigned char, 32> s{};
    crypto_sign_ed25519_sk_to_seed(s.data(), secret_.data());
    return s;
}

// Signs exactly the message verify_update_signature checks; the 64-byte signature becomes 88
// base64 characters.
std::string SigningKey::sign(std::string_view version, const Sha256Digest& digest) const {
    const std::string m = update_signing_message(version, digest);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         secret_.data());
    return encode_base64(sig);
}

// --- policy --------------------------------------------------------------------

Result<UpdatePolicy> build_update_policy() {
    std::string_view text = build_publisher_key_text();
    // Empty key text means unsigned updates: a policy with no publisher key.
    if (text.empty()) return UpdatePolicy{};
    auto key = parse_public_key(text);
    if (!key) return make_error("the built-in publisher key is not base64 of 32 bytes");
    return UpdatePolicy{*key};
}

// The sha256 is parsed before the key is consulted, so a malformed hash fails even unsigned. With
// a key, a missing signature is reported before a missing sha256.
Result<std::optional<Sha256Digest>> vet_update(const UpdatePolicy& policy, std::string_view version,
                                              const UpdateIntegrity& integrity) {
    std::optional<Sha256Digest> digest;
    if (integrity.sha256) {
        auto parsed = parse_sha256_hex(*integrity.sha256);
        if (!parsed) return make_error(parsed.error());
        digest = *parsed;
    }
    if (!policy.publisher_key) return digest;
    if (!integrity.signature) return make_error("the update carries no signature");
    if (!digest) return make_error("the update carries no sha256");
    auto verified = verify_update_signature(*policy.publisher_key, version, *digest, *integrity.signature);
    if (!verified) return make_error(verified.error());
    return digest;
}

}  // namespace qm
