// The fake's new Sheets endpoints and its late landings, seen by a plain HTTP client.
#include "fake_google/fake_google.h"

#include <httplib.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "fake_google/json_text.h"
#include "fake_google/service_faults.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace fake_google {
namespace {

using ::testing::HasSubstr;

// SetUp registers this token with the fake and Headers() sends it, so the requests in these tests
// get past the bearer check.
constexpr char kToken[] = "ya29.fake-google-test";
constexpr char kBook[] = "/v4/spreadsheets/book";
// One row of two cells. The width shows in the expected ranges: written at C3 it covers C3:D3, and
// at A1001 it covers A1001:B1001.
constexpr char kRow[] = R"({"majorDimension":"ROWS","values":[["new","row"]]})";

// Gives each test its own fake on its own port, with one workbook whose only tab starts as a
// single row. The helpers send real HTTP requests, while Sheet1() and the other calls on `google_`
// reach the fake directly, without passing through its endpoints or its faults.
class FakeSheets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before Start. It overrides the process-wide front choice, because Client() speaks
    // plain HTTP to port().
    google_.ServeThroughFront(std::nullopt);
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that is not listening.
    ASSERT_TRUE(google_.Start());
    google_.AddAccessToken(kToken);
    google_.AddSpreadsheet("book");
    google_.SetGrid("book", "Sheet1", {{"old", "values"}});
  }

  // Each request gets a fresh client and so a fresh connection. A connection that a fault closes
  // therefore cannot affect the request after it.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", google_.port());
    client.set_read_timeout(std::chrono::seconds(5));
    return client;
  }
  httplib::Headers Headers() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

  httplib::Result Get(const std::string& path) { return Client().Get(path, Headers()); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return Client().Post(path, Headers(), body, "application/json");
  }
  httplib::Result Put(const std::string& path, const std::string& body) {
    return Client().Put(path, Headers(), body, "application/json");
  }
  httplib::Result Append(const std::string& range = "Sheet1") {
    return Post(std::string(kBook) + "/values/" + range + ":append?valueInputOption=RAW", kRow);
  }
  httplib::Result Update(const std::string& range, const std::string& body = kRow) {
    return Put(std::string(kBook) + "/values/" + range + "?valueInputOption=RAW", body);
  }
  // An unknown tab becomes a one-cell marker grid, so a comparison fails with a readable
  // difference instead of reading an empty optional. GetGrid also lands late writes that are due,
  // so calling this can itself change the tab.
  Grid Sheet1() const { return google_.GetGrid("book", "Sheet1").value_or(Grid{{"<none>"}}); }

  FakeGoogle google_;
};

TEST_F(FakeSheets, UpdateAnswersAsTheService) {
  struct Case {
    std::string name, range, body;
    int status;
    std::string answer;
  };
  // The tab has 1000 rows and 26 columns, so A1001 is the first row past it. The last case sends
  // two rows to the one-row range A1:B1 and is refused at row 2.
  const Case cases[] = {
      {"exact place", "Sheet1!C3", kRow, 200,
       R"({"spreadsheetId":"book","updatedRange":"Sheet1!C3:D3","updatedRows":1,)"
       R"("updatedColumns":2,"updatedCells":2})"},
      {"body names the same range", "Sheet1!C3",
       R"({"range":"Sheet1!C3","values":[["new","row"]]})", 200,
       R"({"spreadsheetId":"book","updatedRange":"Sheet1!C3:D3","updatedRows":1,)"
       R"("updatedColumns":2,"updatedCells":2})"},
      {"past the grid", "Sheet1!A1001", kRow, 400,
       GoogleErrorJson(400,
                       "Range ('Sheet1'!A1001:B1001) exceeds grid limits. Max rows: 1000, max "
                       "columns: 26",
                       "INVALID_ARGUMENT")},
      {"outside the range", "Sheet1!A1:B1", R"({"values":[["a"],["b"]]})", 400,
       GoogleErrorJson(400,
                       "Requested writing within range [Sheet1!A1:B1], but tried writing to "
                       "row [2]",
                       "INVALID_ARGUMENT")},
  };
  for (const Case& c : cases) {
    // Starts each case from the same row, so that an accepted write does not carry over into the
    // next case.
    google_.SetGrid("book", "Sheet1", {{"old", "values"}});
    auto result = Update(c.range, c.body);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
    EXPECT_EQ(result->body, c.answer) << c.name;
  }
  // The last case was refused, so the tab still holds "old" and "values". A null leaves its cell
  // as it was: B1 keeps "values" and "x" goes into C1.
  EXPECT_EQ(Update("Sheet1!B1", R"({"values":[[null,"x"]]})")->status, 200);
  EXPECT_EQ(Sheet1(), (Grid{{"old", "values", "x"}}));
  // Calls Put directly because Update() would add the valueInputOption whose absence is tested
  // here.
  EXPECT_EQ(Put(std::string(kBook) + "/values/Sheet1!A1", kRow)->status, 400)
      << "no valueInputOption";
}

TEST_F(FakeSheets, RequestsKeepTheirBodiesUnlessTold) {
  ASSERT_EQ(Update("Sheet1!A5")->status, 200);
  google_.KeepRequestBodies(false);
  ASSERT_EQ(Update("Sheet1!A6")->status, 200);
  auto updates = google_.RequestsTo(Endpoint::kValuesUpdate);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].body, kRow);
  EXPECT_EQ(updates[1].body, "");
  // The write itself is carried out as before.
  EXPECT_EQ(Sheet1().size(), 6u);
}

TEST_F(FakeSheets, SpreadsheetGetAndBatchUpdateGrowTheGrid) {
  auto titles = Get(std::string(kBook) + "?fields=sheets.properties.title");
  ASSERT_TRUE(titles);
  EXPECT_EQ(titles->body, R"({"sheets":[{"properties":{"title":"Sheet1"}}]})");
  EXPECT_EQ(Get("/v4/spreadsheets/nobook?fields=sheets.properties")->status, 404);

  // Refused while the grid has 1000 rows. The same write succeeds below once the grid has grown,
  // which shows that the resize made the difference.
  EXPECT_EQ(Update("Sheet1!A1001")->status, 400);
  // The `fields` mask names only rowCount, so the column count must stay at 26, as the later read
  // of the sizes checks.
  const std::string grow =
      R"({"requests":[{"updateSheetProperties":{"properties":{"sheetId":0,"gridProperties":)"
      R"({"rowCount":1001}},"fields":"gridProperties.rowCount"}}]})";
  auto grown = Post(std::string(kBook) + ":batchUpdate", grow);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->body, R"({"spreadsheetId":"book","replies":[{}]})");
  // Sending the same resize again is harmless because rowCount is an absolute size: the grid stays
  // at 1001 rows and does not gain another.
  EXPECT_EQ(Post(std::string(kBook) + ":batchUpdate", grow)->status, 200);
  EXPECT_EQ(Update("Sheet1!A1001")->status, 200);
  auto sizes = Get(std::string(kBook) + "?fields=sheets.properties");
  EXPECT_THAT(sizes->body, HasSubstr(R"("gridProperties":{"rowCount":1001,"columnCount":26})"));

  auto unknown = Post(std::string(kBook) + ":batchUpdate",
                      R"({"requests":[{"appendDimension":{"sheetId":9,"dimension":"ROWS",)"
                      R"("length":1}}]})");
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body,
            GoogleErrorJson(400, "Invalid requests[0].appendDimension: No grid with id: 9",
                            "INVALID_ARGUMENT"));
}

// With a quota of 2, the update and the batchUpdate use it up and the third write gets 429. The
// read that follows is still served, so reads are not held to the quota.
TEST_F(FakeSheets, UpdatesAndBatchUpdatesAreWritesAndGetIsARead) {
  google_.SetWriteQuota(2);
  EXPECT_EQ(Update("Sheet1!A1")->status, 200);
  EXPECT_EQ(Post(std::string(kBook) + ":batchUpdate",
                 R"({"requests":[{"appendDimension":{"sheetId":0,"dimension":"ROWS",)"
                 R"("length":1}}]})")
                ->status,
            200);
  EXPECT_EQ(Update("Sheet1!A1")->status, 429);
  EXPECT_EQ(Get(kBook)->status, 200);
  // Shows that scripted faults reach spreadsheets.get too, with the same path that was answered
  // 200 just before.
  google_.ScriptFaults(Endpoint::kSpreadsheetGet, {Fault::Error(503)});
  EXPECT_EQ(Get(kBook)->status, 503);
}

TEST_F(FakeSheets, LateWritesLandOnlyWhenTheirTimeHasCome) {
  struct Case {
    std::string name;
    Endpoint endpoint;
    Fault fault;
    int status;  // 0: the connection closed without an answer
    std::string described;
  };
  const Case cases[] = {
      {"connection lost", Endpoint::kValuesAppend, Fault::LandLate(5), 0,
       "closed, landed 5 s later"},
      {"gateway answer", Endpoint::kValuesAppend, Fault::ErrorThenLandLate(504, 3), 504,
       "504, landed 3 s later"},
      {"update", Endpoint::kValuesUpdate, Fault::LandLate(2), 0, "closed, landed 2 s later"},
  };
  // Resetting the grid and the records for each case lets the checks expect exactly one landed row
  // and one faulted request.
  for (const Case& c : cases) {
    google_.SetGrid("book", "Sheet1", {{"old", "values"}});
    google_.ClearRequests();
    google_.ScriptFaults(c.endpoint, {c.fault});
    // The update goes to A2, the row an append would fill, so one expected grid serves both kinds
    // of write.
    auto result = c.endpoint == Endpoint::kValuesUpdate ? Update("Sheet1!A2") : Append();
    // A connection closed without an answer gives an empty result, which is mapped to the 0 used
    // in the table.
    EXPECT_EQ(result ? result->status : 0, c.status) << c.name;
    // The fake's clock also runs with real time, so this check and the read after it must finish
    // within the case's delay, which is 2 seconds at the shortest.
    EXPECT_EQ(Sheet1(), (Grid{{"old", "values"}})) << c.name << ": landed at once";
    EXPECT_EQ(Get(std::string(kBook) + "/values/Sheet1")->body,
              R"({"range":"Sheet1!A1:Z1000","majorDimension":"ROWS","values":[["old","values"]]})")
        << c.name << ": a read before its time saw it";
    // The write came due its delay after it was received, so moving the clock by that same delay
    // is enough, with no real waiting.
    google_.AdvanceClock(std::chrono::seconds(*c.fault.land_after));
    EXPECT_EQ(Sheet1(), (Grid{{"old", "values"}, {"new", "row"}})) << c.name;
    ASSERT_EQ(google_.FaultedRequests().size(), 1u) << c.name;
    EXPECT_EQ(google_.FaultedRequests()[0].fault, c.described) << c.name;
  }
}

// Plays a client that loses an answer and retries. The retry is written at once and the first
// append lands 5 seconds later, so one intended row ends up in the tab twice.
TEST_F(FakeSheets, ALateWriteLandsAfterTheWritesServedBeforeItsTime) {
  google_.ScriptFaults(Endpoint::kValuesAppend, {Fault::LandLate(5)});
  EXPECT_FALSE(Append());
  EXPECT_EQ(Append()->status, 200);  // the client's second try
  google_.AdvanceClock(std::chrono::seconds(5));
  // Landed before this read is served: the row stands twice.
  auto read = Get(std::string(kBook) + "/values/Sheet1");
  EXPECT_THAT(read->body, HasSubstr(R"([["old","values"],["new","row"],["new","row"]])"));
}

TEST_F(FakeSheets, FlakyFaultsLandLateAndAnswerWithPagesAsTold) {
  // A rate of 1.0 makes every request meet a fault, and the fixed seed makes the draws repeatable.
  // With late landings at 100 percent, a write whose answer is lost must land 1 to 4 seconds
  // later, not at once.
  google_.SetFlaky(1.0, 3);
  google_.SetLateLandings(100, 4);
  std::set<std::string> seen;
  int appends = 0;
  for (int i = 0; i < 200; ++i) {
    auto result = Append();
    ++appends;
    // The result is tested first because many of these requests end in a closed connection and
    // have no headers to read.
    if (result && result->get_header_value("Content-Type").starts_with("text/html")) {
      EXPECT_THAT(result->body, HasSubstr("<title>Error " + std::to_string(result->status)));
      seen.insert("page");
    }
  }
  for (const auto& request : google_.FaultedRequests()) {
    if (request.fault.find("landed") != std::string::npos) seen.insert("landed");
    if (request.fault.find("closed after") != std::string::npos) seen.insert("closed at once");
  }
  EXPECT_TRUE(seen.contains("page"));
  EXPECT_TRUE(seen.contains("landed"));
  EXPECT_FALSE(seen.contains("closed at once")) << "every lost answer lands late at 100%";
  // Every write the faults let through, at once or late, is there after the longest delay.
  size_t applied = 0;
  for (const auto& request : google_.FaultedRequests()) {
    // Fault texts such as "503 after applying" and "closed, landed 5 s later" mark writes that
    // take effect, while "before applying" marks those that do not. Joining the two tests with
    // "or" counts a request once.
    if (request.fault.find("after") != std::string::npos ||
        request.fault.find("landed") != std::string::npos) {
      ++applied;
    }
  }
  // Four seconds is the longest delay that can be drawn, so even the last append is due now.
  google_.AdvanceClock(std::chrono::seconds(4));
  // One starting row plus one row for each applied append. The tab is read through GetGrid because
  // an HTTP read would meet a fault itself at this rate.
  EXPECT_EQ(Sheet1().size(), 1 + applied);
  EXPECT_EQ(appends, 200);
}

TEST_F(FakeSheets, FormulasShowEmptyAsGoogleShowsThem) {
  // Built by hand because Append() sends RAW, while these cells have to be entered as formulas.
  const std::string path =
      std::string(kBook) + "/values/Sheet1!A2:append?valueInputOption=USER_ENTERED";
  // The raw string needs the delimiter j because the text contains )" after T(0), which would end
  // a plain raw string early.
  ASSERT_EQ(Post(path, R"j({"values":[["=T(0)","=\"\""]]})j")->status, 200);
  struct Case {
    std::string query, values;
  };
  // Both formulas evaluate to empty text, so their row is trailing emptiness and is left out of
  // the answer. Only the FORMULA rendering shows it.
  const Case cases[] = {
      {"", R"([["old","values"]])"},
      {"?valueRenderOption=FORMATTED_VALUE", R"([["old","values"]])"},
      {"?valueRenderOption=UNFORMATTED_VALUE", R"([["old","values"]])"},
      {"?valueRenderOption=FORMULA", R"j([["old","values"],["=T(0)","=\"\""]])j"},
  };
  for (const Case& c : cases) {
    auto read = Get(std::string(kBook) + "/values/Sheet1" + c.query);
    EXPECT_EQ(read->body, R"({"range":"Sheet1!A1:Z1000","majorDimension":"ROWS","values":)" +
                              c.values + "}")
        << c.query;
  }
  EXPECT_EQ(Sheet1(), (Grid{{"old", "values"}, {"=T(0)", "=\"\""}}));
}

}  // namespace
}  // namespace fake_google
