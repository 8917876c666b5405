/*
 * These tests drive SheetsService through a ScriptedHttp, so no request leaves the process. A test
 * first queues what the server is to say, with Answer or FailTransport, then makes the calls, and
 * last looks at the recorded requests or at the returned Result. The Show overloads turn a Result
 * into one string, so that a table can state a success and a failure in the same column. Table
 * cases build their own ScriptedHttp, which is why the recorded requests are counted from 0 in
 * each.
 */
#include "google/sheets.h"

#include "testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmark::google {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::ScriptedHttp;
using testing::SentRequest;
using testing::ShowGrid;

// An error is shown as "error:" and its message. An empty grid shows as the empty string, so a
// success without rows can't be mistaken for a failure.
std::string Show(const Result<ValueGrid>& r) {
  return r ? ShowGrid(*r) : "error:" + r.error().message;
}
std::string Show(const Result<int64_t>& r) {
  return r ? std::to_string(*r) : "error:" + r.error().message;
}
// The "id:" in front keeps a success with an empty ID visible: it shows as "id:".
std::string Show(const Result<std::string>& r) {
  return r ? "id:" + *r : "error:" + r.error().message;
}

// The slash at the end matters: the expected URLs have a single slash before "v4", and a later
// test gets the same URLs from a root without one.
constexpr std::string_view kRoot = "https://sheets.example/";

TEST(SheetsUrls, PathAndQuery) {
  struct Case {
    std::string_view name, id, range, want_get;
  };
  // The ID and the range are escaped as path segments: "Sheet1!A:C" becomes "Sheet1%21A%3AC", and
  // the "/" in an ID becomes "%2F" so that it can't split the path, while "-", "_", "." and "~"
  // stay. The tab name with \xc3\xa9 is written as two literals because the "e" after it would
  // otherwise be read as another hex digit of the escape.
  constexpr Case kCases[] = {
      {"plain", "1AbC-_x.~9", "Sheet1!A:C",
       "https://sheets.example/v4/spreadsheets/1AbC-_x.~9/values/Sheet1%21A%3AC"
       "?alt=json&prettyPrint=false"},
      {"quoted tab with a blank", "id", "'My tab'!A1:C3",
       "https://sheets.example/v4/spreadsheets/id/values/%27My%20tab%27%21A1%3AC3"
       "?alt=json&prettyPrint=false"},
      {"non-ASCII tab", "id", "Donn\xc3\xa9" "es",
       "https://sheets.example/v4/spreadsheets/id/values/Donn%C3%A9es?alt=json&prettyPrint=false"},
      {"id with reserved characters", "a/b?c#d", "x",
       "https://sheets.example/v4/spreadsheets/a%2Fb%3Fc%23d/values/x?alt=json&prettyPrint=false"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    SheetsService service(http, std::string(kRoot));
    // One answer for each of the three calls below. "{}" is enough for all of them to succeed,
    // with no values, no row count and no ID.
    http.Answer(200, "{}");
    http.Answer(200, "{}");
    http.Answer(200, "{}");
    ASSERT_TRUE(service.GetValues(c.id, c.range)) << c.name;
    ValueGrid none;
    // An append without rows is sent all the same; the count of three requests below relies on it.
    ASSERT_TRUE(service.AppendValues(c.id, c.range, GridRows(none), "RAW")) << c.name;
    ASSERT_TRUE(service.ClearValues(c.id, c.range)) << c.name;

    // This is an ASSERT because the indexes below would reach past the end if a request were
    // missing.
    ASSERT_EQ(http.requests.size(), 3u);
    std::string get(c.want_get);
    // The first "?" starts the query, since one inside an ID stands as "%3F" in want_get. For the
    // last case the path ends in "a%2Fb%3Fc%23d/values/x".
    std::string path = get.substr(0, get.find('?'));
    EXPECT_EQ(http.requests[0].method, "GET") << c.name;
    EXPECT_EQ(http.requests[0].url, get) << c.name;
    EXPECT_EQ(http.requests[1].method, "POST") << c.name;
    // The colon before "append" is part of the address and stays bare, unlike the colon of a
    // range, which is "%3A".
    EXPECT_EQ(http.requests[1].url, path + ":append?alt=json&prettyPrint=false&valueInputOption=RAW")
        << c.name;
    EXPECT_EQ(http.requests[2].method, "POST") << c.name;
    EXPECT_EQ(http.requests[2].url, path + ":clear?alt=json&prettyPrint=false") << c.name;
  }
}

TEST(SheetsUrls, RootWithoutSlashAndValueInputOption) {
  struct Case {
    std::string_view option, want;
  };
  // The option is passed on without being checked: an empty one still sends "valueInputOption=".
  // In the query a blank becomes "+", where the path has "%20", and "&" becomes "%26" so that it
  // can't begin another parameter.
  constexpr Case kCases[] = {
      {"USER_ENTERED",
       "https://sheets.example/v4/spreadsheets/id/values/r:append"
       "?alt=json&prettyPrint=false&valueInputOption=USER_ENTERED"},
      {"", "https://sheets.example/v4/spreadsheets/id/values/r:append"
           "?alt=json&prettyPrint=false&valueInputOption="},
      {"A B&c", "https://sheets.example/v4/spreadsheets/id/values/r:append"
                "?alt=json&prettyPrint=false&valueInputOption=A+B%26c"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    SheetsService service(http, "https://sheets.example");
    http.Answer(200, "{}");
    ValueGrid none;
    ASSERT_TRUE(service.AppendValues("id", "r", GridRows(none), c.option));
    EXPECT_EQ(http.requests.at(0).url, c.want) << c.option;
  }
}

// The body itself is tested with values_json; here, how it is sent.
TEST(AppendValues, Request) {
  // The grid has a cell with quotes, a row without cells and a byte, \xe9, that is not valid UTF-8
  // on its own.
  const ValueGrid grid = {{"a", "say \"hi\""}, {}, {"caf\xe9"}};
  GridRows rows(grid);
  const std::string want = AppendBody(rows);
  ScriptedHttp http;
  SheetsService service(http, std::string(kRoot));
  http.Answer(200, R"({"updates":{"updatedRows":1}})");
  ASSERT_TRUE(service.AppendValues("id", "r", rows, "RAW"));

  const SentRequest& sent = http.requests.at(0);
  EXPECT_TRUE(sent.streamed);
  EXPECT_EQ(sent.body, want);
  EXPECT_EQ(sent.streamed_size, want.size());
  EXPECT_TRUE(sent.fresh_connection);
  // Exactly one header is expected, which also makes the index below valid.
  ASSERT_EQ(sent.headers.size(), 1u);
  EXPECT_EQ(sent.headers[0].name, "Content-Type");
  EXPECT_EQ(sent.headers[0].value, "application/json");
}

TEST(AppendValues, Answers) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    ::testing::Matcher<std::string> want;
  };
  // The row count is accepted as a number or as a string, and 5000000000 doesn't fit in 32 bits. A
  // successful answer without a count, or without a body, is 0 and no error. Plain strings in the
  // last column must match exactly; the matchers are for messages of which only parts are fixed
  // here.
  const Case kCases[] = {
      {"updatedRows a number", 200,
       R"({"spreadsheetId":"id","updates":{"updatedRange":"r!A1:B2","updatedRows":2}})", "2"},
      {"updatedRows a string", 200, R"({"updates":{"updatedRows":"12"}})", "12"},
      {"updatedRows large", 200, R"({"updates":{"updatedRows":"5000000000"}})", "5000000000"},
      {"no updates", 200, R"({"spreadsheetId":"id"})", "0"},
      {"updates without updatedRows", 200, R"({"updates":{"updatedCells":4}})", "0"},
      {"no content", 204, "", "0"},
      {"google error object", 400,
       R"({"error":{"code":400,"message":"Unable to parse range: x","status":"INVALID_ARGUMENT"}})",
       "error:googleapi: Error 400: Unable to parse range: x"},
      {"HTML error", 500, "<html><body>Server Error</body></html>",
       AllOf(StartsWith("error:"), HasSubstr("500"),
             HasSubstr("<html><body>Server Error</body></html>"))},
      {"not JSON", 200, "<html>", StartsWith("error:")},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    SheetsService service(http, std::string(kRoot));
    http.Answer(c.status, c.body);
    ValueGrid grid = {{"a"}};
    EXPECT_THAT(Show(service.AppendValues("id", "r", GridRows(grid), "RAW")), c.want) << c.name;
  }
}

TEST(GetValues, Answers) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    ::testing::Matcher<std::string> want;
  };
  const Case kCases[] = {
      {"ragged rows kept", 200,
       R"({"range":"S!A1:C3","majorDimension":"ROWS","values":[["a","b","c"],["d"],[],["e",""]]})",
       "[a|b|c][d][][e|]"},
      {"no content", 204, "", ""},
      {"not JSON", 200, "<html>", StartsWith("error:")},
      {"google error object", 400,
       R"({"error":{"code":400,"message":"Unable to parse range: x","status":"INVALID_ARGUMENT"}})",
       "error:googleapi: Error 400: Unable to parse range: x"},
      {"HTML error", 500, "<html>oops</html>",
       AllOf(StartsWith("error:"), HasSubstr("500"), HasSubstr("<html>oops</html>"))},
      {"message with escape sequences", 503,
       R"({"error":{"code":503,"message":"\u001b]0;x\u0007\u001b[2Jgone"}})",
       "error:googleapi: Error 503: \\x1b]0;x\\x07\\x1b[2Jgone"},
      {"body with a carriage return", 502, "<p>bad\r\ngateway</p>",
       "error:googleapi: got HTTP response code 502 with body: <p>bad\\x0d\ngateway</p>"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    SheetsService service(http, std::string(kRoot));
    http.Answer(c.status, c.body);
    EXPECT_THAT(Show(service.GetValues("id", "r")), c.want) << c.name;
  }
}

TEST(ClearValues, Answers) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    ::testing::Matcher<std::string> want;
  };
  // An answer that lacks the ID, or has no body, still counts as a successful clear and gives an
  // empty ID.
  const Case kCases[] = {
      {"spreadsheetId", 200, R"({"spreadsheetId":"1AbC","clearedRange":"S!A1:Z1000"})",
       "id:1AbC"},
      {"no spreadsheetId", 200, "{}", "id:"},
      {"no content", 204, "", "id:"},
      {"google error object", 403,
       R"({"error":{"code":403,"message":"The caller does not have permission"}})",
       "error:googleapi: Error 403: The caller does not have permission"},
      {"not JSON", 200, "nope", StartsWith("error:")},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    SheetsService service(http, std::string(kRoot));
    http.Answer(c.status, c.body);
    EXPECT_THAT(Show(service.ClearValues("id", "r")), c.want) << c.name;
    const SentRequest& sent = http.requests.at(0);
    // The body doesn't depend on the outcome, so it is checked for the failing answers too.
    EXPECT_EQ(sent.body, "{}");
    ASSERT_EQ(sent.headers.size(), 1u);
    EXPECT_EQ(sent.headers[0].value, "application/json");
  }
}

TEST(SheetsService, TransportErrorIsPassedOn) {
  ScriptedHttp http;
  SheetsService service(http, std::string(kRoot));
  // Failures are used up in the order of the calls, so the "Get" comes first and the two "Post"
  // follow. The messages must arrive unchanged, without the "googleapi:" that errors answered by
  // the server carry.
  http.FailTransport("Get \"x\": dial tcp: connection refused");
  http.FailTransport("Post \"x\": dial tcp: connection refused");
  http.FailTransport("Post \"x\": oauth2: token expired and refresh token is not set");
  ValueGrid grid;
  EXPECT_EQ(Show(service.GetValues("id", "r")), "error:Get \"x\": dial tcp: connection refused");
  EXPECT_EQ(Show(service.AppendValues("id", "r", GridRows(grid), "RAW")),
            "error:Post \"x\": dial tcp: connection refused");
  EXPECT_EQ(Show(service.ClearValues("id", "r")),
            "error:Post \"x\": oauth2: token expired and refresh token is not set");
}

}  // namespace
}  // namespace quillmark::google
