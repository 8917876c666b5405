// The tool's client object: authorization, the spreadsheet value operations, the CSV transfer
// and the shaping of bet-history rows.
#pragma once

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
};

class QuillmarkUtil {
 public:
  QuillmarkUtil(std::unique_ptr<TokenEndpoint> endpoint,
                std::unique_ptr<AuthorizedHttpClient> client, std::string sheets_root);

  // The values of a range. Prints nothing.
  Result<ValueGrid> ReadValues(std::string_view sheetID, std::string_view valueRange);
  // Appends rows to a range; returns the number of rows the service updated (0 when its
  // answer has no update summary). Prints its own lines.
  Result<int64_t> WriteValues(std::string_view sheetID, std::string_view valueRange,
                              const RowSource& inputs, std::string_view valueInputOption);
  Result<int64_t> WriteValues(std::string_view sheetID, std::string_view valueRange,
                              const ValueGrid& inputs, std::string_view valueInputOption);
  // Clears the values of a range. Prints its own lines.
  Status ClearSheet(std::string_view sheetID, std::string_view valueRange);

  // Reads and parses a CSV file whole, then clears the range and appends the records to it.
  // Returns the updated row count.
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

 public:
  SheetsService gService;
};

// Builds the run's client: decodes and reads the credentials setting, gets a token from the
// cache file or the browser, binds the Sheets service to it. Every failure ends the run.
std::unique_ptr<QuillmarkUtil> NewQuillmarkUtil(Runtime& runtime);

// Reads the token cache file. Fails when it cannot be read (also when it is not a regular file
// of at most 1 MiB), when the token has expired (the file is then deleted) or when it decoded
// with an error.
Result<OAuthToken> tokenFromFile(std::string_view file, const Clock& clock);

// Runs the interactive authorization and returns the new token, or ends the run.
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
