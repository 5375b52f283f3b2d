// Key files and signatures of the ADB host, through libcrypto's EVP interface. Key material
// is never logged.
#include "libaoa/usb_aoa_adb_keys.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libaoa/usb_aoa_adb_log.h"
#include "libaoa/usb_aoa_adb_wire.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace adb {
namespace {

// Makes, stores and uses the RSA key pair with which the host proves itself to a phone.
// get_user_key reads a private key file that has content; otherwise it lets generate_key write a
// pair and reads that back, so either way the key returned has passed read_key's checks. Both
// files are written through write_file_atomically, the private one first. public_key_blob serves
// twice: it builds the bytes of the .pub file, and it rejects a key that is not 2048-bit RSA. No
// state is kept between calls, and the caller owns the key it gets.
constexpr int kModulusBytes = 256;
constexpr int kModulusWords = kModulusBytes / 4;

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free_all(b); }
};

// Gives -1 when stat fails for whatever reason, so a caller that tests for at least one byte
// treats a missing and an empty file alike.
off_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Makes a rename in the folder of `path` durable: a power cut right after must not lose
// the new file.
bool sync_folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  // The folder of "adbkey" is ".", that of "/adbkey" is "/", and that of "/etc/avnt/adbkey" is
  // "/etc/avnt".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes a file through a temporary name in the same folder and renames it into place, so
// a reader never sees half a file. The temporary file is created 0600 by mkstemp; `mode`
// is applied before the rename. `fill` writes the content to the open descriptor.
template <typename Fill>
bool write_file_atomically(const std::string& path, mode_t mode, Fill&& fill) {
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the six X in place, so from here on `temp` holds the real name that the
  // rename and the unlink need.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    XADB_ERR("Failed to open '%s'\n", path.c_str());
    return false;
  }
  // The content must be on disk before the rename; otherwise a power cut could leave the final
  // name pointing at an empty or partial file. The first step that fails skips the others.
  bool ok = fill(fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after a failed step; an error it reports also
  // counts as a failed write.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The new file is already in place here, so a failed folder sync is only a warning and the write
  // still counts as done.
  if (!sync_folder_of(path)) XADB_WARN("cannot sync the folder of '%s'\n", path.c_str());
  return true;
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    // A signal before the first byte is no error and the write is tried again. A short write moves
    // on by the bytes taken, and a result of 0 counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::string configured_key_dir() {
  char dir[kKeyPathMax] = {};
  char* conf = kslink_cfg_path();
  kslink_cfg_read_string("files_path", "key_path", dir, sizeof dir, kDefaultKeyDir, conf);
  std::free(conf);
  XADB_DBG("exe_dir '%s'\n", dir);
  return dir;
}

// An empty result is the error sign, which get_user_key turns into its own message. The longest
// name let through has 507 characters: with ".pub" it has 511, which write_public_keyfile still
// accepts.
std::string key_file_path(const std::string& dir) {
  std::string file = dir + "/adbkey";
  // Room for ".pub" below the 512-byte limit.
  if (file.size() >= kKeyPathMax - 4) {
    XADB_ERR("Error getting user key filename\n");
    return {};
  }
  return file;
}

PrivateKey get_user_key(const std::string& key_file, std::string* why) {
  // Returning nullptr lets each error path set the reason and return a null PrivateKey in one
  // statement; `why` may be null.
  auto failed = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return nullptr;
  };
  if (key_file.empty()) return failed("key folder name too long");
  // A private key the phones may already trust is never replaced here.
  if (file_size(key_file) >= 1) {
    PrivateKey key = read_key(key_file);
    if (!key) {
      return failed("the private key '" + key_file +
                    "' cannot be read (corrupt, or not a 2048-bit RSA key); it is kept");
    }
    // Both -1 (no file) and 0 (empty file) lead here. The private key is enough to rebuild the
    // public file, so the pair stays the same for the phones.
    if (file_size(key_file + ".pub") <= 0) {
      XADB_WARN("'%s.pub' missing or empty: written from the private key\n", key_file.c_str());
      if (!write_public_keyfile(key.get(), key_file)) {
        XADB_ERR("Failed to write public key\n");
        return failed("cannot write '" + key_file + ".pub'");
      }
    }
    return key;
  }
  // An existing empty file also gets here: it holds no key that could be lost, so the rename in
  // generate_key may replace it.
  if (!generate_key(key_file)) {
    XADB_ERR("Failed to generate new key\n");
    return failed("no usable key in '" + key_file +
                  "' (a missing pair is created only in a folder that exists and is writable)");
  }
  // The key is taken from the file and not from memory, which shows at once that later starts can
  // read it too.
  PrivateKey key = read_key(key_file);
  if (!key) return failed("cannot read the new key '" + key_file + "'");
  return key;
}

bool generate_key(const std::string& key_file) {
  XADB_INFO("generate_key '%s'\n", key_file.c_str());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // The set1 call below copies the exponent, so `e` stays owned here and is freed on return.
  Bn e(BN_new());
  if (!ctx || !e || BN_set_word(e.get(), RSA_F4) != 1) {
    XADB_ERR("Failed to allocate key\n");
    return false;
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kModulusBytes * 8) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    XADB_ERR("Failed to allocate key\n");
    return false;
  }
  // Takes ownership right after the key exists, so each return below frees it.
  PrivateKey key(raw);
  bool ok = write_file_atomically(key_file, 0600, [&](int fd) {
    // BIO_NOCLOSE leaves the descriptor open, because write_file_atomically still has to set its
    // mode, sync and close it. With no cipher given the PEM is not encrypted, so read_key needs no
    // pass phrase.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_fd(fd, BIO_NOCLOSE));
    return bio &&
           PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
               1 &&
           BIO_flush(bio.get()) == 1;
  });
  if (!ok) {
    XADB_ERR("Failed to write key\n");
    return false;
  }
  // When this fails the private key file stays. The next get_user_key finds it and only has to
  // write the .pub again.
  if (!write_public_keyfile(key.get(), key_file)) {
    XADB_ERR("Failed to write public key\n");
    return false;
  }
  return true;
}

// The layout is the word count 64 at offset 0, n0inv at 4, the modulus at 8, rr at 264 and the
// exponent at 520: 4 + 4 + 256 + 256 + 4 = 524 bytes. Use `out` only when the result is true.
bool public_key_blob(EVP_PKEY* key, std::array<uint8_t, kPublicKeyBlobSize>& out) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
      EVP_PKEY_get_size(key) != kModulusBytes) {
    return false;
  }
  // A null pointer makes EVP_PKEY_get_bn_param allocate the number. Each one goes into a holder
  // before the next call can return early, so neither leaks.
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) return false;
  Bn n(n_raw);
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) return false;
  Bn e(e_raw);
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  // The inverse exists because an RSA modulus is odd and so shares no factor with 2^32.
  Bn r32(BN_new()), rr(BN_new()), n0inv(BN_new()), rem(BN_new()), tmp(BN_new());
  if (!ctx || !r32 || !rr || !n0inv || !rem || !tmp) return false;
  // R = 2^2048, rr = R^2 mod n; n0inv = -(n^-1) mod 2^32.
  if (BN_set_bit(r32.get(), 32) != 1 || BN_set_bit(tmp.get(), kModulusBytes * 8) != 1 ||
      BN_mod_sqr(rr.get(), tmp.get(), n.get(), ctx.get()) != 1 ||
      BN_mod(rem.get(), n.get(), r32.get(), ctx.get()) != 1 ||
      BN_mod_inverse(n0inv.get(), rem.get(), r32.get(), ctx.get()) == nullptr ||
      BN_sub(n0inv.get(), r32.get(), n0inv.get()) != 1) {
    return false;
  }
  out.fill(0);
  put_le32(out.data(), kModulusWords);
  // The value fits 32 bits, as the inverse lies between 1 and 2^32 - 1. If the lowest word of n
  // were 3, the inverse would be 0xAAAAAAAB and n0inv 0x55555555; 3 times that is 0xFFFFFFFF,
  // which is -1 mod 2^32.
  put_le32(out.data() + 4, static_cast<uint32_t>(BN_get_word(n0inv.get())));
  // The modulus and rr as little-endian byte strings are the 64 words, lowest first.
  if (BN_bn2lebinpad(n.get(), out.data() + 8, kModulusBytes) != kModulusBytes ||
      BN_bn2lebinpad(rr.get(), out.data() + 8 + kModulusBytes, kModulusBytes) != kModulusBytes) {
    return false;
  }
  put_le32(out.data() + 8 + 2 * kModulusBytes, static_cast<uint32_t>(BN_get_word(e.get())));
  return true;
}

bool write_public_keyfile(EVP_PKEY* key, const std::string& key_file) {
  std::string name = key_file + ".pub";
  if (name.size() >= kKeyPathMax) return false;
  std::array<uint8_t, kPublicKeyBlobSize> blob{};
  if (!public_key_blob(key, blob)) {
    XADB_ERR("Failed to convert to publickey\n");
    return false;
  }
  // Base64 turns each started group of 3 bytes into 4 characters: 524 bytes make 175 groups, so
  // 700 characters, plus one for the zero that EVP_EncodeBlock appends. Its return value leaves
  // that zero out, so the resize drops it before the user text follows.
  std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), blob.data(),
                          static_cast<int>(blob.size()));
  text.resize(static_cast<size_t>(n));
  text += kKeyUserText;
  XADB_INFO("Writing public key to '%s'\n", name.c_str());
  return write_file_atomically(name, 0644,
                               [&](int fd) { return write_all(fd, text.data(), text.size()); });
}

PrivateKey read_key(const std::string& key_file) {
  // A private key with wider rights than 0600 is still used (the phones trust it), but said.
  struct stat st {};
  // The mask 0177 covers owner execute and all group and other bits: 0600 and 0400 pass silently,
  // 0644 leaves 044 and is reported.
  if (::stat(key_file.c_str(), &st) == 0 && (st.st_mode & 0177) != 0) {
    XADB_WARN("'%s' has mode %03o; a private key should be 0600\n", key_file.c_str(),
              static_cast<unsigned>(st.st_mode & 0777));
  }
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(key_file.c_str(), "r"));
  if (!bio) {
    XADB_ERR("Failed to open '%s'\n", key_file.c_str());
    return nullptr;
  }
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The blob itself is thrown away; building it is the test that the key has the type and size
  // which the other functions here count on.
  std::array<uint8_t, kPublicKeyBlobSize> blob{};
  if (!key || !public_key_blob(key.get(), blob)) {
    XADB_ERR("Failed to read key\n");
    return nullptr;
  }
  return key;
}

std::vector<uint8_t> sign_token(EVP_PKEY* key, std::span<const uint8_t> token) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  // A signature is as long as the modulus, 256 bytes. `len` goes in as the room available and
  // comes back as the length used.
  std::vector<uint8_t> sig(kModulusBytes);
  size_t len = sig.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig.data(), &len, token.data(), token.size()) != 1) {
    return {};
  }
  sig.resize(len);
  XADB_DBG("adb_auth_sign len=%d\n", static_cast<int>(len));
  return sig;
}

std::vector<uint8_t> read_public_key_text(const std::string& key_file, size_t limit) {
  std::string name = key_file + ".pub";
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) {
    XADB_ERR("Can't load '%s'\n", name.c_str());
    return {};
  }
  // Reading up to `limit` bytes, though only limit - 1 are allowed, is what reveals a file that is
  // too large. With a limit of 717, a text of 716 bytes passes and gets its zero, while a longer
  // one fills all 717 and is refused.
  std::vector<uint8_t> text(limit);
  size_t n = std::fread(text.data(), 1, limit, f);
  std::fclose(f);
  if (n + 1 > limit) {
    XADB_ERR("%s: Content too large ret=%d\n", name.c_str(), static_cast<int>(n));
    return {};
  }
  // An empty file gives a vector with just the zero, not the empty vector that stands for failure.
  text.resize(n);
  text.push_back(0);
  return text;
}

}  // namespace adb
