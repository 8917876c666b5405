// End-to-end: the tool against the service's bad moments, played by the fake: each kind of
// transient fault on each request, Retry-After, retries that run out, and Ctrl-C during an
// upload. Every run that ends well prints exactly what a run without faults prints on standard
// output, and leaves the sheet (or the file) the same; retries go to standard error, one line
// each.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using fake_google::Fault;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kToken[] = "ya29.retries-e2e-token";
constexpr char kRefreshToken[] = "1//retries-e2e-refresh";
constexpr char kSheet[] = "retries-sheet";
constexpr char kCsv[] = "data.csv";
const Grid kOldGrid = {{"old", "values"}, {"second", "old row"}};

// A budget under which each part of Records() holds about five records.
constexpr size_t kFiveRecordsAPart = 130;

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RetriesE2E : public E2ETest {
 protected:
  void SetUp() override { Reset(); }

  void Reset() {
    google_ = StartOneSheetService(kToken, kSheet, kOldGrid);
    ASSERT_NE(google_, nullptr);
  }

  RunOptions Options(std::vector<std::string> args, std::string retries = "5",
                     std::optional<size_t> limit = std::nullopt,
                     std::string scale = "0.001") const {
    RunOptions options = OptionsFor(std::move(args), *google_);
    options.env.emplace_back("QUILLMARK_RETRIES", retries);
    // Waits a thousandth as long: the service's 180 seconds take 0.18 s.
    options.env.emplace_back("QUILLMARK_TEST_RETRY_SCALE", scale);
    options.env.emplace_back("QUILLMARK_TEST_STALL_SECONDS", "1");
    if (limit) options.env.emplace_back("QUILLMARK_REQUEST_LIMIT", std::to_string(*limit));
    return options;
  }
  RunResult Upload(std::optional<size_t> limit = std::nullopt, std::string retries = "5",
                   std::string scale = "0.001") {
    return RunChecked(Options(
        {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", kCsv},
        retries, limit, scale));
  }
  RunResult Download(const std::string& path) {
    return RunChecked(Options(
        {"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", path}));
  }
  Grid Sheet1() const { return google_->GetGrid(kSheet, "Sheet1").value_or(Grid{{"<none>"}}); }

  // Runs the tool and sends it `signal` a moment after its first request to `endpoint` came.
  RunResult RunSignalled(RunOptions options, fake_google::Endpoint endpoint, int signal) {
    std::thread signaller;
    options.on_start = [&](pid_t pid) {
      signaller = std::thread([this, pid, signal, endpoint] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (google_->RequestsTo(endpoint).empty() &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(pid, signal);
      });
    };
    RunResult result = RunChecked(options);
    signaller.join();
    return result;
  }

  std::unique_ptr<FakeGoogle> google_;
};

// One fault of each kind on each request an upload sends: the run ends as a run without the
// fault does, the sheet holds every record once, and one line on standard error names the
// retry. An append that may have been carried out is read back, never blindly sent again.
TEST_F(RetriesE2E, EachFaultOnAnUploadIsSurvived) {
  struct Case {
    std::string name;
    fake_google::Endpoint endpoint;
    Fault fault;
    size_t appends, reads;  // requests the run sends
    size_t retries;         // lines on standard error
    // The service may still carry out the append: its place is read back until the
    // service's time is over, more than once.
    bool waits = false;
  };
  using fake_google::Endpoint;
  const Case cases[] = {
      {"clear: 503", Endpoint::kValuesClear, Fault::Error(503), 1, 0, 1},
      {"clear: 500 after applying", Endpoint::kValuesClear, Fault::ErrorAfterApplying(500), 1, 0,
       1},
      {"clear: closed", Endpoint::kValuesClear, Fault::Close(), 1, 0, 1},
      {"clear: stalled", Endpoint::kValuesClear, Fault::Stall(3), 1, 0, 1},
      {"append: 429", Endpoint::kValuesAppend, Fault::Error(429), 2, 0, 1},
      {"append: 503 before applying", Endpoint::kValuesAppend, Fault::Error(503), 2, 1, 1},
      {"append: 502 before applying", Endpoint::kValuesAppend, Fault::Error(502), 2, 1, 1, true},
      {"append: 504 before applying", Endpoint::kValuesAppend, Fault::Error(504), 2, 1, 1, true},
      {"append: 500 after applying", Endpoint::kValuesAppend, Fault::ErrorAfterApplying(500), 1,
       1, 0},
      {"append: 503 after applying", Endpoint::kValuesAppend, Fault::ErrorAfterApplying(503), 1,
       1, 0},
      {"append: closed before applying", Endpoint::kValuesAppend, Fault::Close(), 2, 1, 1, true},
      {"append: closed after applying", Endpoint::kValuesAppend, Fault::CloseAfterApplying(), 1,
       1, 0},
      {"append: closed, landing 2 s later", Endpoint::kValuesAppend, Fault::LandLate(2), 1, 1, 0,
       true},
      {"append: a gateway's 502, landing 2 s later", Endpoint::kValuesAppend,
       Fault::ErrorThenLandLate(502, 2), 1, 1, 0, true},
      {"append: stalled before applying", Endpoint::kValuesAppend, Fault::Stall(3), 2, 1, 1,
       true},
      {"append: stalled after applying", Endpoint::kValuesAppend, Fault::Stall(3, true), 1, 1,
       0},
  };
  WriteFile(work_.File(kCsv), Records(3));
  RunResult clean = Upload();
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  ASSERT_EQ(clean.err, "");
  for (const Case& c : cases) {
    Reset();
    google_->ScriptFaults(c.endpoint, {c.fault});
    RunResult result = Upload(std::nullopt, "5", c.waits ? "0.02" : "0.001");
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out << result.err;
    EXPECT_EQ(MaskAll(result.out), MaskAll(clean.out)) << c.name;
    EXPECT_EQ(Sheet1(), RecordsGrid(3)) << c.name;
    EXPECT_EQ(google_->RequestsTo(Endpoint::kValuesAppend).size(), c.appends) << c.name;
    if (c.waits) {
      EXPECT_GE(google_->RequestsTo(Endpoint::kValuesGet).size(), 2u) << c.name;
    } else {
      EXPECT_EQ(google_->RequestsTo(Endpoint::kValuesGet).size(), c.reads) << c.name;
    }
    EXPECT_EQ(Lines(result.err), c.retries) << c.name << "\n" << result.err;
    if (c.retries > 0) {
      EXPECT_THAT(result.err, StartsWith("retry 1 of 5 in ")) << c.name;
    }
  }
}

// The later parts of a split upload go to exact cells: a fault on one of them is simply
// retried, never read back, and the sheet ends as without the fault.
TEST_F(RetriesE2E, EachFaultOnALaterPartIsSurvived) {
  using fake_google::Endpoint;
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"429", Fault::Error(429)},
      {"503 before applying", Fault::Error(503)},
      {"503 after applying", Fault::ErrorAfterApplying(503)},
      {"502 page, landing 1 s later", Fault::ErrorThenLandLate(502, 1)},
      {"closed after applying", Fault::CloseAfterApplying()},
      {"closed, landing 1 s later", Fault::LandLate(1)},
      {"stalled before applying", Fault::Stall(3)},
  };
  WriteFile(work_.File(kCsv), Records(20));
  RunResult clean = Upload(kFiveRecordsAPart);
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  for (const auto& [name, fault] : faults) {
    Reset();
    google_->ScriptFaults(Endpoint::kValuesUpdate, {Fault::Pass(), fault});
    RunResult result = Upload(kFiveRecordsAPart);
    EXPECT_EQ(result.exit_code, 0) << name << "\n" << result.out << result.err;
    EXPECT_EQ(MaskAll(result.out), MaskAll(clean.out)) << name;
    EXPECT_EQ(Lines(result.err), 1u) << name << "\n" << result.err;
    // The late copy lands on the same cells.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Sheet1(), RecordsGrid(20)) << name;
    EXPECT_TRUE(google_->RequestsTo(Endpoint::kValuesGet).empty()) << name;
    EXPECT_EQ(google_->RequestsTo(Endpoint::kValuesAppend).size(), 1u) << name;
  }
}

// Formulas whose result is empty show as empty cells in formatted values: the read-back asks
// for formulas as written, so an append carried out but answered 503 is not sent again, and
// the records around such a row are not taken for missing.
TEST_F(RetriesE2E, FormulaCellsThatShowEmptyAreNotWrittenTwice) {
  using fake_google::Endpoint;
  WriteFile(work_.File(kCsv), "a,1\n=T(0),\"=T(\"\"\"\")\"\nb,2\n");
  const Grid want = {{"a", "1"}, {"=T(0)", "=T(\"\")"}, {"b", "2"}};
  for (Fault fault : {Fault::ErrorAfterApplying(503), Fault::CloseAfterApplying(),
                      Fault::LandLate(1)}) {
    Reset();
    google_->ScriptFaults(Endpoint::kValuesAppend, {fault});
    RunResult result = RunChecked(Options({"-mode", "upload", "-sheetID", kSheet, "-valueRange",
                                           "Sheet1", "-csvFile", kCsv, "-valueInputOption",
                                           "USER_ENTERED"},
                                          "5", std::nullopt, "0.02"));
    EXPECT_EQ(result.exit_code, 0) << fault.Describe() << "\n" << result.out << result.err;
    EXPECT_THAT(MaskAll(result.out), HasSubstr("Upload data.csv successfully. 3 records updated"))
        << fault.Describe();
    EXPECT_EQ(Sheet1(), want) << fault.Describe();
    EXPECT_EQ(google_->RequestsTo(Endpoint::kValuesAppend).size(), 1u) << fault.Describe();
    for (const auto& read : google_->RequestsTo(Endpoint::kValuesGet)) {
      EXPECT_EQ(read.Query("valueRenderOption"), "FORMULA") << fault.Describe();
    }
  }
}

// Appending (QUILLMARK_UPLOAD_APPEND=1) gets the same retries and read-backs: the range's last
// row is read first, so an append whose outcome is unknown is read back where it must land.
TEST_F(RetriesE2E, AppendingSurvivesFaults) {
  using fake_google::Endpoint;
  WriteFile(work_.File(kCsv), Records(3));
  Grid want = kOldGrid;
  for (const auto& row : RecordsGrid(3)) want.push_back(row);
  struct Case {
    std::string name;
    Fault fault;
    size_t appends;
  };
  const Case cases[] = {
      {"the service's 503 after applying", Fault::ErrorAfterApplying(503), 1},
      {"the service's 503 before applying", Fault::Error(503), 2},
      {"closed after applying", Fault::CloseAfterApplying(), 1},
      {"closed, landing 1 s later", Fault::LandLate(1), 1},
  };
  for (const Case& c : cases) {
    Reset();
    google_->ScriptFaults(Endpoint::kValuesAppend, {c.fault});
    RunOptions options = Options(
        {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", kCsv}, "5",
        std::nullopt, "0.02");
    options.env.emplace_back("QUILLMARK_UPLOAD_APPEND", "1");
    RunResult result = RunChecked(options);
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out << result.err;
    EXPECT_EQ(Sheet1(), want) << c.name;
    EXPECT_EQ(google_->RequestsTo(Endpoint::kValuesAppend).size(), c.appends) << c.name;
  }
}

// The same for a download, and for the renewal of a saved sign-in.
TEST_F(RetriesE2E, EachFaultOnAReadOrARenewalIsSurvived) {
  using fake_google::Endpoint;
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"500", Fault::Error(500)}, {"502", Fault::Error(502)},   {"503", Fault::Error(503)},
      {"504", Fault::Error(504)}, {"429", Fault::Error(429)},   {"closed", Fault::Close()},
      {"stalled", Fault::Stall(3)},
  };
  RunResult clean = Download(work_.File("clean.csv"));
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  for (const auto& [name, fault] : faults) {
    Reset();
    google_->ScriptFaults(Endpoint::kValuesGet, {fault});
    std::string path = work_.File("out.csv");
    RunResult result = Download(path);
    EXPECT_EQ(result.exit_code, 0) << name << "\n" << result.out << result.err;
    std::string want = MaskAll(clean.out);
    for (size_t at; (at = want.find(work_.File("clean.csv"))) != std::string::npos;) {
      want.replace(at, work_.File("clean.csv").size(), path);
    }
    EXPECT_EQ(MaskAll(result.out), want) << name;
    EXPECT_EQ(ReadFile(path), ReadFile(work_.File("clean.csv"))) << name;
    EXPECT_EQ(Lines(result.err), 1u) << name << "\n" << result.err;

    // A saved sign-in whose access token has run out is renewed through the same fault.
    Reset();
    WriteTokenCache(work_, kToken, std::chrono::seconds(-60), kRefreshToken);
    google_->AddRefreshToken(kRefreshToken);
    google_->ScriptFaults(Endpoint::kToken, {fault});
    result = Download(path);
    EXPECT_EQ(result.exit_code, 0) << "renewal " << name << "\n" << result.out << result.err;
    EXPECT_EQ(ReadFile(path), ReadFile(work_.File("clean.csv"))) << "renewal " << name;
    EXPECT_TRUE(std::filesystem::exists(work_.File("quillmark-token.json")));
  }
}

// A large answer whose connection is lost halfway, after more rows than one decoded batch went to
// the file: the read is sent again and the file holds every record once, as a download without
// the fault writes it. Without retries the earlier file stays and nothing else is left behind.
TEST_F(RetriesE2E, AnAnswerCutAfterRowsWereWrittenStartsTheFileAgain) {
  using fake_google::Endpoint;
  Grid big;
  for (int i = 0; i < 40000; ++i) {
    big.push_back({"row " + std::to_string(i), std::string(30, 'x'), "\u20ac and \"quotes\""});
  }
  google_->SetGrid(kSheet, "Sheet1", big);
  const std::string clean_path = work_.File("clean.csv");
  RunResult clean = Download(clean_path);
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  ASSERT_GT(ReadFile(clean_path).value_or("").size(), size_t{2} << 20);

  const std::string path = work_.File("out.csv");
  google_->CutNextAnswersTo(Endpoint::kValuesGet, 1);
  RunResult retried = Download(path);
  EXPECT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(ReadFile(path), ReadFile(clean_path));
  EXPECT_EQ(Lines(retried.err), 1u) << retried.err;

  WriteFile(path, "earlier,content\n");
  std::vector<std::string> names_before;
  for (const auto& e : std::filesystem::directory_iterator(work_.path())) {
    names_before.push_back(e.path().filename().string());
  }
  google_->CutNextAnswersTo(Endpoint::kValuesGet, 1);
  RunResult failed = RunChecked(Options(
      {"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", path}, "0"));
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_EQ(ReadFile(path), "earlier,content\n");
  std::vector<std::string> names_after;
  for (const auto& e : std::filesystem::directory_iterator(work_.path())) {
    names_after.push_back(e.path().filename().string());
  }
  std::sort(names_before.begin(), names_before.end());
  std::sort(names_after.begin(), names_after.end());
  EXPECT_EQ(names_after, names_before) << "no temporary file is left";
}

// An access token revoked before its expiry is answered 401; with a refresh token at hand the
// tool renews it once and sends the request again, also without retries.
TEST_F(RetriesE2E, ARevokedAccessTokenIsRenewedOnce) {
  for (std::string retries : {"0", "5"}) {
    Reset();
    WriteTokenCache(work_, kToken, std::chrono::hours(1), kRefreshToken);
    google_->AddRefreshToken(kRefreshToken);
    google_->RevokeAccessToken(kToken);
    std::string path = work_.File("out.csv");
    RunOptions options = Options(
        {"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", path},
        retries);
    RunResult result = RunChecked(options);
    EXPECT_EQ(result.exit_code, 0) << retries << "\n" << result.out;
    EXPECT_EQ(result.err, "") << retries;
    EXPECT_EQ(ReadFile(path), "old,values\nsecond,old row\n") << retries;
    EXPECT_EQ(google_->RequestsTo(fake_google::Endpoint::kToken).size(), 1u) << retries;
    EXPECT_EQ(google_->RequestsTo(fake_google::Endpoint::kValuesGet).size(), 2u) << retries;
  }
}

TEST_F(RetriesE2E, RetryAfterIsWaitedFor) {
  WriteFile(work_.File(kCsv), Records(3));
  google_->ScriptFaults(fake_google::Endpoint::kValuesAppend, {Fault::Error(429, 7)});
  RunResult result = Upload();
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_THAT(result.err, StartsWith("retry 1 of 5 in 7.0 s: Post \""));
  EXPECT_THAT(result.err, HasSubstr(":append?"));
  EXPECT_EQ(Sheet1(), RecordsGrid(3));
}

// Retries that run out stop the upload with the number of records verified in the sheet, and
// both counts when the last part may be there or not.
TEST_F(RetriesE2E, RetriesRunOutWithExactCounts) {
  using fake_google::Endpoint;
  WriteFile(work_.File(kCsv), Records(20));
  std::vector<Fault> busy(3, Fault::Error(503));
  struct Case {
    std::string name;
    Endpoint endpoint;
    std::vector<Fault> faults;
    std::string line;
    size_t left;  // records in the sheet
  };
  std::vector<Fault> landed_then = {Fault::ErrorAfterApplying(503), Fault::Pass(),
                                    Fault::Error(503), Fault::Error(503), Fault::Error(503)};
  std::vector<Fault> refused = {Fault::Pass(), Fault::Error(429), Fault::Error(429),
                                Fault::Error(429)};
  const Case cases[] = {
      {"the first part", Endpoint::kValuesAppend, busy,
       "<LOG>0 of 20 records were written: the range was cleared and nothing was written; the "
       "spreadsheet's version history (File \u203a Version history) holds the earlier values\n",
       0},
      {"the second part", Endpoint::kValuesUpdate, busy,
       "<LOG>5 or 10 of 20 records were written before the failure (whether the last 5 landed "
       "could not be checked); the rest are missing\n",
       5},
      {"the third part, after the second's answer was lost", Endpoint::kValuesUpdate,
       landed_then,
       "<LOG>10 or 15 of 20 records were written before the failure (whether the last 5 landed "
       "could not be checked); the rest are missing\n",
       10},
      {"the third part, refused by the quota", Endpoint::kValuesUpdate, refused,
       "<LOG>10 of 20 records were written before the failure; the rest are missing\n", 10},
  };
  for (const Case& c : cases) {
    Reset();
    google_->ScriptFaults(c.endpoint, c.faults);
    RunResult result = Upload(kFiveRecordsAPart, "2");
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_THAT(MaskAll(result.out), HasSubstr("Writing values to spreadsheet:  Sheet1\n" + c.line +
                                               "err writing values:  googleapi: Error "))
        << c.name << "\n" << result.out;
    Grid want = RecordsGrid(static_cast<int>(c.left));
    EXPECT_EQ(Sheet1(), want) << c.name;
  }
}

// Ctrl-C, SIGTERM or SIGHUP while a write hangs: the request is abandoned, the count printed
// (the records of that request may still land), and the run ends with 128 + the signal.
TEST_F(RetriesE2E, AnInterruptEndsTheUploadWithItsCount) {
  using fake_google::Endpoint;
  WriteFile(work_.File(kCsv), Records(20));
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    Reset();
    google_->ScriptFaults(Endpoint::kValuesUpdate, {Fault::Stall(8)});
    RunOptions options = Options(
        {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", kCsv}, "5",
        kFiveRecordsAPart);
    options.env.emplace_back("QUILLMARK_TEST_STALL_SECONDS", "60");
    RunResult result = RunSignalled(options, Endpoint::kValuesUpdate, signal);
    EXPECT_EQ(result.exit_code, 128 + signal) << result.out << result.err;
    EXPECT_THAT(MaskAll(result.out),
                ::testing::EndsWith("Writing values to spreadsheet:  Sheet1\n<LOG>5 or 10 of 20 "
                                    "records were written before the interruption (the last 5 "
                                    "may still land); the rest are missing\n"))
        << result.out;
    EXPECT_EQ(Sheet1(), RecordsGrid(5));
  }
}

// Ctrl-C while the first append hangs, also when appending: the count line, exit 130.
TEST_F(RetriesE2E, AnInterruptDuringTheFirstPart) {
  using fake_google::Endpoint;
  WriteFile(work_.File(kCsv), Records(3));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string want_end;
  };
  const Case cases[] = {
      {"after the clear", {},
       "Writing values to spreadsheet:  Sheet1\n<LOG>0 or 3 of 3 records were written before "
       "the interruption (the last 3 may still land)\n"},
      {"appending", {{"QUILLMARK_UPLOAD_APPEND", "1"}},
       "Writing values to spreadsheet:  Sheet1\n<LOG>0 or 3 of 3 records were written before "
       "the interruption (the last 3 may still land)\n"},
  };
  for (const Case& c : cases) {
    Reset();
    google_->ScriptFaults(Endpoint::kValuesAppend, {Fault::Stall(8)});
    RunOptions options = Options(
        {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", kCsv});
    options.env.emplace_back("QUILLMARK_TEST_STALL_SECONDS", "60");
    for (const auto& setting : c.settings) options.env.push_back(setting);
    RunResult result = RunSignalled(options, Endpoint::kValuesAppend, SIGINT);
    EXPECT_EQ(result.exit_code, 130) << c.name << result.out << result.err;
    EXPECT_THAT(MaskAll(result.out), ::testing::EndsWith(c.want_end)) << c.name << result.out;
  }
}

TEST_F(RetriesE2E, SettingsAreCheckedBeforeAnythingIsSent) {
  WriteFile(work_.File(kCsv), Records(3));
  struct Case {
    std::string name, retries;
    std::optional<size_t> limit;
    std::string want;
  };
  const Case cases[] = {
      {"retries not a number", "many", std::nullopt,
       "<LOG>QUILLMARK_RETRIES must be a whole number of retries (0 sends every request once), "
       "not \"many\"\n"},
      {"negative retries", "-1", std::nullopt,
       "<LOG>QUILLMARK_RETRIES must be a whole number of retries (0 sends every request once), "
       "not \"-1\"\n"},
      {"request limit above the service's", "5", 20000000,
       "<LOG>QUILLMARK_REQUEST_LIMIT must be at most 10485760 bytes, the most the service takes "
       "in one request, not 20000000\n"},
  };
  for (const Case& c : cases) {
    Reset();
    RunResult result = Upload(c.limit, c.retries);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(MaskAll(result.out), c.want) << c.name;
    EXPECT_TRUE(google_->Requests().empty()) << c.name;
    EXPECT_EQ(Sheet1(), kOldGrid) << c.name;
  }
}

}  // namespace
}  // namespace e2e
