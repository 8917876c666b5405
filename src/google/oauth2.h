// The OAuth 2.0 client: the client configuration, the authorization address, token requests
// and the HTTP client that adds the access token to each request.
#pragma once

#include <simdjson.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/retry.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/timefmt.h"

namespace quillmark::google {

struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  std::string redirect_url;
  std::vector<std::string> scopes;
};

struct OAuthToken {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  Time expiry;  // the zero instant when the token has no expiry
};

// True when a token text holds no control character (below 0x20, or 0x7f). Tokens travel in
// request headers, where a line break would start a header of its own.
inline bool IsTokenText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A fresh random state for the authorization address: 128 bits as 32 hexadecimal digits. Fails
// when the system gives no random bytes.
Result<std::string> NewOAuthState();

// True when the pasted redirect address carries the query parameter state=`state` exactly.
bool CarriesState(std::string_view pasted, std::string_view state);

// Reads a client-secrets document ("web" before "installed") into a configuration with the
// given scopes. A member named twice counts by its last value. Fails on bad JSON, wrong JSON
// types, no client record, or a record without a redirect address; the texts of the last two
// name `source`, where the document came from, and tell the user which client to use instead.
Result<OAuthClientConfig> ConfigFromJson(std::string_view json, std::vector<std::string> scopes,
                                         std::string_view source = "the client-secrets document");

// The authorization address: the endpoint, then the query with access parameters in key order.
std::string AuthCodeUrl(const OAuthClientConfig& config, std::string_view state,
                        const std::vector<std::pair<std::string, std::string>>& extra);

// The last member named `key` of a JSON object: in the documents Google hands out, a member
// named twice counts by its last value, and the earlier ones are not looked at.
std::optional<simdjson::dom::element> LastMember(simdjson::dom::object object,
                                                 std::string_view key);

// The "Authorization" header value for a token: its type, normalised, a blank and the token.
std::string AuthorizationHeader(const OAuthToken& token);

// Token requests to token endpoints. The client authentication style of each endpoint is found
// with its first request (HTTP Basic first, then the credentials in the body) and kept for the
// life of this object.
class TokenEndpoint {
 public:
  TokenEndpoint(HttpClient& http, const Clock& clock) : http_(http), clock_(clock) {}

  // Exchanges an authorization code for a token; `extra` parameters (a PKCE code_verifier) go
  // into the request as well.
  Result<OAuthToken> Exchange(const OAuthClientConfig& config, std::string_view code,
                              const std::vector<std::pair<std::string, std::string>>& extra = {});
  // Renews a token with a refresh token; the result keeps that refresh token when the answer
  // brings none. Fails with kRevoked when the endpoint refuses the refresh token or the client
  // (400 invalid_grant, 401 invalid_client).
  Result<OAuthToken> Refresh(const OAuthClientConfig& config, std::string_view refresh_token);
  // Trades a signed JWT assertion for a token at `token_url` (the jwt-bearer grant). The
  // assertion authenticates the caller, so no client credentials go with it.
  Result<OAuthToken> ExchangeAssertion(std::string_view token_url, std::string_view assertion);

  // Token requests go through `retrier` from now on (nullptr: every request once): renewals
  // after any transient failure, code exchanges only when they surely did not arrive or were
  // answered 429 or 503.
  void SetRetrier(Retrier* retrier) { retrier_ = retrier; }

 private:
  enum class AuthStyle { kInHeader, kInParams, kNone };
  Result<OAuthToken> Retrieve(const OAuthClientConfig& config,
                              std::vector<std::pair<std::string, std::string>> params);
  Result<OAuthToken> Send(const OAuthClientConfig& config,
                          std::vector<std::pair<std::string, std::string>> params,
                          AuthStyle style);

  HttpClient& http_;
  const Clock& clock_;
  std::map<std::string, AuthStyle> styles_;
  Retrier* retrier_ = nullptr;
  // The last request failed in a way the retrier sends again, and had every retry.
  bool last_had_all_tries_ = false;
};

// Reads a token endpoint's answer, received at `now`. Fails on a JSON error, a missing access
// token, or a token, token type or refresh token that holds a control character. A member named
// twice counts by its last value. (The status was checked before.)
Result<OAuthToken> ParseTokenResponse(std::string_view content_type, std::string_view body,
                                      const Time& now);

// Where an authorized client takes the token for each request.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The token to send now, renewed first when it is about to expire. A failure fails the
  // request that asked.
  virtual Result<OAuthToken> Token() = 0;
  // Whether Renew can give a new token now.
  virtual bool renewable() const { return false; }
  // Renews the token whatever its expiry: the service refused the one it had.
  virtual Result<OAuthToken> Renew() {
    return Fail(ErrorKind::kExpired, "oauth2: the token cannot be renewed");
  }
  // True when the token can be renewed, has no expiry, or does not expire within `seconds`.
  virtual bool LastsFor(int64_t seconds) const {
    (void)seconds;
    return true;
  }
};

// An HTTP client that adds the access token to every request. The token comes from a token
// source, or is renewed, shortly before it expires, with the refresh token. Renewed tokens live
// in memory only.
class AuthorizedHttpClient : public HttpClient {
 public:
  AuthorizedHttpClient(HttpClient& base, TokenEndpoint& endpoint, const Clock& clock,
                       OAuthClientConfig config, OAuthToken token);
  AuthorizedHttpClient(HttpClient& base, std::unique_ptr<TokenSource> source);

  // Sends the request with the current token. A 401 answer while a refresh token is at hand
  // (the access token was revoked early) renews the token once and sends the request again: a
  // refused request was not carried out.
  Result<HttpResponse> Do(HttpRequest request) override;

  // True when the token can be renewed, has no expiry, or does not expire within `seconds`.
  bool LastsFor(int64_t seconds) const { return source_->LastsFor(seconds); }

  // Tokens whose expiry lies less than this ahead are renewed with the refresh token before use.
  static constexpr int64_t kEarlyExpirySeconds = 10;

 private:
  HttpClient& base_;
  std::unique_ptr<TokenSource> source_;
};

}  // namespace quillmark::google
