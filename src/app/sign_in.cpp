#include "app/sign_in.h"

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "app/browser.h"
#include "google/auth_code.h"
#include "google/loopback_redirect.h"
#include "google/pkce.h"
#include "google/service_account.h"
#include "google/token_cache.h"
#include "platform/base64.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/shown_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace quillmark::app {
namespace {

using google::AuthCodeMatch;
using google::CarriesState;
using google::DecodeAuthCode;
using google::FindAuthCode;
using google::LoopbackAddress;
using google::LoopbackListener;
using google::OAuthClientConfig;
using google::OAuthToken;
using google::RedirectReturn;
using google::TokenEndpoint;
using google::NewPkceVerifier;
using google::ParseLoopbackAddress;
using google::PkceChallenge;

constexpr std::string_view kAuthPrompt =
    "Go to the following link in your browser then type the authorization code: \n";
constexpr std::string_view kCredentialsSetting = "QUILLMARK_CREDENTIALS";
constexpr std::string_view kCredentialsFileSetting = "QUILLMARK_CREDENTIALS_FILE";
constexpr std::string_view kCredentialsUnset =
    "neither QUILLMARK_CREDENTIALS_FILE nor QUILLMARK_CREDENTIALS is set: set "
    "QUILLMARK_CREDENTIALS_FILE to the path of the OAuth client's JSON file (a Desktop app "
    "client, as the Google Cloud console downloads it)";
constexpr std::string_view kCredentialsFileUnreadable =
    "Unable to read client secret file: QUILLMARK_CREDENTIALS_FILE names ";
constexpr std::string_view kCannotBeRead = ", which cannot be read: ";
// A client-secrets file is a few hundred bytes; anything far larger is some other file.
constexpr size_t kMaxClientSecretsBytes = 1 << 20;

using AuthParams = std::vector<std::pair<std::string, std::string>>;

// Addresses that would carry a token, a secret or the sign-in where others may read it.
constexpr std::string_view kSheetsEndpointNotPrivate =
    "QUILLMARK_SHEETS_ENDPOINT must be an https address (plain http only to this machine: "
    "localhost, 127.0.0.0/8 or [::1]), so that the access token is not sent in the clear, not \"";
constexpr std::string_view kTokenUriNotPrivate =
    "QUILLMARK_CREDENTIALS: the token address (token_uri) must be an https address (plain http "
    "only to this machine: localhost, 127.0.0.0/8 or [::1]), so that the client secret and the "
    "tokens are not sent in the clear, not \"";
constexpr std::string_view kAuthUriNotPrivate =
    "QUILLMARK_CREDENTIALS: the authorization address (auth_uri) must be an https address "
    "(plain http only to this machine: localhost, 127.0.0.0/8 or [::1]); the browser is not "
    "opened with \"";
constexpr std::string_view kQuoteEnd = "\"";

constexpr std::string_view kCannotCache = "Unable to cache oauth token: ";
constexpr std::string_view kTheFolder = "the folder ";
constexpr std::string_view kDoesNotExist =
    " does not exist; create it, or choose another place with QUILLMARK_TOKEN_FILE";
constexpr std::string_view kChooseAnotherPlace = "; choose another place with QUILLMARK_TOKEN_FILE";

constexpr std::string_view kRenewalRefused = "The saved sign-in could not be renewed (";
constexpr std::string_view kSignInAgain = "); sign in again in the browser";
constexpr std::string_view kRenewalFailed = "Unable to renew the saved sign-in (";
constexpr std::string_view kRenewalFailedKept = " is kept; run again later): ";
constexpr std::string_view kRenewalFailedKeptNow = " is kept): ";
constexpr std::string_view kRenewalRejected = "The token endpoint will not renew the saved sign-in in ";
constexpr std::string_view kDeleteAndSignIn = "); delete ";
constexpr std::string_view kDeleteAndSignInEnd = " and run again to sign in";
constexpr std::string_view kNotLoopback =
    "QUILLMARK_LOOPBACK_REDIRECT has no effect: the client's redirect address is not an http "
    "loopback address (localhost, 127.0.0.1 or [::1]); paste the address instead";
constexpr std::string_view kNoListener = "Cannot wait for the browser's return (";
constexpr std::string_view kPasteInstead =
    "); paste the address the browser shows once access is granted";
constexpr std::string_view kAccessDenied =
    "Unable to retrieve token from web: access was denied in the browser; run quillmark again "
    "and allow access to sign in";
constexpr std::string_view kBrowserError = "Unable to retrieve token from web: the browser came "
                                           "back with an error instead of a code: ";
constexpr std::string_view kStateMismatch =
    "Unable to retrieve token from web: oauth2: state mismatch: the pasted address does not "
    "carry the state this run sent";

// The pages the browser is shown once its return is taken. None carries a code or a token.
constexpr std::string_view kPageSignedIn = "Quillmark is signed in; you can close this tab.";
constexpr std::string_view kPageDenied =
    "Access was denied, so Quillmark is not signed in. You can close this tab; run quillmark "
    "again to sign in.";
constexpr std::string_view kPageFailed =
    "Quillmark could not complete the sign-in. The terminal says why; you can close this tab.";

// How long, in steps of 20 ms, an opener still running when the browser's return or the
// pasted address arrives is given to end before the sign-in goes on without it.
constexpr int kOpenerGraceSteps = 50;

// "10 minutes", or the seconds when the wait is not a whole number of minutes.
std::string WaitText(std::chrono::milliseconds wait) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (seconds >= 60 && seconds % 60 == 0) {
    return StrCat(seconds / 60, seconds == 60 ? " minute" : " minutes");
  }
  return StrCat(seconds, seconds == 1 ? " second" : " seconds");
}

// The "error" parameter of an address's query, or "" when it has none.
std::string ErrorOf(std::string_view address) {
  size_t question = address.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = address.substr(question + 1);
  query = query.substr(0, query.find('#'));
  return FormValue(ParseForm(query), "error");
}

// An error code as the service writes them ("access_denied"); anything else is not shown.
bool IsPlainErrorCode(std::string_view code) {
  return !code.empty() && code.size() <= 64 &&
         std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// Takes the code out of the address the browser came back to (pasted or caught), checks that
// it carries this run's state and exchanges the code, or ends the run. A browser still waiting
// on `listener` is told of a failure before the stop.
OAuthToken ExchangeReturnedCode(std::string_view returned, std::string_view state,
                                const OAuthClientConfig& config, TokenEndpoint& endpoint,
                                const AuthParams& extra, LoopbackListener* listener) {
  auto answer_failure = [listener] {
    if (listener != nullptr) listener->AnswerBrowser(400, kPageFailed);
  };
  AuthCodeMatch match = FindAuthCode(returned);
  // A bad escape ends the run inside DecodeAuthCode, so the browser hears of it first.
  if (listener != nullptr && match.found && !PathUnescape(match.code)) answer_failure();
  std::string code = DecodeAuthCode(match);
  // The address must come from the authorization this run started.
  if (match.found && !CarriesState(returned, state)) {
    answer_failure();
    log::Fatal(kStateMismatch);
  }
  auto token = endpoint.Exchange(config, code, extra);
  if (!token) {
    answer_failure();
    log::Fatal(StrCat("Unable to retrieve token from web: ", token.error().message));
  }
  return *token;
}

// The authorization with the browser's return caught on the loopback redirect address: the
// listener's address, port included, goes into the authorization address and the exchange,
// and a PKCE verifier binds the code to this run. When the listener cannot be opened, the
// pasted address is the only way back, as without the setting.
OAuthToken TokenThroughLoopback(const OAuthClientConfig& config, const LoopbackAddress& address,
                                TokenEndpoint& endpoint, Runtime& runtime,
                                const SignInSettings& settings, const std::string& state,
                                AuthParams extra) {
  auto verifier = NewPkceVerifier();
  if (!verifier) {
    log::Fatal(StrCat("Unable to retrieve token from web: ", verifier.error().message));
  }
  extra.emplace_back("code_challenge", PkceChallenge(*verifier));
  extra.emplace_back("code_challenge_method", "S256");

  OAuthClientConfig used = config;
  std::unique_ptr<LoopbackListener> listener;
  if (auto opened = LoopbackListener::Open(address)) {
    listener = std::move(*opened);
    used.redirect_url = listener->redirect_uri();
  } else {
    log::Line(StrCat(kNoListener, opened.error().message, kPasteInstead));
  }
  std::string url = AuthCodeUrl(used, state, extra);
  log::Print(StrCat(kAuthPrompt, url, "\n"));

  std::string returned;
  if (listener) {
    // The wait begins while the opener runs: one that stays in the foreground must not keep
    // the browser's return or the pasted address waiting.
    BrowserOpening opening = StartBrowser(url, runtime.runner);
    auto got = listener->Wait(runtime.input.fd(), state, settings.loopback_wait,
                              [&opening] { return opening.Ended(); });
    // An opener that ends soon after still has its line before the lines of the sign-in.
    for (int i = 0; i < kOpenerGraceSteps && !opening.Ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!got) log::Fatal(StrCat("Unable to read authorization code: ", got.error().message));
    switch (got->source) {
      case RedirectReturn::Source::kNothing:
        log::Fatal(StrCat("Unable to read authorization code: the browser did not come back "
                          "within ",
                          WaitText(settings.loopback_wait),
                          " and no address was pasted; run quillmark again to sign in"));
      case RedirectReturn::Source::kPaste:
        listener.reset();
        break;
      case RedirectReturn::Source::kBrowser:
        break;
    }
    returned = std::move(got->text);
  } else {
    OpenBrowser(url, runtime.runner);
    auto word = runtime.input.ReadWord();
    if (!word) log::Fatal(StrCat("Unable to read authorization code: ", word.error().message));
    returned = std::move(*word);
  }
  // Every way out below answers a browser that is still waiting first.
  auto answer = [&listener](int status, std::string_view page) {
    if (listener) listener->AnswerBrowser(status, page);
  };

  std::string error = ErrorOf(returned);
  if (!error.empty() && CarriesState(returned, state)) {
    if (error == "access_denied") {
      answer(403, kPageDenied);
      log::Fatal(kAccessDenied);
    }
    answer(400, kPageFailed);
    log::Fatal(StrCat(kBrowserError, IsPlainErrorCode(error) ? error : "(not shown)"));
  }
  OAuthToken token =
      ExchangeReturnedCode(returned, state, used, endpoint, {{"code_verifier", *verifier}},
                           listener.get());
  answer(200, kPageSignedIn);
  return token;
}

// "Unable to cache oauth token: the folder F of P does not exist; create it, or choose another
// place with QUILLMARK_TOKEN_FILE".
std::string MissingFolderLine(std::string_view path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return StrCat(kCannotCache, kTheFolder, folder, " of ", path, kDoesNotExist);
}

// Ends the run, naming the setting, when no token file can be written at `path`.
void RefuseUnwritableTokenFile(std::string_view path) {
  auto place = CheckReplaceable(path);
  if (place) return;
  if (place.error().kind == ErrorKind::kNotFound) log::Fatal(MissingFolderLine(path));
  log::Fatal(StrCat(kCannotCache, place.error().message, kChooseAnotherPlace));
}

// The token of the run: the cached one (renewed when it has expired and can be), or else a new
// one from the browser, saved to the cache.
OAuthToken RunToken(const OAuthClientConfig& config, TokenEndpoint& endpoint, Runtime& runtime,
                    const SignInSettings& settings) {
  google::GuardTokenCache(settings.token_file);
  // A token that carries a refresh token is kept when it has expired, whatever the offline
  // setting says: a run without it (a job without the user's settings) renews it all the same.
  auto token = google::LoadCachedToken(settings.token_file, runtime.clock,
                                       /*keep_renewable=*/true);
  if (token && Before(token->expiry, runtime.clock.Now())) {
    // Renewed here, without the browser, and held in memory only.
    auto renewed = endpoint.Refresh(config, token->refresh_token);
    if (renewed) {
      token = std::move(renewed);
    } else if (renewed.error().kind == ErrorKind::kRevoked) {
      // Only the endpoint's refusal of the refresh token itself ends the saved sign-in.
      const std::string& why = renewed.error().message;
      log::Line(StrCat(kRenewalRefused, why.substr(0, why.find('\n')), kSignInAgain));
      google::RemoveTokenCache(settings.token_file);
      token = std::unexpected(renewed.error());
    } else if (renewed.error().kind == ErrorKind::kRejected) {
      // No retry cures it (a refresh token of another client, say), and the file may still be
      // of use with the right client: the user decides.
      const std::string& why = renewed.error().message;
      log::Fatal(StrCat(kRenewalRejected, settings.token_file, " (",
                        why.substr(0, why.find('\n')), kDeleteAndSignIn,
                        settings.token_file, kDeleteAndSignInEnd));
    } else if (renewed.error().kind == ErrorKind::kInvalidArgument ||
               renewed.error().kind == ErrorKind::kUntrusted) {
      // An address the client cannot use, or a certificate that does not verify: a later run
      // meets the same, so the line does not promise otherwise.
      log::Fatal(StrCat(kRenewalFailed, settings.token_file, kRenewalFailedKeptNow,
                        renewed.error().message));
    } else {
      // A failure on the way or a busy service: the refresh token stays for a later run.
      log::Fatal(StrCat(kRenewalFailed, settings.token_file, kRenewalFailedKept,
                        renewed.error().message));
    }
  }
  if (token) return *token;
  // A missing, expired or garbled cache is the usual way to the browser. One that is there but
  // cannot be read (no permission, not a file) is worth a word: the new sign-in replaces it.
  if (token.error().kind == ErrorKind::kIo) {
    log::Warn(StrCat("the token cache ", settings.token_file, " cannot be used (",
                     token.error().message, "); signing in again"));
  }
  // The place of the new token is checked before the browser: a sign-in whose token cannot be
  // kept would have to be done again on every run.
  RefuseUnwritableTokenFile(settings.token_file);
  OAuthToken fresh = TokenFromBrowser(config, endpoint, runtime, settings);
  SaveToken(settings.token_file, fresh);
  return fresh;
}

// Names the likely cure when the Sheets service refuses a service account or cannot find the
// spreadsheet for it: the spreadsheet was not shared with the account's address. Said once.
class ServiceAccountHints : public HttpClient {
 public:
  ServiceAccountHints(std::unique_ptr<HttpClient> inner, std::string client_email)
      : inner_(std::move(inner)), client_email_(std::move(client_email)) {}

  Result<HttpResponse> Do(HttpRequest request) override {
    auto response = inner_->Do(std::move(request));
    if (response && (response->status == 403 || response->status == 404) && !hinted_) {
      hinted_ = true;
      log::Warn(google::ShareWithServiceAccountHint(client_email_));
    }
    return response;
  }

 private:
  std::unique_ptr<HttpClient> inner_;
  std::string client_email_;
  bool hinted_ = false;
};

SignedIn SignInAsServiceAccount(Runtime& runtime, const SignInSettings& settings) {
  auto account =
      google::SignInWithServiceAccount(settings.service_account_key, runtime.http, runtime.clock,
                                       runtime.retrier);
  if (!account) log::Fatal(account.error().message);
  if (!account->warning.empty()) log::Warn(account->warning);
  SignedIn signed_in;
  signed_in.client = std::make_unique<ServiceAccountHints>(std::move(account->client),
                                                           std::move(account->client_email));
  return signed_in;
}

}  // namespace

std::string DecodeCredentialsSetting(std::string_view setting) {
  auto decoded = DecodeBase64(setting);
  if (!decoded) log::Fatal("Fail to decode credentials");
  return *decoded;
}

std::string ClientSecretsDocument(const SignInSettings& settings) {
  if (settings.credentials_file.empty()) return DecodeCredentialsSetting(settings.credentials);
  auto document = ReadRegularFile(settings.credentials_file, kMaxClientSecretsBytes);
  if (!document) {
    log::Fatal(StrCat(kCredentialsFileUnreadable, settings.credentials_file, kCannotBeRead,
                      document.error().message));
  }
  return *document;
}

OAuthClientConfig ClientConfig(const SignInSettings& settings) {
  std::string document = ClientSecretsDocument(settings);
  std::string_view source = settings.credentials_file.empty() ? kCredentialsSetting
                                                              : kCredentialsFileSetting;
  // An empty document is an unset setting far more often than an empty file: name the setting.
  auto config =
      document.empty() && settings.credentials_file.empty()
          ? Result<OAuthClientConfig>(
                Fail(ErrorKind::kInvalidArgument, std::string(kCredentialsUnset)))
          : google::ConfigFromJson(document, {std::string(kSpreadsheetsScope)}, source);
  if (!config) {
    log::Fatal(StrCat("Unable to parse client secret file to config: ", config.error().message));
  }
  // Checked before anything is sent or opened, whether the cache holds a token or not. A
  // record without an address keeps failing where the address is used, as it always has.
  if (!config->token_url.empty() && !IsPrivateTransport(config->token_url)) {
    log::Fatal(StrCat(kTokenUriNotPrivate, ShownText(config->token_url), kQuoteEnd));
  }
  if (!config->auth_url.empty() && !IsPrivateTransport(config->auth_url)) {
    log::Fatal(StrCat(kAuthUriNotPrivate, ShownText(config->auth_url), kQuoteEnd));
  }
  return *config;
}

SignedIn SignIn(Runtime& runtime, const SignInSettings& settings) {
  if (!IsPrivateTransport(settings.sheets_root)) {
    log::Fatal(StrCat(kSheetsEndpointNotPrivate, ShownText(settings.sheets_root), kQuoteEnd));
  }
  if (!settings.service_account_key.empty()) return SignInAsServiceAccount(runtime, settings);
  OAuthClientConfig config = ClientConfig(settings);
  SignedIn signed_in;
  signed_in.endpoint = std::make_unique<TokenEndpoint>(runtime.http, runtime.clock);
  signed_in.endpoint->SetRetrier(runtime.retrier);
  OAuthToken token = RunToken(config, *signed_in.endpoint, runtime, settings);
  auto client = std::make_unique<google::AuthorizedHttpClient>(
      runtime.http, *signed_in.endpoint, runtime.clock, config, std::move(token));
  signed_in.user_client = client.get();
  signed_in.token_cache_path = settings.token_file;
  signed_in.client = std::move(client);
  return signed_in;
}

OAuthToken TokenFromBrowser(const OAuthClientConfig& config, TokenEndpoint& endpoint,
                            Runtime& runtime, const SignInSettings& settings) {
  auto state = google::NewOAuthState();
  if (!state) log::Fatal(StrCat("Unable to retrieve token from web: ", state.error().message));
  AuthParams extra = {{"access_type", settings.offline_access ? "offline" : "online"}};
  // Consent asked again, so that a refresh token is issued also to a user who consented before.
  if (settings.offline_access) extra.emplace_back("prompt", "consent");
  if (settings.loopback_redirect) {
    if (auto address = ParseLoopbackAddress(config.redirect_url)) {
      return TokenThroughLoopback(config, *address, endpoint, runtime, settings, *state,
                                     std::move(extra));
    }
    log::Line(kNotLoopback);
  }
  std::string url = AuthCodeUrl(config, *state, extra);
  log::Print(StrCat(kAuthPrompt, url, "\n"));
  OpenBrowser(url, runtime.runner);

  auto word = runtime.input.ReadWord();
  if (!word) log::Fatal(StrCat("Unable to read authorization code: ", word.error().message));
  return ExchangeReturnedCode(*word, *state, config, endpoint, {}, nullptr);
}

void SaveToken(std::string_view path, const OAuthToken& token) {
  log::Print(StrCat("Saving credential file to: ", path, "\n"));
  // The cache file is replaced whole: it is never half written and never keeps an older file's
  // permissions.
  if (auto written = WriteTokenFile(path, token); !written) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code ignored;
    if (!folder.empty() && !std::filesystem::exists(folder, ignored)) {
      log::Fatal(MissingFolderLine(path));
    }
    log::Fatal(StrCat(kCannotCache, written.error().message));
  }
}

}  // namespace quillmark::app
