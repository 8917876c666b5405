#include "utils/quillmark_util.h"

#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>

#include "platform/csv.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/token_file.h"
#include "utils/helper.h"
#include "utils/parser.h"

namespace quillmark::utils {
namespace {

constexpr std::string_view kAuthPrompt =
    "Go to the following link in your browser then type the authorization code: \n";

std::unique_ptr<AuthorizedHttpClient> getAPIClient(const OAuthClientConfig& config,
                                                   TokenEndpoint& endpoint, Runtime& runtime) {
  auto token = tokenFromFile(kTokenCachePath, runtime.clock);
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

// Writes the cells of a values answer as CSV records into the download's file. A record that
// cannot be written stops the walk; the error is kept apart from faults of the answer.
class CsvValueSink : public ValueSink {
 public:
  CsvValueSink(ReplacingFile& file, std::string path) : file_(file), path_(std::move(path)) {
    writer_.emplace(file_.fd(), path_);
  }
  Status Cell(std::string_view text) override { return Written(writer_->WriteField(text)); }
  Status EndRow() override { return Written(writer_->EndRecord()); }
  // A later `values` member replaces the records of an earlier one.
  Status Restart() override {
    if (auto s = file_.Restart(); !s) return s;
    writer_.emplace(file_.fd(), path_);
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
  auto config = ConfigFromJson(document, {std::string(kSpreadsheetsScope)});
  if (!config) {
    log::Fatal(StrCat("Unable to parse client secret file to config: ", config.error().message));
  }
  auto endpoint = std::make_unique<TokenEndpoint>(runtime.http, runtime.clock);
  auto client = getAPIClient(*config, *endpoint, runtime);
  return std::make_unique<QuillmarkUtil>(std::move(endpoint), std::move(client),
                                         runtime.sheets_root);
}

Result<OAuthToken> tokenFromFile(std::string_view file, const Clock& clock) {
  std::string name(file);
  auto text = ReadTokenFile(name);
  if (!text) return std::unexpected(text.error());
  Time now = clock.Now();
  OAuthToken token;
  Status decoded = DecodeTokenFile(*text, token);
  if (Before(token.expiry, now)) {
    ::unlink(name.c_str());
    return Fail("token expired");
  }
  if (!decoded) return std::unexpected(decoded.error());
  return token;
}

OAuthToken getTokenFromWeb(const OAuthClientConfig& config, TokenEndpoint& endpoint,
                           Runtime& runtime) {
  auto state = NewOAuthState();
  if (!state) log::Fatal(StrCat("Unable to retrieve token from web: ", state.error().message));
  std::string url = AuthCodeUrl(config, *state, {{"access_type", "online"}});
  log::Print(StrCat(kAuthPrompt, url, "\n"));
  OpenBrowser(url, runtime.runner);

  auto word = runtime.input.ReadWord();
  if (!word) log::Fatal(StrCat("Unable to read authorization code: ", word.error().message));
  AuthCodeMatch match = FindAuthCode(*word);
  std::string code = DecodeAuthCode(match);
  // The pasted address must come from the authorization this run started.
  if (match.found && !CarriesState(*word, *state)) {
    log::Fatal("Unable to retrieve token from web: oauth2: state mismatch: the pasted address "
               "does not carry the state this run sent");
  }
  auto token = endpoint.Exchange(config, code);
  if (!token) log::Fatal(StrCat("Unable to retrieve token from web: ", token.error().message));
  return *token;
}

void saveToken(std::string_view path, const OAuthToken& token) {
  log::Print(StrCat("Saving credential file to: ", path, "\n"));
  // The cache file is replaced whole: it is never half written and never keeps an older file's
  // permissions.
  if (auto written = WriteTokenFile(path, token); !written) {
    log::Fatal(StrCat("Unable to cache oauth token: ", written.error().message));
  }
}

// ---- value operations ----

Result<ValueGrid> QuillmarkUtil::ReadValues(std::string_view sheetID,
                                            std::string_view valueRange) {
  return gService.GetValues(sheetID, valueRange);
}

Result<int64_t> QuillmarkUtil::WriteValues(std::string_view sheetID, std::string_view valueRange,
                                           const RowSource& inputs,
                                           std::string_view valueInputOption) {
  log::Println({"Writing values to spreadsheet: ", valueRange});
  auto count = gService.AppendValues(sheetID, valueRange, inputs, valueInputOption);
  if (!count) {
    log::Println({"err writing values: ", count.error().message});
    return count;
  }
  return count;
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
  // The spreadsheet is touched only once the whole file has parsed.
  if (auto cleared = ClearSheet(sheetID, valueRange); !cleared) {
    return std::unexpected(cleared.error());
  }
  CsvRows rows(*table);
  return WriteValues(sheetID, valueRange, rows, valueInputOption);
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
    auto read = gService.StreamValues(sheetID, valueRange, sink);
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
