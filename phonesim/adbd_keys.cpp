/*
 * Converts host keys between three forms (Base64 text, the fixed binary structure and an OpenSSL
 * key) and uses the last to sign or verify tokens. Checking a host runs from text to structure to
 * OpenSSL key to verify_token_signature; acting as a host runs the other way, from
 * generate_host_key through public_key_from_evp to public_key_text, with sign_token for the
 * signature. The functions share no state.
 */
#include "phonesim/adbd_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "phonesim/adbd_message.h"

namespace phonesim::adbd {

namespace {

constexpr size_t kModulusWords = 64;
constexpr size_t kModulusBytes = kModulusWords * 4;
// The fields follow without gaps: word count at 0, n0inv at 4, modulus from 8 to 263, R^2 from 264
// to 519, exponent from 520 to 523.
constexpr size_t kOffN0inv = 4;
constexpr size_t kOffModulus = 8;
constexpr size_t kOffRSquared = 264;
constexpr size_t kOffExponent = 520;

// Owning pointers let the functions below return early at any failed step without leaking.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

Bn bn_from_le(std::span<const uint8_t> bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// PKCS#1 v1.5 with a SHA-1 DigestInfo around the given 20 bytes.
bool set_sha1_pkcs1(EVP_PKEY_CTX* ctx) {
  // Naming SHA-1 only selects the DigestInfo prefix and the expected length; the input is taken as
  // a finished digest and not hashed again. Call this after the sign or verify init, which starts
  // the operation these settings belong to.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1;
}

}  // namespace

std::optional<std::vector<uint8_t>> public_key_from_text(std::string_view text) {
  const size_t end = text.find_first_of(" \t\r\n", 0);
  std::string b64(text.substr(0, end));
  if (const size_t zero = b64.find('\0'); zero != std::string::npos) b64.resize(zero);
  // 524 bytes are 700 characters of Base64; anything longer is not a key.
  if (b64.size() != 700) return std::nullopt;
  // 700 characters are 175 groups of four, so the buffer holds 525 bytes.
  std::vector<uint8_t> out(b64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. It returns 525 here, and only a single
  // "=" brings that to 524.
  const size_t padding = std::count(b64.end() - 2, b64.end(), '=');
  const size_t size = static_cast<size_t>(n) - padding;
  if (size != kPublicKeySize) return std::nullopt;
  out.resize(size);
  return out;
}

// Only the word count, modulus and exponent are read; OpenSSL needs neither n0inv nor R^2 from the
// structure.
EvpKey evp_key_from_public_key(std::span<const uint8_t> structure) {
  if (structure.size() != kPublicKeySize || get_le32(structure, 0) != kModulusWords) return {};
  Bn n = bn_from_le(structure.subspan(kOffModulus, kModulusBytes));
  Bn e(BN_new());
  if (!n || !e || !BN_set_word(e.get(), get_le32(structure, kOffExponent))) return {};
  if (BN_num_bits(n.get()) != 2048 || BN_is_zero(e.get())) return {};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return {};
  EvpKey key;
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param runs, so both must outlive that
  // call.
  if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1) {
    if (OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld)) {
      PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
      EVP_PKEY* raw = nullptr;
      if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
          EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        key.reset(raw);
      }
      OSSL_PARAM_free(params);
    }
  }
  OSSL_PARAM_BLD_free(bld);
  return key;
}

std::optional<std::vector<uint8_t>> public_key_from_evp(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the numbers; n and e then own them.
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) return std::nullopt;
  Bn n(n_raw);
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) return std::nullopt;
  Bn e(e_raw);
  if (BN_num_bytes(n.get()) != static_cast<int>(kModulusBytes)) return std::nullopt;

  BN_CTX* ctx = BN_CTX_new();
  Bn r32(BN_new()), rr(BN_new()), n0inv(BN_new());
  bool ok = ctx && r32 && rr && n0inv;
  // Prepares the Montgomery values: R is 2^2048, so R^2 is 2^4096 mod n, and n is inverted modulo
  // 2^32. The inverse exists because an RSA modulus is odd.
  ok = ok && BN_set_bit(r32.get(), 32) && BN_set_bit(rr.get(), 4096) &&
       BN_mod(rr.get(), rr.get(), n.get(), ctx) && BN_mod(n0inv.get(), n.get(), r32.get(), ctx) &&
       BN_mod_inverse(n0inv.get(), n0inv.get(), r32.get(), ctx) != nullptr;
  BN_CTX_free(ctx);
  if (!ok) return std::nullopt;

  std::vector<uint8_t> out(kPublicKeySize);
  put_le32(out, 0, kModulusWords);
  // The field holds the negated inverse. If n's low word were 3, the inverse would be 0xAAAAAAAB
  // and the stored value 0x55555555.
  put_le32(out, kOffN0inv, static_cast<uint32_t>(0u - BN_get_word(n0inv.get())));
  // Padding fills all 256 bytes even when R^2 mod n happens to be shorter.
  if (BN_bn2lebinpad(n.get(), out.data() + kOffModulus, kModulusBytes) < 0 ||
      BN_bn2lebinpad(rr.get(), out.data() + kOffRSquared, kModulusBytes) < 0) {
    return std::nullopt;
  }
  put_le32(out, kOffExponent, static_cast<uint32_t>(BN_get_word(e.get())));
  return out;
}

std::string public_key_text(std::span<const uint8_t> structure, std::string_view user) {
  // One extra byte takes the terminating zero that EVP_EncodeBlock writes: 701 for 524 bytes, cut
  // to 700 afterwards.
  std::string b64(4 * ((structure.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), structure.data(),
                                static_cast<int>(structure.size()));
  b64.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return b64 + " " + std::string(user);
}

bool verify_token_signature(EVP_PKEY* key, std::span<const uint8_t> token,
                            std::span<const uint8_t> signature) {
  if (!key || token.size() != kTokenSize) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || !set_sha1_pkcs1(ctx.get())) return false;
  // Errors can come back as negative numbers, which would count as true without the comparison to
  // 1.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), token.data(),
                         token.size()) == 1;
}

// The first EVP_PKEY_sign call, with no buffer, only asks for the largest size; the second signs
// and sets the real one.
std::vector<uint8_t> sign_token(EVP_PKEY* key, std::span<const uint8_t> token) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !set_sha1_pkcs1(ctx.get()) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, token.data(), token.size()) != 1) {
    return {};
  }
  std::vector<uint8_t> signature(size);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, token.data(), token.size()) != 1) return {};
  signature.resize(size);
  return signature;
}

EvpKey generate_host_key() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return {};
  }
  return EvpKey(raw);
}

}  // namespace phonesim::adbd
