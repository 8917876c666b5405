// Signing in: the credentials setting, the token cache, the renewal of a saved sign-in, and the
// browser (pasted or caught on a loopback address), ending in an authorized HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "google/oauth2.h"
#include "google/sheets.h"
#include "google/token_cache.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/timefmt.h"
#include "platform/word_reader.h"

namespace quillmark::app {

inline constexpr std::string_view kSpreadsheetsScope =
    "https://www.googleapis.com/auth/spreadsheets";

// How the run signs in: the settings it reads (app/settings.h).
struct SignInSettings {
  // QUILLMARK_CREDENTIALS: the base64 of the OAuth client's secrets file.
  std::string credentials;
  // QUILLMARK_CREDENTIALS_FILE: the path of that file. At most one of the two is set.
  std::string credentials_file;
  // QUILLMARK_SERVICE_ACCOUNT: a service account's key file; signs in as that account.
  std::string service_account_key;
  // QUILLMARK_TOKEN_FILE: where the user's token is cached.
  std::string token_file = std::string(google::kTokenCachePath);
  // QUILLMARK_OFFLINE_ACCESS: ask for a refresh token and renew an expired token through it.
  bool offline_access = false;
  // QUILLMARK_LOOPBACK_REDIRECT: catch the browser's return on the loopback address.
  bool loopback_redirect = false;
  // How long the loopback listener waits for the browser's return.
  std::chrono::milliseconds loopback_wait = std::chrono::minutes(10);
  // QUILLMARK_SHEETS_ENDPOINT: where the signed-in client sends the token; the sign-in refuses
  // an address the token would travel to in the clear.
  std::string sheets_root = std::string(google::kDefaultSheetsRoot);
};

// The outside world a run works with. main() passes the real one; tests pass fakes. The
// settings travel apart from it (SignInSettings).
struct Runtime {
  HttpClient& http;
  const Clock& clock;
  ProcessRunner& runner;
  WordReader& input;
  // Sends token requests again after transient failures; nullptr sends each once.
  google::Retrier* retrier = nullptr;
};

// A signed-in run: the client that adds the token to each request and renews it, and the
// token endpoint it may borrow for that (none for a service account, whose client renews
// through its own), so both live together.
struct SignedIn {
  std::unique_ptr<google::TokenEndpoint> endpoint;
  std::unique_ptr<HttpClient> client;
  // The user's authorized client inside `client`, whose token may run out; none for a service
  // account, which signs for a new token whenever it needs one.
  google::AuthorizedHttpClient* user_client = nullptr;
  // Where the user's token is cached.
  std::string token_cache_path = std::string(google::kTokenCachePath);
};

// Decodes the OAuth client configuration setting (standard base64) into the client-secrets
// document. Ends the run with "Fail to decode credentials" when it is not valid base64.
std::string DecodeCredentialsSetting(std::string_view setting);

// The client-secrets document the settings name: the file of QUILLMARK_CREDENTIALS_FILE, or
// the decoded QUILLMARK_CREDENTIALS. Ends the run when the file cannot be read or the setting
// is not base64; empty when neither is set.
std::string ClientSecretsDocument(const SignInSettings& settings);

// The OAuth client the settings name, or the end of the run with what is wrong and how to mend
// it.
google::OAuthClientConfig ClientConfig(const SignInSettings& settings);

// Signs the run in. With a service account's key file: signs an assertion with its key and
// exchanges it, without browser, prompt or cache file. Otherwise reads the OAuth client, takes
// the token from the cache file (renewed when it has expired and can be), or else from the
// browser, saving it to the cache. Every failure ends the run.
SignedIn SignIn(Runtime& runtime, const SignInSettings& settings);

// Runs the interactive authorization and returns the new token, or ends the run. With the
// loopback setting and a loopback redirect address, the browser's return is caught by a
// listener on that address, and the code is bound to this run with PKCE.
google::OAuthToken TokenFromBrowser(const google::OAuthClientConfig& config,
                                    google::TokenEndpoint& endpoint, Runtime& runtime,
                                    const SignInSettings& settings);

// Writes the token to the cache file at `path` and says so, or ends the run. A folder that is
// not there is not made: the run ends saying so.
void SaveToken(std::string_view path, const google::OAuthToken& token);

}  // namespace quillmark::app
