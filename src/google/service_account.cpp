/*
 * Turns a service-account key file into an HTTP client that authorizes its requests.
 * SignInWithServiceAccount runs the whole path: read the file under a size cap, parse it into a
 * ServiceAccountKey, check the token address, then fetch a first token, so a bad key or a refused
 * account fails before the client exists. From then on the token source holds one token, and
 * Token() either returns a copy of it or signs a new assertion and exchanges it at the key's
 * token_uri. Failures travel as Result errors.
 */
#include "google/service_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/base64.h"
#include "platform/file.h"
#include "platform/json.h"
#include "platform/shown_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace quillmark::google {
namespace {

// Every failure of the key file ends with the same cure.
constexpr std::string_view kKeyFileCure =
    "; set QUILLMARK_SERVICE_ACCOUNT to the path of a service account's JSON key file, as the "
    "Google Cloud console downloads it (IAM & Admin > Service Accounts > Keys > Add key)";
// These fragments are joined around the path, so their spaces and parentheses are part of the
// message. One that opens a parenthesis relies on the code after it to close it: kRestrict closes
// the one in kOthersRead, NotAKey the one in kNotAKey.
constexpr std::string_view kEmptyPath = "QUILLMARK_SERVICE_ACCOUNT is empty";
constexpr std::string_view kCannotRead = "QUILLMARK_SERVICE_ACCOUNT: cannot read the key file ";
constexpr std::string_view kKeyFile = "QUILLMARK_SERVICE_ACCOUNT: the key file ";
constexpr std::string_view kNotRegular = " is not a regular file";
constexpr std::string_view kTooLarge = " is over 1 MiB, too large for a service-account key";
constexpr std::string_view kNotAKey = " is not a service-account key (";
constexpr std::string_view kPrivateKey = "QUILLMARK_SERVICE_ACCOUNT: the private key in ";
constexpr std::string_view kCannotUse = " cannot be used (";
constexpr std::string_view kOthersRead = " can be read by other users (mode ";
constexpr std::string_view kRestrict = "); make it private with: chmod 600 ";
constexpr std::string_view kTokenUriNotPrivate =
    " gives a token address (token_uri) that is not https (plain http only to this machine: "
    "localhost, 127.0.0.0/8 or [::1]), so the signed assertion would go in the clear: \"";
constexpr std::string_view kNoToken = "QUILLMARK_SERVICE_ACCOUNT: no access token for ";
constexpr std::string_view kRefusedCure =
    " (check in the Google Cloud console that the service account and this key are enabled, "
    "and that this machine's clock is right)";
constexpr std::string_view kShareHint =
    "share the spreadsheet with the service account ";
constexpr std::string_view kShareHintEnd = " (Share, then add that address as an Editor)";

// The header of every assertion.
constexpr std::string_view kJwtHeader = R"({"alg":"RS256","typ":"JWT"})";

std::unexpected<Error> KeyFileFailure(ErrorKind kind, std::string text) {
  return Fail(kind, StrCat(text, kKeyFileCure));
}

std::unexpected<Error> NotAKey(std::string_view path, std::string_view detail) {
  return KeyFileFailure(ErrorKind::kInvalidArgument,
                        StrCat(kKeyFile, path, kNotAKey, detail, ")"));
}


// A member that must be a non-empty string; nullopt otherwise.
std::optional<std::string> TextMember(simdjson::dom::object object, std::string_view key) {
  auto member = LastMember(object, key);
  std::string_view text;
  // A number, an empty string and an absent member all end in nullopt, so {"type":1} is reported
  // as having no type.
  if (!member || member->get_string().get(text) != simdjson::SUCCESS || text.empty()) {
    return std::nullopt;
  }
  // Copied, because the view points into memory of the caller's parser.
  return std::string(text);
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Permission bits as four octal digits ("0644").
std::string OctalMode(mode_t mode) {
  // Fills the digits from the right, three bits at a time: 0640 gives '0', then '4', then '6'. The
  // leading digit stays '0', so bits above 0777 would be lost.
  std::string text = "0000";
  for (int i = 3; i >= 1; --i) {
    text[static_cast<size_t>(i)] = static_cast<char>('0' + (mode & 7));
    mode >>= 3;
  }
  return text;
}

std::string ClaimsJson(const JwtClaims& claims) {
  std::string json = "{\"iss\":";
  AppendJsonString(json, claims.iss);
  json += ",\"scope\":";
  AppendJsonString(json, claims.scope);
  json += ",\"aud\":";
  AppendJsonString(json, claims.aud);
  json += StrCat(",\"iat\":", claims.iat, ",\"exp\":", claims.exp, "}");
  return json;
}

}  // namespace

Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json, std::string_view path) {
  // Owns the tree that `document` and `object` point into, so it must live until the last member
  // is read.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(json.data(), json.size()).get(document) != simdjson::SUCCESS) {
    return NotAKey(path, "not valid JSON");
  }
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) {
    return NotAKey(path, "not a JSON object");
  }
  // Checked before the other members, so another kind of credentials file is named as such instead
  // of being reported for a missing client_email.
  std::optional<std::string> type = TextMember(object, "type");
  if (!type) return NotAKey(path, R"(no "type": "service_account")");
  if (*type != "service_account") {
    return NotAKey(path, StrCat(R"("type" is )", Quoted(*type), R"(, not "service_account")"));
  }
  ServiceAccountKey key;
  std::string pem;
  struct TextField {
    std::string_view name;
    std::string* out;
  };
  // The first member that fails ends the parse, so a file lacking several is reported for the
  // earliest in this list. The PEM text goes to a local, because the key keeps only the parsed
  // form.
  for (const TextField& field : {TextField{"client_email", &key.client_email},
                                 TextField{"private_key", &pem},
                                 TextField{"token_uri", &key.token_uri}}) {
    std::optional<std::string> text = TextMember(object, field.name);
    if (!text) return NotAKey(path, StrCat("\"", field.name, "\" is missing, empty or not text"));
    *field.out = std::move(*text);
  }
  auto private_key = RsaPrivateKey::FromPem(pem);
  if (!private_key) {
    return KeyFileFailure(ErrorKind::kInvalidArgument,
                          StrCat(kPrivateKey, path, kCannotUse, private_key.error().message, ")"));
  }
  key.private_key = std::move(*private_key);
  return key;
}

Result<ServiceAccountKeyFile> ReadServiceAccountKeyFile(std::string_view path) {
  // Without this, open() would report a missing file and hide that the setting is empty.
  if (path.empty()) return KeyFileFailure(ErrorKind::kInvalidArgument, std::string(kEmptyPath));
  std::string name(path);
  // Not blocking on open, so that a FIFO without a writer is turned away instead of waited on.
  File file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Taken from the open descriptor, not the path, so type, size and mode belong to the very file
  // read below even if the path is replaced meanwhile.
  struct stat info {};
  if (!file.is_open() || ::fstat(file.fd(), &info) != 0) {
    int err = errno;
    return KeyFileFailure(ErrnoKind(err), StrCat(kCannotRead, path, ": ", ErrnoText(err)));
  }
  if (!S_ISREG(info.st_mode)) {
    return KeyFileFailure(ErrorKind::kInvalidArgument, StrCat(kKeyFile, path, kNotRegular));
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxServiceAccountKeyBytes) {
    return KeyFileFailure(ErrorKind::kInvalidArgument, StrCat(kKeyFile, path, kTooLarge));
  }
  std::string json;
  // One byte more than allowed, so a file that grew since fstat is caught.
  json.resize(kMaxServiceAccountKeyBytes + 1);
  size_t size = 0;
  // read() may return less than asked, so it repeats until end of file or a full buffer; a signal
  // only restarts the call.
  while (size < json.size()) {
    ssize_t n = ::read(file.fd(), json.data() + size, json.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      return KeyFileFailure(ErrorKind::kIo, StrCat(kCannotRead, path, ": ", ErrnoText(err)));
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > kMaxServiceAccountKeyBytes) {
    return KeyFileFailure(ErrorKind::kInvalidArgument, StrCat(kKeyFile, path, kTooLarge));
  }
  // Drops the zero bytes left from the first resize, which would otherwise follow the JSON into
  // the parser.
  json.resize(size);
  auto key = ParseServiceAccountKey(json, path);
  if (!key) return std::unexpected(key.error());
  ServiceAccountKeyFile result{std::move(*key), {}};
  // Only the read bits count, and they cost a warning, not a failure.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    result.warning = StrCat(kKeyFile, path, kOthersRead, OctalMode(info.st_mode & 0777),
                            kRestrict, path);
  }
  return result;
}

JwtClaims AssertionClaims(const ServiceAccountKey& key, const Time& now) {
  return JwtClaims{key.client_email, std::string(kSpreadsheetsScope), key.token_uri,
                   now.unix_seconds, now.unix_seconds + kAssertionLifetimeSeconds};
}

Result<std::string> SignJwt(const RsaPrivateKey& key, const JwtClaims& claims) {
  // The signature covers the encoded text "header.claims", so it is made before the second dot is
  // added.
  std::string jwt = StrCat(EncodeBase64Url(kJwtHeader), ".", EncodeBase64Url(ClaimsJson(claims)));
  auto signature = key.SignSha256(jwt);
  if (!signature) return std::unexpected(signature.error());
  jwt += ".";
  jwt += EncodeBase64Url(*signature);
  return jwt;
}

ServiceAccountTokenSource::ServiceAccountTokenSource(ServiceAccountKey key, HttpClient& http,
                                                     const Clock& clock)
    : key_(std::move(key)), endpoint_(http, clock), clock_(clock) {}

Result<OAuthToken> ServiceAccountTokenSource::Token() {
  Time now = clock_.Now();
  // An empty access_token means none was fetched yet or Renew() cleared it. At exactly 300 seconds
  // before expiry the held token is still returned: one expiring at 4000 serves at 3700 and is
  // replaced at 3701.
  if (!token_.access_token.empty() &&
      !Before(AddSeconds(token_.expiry, -kRenewBeforeExpirySeconds), now)) {
    return token_;
  }
  JwtClaims claims = AssertionClaims(key_, now);
  auto assertion = SignJwt(key_.private_key, claims);
  if (!assertion) {
    return Fail(assertion.error().kind,
                StrCat(kNoToken, key_.client_email, ": ", assertion.error().message));
  }
  auto token = endpoint_.ExchangeAssertion(key_.token_uri, *assertion);
  // token_ keeps its old value on failure, so a later call decides anew and can try the exchange
  // again.
  if (!token) {
    ErrorKind kind = token.error().kind;
    // Advice on the key and the clock is added only when the endpoint turned the request down; it
    // would mislead after a failed connection.
    bool refused = kind == ErrorKind::kRefused || kind == ErrorKind::kRejected ||
                   kind == ErrorKind::kRevoked;
    std::string_view cure = refused ? kRefusedCure : "";
    return Fail(token.error().kind,
                StrCat(kNoToken, key_.client_email, cure, ": ", token.error().message));
  }
  // An answer without an expiry is taken to last as long as the assertion that earned it.
  if (token->expiry.IsZero()) token->expiry = AddSeconds(now, kAssertionLifetimeSeconds);
  token_ = std::move(*token);
  return token_;
}

Result<ServiceAccountSignIn> SignInWithServiceAccount(std::string_view path, HttpClient& http,
                                                      const Clock& clock, Retrier* retrier) {
  auto file = ReadServiceAccountKeyFile(path);
  if (!file) return std::unexpected(file.error());
  // Must come before the first Token(), which sends the signed assertion to this address.
  if (!IsPrivateTransport(file->key.token_uri)) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat(kKeyFile, path, kTokenUriNotPrivate, ShownText(file->key.token_uri), "\""));
  }
  // Copied before the next line moves the key away.
  std::string email = file->key.client_email;
  auto source = std::make_unique<ServiceAccountTokenSource>(std::move(file->key), http, clock);
  // Set before the first fetch, so that fetch goes through the retrier as well.
  source->SetRetrier(retrier);
  if (auto first = source->Token(); !first) return std::unexpected(first.error());
  return ServiceAccountSignIn{std::make_unique<AuthorizedHttpClient>(http, std::move(source)),
                              std::move(email), std::move(file->warning)};
}

std::string ShareWithServiceAccountHint(std::string_view client_email) {
  return StrCat(kShareHint, client_email, kShareHintEnd);
}

}  // namespace quillmark::google
