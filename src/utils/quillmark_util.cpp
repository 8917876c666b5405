#include "utils/quillmark_util.h"

#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>

#include "platform/csv.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/loopback_redirect.h"
#include "platform/pkce.h"
#include "platform/progress.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/token_file.h"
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
  OAuthToken token =
      ExchangeReturnedCode(returned, state, used, endpoint, {{"code_verifier", *verifier}},
                           listener.get());
  answer(200, kPageSignedIn);
  return token;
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

// Writes the cells of a values answer as CSV records into the download's file. A record that
// cannot be written stops the walk; the error is kept apart from faults of the answer.
class CsvValueSink : public ValueSink {
 public:
  CsvValueSink(ReplacingFile& file, std::string path) : file_(file), path_(std::move(path)) {
    writer_.emplace(file_.fd(), path_, file_.piece_bytes());
  }
  Status Cell(std::string_view text) override { return Written(writer_->WriteField(text)); }
  Status EndRow() override { return Written(writer_->EndRecord()); }
  // A later `values` member replaces the records of an earlier one.
  Status Restart() override {
    if (auto s = file_.Restart(); !s) return s;
    writer_.emplace(file_.fd(), path_, file_.piece_bytes());
    return {};
  }
  Status Flush() { return writer_->Flush(); }
  const std::optional<Error>& write_error() const { return write_error_; }

 private:
  Status Written(Status status) {
    if (!status) write_error_ = status.error();
    return status;
  }

  ReplacingFile& file_;
  std::string path_;
  std::optional<CsvWriter> writer_;
  std::optional<Error> write_error_;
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
                    ? Result<OAuthClientConfig>(
                          Fail(ErrorKind::kInvalidArgument, std::string(kCredentialsUnset)))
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
  auto text = ReadTokenFile(name);
  if (!text) return std::unexpected(text.error());
  Time now = clock.Now();
  OAuthToken token;
  Status decoded = DecodeTokenFile(*text, token);
  if (keep_renewable && decoded && !token.refresh_token.empty()) return token;
  if (Before(token.expiry, now) || CannotLastTheRun(token, now)) {
    ::unlink(name.c_str());
    return Fail(ErrorKind::kExpired, "token expired");
  }
  if (!decoded) return std::unexpected(decoded.error());
  return token;
}

OAuthToken getTokenFromWeb(const OAuthClientConfig& config, TokenEndpoint& endpoint,
                           Runtime& runtime) {
  auto state = NewOAuthState();
  if (!state) log::Fatal(StrCat("Unable to retrieve token from web: ", state.error().message));
  AuthParams extra = {{"access_type", runtime.offline_access ? "offline" : "online"}};
  // Consent asked again, so that a refresh token is issued also to a user who consented before.
  if (runtime.offline_access) extra.emplace_back("prompt", "consent");
  if (runtime.loopback_redirect) {
    if (auto address = ParseLoopbackAddress(config.redirect_url)) {
      return getTokenThroughLoopback(config, *address, endpoint, runtime, *state,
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

void saveToken(std::string_view path, const OAuthToken& token) {
  log::Print(StrCat("Saving credential file to: ", path, "\n"));
  // The cache file is replaced whole: it is never half written and never keeps an older file's
  // permissions.
  if (auto written = WriteTokenFile(path, token); !written) {
    log::Fatal(StrCat("Unable to cache oauth token: ", written.error().message));
  }
}

// ---- split writes ----

Result<size_t> RequestBudgetFromSetting(std::string_view setting) {
  if (setting.empty()) return kDefaultRequestBudget;
  size_t bytes = 0;
  auto [end, error] = std::from_chars(setting.data(), setting.data() + setting.size(), bytes);
  if (error != std::errc() || end != setting.data() + setting.size() || bytes == 0) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("QUILLMARK_REQUEST_LIMIT must be a whole number of bytes above 0, not \"",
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
                               [](size_t row) { return StrCat("row ", row + 1); }),
                ErrorKind::kInvalidArgument};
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
                                 "\") below which the next records could be placed"),
                          ErrorKind::kCorrupt});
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
  Result<CsvTable> table = Fail("");
  try {
    table = ReadCsv(std::move(*data));
  } catch (const std::bad_alloc&) {
    table = Fail(StrCat("read ", csvFilePath, ": not enough memory for its records"));
  }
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
    Error error{WriteFaultText(plan.error(), request_budget_, where), ErrorKind::kInvalidArgument};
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
  std::optional<Error> write_error;
  {
    // The records go to a file that replaces the target only once all of them are written: on
    // any failure the earlier file stays as it was, and the temporary file goes with `file`.
    auto file = ReplacingFile::Open(path);
    if (!file) {
      log::Print(StrCat("Unable to create csv file: ", file.error().message,
                        ", will skip download"));
      return std::unexpected(file.error());
    }
    CsvValueSink sink(*file, path);
    ProgressLine line = ProgressLine::ForStderr();
    DownloadProgress progress(line);
    HttpProgress on_progress;
    if (line.terminal()) {
      on_progress = [&progress](uint64_t, uint64_t received) { progress.Received(received); };
    }
    auto read = gService.StreamValues(sheetID, valueRange, sink, on_progress);
    progress.Finish();
    if (sink.write_error()) {
      write_error = sink.write_error();
    } else if (!read) {
      log::Print(StrCat("Unable to read values from google sheet, ", read.error().message));
      return std::unexpected(read.error());
    } else {
      // The download reports success only when every byte reached the file.
      if (auto flushed = sink.Flush(); !flushed) return std::unexpected(flushed.error());
      if (auto committed = file->Commit(); !committed) return std::unexpected(committed.error());
      return 0;
    }
  }
  log::Fatal(StrCat("error writing record to csv: ", write_error->message));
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
