/*
 * Random bytes become a text verifier, and hashing that text, not the bytes behind it, gives the
 * challenge; both values leave here as unpadded base64url.
 */
#include "google/pkce.h"

#include "platform/base64.h"
#include "platform/random.h"
#include "platform/sha256.h"

namespace quillmark::google {

Result<std::string> NewPkceVerifier() {
  char bytes[32];
  if (auto filled = SecureRandom(bytes, sizeof bytes); !filled) {
    return std::unexpected(filled.error());
  }
  return EncodeBase64Url(std::string_view(bytes, sizeof bytes));
}

std::string PkceChallenge(std::string_view verifier) {
  Sha256Digest digest = Sha256(verifier);
  return EncodeBase64Url(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace quillmark::google
