/*
 * Decides whether a token endpoint would accept a signed JWT assertion, returning nullopt to
 * accept it or the error and text of the refusal. The checks run in a fixed order: form,
 * algorithm, account, signature, audience, times, scope. The first that fails decides the answer,
 * so an assertion with several faults reports only the earliest. Before the signature is verified,
 * the claims serve only to find the account's key.
 */
#include "fake_google/jwt_grant.h"

#include <simdjson.h>

#include <vector>

#include "platform/base64.h"
#include "testing/service_account_keys.h"

namespace fake_google {
namespace {

// The endpoint's texts.
constexpr char kMalformed[] = "Invalid JWT: Malformed.";
constexpr char kBadSignature[] = "Invalid JWT Signature.";
constexpr char kUnknownAccount[] = "Invalid grant: account not found";
constexpr char kAudience[] = "Invalid JWT: Failed audience check. The right audience is ";
constexpr char kTimeFrame[] =
    "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. "
    "Check your iat and exp values in the JWT claim.";
constexpr char kBadScope[] = "Invalid OAuth scope or ID token audience provided.";

// How far the caller's clock may be ahead of or behind the endpoint's.
constexpr int64_t kClockSkewSeconds = 300;

JwtRefusal Grant(std::string description) { return JwtRefusal{"invalid_grant", description}; }

// A missing member and one of another type both give nullopt. The text is copied because the view
// points into memory the parser owns.
std::optional<std::string> StringMember(simdjson::dom::element object, const char* key) {
  std::string_view text;
  if (object[key].get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

std::optional<int64_t> NumberMember(simdjson::dom::element object, const char* key) {
  int64_t value = 0;
  if (object[key].get_int64().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

// True when the blank-separated list holds `scope`.
bool HoldsScope(std::string_view list, std::string_view scope) {
  // Compares whole entries, so "a" is not found in "ab c". For "a b" and scope "b", the first pass
  // drops "a " and the second matches.
  while (!list.empty()) {
    size_t blank = list.find(' ');
    if (list.substr(0, blank) == scope) return true;
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return false;
}

}  // namespace

std::optional<JwtRefusal> CheckJwtAssertion(std::string_view assertion,
                                            const std::map<std::string, std::string>& public_keys,
                                            std::string_view token_url, std::string_view scope,
                                            int64_t now) {
  size_t first = assertion.find('.');
  // A missing first dot is passed on as npos, so the test below covers both cases. "a.b.c" passes,
  // while "a.b" and "a.b.c.d" are malformed.
  size_t second = first == std::string_view::npos ? first : assertion.find('.', first + 1);
  if (second == std::string_view::npos || assertion.find('.', second + 1) != std::string_view::npos) {
    return Grant(kMalformed);
  }
  auto header_text = quillmark::DecodeBase64Url(assertion.substr(0, first));
  auto claims_text = quillmark::DecodeBase64Url(assertion.substr(first + 1, second - first - 1));
  auto signature = quillmark::DecodeBase64Url(assertion.substr(second + 1));
  if (!header_text || !claims_text || !signature) return Grant(kMalformed);

  // Two parsers are needed because a simdjson parser reuses its document memory, and a second
  // parse would invalidate `header`.
  simdjson::dom::parser header_parser, claims_parser;
  simdjson::dom::element header, claims;
  if (header_parser.parse(*header_text).get(header) != simdjson::SUCCESS ||
      claims_parser.parse(*claims_text).get(claims) != simdjson::SUCCESS || !header.is_object() ||
      !claims.is_object()) {
    return Grant(kMalformed);
  }
  // A missing "alg" is nullopt, which never equals the text, so it is refused too.
  if (StringMember(header, "alg") != "RS256") return Grant(kBadSignature);

  std::optional<std::string> issuer = StringMember(claims, "iss");
  auto key = issuer ? public_keys.find(*issuer) : public_keys.end();
  if (key == public_keys.end()) return Grant(kUnknownAccount);
  // The signature covers the encoded header and claims with the dot between them, exactly as
  // received, not the decoded JSON.
  if (!quillmark::testing::VerifyRs256(key->second, assertion.substr(0, second), *signature)) {
    return Grant(kBadSignature);
  }
  if (StringMember(claims, "aud") != token_url) return Grant(kAudience + std::string(token_url));
  std::optional<int64_t> iat = NumberMember(claims, "iat");
  std::optional<int64_t> exp = NumberMember(claims, "exp");
  // With `now` at 1000, `iat` may be at most 1300 and `exp` at least 700. A lifetime of exactly
  // kMaxAssertionSeconds still passes.
  if (!iat || !exp || *exp <= *iat || *exp - *iat > kMaxAssertionSeconds ||
      *iat > now + kClockSkewSeconds || *exp < now - kClockSkewSeconds) {
    return Grant(kTimeFrame);
  }
  std::optional<std::string> scopes = StringMember(claims, "scope");
  if (!scopes || !HoldsScope(*scopes, scope)) return JwtRefusal{"invalid_scope", kBadScope};
  return std::nullopt;
}

}  // namespace fake_google
