/*
 * Turns a client-secrets document into a configuration, builds the sign-in address, trades codes,
 * refresh tokens and assertions for access tokens, and sends API requests with the token attached.
 * Token requests end in TokenEndpoint::Send, which posts a form and hands a 2xx answer to
 * ParseTokenResponse. Exchange and Refresh reach it through Retrieve, which finds out how an
 * endpoint takes the client credentials and remembers that per address. AuthorizedHttpClient asks
 * its TokenSource for a token before a request, and answers a 401 with one renewal and one more
 * send. Errors are returned as values, and their kind decides whether another try follows.
 */
#include "google/oauth2.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

#include "platform/base64.h"
#include "platform/random.h"
#include "platform/shown_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace quillmark::google {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Send puts this limit, 1,048,576 bytes, on every token request as max_body_bytes.
constexpr size_t kMaxTokenResponseBytes = 1 << 20;

// The two client errors follow the name of the document's source. A service-account key is the
// usual wrong file: it holds neither record.
constexpr std::string_view kNoClientRecord =
    " holds neither an \"installed\" nor a \"web\" OAuth client (a service-account key is "
    "given as a file path in QUILLMARK_SERVICE_ACCOUNT instead): in the Google Cloud console "
    "create an OAuth client ID of type Desktop app and give the path of its downloaded JSON in "
    "QUILLMARK_CREDENTIALS_FILE";
// Begins with a blank, like the text above, because ConfigFromJson appends it directly to the
// source's name.
constexpr std::string_view kNoRedirectAddress =
    " has no redirect address (\"redirect_uris\" is missing or empty): use a Desktop app client, "
    "whose JSON has one, or add http://localhost to the client's authorized redirect URIs and "
    "download its JSON again";

// The element types not listed are simdjson's numeric ones, so signed, unsigned and floating
// values share one word.
std::string_view JsonTypeName(simdjson::dom::element_type type) {
  switch (type) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

// A client_id of 7 in the "web" record gives "json: cannot unmarshal number into field
// web.client_id of type string".
std::string TypeError(simdjson::dom::element value, std::string_view field,
                      std::string_view want) {
  return StrCat("json: cannot unmarshal ", JsonTypeName(value.type()), " into field ", field,
                " of type ", want);
}

std::string JsonSyntaxError(simdjson::error_code code) {
  return StrCat("json: ", simdjson::error_message(code));
}

// Reads a string member; null leaves `out` as it is.
Status ReadString(simdjson::dom::element value, std::string_view field, std::string& out) {
  if (value.is_null()) return {};
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt, TypeError(value, field, "string"));
  }
  // Copied because the view points into memory of the caller's parser, which is gone once that
  // caller returns.
  out = std::string(text);
  return {};
}

// `present` tells a record that is an empty object from one that is missing or null.
// ConfigFromJson chooses by this flag alone, not by how much of the record is filled in.
struct ClientRecord {
  bool present = false;
  std::string client_id, client_secret, auth_uri, token_uri;
  std::vector<std::string> redirect_uris;
};


Status ReadClientRecord(simdjson::dom::element value, std::string_view name, ClientRecord& out) {
  // Null counts as a missing record: the call succeeds with `present` still false, which lets the
  // caller fall back to the other record.
  if (value.is_null()) return {};
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt, TypeError(value, name, "object"));
  }
  // Set before the members are read, so {"web":{}} is still the chosen record and fails later for
  // want of a redirect address.
  out.present = true;
  struct TextField {
    std::string_view key;
    std::string* out;
  };
  // Each key is paired with the field of `out` it fills. A missing or null member leaves its field
  // empty and is no error here.
  const TextField texts[] = {{"client_id", &out.client_id},
                             {"client_secret", &out.client_secret},
                             {"auth_uri", &out.auth_uri},
                             {"token_uri", &out.token_uri}};
  for (const TextField& f : texts) {
    auto member = LastMember(object, f.key);
    if (!member) continue;
    if (auto s = ReadString(*member, StrCat(name, ".", f.key), *f.out); !s) return s;
  }
  auto uris_member = LastMember(object, "redirect_uris");
  // An absent list is no error at this point; ConfigFromJson reports it, and only for the record
  // it chooses.
  if (!uris_member || uris_member->is_null()) return {};
  std::string field = StrCat(name, ".redirect_uris");
  simdjson::dom::array uris;
  if (uris_member->get_array().get(uris) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt, TypeError(*uris_member, field, "[]string"));
  }
  for (simdjson::dom::element uri : uris) {
    // A fresh string for each entry, so a null entry adds an empty text and not the one before it.
    std::string text;
    if (auto s = ReadString(uri, field, text); !s) return s;
    out.redirect_uris.push_back(std::move(text));
  }
  return {};
}

// Drops the parameters, trims the blanks and lowers the case: " Application/JSON ; charset=utf-8"
// becomes "application/json". Without a semicolon, find gives npos and substr keeps the whole
// text.
std::string MediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  // The cast matters: std::isspace is undefined for negative values, which a plain char above 0x7f
  // can have.
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) {
    type.remove_prefix(1);
  }
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) {
    type.remove_suffix(1);
  }
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A whole number of seconds as a form value; anything else counts as 0.
int64_t FormSeconds(std::string_view text) {
  if (text.empty()) return 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // A lone sign holds no digits and counts as 0.
  if (i == text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    // One character that is no digit spoils the whole text: "3600.5" gives 0, not 3600.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    // Checked before the multiplication, so value * 10 + 9 still fits. The largest number read is
    // 9223372036854775799; 9223372036854775800 already counts as 0.
    if (value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// "expires_in" of a JSON answer: a number (or a text holding one), capped at 2^31-1.
Status ReadExpiresIn(simdjson::dom::element value, int64_t& seconds) {
  // Leaves `seconds` as the caller set it; ParseTokenResponse starts with 0, which means no
  // expiry.
  if (value.is_null()) return {};
  int64_t whole = 0;
  uint64_t big = 0;
  std::string_view text;
  if (value.get_int64().get(whole) == simdjson::SUCCESS) {
    seconds = whole;
  } else if (value.get_uint64().get(big) == simdjson::SUCCESS) {
    // Only numbers above INT64_MAX get here, since get_int64 takes the smaller ones. They lie far
    // over the cap, so their value is not needed.
    seconds = INT32_MAX;
  } else if (value.get_string().get(text) == simdjson::SUCCESS) {
    seconds = FormSeconds(text);
    // FormSeconds gives 0 both for a zero and for a text it cannot read, so only the exact text
    // "0" passes as zero; "00" and an empty text fail.
    if (seconds == 0 && text != "0") {
      return Fail(ErrorKind::kCorrupt,
                  StrCat("json: invalid number literal, trying to unmarshal \"\\\"", text,
                         "\\\"\" into Number"));
    }
  } else {
    return Fail(ErrorKind::kCorrupt, TypeError(value, "expires_in", "int32"));
  }
  // 4294967296 becomes 2147483647. Negative values stay negative and lead to an expiry in the
  // past.
  seconds = std::clamp<int64_t>(seconds, INT32_MIN, INT32_MAX);
  return {};
}

// The value of `key` in a form-encoded body.
std::string FormValueIn(std::string_view body, std::string_view key) {
  return FormValue(ParseForm(body), key);
}

// kRevoked when a token endpoint's refusal says the grant or the client is no good (400
// invalid_grant, 401 invalid_client); kRejected for any other 400 or 401 (unauthorized_client: a
// refresh token of another client): asking again will not help either way. kRefused otherwise.
ErrorKind RefusalKind(const HttpResponse& response) {
  if (response.status != 400 && response.status != 401) return ErrorKind::kRefused;
  // The error word goes with its status: a 401 with invalid_grant matches nothing here and ends as
  // kRejected.
  std::string_view wanted = response.status == 400 ? "invalid_grant" : "invalid_client";
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  std::string_view error;
  // JSON is tried whatever the content type says. If the body is no object or "error" is no
  // string, simdjson returns an error code and the check moves on to the form reading.
  if (parser.parse(response.body.data(), response.body.size()).get(document) ==
          simdjson::SUCCESS &&
      document["error"].get_string().get(error) == simdjson::SUCCESS && error == wanted) {
    return ErrorKind::kRevoked;
  }
  if (MediaType(response.content_type) == "application/x-www-form-urlencoded" &&
      FormValueIn(response.body, "error") == wanted) {
    return ErrorKind::kRevoked;
  }
  return ErrorKind::kRejected;
}

}  // namespace

// Walks the whole object, because a lookup by key in simdjson's DOM stops at the first match. The
// element returned refers to the parser's document and is valid only while that parser lives and
// parses nothing else.
std::optional<simdjson::dom::element> LastMember(simdjson::dom::object object,
                                                 std::string_view key) {
  std::optional<simdjson::dom::element> last;
  for (auto [name, value] : object) {
    if (name == key) last = value;
  }
  return last;
}

Result<OAuthClientConfig> ConfigFromJson(std::string_view json, std::vector<std::string> scopes,
                                         std::string_view source) {
  // Owns the memory behind `document` and the elements taken from it; the records below hold
  // copies, so the result outlives it.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto code = parser.parse(json.data(), json.size()).get(document); code) {
    return Fail(ErrorKind::kCorrupt, JsonSyntaxError(code));
  }
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt,
                StrCat("json: cannot unmarshal ", JsonTypeName(document.type()),
                       " into the client secrets document"));
  }
  // Both records are read before one is chosen, so a wrongly typed "installed" fails the call even
  // beside a good "web".
  ClientRecord web, installed;
  if (auto member = LastMember(object, "web"); member) {
    if (auto s = ReadClientRecord(*member, "web", web); !s) return std::unexpected(s.error());
  }
  if (auto member = LastMember(object, "installed"); member) {
    if (auto s = ReadClientRecord(*member, "installed", installed); !s) {
      return std::unexpected(s.error());
    }
  }
  // A present "web" wins even when it is incomplete; "installed" counts only when "web" is missing
  // or null.
  const ClientRecord* chosen = web.present ? &web : installed.present ? &installed : nullptr;
  if (chosen == nullptr) return Fail(ErrorKind::kInvalidArgument, StrCat(source, kNoClientRecord));
  if (chosen->redirect_uris.empty()) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("the \"", chosen == &web ? "web" : "installed",
                                                    "\" client in ", source, kNoRedirectAddress));
  }
  OAuthClientConfig config;
  config.client_id = chosen->client_id;
  config.client_secret = chosen->client_secret;
  config.auth_url = chosen->auth_uri;
  config.token_url = chosen->token_uri;
  // Only the first redirect address is used; the list is known not to be empty here.
  config.redirect_url = chosen->redirect_uris.front();
  config.scopes = std::move(scopes);
  return config;
}

std::string AuthCodeUrl(const OAuthClientConfig& config, std::string_view state,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
  Params params = {{"response_type", "code"}, {"client_id", config.client_id}};
  // An empty redirect address, scope list or state is left out altogether and not sent as an empty
  // parameter.
  if (!config.redirect_url.empty()) params.emplace_back("redirect_uri", config.redirect_url);
  if (!config.scopes.empty()) {
    std::string scope;
    for (const std::string& s : config.scopes) {
      // Scopes are joined by blanks, which form encoding turns into plus signs: "a" and "b" become
      // scope=a+b.
      if (!scope.empty()) scope.push_back(' ');
      scope += s;
    }
    params.emplace_back("scope", scope);
  }
  if (!state.empty()) params.emplace_back("state", std::string(state));
  for (const auto& p : extra) params.push_back(p);
  std::string url = config.auth_url;
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += EncodeForm(std::move(params));
  return url;
}

std::string AuthorizationHeader(const OAuthToken& token) {
  std::string type = token.token_type;
  // A missing type counts as bearer. The three known types get a fixed spelling, while another
  // one, such as "Custom", goes out as it came.
  if (type.empty() || EqualsIgnoreCase(type, "bearer")) {
    type = "Bearer";
  } else if (EqualsIgnoreCase(type, "mac")) {
    type = "MAC";
  } else if (EqualsIgnoreCase(type, "basic")) {
    type = "Basic";
  }
  return StrCat(type, " ", token.access_token);
}

Result<OAuthToken> ParseTokenResponse(std::string_view content_type, std::string_view body,
                                      const Time& now) {
  OAuthToken token;
  int64_t expires_in = 0;
  std::string media = MediaType(content_type);
  // Plain text is read as a form too; any other media type, including an empty one, is read as
  // JSON.
  if (media == "application/x-www-form-urlencoded" || media == "text/plain") {
    FormValues form = ParseForm(body);
    if (form.error) return std::unexpected(*form.error);
    token.access_token = FormValue(form, "access_token");
    token.token_type = FormValue(form, "token_type");
    token.refresh_token = FormValue(form, "refresh_token");
    // Capped like the JSON field, so a wild value cannot push the expiry off the calendar.
    expires_in = std::clamp<int64_t>(FormSeconds(FormValue(form, "expires_in")), INT32_MIN,
                                     INT32_MAX);
  } else {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (auto code = parser.parse(body.data(), body.size()).get(document); code) {
      return Fail(ErrorKind::kCorrupt, JsonSyntaxError(code));
    }
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) {
      return Fail(ErrorKind::kCorrupt,
                  StrCat("json: cannot unmarshal ", JsonTypeName(document.type()),
                         " into the token response"));
    }
    // One pass over the members, keeping the last of each name.
    std::optional<simdjson::dom::element> access, type, refresh, expires;
    // Types are checked only after the pass, so an earlier duplicate of the wrong type does not
    // matter: {"access_token":7,"access_token":"a"} reads as "a".
    for (auto [key, value] : object) {
      if (key == "access_token") access = value;
      if (key == "token_type") type = value;
      if (key == "refresh_token") refresh = value;
      if (key == "expires_in") expires = value;
    }
    Status status;
    if (access) status = ReadString(*access, "access_token", token.access_token);
    // Each step runs only while `status` is still good, so the first failure is the one returned.
    if (status && type) status = ReadString(*type, "token_type", token.token_type);
    if (status && refresh) status = ReadString(*refresh, "refresh_token", token.refresh_token);
    if (status && expires) status = ReadExpiresIn(*expires, expires_in);
    if (!status) return std::unexpected(status.error());
  }
  // A zero or missing lifetime leaves the zero instant, which means the token has no expiry.
  if (expires_in != 0) token.expiry = AddSeconds(now, expires_in);
  // Catches a missing, a null and an empty token alike, for both body formats.
  if (token.access_token.empty()) {
    return Fail(ErrorKind::kCorrupt, "oauth2: server response missing access_token");
  }
  for (auto [name, text] : {std::pair<std::string_view, std::string_view>{"access_token",
                                                                          token.access_token},
                            {"token_type", token.token_type},
                            {"refresh_token", token.refresh_token}}) {
    // Looks at the decoded texts, so a line break written as %0D%0A in a form or as \r\n in JSON
    // is found as well.
    if (!IsTokenText(text)) {
      return Fail(ErrorKind::kCorrupt,
                  StrCat("oauth2: server response has a control character in ", name));
    }
  }
  return token;
}

Result<std::string> NewOAuthState() {
  unsigned char bytes[16];
  if (auto random = SecureRandom(bytes, sizeof bytes); !random) {
    return Fail(random.error().kind,
                StrCat("cannot make a random state: ", random.error().message));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0x3f gives "3f", and 16 bytes give 32 digits.
    state.push_back(kHex[b >> 4]);
    state.push_back(kHex[b & 15]);
  }
  return state;
}

bool CarriesState(std::string_view pasted, std::string_view state) {
  constexpr std::string_view kKey = "state=";
  // The search goes on one character after each hit, so a "state=" inside another parameter does
  // not hide a later one.
  for (size_t at = pasted.find(kKey); at != std::string_view::npos;
       at = pasted.find(kKey, at + 1)) {
    // The key must start the text or follow a question mark or an ampersand; "xstate=s1" does not
    // count.
    if (at > 0 && pasted[at - 1] != '?' && pasted[at - 1] != '&') continue;
    size_t begin = at + kKey.size();
    // The value runs to the next parameter, the fragment or the end, and is compared whole, so
    // "s10" is not taken for "s1". It is not percent-decoded, which the hexadecimal digits of
    // NewOAuthState do not need.
    size_t end = pasted.find_first_of("&#", begin);
    std::string_view value =
        pasted.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (value == state) return true;
  }
  return false;
}

Result<OAuthToken> TokenEndpoint::Exchange(const OAuthClientConfig& config,
                                           std::string_view code, const Params& extra) {
  Params params = {{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  // OAuth wants the same redirect address here as in the authorization request; AuthCodeUrl reads
  // it from the same field.
  if (!config.redirect_url.empty()) params.emplace_back("redirect_uri", config.redirect_url);
  params.insert(params.end(), extra.begin(), extra.end());
  return Retrieve(config, std::move(params));
}

Result<OAuthToken> TokenEndpoint::Refresh(const OAuthClientConfig& config,
                                          std::string_view refresh_token) {
  Params params = {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}};
  auto token = Retrieve(config, std::move(params));
  // Callers may store the result in place of the old token, so the refresh token has to be carried
  // over here.
  if (token && token->refresh_token.empty()) token->refresh_token = std::string(refresh_token);
  return token;
}

Result<OAuthToken> TokenEndpoint::ExchangeAssertion(std::string_view token_url,
                                                    std::string_view assertion) {
  OAuthClientConfig config;
  config.token_url = std::string(token_url);
  Params params = {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                   {"assertion", std::string(assertion)}};
  // Goes past Retrieve: there are no credentials to place, so no style is tried out or remembered
  // for this address.
  return Send(config, std::move(params), AuthStyle::kNone);
}

Result<OAuthToken> TokenEndpoint::Retrieve(const OAuthClientConfig& config, Params params) {
  // A remembered style is used alone: when it fails, the other one is not tried and the entry
  // stays.
  if (auto known = styles_.find(config.token_url); known != styles_.end()) {
    return Send(config, std::move(params), known->second);
  }
  // `params` is copied here because the second attempt below may need it again.
  auto token = Send(config, params, AuthStyle::kInHeader);
  if (token) {
    styles_[config.token_url] = AuthStyle::kInHeader;
    return token;
  }
  // The other way is tried once, unless the failure is one that no way of sending the
  // credentials cures: the request has had every try the run allows for a passing fault, or
  // the address cannot be used, or the certificate does not verify.
  ErrorKind kind = token.error().kind;
  // The flag describes the latest Send, so it has to be read before the second one overwrites it.
  if (last_had_all_tries_ || kind == ErrorKind::kInvalidArgument ||
      kind == ErrorKind::kUntrusted) {
    return token;
  }
  token = Send(config, std::move(params), AuthStyle::kInParams);
  // Only a success is remembered. When both styles fail, the next request starts with the header
  // style again.
  if (token) styles_[config.token_url] = AuthStyle::kInParams;
  return token;
}

Result<OAuthToken> TokenEndpoint::Send(const OAuthClientConfig& config, Params params,
                                       AuthStyle style) {
  HttpRequest request;
  request.method = "POST";
  request.url = config.token_url;
  request.max_body_bytes = kMaxTokenResponseBytes;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  if (style == AuthStyle::kInHeader) {
    // Both parts are escaped before they are joined, so a colon inside them cannot be taken for
    // the separator: "id 1&x" and "s/e+c:r" give "id+1%26x:s%2Fe%2Bc%3Ar".
    std::string user = StrCat(QueryEscape(config.client_id), ":", QueryEscape(config.client_secret));
    request.headers.push_back({"Authorization", "Basic " + EncodeBase64(user)});
  } else if (style == AuthStyle::kInParams) {
    if (!config.client_id.empty()) params.emplace_back("client_id", config.client_id);
    if (!config.client_secret.empty()) params.emplace_back("client_secret", config.client_secret);
  }
  request.body = EncodeForm(std::move(params));

  // Read back from the encoded body, since `params` has been moved away by now.
  std::string grant = FormValueIn(request.body, "grant_type");
  bool renewal = grant == "refresh_token";
  // A renewal or an assertion may arrive twice and do no harm; a code works once.
  bool repeatable = renewal || grant == "urn:ietf:params:oauth:grant-type:jwt-bearer";
  Resend resend = repeatable ? Resend::kTransient : Resend::kIfNotArrived;
  auto response =
      retrier_ == nullptr ? http_.Do(std::move(request)) : retrier_->Send(http_, request, resend);
  // True when the last outcome is still one the retrier would send again, which means its retries
  // ran out. Without a retrier, or with no retries allowed, it stays false and Retrieve may still
  // try the other style.
  last_had_all_tries_ =
      retrier_ != nullptr && retrier_->retries() > 0 && ShouldRetry(response, resend);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    // Only a renewal's refusal says the saved sign-in is no good.
    ErrorKind kind = renewal ? RefusalKind(*response) : ErrorKind::kRefused;
    // ShownText is applied because both texts come from the service and end up in a message for
    // the user.
    return Fail(kind, StrCat("oauth2: cannot fetch token: ", ShownText(response->status_line),
                             "\nResponse: ", ShownText(response->body)));
  }
  // The clock is read after the answer arrived, so the lifetime counts from its receipt and not
  // from the sending.
  return ParseTokenResponse(response->content_type, response->body, clock_.Now());
}

namespace {

// The token of a user sign-in, renewed with its refresh token.
class RefreshingTokenSource : public TokenSource {
 public:
  RefreshingTokenSource(TokenEndpoint& endpoint, const Clock& clock, OAuthClientConfig config,
                        OAuthToken token)
      : endpoint_(endpoint),
        clock_(clock),
        config_(std::move(config)),
        token_(std::move(token)),
        refresh_token_(token_.refresh_token) {}

  Result<OAuthToken> Token() override {
    // The margin is strict: with the clock at 100, an expiry of 110 is still good, while 109 is
    // renewed.
    bool expired =
        !token_.expiry.IsZero() &&
        Before(AddSeconds(token_.expiry, -AuthorizedHttpClient::kEarlyExpirySeconds), clock_.Now());
    // An empty access token is renewed even when it has no expiry.
    if (!token_.access_token.empty() && !expired) return token_;
    if (refresh_token_.empty()) {
      return Fail(ErrorKind::kExpired, "oauth2: token expired and refresh token is not set");
    }
    return Renew();
  }

  bool renewable() const override { return !refresh_token_.empty(); }

  // The held tokens change only after a success, so a failed renewal can be tried again with the
  // same refresh token.
  Result<OAuthToken> Renew() override {
    auto renewed = endpoint_.Refresh(config_, refresh_token_);
    if (!renewed) return renewed;
    if (!renewed->refresh_token.empty() && renewed->refresh_token != refresh_token_) {
      refresh_token_ = renewed->refresh_token;
    }
    token_ = *renewed;
    return token_;
  }

  // Measured against the real expiry, without the early margin of Token; an expiry exactly
  // `seconds` ahead still counts as lasting.
  bool LastsFor(int64_t seconds) const override {
    return renewable() || token_.expiry.IsZero() ||
           !Before(token_.expiry, AddSeconds(clock_.Now(), seconds));
  }

 private:
  // The endpoint and the clock are held by reference and must outlive this source.
  TokenEndpoint& endpoint_;
  const Clock& clock_;
  OAuthClientConfig config_;
  OAuthToken token_;
  // Has to stay declared after token_, because the constructor initialises it from that member.
  std::string refresh_token_;
};

}  // namespace

AuthorizedHttpClient::AuthorizedHttpClient(HttpClient& base, TokenEndpoint& endpoint,
                                           const Clock& clock, OAuthClientConfig config,
                                           OAuthToken token)
    : base_(base),
      source_(std::make_unique<RefreshingTokenSource>(endpoint, clock, std::move(config),
                                                      std::move(token))) {}

// `source` must not be null: Do and LastsFor use it without a check.
AuthorizedHttpClient::AuthorizedHttpClient(HttpClient& base, std::unique_ptr<TokenSource> source)
    : base_(base), source_(std::move(source)) {}

namespace {

// A renewal that got no answer has had all the tries the run allows: the request that needed it
// fails with kNoToken, which no retry of the request sends again.
ErrorKind TokenFailureKind(ErrorKind kind) {
  return kind == ErrorKind::kNotSent || kind == ErrorKind::kTransport ? ErrorKind::kNoToken : kind;
}

}  // namespace

Result<HttpResponse> AuthorizedHttpClient::Do(HttpRequest request) {
  auto token = source_->Token();
  if (!token) {
    return Fail(TokenFailureKind(token.error().kind),
                RequestFailurePrefix(request) + token.error().message);
  }
  // Only the Authorization header changes; every other part of the request goes on as it came.
  std::erase_if(request.headers,
                [](const HttpHeader& h) { return EqualsIgnoreCase(h.name, "Authorization"); });
  // Without a way to renew, a 401 is simply the answer, so no copy of the request is made.
  if (!source_->renewable()) {
    request.headers.push_back({"Authorization", AuthorizationHeader(*token)});
    return base_.Do(std::move(request));
  }
  // Kept for a second try with a renewed token; a copy carries the whole body again.
  HttpRequest again = request;
  // Added after the copy was taken, so `again` carries no old token when the new one is added to
  // it.
  request.headers.push_back({"Authorization", AuthorizationHeader(*token)});
  auto response = base_.Do(std::move(request));
  if (!response || response->status != 401) return response;
  auto renewed = source_->Renew();
  // The message is built from `again`, since `request` has been moved away.
  if (!renewed) {
    return Fail(TokenFailureKind(renewed.error().kind),
                RequestFailurePrefix(again) + renewed.error().message);
  }
  again.headers.push_back({"Authorization", AuthorizationHeader(*renewed)});
  // Whatever comes back now is final; a second 401 goes to the caller and starts no further
  // renewal.
  return base_.Do(std::move(again));
}

}  // namespace quillmark::google
