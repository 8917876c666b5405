/*
 * Tells how a run would sign in, and ends a saved sign-in. Both tasks look at the service account
 * setting first and, when it is set, return without touching the token file. Otherwise the status
 * decodes that file and weighs its expiry against the clock, changing nothing. The sign-out picks
 * one token from the file, derives the revocation address from the client's token address, posts
 * the token there and then deletes the file. That order matters, because the token exists only in
 * memory once the file is gone. How the revocation went is logged but does not affect the exit
 * status.
 */
#include "app/account.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "google/service_account.h"
#include "google/token_cache.h"
#include "platform/log.h"
#include "platform/shown_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace quillmark::app {
namespace {

// The slash is part of the suffix, so an address ending in "/mytoken" does not match.
constexpr std::string_view kTokenSuffix = "/token";
constexpr std::string_view kPermissionsPage = "https://myaccount.google.com/permissions";
// The revocation endpoint's answer is a line of JSON; nothing larger is read.
constexpr size_t kMaxRevokeAnswerBytes = 64 * 1024;

constexpr std::string_view kServiceAccount = "Signs in as the service account ";
constexpr std::string_view kServiceAccountUnusable =
    "Signs in as the service account of QUILLMARK_SERVICE_ACCOUNT, whose key cannot be used: ";
constexpr std::string_view kTokenFile = "Token file: ";
constexpr std::string_view kNoTokenFile =
    " is not there; the next run signs in through the browser";
// Opens a bracket that kBrowserNext closes; the reason for the failure goes between the two.
constexpr std::string_view kTokenFileUnusable = " cannot be used (";
constexpr std::string_view kBrowserNext = "); the next run signs in through the browser";
constexpr std::string_view kValidUntil = "Access token: valid until ";
constexpr std::string_view kExpiredAt = "Access token: expired at ";
constexpr std::string_view kNoExpiry = "Access token: no expiry saved, so it counts as expired";
constexpr std::string_view kRefreshKept =
    "Refresh token: kept, so an expired access token is renewed without the browser";
constexpr std::string_view kNoRefresh =
    "Refresh token: none, so the browser is needed once the access token expires "
    "(QUILLMARK_OFFLINE_ACCESS=1 asks for one at the next sign-in)";

constexpr std::string_view kSignOutServiceAccount =
    "Signed in as a service account (QUILLMARK_SERVICE_ACCOUNT): no sign-in is saved, so there is "
    "nothing to sign out; unset the setting to stop using the account";
constexpr std::string_view kNothingSaved = "No saved sign-in at ";
constexpr std::string_view kNothingToSignOut = ": nothing to sign out";
constexpr std::string_view kRevoked = "Revoked the saved sign-in at ";
constexpr std::string_view kNoLongerValid = "The saved sign-in was no longer valid at ";
constexpr std::string_view kUnableToRevoke = "Unable to revoke the saved sign-in at ";
// Ends in an open bracket: the caller adds the token address and the closing bracket before
// kRevokeByHand.
constexpr std::string_view kNoRevokeAddress =
    "Unable to revoke the saved sign-in: the OAuth client's token address does not end in "
    "/token, so its revocation address is not known (";
constexpr std::string_view kRevokeByHand =
    "; the token file is deleted all the same, and access can be withdrawn at ";
constexpr std::string_view kNoTokenInFile =
    "The token file holds no token to revoke; it is deleted all the same";
constexpr std::string_view kRemoved = "Removed the token file ";
constexpr std::string_view kNotRemoved = "Unable to remove the token file ";

void Say(std::string_view line) { log::Print(StrCat(line, "\n")); }

// The revocation address of the OAuth client the settings name; Google's when none is set.
std::string RevokeUrl(const SignInSettings& settings, std::string& token_url) {
  // This branch leaves token_url untouched. The caller reads it only when the returned address is
  // empty, which cannot happen here.
  if (settings.credentials.empty() && settings.credentials_file.empty()) {
    return std::string(kGoogleRevokeUrl);
  }
  token_url = ClientConfig(settings).token_url;
  return RevokeUrlFor(token_url);
}

// Sends the revocation and says how it went.
void Revoke(std::string_view url, std::string_view token, HttpClient& http) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.max_body_bytes = kMaxRevokeAnswerBytes;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The token travels in the form body, so the address logged below does not contain it.
  request.body = EncodeForm({{"token", std::string(token)}});
  auto answer = http.Do(std::move(request));
  if (answer && answer->status == 200) {
    log::Line(StrCat(kRevoked, url));
    return;
  }
  // The endpoint's word for a token it does not know (revoked before, or run out).
  if (answer && answer->status == 400 && answer->body.find("invalid_token") != std::string::npos) {
    log::Line(StrCat(kNoLongerValid, url, " (400 invalid_token)"));
    return;
  }
  // Takes the most telling reason at hand: the status line, the bare number when that line is
  // empty (such as "503"), or the transport error when no answer came. It may hold text from the
  // server, so it is escaped before being logged.
  std::string why = answer ? (answer->status_line.empty() ? StrCat(answer->status)
                                                          : answer->status_line)
                           : answer.error().message;
  log::Line(StrCat(kUnableToRevoke, url, ": ", ShownText(why), kRevokeByHand, kPermissionsPage));
}

}  // namespace

std::string RevokeUrlFor(std::string_view token_url) {
  std::string_view base = token_url.substr(0, token_url.find_first_of("?#"));
  if (!base.ends_with(kTokenSuffix)) return {};
  base.remove_suffix(kTokenSuffix.size());
  return StrCat(base, "/revoke");
}

int PrintSignInStatus(const SignInSettings& settings, const Clock& clock) {
  if (!settings.service_account_key.empty()) {
    auto key = google::ReadServiceAccountKeyFile(settings.service_account_key);
    if (!key) {
      Say(StrCat(kServiceAccountUnusable, key.error().message));
      return 1;
    }
    Say(StrCat(kServiceAccount, key->key.client_email, " (key file ",
               settings.service_account_key, ")"));
    return 0;
  }
  const std::string& path = settings.token_file;
  auto text = google::ReadTokenFile(path);
  // Only a missing file is reported as absent; other read errors go on to the "cannot be used"
  // message below.
  if (!text && text.error().kind == ErrorKind::kNotFound) {
    Say(StrCat(kTokenFile, path, kNoTokenFile));
    return 1;
  }
  google::OAuthToken token;
  // Folds a failed read and a failed decode into one Status, so both are reported alike, and *text
  // is touched only when the read succeeded.
  Status decoded =
      text ? google::DecodeTokenFile(*text, token) : Status(std::unexpected(text.error()));
  if (!decoded) {
    Say(StrCat(kTokenFile, path, kTokenFileUnusable, decoded.error().message, kBrowserNext));
    return 1;
  }
  Say(StrCat(kTokenFile, path));
  // A token about to run out counts as expired, as the run itself counts it.
  Time usable_until = AddSeconds(clock.Now(), google::kUnrenewableTokenMinimumSeconds);
  // A zero expiry means none was saved and never counts as valid. Because of the margin, a token
  // can be reported as expired while its printed time is still slightly ahead of the clock.
  bool valid = !token.expiry.IsZero() && Before(usable_until, token.expiry);
  if (token.expiry.IsZero()) {
    Say(kNoExpiry);
  } else {
    Say(StrCat(valid ? kValidUntil : kExpiredAt, FormatRfc3339(token.expiry)));
  }
  const bool renewable = !token.refresh_token.empty();
  Say(renewable ? kRefreshKept : kNoRefresh);
  // An expired access token still gives 0 when a refresh token is kept, since renewing it needs no
  // browser.
  return valid || renewable ? 0 : 1;
}

int SignOut(const SignInSettings& settings, HttpClient& http) {
  if (!settings.service_account_key.empty()) {
    log::Line(kSignOutServiceAccount);
    return 0;
  }
  const std::string& path = settings.token_file;
  auto text = google::ReadTokenFile(path);
  // Other read errors do not stop the sign-out: the token stays empty, nothing is sent, and the
  // file is still deleted.
  if (!text && text.error().kind == ErrorKind::kNotFound) {
    log::Line(StrCat(kNothingSaved, path, kNothingToSignOut));
    return 0;
  }
  google::OAuthToken token;
  // The decode result is dropped on purpose, so that a damaged file can be removed too. Whatever
  // the decode left in the token is checked below before it is sent.
  if (text) (void)google::DecodeTokenFile(*text, token);
  // The refresh token ends the whole grant, the access tokens issued under it included.
  const std::string& revoked =
      token.refresh_token.empty() ? token.access_token : token.refresh_token;
  if (revoked.empty() || !google::IsTokenText(revoked)) {
    log::Line(kNoTokenInFile);
  } else {
    std::string token_url;
    std::string url = RevokeUrl(settings, token_url);
    // Empty only when a client is configured and its token address lacks the "/token" ending;
    // token_url then holds that address for the message.
    if (url.empty()) {
      log::Line(StrCat(kNoRevokeAddress, token_url, ")", kRevokeByHand, kPermissionsPage));
    } else {
      Revoke(url, revoked, http);
    }
  }
  // A file that vanished after it was read counts as removed, because the result wanted is that it
  // is gone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Line(StrCat(kNotRemoved, path, ": ", std::strerror(errno)));
    return 1;
  }
  log::Line(StrCat(kRemoved, path));
  return 0;
}

}  // namespace quillmark::app
