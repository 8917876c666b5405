// The in-memory spreadsheets behind the fake Sheets endpoints: tabs of text cells, A1 ranges
// and the value operations (get, append, update, clear) as the service performs them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_google {

// Rows of text cells, first row first; rows may differ in length.
using Grid = std::vector<std::vector<std::string>>;

// Rows as an append request carries them: a null cell leaves the cell below unchanged.
using AppendGrid = std::vector<std::vector<std::optional<std::string>>>;

struct Tab {
  std::string name;
  // The tab's stable id (sheetId): 0 for a workbook's first tab, a positive number for others.
  int64_t sheet_id = 0;
  // The grid's size as the service reports it; a new tab has Google's default 1000 x 26.
  int64_t row_count = 1000;
  int64_t column_count = 26;
  // cells[row][column], zero-based; missing rows and cells are empty.
  Grid cells;
  // typed[row][column]: the cell was entered as if typed (USER_ENTERED), so its text may stand
  // for a number, a boolean, a date or a formula. Missing entries are false: the text is text.
  std::vector<std::vector<bool>> typed;

  std::string_view Cell(int64_t row, int64_t column) const;
  bool Typed(int64_t row, int64_t column) const;
  void SetCell(int64_t row, int64_t column, std::string value, bool typed = false);
};

struct Spreadsheet {
  std::string id;
  std::vector<Tab> tabs;

  Tab* FindTab(std::string_view name);
  // nullptr when no tab has this sheetId.
  Tab* FindTabById(int64_t sheet_id);
  // Adds a tab of the default size with a sheetId no other tab has: 0 for the first one.
  Tab& AddTab(std::string name);
};

// A rectangle of one tab, zero-based and inclusive. kOpen as a last row or column means the
// range runs to the end of the grid ("A:D", "A5:C").
struct GridRange {
  static constexpr int64_t kOpen = -1;
  size_t tab = 0;
  int64_t first_row = 0;
  int64_t last_row = kOpen;
  int64_t first_column = 0;
  int64_t last_column = kOpen;
};

// Reads an A1 range: "Tab", "Tab!A:D", "'My tab'!A1:C3", "A1:C3" (first tab), "Tab!B2",
// "Tab!2:5". A text without a tab name is taken as a tab name first, then as cells of the first
// tab. nullopt when the text is no range or names a tab that `sheet` lacks.
std::optional<GridRange> ParseA1Range(const Spreadsheet& sheet, std::string_view text);

// The range as the service writes it back, open ends closed at the grid's edge:
// "Sheet1!A1:D1000", "'data-clean'!A1:Z1000", "Sheet1!B2" for one cell.
std::string FormatRange(const Spreadsheet& sheet, const GridRange& range);

// "A" for 0, "Z" for 25, "AA" for 26.
std::string ColumnLetters(int64_t column);

// The texts of the range as written, each row without its trailing empty cells and without the
// empty rows at the end (a formula is its text, whatever it shows).
Grid ReadRange(const Spreadsheet& sheet, const GridRange& range);

// How values.get renders cells: valueRenderOption and dateTimeRenderOption.
enum class ValueRender { kFormattedValue, kUnformattedValue, kFormula };
enum class DateTimeRender { kSerialNumber, kFormattedString };

// The cells of ReadRange, each as the JSON value values.get answers with under these options.
// Text entered raw is always a string. Text entered as typed is read as the service reads it:
// "=..." a formula, a decimal number a number, TRUE or FALSE (any letter case) a boolean,
// M/D/YYYY a date. Formatted, every cell is its text as entered (formulas are not calculated
// here). Unformatted, numbers are JSON numbers, booleans true or false and dates their serial
// number (days since 1899-12-30) or, as formatted strings, their text; a formula stays its text.
// As formulas, the same but for formulas, which are always their text. A formula whose result
// is an empty text (="" or =T(...)) shows empty, formatted and unformatted, so cells and rows of
// them at the end are left out as empty ones are.
std::vector<std::vector<std::string>> RenderRange(const Spreadsheet& sheet,
                                                  const GridRange& range, ValueRender value,
                                                  DateTimeRender date_time);

// True for a typed formula whose result is always an empty text: ="" and =T(...).
bool ShowsEmpty(std::string_view text, bool typed);

struct AppendOutcome {
  // The table found in the range before the append; empty when no table meets the range.
  std::string table_range;
  // Where the rows went; empty when nothing was written.
  std::string updated_range;
  int64_t updated_rows = 0;
  int64_t updated_columns = 0;
  int64_t updated_cells = 0;
};

// A block of cells, zero-based and inclusive at both ends.
struct CellBlock {
  int64_t first_row = 0, last_row = 0, first_column = 0, last_column = 0;
  friend bool operator==(const CellBlock&, const CellBlock&) = default;
};

// Where an append to a range writes its first cell.
struct AppendPlace {
  int64_t row = 0;
  int64_t column = 0;
  // The table it writes below; nullopt when none meets the range.
  std::optional<CellBlock> table;
};

// The service's table search. A table is a run of adjacent rows that each hold a value (in any
// column), as wide as the leftmost to the rightmost value of those rows; it may reach beyond
// the range. An append writes below the lowest table that shares a row and a column with the
// range, from that table's first column; when none does, at the range's first cell.
AppendPlace FindAppendPlace(const Spreadsheet& sheet, const GridRange& range);

// Cells of all tabs' grids together, each tab counted as rows x columns.
int64_t WorkbookCells(const Spreadsheet& sheet);

// Writes `rows` at FindAppendPlace's cell. The grid grows to fit. `typed` marks the cells as
// entered as if typed (USER_ENTERED). With `insert_rows` (insertDataOption=INSERT_ROWS) whole
// rows are inserted for them first, so the rows below move down; otherwise they overwrite
// what stands there.
AppendOutcome AppendRows(Spreadsheet& sheet, const GridRange& range, const AppendGrid& rows,
                         bool typed = false, bool insert_rows = false);

// Writes `rows` from the range's top-left cell, as values.update does; a null cell is left
// as it was and "" empties one. The grid never grows. A range of one cell only marks where the
// rows begin; a wider range bounds them. Fails, writing nothing, with the service's message
// when a cell would fall past the grid or outside the range.
std::expected<AppendOutcome, std::string> UpdateCells(Spreadsheet& sheet, const GridRange& range,
                                                      const AppendGrid& rows, bool typed = false);

// Empties the cells of the range.
void ClearRange(Spreadsheet& sheet, const GridRange& range);

}  // namespace fake_google
