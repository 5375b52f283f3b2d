// The head unit's ADB key pair: the private key file (PEM, written 0600 from the start),
// its ".pub" companion (the 524-byte public key structure in Base64 and a user text), the
// signature of a phone's token, and the text offered when the phone does not know us.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace adb {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

constexpr size_t kPublicKeyBlobSize = 524;
constexpr size_t kKeyPathMax = 512;
constexpr const char* kDefaultKeyDir = "/etc/avnt";
constexpr const char* kKeyUserText = " unknown@unknown";

// The key folder: `key_path` of section `files_path` in the configuration, or the default.
std::string configured_key_dir();
// "<dir>/adbkey"; empty when the name would not fit the 512-byte limit.
std::string key_file_path(const std::string& dir);

// Reuses the private key when its file has at least one byte (writing a missing or empty
// .pub from it), otherwise creates a new pair first. A private key file that cannot be
// read is kept and fails. Null on failure (logged), with the reason for a person in *why.
PrivateKey get_user_key(const std::string& key_file, std::string* why = nullptr);
// Creates a 2048-bit pair (exponent 65537) and writes both files. False on failure.
bool generate_key(const std::string& key_file);
// Writes "<key_file>.pub" for the key.
bool write_public_keyfile(EVP_PKEY* key, const std::string& key_file);
// Reads a PEM private key (PKCS#8 or traditional RSA). Null on failure.
PrivateKey read_key(const std::string& key_file);

// The 524-byte public key structure; false unless the key is 2048-bit RSA.
bool public_key_blob(EVP_PKEY* key, std::array<uint8_t, kPublicKeyBlobSize>& out);
// PKCS#1 v1.5 signature over a SHA-1 DigestInfo holding the token as it is. Empty on
// failure (a token that is not 20 bytes cannot be signed).
std::vector<uint8_t> sign_token(EVP_PKEY* key, std::span<const uint8_t> token);
// The .pub file's text and a terminating zero, at most `limit` bytes in all; empty when
// unreadable or too large (logged).
std::vector<uint8_t> read_public_key_text(const std::string& key_file, size_t limit);

}  // namespace adb
