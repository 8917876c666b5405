// End-to-end: what the built binary does when the services or the file system let it down:
// connections cut in the middle of an answer, error pages, answers that are not JSON, tokens
// that run out, files that cannot be written, and a POST that must not go out twice. Each case
// checks the exact output where the tool writes it, the exit status, an empty standard error,
// and what is left in the spreadsheet or the files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "fake_google/raw_http_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using fake_google::RawHttpServer;
using fake_google::RawReply;
using fake_google::RawRequest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSheet[] = "1qMfaults-E2E_sheet";
constexpr char kCsv[] = "in.csv";
constexpr char kCsvContent[] = "new,row\nsecond,row\n";
constexpr char kTokenFile[] = "quillmark-token.json";
constexpr char kHtmlType[] = "text/html; charset=UTF-8";
// An error page as a proxy or load balancer sends it, line breaks included.
constexpr char kHtml500[] =
    "<html>\n<head><title>500</title></head>\n<body>Server Error</body>\n</html>";
constexpr char kHtml503[] = "<html><body>\n<h1>503 Service Unavailable</h1>\n</body></html>\n";

// The secrets of a run. Each holds characters that encodings change ("/", "+", "="), so that a
// leak in encoded form is told apart from the plain one.
constexpr char kClientId[] = "555-faults.apps.googleusercontent.com";
constexpr char kClientSecret[] = "GOCSPX-faults/Secret+value=9";
constexpr char kAuthCode[] = "4/0Afaults-Secret+auth-code";
constexpr char kAccessToken[] = "ya29.faults-Secret/access+token";
constexpr char kRefreshToken[] = "1//faults-Secret/refresh+token";

const Grid kOldGrid = {{"old", "values"}, {"second", "old row"}};
const Grid kNewGrid = {{"new", "row"}, {"second", "row"}};

// The error E when `rest` is E + middle + E and the line end of the fatal stop's log line: a
// failure line and the fatal stop after it both carry the same error text. The log line ends
// in exactly one line end, so none is added to an error that ends in one.
std::optional<std::string> RepeatedError(std::string_view rest, std::string_view middle) {
  for (std::string_view end : {"\n", ""}) {
    size_t fixed = middle.size() + end.size();
    if (rest.size() < fixed || (rest.size() - fixed) % 2 != 0) continue;
    std::string error(rest.substr(0, (rest.size() - fixed) / 2));
    if (end.empty() && !error.ends_with('\n')) continue;
    if (rest == error + std::string(middle) + error + std::string(end)) return error;
  }
  return std::nullopt;
}

// What an error text must be: exactly `text`, or `text` followed by a service's or the HTTP
// library's own wording on the same line.
struct ErrorShape {
  std::string text;
  bool exact = true;
};

ErrorShape Exactly(std::string text) { return {std::move(text), true}; }
ErrorShape StartsWith(std::string text) { return {std::move(text), false}; }

::testing::AssertionResult Fits(const std::string& error, const ErrorShape& shape) {
  if (shape.exact ? error == shape.text
                  : error.starts_with(shape.text) && error.size() > shape.text.size() &&
                        error.find('\n', shape.text.size()) == std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "error \"" << error << "\" is not " << (shape.exact ? "" : "a line starting with ")
         << "\"" << shape.text << "\"";
}

bool RunningAsRoot() { return geteuid() == 0; }

std::vector<std::string> UploadArgs() {
  return {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", kCsv};
}

std::vector<std::string> DownloadArgs(const std::string& path) {
  return {"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", path};
}

// How a Sheets call is made to fail.
struct SheetsFault {
  enum class Kind {
    kAnswer,        // `answer` in place of the service's own
    kCut,           // the answer stops halfway and the connection closes
    kUnknownToken,  // the service does not know the cached token
  };
  Kind kind;
  RawAnswer answer;
};

SheetsFault Answer(int status, std::string content_type, std::string body) {
  return {SheetsFault::Kind::kAnswer, RawAnswer{status, std::move(content_type), std::move(body)}};
}
const SheetsFault kCut{SheetsFault::Kind::kCut, {}};
const SheetsFault kUnknownToken{SheetsFault::Kind::kUnknownToken, {}};

class FaultsE2E : public E2ETest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartWithClient(google_, kClientId, kClientSecret, kAuthCode, kAccessToken,
                                kRefreshToken));
    google_.AddAccessToken(kAccessToken);
    google_.AddSpreadsheet(kSheet);
    Reset();
  }

  // Starts a case afresh: old values in the sheet, a valid cached token, no records, no
  // injected faults.
  void Reset() {
    google_.SetGrid(kSheet, "Sheet1", kOldGrid);
    google_.ClearRequests();
    for (Endpoint e : {Endpoint::kToken, Endpoint::kValuesGet, Endpoint::kValuesAppend,
                       Endpoint::kValuesClear}) {
      google_.ClearOverride(e);
      google_.CutNextAnswersTo(e, 0);
    }
    google_.CutNextAnswers(0);
    WriteTokenCache(work_, kAccessToken, std::chrono::hours(1));
    WriteFile(work_.File(kCsv), kCsvContent);
  }

  RunOptions Options(std::vector<std::string> args) const {
    fake_google::ClientSecretsOptions secrets;
    secrets.client_id = kClientId;
    secrets.client_secret = kClientSecret;
    return OptionsFor(std::move(args), google_, secrets);
  }

  RunResult Run(const RunOptions& options) const { return RunChecked(options); }

  std::string ValuesUrl(std::string_view suffix) const {
    return google_.BaseUrl() + "v4/spreadsheets/" + kSheet + "/values/Sheet1" +
           std::string(suffix) + "?alt=json&prettyPrint=false";
  }
  std::string TokenPath() const { return work_.File(kTokenFile); }
  // The names in the run's working folder, sorted.
  std::vector<std::string> TempDirNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  Grid Sheet1() const { return google_.GetGrid(kSheet, "Sheet1").value_or(Grid{{"<no tab>"}}); }

  FakeGoogle google_;
};

class FaultsSheets : public FaultsE2E {
 protected:
  void Inject(const SheetsFault& fault, Endpoint endpoint) {
    switch (fault.kind) {
      case SheetsFault::Kind::kAnswer:
        google_.Override(endpoint, fault.answer);
        break;
      case SheetsFault::Kind::kCut:
        google_.CutNextAnswersTo(endpoint, 1);
        break;
      case SheetsFault::Kind::kUnknownToken:
        WriteTokenCache(work_, "ya29.unknown", std::chrono::hours(1));
        break;
    }
  }
};
class FaultsTokenEndpoint : public FaultsE2E {};
class FaultsRenewal : public FaultsE2E {};
class FaultsFiles : public FaultsE2E {};
class FaultsSecrets : public FaultsE2E {};

// ---- Sheets endpoints ----------------------------------------------------------------------

TEST_F(FaultsSheets, FailedReadKeepsTheEarlierDownload) {
  const std::string get_url = ValuesUrl("");
  struct Case {
    std::string name;
    SheetsFault fault;
    ErrorShape error;
  };
  const Case cases[] = {
      {"connection closed mid-answer", kCut, StartsWith("Get \"" + get_url + "\": ")},
      {"500 with an html page", Answer(500, kHtmlType, kHtml500),
       Exactly(std::string("googleapi: got HTTP response code 500 with body: ") + kHtml500)},
      {"503 with an html page", Answer(503, kHtmlType, kHtml503),
       Exactly(std::string("googleapi: got HTTP response code 503 with body: ") + kHtml503)},
      {"200 that is not json", Answer(200, kJsonType, "<html>not json</html>"),
       StartsWith("json: ")},
      {"200 with json cut short",
       Answer(200, kJsonType, R"({"range":"Sheet1!A1:B2","values":[["a","b"],)"),
       StartsWith("json: ")},
      {"401 for a token the service does not know", kUnknownToken, Exactly(kUnauthenticated)},
  };
  const std::string out_path = work_.File("out.csv");
  for (const auto& c : cases) {
    Reset();
    Inject(c.fault, Endpoint::kValuesGet);
    WriteFile(out_path, "earlier,content\n");

    RunResult result = Run(Options(DownloadArgs(out_path)));
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    std::string out = MaskAll(result.out);
    const std::string head = DownloadStart(out_path) + "Unable to read values from google sheet, ";
    ASSERT_TRUE(out.starts_with(head)) << c.name << "\n" << out;
    auto error =
        RepeatedError(std::string_view(out).substr(head.size()), "<LOG>CSV download failed: ");
    ASSERT_TRUE(error) << c.name << "\n" << out;
    EXPECT_TRUE(Fits(*error, c.error)) << c.name;
    EXPECT_EQ(ReadFile(out_path), "earlier,content\n") << c.name << ": the earlier file stays";
    EXPECT_EQ(TempDirNames(), (std::vector<std::string>{"in.csv", "out.csv", kTokenFile}))
        << c.name << ": no temporary file is left";
    EXPECT_EQ(google_.RequestsTo(Endpoint::kValuesGet).size(), 1u) << c.name << ": not retried";
  }
}

// A values answer whose fault lies after more rows than the download's buffer holds.
// The values answer is decoded as it arrives, a batch of rows at a time, as the records are
// written. An answer cut short within its first batch stops the download before any record; a
// fault found part way (a cell that is an object) comes after the records before it, which a
// regular file never shows (they went to a temporary file), while a pipe or device has already
// taken them.
TEST_F(FaultsSheets, FaultLateInTheAnswerLeavesNoRecordInTheFile) {
  std::string rows;
  for (int i = 0; i < 200; ++i) {
    rows += (i > 0 ? "," : "") + std::string("[\"row ") + std::to_string(i) + "\",\"" +
            std::string(40, 'x') + "\"]";
  }
  const std::string head = R"({"range":"Sheet1!A1:B300","majorDimension":"ROWS","values":[)";
  struct Case {
    std::string name;
    std::string body;
    bool found_part_way;
  };
  const Case answers[] = {
      {"answer ends early", head + rows + ",", false},
      {"a cell that is an object", head + rows + R"(,["a",{"b":1}]]})", true},
  };
  // /dev/stdout is the output pipe: what is written there cannot be taken back.
  std::vector<std::string> targets = {work_.File("out.csv"), "/dev/stdout"};
  if (HasDevFull()) targets.push_back("/dev/full");
  for (const auto& answer : answers) {
    for (const auto& target : targets) {
      const std::string name = answer.name + ", to " + target;
      Reset();
      google_.Override(Endpoint::kValuesGet, RawAnswer{200, kJsonType, answer.body});
      WriteFile(work_.File("out.csv"), "earlier,content\n");

      RunResult result = Run(Options(DownloadArgs(target)));
      EXPECT_EQ(result.exit_code, 1) << name;
      EXPECT_EQ(result.err, "") << name;
      std::string out = MaskAll(result.out);
      EXPECT_EQ(ReadFile(work_.File("out.csv")), "earlier,content\n") << name;
      EXPECT_EQ(TempDirNames(), (std::vector<std::string>{"in.csv", "out.csv", kTokenFile}))
          << name;
      if (answer.found_part_way && target == "/dev/full") {
        // The records before the fault fill the device's first buffer, which fails.
        EXPECT_EQ(out, DownloadStart(target) +
                           "<LOG>error writing record to csv: write /dev/full: no space left "
                           "on device\n")
            << name;
        continue;
      }
      const std::string marker = "Unable to read values from google sheet, ";
      size_t at = out.find(marker);
      ASSERT_NE(at, std::string::npos) << name << "\n" << out.substr(0, 400);
      auto error = RepeatedError(std::string_view(out).substr(at + marker.size()),
                                 "<LOG>CSV download failed: ");
      EXPECT_TRUE(error && Fits(*error, StartsWith("json: "))) << name << "\n"
                                                               << out.substr(0, 400);
      std::string before = out.substr(0, at);
      if (answer.found_part_way && target == "/dev/stdout") {
        EXPECT_TRUE(before.starts_with(DownloadStart(target) + "row 0,")) << name;
      } else {
        EXPECT_EQ(before, DownloadStart(target)) << name;
      }
    }
  }
}

TEST_F(FaultsSheets, FailedClearOrAppendStopsTheUpload) {
  enum class Left { kOld, kEmpty, kNew };
  struct Case {
    std::string name;
    Endpoint failing;  // kValuesClear or kValuesAppend
    SheetsFault fault;
    ErrorShape error;
    Left left;  // the sheet afterwards
  };
  const std::string clear_url = ValuesUrl(":clear");
  const std::string append_url = ValuesUrl(":append") + "&valueInputOption=RAW";
  const Case cases[] = {
      // The service has cleared before its answer was cut.
      {"clear: connection closed mid-answer", Endpoint::kValuesClear, kCut,
       StartsWith("Post \"" + clear_url + "\": "), Left::kEmpty},
      {"clear: 503 with an html page", Endpoint::kValuesClear, Answer(503, kHtmlType, kHtml503),
       Exactly(std::string("googleapi: got HTTP response code 503 with body: ") + kHtml503),
       Left::kOld},
      {"clear: 200 that is not json", Endpoint::kValuesClear, Answer(200, kJsonType, "Cleared."),
       StartsWith("json: "), Left::kOld},
      {"clear: 401 for a token the service does not know", Endpoint::kValuesClear, kUnknownToken,
       Exactly(kUnauthenticated), Left::kOld},
      // The service has appended before its answer was cut: the rows are in, the run failed.
      {"append: connection closed mid-answer", Endpoint::kValuesAppend, kCut,
       StartsWith("Post \"" + append_url + "\": "), Left::kNew},
      {"append: 500 with an html page", Endpoint::kValuesAppend, Answer(500, kHtmlType, kHtml500),
       Exactly(std::string("googleapi: got HTTP response code 500 with body: ") + kHtml500),
       Left::kEmpty},
      {"append: 503 with an html page", Endpoint::kValuesAppend, Answer(503, kHtmlType, kHtml503),
       Exactly(std::string("googleapi: got HTTP response code 503 with body: ") + kHtml503),
       Left::kEmpty},
      {"append: 200 that is not json", Endpoint::kValuesAppend,
       Answer(200, kJsonType, "{\"updates\":"), StartsWith("json: "), Left::kEmpty},
  };
  for (const auto& c : cases) {
    Reset();
    Inject(c.fault, c.failing);

    RunResult result = Run(Options(UploadArgs()));
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    std::string out = MaskAll(result.out);
    const bool clear_failed = c.failing == Endpoint::kValuesClear;
    const std::string head =
        UploadStart(kCsv) + (clear_failed ? "Clear data in spread sheet:  Sheet1\n"
                                        "err clearing values in spread sheet:  "
                                      : Cleared("Sheet1", kSheet) +
                                            "Writing values to spreadsheet:  Sheet1\n"
                                            "err writing values:  ");
    ASSERT_TRUE(out.starts_with(head)) << c.name << "\n" << out;
    auto error =
        RepeatedError(std::string_view(out).substr(head.size()), "\n<LOG>CSV upload failed: ");
    ASSERT_TRUE(error) << c.name << "\n" << out;
    EXPECT_TRUE(Fits(*error, c.error)) << c.name;

    EXPECT_EQ(google_.RequestsTo(Endpoint::kValuesClear).size(), 1u) << c.name;
    EXPECT_EQ(google_.RequestsTo(Endpoint::kValuesAppend).size(), clear_failed ? 0u : 1u) << c.name;
    const Grid& want = c.left == Left::kOld ? kOldGrid : c.left == Left::kNew ? kNewGrid : Grid{};
    EXPECT_EQ(Sheet1(), want) << c.name;
  }
}

// ---- Token endpoint, through the interactive authorization ---------------------------------

// A JSON token answer of exactly `size` bytes, made up to it with a padding member.
std::string TokenAnswerOfSize(size_t size) {
  std::string head = std::string("{\"access_token\":\"") + kAccessToken +
                     "\",\"expires_in\":3599,\"token_type\":\"Bearer\",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(FaultsTokenEndpoint, ExchangeAnswersThatCannotBeUsed) {
  constexpr size_t kLimit = 1 << 20;
  struct Case {
    std::string name;
    RawAnswer answer;
    std::optional<ErrorShape> error;  // nullopt: the exchange succeeds
  };
  const Case cases[] = {
      {"503 with an html page", RawAnswer{503, kHtmlType, kHtml503},
       Exactly(std::string("oauth2: cannot fetch token: 503 Service Unavailable\nResponse: ") +
               kHtml503)},
      {"200 html page", RawAnswer{200, kHtmlType, "<html><body>OK</body></html>"},
       StartsWith("json: ")},
      {"json answer of exactly 1 MiB is read whole",
       RawAnswer{200, kJsonType, TokenAnswerOfSize(kLimit)}, std::nullopt},
      {"one byte more is cut at 1 MiB", RawAnswer{200, kJsonType, TokenAnswerOfSize(kLimit + 1)},
       StartsWith("json: ")},
  };
  for (const auto& c : cases) {
    Reset();
    std::filesystem::remove(TokenPath());
    google_.Override(Endpoint::kToken, c.answer);
    RunOptions options = Options({});
    options.answer = PasteRedirect(kAuthCode);
    RunResult result = Run(options);
    EXPECT_EQ(result.err, "") << c.name;
    std::string out = MaskAll(result.out);
    auto address = PrintedAddress(out);
    ASSERT_TRUE(address) << c.name << "\n" << out;
    std::string rest = out.substr(std::string_view(kPrompt).size() + address->size() + 1);
    if (!c.error) {
      EXPECT_EQ(rest, std::string(kBrowserOk) + kMatched + kSaving) << c.name;
      EXPECT_EQ(result.exit_code, 0) << c.name;
      EXPECT_EQ(google_.RequestsTo(Endpoint::kToken).size(), 1u) << c.name;
      EXPECT_THAT(ReadFile(TokenPath()).value_or(""),
                  HasSubstr(std::string("{\"access_token\":\"") + kAccessToken + "\""))
          << c.name;
      continue;
    }
    const std::string fatal =
        std::string(kBrowserOk) + kMatched + "<LOG>Unable to retrieve token from web: ";
    ASSERT_TRUE(rest.starts_with(fatal) && rest.ends_with("\n")) << c.name << "\n" << rest;
    // The log line's own line end, unless the error brought one.
    std::string error = rest.substr(fatal.size());
    if (!(c.error->exact && c.error->text.ends_with('\n'))) error.pop_back();
    EXPECT_TRUE(Fits(error, *c.error)) << c.name;
    EXPECT_EQ(result.exit_code, 1) << c.name;
    // Refused in the Basic style, then once more with the credentials in the body.
    EXPECT_EQ(google_.RequestsTo(Endpoint::kToken).size(), 2u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(TokenPath())) << c.name;
  }
}

// ---- Renewal of a cached token that is about to run out -----------------------------------

TEST_F(FaultsRenewal, TokenExpiringWithinTheMarginIsRenewedBeforeTheFirstCall) {
  constexpr char kCachedToken[] = "ya29.cached-about-to-expire";
  const std::string clear_post = "Post \"" + ValuesUrl(":clear") + "\": ";
  struct Case {
    std::string name;
    std::string refresh_token;  // in the cache file; empty for none
    bool service_knows_it;
    std::optional<std::string> error;  // of the clear; nullopt: the upload succeeds
    size_t token_requests;
  };
  const Case cases[] = {
      {"renewed with the refresh token", kRefreshToken, true, std::nullopt, 1},
      // Without a refresh token such a file counts as expired: see the token-lifetime tests.
      {"renewal refused", "1//refresh-the-service-revoked", false,
       clear_post +
           "oauth2: cannot fetch token: 400 Bad Request\nResponse: "
           "{\"error\":\"invalid_grant\",\"error_description\":\"Token has been expired or "
           "revoked.\"}",
       2},
  };
  for (const auto& c : cases) {
    Reset();
    if (c.service_knows_it) google_.AddRefreshToken(c.refresh_token);
    // Ahead of now, so the file is used, but within the client's 10-second margin. The
    // service does not know the cached token: a call that carried it would be refused.
    WriteTokenCache(work_, kCachedToken, std::chrono::seconds(8), c.refresh_token);
    const std::string cached = *ReadFile(TokenPath());

    RunResult result = Run(Options(UploadArgs()));
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(ReadFile(TokenPath()), cached) << c.name << ": the renewed token is not saved";
    auto tokens = google_.RequestsTo(Endpoint::kToken);
    ASSERT_EQ(tokens.size(), c.token_requests) << c.name;
    for (const auto& request : tokens) {
      EXPECT_EQ(fake_google::FormValue(request.Form(), "grant_type"), "refresh_token") << c.name;
      EXPECT_EQ(fake_google::FormValue(request.Form(), "refresh_token"), c.refresh_token) << c.name;
    }
    std::string out = MaskAll(result.out);
    if (c.error) {
      EXPECT_EQ(out, UploadStart(kCsv) +
                         "Clear data in spread sheet:  Sheet1\n"
                         "err clearing values in spread sheet:  " +
                         *c.error + "\n<LOG>CSV upload failed: " + *c.error + "\n")
          << c.name;
      EXPECT_EQ(result.exit_code, 1) << c.name;
      EXPECT_EQ(google_.RequestsTo(Endpoint::kValuesClear).size(), 0u) << c.name;
      EXPECT_EQ(Sheet1(), kOldGrid) << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << out;
    auto requests = google_.Requests();
    ASSERT_EQ(requests.size(), 3u) << c.name;
    EXPECT_EQ(requests[0].endpoint, Endpoint::kToken) << c.name << ": renewed before the clear";
    EXPECT_EQ(requests[1].endpoint, Endpoint::kValuesClear) << c.name;
    EXPECT_EQ(requests[2].endpoint, Endpoint::kValuesAppend) << c.name;
    ASSERT_EQ(google_.IssuedAccessTokens().size(), 1u) << c.name;
    const std::string bearer = "Bearer " + google_.IssuedAccessTokens()[0];
    EXPECT_EQ(requests[1].Header("Authorization"), bearer) << c.name;
    EXPECT_EQ(requests[2].Header("Authorization"), bearer) << c.name;
    EXPECT_EQ(Sheet1(), kNewGrid) << c.name;
  }
}

// ---- Files that cannot be written ----------------------------------------------------------

TEST_F(FaultsFiles, DownloadTargetThatCannotBeWritten) {
  WriteFile(work_.File("plain"), "a regular file\n");
  std::filesystem::create_directory(work_.File("folder"));
  std::filesystem::create_directory(work_.File("locked"));
  chmod(work_.File("locked").c_str(), 0555);
  struct Case {
    std::string name;
    std::string path;
    // After the start line; "{E}" stands for the path's open error.
    std::string output;
    std::string open_error;  // empty when the file opens
  };
  std::vector<Case> cases = {
      {"folder that does not exist", "missing/out.csv", "",
       "open missing/out.csv: no such file or directory"},
      {"parent that is a regular file", "plain/out.csv", "", "open plain/out.csv: not a directory"},
      {"a folder in place of the file", "folder", "", "open folder: is a directory"},
  };
  if (HasDevFull()) {
    cases.insert(cases.begin(),
                 {"/dev/full: the final write-out fails", "/dev/full",
                  "<LOG>CSV download failed: write /dev/full: no space left on device\n", ""});
  }
  // Permission bits do not stop root, which the parent-that-is-a-file case stands in for.
  if (!RunningAsRoot()) {
    cases.push_back({"folder without write permission", "locked/out.csv", "",
                     "open locked/out.csv: permission denied"});
  }
  google_.SetGrid(kSheet, "Sheet1", {{"a", "b"}});
  for (const auto& c : cases) {
    google_.ClearRequests();
    RunResult result = Run(Options(DownloadArgs(c.path)));
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    std::string output = c.output;
    if (!c.open_error.empty()) {
      output = "Unable to create csv file: " + c.open_error +
               ", will skip download<LOG>CSV download failed: " + c.open_error + "\n";
    }
    EXPECT_EQ(MaskAll(result.out), DownloadStart(c.path) + output) << c.name;
    EXPECT_EQ(google_.RequestsTo(Endpoint::kValuesGet).size(), c.open_error.empty() ? 1u : 0u)
        << c.name << ": the file is created before the service is asked";
  }
  EXPECT_FALSE(std::filesystem::exists(work_.File("locked/out.csv")));
  chmod(work_.File("locked").c_str(), 0755);
}

TEST_F(FaultsFiles, TokenCacheFolderThatCannotBeWritten) {
  const std::string folder = work_.File("cwd");
  struct Case {
    std::string name;
    std::function<void()> before_paste;  // spoils the folder while the run waits for input
    std::string error;
  };
  std::vector<Case> cases = {
      // Works for root too: nothing can be created in a folder that is gone.
      {"working folder removed", [folder] { std::filesystem::remove_all(folder); },
       "no such file or directory"},
  };
  if (!RunningAsRoot()) {
    cases.push_back({"working folder without write permission",
                     [folder] { chmod(folder.c_str(), 0555); }, "permission denied"});
  }
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    RunOptions options = Options({});
    options.cwd = folder;
    options.answer = PasteRedirect(kAuthCode, c.before_paste);
    google_.AddAuthCode(kAuthCode);
    RunResult result = Run(options);
    std::string out = MaskAll(result.out);
    auto address = PrintedAddress(out);
    ASSERT_TRUE(address) << c.name << "\n" << out;
    EXPECT_EQ(out.substr(std::string_view(kPrompt).size() + address->size() + 1),
              std::string(kBrowserOk) + kMatched + kSaving +
                  "<LOG>Unable to cache oauth token: open ./quillmark-token.json: " + c.error +
                  "\n")
        << c.name;
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    if (std::filesystem::exists(folder)) {
      chmod(folder.c_str(), 0755);
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name << ": nothing left behind";
    }
  }
}

// ---- Sent once -----------------------------------------------------------------------------

// An HTTP client may silently send a request again on a new connection when a kept connection
// turns out to be dead before any answer came. For the append that would add the rows twice.
// The raw server keeps the clear's connection open and, for the append, reads it whole and then
// drops the connection without a byte of answer.
TEST(FaultsSentOnce, AppendIsNeverSentTwice) {
  constexpr char kToken[] = "ya29.sent-once";
  struct Case {
    std::string name;
    bool close_after_clear;  // the kept connection is dropped right after the clear's answer
    bool answer_append;
  };
  const Case cases[] = {
      {"append read whole, then dropped unanswered", false, false},
      {"kept connection dropped after the clear", true, true},
  };
  for (const auto& c : cases) {
    RawHttpServer server([&c](const RawRequest& request) {
      RawReply reply;
      if (request.target.find(":clear?") != std::string::npos) {
        reply.body = std::string("{\"spreadsheetId\":\"") + kSheet + "\"}";
        reply.close_after = c.close_after_clear;
      } else if (request.target.find(":append?") != std::string::npos) {
        reply.answer = c.answer_append;
        reply.body =
            std::string("{\"spreadsheetId\":\"") + kSheet + "\",\"updates\":{\"updatedRows\":2}}";
      } else {
        reply.status = 404;
      }
      return reply;
    });
    ASSERT_TRUE(server.Start());
    TempFolder work;
    WriteTokenCache(work, kToken, std::chrono::hours(1));
    WriteFile(work.File(kCsv), kCsvContent);
    RunOptions options;
    options.args = UploadArgs();
    options.env = {{"QUILLMARK_CREDENTIALS", Credentials(server.BaseUrl() + "token")},
                   {"QUILLMARK_SHEETS_ENDPOINT", server.BaseUrl()}};
    options.cwd = work.path();
    RunResult result = RunQuillmark(options);
    server.Stop();

    std::vector<RawRequest> clears, appends;
    for (const RawRequest& request : server.Requests()) {
      if (request.target.find(":clear?") != std::string::npos) clears.push_back(request);
      if (request.target.find(":append?") != std::string::npos) appends.push_back(request);
    }
    ASSERT_EQ(clears.size(), 1u) << c.name;
    ASSERT_EQ(appends.size(), 1u) << c.name << ": the append went out more than once";
    EXPECT_EQ(appends[0].body,
              R"({"majorDimension":"ROWS","values":[["new","row"],["second","row"]]})")
        << c.name;
    EXPECT_NE(appends[0].connection, clears[0].connection)
        << c.name << ": the append is sent on a connection of its own";
    EXPECT_FALSE(clears[0].Header("Connection").has_value()) << c.name;
    // The clear is a write too: its connection is not kept for the append, nor for anything.
    EXPECT_THAT(appends[0].open_connections,
                ::testing::Not(::testing::Contains(clears[0].connection)))
        << c.name;

    EXPECT_FALSE(result.killed) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    std::string out = MaskAll(result.out);
    const std::string head =
        UploadStart(kCsv) + Cleared("Sheet1", kSheet) + "Writing values to spreadsheet:  Sheet1\n";
    ASSERT_TRUE(out.starts_with(head)) << c.name << "\n" << out;
    if (c.answer_append) {
      EXPECT_EQ(out, head + "<LOG>Upload in.csv successfully. 2 records updated\n") << c.name;
      EXPECT_EQ(result.exit_code, 0) << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_code, 1) << c.name;
    const std::string failed = head + "err writing values:  ";
    ASSERT_TRUE(out.starts_with(failed)) << c.name << "\n" << out;
    auto error =
        RepeatedError(std::string_view(out).substr(failed.size()), "\n<LOG>CSV upload failed: ");
    ASSERT_TRUE(error) << c.name << "\n" << out;
    const std::string append_url = server.BaseUrl() + "v4/spreadsheets/" + kSheet +
                                   "/values/Sheet1:append?alt=json&prettyPrint=false"
                                   "&valueInputOption=RAW";
    EXPECT_TRUE(Fits(*error, StartsWith("Post \"" + append_url + "\": "))) << c.name;
  }
}

// ---- Secrets -------------------------------------------------------------------------------

// The forms in which a secret could show: as it is, form- or percent-encoded, and inside any
// base64 text (for each of the three alignments, the characters that depend on the secret
// alone).
std::vector<std::string> SecretForms(const std::string& secret) {
  std::vector<std::string> forms = {secret, FormEncode(secret)};
  for (size_t shift = 0; shift < 3; ++shift) {
    std::string encoded = fake_google::Base64Encode(std::string(shift, 'x') + secret);
    size_t skip = shift == 0 ? 0 : 4;
    forms.push_back(encoded.substr(skip, encoded.size() - skip - 4));
  }
  return forms;
}

TEST_F(FaultsSecrets, NoRunShowsASecret) {
  struct Scenario {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> args;
    bool authorizes;
    int exit_code;  // so that each scenario is known to have taken its path
  };
  auto no_cache = [this] { std::filesystem::remove(TokenPath()); };
  const Scenario scenarios[] = {
      {"authorization with exchange, then upload", no_cache, UploadArgs(), true, 0},
      {"upload with the cached token", [] {}, UploadArgs(), false, 0},
      {"download", [] {}, DownloadArgs("out.csv"), false, 0},
      {"renewal before the first call",
       [this] {
         google_.AddRefreshToken(kRefreshToken);
         WriteTokenCache(work_, kAccessToken, std::chrono::seconds(8), kRefreshToken);
       },
       DownloadArgs("out.csv"), false, 0},
      {"renewal refused",
       [this] {
         WriteTokenCache(work_, kAccessToken, std::chrono::seconds(8), kRefreshToken);
         google_.Override(Endpoint::kToken,
                          RawAnswer{400, kJsonType,
                                    "{\"error\":\"invalid_grant\",\"error_description\":"
                                    "\"Bad Request\"}"});
       },
       UploadArgs(), false, 1},
      {"exchange refused in both styles",
       [this, no_cache] {
         no_cache();
         google_.AcceptClientAuth(false, false);
       },
       {},
       true,
       1},
      {"exchange answered with an error page",
       [this, no_cache] {
         no_cache();
         google_.Override(Endpoint::kToken, RawAnswer{500, kHtmlType, kHtml500});
       },
       {},
       true,
       1},
      {"sheets call refused", [this] { google_.RevokeAccessToken(kAccessToken); }, UploadArgs(),
       false, 1},
      {"sheets answer cut", [this] { google_.CutNextAnswersTo(Endpoint::kValuesClear, 1); },
       UploadArgs(), false, 1},
  };
  std::vector<std::string> forms;
  for (const char* secret : {kClientSecret, kAuthCode, kAccessToken, kRefreshToken}) {
    for (std::string& form : SecretForms(secret)) forms.push_back(std::move(form));
  }
  for (const auto& s : scenarios) {
    Reset();
    google_.AcceptClientAuth(true, true);
    google_.AddAccessToken(kAccessToken);
    google_.AddAuthCode(kAuthCode);
    s.setup();
    RunOptions options = Options(s.args);
    if (s.authorizes) options.answer = PasteRedirect(kAuthCode);
    RunResult result = Run(options);
    EXPECT_EQ(result.exit_code, s.exit_code) << s.name << "\n" << result.out;
    EXPECT_EQ(!google_.RequestsTo(Endpoint::kToken).empty(),
              s.authorizes || s.name.starts_with("renewal"))
        << s.name;
    for (const std::string& form : forms) {
      EXPECT_THAT(result.out, Not(HasSubstr(form))) << s.name;
      EXPECT_THAT(result.err, Not(HasSubstr(form))) << s.name;
    }
  }
}

}  // namespace
}  // namespace e2e
