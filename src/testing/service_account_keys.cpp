#include "testing/service_account_keys.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/json.h"

namespace quillmark::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "service_account_keys: %s failed in libcrypto\n", what);
  std::abort();
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string PrivatePem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    Die("writing a private key");
  }
  return BioText(bio.get());
}

}  // namespace

RsaKeyPair NewRsaKeyPair() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
  if (!key) Die("making an RSA key");
  RsaKeyPair pair;
  pair.private_key_pem = PrivatePem(key.get());
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) Die("writing a public key");
  pair.public_key_pem = BioText(bio.get());
  return pair;
}

const RsaKeyPair& SharedRsaKeyPair() {
  static const RsaKeyPair pair = NewRsaKeyPair();
  return pair;
}

const std::string& SharedEcPrivateKeyPem() {
  static const std::string pem = [] {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) Die("making an EC key");
    return PrivatePem(key.get());
  }();
  return pem;
}

bool VerifyRs256(std::string_view public_key_pem, std::string_view data,
                 std::string_view signature) {
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  bool valid =
      key && context && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  ERR_clear_error();
  return valid;
}

std::string ServiceAccountKeyJson(std::string_view client_email, std::string_view private_key_pem,
                                  std::string_view token_uri) {
  std::string json = "{\n  \"type\": \"service_account\",\n  \"project_id\": \"quillmark-test\",\n"
                     "  \"private_key_id\": \"0123456789abcdef0123456789abcdef01234567\",\n"
                     "  \"private_key\": ";
  AppendJsonString(json, private_key_pem);
  json += ",\n  \"client_email\": ";
  AppendJsonString(json, client_email);
  json += ",\n  \"client_id\": \"100000000000000000001\",\n"
          "  \"auth_uri\": \"https://accounts.google.com/o/oauth2/auth\",\n"
          "  \"token_uri\": ";
  AppendJsonString(json, token_uri);
  json += ",\n  \"auth_provider_x509_cert_url\": \"https://www.googleapis.com/oauth2/v1/certs\",\n"
          "  \"universe_domain\": \"googleapis.com\"\n}\n";
  return json;
}

}  // namespace quillmark::testing
