#include "app/sheet_client.h"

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

TEST(SplitWrites, RangeOfLastRow) {
  struct Case {
    std::string_view updated, want;
  };
  constexpr Case kCases[] = {
      {"Sheet1!A1:C500", "Sheet1!A500:C500"},
      {"'My tab'!B3:D9", "'My tab'!B9:D9"},
      {"'a!b'!AA10:AB12", "'a!b'!AA12:AB12"},
      {"Sheet1!B7", "Sheet1!B7:B7"},
      {"", ""},
      {"Sheet1!A:C", ""},
      {"Sheet1!1:5", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(RangeOfLastRow(c.updated), c.want) << c.updated;
}

TEST(SplitWrites, LandingRange) {
  struct Case {
    std::string_view range;
    int64_t first_row;
    size_t rows, columns;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"Sheet1!A:C", 1, 2, 3, "Sheet1!A1:C2"},
      {"Sheet1!B2:D", 2, 1, 3, "Sheet1!B2:D2"},
      {"Sheet1!A500:C500", 501, 10, 3, "Sheet1!A501:C510"},
      {"'My tab'!Z1:AB9", 4, 1, 4, "'My tab'!Z4:AC4"},
      {"Sheet1", 1, 3, 2, "Sheet1!A1:B3"},
      {"Data", 1, 1, 1, "Data!A1:A1"},
      {"A:B", 1, 2, 2, "A1:B2"},
      {"b7", 7, 1, 1, "B7:B7"},
      {"Sheet1!A:C", 1, 0, 0, "Sheet1!A1:A1"},
      {"Sheet1!A:C", 0, 2, 3, ""},
      {"", 1, 2, 3, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LandingRange(c.range, c.first_row, c.rows, c.columns), c.want) << c.range;
  }
  EXPECT_EQ(FirstRowOf("Sheet1!B2:D"), 2);
  EXPECT_EQ(FirstRowOf("Sheet1!A:C"), 1);
  EXPECT_EQ(FirstRowOf("Sheet1"), 1);
  EXPECT_EQ(RowAfter("Sheet1!A1:C500"), 501);
  EXPECT_EQ(RowAfter("Sheet1!A:C"), 0);
}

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
// it is in flight would.
class InterruptingHttp : public testing::ScriptedHttp {
 public:
  Result<HttpResponse> Do(HttpRequest request) override {
    if (interrupt_appends && request.url.find(":append") != std::string::npos) {
      RequestInterruptForTesting(SIGINT);
    }
    return ScriptedHttp::Do(std::move(request));
  }
  bool interrupt_appends = false;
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
  std::string Upload(std::string_view range = "Sheet1!A:B") {
    Result<int64_t> got = 0;
    std::string out = CapturedStdout([&] { got = client->UploadCsv("s", range, "in.csv", "RAW"); });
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

  // What each request was: "clear", "append RANGE" or "get RANGE", the range as sent.
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const auto& r : http.requests) {
      std::string url = r.url.substr(0, r.url.find('?'));
      std::string range = url.substr(url.find("/values/") + 8);
      for (auto [from, to] : {std::pair{"%21", "!"}, std::pair{"%3A", ":"}}) {
        for (size_t at; (at = range.find(from)) != std::string::npos;) range.replace(at, 3, to);
      }
      if (range.ends_with(":clear")) {
        sent.push_back("clear");
      } else if (range.ends_with(":append")) {
        sent.push_back("append " + range.substr(0, range.size() - 7));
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
  };
  const Case cases[] = {
      {"no fault",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.AnswerJson(kAppended2);
       },
       {"clear", "append Sheet1!A:B"}, "ok:2", "", 0},
      {"503 after the write: read back, found, not sent again",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.Answer(503, R"({"error":{"message":"The service is currently unavailable."}})");
         h.AnswerJson(R"({"values":[["a","b"],["c","d"]]})");
       },
       {"clear", "append Sheet1!A:B", "get Sheet1!A1:B2"}, "ok:2", "", 0},
      {"connection lost: read back, empty, sent again",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.FailTransport("Post \"x\": connection reset", ErrorKind::kTransport);
         h.AnswerJson(R"({"range":"Sheet1!A1:B2"})");
         h.AnswerJson(kAppended2);
       },
       {"clear", "append Sheet1!A:B", "get Sheet1!A1:B2", "append Sheet1!A:B"}, "ok:2", "",
       1},
      {"429: sent again without a read-back",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.AnswerRetryAfter(429, "2", R"({"error":{"message":"Quota exceeded"}})");
         h.AnswerJson(kAppended2);
       },
       {"clear", "append Sheet1!A:B", "append Sheet1!A:B"}, "ok:2", "", 1},
      {"never left: sent again without a read-back",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.FailTransport("Post \"x\": connection refused", ErrorKind::kNotSent);
         h.AnswerJson(kAppended2);
       },
       {"clear", "append Sheet1!A:B", "append Sheet1!A:B"}, "ok:2", "", 1},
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
       0},
      {"400: stop at once, nothing written",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.Answer(400, R"({"error":{"message":"Invalid value"}})");
       },
       {"clear", "append Sheet1!A:B"}, "error:refused",
       std::string(kNothingWritten) + "err writing values:  googleapi: Error 400: Invalid value\n",
       0},
      {"the read-back fails: stop, saying both counts",
       [](testing::ScriptedHttp& h) {
         h.AnswerJson(kCleared);
         h.Answer(500, "oops");
         h.Answer(403, R"({"error":{"message":"denied"}})");
       },
       {"clear", "append Sheet1!A:B", "get Sheet1!A1:B2"}, "error:refused",
       "0 or 2 of 2 records were written before the failure (whether the last 2 landed could "
       "not be checked); the rest are missing\n"
       "err writing values:  googleapi: got HTTP response code 500 with body: oops (whether "
           "its records landed is unknown: reading Sheet1!A1:B2 back failed: googleapi: Error "
           "403: denied)\n",
       0},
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
              c.want_sleeps)
        << c.name << "\n" << f.notes;
  }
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

// A split upload: each part lands right below the one before, also when its answer was lost.
TEST(WriteRetries, SplitUploadChecksWhereEachPartMustLand) {
  WriteFixture f("a,b\nc,d\ne,f\n");
  f.client->SetRequestBudget(50);
  f.http.AnswerJson(kCleared);
  f.http.AnswerJson(R"({"updates":{"updatedRange":"Sheet1!A1:B1","updatedRows":1}})");
  f.http.Answer(502, "bad gateway");
  f.http.AnswerJson(R"({"values":[["c","d"]]})");
  f.http.FailTransport("Post \"x\": connection reset", ErrorKind::kTransport);
  f.http.AnswerJson(R"({})");
  f.http.AnswerJson(R"({"updates":{"updatedRange":"Sheet1!A3:B3","updatedRows":1}})");
  std::string out = f.Upload();
  EXPECT_EQ(f.result, "ok:3");
  EXPECT_EQ(f.Sent(), (std::vector<std::string>{
                          "clear", "append Sheet1!A:B", "append Sheet1!A1:B1",
                          "get Sheet1!A2:B2", "append Sheet1!A2:B2", "get Sheet1!A3:B3",
                          "append Sheet1!A2:B2"}));
  EXPECT_EQ(out, kStandardLines);
}

TEST(WriteRetries, SplitUploadStopsWithTheCountOfWhatLanded) {
  WriteFixture f("a,b\nc,d\ne,f\n", 1);
  f.client->SetRequestBudget(50);
  f.http.AnswerJson(kCleared);
  f.http.AnswerJson(R"({"updates":{"updatedRange":"Sheet1!A1:B1","updatedRows":1}})");
  f.http.Answer(503, "busy");
  f.http.AnswerJson(R"({"values":[["c","d"]]})");
  f.http.Answer(503, "busy");
  f.http.AnswerJson(R"({})");
  f.http.Answer(503, "busy");
  f.http.AnswerJson(R"({})");
  std::string out = f.Upload();
  EXPECT_EQ(f.result, "error:refused");
  EXPECT_EQ(out, std::string(kStandardLines) +
                     "2 of 3 records were written before the failure; the rest are missing\n"
                     "err writing values:  googleapi: got HTTP response code 503 with body: busy\n");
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
  for (int i = 1; i <= 61; ++i) {
    f.http.AnswerJson(R"({"updates":{"updatedRange":"Sheet1!A)" + std::to_string(i) + ":A" +
                      std::to_string(i) + R"(","updatedRows":1}})");
  }
  f.Upload("Sheet1!A:A");
  EXPECT_EQ(f.result, "ok:61");
  EXPECT_EQ(f.http.requests.size(), 62u);
  // The clear and 59 appends go at once; the 60th append waits for the clear's minute to pass.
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

// Ctrl-C while an append is on its way: the request is abandoned, its part read back and
// counted, and the upload ends there with the verified count.
TEST(WriteRetries, AnInterruptEndsTheUploadWithVerifiedCounts) {
  WriteFixture f("a,b\nc,d\n");
  f.client->SetRequestBudget(50);
  f.http.interrupt_appends = true;
  f.http.AnswerJson(kCleared);
  f.http.FailTransport("Post \"x\": interrupted", ErrorKind::kInterrupted);
  f.http.AnswerJson(R"({"values":[["a","b"]]})");
  std::string out = f.Upload();
  EXPECT_EQ(f.result, "error:interrupted");
  EXPECT_EQ(f.Sent(), (std::vector<std::string>{"clear", "append Sheet1!A:B",
                                                "get Sheet1!A1:B1"}));
  EXPECT_EQ(out, std::string(kStandardLines) +
                     "1 of 2 records were written before the interruption; the rest are "
                     "missing\n");
}

}  // namespace
}  // namespace quillmark::app
