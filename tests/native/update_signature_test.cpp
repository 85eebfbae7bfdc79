/*
 * Checks the update signing chain against a fixed test vector and against tampered inputs. A
 * SHA-256 digest of the archive and the version text are packed into a signing message, which is
 * signed with an Ed25519 key made from a seed and checked against a base64 public key. The hex and
 * base64 parsers are held to exact lengths and fixed error texts. vet_update combines them under
 * an UpdatePolicy whose publisher key decides whether a signature is required. The error strings
 * compared here are the exact texts the library returns, so changing a message there breaks these
 * tests.
 */
#include "update/update_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qm::PublicKey;
using qm::Sha256Digest;
using qm::SigningKey;
using qm::UpdateIntegrity;
using qm::UpdatePolicy;

// Turns each pair of hex digits into one byte. The loop bound drops a trailing odd digit, and
// std::stoi throws on a pair that does not start with a hex digit, which ends the test instead of
// yielding a wrong byte.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The array starts zero-filled. A length mismatch is reported through EXPECT_EQ and does not stop
// the copy.
template <size_t N>
std::array<unsigned char, N> bytes_of(const std::string& hex) {
    std::array<unsigned char, N> out{};
    const std::string raw = unhex(hex);
    EXPECT_EQ(raw.size(), N);
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

// The fixed vector. The key is RFC 8032's first Ed25519 test key; the archive is
// the 23 bytes "Tovrane update archive\n"; the version has non-ASCII bytes, so
// its length prefix counts bytes. The message, hash and signature were made
// independently (Python's struct and hashlib, `openssl pkeyutl -sign -rawin`).
struct Vector {
    // Hex of the 32-byte private seed; bytes_of<32> turns it into the array SigningKey::from_seed
    // takes.
    const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    // Base64 of the 32-byte public key belonging to the seed. public_key_base64 must produce
    // exactly this text, and parse_public_key must accept it.
    const std::string public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    const std::string archive = "Tovrane update archive\n";
    // The two escaped characters take 3 bytes each, so the text is 6 + 6 = 12 bytes, the count in
    // message's first length field.
    const std::string version = "2.0.0-\xe6\xb5\x8b\xe8\xaf\x95";  // "2.0.0-测试"
    // Lower-case hex of SHA-256 over archive. to_hex output is compared with it directly, so
    // to_hex must print lower case.
    const std::string sha256 = "19341cbd5e108baa9d4a8712b2c7dc9e37b533e4f61a7c64f3b88b731b4a2552";
    // Expected output of update_signing_message: a tag ending in a zero byte, then the version and
    // the hash, each preceded by an 8-byte count with its value in the last byte (12, then 32).
    const std::string message =
        "7175696c6c6d6572652d7570646174652d763100"  // "quillmere-update-v1" and a zero byte
        "000000000000000c"                          // 12 bytes of version text
        "322e302e302de6b58be8af95"                  // the version text
        "0000000000000020"                          // 32 bytes of hash
        "19341cbd5e108baa9d4a8712b2c7dc9e37b533e4f61a7c64f3b88b731b4a2552";
    // Base64 of the 64-byte signature of message under the seed's key. It is 88 characters with
    // two '=' of padding, which the malformed cases below treat as required.
    const std::string signature =
        "ebectuXpO8x+ZIxPM1QUGsA5u8hx4OU1AxgTaqZqW4itOa/LK5JMUOrEmbp4gWWA5DNNtjBcK6y6hmf8NwInBA==";
};

// Runs the whole chain in order: hash the archive, build the message, derive the key, sign, then
// verify with the parsed public key. A break is reported at the first stage that differs.
TEST(UpdateSignature, FixedVector) {
    const Vector v;
    qm::Sha256 hash;
    hash.update(v.archive);
    const Sha256Digest digest = hash.finish();
    EXPECT_EQ(qm::to_hex(digest), v.sha256);
    EXPECT_EQ(qm::update_signing_message(v.version, digest), unhex(v.message));

    // ASSERT stops the test here because every later step dereferences key.
    auto key = SigningKey::from_seed(bytes_of<32>(v.seed));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(qm::public_key_base64(key->public_key()), v.public_key);
    // Ed25519 is deterministic: the same key and message give the same signature.
    EXPECT_EQ(key->sign(v.version, digest), v.signature);

    auto public_key = qm::parse_public_key(v.public_key);
    ASSERT_TRUE(public_key) << public_key.error();
    // Verification receives the version and digest, not the message, so it must build the same
    // message the signer did.
    auto ok = qm::verify_update_signature(*public_key, v.version, digest, v.signature);
    EXPECT_TRUE(ok) << ok.error();
}

// Each mismatch case changes exactly one thing the signature binds: the version, the digest, the
// key, or the signature text. Text that is not base64 of 64 bytes must give the separate malformed
// error.
TEST(UpdateSignature, RefusesWhatTheSignatureDoesNotCover) {
    const Vector v;
    const PublicKey key = *qm::parse_public_key(v.public_key);
    const Sha256Digest digest = *qm::parse_sha256_hex(v.sha256);
    Sha256Digest other_digest = digest;
    // Flipping the lowest bit of the last digest byte stands for a different archive with the same
    // version.
    other_digest[31] ^= 1;
    // A freshly generated key signs the same version and digest, so only the key differs in the
    // 'another key' case.
    auto other_signer = SigningKey::generate();
    ASSERT_TRUE(other_signer);
    std::string flipped = v.signature;
    // Swapping one middle character keeps the text well-formed base64 of 64 bytes, so it gets the
    // mismatch text, not the malformed one.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

    const std::string mismatch = "the signature does not match the publisher key for this version and sha256";
    const std::string malformed = "the signature is not base64 of 64 bytes";
    struct Case {
        std::string name;
        std::string version;
        Sha256Digest digest;
        std::string signature;
        std::string error;
    };
    // 'the version with a line end' shows the version is signed byte for byte with no trimming.
    // 'without padding' drops the two '=', so unpadded base64 is refused. 'two keys glued' is 88
    // characters like a signature but has padding in its middle.
    const std::vector<Case> cases = {
        {"another version", "2.0.1", digest, v.signature, mismatch},
        {"the version with a line end", v.version + "\n", digest, v.signature, mismatch},
        {"another archive", v.version, other_digest, v.signature, mismatch},
        {"another key", v.version, digest, other_signer->sign(v.version, digest), mismatch},
        {"a changed signature", v.version, digest, flipped, mismatch},
        {"empty", v.version, digest, "", malformed},
        {"not base64", v.version, digest, "!" + v.signature.substr(1), malformed},
        {"without padding", v.version, digest, v.signature.substr(0, v.signature.size() - 2), malformed},
        {"two keys glued", v.version, digest, qm::public_key_base64(key) + qm::public_key_base64(key), malformed},
        {"with a line end", v.version, digest, v.signature + "\n", malformed},
    };
    // ASSERT_FALSE ends the loop at the first case that verifies, so r.error() is only read on a
    // failed result.
    for (const auto& c : cases) {
        auto r = qm::verify_update_signature(key, c.version, c.digest, c.signature);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// An empty update must change nothing. The 997-byte pieces never line up with the 64-byte block,
// so the hasher's carry-over buffer is crossed at shifting offsets.
TEST(UpdateSignature, HashFedInPiecesMatchesKnownValues) {
    // FIPS 180-2 examples.
    qm::Sha256 abc;
    abc.update("a");
    abc.update("");
    abc.update("bc");
    EXPECT_EQ(qm::to_hex(abc.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    qm::Sha256 million;
    const std::string block(997, 'a');  // uneven pieces across the 64-byte blocks
    size_t fed = 0;
    while (fed < 1000000) {
        // The last piece is shortened so exactly 1,000,000 bytes go in: 1003 pieces of 997 make
        // 999,991, leaving a final piece of 9.
        size_t n = std::min(block.size(), 1000000 - fed);
        million.update(std::string_view(block).substr(0, n));
        fed += n;
    }
    EXPECT_EQ(qm::to_hex(million.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The digest parser accepts upper case, and to_hex gives lower case back. Anything but exactly 64
// hex digits gets the one fixed error: 63 or 65 digits, a non-hex digit, a leading space, or the
// empty text.
TEST(UpdateSignature, HexAndKeyForms) {
    const std::string hex = "19341cbd5e108baa9d4a8712b2c7dc9e37b533e4f61a7c64f3b88b731b4a2552";
    std::string upper = hex;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto up = qm::parse_sha256_hex(upper);
    ASSERT_TRUE(up) << "upper case, as some hashing tools print it";
    EXPECT_EQ(qm::to_hex(*up), hex);
    for (std::string bad : {hex.substr(1), hex + "0", hex.substr(0, 63) + "g", " " + hex.substr(1), std::string()}) {
        auto r = qm::parse_sha256_hex(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "sha256 is not 64 hex digits");
    }
    const Vector v;
    // v.signature is valid base64 but of 64 bytes, so the decoded length is checked and not only
    // the alphabet.
    for (std::string bad : {std::string(), v.public_key.substr(0, 43), v.public_key + "=", "A" + v.public_key,
                            v.signature}) {
        auto r = qm::parse_public_key(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "the publisher key is not base64 of 32 bytes");
    }
}

// vet_update returns a result holding an optional digest. On failure it carries the error text. On
// success it holds the parsed digest when a sha256 was given, or nothing when an unsigned build
// got no hash. The empty policy never judges the signature. The keyed policy needs both fields and
// reports a missing signature before a missing hash, as the 'nothing' case shows.
TEST(UpdateSignature, PolicyDecidesWhatAnUpdateMustCarry) {
    const Vector v;
    const UpdatePolicy unsigned_build{};
    const UpdatePolicy signed_build{*qm::parse_public_key(v.public_key)};
    const Sha256Digest digest = *qm::parse_sha256_hex(v.sha256);
    struct Case {
        std::string name;
        // A reference to one of the two policies above, so the cases must not outlive them.
        const UpdatePolicy& policy;
        UpdateIntegrity integrity;
        std::string error;  // empty: accepted
        bool with_hash;     // when accepted: a hash to check the archive against
    };
    const std::vector<Case> cases = {
        {"unsigned build, nothing given", unsigned_build, {}, "", false},
        {"unsigned build, a hash", unsigned_build, {v.sha256, std::nullopt}, "", true},
        {"unsigned build, a bad signature is not judged", unsigned_build, {v.sha256, "x"}, "", true},
        {"unsigned build, a malformed hash", unsigned_build, {"abc", std::nullopt}, "sha256 is not 64 hex digits", false},
        {"signed build, valid", signed_build, {v.sha256, v.signature}, "", true},
        {"signed build, no signature", signed_build, {v.sha256, std::nullopt}, "the update carries no signature", false},
        {"signed build, nothing", signed_build, {}, "the update carries no signature", false},
        {"signed build, no hash", signed_build, {std::nullopt, v.signature}, "the update carries no sha256", false},
        {"signed build, a malformed hash", signed_build, {"zz", v.signature}, "sha256 is not 64 hex digits", false},
        {"signed build, wrong signature", signed_build, {v.sha256, std::string(v.signature).replace(0, 4, "AAAA")},
         "the signature does not match the publisher key for this version and sha256", false},
    };
    for (const auto& c : cases) {
        auto r = qm::vet_update(c.policy, v.version, c.integrity);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->has_value(), c.with_hash) << c.name;
            if (c.with_hash) {
                // Two dereferences: first the result, then the optional digest inside it.
                EXPECT_EQ(**r, digest) << c.name;
            }
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    // The signature covers the version the caller will record, not one of the manifest's choosing.
    auto other = qm::vet_update(signed_build, "2.0.0", {v.sha256, v.signature});
    EXPECT_FALSE(other);
}

TEST(UpdateSignature, ThisBuildHasNoPublisherKey) {
    // The tests are built with the default, empty key: updates are not signed.
    auto policy = qm::build_update_policy();
    ASSERT_TRUE(policy) << policy.error();
    // A policy without publisher_key behaves like unsigned_build above, accepting updates with no
    // signature.
    EXPECT_FALSE(policy->publisher_key.has_value());
}

}  // namespace
