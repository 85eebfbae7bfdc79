#pragma once
// The publisher key an executable enforces on updates, fixed when it is built
// (QM_UPDATE_PUBLIC_KEY). publisher_key.cpp is compiled into its own small
// library, so a program can be linked with another key without rebuilding the
// rest; it is never read from the environment, a file or the manifest.
namespace qm {

// Base64 of the 32-byte Ed25519 public key, or "" when updates are not signed.
const char* build_publisher_key_text();

}  // namespace qm
