// The tool's client object: authorization, the spreadsheet value operations, the CSV transfer
// and the shaping of bet-history rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/oauth2.h"
#include "platform/process.h"
#include "platform/sheets.h"
#include "platform/timefmt.h"
#include "platform/word_reader.h"
#include "platform/write_plan.h"

namespace quillmark::utils {

inline constexpr std::string_view kTokenCachePath = "./quillmark-token.json";
inline constexpr std::string_view kSpreadsheetsScope =
    "https://www.googleapis.com/auth/spreadsheets";

// The outside world a run works with. main() passes the real one; tests pass fakes.
struct Runtime {
  HttpClient& http;
  const Clock& clock;
  ProcessRunner& runner;
  WordReader& input;
  std::string credentials_setting;  // base64 client-secrets document
  std::string sheets_root;          // Sheets API service root address
  // Opt-in sign-in settings. Offline access asks for a refresh token and renews an expired
  // cached token through it; the loopback redirect catches the browser's return itself.
  bool offline_access = false;
  bool loopback_redirect = false;
  // How long the loopback listener waits for the browser's return.
  std::chrono::milliseconds loopback_wait = std::chrono::minutes(10);
};

class QuillmarkUtil {
 public:
  QuillmarkUtil(std::unique_ptr<TokenEndpoint> endpoint,
                std::unique_ptr<AuthorizedHttpClient> client, std::string sheets_root);

  // The values of a range. Prints nothing.
  Result<ValueGrid> ReadValues(std::string_view sheetID, std::string_view valueRange);
  // Appends rows to a range; returns the number of rows the service updated (0 when its
  // answer has no update summary). Prints its own lines. Rows whose body would exceed the
  // request budget go in several requests, each placed right below the one before.
  Result<int64_t> WriteValues(std::string_view sheetID, std::string_view valueRange,
                              const RowSource& inputs, std::string_view valueInputOption);
  // The same with the requests planned beforehand by PlanWrites(inputs, request_budget()).
  Result<int64_t> WriteValues(std::string_view sheetID, std::string_view valueRange,
                              const RowSource& inputs, const WritePlan& plan,
                              std::string_view valueInputOption);
  Result<int64_t> WriteValues(std::string_view sheetID, std::string_view valueRange,
                              const ValueGrid& inputs, std::string_view valueInputOption);
  // Clears the values of a range. Prints its own lines.
  Status ClearSheet(std::string_view sheetID, std::string_view valueRange);

  // Most bytes of one request body; kDefaultRequestBudget unless set.
  size_t request_budget() const { return request_budget_; }
  void SetRequestBudget(size_t bytes) { request_budget_ = bytes; }

  // Reads and parses a CSV file whole and checks that the service can take every record, then
  // clears the range and appends the records to it. Returns the updated row count.
  Result<int64_t> ImportCSV(std::string_view sheetID, std::string_view valueRange,
                            std::string_view csvFilePath, std::string_view valueInputOption);
  // Writes the range's values as CSV to a file that replaces the target once complete (a
  // target that is not a regular file is written directly). Returns 0. On failure an earlier
  // regular file stays as it was.
  Result<int64_t> DownloadCSV(std::string_view sheetID, std::string_view valueRange,
                              std::string_view csvFilePath);

 private:
  std::unique_ptr<TokenEndpoint> endpoint_;
  std::unique_ptr<AuthorizedHttpClient> client_;
  size_t request_budget_ = kDefaultRequestBudget;

 public:
  SheetsService gService;
};

// Builds the run's client: decodes and reads the credentials setting, gets a token from the
// cache file or the browser, binds the Sheets service to it. Every failure ends the run.
std::unique_ptr<QuillmarkUtil> NewQuillmarkUtil(Runtime& runtime);

// The request budget a QUILLMARK_REQUEST_LIMIT setting gives: a whole number of bytes above 0.
// Empty gives kDefaultRequestBudget.
Result<size_t> RequestBudgetFromSetting(std::string_view setting);

// Where the next part of a split write goes: the range that holds the last row of
// `updated_range` (an append answer's updates.updatedRange, such as "Sheet1!A1:C500"), across the
// same columns ("Sheet1!A500:C500"). An append to it lands right below that row. Empty when
// `updated_range` cannot be read.
std::string RangeOfLastRow(std::string_view updated_range);

// Reads the token cache file. Fails when it cannot be read (also when it is not a regular file
// of at most 1 MiB), when the token has expired (the file is then deleted) or when it decoded
// with an error. A token without a refresh token that runs out within five minutes counts as
// expired. With `keep_renewable`, an expired token that carries a refresh token is returned
// instead and the file kept.
Result<OAuthToken> tokenFromFile(std::string_view file, const Clock& clock,
                                 bool keep_renewable = false);

// Runs the interactive authorization and returns the new token, or ends the run. With the
// loopback setting and a loopback redirect address, the browser's return is caught by a
// listener on that address, and the code is bound to this run with PKCE.
OAuthToken getTokenFromWeb(const OAuthClientConfig& config, TokenEndpoint& endpoint,
                           Runtime& runtime);

// Writes the token to `path` (replacing the file whole, mode 0600), or ends the run.
void saveToken(std::string_view path, const OAuthToken& token);

// The bet-history rows for the staging rows of exactly four cells, with the computed cells
// added, sorted by date. An unreadable date among two or more rows ends the run.
ValueGrid GenerateBetHistoryData(const ValueGrid& rawData);

// The formula cells every history row carries (columns E and G).
std::string_view GainFormula();
std::string_view OddsFormula();

}  // namespace quillmark::utils
