/*
 * Checks, with tables of cases, how a write is judged to have landed and when a failed one is sent
 * again. The first two tests call the pure functions CheckLanding and MayStillLand directly. The
 * others queue scripted answers, run one PartWriter method on a fresh fixture, and compare the
 * outcome with what was asked of the service. The requests recorded show whether a write was read
 * back or sent twice, and the clock's slept total shows how long the writer waited. Answers must
 * be scripted in the order the writer will ask for them, read-backs included.
 */
#include "google/part_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interrupt.h"
#include "testing/testing.h"

namespace quillmark::google {
namespace {

using testing::FixedClock;
using testing::PackedRows;
using testing::ScriptedHttp;

// 2023-11-14T22:13:20Z.
constexpr Time kNow{1700000000, 0, 0};

// The tables follow the order of the checks in CheckLanding: no value at all is decided first,
// then a surplus of rows, and only then cell by cell. That is why two rows of empty cells found
// for one row sent still count as empty, while two rows with values do not.
TEST(PartWriter, CheckLanding) {
  struct Case {
    std::string name;
    ValueGrid sent, found;
    // With false only the pattern of empty and filled cells counts, so "0012" found as "12" has
    // landed; with true the same pair is something else.
    bool compare_texts;
    Landing want;
  };
  // A found row or cell that is absent reads as empty: {{"a"}, {""}} matches {{"a"}} because row 1
  // has no found cells and its one sent cell is empty too. The lone byte E9 is not valid UTF-8, so
  // its text is not compared even with compare_texts, only that both cells are filled.
  const Case cases[] = {
      {"nothing there", {{"a", "b"}, {"c", "d"}}, {}, true, Landing::kEmpty},
      {"only empty cells there", {{"a", "b"}}, {{"", ""}, {}}, true, Landing::kEmpty},
      {"every cell as sent", {{"a", "b"}, {"c", "d"}}, {{"a", "b"}, {"c", "d"}}, true,
       Landing::kLanded},
      {"a text changed, compared", {{"0012", "b"}}, {{"12", "b"}}, true, Landing::kOther},
      {"a text changed as typed values are", {{"0012", "b"}}, {{"12", "b"}}, false,
       Landing::kLanded},
      {"a formula that shows empty, as written", {{"=T(0)", "x"}}, {{"=T(0)", "x"}}, true,
       Landing::kLanded},
      {"a cell sent empty holds a value", {{"a", ""}}, {{"a", "z"}}, false, Landing::kOther},
      {"a cell sent with a value is empty", {{"a", "b"}, {"c", "d"}}, {{"a", "b"}, {"c"}}, false,
       Landing::kOther},
      {"a row sent empty holds a value", {{"a"}, {""}, {"c"}}, {{"a"}, {"x"}, {"c"}}, false,
       Landing::kOther},
      {"empty rows at the end are left out of the answer", {{"a"}, {""}}, {{"a"}}, true,
       Landing::kLanded},
      {"bytes that are not UTF-8 arrive replaced", {{"caf\xe9"}}, {{"caf\xef\xbf\xbd"}}, true,
       Landing::kLanded},
      {"more rows there than sent", {{"a"}}, {{"a"}, {"b"}}, true, Landing::kOther},
  };
  for (const Case& c : cases) {
    GridRows rows(c.sent);
    EXPECT_EQ(CheckLanding(c.found, rows, c.compare_texts), c.want) << c.name;
  }
  // Whole rows read back, the records from the third column.
  struct Wide {
    std::string name;
    ValueGrid found;
    Landing want;
  };
  // With a first column of 2, found columns 0 and 1 are held against empty text and column 2
  // against "a". A lone "note" is therefore a foreign value and not an empty place, and {"", "a",
  // "b"} already fails at column 1.
  const Wide wide[] = {
      {"the records, nothing beside", {{"", "", "a", "b"}}, Landing::kLanded},
      {"nothing at all", {{}}, Landing::kEmpty},
      {"only something beside", {{"note"}}, Landing::kOther},
      {"the records beside something", {{"note", "", "a", "b"}}, Landing::kOther},
      {"the records one column off", {{"", "a", "b"}}, Landing::kOther},
  };
  const ValueGrid sent = {{"a", "b"}};
  GridRows rows(sent);
  for (const Wide& c : wide) EXPECT_EQ(CheckLanding(c.found, rows, true, 2), c.want) << c.name;
}

// What matters is who answered. The service's own error means its work on the request has ended,
// whereas a gateway's page or a lost connection says nothing about it.
TEST(PartWriter, MayStillLand) {
  auto answer = [](int status, std::string body) -> Result<HttpResponse> {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
  };
  // The same body is used with 503 and with 502 and gives opposite results: 502 and 504 are
  // decided by the status before the body is looked at, and only other 5xx answers depend on it.
  constexpr std::string_view kServiceError =
      R"({"error":{"code":503,"message":"The service is currently unavailable.","status":"UNAVAILABLE"}})";
  struct Case {
    std::string name;
    Result<HttpResponse> outcome;
    bool want;
  };
  const Case cases[] = {
      {"connection lost on the way", Fail(ErrorKind::kTransport, "reset"), true},
      {"abandoned on an interrupt", Fail(ErrorKind::kInterrupted, "interrupted"), true},
      {"never left", Fail(ErrorKind::kNotSent, "refused"), false},
      {"the service's own 503", answer(503, std::string(kServiceError)), false},
      {"the service's own 500", answer(500, R"({"error":{"code":500}})"), false},
      {"a 503 page from a front end", answer(503, "<html>Error 503</html>"), true},
      {"a gateway's 502, even in JSON", answer(502, std::string(kServiceError)), true},
      {"a gateway's 504", answer(504, ""), true},
      {"quota", answer(429, R"({"error":{"code":429}})"), false},
      {"refused", answer(400, R"({"error":{"code":400}})"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(MayStillLand(c.outcome), c.want) << c.name;
}

// One scripted answer: "ok:JSON", "503" (the service's own error), "502 page", "lost" (the
// connection went with the request on its way), "not sent", "interrupted", "429", "400",
// "403", "empty" (a values answer without values), "found" (the two rows sent), "other".
void Script(ScriptedHttp& http, const std::vector<std::string>& answers) {
  // The names are shared by all the tests below, so changing what one of them answers changes the
  // expectations of several tables.
  for (const std::string& a : answers) {
    if (a.starts_with("ok:")) {
      http.AnswerJson(a.substr(3));
    } else if (a == "503") {
      http.Answer(503, R"({"error":{"code":503,"message":"busy","status":"UNAVAILABLE"}})");
    } else if (a == "502 page") {
      http.Answer(502, "<html><title>Error 502 (Server Error)!!1</title></html>", "text/html");
    } else if (a == "lost") {
      http.FailTransport("Post \"x\": connection reset", ErrorKind::kTransport);
    } else if (a == "not sent") {
      http.FailTransport("Post \"x\": connection refused", ErrorKind::kNotSent);
    } else if (a == "interrupted") {
      http.FailTransport("Post \"x\": interrupted", ErrorKind::kInterrupted);
    } else if (a == "429" || a == "400" || a == "403") {
      // The body carries no code, so the number in expected messages such as "Error 400: no" comes
      // from the status.
      http.Answer(std::stoi(a), R"({"error":{"message":"no"}})");
    } else if (a == "empty") {
      http.AnswerJson(R"({"range":"Sheet1!A1:B2"})");
    } else if (a == "found") {
      // Must stay equal to kTwoRows, cell for cell, as the fixture's RAW option makes the
      // read-back compare texts.
      http.AnswerJson(R"({"values":[["a","b"],["c","d"]]})");
    } else if (a == "other") {
      http.AnswerJson(R"({"values":[["x"]]})");
    } else {
      // A misspelt name fails the test by itself; otherwise the script would just be one answer
      // short and the failure would show up somewhere else.
      ADD_FAILURE() << "unknown answer " << a;
    }
  }
}

// What each request was: "append", "update BLOCK", "get BLOCK" (with "formula" when it asked
// for formulas), "tabs" or "batchUpdate".
std::vector<std::string> Kinds(const ScriptedHttp& http) {
  std::vector<std::string> kinds;
  for (const auto& r : http.requests) {
    std::string url = r.url;
    size_t values = url.find("/values/");
    // The 8 is the length of "/values/". For a URL without a query the length wraps to a huge
    // number, which substr cuts off at the end of the string.
    std::string block =
        values == std::string::npos ? "" : url.substr(values + 8, url.find('?') - values - 8);
    // Only the two escapes that occur in these ranges are undone, so Sheet1%21A1%3AB2 becomes
    // Sheet1!A1:B2. Each pass removes one escape and cannot create another, so the loops end.
    for (size_t at; (at = block.find("%21")) != std::string::npos;) block.replace(at, 3, "!");
    for (size_t at; (at = block.find("%3A")) != std::string::npos;) block.replace(at, 3, ":");
    // The order of the tests matters: an append also has a values path and would end up as a
    // "get", and a batchUpdate has none and would end up as "tabs". Whatever else has a values
    // path is taken for a get, without a look at its method.
    if (url.find(":append") != std::string::npos) {
      kinds.push_back("append");
    } else if (url.find(":batchUpdate") != std::string::npos) {
      kinds.push_back("batchUpdate");
    } else if (r.method == "PUT") {
      kinds.push_back("update " + block);
    } else if (values == std::string::npos) {
      kinds.push_back("tabs");
    } else {
      bool formula = url.find("valueRenderOption=FORMULA") != std::string::npos;
      kinds.push_back("get " + block + (formula ? " formula" : ""));
    }
  }
  return kinds;
}

// Holds a PartWriter and everything it points to. The members are built in the order declared and
// destroyed in reverse, so the writer, which keeps a reference to `sheets` and a pointer to
// `retrier`, must stay below both. The note callback captures `this`, so a fixture must not be
// copied or moved.
struct WriterFixture {
  explicit WriterFixture(int retries, std::string option = "RAW")
      : clock(kNow), retrier(RetrySettings{retries, 1.0}, clock), sheets(http, "https://s/") {
    // A fixed draw in place of a random one makes the retry waits exact, so the tests can compare
    // milliseconds.
    retrier.uniform = [] { return 0.5; };
    // The retry lines are gathered in one string; the append test counts its line ends to learn
    // how many retries were announced.
    retrier.note = [this](std::string_view line) { notes += line; };
    sheets.SetRetrier(&retrier);
    // Negative `retries` give the writer no retrier at all: one try and no read-back. Zero keeps
    // the retrier, so a failed try is still read back. Without a pacer Pace() returns at once, so
    // the slept time holds only retry and settling waits.
    writer = std::make_unique<PartWriter>(sheets, "s", option, retries >= 0 ? &retrier : nullptr,
                                          nullptr, nullptr);
  }
  // The outcome as "ok:ROWS RANGE" or "error:KIND unsettled=N[ still]: MESSAGE".
  static std::string Show(const Result<PartWritten, PartFailure>& got) {
    // A write confirmed by a read-back has no range, so it shows as "ok:2 " with a trailing space,
    // which the expectations use to tell it from one the service answered.
    if (got) return "ok:" + std::to_string(got->updated_rows) + " " + got->updated_range;
    return "error:" + std::string(ErrorKindName(got.error().error.kind)) +
           " unsettled=" + std::to_string(got.error().unsettled_rows) +
           (got.error().may_still_land ? " still" : "") + ": " + got.error().error.message;
  }

  ScriptedHttp http;
  FixedClock clock;
  Retrier retrier;
  SheetsService sheets;
  std::unique_ptr<PartWriter> writer;
  std::string notes;
};

const ValueGrid kTwoRows = {{"a", "b"}, {"c", "d"}};
constexpr std::string_view kAppended =
    R"(ok:{"updates":{"updatedRange":"Sheet1!A1:B2","updatedRows":2}})";

// An append whose outcome is unknown is read back where its rows must land, with formulas as
// written; while the service may still carry it out, it is read back until the service's 180
// seconds have passed, and sent again only when its place is still empty then.
TEST(PartWriter, AnAppendLandsExactlyOnce) {
  // Ten read-backs fill the 180 seconds: after the first come waits of 2, 4, 8, 16 and then 32
  // seconds four times, 158 in all, and a last wait cut to the 22 left. The tenth still finds
  // nothing with no time left, and only then may the append go out again.
  std::vector<std::string> ten_empty(10, "empty");
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::vector<std::string> want_kinds;  // "get" stands for "get Sheet1!A1:B2 formula"
    std::string want;
    // Retry waits and settling waits together. Found on the fourth read-back means 2 + 4 + 8
    // seconds, 14000.
    int64_t want_ms_slept;
    size_t want_retry_lines;
  };
  // Takes `a` by value and returns it with `b` added, so the long scripts can be put together
  // inside the table.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // After the service's own 503 the usual wait comes before the read-back, and an empty place is
  // then written without a second wait, hence 500 and not more. A 429 or a request that never left
  // skips the read-back but waits the same 500. When the read-back itself fails, both rows are
  // reported as unsettled, without "still", because the service had finished with the request.
  const Case cases[] = {
      // The wait before a retry is half its ceiling here: 0.5 s before the first.
      {"answered", {std::string(kAppended)}, {"append"}, "ok:2 Sheet1!A1:B2", 0, 0},
      {"the service's 503 after the write: one read-back after the wait finds it",
       {"503", "found"}, {"append", "get"}, "ok:2 ", 500, 0},
      {"the service's 503: the place is empty, sent again at once",
       {"503", "empty", std::string(kAppended)}, {"append", "get", "append"},
       "ok:2 Sheet1!A1:B2", 500, 1},
      {"connection lost: found on the fourth read-back, 14 s later",
       {"lost", "empty", "empty", "empty", "found"}, {"append", "get", "get", "get", "get"},
       "ok:2 ", 14000, 0},
      {"connection lost: still empty after 180 s, sent again",
       with(with({"lost"}, ten_empty), {std::string(kAppended)}),
       with(with({"append"}, std::vector<std::string>(10, "get")), {"append"}),
       "ok:2 Sheet1!A1:B2", 180000, 1},
      {"a gateway's 502 page: found a moment later", {"502 page", "empty", "found"},
       {"append", "get", "get"}, "ok:2 ", 2000, 0},
      {"429: sent again without a read-back", {"429", std::string(kAppended)},
       {"append", "append"}, "ok:2 Sheet1!A1:B2", 500, 1},
      {"never left: sent again without a read-back", {"not sent", std::string(kAppended)},
       {"append", "append"}, "ok:2 Sheet1!A1:B2", 500, 1},
      {"refused: stops at once, nothing written", {"400"}, {"append"},
       "error:refused unsettled=0: googleapi: Error 400: no", 0, 0},
      {"other values where the rows belong: stops, not sent again", {"503", "other"},
       {"append", "get"},
       "error:refused unsettled=0: googleapi: Error 503: busy (Sheet1!A1:B2 holds values other "
       "than the records sent, so they were not sent again)",
       500, 0},
      {"the read-back fails: both counts are possible",
       {"503", "403"}, {"append", "get"},
       "error:refused unsettled=2: googleapi: Error 503: busy (whether its records landed is "
       "unknown: reading Sheet1!A1:B2 back failed: googleapi: Error 403: no)",
       500, 0},
  };
  for (const Case& c : cases) {
    WriterFixture f(5);
    Script(f.http, c.script);
    PackedRows rows(kTwoRows);
    // The append targets the open range A:B, which does not say where the rows go; the read-back
    // uses the exact block A1:B2.
    auto got = f.writer->Append("Sheet1!A:B", "Sheet1!A1:B2", rows, AppendBodySize(rows));
    std::vector<std::string> want_kinds;
    for (const auto& k : c.want_kinds) {
      want_kinds.push_back(k == "get" ? "get Sheet1!A1:B2 formula" : k);
    }
    EXPECT_EQ(Kinds(f.http), want_kinds) << c.name;
    EXPECT_EQ(WriterFixture::Show(got), c.want) << c.name;
    EXPECT_EQ(f.clock.slept.count(), c.want_ms_slept) << c.name;
    EXPECT_EQ(static_cast<size_t>(std::count(f.notes.begin(), f.notes.end(), '\n')),
              c.want_retry_lines)
        << c.name << "\n"
        << f.notes;
  }
}

TEST(PartWriter, AnAppendThatCannotBeSettled) {
  struct Case {
    std::string name;
    // -1 means no retrier, 0 means a retrier that allows no second try; the two differ in whether
    // the failed try is read back.
    int retries;
    std::string landing;
    std::vector<std::string> script;
    bool interrupt;
    std::string want;
  };
  // With 0 retries the 503 is read back without a wait, since no resend could follow, and the
  // empty place brings the unsettled count down to 0. With no landing block both rows stay
  // unsettled. After an interrupt an empty place proves nothing, as the request may still be
  // carried out, but rows that are found count as written despite the signal.
  const Case cases[] = {
      {"no retries: one try, nothing read back", -1, "Sheet1!A1:B2", {"503"}, false,
       "error:refused unsettled=0: googleapi: Error 503: busy"},
      {"retries run out on 429s", 1, "Sheet1!A1:B2", {"429", "429"}, false,
       "error:refused unsettled=0: googleapi: Error 429: no"},
      {"the last try's 503 is read back though no retry is left", 0, "Sheet1!A1:B2",
       {"503", "empty"}, false, "error:refused unsettled=0: googleapi: Error 503: busy"},
      {"no place known: not checked, not sent again", 5, "", {"lost"}, false,
       "error:transport unsettled=2 still: Post \"x\": connection reset (whether its records "
       "landed cannot be checked: the range \"Sheet1!A:B\" does not show where they go)"},
      {"interrupted on its way: one read-back, empty, may still land", 5, "Sheet1!A1:B2",
       {"interrupted", "empty"}, true, "error:interrupted unsettled=2 still: interrupted"},
      {"interrupted on its way: one read-back finds it", 5, "Sheet1!A1:B2",
       {"interrupted", "found"}, true, "ok:2 "},
  };
  for (const Case& c : cases) {
    WriterFixture f(c.retries);
    Script(f.http, c.script);
    // The flag is up before the append starts, so Settle reads back once and does not sleep, which
    // is why one scripted read-back is enough.
    if (c.interrupt) RequestInterruptForTesting(SIGINT);
    PackedRows rows(kTwoRows);
    auto got = f.writer->Append("Sheet1!A:B", c.landing, rows, AppendBodySize(rows));
    // The flag outlives the fixture; left set, it would turn the failures of later cases and tests
    // into interrupts.
    ClearInterruptForTesting();
    EXPECT_EQ(WriterFixture::Show(got), c.want) << c.name;
  }
}

// An exact write lands in the same cells however often it is sent: it is retried after every
// failure that may pass, and never read back.
TEST(PartWriter, AnUpdateIsSimplyRetried) {
  constexpr std::string_view kUpdated = R"(ok:{"updatedRange":"Sheet1!C5:D6","updatedRows":2})";
  struct Case {
    std::string name;
    int retries;
    std::vector<std::string> script;
    size_t want_requests;
    std::string want;
  };
  // One retry makes two requests, and the failure reported is that of the last one: a 503 followed
  // by a lost connection ends as a transport error whose rows may still land, while two 503s leave
  // the rows unsettled but with nothing to come.
  const Case cases[] = {
      {"answered", 5, {std::string(kUpdated)}, 1, "ok:2 Sheet1!C5:D6"},
      {"after a 503 and a lost connection", 5, {"503", "lost", std::string(kUpdated)}, 3,
       "ok:2 Sheet1!C5:D6"},
      {"retries run out after a 503: it may be there or not", 1, {"503", "503"}, 2,
       "error:refused unsettled=2: googleapi: Error 503: busy"},
      {"retries run out after a lost connection: it may still land", 1, {"503", "lost"}, 2,
       "error:transport unsettled=2 still: Post \"x\": connection reset"},
      {"retries run out on 429s: surely not there", 1, {"429", "429"}, 2,
       "error:refused unsettled=0: googleapi: Error 429: no"},
      {"refused", 5, {"400"}, 1, "error:refused unsettled=0: googleapi: Error 400: no"},
  };
  for (const Case& c : cases) {
    WriterFixture f(c.retries);
    Script(f.http, c.script);
    PackedRows rows(kTwoRows);
    auto got = f.writer->Update("Sheet1!C5:D6", rows, AppendBodySize(rows));
    EXPECT_EQ(f.http.requests.size(), c.want_requests) << c.name;
    // The block is checked on every request, so a read-back, or a resend to other cells, would
    // fail here.
    for (const auto& kind : Kinds(f.http)) EXPECT_EQ(kind, "update Sheet1!C5:D6") << c.name;
    EXPECT_EQ(WriterFixture::Show(got), c.want) << c.name;
  }
}

// Inserting rows twice would leave empty rows in the sheet: an insert whose outcome is unknown
// is settled by the grid's size.
TEST(PartWriter, RowsAreInsertedOnce) {
  // The sheetId of 7 must match the one given to InsertRows, which looks its tab up by id and
  // treats a tab it cannot find as a grid that cannot be read.
  auto tabs = [](int rows) {
    return "ok:" + std::string(R"({"sheets":[{"properties":{"sheetId":7,"title":"Sheet1",)") +
           R"("gridProperties":{"rowCount":)" + std::to_string(rows) +
           R"(,"columnCount":26}}}]})";
  };
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::vector<std::string> want_kinds;
    std::string want;
  };
  // Starting from 1000 rows, 1100 means done and 1000 means not carried out, at least not yet;
  // 1005 fits neither, so the insert stops with an error and is not sent again. After the
  // service's own 503 one look at 1000 rows is enough to resend, but after a lost connection the
  // grid is looked at again, here 2 and then 4 seconds later.
  const Case cases[] = {
      {"answered", {"ok:{}"}, {"batchUpdate"}, "ok"},
      {"lost, and the grid grew: done", {"lost", tabs(1100)}, {"batchUpdate", "tabs"}, "ok"},
      {"the service's 503, and the grid is as it was: sent again",
       {"503", tabs(1000), "ok:{}"}, {"batchUpdate", "tabs", "batchUpdate"}, "ok"},
      {"lost, the grid unchanged, then grown while the service settles",
       {"lost", tabs(1000), tabs(1000), tabs(1100)}, {"batchUpdate", "tabs", "tabs", "tabs"},
       "ok"},
      {"lost, and the grid changed otherwise: stop", {"503", tabs(1005)},
       {"batchUpdate", "tabs"},
       "error:googleapi: Error 503: busy (whether the rows for the records were inserted could "
       "not be checked)"},
  };
  for (const Case& c : cases) {
    WriterFixture f(5);
    Script(f.http, c.script);
    // Inserts 100 rows at index 1000 of a grid of 1000 rows, that is, right at its end.
    auto got = f.writer->InsertRows(7, 1000, 100, 1000);
    EXPECT_EQ(Kinds(f.http), c.want_kinds) << c.name;
    EXPECT_EQ(got ? "ok" : "error:" + got.error().message, c.want) << c.name;
  }
}

// A clear whose connection was lost may still be carried out, and would then empty what is
// written after it: the clear is sent again, and its caller waits until the service's time
// for the lost one is over.
TEST(PartWriter, AClearThatMayLandLateIsWaitedOut) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::string want;
    int64_t want_ms_slept;
  };
  // The lost clear's time runs from its failure, so the retry wait counts towards it: 500 ms
  // before the resend and then 179500 ms, slept in steps of at most 32 seconds, make exactly
  // 180000. After the service's own 503 nothing can land late, and only the 500 ms remain.
  const Case cases[] = {
      {"answered", {R"(ok:{"spreadsheetId":"s"})"}, "ok:s", 0},
      {"the service's 503: sent again, nothing to wait for",
       {"503", R"(ok:{"spreadsheetId":"s"})"}, "ok:s", 500},
      {"lost: sent again, then the lost one's time is waited out",
       {"lost", R"(ok:{"spreadsheetId":"s"})"}, "ok:s", 180000},
      {"refused", {"400"}, "error:googleapi: Error 400: no", 0},
  };
  for (const Case& c : cases) {
    WriterFixture f(5);
    Script(f.http, c.script);
    auto got = f.writer->Clear("Sheet1!A:B");
    EXPECT_EQ(got ? "ok:" + *got : "error:" + got.error().message, c.want) << c.name;
    // The result is the same whether or not the lost clear was waited out; only the slept time
    // shows it.
    EXPECT_EQ(f.clock.slept.count(), c.want_ms_slept) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::google
