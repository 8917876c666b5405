/*
 * Pins down both directions of the values JSON: the append body made from rows, and the answer
 * decoded back into rows. Each append test takes one set of rows through four routes (the whole
 * body, the body read in small pieces, its size in one call, its size added up row by row) and
 * holds them to one expected text, so a change to escaping must reach the writer and the size
 * count together. The answer tests decode either into a grid, shown as text, or into a sink that
 * logs the calls it receives, which also fixes how much is handed over before an error.
 */
#include "google/values_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/testing.h"

namespace quillmark::google {
namespace {

using ::testing::StartsWith;

// The body as the HTTP client reads it, in pieces of `piece` bytes.
std::string ReadInPieces(const RowSource& rows, size_t piece) {
  // The reader keeps its place between calls and may fill less than the buffer, so only the n
  // bytes it reports are appended; 0 ends the body.
  auto reader = AppendBodyReader(rows);
  std::string body;
  std::vector<char> buffer(piece);
  while (size_t n = reader(buffer.data(), buffer.size())) body.append(buffer.data(), n);
  return body;
}

// The body size as a split upload plans it: row by row.
size_t PlannedBodySize(const RowSource& rows) {
  size_t bytes = 0;
  // One vector serves all the rows: Row must replace its contents, or cells of earlier rows would
  // be counted again.
  std::vector<std::string_view> cells;
  for (size_t r = 0; r < rows.row_count(); ++r) {
    rows.Row(r, cells);
    // The comma between rows is counted here. For [["a","b"],["c"]] the rows and their comma take
    // 15 bytes, and the text around them 37 more, 52 in all.
    bytes += (r > 0 ? 1 : 0) + AppendRowSize(rows, cells);
  }
  return AppendBodySize(rows.row_count(), bytes);
}

TEST(AppendBody, Cases) {
  struct Case {
    std::string_view name;
    ValueGrid rows;
    std::string_view want;
  };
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
    GridRows rows(c.rows);
    EXPECT_EQ(AppendBody(rows), c.want) << c.name;
    // Seven bytes is less than the body's fixed opening, so a read has to stop and resume inside
    // it as well as inside cells.
    EXPECT_EQ(ReadInPieces(rows, 7), c.want) << c.name;
    EXPECT_EQ(AppendBodySize(rows), c.want.size()) << c.name;
    EXPECT_EQ(PlannedBodySize(rows), c.want.size()) << c.name;
  }
}

// Cell texts chosen so that the expected JSON can be written by hand.
std::string LargeCell(size_t r, size_t c) {
  // Mixes plain text, a quote to escape, an empty cell and an invalid byte. Row 1 starts with q"1,
  // then an empty cell, then \xff followed by 2.
  switch ((r + c) % 4) {
    case 0: return "r" + std::to_string(r) + "c" + std::to_string(c);
    case 1: return "q\"" + std::to_string(r);
    case 2: return "";
    default: return "\xff" + std::to_string(c);
  }
}
// The cases must stay in step with LargeCell. Nothing here calls the code under test, so an
// escaping error there cannot cancel itself out.
std::string LargeCellJson(size_t r, size_t c) {
  switch ((r + c) % 4) {
    case 0: return "\"r" + std::to_string(r) + "c" + std::to_string(c) + "\"";
    case 1: return "\"q\\\"" + std::to_string(r) + "\"";
    case 2: return "\"\"";
    default: return "\"\\ufffd" + std::to_string(c) + "\"";
  }
}

TEST(AppendBody, LargeGridIsReadWhole) {
  // Well over the size the body is produced in at a time, with rows of varying length.
  ValueGrid grid;
  std::string want = R"({"majorDimension":"ROWS","values":[)";
  for (size_t r = 0; r < 30000; ++r) {
    ValueRow row;
    if (r > 0) want += ",";
    want += "[";
    // Widths cycle from 1 to 6, which makes 105000 cells over the 30000 rows.
    for (size_t c = 0; c < 1 + r % 6; ++c) {
      row.push_back(LargeCell(r, c));
      want += (c ? "," : "") + LargeCellJson(r, c);
    }
    want += "]";
    grid.push_back(std::move(row));
  }
  want += "]}";

  GridRows rows(grid);
  std::string read = ReadInPieces(rows, 7);
  // Compared with == so that a failure prints the two sizes, not two huge bodies.
  EXPECT_TRUE(read == want) << "body read in pieces differs; sizes " << read.size() << " and "
                            << want.size();
  EXPECT_TRUE(AppendBody(rows) == want);
  EXPECT_EQ(AppendBodySize(rows), want.size());
  EXPECT_EQ(PlannedBodySize(rows), want.size());
}

using testing::PackedRows;

// A source that lets the body skip per-cell checks must still produce the very same body, and
// announce its exact length.
TEST(AppendBody, PackedValidSourceGivesTheSameBody) {
  // Every cell is valid UTF-8. An invalid byte, which the body has to replace, would not suit a
  // source whose cells go unchecked.
  const ValueGrid grid = {
      {"plain", "cells", "only"},
      {"say \"hi\"", "a<b>&c", "line\nbreak"},
      {"\u20ac \u2192 \u65e5\u672c", "sep\u2028arator", "\u2029"},
      {"", "", ""},
      {"a longer plain cell that crosses a sixteen byte block", "x", "\x01"},
  };
  std::string want = AppendBody(GridRows(grid));
  // The flag may change how the body is made, but not one byte of it.
  for (bool valid : {true, false}) {
    PackedRows packed(grid, valid);
    EXPECT_EQ(AppendBody(packed), want) << valid;
    EXPECT_EQ(ReadInPieces(packed, 7), want) << valid;
    EXPECT_EQ(AppendBodySize(packed), want.size()) << valid;
    EXPECT_EQ(PlannedBodySize(packed), want.size()) << valid;
  }
}

using testing::ShowGrid;

TEST(ParseValuesAnswer, Cases) {
  struct Case {
    std::string_view name;
    std::string_view body;
    ::testing::Matcher<std::string> want;
  };
  // Numbers keep their spelling (1e3 does not become 1000) and null becomes an empty cell. Error
  // cases match only the start of the message, leaving the decoder's wording free.
  const Case kCases[] = {
      {"ragged rows kept",
       R"({"range":"S!A1:C3","majorDimension":"ROWS","values":[["a","b","c"],["d"],[],["e",""]]})",
       "[a|b|c][d][][e|]"},
      {"no values member", R"({"range":"S!A1:C3","majorDimension":"ROWS"})", ""},
      {"values null", R"({"values":null})", ""},
      {"values empty", R"({"values":[]})", ""},
      {"numbers, booleans and null as text", R"({"values":[[1.5, -3 ,1e3,true,false,null,"x"]]})",
       "[1.5|-3|1e3|true|false||x]"},
      {"escaped strings decoded", R"({"values":[["a\"b","caf\u00e9","t\tab"]]})",
       "[a\"b|caf\xc3\xa9|t\tab]"},
      {"white space between tokens", "{ \"values\" : [ [ \"a\" , 2 ] ,\n [ ] ] }\n", "[a|2][]"},
      {"values twice: the last counts", R"({"values":[["a"],["b"]],"values":[["c"]]})", "[c]"},
      {"values twice, the last null", R"({"values":[["a"]],"x":1,"values":null})", ""},
      {"values twice, the first null", R"({"values":null,"values":[["c","d"]]})", "[c|d]"},
      {"not JSON", "<html>", StartsWith("error:json: ")},
      {"truncated", R"({"values":[["a","b"],["c")", StartsWith("error:json: ")},
      {"an array", R"([["a"]])", StartsWith("error:json: ")},
      {"values not rows", R"({"values":["a"]})", StartsWith("error:json: ")},
  };
  for (const auto& c : kCases) {
    auto grid = ParseValuesAnswer(c.body);
    EXPECT_THAT(grid ? ShowGrid(*grid) : "error:" + grid.error().message, c.want) << c.name;
  }
}

// Records what a read hands over; can be told to fail at a given cell.
class RecordingSink : public ValueSink {
 public:
  // Cells are counted from 0, so -1 never matches and the sink never fails.
  explicit RecordingSink(int fail_at_cell = -1) : fail_at_cell_(fail_at_cell) {}
  Status Cell(std::string_view text) override {
    // The failing cell is counted but not logged: with 1, "a" is kept and "b" fails, leaving "a,".
    if (cells_++ == fail_at_cell_) return Fail("disk full");
    // The comma follows each cell instead of separating them, so empty cells show too: "d,,,;" is
    // d and two empty cells.
    seen += std::string(text) + ",";
    return {};
  }
  Status EndRow() override {
    seen += ";";
    return {};
  }
  Status Restart() override {
    // Logged, not acted on, so a test sees where the restart fell among the cells.
    seen += "<restart>";
    return {};
  }
  std::string seen;

 private:
  int fail_at_cell_;
  int cells_ = 0;
};

// The read makes one pass: cells before a fault have been handed over when the call fails, and
// the caller discards them.
TEST(ReadValuesAnswer, StopsAtTheFirstFault) {
  struct Case {
    std::string_view name, body;
    int fail_at_cell;
    std::string_view want_seen;
    bool ok;
  };
  // Truncated text is refused before any cell is handed over, though its first row is complete; a
  // cell of the wrong type is met only on reaching it, after "c".
  constexpr Case kCases[] = {
      {"whole answer", R"({"values":[["a","b"],["c"]]})", -1, "a,b,;c,;", true},
      {"truncated halfway", R"({"values":[["a","b"],["c")", -1, "", false},
      {"bad cell late", R"({"values":[["a","b"],["c",{}]]})", -1, "a,b,;c,", false},
      {"not an object", R"([["a"]])", -1, "", false},
      {"sink fails on the second cell", R"({"values":[["a","b"],["c"]]})", 1, "a,", false},
      {"values twice", R"({"values":[["a"]],"values":[["b"]]})", -1, "a,;<restart>b,;", true},
  };
  for (const auto& c : kCases) {
    std::string answer(c.body);
    RecordingSink sink(c.fail_at_cell);
    Status status = ReadValuesAnswer(answer, sink);
    EXPECT_EQ(status.has_value(), c.ok) << c.name;
    EXPECT_EQ(sink.seen, c.want_seen) << c.name;
    // The read must leave the answer's text as it was, after a failure too.
    EXPECT_EQ(answer, c.body) << c.name;
    if (c.fail_at_cell >= 0 && !status) {
      // The sink's own error comes back unchanged, without the "json: " prefix of decoding errors.
      EXPECT_EQ(status.error().message, "disk full") << c.name;
    }
  }
}

// Padded rows: the widest row of the answer (its last `values` member) sets every row's width;
// a fault found by the measuring pass hands over nothing.
TEST(ReadValuesAnswer, PadsRowsToTheWidest) {
  struct Case {
    std::string_view name, body;
    std::string_view want_seen;
    bool ok;
  };
  // The width is known before the first row goes out: "a" gets two empty cells because a later row
  // has three. It is a minimum, not a limit, so with a last member one cell wide the earlier row
  // still hands over all three of its cells.
  constexpr Case kCases[] = {
      {"short rows filled", R"({"values":[["a","b","c"],["d"]]})", "a,b,c,;d,,,;", true},
      {"empty rows filled", R"({"values":[["a","b"],[],["c"]]})", "a,b,;,,;c,,;", true},
      {"the widest is a later row", R"({"values":[["a"],[1,true,null]]})", "a,,,;1,true,,;",
       true},
      {"no values", R"({"range":"Sheet1!A1:B2"})", "", true},
      {"the last values member sets the width", R"({"values":[["a","b","c"]],"values":[["d"]]})",
       "a,b,c,;<restart>d,;", true},
      {"a late fault hands over nothing", R"({"values":[["a","b"],["c",{}]]})", "", false},
  };
  for (const auto& c : kCases) {
    std::string answer(c.body);
    // This sink never fails, so an error here comes from the answer itself.
    RecordingSink sink;
    Status status = ReadValuesAnswer(answer, sink, /*pad_rows=*/true);
    EXPECT_EQ(status.has_value(), c.ok) << c.name;
    EXPECT_EQ(sink.seen, c.want_seen) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::google
