/*
 * Checks the spreadsheet model through tables of cases: a literal grid becomes a one-tab workbook,
 * one operation runs on it, and the returned range or text and the cells left behind are compared
 * with literals. Range texts go through the real ParseA1Range, so a parsing fault shows up in the
 * append and update cases too. Results are mostly read back with ReadRange or RenderRange over a
 * default GridRange, which is the whole first tab; both drop empty ends, so expected grids need no
 * padding to 1000 x 26. Cases build a fresh workbook each, so their order does not matter.
 */
#include "fake_google/spreadsheet_model.h"

#include <optional>
#include <string>
#include <vector>

#include "fake_google/grid_dimensions.h"
#include "fake_google/json_text.h"
#include "gtest/gtest.h"

namespace fake_google {
namespace {

// One tab, "Sheet1", holding `grid`; cells typed when they start with "=".
Spreadsheet Book(const Grid& grid) {
  // The tab keeps the default 1000 x 26 size however small `grid` is; the limit cases below count
  // on that. The reference from AddTab points into sheet.tabs and holds only while no other tab is
  // added.
  Spreadsheet sheet{"book", {}};
  Tab& tab = sheet.AddTab("Sheet1");
  for (size_t r = 0; r < grid.size(); ++r) {
    for (size_t c = 0; c < grid[r].size(); ++c) {
      tab.SetCell(static_cast<int64_t>(r), static_cast<int64_t>(c), grid[r][c],
                  grid[r][c].starts_with("="));
    }
  }
  return sheet;
}

// A text that does not parse is recorded as a failure but does not stop the test: the caller goes
// on with the default range, the whole first tab.
GridRange Range(const Spreadsheet& sheet, const std::string& text) {
  std::optional<GridRange> range = ParseA1Range(sheet, text);
  EXPECT_TRUE(range) << text;
  return range.value_or(GridRange{});
}

// "B7" for where an append to `range` begins.
std::string AppendCell(const Spreadsheet& sheet, const std::string& range) {
  // The place is zero-based and A1 rows count from 1: row 6, column 1 gives "B7".
  AppendPlace place = FindAppendPlace(sheet, Range(sheet, range));
  return ColumnLetters(place.column) + std::to_string(place.row + 1);
}

// Gives a nested brace list the AppendGrid type, so that std::nullopt and plain texts can stand
// side by side in one row.
AppendGrid Rows(std::vector<std::vector<std::optional<std::string>>> rows) { return rows; }

// The guide's example: tables A1:C2 and B4:D6.
const Grid kTwoTables = {
    {"x", "x", "x"},
    {"x", "x", "x"},
    {},
    {"", "x", "x", "x"},
    {"", "x", "x", "x"},
    {"", "x", "x", "x"},
};

// Only the place is searched for here; nothing is written to the workbook.
TEST(TableSearch, FindsTheLastTableThatMeetsTheRange) {
  struct Case {
    std::string name;
    Grid grid;
    std::string range, want;
  };
  // For the whole tab both tables meet the range and the lower one, B4:D6, wins: the row below it
  // is 7 and its first column is B. E4 shares row 4 with that table but no column, so the append
  // stays at E4. In the notes case the rows with only a note still hold a value, so the table is
  // A1:D4 and an append aimed at C:D lands at A5, under the notes.
  const Case cases[] = {
      {"whole tab", kTwoTables, "Sheet1", "B7"},
      {"one cell of the lower table", kTwoTables, "Sheet1!B4", "B7"},
      {"cells inside the lower table", kTwoTables, "Sheet1!C5:D5", "B7"},
      {"meets both tables", kTwoTables, "Sheet1!B2:D4", "B7"},
      {"holds the lower table", kTwoTables, "Sheet1!A3:G10", "B7"},
      {"upper table reaches beyond the range", kTwoTables, "Sheet1!A1", "A3"},
      {"beside a table's rows, in no table", kTwoTables, "Sheet1!E4", "E4"},
      {"left of a table's columns", kTwoTables, "Sheet1!A4", "A4"},
      {"empty tab", {}, "Sheet1!C5:D", "C5"},
      {"below every table", kTwoTables, "Sheet1!A20:C", "A20"},
      {"blank first column: part 2 starts one column right",
       {{"", "a"}, {"", "b"}, {"", "c"}},
       "Sheet1!A3:B3",
       "B4"},
      {"notes in A:B beside an upload in C:D",
       {{"note", "n", "r1", "r1"}, {"note", "", "r2", "r2"}, {"note"}, {"note"}},
       "Sheet1!C:D",
       "A5"},
      {"an empty last record ends the table",
       {{"a", "b"}, {"c", "d"}, {"", ""}},
       "Sheet1!A3:B3",
       "A3"},
      {"a formula that shows empty is a value", {{"a"}, {"=T(0)"}}, "Sheet1!A:A", "A3"},
      {"a value far right joins the row to the table", {{"a"}, {"", "", "", "", "z"}},
       "Sheet1!A:A", "A3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppendCell(Book(c.grid), c.range), c.want) << c.name;
  }
}

TEST(AppendRows, WritesBelowTheTableAndNamesIt) {
  struct Case {
    std::string name;
    std::string range;
    bool insert_rows;
    std::string table, updated;
    Grid after;
  };
  // The blank third row ends the table at B2 and keeps "keep" out of it. One appended row just
  // fills that blank row, so "keep" stays in row 4 when overwriting; with an inserted row the
  // blank moves to row 4 and "keep" to row 5.
  const Grid below = {{"x", "x"}, {"x", "x"}, {}, {"keep"}};
  const Case cases[] = {
      {"overwrite", "Sheet1!A1", false, "Sheet1!A1:B2", "Sheet1!A3:B3",
       {{"x", "x"}, {"x", "x"}, {"n", "m"}, {"keep"}}},
      {"insert rows moves the rows below down", "Sheet1!A1", true, "Sheet1!A1:B2",
       "Sheet1!A3:B3", {{"x", "x"}, {"x", "x"}, {"n", "m"}, {}, {"keep"}}},
      {"no table: the range's first cell", "Sheet1!C7", false, "", "Sheet1!C7:D7",
       {{"x", "x"}, {"x", "x"}, {}, {"keep"}, {}, {}, {"", "", "n", "m"}}},
  };
  for (const Case& c : cases) {
    Spreadsheet sheet = Book(below);
    AppendOutcome outcome =
        AppendRows(sheet, Range(sheet, c.range), Rows({{"n", "m"}}), false, c.insert_rows);
    EXPECT_EQ(outcome.table_range, c.table) << c.name;
    EXPECT_EQ(outcome.updated_range, c.updated) << c.name;
    EXPECT_EQ(ReadRange(sheet, GridRange{}), c.after) << c.name;
  }
}

// Covers both results of UpdateCells: the range written, or the service's message with the cells
// untouched.
TEST(UpdateCells, WritesExactlyWhereAskedWithinTheGrid) {
  struct Case {
    std::string name;
    std::string range;
    AppendGrid rows;
    std::string want;  // the updated range, or the refusal
    Grid after;
  };
  const Grid before = {{"a", "b"}, {"c", "d"}};
  // An empty `after` has two meanings: for a refusal the cells must equal `before`, and for the
  // Z1000 write the cells are not compared, since the literal would need 1000 rows. The ranges in
  // the messages follow from the size sent: 202 rows from row 999 end at 999 + 202 - 1 = 1200, and
  // three columns from Y end at AA, one past Z.
  const Case cases[] = {
      {"one cell marks the start", "Sheet1!B2", Rows({{"1", "2"}, {"3"}}), "Sheet1!B2:C3",
       {{"a", "b"}, {"c", "1", "2"}, {"", "3"}}},
      {"null leaves a cell, \"\" empties one", "Sheet1!A1:B1", Rows({{std::nullopt, ""}}),
       "Sheet1!A1:B1", {{"a"}, {"c", "d"}}},
      {"open rows take what is sent", "Sheet1!A5:B", Rows({{"e", "f"}}), "Sheet1!A5:B5",
       {{"a", "b"}, {"c", "d"}, {}, {}, {"e", "f"}}},
      {"last row of the grid", "Sheet1!Z1000", Rows({{"z"}}), "Sheet1!Z1000", {}},
      {"rows past the grid", "Sheet1!A1001", Rows({{"1", "2"}}),
       "Range ('Sheet1'!A1001:B1001) exceeds grid limits. Max rows: 1000, max columns: 26", {}},
      {"many rows past the grid", "Sheet1!A999",
       AppendGrid(202, {std::string("1"), std::string("2")}),
       "Range ('Sheet1'!A999:B1200) exceeds grid limits. Max rows: 1000, max columns: 26", {}},
      {"columns past the grid", "Sheet1!Y1", Rows({{"1", "2", "3"}}),
       "Range ('Sheet1'!Y1:AA1) exceeds grid limits. Max rows: 1000, max columns: 26", {}},
      {"more rows than the range holds", "Sheet1!A1:B2", Rows({{"1"}, {"2"}, {"3"}}),
       "Requested writing within range [Sheet1!A1:B2], but tried writing to row [3]", {}},
      {"more columns than the range holds", "Sheet1!A1:B2", Rows({{"1", "2", "3"}}),
       "Requested writing within range [Sheet1!A1:B2], but tried writing to column [C]", {}},
  };
  for (const Case& c : cases) {
    Spreadsheet sheet = Book(before);
    auto outcome = UpdateCells(sheet, Range(sheet, c.range), c.rows);
    // One string stands for either result, so a write that should have been refused fails here by
    // showing its range in place of the message.
    EXPECT_EQ(outcome ? outcome->updated_range : outcome.error(), c.want) << c.name;
    Grid after = ReadRange(sheet, GridRange{});
    if (c.after.empty() && !outcome) {
      EXPECT_EQ(after, before) << c.name << ": a refused update wrote";
    } else if (!c.after.empty()) {
      EXPECT_EQ(after, c.after) << c.name;
    }
    // The size is checked after successes and refusals alike, because an update must not grow the
    // grid as an append may.
    EXPECT_EQ(sheet.tabs[0].row_count, 1000) << c.name << ": the grid grew";
    EXPECT_EQ(sheet.tabs[0].column_count, 26) << c.name << ": the grid grew";
  }
}

// Nulls count towards the range but not towards the cells. The three rows sent from C3 span C3:E5;
// row 4 holds only a null, so 2 rows are updated. The cells are "a", "c" and the emptying "",
// which makes 3. The columns number 3, although D receives only a null.
TEST(UpdateCells, CountsWhatItWrites) {
  Spreadsheet sheet = Book({});
  auto outcome = UpdateCells(sheet, Range(sheet, "Sheet1!C3"),
                             Rows({{"a", std::nullopt, "c"}, {std::nullopt}, {""}}));
  // Stops the test on a refusal, since the lines below dereference the outcome.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->updated_range, "Sheet1!C3:E5");
  EXPECT_EQ(outcome->updated_rows, 2);
  EXPECT_EQ(outcome->updated_columns, 3);
  EXPECT_EQ(outcome->updated_cells, 3);
}

TEST(RenderRange, FormulasThatGiveAnEmptyTextShowEmpty) {
  struct Case {
    std::string name;
    ValueRender render;
    std::vector<std::vector<std::string>> want;
  };
  // Typed cells: formulas, a number; the last row shows nothing but under FORMULA.
  const Grid grid = {{"a", "=T(0)", "=SUM(1,2)"}, {"=\"\"", "5", "= t(\"x\") "}, {"=T(A1)"}};
  // Expected cells are JSON text: JsonQuote("5") is the string and a bare 5 the number. The
  // lower-case "= t(\"x\") " with its spaces must also count as a formula that shows empty, so
  // outside FORMULA the second row ends after two cells and the third row is gone.
  const std::string empty = JsonQuote(""), a = JsonQuote("a"), sum = JsonQuote("=SUM(1,2)");
  const Case cases[] = {
      {"formatted", ValueRender::kFormattedValue, {{a, empty, sum}, {empty, JsonQuote("5")}}},
      {"unformatted", ValueRender::kUnformattedValue, {{a, empty, sum}, {empty, "5"}}},
      {"formula", ValueRender::kFormula,
       {{a, JsonQuote("=T(0)"), sum},
        {JsonQuote("=\"\""), "5", JsonQuote("= t(\"x\") ")},
        {JsonQuote("=T(A1)")}}},
  };
  for (const Case& c : cases) {
    Spreadsheet sheet = Book(grid);
    // Book marks only texts starting with "=" as typed. Entered again as typed, "5" is a number;
    // left raw it would be rendered as a quoted string under each option.
    sheet.tabs[0].SetCell(1, 1, "5", true);
    EXPECT_EQ(RenderRange(sheet, GridRange{}, c.render, DateTimeRender::kSerialNumber), c.want)
        << c.name;
    // The tests' own view is what was written.
    EXPECT_EQ(ReadRange(sheet, GridRange{}).size(), 3u) << c.name;
  }
}

// The same text that shows empty when typed must come back as a quoted string when raw, and its
// row must not be trimmed away.
TEST(RenderRange, FormulaTextEnteredRawIsText) {
  Spreadsheet sheet{"book", {}};
  sheet.AddTab("Sheet1").SetCell(0, 0, "=T(0)", false);
  EXPECT_EQ(RenderRange(sheet, GridRange{}, ValueRender::kFormattedValue,
                        DateTimeRender::kSerialNumber),
            (std::vector<std::vector<std::string>>{{JsonQuote("=T(0)")}}));
}

// Two workbooks given the same tab names in the same order must agree on the third tab's id, so an
// id may not come from a counter shared between workbooks.
TEST(Tabs, SheetIdsAreStableAndDistinct) {
  Spreadsheet first{"a", {}}, second{"b", {}};
  for (Spreadsheet* sheet : {&first, &second}) {
    for (const char* name : {"Sheet1", "data-clean", "raw-api"}) sheet->AddTab(name);
  }
  EXPECT_EQ(first.tabs[0].sheet_id, 0);
  EXPECT_GT(first.tabs[1].sheet_id, 0);
  EXPECT_GT(first.tabs[2].sheet_id, 0);
  EXPECT_NE(first.tabs[1].sheet_id, first.tabs[2].sheet_id);
  EXPECT_EQ(first.tabs[2].sheet_id, second.tabs[2].sheet_id);
  // Compares addresses: the lookup must return the tab inside the workbook, not a copy.
  EXPECT_EQ(first.FindTabById(first.tabs[2].sheet_id), &first.tabs[2]);
  EXPECT_EQ(first.FindTabById(-1), nullptr);
}

// Checks the reported size and the cells separately, since a change can affect one without the
// other.
TEST(GridDimensions, ResizeAndInsert) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Tab&);
    int64_t rows, columns;
    Grid after;
  };
  const Grid grid = {{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}};
  // Sizes start from 1000 x 26: two rows inserted at index 1 give 1002 rows, with two blank rows
  // between "a" and "d". Five rows at index 900 lie beyond the three filled rows, so only the
  // count changes, to 1005.
  const Case cases[] = {
      {"shrinking drops cells", [](Tab& t) { ResizeGrid(t, 2, 2); }, 2, 2,
       {{"a", "b"}, {"d", "e"}}},
      {"growing keeps them", [](Tab& t) { ResizeGrid(t, 5000, 30); }, 5000, 30, grid},
      {"rows inserted", [](Tab& t) { InsertDimension(t, Dimension::kRows, 1, 2); }, 1002, 26,
       {{"a", "b", "c"}, {}, {}, {"d", "e", "f"}, {"g", "h", "i"}}},
      {"columns inserted", [](Tab& t) { InsertDimension(t, Dimension::kColumns, 0, 1); }, 1000,
       27, {{"", "a", "b", "c"}, {"", "d", "e", "f"}, {"", "g", "h", "i"}}},
      {"inserted past the cells", [](Tab& t) { InsertDimension(t, Dimension::kRows, 900, 5); },
       1005, 26, grid},
  };
  for (const Case& c : cases) {
    Spreadsheet sheet = Book(grid);
    c.change(sheet.tabs[0]);
    EXPECT_EQ(sheet.tabs[0].row_count, c.rows) << c.name;
    EXPECT_EQ(sheet.tabs[0].column_count, c.columns) << c.name;
    EXPECT_EQ(ReadRange(sheet, GridRange{}), c.after) << c.name;
  }
}

}  // namespace
}  // namespace fake_google
