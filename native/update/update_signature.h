#pragma once
// Publisher signatures and archive hashes of updates (Ed25519 and SHA-256, by
// libsodium). The signed message binds an update's version text to its
// archive's SHA-256:
//
//   "quillmere-update-v1" 0x00
//   u64 big-endian byte length of the version text, then its bytes
//   u64 big-endian 32, then the 32 bytes of the archive's SHA-256
//
// The download URL is not signed: the hash pins the bytes wherever they come from.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct crypto_hash_sha256_state;

namespace qm {

using Sha256Digest = std::array<unsigned char, 32>;
using PublicKey = std::array<unsigned char, 32>;

// The fixed start of every signed message.
inline constexpr std::string_view update_signature_context{"quillmere-update-v1\0", 20};

// SHA-256 fed piece by piece, so a download is hashed as it streams in.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    std::unique_ptr<crypto_hash_sha256_state> state_;
};

// Lower-case hex, as manifests carry it.
std::string to_hex(const Sha256Digest& digest);
// 64 hex digits (either case); an error names what is wrong.
Result<Sha256Digest> parse_sha256_hex(std::string_view hex);

// Standard base64 (with padding) of exactly 32 bytes, as QM_UPDATE_PUBLIC_KEY holds it.
Result<PublicKey> parse_public_key(std::string_view base64);
std::string public_key_base64(const PublicKey& key);

// The exact bytes that are signed for `version` and `digest`.
std::string update_signing_message(std::string_view version, const Sha256Digest& digest);

// Checks a base64 signature over the message for `version` and `digest`.
Result<void> verify_update_signature(const PublicKey& key, std::string_view version, const Sha256Digest& digest,
                                     std::string_view signature_base64);

// A private signing key; its bytes are wiped when it goes away.
class SigningKey {
public:
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    SigningKey(SigningKey&& other) noexcept;
    ~SigningKey();

    static Result<SigningKey> generate();
    static Result<SigningKey> from_seed(const std::array<unsigned char, 32>& seed);

    PublicKey public_key() const;
    // Base64 signature of the message for `version` and `digest`.
    std::string sign(std::string_view version, const Sha256Digest& digest) const;
    // The 32-byte seed the key is made from (for storing it).
    std::array<unsigned char, 32> seed() const;

private:
    SigningKey();
    std::array<unsigned char, 64> secret_{};  // seed followed by the public key
};

// What a manifest says about its archive, passed from the check to the download.
struct UpdateIntegrity {
    std::optional<std::string> sha256;     // hex
    std::optional<std::string> signature;  // base64
};

// What this build demands of an update: with a publisher key, a valid signature.
struct UpdatePolicy {
    std::optional<PublicKey> publisher_key;
};

// The policy of this build, from QM_UPDATE_PUBLIC_KEY; an error (the key is not
// 32 bytes of base64) means nothing may be trusted.
Result<UpdatePolicy> build_update_policy();

// Decides whether an update may be fetched and installed. With a key, the
// signature must cover `version` and `sha256`; without one, a `sha256` that is
// present must at least be well formed. Gives the hash the archive must have,
// if any; the error is a description for the "验证更新失败: " prefix.
Result<std::optional<Sha256Digest>> vet_update(const UpdatePolicy& policy, std::string_view version,
                                              const UpdateIntegrity& integrity);

// The text of a failed verification: a fixed prefix, then the description.
inline constexpr const char* verify_failure_prefix = "验证更新失败: ";

}  // namespace qm
