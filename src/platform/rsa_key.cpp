#include "platform/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <climits>

#include "platform/text.h"

namespace quillmark {
namespace {

// Refuses every passphrase request: without this libcrypto would prompt on the terminal for an
// encrypted key.
int NoPassphrase(char*, int, int, void*) { return -1; }

// libcrypto keeps a queue of errors per thread; a failure handled here must not linger there.
std::unexpected<Error> Failure(std::string message, ErrorKind kind = ErrorKind::kCorrupt) {
  ERR_clear_error();
  return Fail(kind, std::move(message));
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

struct RsaPrivateKey::Key {
  explicit Key(EVP_PKEY* pkey) : pkey(pkey) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* pkey;
};

Result<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  if (pem.size() > INT_MAX) return Failure("no private key in PEM form");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Failure("no private key in PEM form");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  if (pkey == nullptr) return Failure("no private key in PEM form");
  auto key = std::make_shared<Key>(pkey);
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    const char* type = OBJ_nid2sn(EVP_PKEY_get_base_id(pkey));
    return Failure(StrCat("the key is of type ", type != nullptr ? type : "unknown", ", not RSA"));
  }
  ERR_clear_error();
  return RsaPrivateKey(std::move(key));
}

Result<std::string> RsaPrivateKey::SignSha256(std::string_view data) const {
  if (!key_) return Fail(ErrorKind::kOther, "RS256 signing without a key");
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  size_t size = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Failure("RS256 signing failed in libcrypto", ErrorKind::kOther);
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Failure("RS256 signing failed in libcrypto", ErrorKind::kOther);
  }
  signature.resize(size);
  return signature;
}

}  // namespace quillmark
