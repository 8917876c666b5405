// The texts of an OAuth 2.0 exchange as tests and the fake build and read them: base64, form
// encoding, the client-secrets document and the token cache line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_google {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view bytes);

// Standard base64 with padding; nullopt for any other character or wrong padding.
std::optional<std::string> Base64Decode(std::string_view text);

// Form encoding of a key or value: letters, digits and -_.~ stay, a blank becomes "+", every
// other byte becomes %XX in upper-case hexadecimal.
std::string FormEncode(std::string_view text);

// Undoes FormEncode ("+" is a blank); with `plus_is_blank` false "+" stays (path segments).
// nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_blank);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=2" into its pairs, decoded; a pair that does not decode is kept as it stands.
FormFields ParseForm(std::string_view text);

// The value of the first pair named `key`, nullopt when there is none.
std::optional<std::string> FormValue(const FormFields& fields, std::string_view key);

struct ClientSecretsOptions {
  std::string kind = "installed";  // the record's key: "installed" or "web"
  std::string client_id = "123456-fake.apps.googleusercontent.com";
  std::string client_secret = "GOCSPX-fake-client-secret";
  std::vector<std::string> redirect_uris = {"http://localhost"};
  std::string auth_uri = "https://accounts.google.com/o/oauth2/auth";
};

// {"installed":{"client_id":...,"client_secret":...,"redirect_uris":[...],"auth_uri":...,
// "token_uri":<token_uri>}} on one line.
std::string ClientSecretsJson(std::string_view token_uri, const ClientSecretsOptions& options = {});

// RFC 3339 in UTC to the second: "2024-03-09T07:05:01Z".
std::string FormatRfc3339Utc(std::chrono::system_clock::time_point when);

// A token cache line: {"access_token":...,"token_type":"Bearer",["refresh_token":...,]
// "expiry":<RFC 3339 UTC>} and a line feed.
std::string TokenCacheJson(std::string_view access_token,
                           std::chrono::system_clock::time_point expiry,
                           std::string_view refresh_token = {});

}  // namespace fake_google
