// Host keys as the phone's adbd knows them: the 524-byte public key structure (64-word
// modulus, n0inv, R^2 mod n, exponent, all little-endian), its Base64 ".pub" text, and
// the check of a signed token (PKCS#1 v1.5 over a SHA-1 DigestInfo whose digest is the
// token itself).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim::adbd {

constexpr size_t kPublicKeySize = 524;
constexpr size_t kTokenSize = 20;

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

// The 524-byte structure from the text of an AUTH public-key message or a ".pub" file:
// Base64 up to the first blank, newline or zero. nullopt when it is not one.
std::optional<std::vector<uint8_t>> public_key_from_text(std::string_view text);
// An RSA public key for the structure; null when the structure is not a 2048-bit key.
EvpKey evp_key_from_public_key(std::span<const uint8_t> structure);
// The structure of a 2048-bit RSA key; nullopt for any other key.
std::optional<std::vector<uint8_t>> public_key_from_evp(EVP_PKEY* key);
// Base64 of the structure followed by " user@host".
std::string public_key_text(std::span<const uint8_t> structure,
                            std::string_view user = "unknown@unknown");

// True only when the library's verification returns exactly 1.
bool verify_token_signature(EVP_PKEY* key, std::span<const uint8_t> token,
                            std::span<const uint8_t> signature);
// Signs a token as a host does (tests and tools act as hosts with it); empty on failure.
std::vector<uint8_t> sign_token(EVP_PKEY* key, std::span<const uint8_t> token);
// A new 2048-bit key with exponent 65537 (for tests).
EvpKey generate_host_key();

}  // namespace phonesim::adbd
