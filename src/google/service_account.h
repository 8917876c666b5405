// Signing in as a service account: its key file, the signed JWT assertion, and a token source
// that trades a fresh assertion for an access token whenever the held one is about to expire.
// Tokens live in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"
#include "google/oauth2.h"
#include "platform/rsa_key.h"
#include "platform/timefmt.h"

namespace quillmark::google {

// The setting that names the key file; every message of this unit names it.
inline constexpr std::string_view kServiceAccountSetting = "QUILLMARK_SERVICE_ACCOUNT";

// The one scope the tool asks for.
inline constexpr std::string_view kSpreadsheetsScope =
    "https://www.googleapis.com/auth/spreadsheets";

// Key files are a few KiB; anything over this is not one.
inline constexpr size_t kMaxServiceAccountKeyBytes = 1 << 20;

// How long an assertion is valid; the token endpoint refuses longer ones.
inline constexpr int64_t kAssertionLifetimeSeconds = 3600;

// What the tool uses of a service-account key.
struct ServiceAccountKey {
  std::string client_email;
  std::string token_uri;
  RsaPrivateKey private_key;
};

// A key read from its file, and the warning line to show when the file is readable by group or
// others (empty otherwise).
struct ServiceAccountKeyFile {
  ServiceAccountKey key;
  std::string warning;
};

// Reads a service-account key file. Fails, with a text that names QUILLMARK_SERVICE_ACCOUNT and
// the cure, on an empty path, a file that cannot be read (its path and the system's reason
// named), one that is not a regular file or is over 1 MiB, JSON that is not a service-account
// key, and a private key libcrypto cannot read as RSA.
Result<ServiceAccountKeyFile> ReadServiceAccountKeyFile(std::string_view path);

// Reads a key from the file's text; `path` is where it came from, for the messages. The same
// failures as ReadServiceAccountKeyFile for the content.
Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json, std::string_view path);

// The claims of an assertion. Times are Unix seconds.
struct JwtClaims {
  std::string iss, scope, aud;
  int64_t iat = 0;
  int64_t exp = 0;
};

// The claims of an assertion for `key` made at `now`: the key's address as issuer, the
// spreadsheets scope, its token address as audience, valid for an hour.
JwtClaims AssertionClaims(const ServiceAccountKey& key, const Time& now);

// The JWT "header.claims.signature", each part base64url without padding: the header
// {"alg":"RS256","typ":"JWT"} and the claims as JSON, signed with RS256. Fails only when
// libcrypto does.
Result<std::string> SignJwt(const RsaPrivateKey& key, const JwtClaims& claims);

// Tokens of a service account, held in memory. A token is fetched with a fresh assertion on
// first use and again once it comes within five minutes of its expiry.
class ServiceAccountTokenSource : public TokenSource {
 public:
  ServiceAccountTokenSource(ServiceAccountKey key, HttpClient& http, const Clock& clock);

  // A failure names QUILLMARK_SERVICE_ACCOUNT and the account, and carries the token endpoint's
  // answer as the other grants show it.
  Result<OAuthToken> Token() override;

  // A fresh assertion earns a new token whenever one is needed, also after a 401.
  bool renewable() const override { return true; }
  Result<OAuthToken> Renew() override {
    token_ = {};
    return Token();
  }

  // Token requests go through `retrier` (nullptr: each once).
  void SetRetrier(Retrier* retrier) { endpoint_.SetRetrier(retrier); }

  // Tokens whose expiry lies less than this ahead are renewed before use.
  static constexpr int64_t kRenewBeforeExpirySeconds = 300;

  const std::string& client_email() const { return key_.client_email; }

 private:
  ServiceAccountKey key_;
  TokenEndpoint endpoint_;
  const Clock& clock_;
  OAuthToken token_;
};

// A signed-in service account: the client for the Sheets service, the account's address (for
// the hint on a refused spreadsheet) and the key file's warning (empty when none).
struct ServiceAccountSignIn {
  std::unique_ptr<AuthorizedHttpClient> client;
  std::string client_email;
  std::string warning;
};

// Reads the key file named by QUILLMARK_SERVICE_ACCOUNT and fetches the first token through
// `http`, so that every failure comes before any request to the Sheets service. `http` and
// `clock` must outlive the client.
// Token requests go through `retrier` when one is given.
Result<ServiceAccountSignIn> SignInWithServiceAccount(std::string_view path, HttpClient& http,
                                                      const Clock& clock,
                                                      Retrier* retrier = nullptr);

// What to do when the Sheets service answers 403 or 404 to a service account: share the
// spreadsheet with the account's address.
std::string ShareWithServiceAccountHint(std::string_view client_email);

}  // namespace quillmark::google
