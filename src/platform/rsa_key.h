// An RSA private key from PEM text, and RS256 signatures (RSASSA-PKCS1-v1_5 with SHA-256) made
// with it, through OpenSSL's libcrypto.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillmark {

class RsaPrivateKey {
 public:
  // No key: signing fails.
  RsaPrivateKey() = default;

  // Reads a PEM private key: PKCS#8 ("BEGIN PRIVATE KEY") or PKCS#1 ("BEGIN RSA PRIVATE KEY").
  // Never asks for a passphrase, so an encrypted key fails. Fails with kCorrupt and
  // "no private key in PEM form" when nothing readable is there, or "the key is of type T, not
  // RSA" for a key of another algorithm.
  static Result<RsaPrivateKey> FromPem(std::string_view pem);

  // The RS256 signature of `data`, as raw bytes (as long as the modulus). Fails without a key
  // or when libcrypto does.
  Result<std::string> SignSha256(std::string_view data) const;

 private:
  struct Key;
  explicit RsaPrivateKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}

  // Shared: the key is never changed once read, so copies may use it together.
  std::shared_ptr<Key> key_;
};

}  // namespace quillmark
