#pragma once
// The publisher's private key on disk: the 32-byte Ed25519 seed as PKCS#8 in
// PEM form (RFC 8410), the form `openssl genpkey -algorithm ed25519` writes, so
// the same file also works with OpenSSL.
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/update_signature.h"

namespace qm::publish {

// The PEM text for a key. The caller wipes it once written.
std::string private_key_pem(const SigningKey& key);

// Reads a key from PEM text. The error never quotes the text.
Result<SigningKey> parse_private_key_pem(std::string_view pem);

}  // namespace qm::publish
