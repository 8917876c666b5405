// The token endpoint's check of a service-account assertion (the jwt-bearer grant): the
// signature against the public key of the account it names, the audience, the scope and the
// time frame, refused with the texts the real endpoint answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fake_google {

// Why an assertion was refused: the "error" and "error_description" of a 400 answer.
struct JwtRefusal {
  std::string error;
  std::string description;
};

// The longest time between "iat" and "exp" that is accepted.
inline constexpr int64_t kMaxAssertionSeconds = 3600;

// Checks `assertion` made for `token_url` at the Unix time `now`. `public_keys` holds each known
// account's PEM public key by its address. Accepts only RS256 assertions of a known account,
// signed with its key, with "aud" equal to `token_url`, a "scope" that holds `scope`, and
// iat <= now + 5 minutes < exp + 5 minutes with at most an hour from iat to exp. Returns the
// refusal, or nullopt when the assertion is good.
std::optional<JwtRefusal> CheckJwtAssertion(std::string_view assertion,
                                            const std::map<std::string, std::string>& public_keys,
                                            std::string_view token_url, std::string_view scope,
                                            int64_t now);

}  // namespace fake_google
