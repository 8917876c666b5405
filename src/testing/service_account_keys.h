// Service-account keys for tests: a throwaway RSA key pair made at test time, RS256
// verification against its public key, and the key file as the cloud console writes it. Linked
// into the unit tests and the fake Google service.
#pragma once

#include <string>
#include <string_view>

namespace quillmark::testing {

struct RsaKeyPair {
  std::string private_key_pem;  // PKCS#8, "-----BEGIN PRIVATE KEY-----"
  std::string public_key_pem;   // SubjectPublicKeyInfo, "-----BEGIN PUBLIC KEY-----"
};

// A fresh 2048-bit RSA key pair. Aborts the process when libcrypto cannot make one.
RsaKeyPair NewRsaKeyPair();

// One key pair made on first use and kept for the process, for tests that need any key.
const RsaKeyPair& SharedRsaKeyPair();

// A PEM private key of another algorithm (an EC key on P-256), made at first use.
const std::string& SharedEcPrivateKeyPem();

// True when `signature` is a valid RS256 signature of `data` by the private half of the PEM
// public key.
bool VerifyRs256(std::string_view public_key_pem, std::string_view data,
                 std::string_view signature);

// A service-account key file as the cloud console downloads it, with these values and
// placeholders for the rest.
std::string ServiceAccountKeyJson(std::string_view client_email, std::string_view private_key_pem,
                                  std::string_view token_uri);

}  // namespace quillmark::testing
