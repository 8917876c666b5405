#include "utils/quillmark_util.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <functional>
#include <cstdlib>

#include "platform/csv.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loopback_redirect.h"
#include "platform/pkce.h"
#include "platform/progress.h"
#include "platform/text.h"
#include "platform/url.h"
#include "utils/helper.h"
#include "utils/parser.h"

namespace quillmark::utils {
namespace {

constexpr std::string_view kAuthPrompt =
    "Go to the following link in your browser then type the authorization code: \n";
constexpr std::string_view kCredentialsSetting = "QUILLMARK_CREDENTIALS";
constexpr std::string_view kCredentialsUnset =
    "QUILLMARK_CREDENTIALS is not set or empty: set it to the base64 of the OAuth client JSON "
    "(a Desktop app client)";

// ---- files ----

Result<std::string> ReadWholeFile(std::string_view path) {
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(StrCat("open ", path, ": ", ErrnoText(errno)));
  struct stat info {};
  std::string data;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    data.reserve(static_cast<size_t>(info.st_size) + 64);
  }
  char chunk[1 << 16];
  for (;;) {
    if (data.capacity() > data.size()) {
      // Read straight into the reserved room.
      size_t old_size = data.size();
      size_t room = data.capacity() - old_size;
      data.resize(data.capacity());
      ssize_t n = ::read(fd, data.data() + old_size, room);
      if (n < 0 && errno == EINTR) {
        data.resize(old_size);
        continue;
      }
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return Fail(StrCat("read ", path, ": ", ErrnoText(err)));
      }
      data.resize(old_size + static_cast<size_t>(n));
      if (n == 0) break;
      continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(StrCat("read ", path, ": ", ErrnoText(err)));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- token cache file ----

// The first JSON value of `text` (objects and arrays balanced, strings skipped), or the whole
// text when no complete value stands at its start; anything after that value is ignored.
std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r')) {
    ++i;
  }
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return text;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(0, i + 1);
    }
  }
  return text;
}

}  // namespace

Status DecodeTokenFile(std::string_view text, OAuthToken& token) {
  std::string_view value_text = FirstJsonValue(text);
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto code = parser.parse(value_text.data(), value_text.size()).get(document); code) {
    return Fail(StrCat("json: ", simdjson::error_message(code)));
  }
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) {
    return Fail("json: cannot unmarshal a value that is not an object into a token");
  }
  Status first_fault;
  auto remember = [&first_fault](std::string message) {
    if (first_fault) first_fault = Fail(std::move(message));
  };
  for (auto [key, value] : object) {
    std::string* field = nullptr;
    if (key == "access_token") field = &token.access_token;
    if (key == "token_type") field = &token.token_type;
    if (key == "refresh_token") field = &token.refresh_token;
    if (field != nullptr) {
      std::string_view s;
      if (value.is_null()) continue;
      if (value.get_string().get(s) != simdjson::SUCCESS) {
        remember(StrCat("json: cannot unmarshal a non-string into token field ", key));
        continue;
      }
      *field = std::string(s);
    } else if (key == "expiry") {
      if (value.is_null()) continue;
      std::string_view s;
      if (value.get_string().get(s) != simdjson::SUCCESS) {
        remember("json: cannot unmarshal a non-string into token field expiry");
        continue;
      }
      auto expiry = ParseRfc3339(s);
      if (!expiry) {
        remember(expiry.error().message);
        continue;
      }
      token.expiry = *expiry;
    }
  }
  return first_fault;
}

namespace {

// A fresh random state for the authorization address: 128 bits as hexadecimal digits.
std::string NewOAuthState() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Fatal(StrCat("Unable to retrieve token from web: cannot make a random state: ",
                        ErrnoText(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  for (unsigned char b : bytes) {
    state.push_back(kHex[b >> 4]);
    state.push_back(kHex[b & 15]);
  }
  return state;
}

// True when `pasted` carries the query parameter state=`state` exactly.
bool CarriesState(std::string_view pasted, std::string_view state) {
  constexpr std::string_view kKey = "state=";
  for (size_t at = pasted.find(kKey); at != std::string_view::npos;
       at = pasted.find(kKey, at + 1)) {
    if (at > 0 && pasted[at - 1] != '?' && pasted[at - 1] != '&') continue;
    size_t begin = at + kKey.size();
    size_t end = pasted.find_first_of("&#", begin);
    std::string_view value = pasted.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (value == state) return true;
  }
  return false;
}

using AuthParams = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kRenewalRefused = "The saved sign-in could not be renewed (";
constexpr std::string_view kSignInAgain = "); sign in again in the browser";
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

// The authorization with the browser's return caught on the loopback redirect address: the
// listener's address, port included, goes into the authorization address and the exchange,
// and a PKCE verifier binds the code to this run. When the listener cannot be opened, the
// pasted address is the only way back, as without the setting.
OAuthToken getTokenThroughLoopback(const OAuthClientConfig& config,
                                   const LoopbackAddress& address, TokenEndpoint& endpoint,
                                   Runtime& runtime, const std::string& state, AuthParams extra) {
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
  OpenBrowser(url, runtime.runner);

  std::string returned;
  if (listener) {
    auto got = listener->Wait(runtime.input.fd(), state, runtime.loopback_wait);
    if (!got) log::Fatal(StrCat("Unable to read authorization code: ", got.error().message));
    switch (got->source) {
      case RedirectReturn::Source::kNothing:
        log::Fatal(StrCat("Unable to read authorization code: the browser did not come back "
                          "within ",
                          WaitText(runtime.loopback_wait),
                          " and no address was pasted; run quillmark again to sign in"));
      case RedirectReturn::Source::kPaste:
        listener.reset();
        break;
      case RedirectReturn::Source::kBrowser:
        break;
    }
    returned = std::move(got->text);
  } else {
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
  AuthCodeMatch match = FindAuthCode(returned);
  if (match.found && !PathUnescape(match.code)) answer(400, kPageFailed);
  std::string code = ParseAuthCode(returned);
  if (match.found && !CarriesState(returned, state)) {
    answer(400, kPageFailed);
    log::Fatal(kStateMismatch);
  }
  auto token = endpoint.Exchange(used, code, {{"code_verifier", *verifier}});
  if (!token) {
    answer(400, kPageFailed);
    log::Fatal(StrCat("Unable to retrieve token from web: ", token.error().message));
  }
  answer(200, kPageSignedIn);
  return *token;
}

std::unique_ptr<AuthorizedHttpClient> getAPIClient(const OAuthClientConfig& config,
                                                   TokenEndpoint& endpoint, Runtime& runtime) {
  auto token = tokenFromFile(kTokenCachePath, runtime.clock, runtime.offline_access);
  if (token && runtime.offline_access && Before(token->expiry, runtime.clock.Now())) {
    // Kept for its refresh token: renewed here, without the browser, and held in memory only.
    auto renewed = endpoint.Refresh(config, token->refresh_token);
    if (renewed) {
      token = std::move(renewed);
    } else {
      const std::string& why = renewed.error().message;
      log::Line(StrCat(kRenewalRefused, why.substr(0, why.find('\n')), kSignInAgain));
      ::unlink(std::string(kTokenCachePath).c_str());
      token = std::unexpected(renewed.error());
    }
  }
  if (!token) {
    token = getTokenFromWeb(config, endpoint, runtime);
    saveToken(kTokenCachePath, *token);
  }
  return std::make_unique<AuthorizedHttpClient>(runtime.http, endpoint, runtime.clock, config,
                                                *token);
}

// ---- CSV transfer ----

// The records of a parsed CSV file as append rows, read in place.
class CsvRows : public RowSource {
 public:
  explicit CsvRows(const CsvTable& table) : table_(table), valid_utf8_(AllFieldsValidUtf8(table)) {}
  bool all_valid_utf8() const override { return valid_utf8_; }
  std::string_view packed_cells() const override {
    if (table_.field_count() == 0) return {};
    return std::string_view(table_.FieldAt(0).data(), table_.field_bytes());
  }
  size_t row_count() const override { return table_.record_count(); }
  void Row(size_t row, std::vector<std::string_view>& cells) const override {
    size_t count = table_.fields_per_record();
    cells.resize(count);
    for (size_t i = 0; i < count; ++i) cells[i] = table_.Field(row, i);
  }

 private:
  // The fields lie back to back in one buffer. When the whole buffer is valid UTF-8 and no field
  // starts with a continuation byte, every field boundary is a character boundary, so every
  // field is valid UTF-8 by itself.
  static bool AllFieldsValidUtf8(const CsvTable& table) {
    if (table.field_count() == 0) return true;
    const char* start = table.FieldAt(0).data();
    if (!simdjson::validate_utf8(start, table.field_bytes())) return false;
    for (size_t i = 0; i < table.field_count(); ++i) {
      std::string_view field = table.FieldAt(i);
      if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0xC0) == 0x80) return false;
    }
    return true;
  }

  const CsvTable& table_;
  bool valid_utf8_;
};

// The message for rows that cannot be sent; `where` names a row ("line 7", "row 3").
std::string WriteFaultText(const WriteFault& fault, size_t budget,
                           const std::function<std::string(size_t row)>& where) {
  switch (fault.kind) {
    case WriteFault::Kind::kLongCell:
      return StrCat("record on ", where(fault.last_row), ", field ", fault.field + 1, ": ",
                    fault.size, " characters, more than the ", kCellCharacterLimit,
                    " one cell can hold");
    case WriteFault::Kind::kLargeRow:
      return StrCat("record on ", where(fault.last_row), ": ", fault.size,
                    " bytes in one request, more than the request limit of ", budget, " bytes");
    case WriteFault::Kind::kLargeRun:
      return StrCat("records on ", where(fault.first_row), " to ", where(fault.last_row),
                    ": only the last holds a value, so they go in one request, and make ",
                    fault.size, " bytes, more than the request limit of ", budget, " bytes");
  }
  return {};
}

// Writes the cells of a values answer as CSV records. A record that cannot be written ends the
// run: the file then holds what went out before.
class CsvValueSink : public ValueSink {
 public:
  explicit CsvValueSink(CsvWriter& writer) : writer_(writer) {}
  Status Cell(std::string_view text) override {
    if (auto s = writer_.WriteField(text); !s) WriteFailed(s.error());
    return {};
  }
  Status EndRow() override {
    if (auto s = writer_.EndRecord(); !s) WriteFailed(s.error());
    return {};
  }

 private:
  [[noreturn]] static void WriteFailed(const Error& error) {
    log::Fatal(StrCat("error writing record to csv: ", error.message));
  }
  CsvWriter& writer_;
};

}  // namespace

// ---- construction and authorization ----

QuillmarkUtil::QuillmarkUtil(std::unique_ptr<TokenEndpoint> endpoint,
                             std::unique_ptr<AuthorizedHttpClient> client,
                             std::string sheets_root)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      gService(*client_, std::move(sheets_root)) {}

std::unique_ptr<QuillmarkUtil> NewQuillmarkUtil(Runtime& runtime) {
  std::string document = DecodeOauthCredentials(runtime.credentials_setting);
  // An empty document is an unset setting far more often than an empty file: name the setting.
  auto config = document.empty()
                    ? Result<OAuthClientConfig>(Fail(std::string(kCredentialsUnset)))
                    : ConfigFromJson(document, {std::string(kSpreadsheetsScope)},
                                     kCredentialsSetting);
  if (!config) {
    log::Fatal(StrCat("Unable to parse client secret file to config: ", config.error().message));
  }
  auto endpoint = std::make_unique<TokenEndpoint>(runtime.http, runtime.clock);
  auto client = getAPIClient(*config, *endpoint, runtime);
  return std::make_unique<QuillmarkUtil>(std::move(endpoint), std::move(client),
                                         runtime.sheets_root);
}

// A cached token that cannot be renewed must outlast the run: one that runs out within this
// much would let a run clear a range and then be refused the append.
constexpr int64_t kUnrenewableTokenMinimumSeconds = 5 * 60;

// True for a token without a refresh token whose expiry lies less than
// kUnrenewableTokenMinimumSeconds ahead of `now`; the file then counts as expired.
static bool CannotLastTheRun(const OAuthToken& token, const Time& now) {
  return token.refresh_token.empty() &&
         Before(token.expiry, AddSeconds(now, kUnrenewableTokenMinimumSeconds));
}

Result<OAuthToken> tokenFromFile(std::string_view file, const Clock& clock,
                                 bool keep_renewable) {
  std::string name(file);
  auto text = ReadWholeFile(name);
  if (!text) return std::unexpected(text.error());
  Time now = clock.Now();
  OAuthToken token;
  Status decoded = DecodeTokenFile(*text, token);
  if (keep_renewable && decoded && !token.refresh_token.empty()) return token;
  if (Before(token.expiry, now) || CannotLastTheRun(token, now)) {
    ::unlink(name.c_str());
    return Fail("token expired");
  }
  if (!decoded) return std::unexpected(decoded.error());
  return token;
}

OAuthToken getTokenFromWeb(const OAuthClientConfig& config, TokenEndpoint& endpoint,
                           Runtime& runtime) {
  std::string state = NewOAuthState();
  AuthParams extra = {{"access_type", runtime.offline_access ? "offline" : "online"}};
  // Consent asked again, so that a refresh token is issued also to a user who consented before.
  if (runtime.offline_access) extra.emplace_back("prompt", "consent");
  if (runtime.loopback_redirect) {
    if (auto address = ParseLoopbackAddress(config.redirect_url)) {
      return getTokenThroughLoopback(config, *address, endpoint, runtime, state, std::move(extra));
    }
    log::Line(kNotLoopback);
  }
  std::string url = AuthCodeUrl(config, state, extra);
  log::Print(StrCat(kAuthPrompt, url, "\n"));
  OpenBrowser(url, runtime.runner);

  auto word = runtime.input.ReadWord();
  if (!word) log::Fatal(StrCat("Unable to read authorization code: ", word.error().message));
  bool code_found = FindAuthCode(*word).found;
  std::string code = ParseAuthCode(*word);
  // The pasted address must come from the authorization this run started.
  if (code_found && !CarriesState(*word, state)) {
    log::Fatal("Unable to retrieve token from web: oauth2: state mismatch: the pasted address "
               "does not carry the state this run sent");
  }
  auto token = endpoint.Exchange(config, code);
  if (!token) log::Fatal(StrCat("Unable to retrieve token from web: ", token.error().message));
  return *token;
}

std::string TokenFileText(const OAuthToken& token) {
  std::string line = "{\"access_token\":";
  AppendJsonString(line, token.access_token);
  if (!token.token_type.empty()) {
    line += ",\"token_type\":";
    AppendJsonString(line, token.token_type);
  }
  if (!token.refresh_token.empty()) {
    line += ",\"refresh_token\":";
    AppendJsonString(line, token.refresh_token);
  }
  line += ",\"expiry\":";
  AppendJsonString(line, FormatRfc3339(token.expiry));
  line += "}\n";
  return line;
}

void saveToken(std::string_view path, const OAuthToken& token) {
  log::Print(StrCat("Saving credential file to: ", path, "\n"));
  // The token goes to a private temporary file beside the cache file, which then replaces the
  // cache file whole: it is never half written and never keeps an older file's permissions.
  std::string target(path);
  std::string temp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    log::Fatal(StrCat("Unable to cache oauth token: open ", path, ": ", ErrnoText(errno)));
  }
  auto give_up = [&](std::string_view step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    log::Fatal(StrCat("Unable to cache oauth token: ", step, " ", path, ": ", ErrnoText(err)));
  };
  if (::fchmod(fd, 0600) != 0) give_up("chmod", errno);
  if (auto written = WriteAll(fd, TokenFileText(token)); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    log::Fatal(StrCat("Unable to cache oauth token: write ", path, ": ", written.error().message));
  }
  if (::fsync(fd) != 0) give_up("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    log::Fatal(StrCat("Unable to cache oauth token: close ", path, ": ", ErrnoText(err)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    log::Fatal(StrCat("Unable to cache oauth token: rename ", path, ": ", ErrnoText(err)));
  }
}

// ---- split writes ----

Result<size_t> RequestBudgetFromSetting(std::string_view setting) {
  if (setting.empty()) return kDefaultRequestBudget;
  size_t bytes = 0;
  auto [end, error] = std::from_chars(setting.data(), setting.data() + setting.size(), bytes);
  if (error != std::errc() || end != setting.data() + setting.size() || bytes == 0) {
    return Fail(StrCat("QUILLMARK_REQUEST_LIMIT must be a whole number of bytes above 0, not \"",
                       setting, "\""));
  }
  return bytes;
}

std::string RangeOfLastRow(std::string_view updated_range) {
  size_t bang = updated_range.rfind('!');
  std::string_view tab = bang == std::string_view::npos ? "" : updated_range.substr(0, bang + 1);
  std::string_view cells =
      bang == std::string_view::npos ? updated_range : updated_range.substr(bang + 1);
  // "A1:C500" or a single cell "B7": column letters, then row digits.
  auto split_cell = [](std::string_view cell, std::string_view& letters,
                       std::string_view& digits) {
    size_t i = 0;
    while (i < cell.size() && std::isalpha(static_cast<unsigned char>(cell[i]))) ++i;
    letters = cell.substr(0, i);
    digits = cell.substr(i);
    return !letters.empty() && !digits.empty() &&
           std::all_of(digits.begin(), digits.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  size_t colon = cells.find(':');
  std::string_view first = cells.substr(0, colon);
  std::string_view last = colon == std::string_view::npos ? cells : cells.substr(colon + 1);
  std::string_view first_column, first_row, last_column, last_row;
  if (!split_cell(first, first_column, first_row) || !split_cell(last, last_column, last_row)) {
    return {};
  }
  return StrCat(tab, first_column, last_row, ":", last_column, last_row);
}

// ---- value operations ----

Result<ValueGrid> QuillmarkUtil::ReadValues(std::string_view sheetID,
                                            std::string_view valueRange) {
  return gService.GetValues(sheetID, valueRange);
}

Result<int64_t> QuillmarkUtil::WriteValues(std::string_view sheetID, std::string_view valueRange,
                                           const RowSource& inputs,
                                           std::string_view valueInputOption) {
  auto plan = PlanWrites(inputs, request_budget_);
  if (!plan) {
    log::Println({"Writing values to spreadsheet: ", valueRange});
    Error error{WriteFaultText(plan.error(), request_budget_,
                               [](size_t row) { return StrCat("row ", row + 1); })};
    log::Println({"err writing values: ", error.message});
    return std::unexpected(error);
  }
  return WriteValues(sheetID, valueRange, inputs, *plan, valueInputOption);
}

Result<int64_t> QuillmarkUtil::WriteValues(std::string_view sheetID, std::string_view valueRange,
                                           const RowSource& inputs, const WritePlan& plan,
                                           std::string_view valueInputOption) {
  log::Println({"Writing values to spreadsheet: ", valueRange});
  ProgressLine line = ProgressLine::ForStderr();
  UploadProgress progress(line, plan.row_count, plan.body_bytes, plan.parts.size());
  HttpProgress on_progress;
  if (line.terminal()) on_progress = [&progress](uint64_t sent, uint64_t) { progress.Sent(sent); };

  int64_t updated = 0;
  size_t records_written = 0;
  // The first part goes to the range as one append of everything would. Each later part is
  // appended to the range of the row the part before ended with, which always holds a value:
  // the service puts it right below that row, so rows whose cells are all empty keep their
  // places wherever a part ends.
  std::string range(valueRange);
  auto fail = [&](const Error& error) -> Result<int64_t> {
    progress.Finish();
    if (records_written > 0) {
      log::Line(StrCat(records_written, " of ", plan.row_count,
                       " records were written before the failure; the rest are missing"));
    }
    log::Println({"err writing values: ", error.message});
    return std::unexpected(error);
  };
  for (size_t i = 0; i < plan.parts.size(); ++i) {
    const WritePart& part = plan.parts[i];
    progress.StartRequest(part.row_count, part.body_bytes);
    RowSlice slice(inputs, part.first_row, part.row_count);
    const RowSource& rows = plan.parts.size() == 1 ? inputs : slice;
    auto answer =
        gService.Append(sheetID, range, rows, valueInputOption, part.body_bytes, on_progress);
    if (!answer) return fail(answer.error());
    updated += answer->updated_rows;
    records_written += part.row_count;
    if (i + 1 < plan.parts.size()) {
      range = RangeOfLastRow(answer->updated_range);
      if (range.empty()) {
        return fail(Error{StrCat("the service's answer gives no updated range (\"",
                                 answer->updated_range,
                                 "\") below which the next records could be placed")});
      }
    }
  }
  progress.Finish();
  return updated;
}

Result<int64_t> QuillmarkUtil::WriteValues(std::string_view sheetID, std::string_view valueRange,
                                           const ValueGrid& inputs,
                                           std::string_view valueInputOption) {
  GridRows rows(inputs);
  return WriteValues(sheetID, valueRange, rows, valueInputOption);
}

Status QuillmarkUtil::ClearSheet(std::string_view sheetID, std::string_view valueRange) {
  log::Println({"Clear data in spread sheet: ", valueRange});
  auto id = gService.ClearValues(sheetID, valueRange);
  if (!id) {
    log::Println({"err clearing values in spread sheet: ", id.error().message});
    return std::unexpected(id.error());
  }
  log::Println({"Values cleared for spread sheet (ID): ", *id});
  return {};
}

// ---- CSV transfer ----

Result<int64_t> QuillmarkUtil::ImportCSV(std::string_view sheetID, std::string_view valueRange,
                                         std::string_view csvFilePath,
                                         std::string_view valueInputOption) {
  auto data = ReadWholeFile(csvFilePath);
  if (!data) {
    log::Print(StrCat("Unable to read csv file: ", data.error().message, ", will skip upload"));
    return std::unexpected(data.error());
  }
  auto table = ReadCsv(std::move(*data));
  if (!table) {
    log::Print(StrCat("Unable to parse csv file: ", table.error().message, ", will skip upload"));
    return std::unexpected(table.error());
  }
  // Records the service would refuse are found before the range is cleared.
  CsvRows rows(*table);
  auto plan = PlanWrites(rows, request_budget_);
  if (!plan) {
    // The file is read again to name the record's line, which the parsed table does not keep.
    auto again = ReadWholeFile(csvFilePath);
    auto where = [&again](size_t row) {
      size_t line = again ? RecordStartLine(*again, row) : 0;
      return line > 0 ? StrCat("line ", line) : StrCat("record ", row + 1);
    };
    Error error{WriteFaultText(plan.error(), request_budget_, where)};
    log::Print(StrCat("Unable to upload csv file: ", error.message, ", will skip upload"));
    return std::unexpected(error);
  }
  // The spreadsheet is touched only once the whole file has parsed and passed the checks.
  if (auto cleared = ClearSheet(sheetID, valueRange); !cleared) {
    return std::unexpected(cleared.error());
  }
  return WriteValues(sheetID, valueRange, rows, *plan, valueInputOption);
}

Result<int64_t> QuillmarkUtil::DownloadCSV(std::string_view sheetID, std::string_view valueRange,
                                           std::string_view csvFilePath) {
  std::string path(csvFilePath);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error error{StrCat("open ", path, ": ", ErrnoText(errno))};
    log::Print(StrCat("Unable to create csv file: ", error.message, ", will skip download"));
    return std::unexpected(error);
  }
  CsvWriter writer(fd, path);
  CsvValueSink sink(writer);
  ProgressLine line = ProgressLine::ForStderr();
  DownloadProgress progress(line);
  HttpProgress on_progress;
  if (line.terminal()) {
    on_progress = [&progress](uint64_t, uint64_t received) { progress.Received(received); };
  }
  auto read = gService.StreamValues(sheetID, valueRange, sink, on_progress);
  progress.Finish();
  if (!read) {
    log::Print(StrCat("Unable to read values from google sheet, ", read.error().message));
    // Records written before a fault in the answer came to light do not stay: the file is left
    // empty, as when the answer could not be read at all.
    if (::ftruncate(fd, 0) != 0) {
      // Not a regular file (a pipe, a device): what went out stays out.
    }
    ::close(fd);
    return std::unexpected(read.error());
  }
  // The download reports success only when every byte reached the file.
  if (auto flushed = writer.Flush(); !flushed) {
    ::close(fd);
    return std::unexpected(flushed.error());
  }
  if (::close(fd) != 0) return Fail(StrCat("close ", path, ": ", ErrnoText(errno)));
  return 0;
}

// ---- bet history ----

namespace {

// Cells the history tab computes itself: the gain (column D less column C) and the odds taken
// from column A, both for the formula's own row.
constexpr std::string_view kGainFormula = "=INDIRECT(\"D\"&ROW())-INDIRECT(\"C\"&ROW())";
constexpr std::string_view kOddsFormula =
    "=VALUE(REGEXEXTRACT(INDIRECT(\"A\"&ROW()), \"@(\\s+[0-9]+\\.[0-9]+)\"))";

// The date of a history row, or the end of the run when it is unreadable.
Time BetDateOrStop(const ValueRow& row, std::string_view message) {
  auto date = ParseBetDate(row[1]);
  if (!date) {
    log::Println({row[1]});
    log::Panic(message, "utils.GenerateBetHistoryData: sorting the history rows by date");
  }
  return *date;
}

}  // namespace

std::string_view GainFormula() { return kGainFormula; }
std::string_view OddsFormula() { return kOddsFormula; }

ValueGrid GenerateBetHistoryData(const ValueGrid& rawData) {
  ValueGrid rows;
  for (const ValueRow& raw : rawData) {
    if (raw.size() != 4) continue;
    rows.push_back({raw[0], raw[1], raw[2], raw[3], std::string(kGainFormula), std::string(),
                    std::string(kOddsFormula)});
  }
  // The dates are read in the comparison itself. An unreadable one ends the process there, so
  // the sort never sees an inconsistent order.
  std::sort(rows.begin(), rows.end(), [](const ValueRow& i, const ValueRow& j) {
    Time first = BetDateOrStop(i, "invalid date format");
    Time second = BetDateOrStop(j, "invalid date format2");
    return Before(first, second);
  });
  return rows;
}

}  // namespace quillmark::utils
