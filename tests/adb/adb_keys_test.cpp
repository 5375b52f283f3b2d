// The key files: creation, reuse, replacement, a corrupt file, a key written by the
// standard tools, and the signature of a token.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "libaoa/usb_aoa_adb_keys.h"
#include "tests/adb/fake_adbd.h"
#include "tests/utils/temp_dir.h"

namespace {

using kslink::test::read_file;
using kslink::test::TempDir;

mode_t file_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string base64_part(const std::string& pub) { return pub.substr(0, pub.find(' ')); }

// The .pub's Base64 decoded by the test itself, checked field by field against the key.
void expect_blob_matches(const std::string& pub, EVP_PKEY* key) {
  std::string b64 = base64_part(pub);
  ASSERT_EQ(b64.size(), 700u);
  EXPECT_EQ(b64.back(), '=');
  EXPECT_NE(b64[b64.size() - 2], '=');
  adb_test::Bytes blob(528);
  ASSERT_EQ(EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size())),
            525);  // 524 bytes and the padding's zero
  const uint8_t* p = blob.data();
  EXPECT_EQ(adb_test::rd32(p), 64u);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  uint8_t n_le[256];
  ASSERT_EQ(BN_bn2lebinpad(n, n_le, 256), 256);
  BN_free(n);
  EXPECT_EQ(0, std::memcmp(p + 8, n_le, 256)) << "modulus, lowest word first";
  uint32_t n0 = adb_test::rd32(n_le);
  EXPECT_EQ(static_cast<uint32_t>(n0 * adb_test::rd32(p + 4)), 0xFFFFFFFFu)
      << "n0inv = -1/n mod 2^32";
  EXPECT_EQ(adb_test::rd32(p + 520), 65537u);
}

TEST(AdbKeys, FirstStartCreatesPairOwnerOnly) {
  TempDir dir;
  std::string file = adb::key_file_path(dir.path());
  mode_t old = ::umask(0);  // the private file must not take its mode from the umask
  adb::PrivateKey key = adb::get_user_key(file);
  ::umask(old);
  ASSERT_TRUE(key);
  EXPECT_EQ(file_mode(file), 0600);
  std::string pub = read_file(file + ".pub");
  EXPECT_EQ(pub.size(), 716u);
  EXPECT_EQ(pub.substr(700), " unknown@unknown");
  expect_blob_matches(pub, key.get());
  EXPECT_EQ(read_file(file).rfind("-----BEGIN ", 0), 0u);
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "adbkey" || name == "adbkey.pub") << "left behind: " << name;
  }
}

TEST(AdbKeys, ReuseReplaceOrRefuse) {
  TempDir dir;
  std::string file = adb::key_file_path(dir.path());
  ASSERT_TRUE(adb::get_user_key(file));
  const std::string priv = read_file(file), pub = read_file(file + ".pub");

  EXPECT_TRUE(adb::get_user_key(file));
  EXPECT_EQ(read_file(file), priv) << "both files present: reused";
  EXPECT_EQ(read_file(file + ".pub"), pub);

  // The phones trust the private key: a missing or empty .pub is written from it.
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? ".pub missing" : ".pub empty");
    if (remove) {
      std::filesystem::remove(file + ".pub");
    } else {
      kslink::test::write_file(file + ".pub", "");
    }
    EXPECT_TRUE(adb::get_user_key(file));
    EXPECT_EQ(read_file(file), priv) << "the private key is kept";
    EXPECT_EQ(read_file(file + ".pub"), pub);
  }

  std::string why;
  kslink::test::write_file(file,
                           "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(adb::get_user_key(file, &why)) << "a corrupt key fails";
  EXPECT_EQ(read_file(file).find("not a key") != std::string::npos, true) << "and is not replaced";
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
  EXPECT_EQ(why.find("missing pair"), std::string::npos) << why;

  EXPECT_FALSE(adb::get_user_key(adb::key_file_path(dir.file("missing/folder")), &why));
  EXPECT_NE(why.find("a missing pair is created only in a folder"), std::string::npos) << why;
  EXPECT_TRUE(adb::key_file_path(std::string(600, 'x')).empty());
}

// A key written by Debian's adb (PKCS#8 PEM) is read, and our .pub for it is the same as
// the one that tool wrote, up to the user text.
TEST(AdbKeys, KeyFromStandardToolReadsAndMatches) {
  if (std::system("command -v adb >/dev/null 2>&1") != 0) GTEST_SKIP() << "adb not installed";
  TempDir theirs, ours;
  std::string cmd = "adb keygen '" + theirs.file("adbkey") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  adb::PrivateKey key = adb::read_key(theirs.file("adbkey"));
  ASSERT_TRUE(key);
  ASSERT_TRUE(adb::write_public_keyfile(key.get(), ours.file("adbkey")));
  EXPECT_EQ(base64_part(read_file(ours.file("adbkey.pub"))),
            base64_part(read_file(theirs.file("adbkey.pub"))));

  // Their private key without its .pub: kept, and the .pub written from it.
  const std::string priv = read_file(theirs.file("adbkey"));
  const std::string pub = read_file(theirs.file("adbkey.pub"));
  std::filesystem::remove(theirs.file("adbkey.pub"));
  ASSERT_TRUE(adb::get_user_key(theirs.file("adbkey")));
  EXPECT_EQ(read_file(theirs.file("adbkey")), priv);
  EXPECT_EQ(base64_part(read_file(theirs.file("adbkey.pub"))), base64_part(pub));
}

TEST(AdbKeys, SignsTheTokenAsDigest) {
  TempDir dir;
  adb::PrivateKey key = adb::get_user_key(adb::key_file_path(dir.path()));
  ASSERT_TRUE(key);
  adb_test::Bytes token(20);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i * 13);
  auto sig = adb::sign_token(key.get(), token);
  ASSERT_EQ(sig.size(), 256u);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), token.data(), token.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(adb::sign_token(key.get(), adb_test::Bytes(19)).empty()) << "not a 20-byte token";
}

TEST(AdbKeys, PublicTextBounded) {
  TempDir dir;
  std::string file = dir.file("adbkey");
  kslink::test::write_file(file + ".pub", std::string(4095, 'k'));
  EXPECT_TRUE(adb::read_public_key_text(file, 4096).size() == 4096) << "4095 bytes and a zero fit";
  kslink::test::write_file(file + ".pub", std::string(4096, 'k'));
  EXPECT_TRUE(adb::read_public_key_text(file, 4096).empty()) << "Content too large";
}

}  // namespace
