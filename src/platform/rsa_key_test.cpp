#include "platform/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "testing/service_account_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillmark {
namespace {

using testing::SharedRsaKeyPair;

// The shared private key again, written by `write` (a PEM writer of libcrypto).
template <typename Write>
std::string Rewritten(Write write) {
  BIO* in = BIO_new_mem_buf(SharedRsaKeyPair().private_key_pem.data(),
                            static_cast<int>(SharedRsaKeyPair().private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  std::string pem;
  if (key != nullptr && write(out, key) == 1) {
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(out);
  EVP_PKEY_free(key);
  BIO_free(in);
  return pem;
}

TEST(RsaPrivateKey, FromPem) {
  const std::string pkcs1 = Rewritten([](BIO* out, EVP_PKEY* key) {
    return PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  const std::string encrypted = Rewritten([](BIO* out, EVP_PKEY* key) {
    char passphrase[] = "secret";
    return PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase, 6, nullptr,
                                         nullptr);
  });
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(encrypted.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  struct Case {
    std::string name, pem, want;
  };
  const Case kCases[] = {
      {"PKCS#8", SharedRsaKeyPair().private_key_pem, "ok"},
      {"PKCS#1", pkcs1, "ok"},
      {"encrypted, never prompted for", encrypted, "no private key in PEM form"},
      {"public key", SharedRsaKeyPair().public_key_pem, "no private key in PEM form"},
      {"empty", "", "no private key in PEM form"},
      {"escaped line ends left in", "-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n",
       "no private key in PEM form"},
      {"EC key", testing::SharedEcPrivateKeyPem(),
       "the key is of type id-ecPublicKey, not RSA"},
  };
  for (const Case& c : kCases) {
    auto key = RsaPrivateKey::FromPem(c.pem);
    EXPECT_EQ(key ? "ok" : key.error().message, c.want) << c.name;
  }
}

TEST(RsaPrivateKey, SignaturesVerifyWithThePublicKey) {
  auto key = RsaPrivateKey::FromPem(SharedRsaKeyPair().private_key_pem);
  ASSERT_TRUE(key);
  for (std::string data : {std::string(), std::string("a.b"), std::string(100000, 'x')}) {
    auto signature = key->SignSha256(data);
    ASSERT_TRUE(signature) << data.size();
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(testing::VerifyRs256(SharedRsaKeyPair().public_key_pem, data, *signature))
        << data.size();
    // RS256 is deterministic: the same data, the same signature.
    auto again = key->SignSha256(data);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *signature);
  }
}

TEST(RsaPrivateKey, NoKeySignsNothing) {
  EXPECT_FALSE(RsaPrivateKey().SignSha256("a"));
}

}  // namespace
}  // namespace quillmark
