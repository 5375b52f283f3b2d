/*
 * Hashes the bytes in one OpenSSL call and writes each digest byte as two hex digits, 32
 * characters for MD5.
 */
#include "phonesim/digest.h"

#include <openssl/evp.h>

#include <cstdio>

namespace phonesim {

std::string md5_hex(std::span<const uint8_t> data, bool upper_case) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  // Two digits and the terminating null.
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, upper_case ? "%02X" : "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace phonesim
