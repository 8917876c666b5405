#include "app/csv_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "google/retry.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/text.h"
#include "testing/testing.h"

namespace quillmark::app {
namespace {

using ::testing::StartsWith;

using testing::CapturedStdout;
using testing::FixedClock;
using testing::TempFolder;
using testing::WithoutLogPrefix;
using testing::WorkingFolder;
using testing::WriteText;

// ---- retries of writes ----

// 2023-11-14T22:13:20Z.
constexpr Time kWriteNow{1700000000, 0, 0};

google::OAuthClientConfig WriteTestConfig() {
  google::OAuthClientConfig config;
  config.client_id = "id";
  config.client_secret = "secret";
  config.token_url = "https://oauth.example/token";
  return config;
}

// A ScriptedHttp that raises the interrupt flag as an append goes out, as Ctrl-C pressed while
// it is in flight would, or as a read-back goes out.
class InterruptingHttp : public testing::ScriptedHttp {
 public:
  Result<HttpResponse> Do(HttpRequest request) override {
    if (interrupt_appends && request.url.find(":append") != std::string::npos) {
      RequestInterruptForTesting(SIGINT);
    }
    if (hang_up_on_read_back &&
        request.url.find("valueRenderOption=FORMULA") != std::string::npos) {
      RequestInterruptForTesting(SIGHUP);
    }
    return ScriptedHttp::Do(std::move(request));
  }
  bool interrupt_appends = false;
  // The terminal closes as a read-back goes out.
  bool hang_up_on_read_back = false;
};

// A signed-in client on a scripted service with retries, a fixed clock, and a folder holding
// the CSV file (and the token cache) as the working folder.
struct WriteFixture {
  explicit WriteFixture(std::string_view csv, int retries = 5,
                        google::OAuthToken token = {"tok", "Bearer", "rt", {}})
      : clock(kWriteNow), retrier(google::RetrySettings{retries, 1.0}, clock), work(folder.path()) {
    token.expiry = token.expiry.IsZero() ? AddSeconds(kWriteNow, 3600) : token.expiry;
    SignedIn signed_in;
    signed_in.endpoint = std::make_unique<google::TokenEndpoint>(http, clock);
    auto authorized = std::make_unique<google::AuthorizedHttpClient>(
        http, *signed_in.endpoint, clock, WriteTestConfig(), token);
    signed_in.user_client = authorized.get();
    signed_in.client = std::move(authorized);
    client = std::make_unique<SheetClient>(std::move(signed_in), "https://sheets.example/");
    retrier.uniform = [] { return 0.5; };
    retrier.note = [this](std::string_view line) { notes += line; };
    client->SetRetrier(&retrier);
    WriteText(folder.File("in.csv"), csv);
  }

  // Uploads the file to `range`; returns what the upload printed, its lines without the log
  // prefix, and the result as "ok:COUNT" or "error:KIND".
  std::string Upload(std::string_view range = "Sheet1!A:B", std::string_view option = "RAW") {
    Result<int64_t> got = 0;
    std::string out = CapturedStdout([&] { got = UploadCsv(*client, "s", range, "in.csv", option); });
    ClearInterruptForTesting();
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      lines += (line.size() > 20 && line[4] == '/' ? WithoutLogPrefix(line) : line) + "\n";
    }
    result = got ? "ok:" + std::to_string(*got)
                 : "error:" + std::string(ErrorKindName(got.error().kind));
    return lines;
  }

  // What each request was: "clear", "append RANGE", "update RANGE", "get RANGE", "tabs" or
  // "batchUpdate", the range as sent.
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const auto& r : http.requests) {
      std::string url = r.url.substr(0, r.url.find('?'));
      if (url.ends_with(":batchUpdate")) {
        sent.push_back("batchUpdate");
        continue;
      }
      size_t values = url.find("/values/");
      if (values == std::string::npos) {
        sent.push_back("tabs");
        continue;
      }
      std::string range = url.substr(values + 8);
      for (auto [from, to] : {std::pair{"%21", "!"}, std::pair{"%3A", ":"},
                              std::pair{"%27", "'"}, std::pair{"%20", " "}}) {
        for (size_t at; (at = range.find(from)) != std::string::npos;) range.replace(at, 3, to);
      }
      if (range.ends_with(":clear")) {
        sent.push_back("clear");
      } else if (range.ends_with(":append")) {
        sent.push_back("append " + range.substr(0, range.size() - 7));
      } else if (r.method == "PUT") {
        sent.push_back("update " + range);
      } else {
        sent.push_back("get " + range);
      }
    }
    return sent;
  }

  InterruptingHttp http;
  FixedClock clock;
  google::Retrier retrier;
  TempFolder folder;
  WorkingFolder work;
  std::unique_ptr<SheetClient> client;
  std::string notes;
  std::string result;
};

constexpr std::string_view kCleared = R"({"spreadsheetId":"s"})";
constexpr std::string_view kAppended2 =
    R"({"updates":{"updatedRange":"Sheet1!A1:B2","updatedRows":2}})";
constexpr std::string_view kStandardLines =
    "Clear data in spread sheet:  Sheet1!A:B\n"
    "Values cleared for spread sheet (ID):  s\n"
    "Writing values to spreadsheet:  Sheet1!A:B\n";
constexpr std::string_view kNothingWritten =
    "0 of 2 records were written: the range was cleared and nothing was written; the "
    "spreadsheet's version history (File \u203a Version history) holds the earlier values\n";

// An append whose fate is unknown is read back where its rows must land: rows there count as
// written, an empty place is written again, anything else stops the upload.
TEST(WriteRetries, AnAppendIsWrittenExactlyOnce) {
  struct Case {
    std::string name;
    void (*script)(testing::ScriptedHttp&);
    std::vector<std::string> want_sent;
    std::string want_result;
    std::string want_after;  // printed after the standard lines
    size_t want_sleeps;
    size_t want_notes;
  };
  const Case cases[] = {
      {"no fault",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.AnswerJson(kAppended2);
       },
       {"clear", "append Sheet1!A:B"}, "ok:2", "", 0, 0},
      {"the service's 503 after the write: read back after the wait, found, not sent again",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.Answer(503, R"({"error":{"message":"The service is currently unavailable."}})");
         h.AnswerJson(R"({"values":[["a","b"],["c","d"]]})");
       },
       {"clear", "append Sheet1!A:B", "get Sheet1!A1:B2"}, "ok:2", "", 1, 0},
      {"connection lost: read back until the late write shows",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.FailTransport("Post \"x\": connection reset", ErrorKind::kTransport);
         h.AnswerJson(R"({"range":"Sheet1!A1:B2"})");
         h.AnswerJson(R"({"values":[["a","b"],["c","d"]]})");
       },
       {"clear", "append Sheet1!A:B", "get Sheet1!A1:B2", "get Sheet1!A1:B2"}, "ok:2", "", 1,
       0},
      {"429: sent again without a read-back",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.AnswerRetryAfter(429, "2", R"({"error":{"message":"Quota exceeded"}})");
         h.AnswerJson(kAppended2);
       },
       {"clear", "append Sheet1!A:B", "append Sheet1!A:B"}, "ok:2", "", 1, 1},
      {"never left: sent again without a read-back",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.FailTransport("Post \"x\": connection refused", ErrorKind::kNotSent);
         h.AnswerJson(kAppended2);
       },
       {"clear", "append Sheet1!A:B", "append Sheet1!A:B"}, "ok:2", "", 1, 1},
      {"502: read back, other values there: stop",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.Answer(502, "bad gateway");
         h.AnswerJson(R"({"values":[["x"]]})");
       },
       {"clear", "append Sheet1!A:B", "get Sheet1!A1:B2"}, "error:refused",
       std::string(kNothingWritten) +
           "err writing values:  googleapi: got HTTP response code 502 with body: bad gateway "
           "(Sheet1!A1:B2 holds values other than the records sent, so they were not sent "
           "again)\n",
       0, 0},
      {"400: stop at once, nothing written",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.Answer(400, R"({"error":{"message":"Invalid value"}})");
       },
       {"clear", "append Sheet1!A:B"}, "error:refused",
       std::string(kNothingWritten) + "err writing values:  googleapi: Error 400: Invalid value\n",
       0, 0},
      {"a front end's 500 page, then the read-back fails: the records may still land",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.Answer(500, "oops");
         h.Answer(403, R"({"error":{"message":"denied"}})");
       },
       {"clear", "append Sheet1!A:B", "get Sheet1!A1:B2"}, "error:refused",
       "0 or 2 of 2 records were written before the failure (the last 2 may still land)\n"
       "err writing values:  googleapi: got HTTP response code 500 with body: oops (whether "
       "its records landed is unknown: reading Sheet1!A1:B2 back failed: googleapi: Error "
       "403: denied)\n",
       0, 0},
  };
  for (const Case& c : cases) {
    WriteFixture f("a,b\nc,d\n");
    c.script(f.http);
    std::string out = f.Upload();
    EXPECT_EQ(f.Sent(), c.want_sent) << c.name;
    EXPECT_EQ(f.result, c.want_result) << c.name;
    EXPECT_EQ(out, std::string(kStandardLines) + c.want_after) << c.name;
    EXPECT_EQ(f.clock.sleeps.size(), c.want_sleeps) << c.name << "\n" << f.notes;
    EXPECT_EQ(static_cast<size_t>(std::count(f.notes.begin(), f.notes.end(), '\n')),
              c.want_notes)
        << c.name << "\n" << f.notes;
  }
}

// Read-backs ask for formulas as written: a formula whose result is empty shows as itself.
TEST(WriteRetries, ReadBacksSeeFormulasAsWritten) {
  WriteFixture f("=T(0),b\n");
  f.http.AnswerJson(kCleared);
  f.http.Answer(503, R"({"error":{"message":"busy"}})");
  f.http.AnswerJson(R"j({"values":[["=T(0)","b"]]})j");
  f.Upload("Sheet1!A:B", "USER_ENTERED");
  EXPECT_EQ(f.result, "ok:1");
  ASSERT_EQ(f.http.requests.size(), 3u);
  EXPECT_NE(f.http.requests[2].url.find("valueRenderOption=FORMULA"), std::string::npos);
}

TEST(WriteRetries, RetriesRunOutWithVerifiedCounts) {
  WriteFixture f("a,b\nc,d\n", 2);
  f.http.AnswerJson(kCleared);
  for (int i = 0; i < 3; ++i) f.http.AnswerRetryAfter(429, "1");
  std::string out = f.Upload();
  EXPECT_EQ(f.Sent().size(), 4u);
  EXPECT_EQ(f.result, "error:refused");
  EXPECT_EQ(out, std::string(kStandardLines) + std::string(kNothingWritten) +
                     "err writing values:  googleapi: got HTTP response code 429 with body: {}\n");
  EXPECT_EQ(f.notes,
            "retry 1 of 2 in 1.0 s: Post \"https://sheets.example/v4/spreadsheets/s/values/"
            "Sheet1%21A%3AB:append?alt=json&prettyPrint=false&valueInputOption=RAW\": 429\n"
            "retry 2 of 2 in 1.0 s: Post \"https://sheets.example/v4/spreadsheets/s/values/"
            "Sheet1%21A%3AB:append?alt=json&prettyPrint=false&valueInputOption=RAW\": 429\n");
}

constexpr std::string_view kTabs =
    R"({"sheets":[{"properties":{"sheetId":0,"title":"Sheet1","gridProperties":{"rowCount":1000,"columnCount":26}}},)"
    R"({"properties":{"sheetId":42,"title":"My tab","gridProperties":{"rowCount":4,"columnCount":3}}}]})";

std::string Updated(std::string_view range, int rows) {
  return StrCat(R"({"updatedRange":")", range, R"(","updatedRows":)", rows, "}");
}

// A split upload: the first part is appended to the range, every later one written to exactly
// the cells below the one before, in the columns the first began in, whatever the service's
// table search would find there.
TEST(WriteRetries, LaterPartsGoToExactCells) {
  struct Case {
    std::string name;
    std::string range;
    std::string first_landed;  // the first append's updatedRange
    std::vector<std::string> want_sent;
  };
  const Case cases[] = {
      {"a whole tab", "Sheet1", "Sheet1!A1:B1",
       {"tabs", "update Sheet1!A2:B2", "update Sheet1!A3:B3"}},
      {"beside other data: the service found a table from column A", "Sheet1!C:D",
       "Sheet1!C1:D1", {"tabs", "update Sheet1!C2:D2", "update Sheet1!C3:D3"}},
      {"a range that starts further down", "Sheet1!C5:D", "Sheet1!C5:D5",
       {"tabs", "update Sheet1!C6:D6", "update Sheet1!C7:D7"}},
      {"a named range, on a tab whose name needs quotes and whose grid is too small",
       "Expenses", "'My tab'!B3:C3",
       {"tabs", "batchUpdate", "update 'My tab'!B4:C4", "update 'My tab'!B5:C5"}},
  };
  for (const Case& c : cases) {
    WriteFixture f(",b\n,d\n,f\n");
    f.client->SetRequestBudget(50);
    f.http.AnswerJson(kCleared);
    f.http.AnswerJson(StrCat(R"({"updates":{"updatedRange":")", c.first_landed,
                             R"(","updatedRows":1}})"));
    f.http.AnswerJson(kTabs);
    if (c.want_sent[1] == "batchUpdate") f.http.AnswerJson("{}");
    for (size_t i = 0; i < 2; ++i) f.http.AnswerJson(Updated("x", 1));
    std::string out = f.Upload(c.range);
    EXPECT_EQ(f.result, "ok:3") << c.name;
    std::vector<std::string> want = {"clear", "append " + c.range};
    want.insert(want.end(), c.want_sent.begin(), c.want_sent.end());
    EXPECT_EQ(f.Sent(), want) << c.name;
  }
}

// The grid grows to hold the records before they are written exactly: a tab of 4 rows, 3
// records from row 3.
TEST(WriteRetries, TheGridGrowsFirst) {
  WriteFixture f("a,b\nc,d\ne,f\n");
  f.client->SetRequestBudget(50);
  f.http.AnswerJson(kCleared);
  f.http.AnswerJson(R"({"updates":{"updatedRange":"'My tab'!B3:C3","updatedRows":1}})");
  f.http.AnswerJson(kTabs);
  f.http.AnswerJson("{}");
  f.http.AnswerJson(Updated("'My tab'!B4:C4", 1));
  f.http.AnswerJson(Updated("'My tab'!B5:C5", 1));
  f.Upload("'My tab'!B3:C");
  EXPECT_EQ(f.result, "ok:3");
  ASSERT_EQ(f.http.requests.size(), 6u);
  EXPECT_EQ(f.http.requests[3].body,
            R"({"requests":[{"updateSheetProperties":{"properties":{"sheetId":42,)"
            R"("gridProperties":{"rowCount":5,"columnCount":3}},)"
            R"("fields":"gridProperties.rowCount,gridProperties.columnCount"}}]})");
}

// Appending (QUILLMARK_UPLOAD_APPEND=1): the range's last row is read first, so an append whose
// outcome is unknown can be read back; later parts get rows inserted below the first one.
TEST(WriteRetries, AppendingSplitUpload) {
  WriteFixture f("a,b\nc,d\ne,f\n");
  f.client->SetRequestBudget(50);
  f.http.AnswerJson(R"({"values":[["x","y"],[],["z"]]})");
  f.http.FailTransport("Post \"x\": connection reset", ErrorKind::kTransport);
  f.http.AnswerJson(R"({"values":[["a","b"]]})");
  f.http.AnswerJson(kTabs);
  f.http.AnswerJson("{}");
  f.http.AnswerJson(Updated("Sheet1!A5:B5", 1));
  f.http.AnswerJson(Updated("Sheet1!A6:B6", 1));
  Result<int64_t> got = 0;
  CsvOptions appending;
  appending.append = true;
  std::string out = CapturedStdout(
      [&] { got = UploadCsv(*f.client, "s", "Sheet1!A:B", "in.csv", "RAW", appending); });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(f.Sent(), (std::vector<std::string>{"get Sheet1!A:B", "append Sheet1!A:B",
                                                "get Sheet1!4:4", "tabs", "batchUpdate",
                                                "update Sheet1!A5:B5", "update Sheet1!A6:B6"}));
  EXPECT_NE(f.http.requests[4].body.find(R"("insertDimension":{"range":{"sheetId":0,)"
                                         R"("dimension":"ROWS","startIndex":4,"endIndex":6})"),
            std::string::npos)
      << f.http.requests[4].body;
}

TEST(WriteRetries, SplitUploadStopsWithTheCountOfWhatLanded) {
  struct Case {
    std::string name;
    std::string answer;  // of the second part's update, twice
    std::string want_line;
  };
  const Case cases[] = {
      {"the service's own 503: it may be there or not", R"({"error":{"message":"busy"}})",
       "1 or 2 of 3 records were written before the failure (whether the last 1 landed could "
       "not be checked); the rest are missing\n"},
      {"a front end's 503: it may still land", "busy",
       "1 or 2 of 3 records were written before the failure (the last 1 may still land); the "
       "rest are missing\n"},
  };
  for (const Case& c : cases) {
    WriteFixture f("a,b\nc,d\ne,f\n", 1);
    f.client->SetRequestBudget(50);
    f.http.AnswerJson(kCleared);
    f.http.AnswerJson(R"({"updates":{"updatedRange":"Sheet1!A1:B1","updatedRows":1}})");
    f.http.AnswerJson(kTabs);
    f.http.Answer(503, c.answer);
    f.http.Answer(503, c.answer);
    std::string out = f.Upload();
    EXPECT_EQ(f.result, "error:refused") << c.name;
    EXPECT_THAT(out, StartsWith(std::string(kStandardLines) + c.want_line)) << c.name << out;
  }
}

// Without retries nothing is read back and the counts are those sent, as before.
TEST(WriteRetries, NoRetriesSendsEachRequestOnce) {
  WriteFixture f("a,b\nc,d\n", 0);
  f.http.AnswerJson(kCleared);
  f.http.Answer(503, "busy");
  std::string out = f.Upload();
  EXPECT_EQ(f.Sent(), (std::vector<std::string>{"clear", "append Sheet1!A:B"}));
  EXPECT_EQ(out, std::string(kStandardLines) +
                     "err writing values:  googleapi: got HTTP response code 503 with body: busy\n");
  EXPECT_TRUE(f.clock.sleeps.empty());
}

// No more than 60 writes in any minute: the 61st waits for the window to pass.
TEST(WriteRetries, WritesArePacedToTheQuota) {
  std::string csv;
  for (int i = 0; i < 61; ++i) csv += "r" + std::to_string(i) + "\n";
  WriteFixture f(csv);
  f.client->SetRequestBudget(46);
  f.http.AnswerJson(kCleared);
  f.http.AnswerJson(R"({"updates":{"updatedRange":"Sheet1!A1:A1","updatedRows":1}})");
  f.http.AnswerJson(kTabs);
  for (int i = 2; i <= 61; ++i) {
    f.http.AnswerJson(Updated("Sheet1!A" + std::to_string(i), 1));
  }
  f.Upload("Sheet1!A:A");
  EXPECT_EQ(f.result, "ok:61");
  EXPECT_EQ(f.http.requests.size(), 63u);
  // The clear, the append and 58 exact writes go at once; the 59th waits for the clear's
  // minute to pass.
  std::vector<int64_t> slept;
  for (auto d : f.clock.sleeps) slept.push_back(d.count());
  EXPECT_EQ(slept, (std::vector<int64_t>{60001}));
}

// A token that cannot be renewed must last five minutes and the body's time at 1 MB/s.
TEST(WriteRetries, AnUnrenewableTokenMustOutlastTheUpload) {
  struct Case {
    std::string name;
    size_t rows;         // of 1,000 bytes each
    int64_t expires_in;  // seconds
    bool refused;
  };
  const Case cases[] = {
      {"small file, 301 s left", 1, 301, false},
      {"small file, 300 s left", 1, 300, false},
      {"small file, 299 s left", 1, 299, true},
      {"3 MB, 302 s left", 3000, 302, true},
      {"3 MB, 303 s left", 3000, 303, false},
  };
  for (const Case& c : cases) {
    std::string csv;
    for (size_t i = 0; i < c.rows; ++i) csv += std::string(999, 'x') + "\n";
    WriteFixture f(csv, 0, {"tok", "Bearer", "", AddSeconds(kWriteNow, c.expires_in)});
    WriteText(f.folder.File("quillmark-token.json"), "{}");
    // One request, whatever its size.
    f.client->SetRequestBudget(google::kServiceRequestLimit);
    if (!c.refused) {
      f.http.AnswerJson(kCleared);
      f.http.AnswerJson("{}");
    }
    std::string out = f.Upload("Sheet1!A:A");
    EXPECT_EQ(f.result, c.refused ? "error:expired" : "ok:0") << c.name;
    EXPECT_EQ(f.http.requests.empty(), c.refused) << c.name;
    EXPECT_EQ(std::filesystem::exists(f.folder.File("quillmark-token.json")), !c.refused)
        << c.name;
    if (c.refused) {
      EXPECT_THAT(out, StartsWith("Unable to upload csv file: the saved sign-in cannot be "
                                  "renewed and runs out within "))
          << c.name;
    }
  }
}

// Ctrl-C while an append is on its way: the request is abandoned, its part read back once and
// counted, and the upload ends there with the count said; records that may still land are not
// called missing.
TEST(WriteRetries, AnInterruptEndsTheUploadWithCounts) {
  struct Case {
    std::string name;
    std::string read_back;
    std::string want;
  };
  const Case cases[] = {
      {"found", R"({"values":[["a","b"]]})",
       "1 of 2 records were written before the interruption; the rest are missing\n"},
      {"not there yet", R"({"range":"Sheet1!A1:B1"})",
       "0 or 1 of 2 records were written before the interruption (the last 1 may still land); "
       "the rest are missing\n"},
  };
  for (const Case& c : cases) {
    WriteFixture f("a,b\nc,d\n");
    f.client->SetRequestBudget(50);
    f.http.interrupt_appends = true;
    f.http.AnswerJson(kCleared);
    f.http.FailTransport("Post \"x\": interrupted", ErrorKind::kInterrupted);
    f.http.AnswerJson(c.read_back);
    std::string out = f.Upload();
    EXPECT_EQ(f.result, "error:interrupted") << c.name;
    EXPECT_EQ(f.Sent(), (std::vector<std::string>{"clear", "append Sheet1!A:B",
                                                  "get Sheet1!A1:B1"}))
        << c.name;
    EXPECT_EQ(out, std::string(kStandardLines) + c.want) << c.name;
  }
}

// A signal that comes in while the last part is read back ends the run as it asked, with the
// count said, even though every record is in.
TEST(WriteRetries, AnInterruptDuringTheLastReadBack) {
  WriteFixture f("a,b\nc,d\n");
  f.http.AnswerJson(kCleared);
  f.http.Answer(503, R"({"error":{"message":"busy"}})");
  f.http.AnswerJson(R"({"values":[["a","b"],["c","d"]]})");
  f.http.hang_up_on_read_back = true;
  std::string out = f.Upload();
  EXPECT_EQ(f.result, "error:interrupted");
  EXPECT_EQ(out, std::string(kStandardLines) +
                     "2 of 2 records were written before the interruption\n");
}

}  // namespace
}  // namespace quillmark::app
