// End-to-end: uploads larger than one request may carry. The fake service plays the real
// service's limits; QUILLMARK_REQUEST_LIMIT lowers the tool's budget so small files split.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/csv_upload_parts.h"
#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "google/values_json.h"
#include "google/write_plan.h"
#include "gtest/gtest.h"
#include "platform/csv.h"

extern char** environ;

namespace e2e {
namespace {

using fake_google::ServiceLimits;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "ya29.uploads-e2e-token";
constexpr char kSheet[] = "uploads-sheet";
constexpr char kCsv[] = "data.csv";
const Grid kOldGrid = {{"old", "values", "here"}, {"second", "row"}, {"third"}};

std::string Refused(const std::string& error) {
  return "Unable to upload csv file: " + error + ", will skip upload<LOG>CSV upload failed: " +
         error + "\n";
}

// Records "r001,v001" each followed by two records whose fields are all empty. A row of the
// first kind is 15 bytes in a request body, one of the second kind 7.
std::string CsvWithEmptyRuns(int valued) {
  std::string csv;
  for (int i = 1; i <= valued; ++i) {
    char record[32];
    std::snprintf(record, sizeof record, "r%03d,v%03d\n,\n,\n", i, i);
    csv += record;
  }
  return csv;
}
// With this budget the first part holds [v e e v], and every later part [e e v]: each boundary
// falls just before two records without values.
constexpr size_t kEmptiesOnEveryBoundary = 37 + 2 * 15 + 24;

class UploadsE2E : public E2ETest {
 protected:
  void SetUp() override { Reset(); }

  void Reset() {
    google_ = StartOneSheetService(kToken, kSheet, kOldGrid);
    ASSERT_NE(google_, nullptr);
  }

  std::vector<std::pair<std::string, std::string>> Env(std::optional<size_t> limit) const {
    std::vector<std::pair<std::string, std::string>> env = OptionsFor({}, *google_).env;
    if (limit) env.emplace_back("QUILLMARK_REQUEST_LIMIT", std::to_string(*limit));
    return env;
  }

  RunResult Upload(const std::string& range, std::optional<size_t> limit = std::nullopt,
                   std::function<std::optional<std::string>(const std::string&)> answer = {}) {
    RunOptions options = OptionsFor(
        {"-mode", "upload", "-sheetID", kSheet, "-valueRange", range, "-csvFile", kCsv}, *google_);
    options.env = Env(limit);
    options.answer = std::move(answer);
    return RunChecked(options);
  }

  void WriteCsv(std::string_view content) const { WriteFile(work_.File(kCsv), content); }
  Grid Sheet1() const { return google_->GetGrid(kSheet, "Sheet1").value_or(Grid{{"<none>"}}); }

  // Made afresh for each case: a new service holds nothing of the case before.
  std::unique_ptr<FakeGoogle> google_;
};

TEST_F(UploadsE2E, SplitUploadLeavesTheSheetAsOneAppendWould) {
  WriteCsv(CsvWithEmptyRuns(20));
  for (const std::string range : {"Sheet1", "Sheet1!B3:C"}) {
    // The whole file in one append: the result to match.
    Reset();
    RunResult whole = Upload(range);
    ASSERT_EQ(whole.exit_code, 0) << whole.out;
    ASSERT_EQ(google_->RequestsTo(Endpoint::kValuesAppend).size(), 1u);
    const Grid want = Sheet1();

    for (size_t limit : {kEmptiesOnEveryBoundary, size_t{200}, size_t{333}}) {
      Reset();
      RunResult split = Upload(range, limit);
      EXPECT_EQ(split.exit_code, 0) << range << " " << limit << "\n" << split.out;
      EXPECT_EQ(split.err, "");
      EXPECT_EQ(MaskAll(split.out), MaskAll(whole.out)) << range << " " << limit;
      EXPECT_EQ(Sheet1(), want) << range << " " << limit;
      auto parts = ValueWrites(*google_);
      ASSERT_GE(parts.size(), 3u) << range << " " << limit;
      for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_LE(parts[i].body.size(), limit) << range << " part " << i;
        // The first part is appended to the range; every later one written to exact cells.
        EXPECT_EQ(parts[i].endpoint, i == 0 ? Endpoint::kValuesAppend : Endpoint::kValuesUpdate)
            << range << " part " << i;
        // Every part after the first begins with the two records without values.
        if (i > 0 && limit == kEmptiesOnEveryBoundary) {
          EXPECT_THAT(parts[i].body, ::testing::StartsWith(
                                         R"({"majorDimension":"ROWS","values":[["",""],["",""],)"))
              << range << " part " << i;
        }
      }
      EXPECT_EQ(parts[0].range, range);
      EXPECT_THAT(parts[1].range, ::testing::MatchesRegex(R"(Sheet1!(A|B)[0-9]+:(B|C)[0-9]+)"));
    }
  }
}

// Records whose first field is empty, notes beside the range, empty records, a range that
// starts further down, more rows than the tab has: the service's append would search for a
// table and write below it from the table's first column, so a split upload writes its later
// parts to exact cells, and the sheet ends as one append would leave it, with retries or
// without.
TEST_F(UploadsE2E, SplitUploadsLandExactlyWhereOneAppendWould) {
  auto rows = [](int count, const std::string& first) {
    std::string csv;
    for (int i = 1; i <= count; ++i) csv += first + ",v" + std::to_string(i) + "\n";
    return csv;
  };
  Grid notes;
  for (int i = 1; i <= 12; ++i) notes.push_back({"note" + std::to_string(i), "x"});
  struct Case {
    std::string name;
    Grid before;
    std::string range;
    std::string csv;
    size_t limit;
  };
  const Case cases[] = {
      {"the first field empty in every record", {}, "Sheet1!A:B", rows(9, ""), 60},
      {"notes beside the range in the same rows", notes, "Sheet1!C:D", rows(9, "r"), 60},
      {"empty records at the edges of parts", {}, "Sheet1!A:B",
       "a,1\n,\nb,2\n,\n,\nc,3\n,\nd,4\n", 70},
      {"a range that starts further down, below other values", notes, "Sheet1!C5:D",
       rows(9, "r"), 60},
      {"more rows than the tab's grid", {}, "Sheet1!A:B", rows(1100, "r"), 4000},
  };
  for (const Case& c : cases) {
    WriteCsv(c.csv);
    google_ = StartOneSheetService(kToken, kSheet, c.before);
    ASSERT_NE(google_, nullptr);
    RunResult whole = Upload(c.range);
    ASSERT_EQ(whole.exit_code, 0) << c.name << "\n" << whole.out;
    const Grid want = Sheet1();
    for (std::string retries : {"0", "5"}) {
      google_ = StartOneSheetService(kToken, kSheet, c.before);
      ASSERT_NE(google_, nullptr);
      RunOptions options = OptionsFor(
          {"-mode", "upload", "-sheetID", kSheet, "-valueRange", c.range, "-csvFile", kCsv},
          *google_);
      options.env = Env(c.limit);
      options.env.emplace_back("QUILLMARK_RETRIES", retries);
      RunResult split = RunChecked(options);
      EXPECT_EQ(split.exit_code, 0) << c.name << " " << retries << "\n" << split.out;
      EXPECT_EQ(split.err, "") << c.name;
      EXPECT_EQ(MaskAll(split.out), MaskAll(whole.out)) << c.name << " " << retries;
      EXPECT_EQ(Sheet1(), want) << c.name << " " << retries;
      EXPECT_GE(ValueWrites(*google_).size(), 3u) << c.name;
      EXPECT_EQ(google_->RequestsTo(Endpoint::kValuesAppend).size(), 1u) << c.name;
    }
  }
}

TEST_F(UploadsE2E, FileWithinTheBudgetSendsTheSameRequestAsBefore) {
  WriteCsv("id,name\n1,\"a, b\"\n,\n2,\xC3\xA9t\xC3\xA9\n");
  RunResult whole = Upload("Sheet1");
  ASSERT_EQ(whole.exit_code, 0);
  const RecordedRequest today = google_->RequestsTo(Endpoint::kValuesAppend).at(0);
  const size_t size = today.body.size();

  Reset();
  RunResult at_limit = Upload("Sheet1", size);
  EXPECT_EQ(MaskAll(at_limit.out), MaskAll(whole.out));
  auto requests = google_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].raw_path, today.raw_path);
  EXPECT_EQ(requests[1].raw_query, today.raw_query);
  EXPECT_EQ(requests[1].body, today.body);

  Reset();
  RunResult one_less = Upload("Sheet1", size - 1);
  EXPECT_EQ(one_less.exit_code, 0);
  EXPECT_EQ(ValueWrites(*google_).size(), 2u);
  EXPECT_EQ(MaskAll(one_less.out), UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") +
                                       UploadDone(kCsv, 4));
}

TEST_F(UploadsE2E, RecordsTheServiceCannotTakeStopBeforeTheClear) {
  const std::string long_field(50'001, 'x');
  struct Case {
    std::string name;
    std::string csv;
    std::optional<size_t> limit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"field over the cell limit", "a,b\n\n\"x\ny\",z\nc," + long_field + "\n", std::nullopt,
       "record on line 5, field 2: 50001 characters, more than the 50000 one cell can hold"},
      {"record over the request limit", "a,b\n\"multi\nline\",b\nlong-record-here,b\nc,d\n",
       size_t{60},
       "record on line 4: 61 bytes in one request, more than the request limit of 60 bytes"},
      {"records without values travel with the next", "a,b\n,\n,\n,\nc,d\n", size_t{60},
       "records on line 2 to line 5: only the last holds a value, so they go in one request, "
       "and make 70 bytes, more than the request limit of 60 bytes"},
  };
  for (const auto& c : cases) {
    Reset();
    WriteCsv(c.csv);
    RunResult result = Upload("Sheet1", c.limit);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(MaskAll(result.out), UploadStart(kCsv) + Refused(c.error)) << c.name;
    EXPECT_TRUE(google_->Requests().empty()) << c.name;
    EXPECT_EQ(Sheet1(), kOldGrid) << c.name;
  }
}

TEST_F(UploadsE2E, FailingLaterPartTellsHowManyRecordsLanded) {
  // The service takes shorter cells than the tool checks for: the second part is refused.
  WriteCsv("a,b\nc,d\ne,f\ng,0123456789abc\ni,j\n");
  ServiceLimits limits;
  limits.max_cell_characters = 10;
  google_->SetLimits(limits);
  RunResult result = Upload("Sheet1", size_t{60});
  const std::string error =
      "googleapi: Error 400: Your input contains more than the maximum of 10 characters in a "
      "single cell.";
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(MaskAll(result.out),
            UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") +
                "<LOG>3 of 5 records were written before the failure; the rest are missing\n"
                "err writing values:  " +
                error + "\n<LOG>CSV upload failed: " + error + "\n");
  EXPECT_EQ(Sheet1(), (Grid{{"a", "b"}, {"c", "d"}, {"e", "f"}}));
}

TEST_F(UploadsE2E, TheServicesOwnLimitsRefuseWhatTheyMust) {
  struct Case {
    std::string name;
    ServiceLimits limits;
    std::string error;
  };
  ServiceLimits body;
  body.max_body_bytes = 50;
  ServiceLimits cells;
  cells.max_workbook_cells = 26'000;
  const std::vector<Case> cases = {
      {"request body", body,
       "googleapi: Error 400: Request payload size exceeds the limit: 50 bytes."},
      {"workbook cells", cells,
       "googleapi: Error 400: This action would increase the number of cells in the workbook "
       "above the limit of 26000 cells."},
  };
  std::string csv;
  for (int i = 0; i < 1001; ++i) csv += "a,b\n";
  WriteCsv(csv);
  for (const auto& c : cases) {
    Reset();
    google_->SetLimits(c.limits);
    RunResult result = Upload("Sheet1!A1:B");
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_THAT(result.out, HasSubstr("err writing values:  " + c.error + "\n")) << c.name;
  }
}

// ---- A cached token that cannot be renewed must last 5 minutes --------------------------------

TEST_F(UploadsE2E, CachedTokenWithoutRefreshTokenMustLastFiveMinutes) {
  constexpr char kCached[] = "ya29.cached-short-lived";
  constexpr char kCode[] = "4/uploads-code";
  struct Case {
    std::string name;
    std::chrono::seconds expires_in;
    std::string refresh_token;
    bool authorizes;
  };
  const std::vector<Case> cases = {
      {"4 minutes left, no refresh token", std::chrono::seconds(240), "", true},
      {"6 minutes left, no refresh token", std::chrono::seconds(360), "", false},
      {"4 minutes left, a refresh token", std::chrono::seconds(240), "1//refresh", false},
  };
  for (const auto& c : cases) {
    Reset();
    google_->AddAccessToken(kCached);
    google_->AddAuthCode(kCode);
    WriteTokenCache(work_, kCached, c.expires_in, c.refresh_token);
    const std::string cached = *ReadFile(work_.File("quillmark-token.json"));
    WriteCsv("a,b\n");
    RunResult result = Upload("Sheet1", std::nullopt, [](const std::string& out) -> std::optional<std::string> {
      static const std::regex kState("[?&]state=([^&\n]*)\n");
      std::smatch match;
      if (!std::regex_search(out, match, kState)) return std::nullopt;
      return "http://localhost/?state=" + match[1].str() +
             "&code=4%2Fuploads-code&scope=https://www.googleapis.com/auth/spreadsheets\n";
    });
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(Sheet1(), (Grid{{"a", "b"}})) << c.name;
    auto appends = google_->RequestsTo(Endpoint::kValuesAppend);
    ASSERT_EQ(appends.size(), 1u) << c.name;
    std::string file = ReadFile(work_.File("quillmark-token.json")).value_or("<none>");
    if (c.authorizes) {
      EXPECT_THAT(result.out, HasSubstr("Go to the following link in your browser")) << c.name;
      EXPECT_THAT(result.out, HasSubstr("Saving credential file to: ./quillmark-token.json\n"));
      ASSERT_EQ(google_->IssuedAccessTokens().size(), 1u) << c.name;
      EXPECT_EQ(appends[0].Header("Authorization"), "Bearer " + google_->IssuedAccessTokens()[0]);
      EXPECT_THAT(file, HasSubstr(google_->IssuedAccessTokens()[0])) << c.name;
    } else {
      EXPECT_EQ(MaskAll(result.out),
                UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") + UploadDone(kCsv, 1))
          << c.name;
      EXPECT_TRUE(google_->RequestsTo(Endpoint::kToken).empty()) << c.name;
      EXPECT_EQ(appends[0].Header("Authorization"), std::string("Bearer ") + kCached);
      EXPECT_EQ(file, cached) << c.name;
    }
  }
}

// ---- Progress on a terminal -------------------------------------------------------------------

struct TerminalRun {
  int exit_code = -1;
  std::string out;
  std::string terminal;  // what reached standard error, a pseudo-terminal
};

// Runs the binary with standard error on a pseudo-terminal and standard output in a file.
TerminalRun RunOnTerminal(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& cwd) {
  TerminalRun run;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  std::string slave = ptsname(master);
  std::string out_path = cwd + "/terminal-run.out";

  std::vector<std::string> words = {QuillmarkBinary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("QUILLMARK_")) env_words.emplace_back(*e);
  }
  for (const auto& [name, value] : env) env_words.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  std::filesystem::current_path(old_cwd);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(master);
    return run;
  }
  // Drain the terminal until the run ends; once no one holds the other side, reading fails.
  int status = 0;
  bool ended = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    int ready = poll(&p, 1, 50);
    if (ready > 0 && (p.revents & POLLIN)) {
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        run.terminal.append(buffer, static_cast<size_t>(n));
        continue;
      }
    }
    if (ended) break;
    if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  close(master);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFile(out_path).value_or("");
  return run;
}

TEST_F(UploadsE2E, ProgressLineOnlyOnATerminal) {
  WriteCsv(CsvWithEmptyRuns(20));
  std::vector<std::string> args = {"-mode",       "upload", "-sheetID", kSheet,
                                   "-valueRange", "Sheet1", "-csvFile", kCsv};
  TerminalRun run = RunOnTerminal(args, Env(size_t{120}), work_.path());
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_GE(ValueWrites(*google_).size(), 3u);
  // Drawn at once (more than one request), redrawn in place, erased at the end.
  EXPECT_THAT(run.terminal, ::testing::StartsWith("\rUploading: 0 of 60 records, 0.0 of 0.0 MB, "));
  EXPECT_THAT(run.terminal, ::testing::EndsWith("\r\x1b[K"));
  EXPECT_THAT(run.terminal, Not(HasSubstr("\n")));
  EXPECT_EQ(MaskAll(run.out), UploadStart(kCsv) + Cleared("Sheet1", kSheet) + Writing("Sheet1") +
                                  UploadDone(kCsv, 60));

  // The same upload, standard error a pipe: nothing at all there.
  Reset();
  RunResult piped = Upload("Sheet1", size_t{120});
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(MaskAll(piped.out), MaskAll(run.out));

  // One quick request and a quick download show nothing on a terminal either.
  Reset();
  TerminalRun quick = RunOnTerminal(args, Env(std::nullopt), work_.path());
  EXPECT_EQ(quick.exit_code, 0);
  EXPECT_EQ(quick.terminal, "");
  TerminalRun download = RunOnTerminal(
      {"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", "out.csv"},
      Env(std::nullopt), work_.path());
  EXPECT_EQ(download.exit_code, 0);
  EXPECT_EQ(download.terminal, "");
}

TEST_F(UploadsE2E, BadRequestLimitSettingStopsTheUpload) {
  WriteCsv("a,b\n");
  RunOptions options;
  options.args = {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", kCsv};
  options.env = Env(std::nullopt);
  options.env.emplace_back("QUILLMARK_REQUEST_LIMIT", "10MB");
  options.cwd = work_.path();
  RunResult result = RunQuillmark(options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(MaskAll(result.out),
            "<LOG>QUILLMARK_REQUEST_LIMIT must be a whole number of bytes above 0, not \"10MB\"\n");
  EXPECT_TRUE(google_->Requests().empty());
}

// The bodies an upload of `csv` sends with request budget `limit`, as the records read from the
// whole document at once make them.
std::vector<std::string> BodiesOfWholeDocument(const std::string& csv, size_t limit) {
  auto table = quillmark::ReadCsv(csv, {.skip_byte_order_mark = true});
  if (!table) return {"error: " + table.error().message};
  quillmark::app::CsvRows rows(*table);
  auto plan = quillmark::google::PlanWrites(rows, limit);
  if (!plan) return {"error: the plan failed"};
  std::vector<std::string> bodies;
  for (const auto& part : plan->parts) {
    quillmark::google::RowSlice slice(rows, part.first_row, part.row_count);
    bodies.push_back(quillmark::google::AppendBody(slice));
  }
  return bodies;
}

// A file is read a window at a time to plan the upload and again a part at a time to send it;
// the requests are those the whole document read at once makes, from a file and from standard
// input alike.
TEST_F(UploadsE2E, SplitUploadSendsTheBodiesOfTheWholeDocument) {
  std::string csv = "\xEF\xBB\xBF";
  for (int i = 0; i < 40; ++i) {
    csv += "r" + std::to_string(i) + ",\"v " + std::to_string(i) + "\"\n,\n";
    if (i % 3 == 0) csv += "\"multi\r\nline\",\"<a> & \"\"b\"\"\"\r\n\n";
    if (i % 7 == 2) csv += "\xC3\xA9\xE2\x82\xAC,\xF0\x9F\x98\x80\n\xff,x\n";
  }
  constexpr size_t kLimit = 300;
  const std::vector<std::string> want = BodiesOfWholeDocument(csv, kLimit);
  ASSERT_GE(want.size(), 5u);
  WriteCsv(csv);
  for (bool from_stdin : {false, true}) {
    Reset();
    RunOptions options =
        OptionsFor({"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile",
                    from_stdin ? "-" : kCsv},
                   *google_);
    options.env = Env(kLimit);
    if (from_stdin) options.stdin_text = csv;
    RunResult result = RunChecked(options);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    auto parts = ValueWrites(*google_);
    std::vector<std::string> bodies;
    for (const auto& part : parts) bodies.push_back(part.body);
    EXPECT_EQ(bodies, want) << (from_stdin ? "standard input" : "file");
  }
}

// The file changes while the first part waits to be sent again: the next part no longer holds
// the records planned, and the upload stops before sending it.
TEST_F(UploadsE2E, FileThatChangesBeforeALaterPartIsSentStopsTheUpload) {
  WriteCsv(Records(12));
  google_->ScriptFaults(Endpoint::kValuesAppend, {fake_google::Fault::Error(429, 1)});
  RunOptions options = OptionsFor(
      {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", kCsv},
      *google_);
  options.env = Env(size_t{100});
  options.env.emplace_back("QUILLMARK_RETRIES", "5");
  options.env.emplace_back("QUILLMARK_TEST_RETRY_SCALE", "1");
  std::thread changer;
  options.on_start = [&](pid_t) {
    changer = std::thread([this] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (google_->RequestsTo(Endpoint::kValuesAppend).empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      WriteCsv(Records(13));
    });
  };
  RunResult result = RunChecked(options);
  changer.join();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.out, HasSubstr(std::string(kCsv) + " changed after it was checked: "))
      << result.out;
  EXPECT_THAT(result.out, HasSubstr("were not sent")) << result.out;
  // The first part went twice (refused, then sent again); nothing after it.
  EXPECT_EQ(google_->RequestsTo(Endpoint::kValuesAppend).size(), 2u);
  EXPECT_TRUE(google_->RequestsTo(Endpoint::kValuesUpdate).empty());
}

}  // namespace
}  // namespace e2e
