/*
 * Runs ApplyBatchUpdate on a small two-tab workbook and compares the resulting grid sizes, or the
 * refusal text, with what is expected. The first test goes through a table of request lists and
 * also looks at column A of the first tab, to see whether cells were moved, dropped or left alone.
 * The second addresses the other tab by its id and runs without a cell limit.
 */
#include "fake_google/batch_update.h"

#include <string>

#include "gtest/gtest.h"

namespace fake_google {
namespace {

// "Sheet1" (sheetId 0) holding a1 and a3, and "Other"; grids of 1000 x 26.
Spreadsheet Book() {
  Spreadsheet sheet{"book", {}};
  Tab& first = sheet.AddTab("Sheet1");
  // Rows and columns count from zero, so (2, 0) is A3 and row 2 stays empty between the two
  // values.
  first.SetCell(0, 0, "a1");
  first.SetCell(2, 0, "a3");
  sheet.AddTab("Other");
  return sheet;
}

// Writes the tabs in order, for example "1000x26 1000x26" for an untouched Book().
std::string Sizes(const Spreadsheet& sheet) {
  std::string out;
  for (const Tab& tab : sheet.tabs) {
    out += (out.empty() ? "" : " ") + std::to_string(tab.row_count) + "x" +
           std::to_string(tab.column_count);
  }
  return out;
}

// `sheet_id` and `grid` are pasted in as raw JSON, while `fields` is put between quotes. A grid of
// "{}" therefore sends no counts at all.
std::string SetSize(const std::string& sheet_id, const std::string& grid,
                    const std::string& fields) {
  return R"({"updateSheetProperties":{"properties":{"sheetId":)" + sheet_id +
         R"(,"gridProperties":)" + grid + R"(},"fields":")" + fields + "\"}}";
}

TEST(BatchUpdate, ChangesGridSizesAllOrNothing) {
  struct Case {
    std::string name;
    std::string requests;  // the members of "requests"
    // Success and refusal share this one string, so a case expecting sizes fails with the refusal
    // text if the update is turned down.
    std::string want;      // the sizes after, or the refusal
    std::string first_column = "a1,,a3";  // Sheet1's column A after, rows joined by commas
  };
  const std::string grow = SetSize("0", R"({"rowCount":5000})", "gridProperties.rowCount");
  const Case cases[] = {
      {"rows grown", grow, "5000x26 1000x26"},
      {"the same request twice changes nothing more", grow + "," + grow, "5000x26 1000x26"},
      {"both counts",
       SetSize("0", R"({"rowCount":2000,"columnCount":30})",
               "gridProperties.rowCount,gridProperties.columnCount"),
       "2000x30 1000x26"},
      {"only the named field changes",
       SetSize("0", R"({"rowCount":2000,"columnCount":30})", "gridProperties.columnCount"),
       "1000x30 1000x26"},
      {"shrinking drops the cells past the end",
       SetSize("0", R"({"rowCount":2})", "gridProperties.rowCount"), "2x26 1000x26", "a1"},
      {"rows appended", R"({"appendDimension":{"sheetId":0,"dimension":"ROWS","length":500}})",
       "1500x26 1000x26"},
      {"columns appended",
       R"({"appendDimension":{"sheetId":0,"dimension":"COLUMNS","length":4}})",
       "1000x30 1000x26"},
      {"rows inserted move the cells below down",
       R"({"insertDimension":{"range":{"sheetId":0,"dimension":"ROWS","startIndex":1,)"
       R"("endIndex":3},"inheritFromBefore":true}})",
       "1002x26 1000x26", "a1,,,,a3"},
      {"unknown sheetId", R"({"appendDimension":{"sheetId":77,"dimension":"ROWS","length":1}})",
       "Invalid requests[0].appendDimension: No grid with id: 77"},
      {"a refused request keeps the ones before it from being applied",
       grow + R"(,{"appendDimension":{"sheetId":77,"dimension":"ROWS","length":1}})",
       "Invalid requests[1].appendDimension: No grid with id: 77"},
      {"past the workbook's cell limit",
       SetSize("0", R"({"rowCount":400000})", "gridProperties.rowCount"),
       "Invalid requests[0].updateSheetProperties: This action would increase the number of "
       "cells in the workbook above the limit of 10000000 cells."},
      {"every row deleted", SetSize("0", R"({"rowCount":0})", "gridProperties.rowCount"),
       "Invalid requests[0].updateSheetProperties: You can't delete all the rows on the sheet."},
      {"a field this fake does not change", SetSize("0", "{}", "title"),
       "Invalid requests[0].updateSheetProperties: this service changes only "
       "gridProperties.rowCount and gridProperties.columnCount, not \"title\"."},
      {"inherit before the first row",
       R"({"insertDimension":{"range":{"sheetId":0,"dimension":"ROWS","startIndex":0,)"
       R"("endIndex":1},"inheritFromBefore":true}})",
       "Invalid requests[0].insertDimension: Cannot inherit properties from before the first "
       "row."},
      {"no requests", "", "Must specify at least one request."},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh workbook, so the order of the table does not matter.
    Spreadsheet sheet = Book();
    auto applied = ApplyBatchUpdate(sheet, R"({"requests":[)" + c.requests + "]}", 10'000'000);
    EXPECT_EQ(applied ? Sizes(sheet) : applied.error(), c.want) << c.name;
    if (!applied) {
      // A refusal has to leave both tabs at their starting size, even when an earlier request of
      // the batch was acceptable.
      EXPECT_EQ(Sizes(sheet), "1000x26 1000x26") << c.name << ": partly applied";
    }
    std::string column;
    // Six rows are enough to show the farthest expected value: two rows inserted at index 1 move
    // a3 from row 2 to row 4. Trailing commas are then stripped, so "a1,,a3,,," is compared as
    // "a1,,a3".
    for (int64_t row = 0; row < sheet.tabs[0].row_count && row < 6; ++row) {
      column += std::string(row == 0 ? "" : ",") + std::string(sheet.tabs[0].Cell(row, 0));
    }
    while (column.ends_with(',')) column.pop_back();
    EXPECT_EQ(column, c.first_column) << c.name;
  }
}

TEST(BatchUpdate, SecondTabByItsId) {
  Spreadsheet sheet = Book();
  // The id is read from the tab instead of being written out, so the test does not depend on how
  // ids are given to later tabs.
  std::string id = std::to_string(sheet.tabs[1].sheet_id);
  auto applied = ApplyBatchUpdate(
      sheet,
      R"({"requests":[{"appendDimension":{"sheetId":)" + id +
          R"(,"dimension":"ROWS","length":10}},{"appendDimension":{"sheetId":)" + id +
          R"(,"dimension":"ROWS","length":10}}]})",
      0);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, 2u);
  // The second append builds on the first, 1000 to 1010 to 1020, and Sheet1 keeps its size.
  EXPECT_EQ(Sizes(sheet), "1000x26 1020x26");
}

}  // namespace
}  // namespace fake_google
