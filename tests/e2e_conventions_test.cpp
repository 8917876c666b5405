// End-to-end: the conventions of the command line around the modes: settings read once and
// checked before anything is sent, a spreadsheet named by its address, and the status and
// sign-out modes, which run instead of the sign-in.
#include <httplib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/service_account_keys.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kToken[] = "ya29.conventions-token";
constexpr char kRefresh[] = "1//conventions-refresh";
constexpr char kSheet[] = "1qMconventions_sheet-ID";
constexpr char kCsv[] = "data.csv";
constexpr char kTokenName[] = "quillmark-token.json";

const Grid kOldGrid = {{"old", "row"}};

class ConventionsE2E : public E2ETest {
 protected:
  void SetUp() override {
    google_ = StartOneSheetService(kToken, kSheet, kOldGrid);
    ASSERT_NE(google_, nullptr);
    WriteFile(work_.File(kCsv), "a,b\n");
  }

  RunResult Run(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) const {
    RunOptions options = OptionsFor(std::move(args), *google_);
    for (auto& pair : env) options.env.push_back(std::move(pair));
    return RunChecked(options);
  }

  RunResult Upload(std::vector<std::pair<std::string, std::string>> env) const {
    return Run({"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", kCsv},
               std::move(env));
  }

  Grid Sheet1() const { return google_->GetGrid(kSheet, "Sheet1").value_or(Grid{{"<no tab>"}}); }

  void Reset() {
    google_->SetGrid(kSheet, "Sheet1", kOldGrid);
    google_->ClearRequests();
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
  }

  std::string TokenPath() const { return work_.File(kTokenName); }

  std::unique_ptr<FakeGoogle> google_;
};

// ---- settings ---------------------------------------------------------------------------------

// Every setting whose value has a kind, with a value that kind refuses: the run stops before it
// signs in or sends anything, whatever the mode.
TEST_F(ConventionsE2E, EverySettingsBadValueStopsTheRunBeforeAnythingIsSent) {
  const std::string kSwitch = " must be 1, 0, true, false, yes or no, not ";
  struct Case {
    std::string name, value, message;
  };
  const Case cases[] = {
      {"QUILLMARK_OFFLINE_ACCESS", "maybe", "QUILLMARK_OFFLINE_ACCESS" + kSwitch + "\"maybe\""},
      {"QUILLMARK_LOOPBACK_REDIRECT", "2", "QUILLMARK_LOOPBACK_REDIRECT" + kSwitch + "\"2\""},
      {"QUILLMARK_UPLOAD_APPEND", "on", "QUILLMARK_UPLOAD_APPEND" + kSwitch + "\"on\""},
      {"QUILLMARK_PAD_ROWS", "y", "QUILLMARK_PAD_ROWS" + kSwitch + "\"y\""},
      {"QUILLMARK_RETRIES", "3x",
       "QUILLMARK_RETRIES must be a whole number of retries (0 sends every request once), not "
       "\"3x\""},
      {"QUILLMARK_REQUEST_LIMIT", "0",
       "QUILLMARK_REQUEST_LIMIT must be a whole number of bytes above 0, not \"0\""},
      {"QUILLMARK_CSV_DELIMITER", ";;",
       "QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double quote, CR or LF "
       "(a tab as \\t), not \";;\""},
      {"QUILLMARK_VALUE_RENDER", "raw",
       "QUILLMARK_VALUE_RENDER must be FORMATTED_VALUE, UNFORMATTED_VALUE or FORMULA, not "
       "\"raw\""},
      {"QUILLMARK_DATETIME_RENDER", "serial",
       "QUILLMARK_DATETIME_RENDER must be SERIAL_NUMBER or FORMATTED_STRING, not \"serial\""},
      {"QUILLMARK_CREDENTIALS_FILE", "client.json",
       "QUILLMARK_CREDENTIALS and QUILLMARK_CREDENTIALS_FILE are both set: keep the one that "
       "gives the OAuth client (the file's path is the simpler) and unset the other"},
      {"QUILLMARK_TEST_REQUEST_LIMIT", "big",
       "QUILLMARK_TEST_REQUEST_LIMIT must be a whole number of bytes above 0, not \"big\""},
      {"QUILLMARK_TEST_RETRY_SCALE", "2",
       "QUILLMARK_TEST_RETRY_SCALE must be a number from 0 to 1, not \"2\""},
      {"QUILLMARK_TEST_LOOPBACK_WAIT_MS", "1s",
       "QUILLMARK_TEST_LOOPBACK_WAIT_MS must be a whole number of milliseconds, not \"1s\""},
      {"QUILLMARK_TEST_STALL_SECONDS", "0",
       "QUILLMARK_TEST_STALL_SECONDS must be a whole number of seconds above 0, not \"0\""},
      {"QUILLMARK_TEST_MAX_ANSWER_BYTES", "-1",
       "QUILLMARK_TEST_MAX_ANSWER_BYTES must be a whole number of bytes above 0, not \"-1\""},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"upload", "download", "status"}) {
      Reset();
      // An expired token would be renewed first: nothing may be sent, not even that.
      WriteTokenCache(work_, kToken, -std::chrono::hours(1), "1//refresh");
      RunResult result = Run({"-mode", mode, "-sheetID", kSheet, "-valueRange", "Sheet1",
                              "-csvFile", kCsv},
                             {{c.name, c.value}});
      EXPECT_EQ(result.exit_code, 1) << c.name << " " << mode;
      EXPECT_EQ(MaskAll(result.out), "<LOG>" + c.message + "\n") << c.name << " " << mode;
      EXPECT_EQ(result.err, "") << c.name << " " << mode;
      EXPECT_TRUE(google_->Requests().empty()) << c.name << " " << mode;
      EXPECT_EQ(Sheet1(), kOldGrid) << c.name << " " << mode;
    }
  }
}

// The words a switch takes, and a misspelt name: warned about with the closest setting, and
// without effect, so the upload clears and replaces as it does without the setting.
TEST_F(ConventionsE2E, SwitchWordsAndMisspeltNames) {
  const std::string kNotASetting = " is not a setting of quillmark and is ignored; did you mean ";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    bool appended;  // else cleared and replaced
    std::string err;
  };
  const Case cases[] = {
      {"yes", {{"QUILLMARK_UPLOAD_APPEND", "yes"}}, true, ""},
      {"TRUE", {{"QUILLMARK_UPLOAD_APPEND", "TRUE"}}, true, ""},
      {"1", {{"QUILLMARK_UPLOAD_APPEND", "1"}}, true, ""},
      {"no", {{"QUILLMARK_UPLOAD_APPEND", "no"}}, false, ""},
      {"False", {{"QUILLMARK_UPLOAD_APPEND", "False"}}, false, ""},
      {"a letter left out",
       {{"QUILLMARK_UPLOD_APPEND", "1"}},
       false,
       "warning: QUILLMARK_UPLOD_APPEND" + kNotASetting + "QUILLMARK_UPLOAD_APPEND?\n"},
      {"a word too many",
       {{"QUILLMARK_CSV_UPLOAD_APPEND", "yes"}},
       false,
       "warning: QUILLMARK_CSV_UPLOAD_APPEND" + kNotASetting + "QUILLMARK_UPLOAD_APPEND?\n"},
      {"two misspelt, each named once",
       {{"QUILLMARK_RETRY", "0"}, {"QUILLMARK_APPEND", "1"}},
       false,
       "warning: QUILLMARK_APPEND" + kNotASetting + "QUILLMARK_UPLOAD_APPEND?\n"
       "warning: QUILLMARK_RETRY" + kNotASetting + "QUILLMARK_RETRIES?\n"},
  };
  for (const auto& c : cases) {
    Reset();
    RunResult result = Upload(c.env);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(Sheet1(), c.appended ? (Grid{{"old", "row"}, {"a", "b"}}) : (Grid{{"a", "b"}}))
        << c.name;
    EXPECT_EQ(google_->RequestsTo(Endpoint::kValuesClear).size(), c.appended ? 0u : 1u) << c.name;
  }
}

// ---- standard streams ---------------------------------------------------------------------

// "-csvFile -": the upload reads its records from standard input, through a pipe.
TEST_F(ConventionsE2E, UploadReadsStandardInput) {
  struct Case {
    std::string name, input;
    Grid sheet;
    int64_t count;
  };
  const Case cases[] = {
      {"records", "x,1\ny,\"two, three\"\n", {{"x", "1"}, {"y", "two, three"}}, 2},
      {"a byte-order mark and CRLF", "\xEF\xBB\xBFx,1\r\n", {{"x", "1"}}, 1},
      {"nothing", "", {}, 0},
  };
  for (const auto& c : cases) {
    Reset();
    RunOptions options = OptionsFor(
        {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", "-"},
        *google_);
    options.stdin_text = c.input;
    RunResult result = RunChecked(options);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(MaskAll(result.out), UploadStart("-") + Cleared("Sheet1", kSheet) +
                                       Writing("Sheet1") + UploadDone("-", c.count))
        << c.name;
    EXPECT_EQ(Sheet1(), c.sheet) << c.name;
  }
  // A file named "-" is still reached as ./-.
  Reset();
  WriteFile(work_.File("-"), "from,file\n");
  RunResult named = Run(
      {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", "./-"});
  EXPECT_EQ(named.exit_code, 0) << named.out;
  EXPECT_EQ(Sheet1(), (Grid{{"from", "file"}}));
}

// "-csvFile -": the download writes the records alone to standard output, a pipe, and every
// line of the run goes to standard error.
TEST_F(ConventionsE2E, DownloadWritesStandardOutput) {
  const Grid grid = {{"a", "b c"}, {"1", "x,y"}, {"", "\"q\""}};
  struct Case {
    std::string name, range;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::string out, err;
  };
  const std::string kNope =
      "googleapi: Error 400: Unable to parse range: Nope!A:B; the spreadsheet has no tab "
      "\"Nope\", its tabs are \"Sheet1\" (a name with blanks or symbols goes in single quotes, "
      "as in 'My tab'!A:C)";
  const Case cases[] = {
      {"the records", "Sheet1", {}, 0, "a,b c\n1,\"x,y\"\n,\"\"\"q\"\"\"\n",
       DownloadStart("-") + DownloadDone("-")},
      {"with a delimiter", "Sheet1", {{"QUILLMARK_CSV_DELIMITER", ";"}}, 0,
       "a;b c\n1;x,y\n;\"\"\"q\"\"\"\n", DownloadStart("-") + DownloadDone("-")},
      {"warnings stay on standard error", "Sheet1", {{"QUILLMARK_PAD_ROW", "1"}}, 0,
       "a,b c\n1,\"x,y\"\n,\"\"\"q\"\"\"\n",
       "warning: QUILLMARK_PAD_ROW is not a setting of quillmark and is ignored; did you mean "
       "QUILLMARK_PAD_ROWS?\n" + DownloadStart("-") + DownloadDone("-")},
      {"a failure", "Nope!A:B", {}, 1, "",
       DownloadStart("-") + "Unable to read values from google sheet, googleapi: Error 400: "
       "Unable to parse range: Nope!A:B<LOG>CSV download failed: " + kNope + "\n"},
  };
  for (const auto& c : cases) {
    Reset();
    google_->SetGrid(kSheet, "Sheet1", grid);
    RunResult result =
        Run({"-mode", "download", "-sheetID", kSheet, "-valueRange", c.range, "-csvFile", "-"},
            c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(MaskAll(result.err), c.err) << c.name;
    EXPECT_FALSE(std::filesystem::exists(work_.File("-"))) << c.name;
  }
}

// ---- the spreadsheet's address ------------------------------------------------------------

TEST_F(ConventionsE2E, SheetIdTakesTheSpreadsheetsAddress) {
  const std::string id = kSheet;
  const std::string addresses[] = {
      id,
      "https://docs.google.com/spreadsheets/d/" + id + "/edit#gid=0",
      "https://docs.google.com/spreadsheets/d/" + id,
      "https://docs.google.com/spreadsheets/d/" + id + "/edit?usp=sharing",
      "https://docs.google.com/spreadsheets/u/1/d/" + id + "/edit",
  };
  for (const std::string& address : addresses) {
    Reset();
    RunResult result =
        Run({"-mode", "download", "-sheetID", address, "-valueRange", "Sheet1", "-csvFile",
             "out.csv"});
    EXPECT_EQ(result.exit_code, 0) << address << "\n" << result.out;
    EXPECT_EQ(result.err, "") << address;
    EXPECT_EQ(ReadFile(work_.File("out.csv")), "old,row\n") << address;
    auto gets = google_->RequestsTo(Endpoint::kValuesGet);
    ASSERT_EQ(gets.size(), 1u) << address;
    EXPECT_EQ(gets[0].spreadsheet_id, id) << address;
  }
  // Anything else is used as given, and the service says what it makes of it.
  Reset();
  RunResult other = Run({"-mode", "download", "-sheetID", "https://example.com/d/" + id,
                         "-valueRange", "Sheet1", "-csvFile", "out.csv"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_THAT(other.out, HasSubstr("Error 404: Requested entity was not found."));
}

// ---- status -----------------------------------------------------------------------------

// The expiry as the token file holds it.
std::string ExpiryIn(const std::string& file) {
  std::smatch match;
  static const std::regex kExpiry("\"expiry\":\"([^\"]+)\"");
  return std::regex_search(file, match, kExpiry) ? match[1].str() : "<none>";
}

TEST_F(ConventionsE2E, StatusSaysHowTheNextRunSignsIn) {
  const std::string kFileLine = "Token file: ./quillmark-token.json\n";
  const std::string kKept =
      "Refresh token: kept, so an expired access token is renewed without the browser\n";
  const std::string kNone =
      "Refresh token: none, so the browser is needed once the access token expires "
      "(QUILLMARK_OFFLINE_ACCESS=1 asks for one at the next sign-in)\n";
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> expires_in;  // nullopt: no file
    std::string refresh;
    int exit_code;
    std::string out;  // {EXPIRY} stands for the file's expiry
  };
  const Case cases[] = {
      {"valid, no refresh token", std::chrono::hours(1), "", 0,
       kFileLine + "Access token: valid until {EXPIRY}\n" + kNone},
      {"valid, refresh token", std::chrono::hours(1), kRefresh, 0,
       kFileLine + "Access token: valid until {EXPIRY}\n" + kKept},
      {"about to run out counts as expired", std::chrono::seconds(60), "", 1,
       kFileLine + "Access token: expired at {EXPIRY}\n" + kNone},
      {"expired, refresh token", -std::chrono::hours(1), kRefresh, 0,
       kFileLine + "Access token: expired at {EXPIRY}\n" + kKept},
      {"expired, no refresh token", -std::chrono::hours(1), "", 1,
       kFileLine + "Access token: expired at {EXPIRY}\n" + kNone},
      {"no file", std::nullopt, "", 1,
       "Token file: ./quillmark-token.json is not there; the next run signs in through the "
       "browser\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(TokenPath());
    if (c.expires_in) WriteTokenCache(work_, kToken, *c.expires_in, c.refresh);
    const std::optional<std::string> before = ReadFile(TokenPath());
    google_->ClearRequests();
    RunResult result = Run({"-mode", "status"});
    std::string want = c.out;
    if (size_t at = want.find("{EXPIRY}"); at != std::string::npos) {
      want.replace(at, 8, ExpiryIn(before.value_or("")));
    }
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.out, want) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(ReadFile(TokenPath()), before) << c.name << ": the file is left as it was";
    EXPECT_TRUE(google_->Requests().empty()) << c.name;
  }
  EXPECT_TRUE(browser_.Calls().empty());

  // A garbled file, a token file elsewhere, and a service account.
  WriteFile(TokenPath(), "{not json");
  RunResult garbled = Run({"-mode", "status"});
  EXPECT_EQ(garbled.exit_code, 1);
  EXPECT_THAT(garbled.out,
              ::testing::StartsWith("Token file: ./quillmark-token.json cannot be used ("));
  EXPECT_THAT(garbled.out, ::testing::EndsWith("); the next run signs in through the browser\n"));

  TempFolder elsewhere;
  const std::string path = elsewhere.File("token.json");
  RunResult moved = Run({"-mode", "status"}, {{"QUILLMARK_TOKEN_FILE", path}});
  EXPECT_EQ(moved.out, "Token file: " + path +
                           " is not there; the next run signs in through the browser\n");

  const std::string key = elsewhere.File("key.json");
  WriteFile(key, quillmark::testing::ServiceAccountKeyJson(
                     "nightly@quillmark-test.iam.gserviceaccount.com",
                     quillmark::testing::SharedRsaKeyPair().private_key_pem, google_->TokenUrl()));
  std::filesystem::permissions(key, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write);
  RunResult account = Run({"-mode", "status"}, {{"QUILLMARK_SERVICE_ACCOUNT", key}});
  EXPECT_EQ(account.exit_code, 0);
  EXPECT_EQ(account.out, "Signs in as the service account "
                         "nightly@quillmark-test.iam.gserviceaccount.com (key file " + key + ")\n");
  EXPECT_TRUE(google_->Requests().empty());
}

// ---- the sandbox's consent page ---------------------------------------------------------

// Like Google's, the sandbox's consent page marks a sign-in that asks for offline access, and
// the exchange of its code then brings a refresh token.
TEST_F(ConventionsE2E, OfflineAccessGetsARefreshTokenFromTheSandbox) {
  google_->IssueRefreshTokensForOfflineAccess(true);
  ClientSecretsOptions secrets;
  secrets.auth_uri = google_->AuthUrl();
  const std::string kPrefix = "http://127.0.0.1:" + std::to_string(google_->port());
  struct Case {
    std::string offline;
    bool refresh_token;
    std::string status_line;
  };
  const Case cases[] = {
      {"1", true,
       "Refresh token: kept, so an expired access token is renewed without the browser\n"},
      {"", false,
       "Refresh token: none, so the browser is needed once the access token expires "
       "(QUILLMARK_OFFLINE_ACCESS=1 asks for one at the next sign-in)\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(TokenPath());
    RunOptions options = OptionsFor({}, google_->TokenUrl(), google_->BaseUrl(), secrets);
    if (!c.offline.empty()) options.env.emplace_back("QUILLMARK_OFFLINE_ACCESS", c.offline);
    // The browser's visit: the consent page answers with the address to paste.
    options.answer = [&kPrefix](const std::string& out) -> std::optional<std::string> {
      auto address = PrintedAddress(out);
      if (!address) return std::nullopt;
      if (!address->starts_with(kPrefix)) return std::string("not the sandbox's page\n");
      httplib::Client browser(kPrefix);
      auto answer = browser.Get(address->substr(kPrefix.size()));
      if (!answer || answer->status != 302) return std::string("no redirect\n");
      return answer->get_header_value("Location") + "\n";
    };
    RunResult signed_in = RunChecked(options);
    EXPECT_EQ(signed_in.exit_code, 0) << c.offline << "\n" << signed_in.out;
    EXPECT_EQ(ReadFile(TokenPath()).value_or("").find("\"refresh_token\"") != std::string::npos,
              c.refresh_token)
        << c.offline;
    RunResult status = Run({"-mode", "status"});
    EXPECT_THAT(status.out, ::testing::EndsWith(c.status_line)) << c.offline;
  }
}

// ---- sign-out ---------------------------------------------------------------------------

TEST_F(ConventionsE2E, SignOutRevokesTheSavedTokenAndDeletesTheFile) {
  const std::string revoke_url = google_->BaseUrl() + "revoke";
  const std::string removed = "<LOG>Removed the token file ./quillmark-token.json\n";
  const std::string by_hand =
      "; the token file is deleted all the same, and access can be withdrawn at "
      "https://myaccount.google.com/permissions\n";
  struct Case {
    std::string name;
    std::string access, refresh;
    std::optional<RawAnswer> answer;  // in place of the endpoint's own
    std::vector<std::string> revoked;
    std::string out;
  };
  const Case cases[] = {
      {"the refresh token ends the grant", kToken, kRefresh, std::nullopt, {kRefresh},
       "<LOG>Revoked the saved sign-in at " + revoke_url + "\n" + removed},
      {"without one, the access token", kToken, "", std::nullopt, {kToken},
       "<LOG>Revoked the saved sign-in at " + revoke_url + "\n" + removed},
      {"a token the endpoint no longer knows", "ya29.forgotten", "", std::nullopt, {},
       "<LOG>The saved sign-in was no longer valid at " + revoke_url + " (400 invalid_token)\n" +
           removed},
      {"the endpoint is down", kToken, "",
       RawAnswer{503, kJsonType, R"({"error":"temporarily_unavailable"})"}, {},
       "<LOG>Unable to revoke the saved sign-in at " + revoke_url + ": 503 Service Unavailable" +
           by_hand + removed},
  };
  google_->AddRefreshToken(kRefresh);
  for (const auto& c : cases) {
    WriteTokenCache(work_, c.access, std::chrono::hours(1), c.refresh);
    google_->ClearRequests();
    google_->ClearOverride(Endpoint::kRevoke);
    if (c.answer) google_->Override(Endpoint::kRevoke, *c.answer);
    const size_t revoked_before = google_->RevokedTokens().size();
    RunResult result = Run({"-mode", "signout"});
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_EQ(MaskAll(result.out), c.out) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(TokenPath())) << c.name;
    auto requests = google_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].endpoint, Endpoint::kRevoke) << c.name;
    EXPECT_EQ(requests[0].method, "POST") << c.name;
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded") << c.name;
    const std::string sent = c.refresh.empty() ? c.access : c.refresh;
    EXPECT_EQ(requests[0].Form(), (fake_google::FormFields{{"token", sent}})) << c.name;
    auto revoked = google_->RevokedTokens();
    EXPECT_EQ(std::vector<std::string>(revoked.begin() + revoked_before, revoked.end()), c.revoked)
        << c.name;
  }
  EXPECT_TRUE(browser_.Calls().empty());

  // A revoked refresh token no longer renews.
  google_->ClearOverride(Endpoint::kRevoke);
  WriteTokenCache(work_, kToken, -std::chrono::hours(1), kRefresh);
  RunResult renewal = Run({});
  EXPECT_THAT(renewal.out, HasSubstr("The saved sign-in could not be renewed ("));

  // Nothing saved: nothing sent.
  std::filesystem::remove(TokenPath());
  google_->ClearRequests();
  RunResult nothing = Run({"-mode", "signout"});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_EQ(MaskAll(nothing.out), "<LOG>No saved sign-in at ./quillmark-token.json: nothing to "
                                  "sign out\n");
  EXPECT_TRUE(google_->Requests().empty());

  // An endpoint that cannot be reached: said, and the file goes all the same.
  WriteTokenCache(work_, kToken, std::chrono::hours(1));
  RunOptions unreachable = OptionsFor({"-mode", "signout"}, "http://127.0.0.1:1/token",
                                      google_->BaseUrl());
  RunResult down = RunChecked(unreachable);
  EXPECT_EQ(down.exit_code, 0);
  EXPECT_THAT(MaskAll(down.out),
              ::testing::StartsWith("<LOG>Unable to revoke the saved sign-in at "
                                    "http://127.0.0.1:1/revoke: "));
  EXPECT_THAT(MaskAll(down.out), ::testing::EndsWith(by_hand + removed));
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

}  // namespace
}  // namespace e2e
