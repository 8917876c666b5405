// The proof key of an authorization code exchange (PKCE, method S256): a secret verifier that
// only this run knows, and the challenge derived from it that the authorization address
// carries.
#pragma once

#include <string>
#include <string_view>

#include "platform/base64.h"
#include "platform/error.h"

namespace quillmark::google {

// A fresh verifier: 32 secure random bytes as base64url, 43 characters. Fails when the
// system's random source cannot be read.
Result<std::string> NewPkceVerifier();

// The S256 challenge of a verifier: base64url of its SHA-256 digest.
std::string PkceChallenge(std::string_view verifier);

}  // namespace quillmark::google
