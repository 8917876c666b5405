/*
 * Drives SheetsService through a scripted HTTP layer and checks both directions: the method, URL,
 * headers and body that go out, and the value or error text that comes back. Answers or transport
 * failures are queued on a ScriptedHttp before the calls that consume them, and the recorded
 * requests are then read in call order. The Show overloads flatten a result to one string, so a
 * table can state successes and failures in the same column. The append tests also compare
 * AppendBody with the body that was sent, and the last test records what a stream hands to its
 * sink.
 */
#include "platform/sheets.h"

#include "platform/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmark {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing_util::ScriptedHttp;
using testing_util::SentRequest;

// Brackets enclose a row and bars separate its cells, so {{"a","b"},{},{"e",""}} becomes
// "[a|b][][e|]". An empty grid gives an empty string, and cell texts are copied without escaping.
std::string ShowGrid(const ValueGrid& grid) {
  std::string out;
  for (const ValueRow& row : grid) {
    out += "[";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
    out += "]";
  }
  return out;
}

// An empty grid shows as "" and a failure starts with "error:", so the two stay distinct in a
// table.
std::string Show(const Result<ValueGrid>& r) {
  return r ? ShowGrid(*r) : "error:" + r.error().message;
}
std::string Show(const Result<int64_t>& r) {
  return r ? std::to_string(*r) : "error:" + r.error().message;
}
// The "id:" prefix keeps a success with an empty id visible: it shows as "id:" and not as an empty
// string.
std::string Show(const Result<std::string>& r) {
  return r ? "id:" + *r : "error:" + r.error().message;
}

// Ends in a slash, unlike the root in RootWithoutSlashAndValueInputOption. Both forms must give a
// single slash before "v4".
constexpr std::string_view kRoot = "https://sheets.example/";

// Only the GET URL is written out for each case; the append and clear URLs are derived from it, so
// the three calls must escape the id and the range alike.
TEST(SheetsUrls, PathAndQuery) {
  struct Case {
    std::string_view name, id, range, want_get;
  };
  // The literal for the non-ASCII tab is split after \xa9 because the "e" that follows is a hex
  // digit and would be read as part of the escape.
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
    // One answer for each of the three calls below.
    http.Answer(200, "{}");
    http.Answer(200, "{}");
    http.Answer(200, "{}");
    ASSERT_TRUE(service.GetValues(c.id, c.range)) << c.name;
    // An empty grid is enough, since this test looks at the method and URL and not at the body.
    ValueGrid none;
    ASSERT_TRUE(service.AppendValues(c.id, c.range, GridRows(none), "RAW")) << c.name;
    ASSERT_TRUE(service.ClearValues(c.id, c.range)) << c.name;

    // Stops the case here if a request is absent, because the checks below index all three.
    ASSERT_EQ(http.requests.size(), 3u);
    std::string get(c.want_get);
    // The first '?' starts the query even for the id "a/b?c#d", whose own question mark appears as
    // %3F in the expected URL.
    std::string path = get.substr(0, get.find('?'));
    EXPECT_EQ(http.requests[0].method, "GET") << c.name;
    EXPECT_EQ(http.requests[0].url, get) << c.name;
    EXPECT_EQ(http.requests[1].method, "POST") << c.name;
    // The colon before the verb stays bare, while a colon inside the range is written as %3A.
    EXPECT_EQ(http.requests[1].url, path + ":append?alt=json&prettyPrint=false&valueInputOption=RAW")
        << c.name;
    EXPECT_EQ(http.requests[2].method, "POST") << c.name;
    EXPECT_EQ(http.requests[2].url, path + ":clear?alt=json&prettyPrint=false") << c.name;
  }
}

// The option is escaped by query rules, where a blank becomes '+', unlike the path, where it
// becomes %20. An empty option still sends the parameter, with nothing after the equals sign.
TEST(SheetsUrls, RootWithoutSlashAndValueInputOption) {
  struct Case {
    std::string_view option, want;
  };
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

TEST(AppendValues, Body) {
  struct Case {
    std::string_view name;
    ValueGrid rows;
    std::string_view want;
  };
  // The formula case needs the raw string delimiter j because its text contains a closing
  // parenthesis followed by a quote, which would end a plain R"( literal early.
  const Case kCases[] = {
      {"rows of text", {{"a", "b"}, {"c"}},
       R"({"majorDimension":"ROWS","values":[["a","b"],["c"]]})"},
      {"no rows", {}, R"({"majorDimension":"ROWS"})"},
      {"a row without cells", {{}, {"x"}}, R"({"majorDimension":"ROWS","values":[[],["x"]]})"},
      {"empty cell", {{""}}, R"({"majorDimension":"ROWS","values":[[""]]})"},
      {"invalid UTF-8 byte", {{"caf\xe9", "caf\xc3\xa9"}},
       R"({"majorDimension":"ROWS","values":[["caf\ufffd","caf)" "\xc3\xa9" R"("]]})"},
      {"escapes", {{"say \"hi\"\\", "<a&b>", "l1\nl2"}},
       R"({"majorDimension":"ROWS","values":[["say \"hi\"\\","\u003ca\u0026b\u003e","l1\nl2"]]})"},
      {"formula", {{"=INDIRECT(\"D\"&ROW())"}},
       R"j({"majorDimension":"ROWS","values":[["=INDIRECT(\"D\"\u0026ROW())"]]})j"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    SheetsService service(http, std::string(kRoot));
    http.Answer(200, R"({"updates":{"updatedRows":1}})");
    // Named because it is used twice: for the request and again for AppendBody, which must give
    // the same bytes.
    GridRows rows(c.rows);
    ASSERT_TRUE(service.AppendValues("id", "r", rows, "RAW")) << c.name;

    const SentRequest& sent = http.requests.at(0);
    EXPECT_EQ(sent.body, c.want) << c.name;
    EXPECT_EQ(sent.streamed_size, c.want.size()) << c.name;
    EXPECT_EQ(AppendBody(rows), c.want) << c.name;
    EXPECT_TRUE(sent.fresh_connection) << c.name;
    // Content-Type must be the only header recorded; an added header fails the case here.
    ASSERT_EQ(sent.headers.size(), 1u) << c.name;
    EXPECT_EQ(sent.headers[0].name, "Content-Type");
    EXPECT_EQ(sent.headers[0].value, "application/json");
  }
}

// Cell texts chosen so that the expected JSON can be written by hand.
std::string LargeCell(size_t r, size_t c) {
  // Row plus column picks the kind of cell, so neighbours differ: plain text, a quote that needs
  // escaping, nothing, or an invalid byte. Row 0 starts with r0c0, then q"0, then an empty cell,
  // then the byte 0xff followed by 3.
  switch ((r + c) % 4) {
    case 0: return "r" + std::to_string(r) + "c" + std::to_string(c);
    case 1: return "q\"" + std::to_string(r);
    case 2: return "";
    default: return "\xff" + std::to_string(c);
  }
}
// The JSON spelling of the cell that LargeCell gives for the same row and column. Both switches
// must change together, or the expected body no longer describes the grid.
std::string LargeCellJson(size_t r, size_t c) {
  switch ((r + c) % 4) {
    case 0: return "\"r" + std::to_string(r) + "c" + std::to_string(c) + "\"";
    case 1: return "\"q\\\"" + std::to_string(r) + "\"";
    case 2: return "\"\"";
    default: return "\"\\ufffd" + std::to_string(c) + "\"";
  }
}

TEST(AppendValues, LargeGridStreamsTheWholeBody) {
  // Well over the size the body is produced in at a time, with rows of varying length.
  ValueGrid grid;
  // The expected body is joined by hand beside the grid, so it does not depend on the code under
  // test.
  std::string want = R"({"majorDimension":"ROWS","values":[)";
  for (size_t r = 0; r < 30000; ++r) {
    ValueRow row;
    if (r > 0) want += ",";
    want += "[";
    // Widths cycle from one to six cells, which makes 21 cells in every six rows and 105000 in the
    // 30000 rows.
    for (size_t c = 0; c < 1 + r % 6; ++c) {
      row.push_back(LargeCell(r, c));
      want += (c ? "," : "") + LargeCellJson(r, c);
    }
    want += "]";
    grid.push_back(std::move(row));
  }
  want += "]}";

  ScriptedHttp http;
  SheetsService service(http, std::string(kRoot));
  http.Answer(200, R"({"updates":{"updatedRows":30000}})");
  GridRows rows(grid);
  // The count comes from the scripted answer and is not computed from the grid.
  EXPECT_EQ(Show(service.AppendValues("id", "r", rows, "RAW")), "30000");

  const SentRequest& sent = http.requests.at(0);
  ASSERT_TRUE(sent.streamed);
  EXPECT_EQ(sent.streamed_size, want.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large bodies; the sizes are
  // shown instead.
  EXPECT_TRUE(sent.body == want) << "streamed body differs; sizes " << sent.body.size() << " and "
                                 << want.size();
  EXPECT_TRUE(AppendBody(rows) == want);
}

// Cells that lie back to back in one buffer, as a parsed CSV file holds them.
class PackedRows : public RowSource {
 public:
  // Copies the cells into one buffer and remembers only their byte lengths. The width list is
  // added before the cells are visited, so a row without cells still counts as a row. The
  // valid_utf8 flag is the caller's claim and is not checked against the data.
  PackedRows(const ValueGrid& grid, bool valid_utf8) : valid_utf8_(valid_utf8) {
    for (const ValueRow& row : grid) {
      widths_.emplace_back();
      for (const std::string& cell : row) {
        buffer_ += cell;
        widths_.back().push_back(cell.size());
      }
    }
  }
  size_t row_count() const override { return widths_.size(); }
  // Finds the start of the row by adding up the widths of all earlier rows, then cuts one view per
  // cell. With the first grid row "plain", "cells", "only", row 1 starts at byte 14. The views
  // point into buffer_, so they must not outlive this object, and row must be below row_count().
  void Row(size_t row, std::vector<std::string_view>& cells) const override {
    size_t at = 0;
    for (size_t r = 0; r < row; ++r) {
      for (size_t w : widths_[r]) at += w;
    }
    // The caller may pass in a vector that still holds an earlier row.
    cells.clear();
    for (size_t w : widths_[row]) {
      cells.push_back(std::string_view(buffer_).substr(at, w));
      at += w;
    }
  }
  bool all_valid_utf8() const override { return valid_utf8_; }
  std::string_view packed_cells() const override { return buffer_; }

 private:
  bool valid_utf8_;
  std::string buffer_;
  // One list for each row, in bytes; all widths together add up to the size of buffer_.
  std::vector<std::vector<size_t>> widths_;
};

// A source that lets the body skip per-cell checks must still produce the very same body, and
// announce its exact length.
TEST(AppendValues, PackedValidSourceGivesTheSameBody) {
  // Every cell is valid UTF-8, so the claim made in the first round is true. The texts mix plain
  // runs with characters that may need escaping: quotes, markup characters, line breaks, U+2028,
  // U+2029 and a control byte.
  const ValueGrid grid = {
      {"plain", "cells", "only"},
      {"say \"hi\"", "a<b>&c", "line\nbreak"},
      {"\u20ac \u2192 \u65e5\u672c", "sep\u2028arator", "\u2029"},
      {"", "", ""},
      {"a longer plain cell that crosses a sixteen byte block", "x", "\x01"},
  };
  // The body built from the ordinary GridRows source is the reference for both rounds.
  std::string want = AppendBody(GridRows(grid));
  // The data is the same in both rounds; only the claim about its validity changes, and that must
  // not alter the output.
  for (bool valid : {true, false}) {
    PackedRows packed(grid, valid);
    EXPECT_EQ(AppendBody(packed), want) << valid;

    ScriptedHttp http;
    SheetsService service(http, std::string(kRoot));
    http.Answer(200, "{}");
    ASSERT_TRUE(service.AppendValues("id", "r", packed, "RAW"));
    const SentRequest& sent = http.requests.back();
    EXPECT_EQ(sent.streamed_size, want.size()) << valid;
    EXPECT_EQ(sent.body, want) << valid;
  }
}

// The row count may arrive as a JSON number or as a string, and may exceed 32 bits, as 5000000000
// does. An answer without a count, even an empty 204, is a success with 0.
TEST(AppendValues, Answers) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    ::testing::Matcher<std::string> want;
  };
  // A plain string in the last column must match exactly. StartsWith and HasSubstr are used where
  // only part of the error text is fixed.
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

// A "values" member that is absent, null or empty gives an empty grid and no error, while one of
// the wrong shape is an error.
TEST(GetValues, Answers) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    ::testing::Matcher<std::string> want;
  };
  // Numbers keep the spelling of the answer, so 1e3 stays "1e3" and does not become "1000", and a
  // null cell becomes an empty text. When "values" appears twice, the later one replaces the rows
  // already read, even if it is null.
  const Case kCases[] = {
      {"ragged rows kept", 200,
       R"({"range":"S!A1:C3","majorDimension":"ROWS","values":[["a","b","c"],["d"],[],["e",""]]})",
       "[a|b|c][d][][e|]"},
      {"no values member", 200, R"({"range":"S!A1:C3","majorDimension":"ROWS"})", ""},
      {"values null", 200, R"({"values":null})", ""},
      {"values empty", 200, R"({"values":[]})", ""},
      {"numbers, booleans and null as text", 200,
       R"({"values":[[1.5, -3 ,1e3,true,false,null,"x"]]})", "[1.5|-3|1e3|true|false||x]"},
      {"escaped strings decoded", 200, R"({"values":[["a\"b","caf\u00e9","t\tab"]]})",
       "[a\"b|caf\xc3\xa9|t\tab]"},
      {"white space between tokens", 200, "{ \"values\" : [ [ \"a\" , 2 ] ,\n [ ] ] }\n",
       "[a|2][]"},
      {"no content", 204, "", ""},
      {"values twice: the last counts", 200, R"({"values":[["a"],["b"]],"values":[["c"]]})",
       "[c]"},
      {"values twice, the last null", 200, R"({"values":[["a"]],"x":1,"values":null})", ""},
      {"values twice, the first null", 200, R"({"values":null,"values":[["c","d"]]})", "[c|d]"},
      {"not JSON", 200, "<html>", StartsWith("error:")},
      {"truncated", 200, R"({"values":[["a","b"],["c")", StartsWith("error:")},
      {"an array", 200, R"([["a"]])", StartsWith("error:")},
      {"values not rows", 200, R"({"values":["a"]})", StartsWith("error:")},
      {"google error object", 400,
       R"({"error":{"code":400,"message":"Unable to parse range: x","status":"INVALID_ARGUMENT"}})",
       "error:googleapi: Error 400: Unable to parse range: x"},
      {"HTML error", 500, "<html>oops</html>",
       AllOf(StartsWith("error:"), HasSubstr("500"), HasSubstr("<html>oops</html>"))},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    SheetsService service(http, std::string(kRoot));
    http.Answer(c.status, c.body);
    EXPECT_THAT(Show(service.GetValues("id", "r")), c.want) << c.name;
  }
}

// An answer without an id is still a success and shows as "id:".
TEST(ClearValues, Answers) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    ::testing::Matcher<std::string> want;
  };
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
    // Clearing posts an empty JSON object, not an empty body.
    EXPECT_EQ(sent.body, "{}");
    ASSERT_EQ(sent.headers.size(), 1u);
    EXPECT_EQ(sent.headers[0].value, "application/json");
  }
}

// The failures are used up in the order they were queued, so the get, append and clear calls below
// must keep that order. Each message must come back word for word; "error:" is added by Show.
TEST(SheetsService, TransportErrorIsPassedOn) {
  ScriptedHttp http;
  SheetsService service(http, std::string(kRoot));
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

// Records what a stream hands over; can be told to fail at a given cell.
class RecordingSink : public ValueSink {
 public:
  // The position counts from zero over the whole stream, not within a row. The default of -1 never
  // matches, since the count starts at 0.
  explicit RecordingSink(int fail_at_cell = -1) : fail_at_cell_(fail_at_cell) {}
  Status Cell(std::string_view text) override {
    // The failing cell is not recorded: for "a","b" with fail_at_cell 1, seen stays "a,".
    if (cells_++ == fail_at_cell_) return Fail("disk full");
    seen += std::string(text) + ",";
    return {};
  }
  Status EndRow() override {
    seen += ";";
    return {};
  }
  Status Restart() override {
    // Leaves a mark and keeps what was seen before, so a restart that no case expects shows up as
    // a mismatch.
    seen += "<restart>";
    return {};
  }
  std::string seen;

 private:
  int fail_at_cell_;
  int cells_ = 0;
};

// The stream makes one pass: cells before a fault have been handed over when the call fails,
// and the caller discards them.
TEST(StreamValues, StopsAtTheFirstFault) {
  struct Case {
    std::string_view name, body;
    int fail_at_cell;
    std::string_view want_seen;
    bool ok;
  };
  // A truncated answer must hand over nothing, while an object in place of a cell is reported
  // after "a", "b" and "c" have reached the sink. The row of "c" then gets no end mark, hence
  // "a,b,;c,".
  constexpr Case kCases[] = {
      {"whole answer", R"({"values":[["a","b"],["c"]]})", -1, "a,b,;c,;", true},
      {"truncated halfway", R"({"values":[["a","b"],["c")", -1, "", false},
      {"bad cell late", R"({"values":[["a","b"],["c",{}]]})", -1, "a,b,;c,", false},
      {"not an object", R"([["a"]])", -1, "", false},
      {"sink fails on the second cell", R"({"values":[["a","b"],["c"]]})", 1, "a,", false},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    SheetsService service(http, std::string(kRoot));
    http.Answer(200, c.body);
    RecordingSink sink(c.fail_at_cell);
    Status status = service.StreamValues("id", "r", sink);
    EXPECT_EQ(status.has_value(), c.ok) << c.name;
    EXPECT_EQ(sink.seen, c.want_seen) << c.name;
    // Only the sink's own error has a fixed text, which must come through unchanged. For faults in
    // the answer it is enough that the call fails.
    if (c.fail_at_cell >= 0 && !status) {
      EXPECT_EQ(status.error().message, "disk full") << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmark
