/*
 * Works out what reads, appends, updates and clears do to a workbook held in memory. ParseA1Range
 * turns A1 text into a zero-based GridRange, the reading and writing functions take that range,
 * and FormatCells turns positions back into one-based text. A tab keeps cell texts beside a grid
 * of typed flags; both may be smaller than its row and column counts, so lookups check bounds.
 * AppendRows and UpdateCells both write through WriteRows and Tab::SetCell.
 */
#include "fake_google/spreadsheet_model.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "fake_google/json_text.h"

namespace fake_google {
namespace {

// Past the last column (ZZZ) and row the service allows.
constexpr int64_t kMaxColumns = 18278;
constexpr int64_t kMaxRows = 10'000'000;

// One end of the cell part of a range: column letters, row digits, or both.
struct CellRef {
  std::optional<int64_t> column;
  std::optional<int64_t> row;
};

// Reads letters, then digits; either part may be missing, but not both. Results are zero-based:
// "AA10" gives 1 * 26 + 1 = 27 and 10, stored as column 26 and row 9. Leftover text, as in "A1B",
// fails.
std::optional<CellRef> ParseCellRef(std::string_view text) {
  CellRef ref;
  size_t i = 0;
  int64_t column = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
    column = column * 26 + (std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 1);
    // Tested after each letter, so a long word stops here before the sum can overflow.
    if (column > kMaxColumns) return std::nullopt;
    ++i;
  }
  if (i > 0) ref.column = column - 1;
  size_t digits_start = i;
  int64_t row = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    row = row * 10 + (text[i] - '0');
    if (row > kMaxRows) return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  if (i > digits_start) {
    // A1 rows count from 1, so "A0" names no cell.
    if (row == 0) return std::nullopt;
    ref.row = row - 1;
  }
  if (!ref.column && !ref.row) return std::nullopt;
  return ref;
}

// The cell part of a range ("A1", "A:D", "B2:C", "3:4") applied to `range`.
bool ParseCells(std::string_view text, GridRange& range) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto cell = ParseCellRef(text);
    // Without a colon both parts are needed; "A" or "5" alone is not a range.
    if (!cell || !cell->column || !cell->row) return false;
    range.first_column = range.last_column = *cell->column;
    range.first_row = range.last_row = *cell->row;
    return true;
  }
  auto start = ParseCellRef(text.substr(0, colon));
  auto end = ParseCellRef(text.substr(colon + 1));
  if (!start || !end) return false;
  // "A:1" mixes a column range with a row range.
  if ((!start->column && !end->row) || (!start->row && !end->column)) return false;
  // A missing start means the first column or row, and a missing end stays open: "B2:C" covers
  // columns 1 to 2 from row 1 downwards.
  range.first_column = start->column.value_or(0);
  range.first_row = start->row.value_or(0);
  range.last_column = end->column.value_or(GridRange::kOpen);
  range.last_row = end->row.value_or(GridRange::kOpen);
  // Reversed ends are put in order, columns and rows separately, so "D1:A5" reads as "A1:D5". An
  // open end is a marker and not a position, so it takes no part.
  if (range.last_column != GridRange::kOpen && range.last_column < range.first_column) {
    std::swap(range.first_column, range.last_column);
  }
  if (range.last_row != GridRange::kOpen && range.last_row < range.first_row) {
    std::swap(range.first_row, range.last_row);
  }
  return true;
}

std::optional<size_t> TabIndex(const Spreadsheet& sheet, std::string_view name) {
  for (size_t i = 0; i < sheet.tabs.size(); ++i) {
    if (sheet.tabs[i].name == name) return i;
  }
  return std::nullopt;
}

bool LooksLikeCell(std::string_view name) {
  GridRange ignored;
  return ParseCells(name, ignored);
}

// Tab names are quoted in answers unless they are a plain word that cannot be read as cells.
std::string QuotedTabName(std::string_view name) {
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
               std::all_of(name.begin(), name.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
               });
  // "Sheet1" stays plain because its letters run past the column limit, while "Q1" is quoted
  // because it would read as a cell.
  if (plain && !LooksLikeCell(name)) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    // Doubled as ParseA1Range expects, so it's becomes 'it''s' and reads back unchanged.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

int64_t LastRow(const Tab& tab, const GridRange& range) {
  // An open end follows the tab's current size; a bounded one is returned as it is, even past the
  // last row.
  return range.last_row == GridRange::kOpen ? tab.row_count - 1 : range.last_row;
}

int64_t LastColumn(const Tab& tab, const GridRange& range) {
  return range.last_column == GridRange::kOpen ? tab.column_count - 1 : range.last_column;
}

std::string FormatCells(const Tab& tab, int64_t first_row, int64_t first_column, int64_t last_row,
                        int64_t last_column) {
  std::string out =
      QuotedTabName(tab.name) + "!" + ColumnLetters(first_column) + std::to_string(first_row + 1);
  // A single cell is written without a colon: "Sheet1!A1", but "Sheet1!A1:B3" for rows 0 to 2 and
  // columns 0 to 1.
  if (first_row != last_row || first_column != last_column) {
    out += ":" + ColumnLetters(last_column) + std::to_string(last_row + 1);
  }
  return out;
}

}  // namespace

std::string_view Tab::Cell(int64_t row, int64_t column) const {
  // A position outside the stored rows reads as empty, since rows are stored only as far as they
  // were written. The view points into the stored text, so it must not be kept across a write.
  if (row < 0 || static_cast<size_t>(row) >= cells.size()) return {};
  const auto& cells_of_row = cells[static_cast<size_t>(row)];
  if (column < 0 || static_cast<size_t>(column) >= cells_of_row.size()) return {};
  return cells_of_row[static_cast<size_t>(column)];
}

bool Tab::Typed(int64_t row, int64_t column) const {
  if (row < 0 || static_cast<size_t>(row) >= typed.size()) return false;
  const auto& of_row = typed[static_cast<size_t>(row)];
  return column >= 0 && static_cast<size_t>(column) < of_row.size() &&
         of_row[static_cast<size_t>(column)];
}

// Row and column must not be negative: they are cast to unsigned indexes here without a check.
void Tab::SetCell(int64_t row, int64_t column, std::string value, bool entered_typed) {
  auto r = static_cast<size_t>(row);
  auto c = static_cast<size_t>(column);
  // Emptying a cell that is already empty must not enlarge the storage or the tab's row and column
  // counts.
  if (value.empty() && Cell(row, column).empty()) return;
  if (cells.size() <= r) cells.resize(r + 1);
  if (cells[r].size() <= c) cells[r].resize(c + 1);
  cells[r][c] = std::move(value);
  // The flags grow only to set one or to reset one already set; Typed reads a missing flag as
  // false.
  if (entered_typed || Typed(row, column)) {
    if (typed.size() <= r) typed.resize(r + 1);
    if (typed[r].size() <= c) typed[r].resize(c + 1);
    typed[r][c] = entered_typed;
  }
  row_count = std::max(row_count, row + 1);
  column_count = std::max(column_count, column + 1);
}

Tab* Spreadsheet::FindTab(std::string_view name) {
  auto index = TabIndex(*this, name);
  return index ? &tabs[*index] : nullptr;
}

Tab* Spreadsheet::FindTabById(int64_t sheet_id) {
  for (Tab& tab : tabs) {
    if (tab.sheet_id == sheet_id) return &tab;
  }
  return nullptr;
}

Tab& Spreadsheet::AddTab(std::string name) {
  Tab tab;
  // The first tab keeps its default id. Later ones get a number from 1 to 2,000,000,000, moved up
  // by one while another tab holds it.
  if (!tabs.empty()) {
    // Drawn from the name, so the same workbook gets the same ids on every run.
    uint64_t hash = 14695981039346656037u;
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    tab.sheet_id = static_cast<int64_t>(hash % 2'000'000'000u) + 1;
    while (FindTabById(tab.sheet_id) != nullptr) ++tab.sheet_id;
  }
  tab.name = std::move(name);
  tabs.push_back(std::move(tab));
  return tabs.back();
}

std::string ColumnLetters(int64_t column) {
  std::string letters;
  // There is no zero digit, hence the n - 1. Column 26 starts with n = 27: 26 % 26 gives 'A', n
  // becomes 1 and gives another 'A', so the result is "AA"; column 25 gives "Z".
  for (int64_t n = column + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

std::optional<GridRange> ParseA1Range(const Spreadsheet& sheet, std::string_view text) {
  if (text.empty() || sheet.tabs.empty()) return std::nullopt;
  GridRange range;
  std::string_view cells;
  if (text.front() == '\'') {
    // A quoted tab name; a doubled quote stands for one.
    std::string name;
    size_t i = 1;
    for (;; ++i) {
      // The text ended before the closing quote.
      if (i >= text.size()) return std::nullopt;
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          name.push_back('\'');
          ++i;
          continue;
        }
        break;
      }
      name.push_back(text[i]);
    }
    auto index = TabIndex(sheet, name);
    if (!index) return std::nullopt;
    range.tab = *index;
    std::string_view rest = text.substr(i + 1);
    // A tab name alone leaves the cell bounds at the defaults of GridRange.
    if (rest.empty()) return range;
    if (rest.front() != '!') return std::nullopt;
    cells = rest.substr(1);
  } else {
    size_t bang = text.find('!');
    if (bang == std::string_view::npos) {
      // The tab name is tried before the cells, so a tab called "A1" wins over the cell A1.
      if (auto index = TabIndex(sheet, text)) {
        range.tab = *index;
        return range;
      }
      cells = text;
    } else {
      auto index = TabIndex(sheet, text.substr(0, bang));
      if (!index) return std::nullopt;
      range.tab = *index;
      cells = text.substr(bang + 1);
    }
  }
  if (!ParseCells(cells, range)) return std::nullopt;
  return range;
}

std::string FormatRange(const Spreadsheet& sheet, const GridRange& range) {
  const Tab& tab = sheet.tabs[range.tab];
  return FormatCells(tab, range.first_row, range.first_column, LastRow(tab, range),
                     LastColumn(tab, range));
}

Grid ReadRange(const Spreadsheet& sheet, const GridRange& range) {
  // The range's tab index must be valid, as the functions that take a range use it unchecked.
  const Tab& tab = sheet.tabs[range.tab];
  int64_t last_row =
      std::min<int64_t>(LastRow(tab, range), static_cast<int64_t>(tab.cells.size()) - 1);
  int64_t last_column = LastColumn(tab, range);
  Grid grid;
  for (int64_t row = range.first_row; row <= last_row; ++row) {
    const auto& source = tab.cells[static_cast<size_t>(row)];
    // One past the last column to copy, cut to what this row stores; it may fall before the first
    // column, and the row then comes out empty.
    int64_t end = std::min<int64_t>(last_column + 1, static_cast<int64_t>(source.size()));
    while (end > range.first_column && source[static_cast<size_t>(end - 1)].empty()) --end;
    std::vector<std::string> values;
    for (int64_t column = range.first_column; column < end; ++column) {
      values.push_back(source[static_cast<size_t>(column)]);
    }
    // A blank row between others is kept as an empty entry, so entry r still stands for row
    // first_row + r, which RenderRange relies on. Blank rows at the end are dropped below.
    grid.push_back(std::move(values));
  }
  while (!grid.empty() && grid.back().empty()) grid.pop_back();
  return grid;
}

namespace {

// A decimal number as typed: sign, digits with at most one point, an exponent.
bool IsTypedNumber(std::string_view text, double& value) {
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  // One sign has been taken off, so "+-5" fails here, as do "-" and "e5".
  if (rest.empty() || !(std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '.')) {
    return false;
  }
  // strtod, as floating-point from_chars is missing from some standard libraries. The checks
  // above and below keep it to plain decimal text (no "inf", "nan" or hexadecimal).
  std::string copy(rest);
  if (copy.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(copy.c_str(), &end);
  // Out-of-range numbers such as "1e999" set errno, and "1.2.3" leaves `end` short of the text.
  if (errno != 0 || end != copy.c_str() + copy.size()) return false;
  // The sign was removed before parsing, so it is put back here.
  if (text[0] == '-') value = -value;
  return true;
}

// M/D/YYYY as typed, as days since 1899-12-30.
bool IsTypedDate(std::string_view text, int64_t& serial) {
  unsigned month = 0, day = 0;
  int year = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  // Reads one number of at most `most` characters and moves `p` past it; on failure `p` stays
  // where it was.
  auto number = [&](auto& out, size_t most) {
    const char* start = p;
    auto [next, error] = std::from_chars(p, end, out);
    if (error != std::errc() || next == start || static_cast<size_t>(next - start) > most) {
      return false;
    }
    p = next;
    return true;
  };
  // Each test against `end` comes before the character is read, because a string_view need not end
  // in a null character.
  if (!number(month, 2) || p == end || *p++ != '/' || !number(day, 2) || p == end ||
      *p++ != '/' || !number(year, 4) || p != end) {
    return false;
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // Turns down days the calendar lacks, such as 2/30/2024.
  if (!date.ok()) return false;
  constexpr std::chrono::year_month_day kEpoch{std::chrono::year(1899), std::chrono::month(12),
                                               std::chrono::day(30)};
  // 1/1/1900 gives 2, as it is two days after the epoch.
  serial = (std::chrono::sys_days(date) - std::chrono::sys_days(kEpoch)).count();
  return true;
}

std::string NumberJson(double value) {
  char buffer[32];
  // Writes the shortest text that reads back as the same double, which fits in 32 characters. No
  // null character is added, so the string is built from both ends.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

std::string RenderCell(std::string_view text, bool typed, ValueRender value,
                       DateTimeRender date_time) {
  // Comes first so that a formula showing nothing renders as empty, except when formulas
  // themselves are asked for.
  if (value != ValueRender::kFormula && ShowsEmpty(text, typed)) return "\"\"";
  if (!typed || value == ValueRender::kFormattedValue || text.empty()) return JsonQuote(text);
  // Formulas are not calculated; their text is given back.
  if (text[0] == '=') return JsonQuote(text);
  double number = 0;
  if (IsTypedNumber(text, number)) return NumberJson(number);
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "TRUE" || upper == "FALSE") return upper == "TRUE" ? "true" : "false";
  int64_t serial = 0;
  if (IsTypedDate(text, serial)) {
    return date_time == DateTimeRender::kSerialNumber ? std::to_string(serial) : JsonQuote(text);
  }
  return JsonQuote(text);
}

}  // namespace

std::vector<std::vector<std::string>> RenderRange(const Spreadsheet& sheet,
                                                  const GridRange& range, ValueRender value,
                                                  DateTimeRender date_time) {
  const Tab& tab = sheet.tabs[range.tab];
  // ReadRange trims by stored text, but a formula like =T(A1) has text and can still render as
  // empty, so the rendered rows are trimmed again below.
  Grid texts = ReadRange(sheet, range);
  std::vector<std::vector<std::string>> rendered(texts.size());
  for (size_t r = 0; r < texts.size(); ++r) {
    for (size_t c = 0; c < texts[r].size(); ++c) {
      bool typed = tab.Typed(range.first_row + static_cast<int64_t>(r),
                             range.first_column + static_cast<int64_t>(c));
      rendered[r].push_back(RenderCell(texts[r][c], typed, value, date_time));
    }
    while (!rendered[r].empty() && rendered[r].back() == "\"\"") rendered[r].pop_back();
  }
  while (!rendered.empty() && rendered.back().empty()) rendered.pop_back();
  return rendered;
}

bool ShowsEmpty(std::string_view text, bool typed) {
  // Text that was not typed is shown as it stands, even with a leading equals sign.
  if (!typed || !text.starts_with('=')) return false;
  text.remove_prefix(1);
  auto is_space = [](char c) { return c == ' '; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // With the equals sign and spaces gone, ="" matches here and =T(A1) below, while =TRIM(A1) does
  // not, as its second letter is no parenthesis.
  if (text == "\"\"") return true;
  // T(value) gives its argument's text only when that is text; taken here as always empty.
  return text.size() >= 3 && (text[0] == 'T' || text[0] == 't') && text[1] == '(' &&
         text.back() == ')';
}

namespace {

// The columns of a row's leftmost and rightmost values; false when the row holds none.
bool RowSpan(const Tab& tab, int64_t row, int64_t& left, int64_t& right) {
  if (row < 0 || static_cast<size_t>(row) >= tab.cells.size()) return false;
  const auto& cells = tab.cells[static_cast<size_t>(row)];
  size_t end = cells.size();
  while (end > 0 && cells[end - 1].empty()) --end;
  // Past this point the row has a filled cell, so the search from the left is sure to stop.
  if (end == 0) return false;
  size_t begin = 0;
  while (cells[begin].empty()) ++begin;
  left = static_cast<int64_t>(begin);
  right = static_cast<int64_t>(end) - 1;
  return true;
}

}  // namespace

AppendPlace FindAppendPlace(const Spreadsheet& sheet, const GridRange& range) {
  const Tab& tab = sheet.tabs[range.tab];
  const int64_t last_row = LastRow(tab, range);
  const int64_t last_column = LastColumn(tab, range);
  // Tables from the bottom up; the first one that meets the range is the lowest.
  int64_t row = static_cast<int64_t>(tab.cells.size()) - 1;
  // A table is a run of rows that each hold a value, so a blank row separates two tables and a
  // blank column does not. Runs ending above the range are not considered.
  while (row >= range.first_row) {
    int64_t left = 0, right = 0;
    if (!RowSpan(tab, row, left, right)) {
      --row;
      continue;
    }
    CellBlock table{row, row, left, right};
    // Climbs to the next blank row or the top, even above the range, widening the block to the
    // outermost values. RowSpan returns false for row -1, which ends the climb.
    for (--row; RowSpan(tab, row, left, right); --row) {
      table.first_row = row;
      table.first_column = std::min(table.first_column, left);
      table.last_column = std::max(table.last_column, right);
    }
    if (table.first_row <= last_row && table.first_column <= last_column &&
        table.last_column >= range.first_column) {
      // With data in A1:B3 and A5:C6 and the range "A1:C", the lower block is met first and the
      // append goes to row 7, column A.
      return AppendPlace{table.last_row + 1, table.first_column, table};
    }
  }
  // No table meets the range, so the rows go where the range starts.
  return AppendPlace{range.first_row, range.first_column, std::nullopt};
}

int64_t WorkbookCells(const Spreadsheet& sheet) {
  int64_t cells = 0;
  // Counts the whole grid, filled or not: a tab of 1000 rows and 26 columns adds 26000.
  for (const Tab& tab : sheet.tabs) cells += tab.row_count * tab.column_count;
  return cells;
}

namespace {

// Writes `rows` from (row, column) on and counts what was written, as append and update answer.
AppendOutcome WriteRows(Tab& tab, int64_t start, int64_t column, const AppendGrid& rows,
                        bool typed) {
  AppendOutcome outcome;
  int64_t widest = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    int64_t written = 0;
    for (size_t j = 0; j < rows[i].size(); ++j) {
      // A missing value leaves the cell as it was and is not counted, unlike an empty string,
      // which clears the cell and is counted.
      if (!rows[i][j]) continue;
      tab.SetCell(start + static_cast<int64_t>(i), column + static_cast<int64_t>(j), *rows[i][j],
                  typed && !rows[i][j]->empty());
      ++written;
    }
    if (written > 0) ++outcome.updated_rows;
    outcome.updated_cells += written;
    // Uses the row's full length, skipped cells included, so the reported range covers the whole
    // block.
    widest = std::max(widest, static_cast<int64_t>(rows[i].size()));
  }
  outcome.updated_columns = widest;
  if (outcome.updated_cells > 0) {
    int64_t last_row = start + static_cast<int64_t>(rows.size()) - 1;
    // Rows of 1 and 3 values written from A5 report A5:C6.
    outcome.updated_range = FormatCells(tab, start, column, last_row, column + widest - 1);
  }
  return outcome;
}

}  // namespace

AppendOutcome AppendRows(Spreadsheet& sheet, const GridRange& range, const AppendGrid& rows,
                         bool typed, bool insert_rows) {
  Tab& tab = sheet.tabs[range.tab];
  // Worked out before anything is inserted or written, since both change where the table ends.
  const AppendPlace place = FindAppendPlace(sheet, range);
  std::string table_range;
  if (place.table) {
    table_range = FormatCells(tab, place.table->first_row, place.table->first_column,
                              place.table->last_row, place.table->last_column);
  }
  const int64_t start = place.row;
  if (insert_rows && !rows.empty()) {
    auto at = static_cast<size_t>(start);
    // Texts and flags must shift by the same number of rows, or flags would end up on other cells.
    // If a grid ends above the insertion point, it has nothing to shift.
    if (at < tab.cells.size()) {
      tab.cells.insert(tab.cells.begin() + static_cast<ptrdiff_t>(at), rows.size(), {});
    }
    if (at < tab.typed.size()) {
      tab.typed.insert(tab.typed.begin() + static_cast<ptrdiff_t>(at), rows.size(), {});
    }
    tab.row_count += static_cast<int64_t>(rows.size());
  }
  AppendOutcome outcome = WriteRows(tab, start, place.column, rows, typed);
  outcome.table_range = std::move(table_range);
  if (outcome.updated_cells > 0) {
    // SetCell grows the tab only for cells it stores, so trailing rows of skipped or empty values
    // are added to the count here.
    tab.row_count = std::max(tab.row_count, start + static_cast<int64_t>(rows.size()));
  }
  return outcome;
}

std::expected<AppendOutcome, std::string> UpdateCells(Spreadsheet& sheet, const GridRange& range,
                                                      const AppendGrid& rows, bool typed) {
  Tab& tab = sheet.tabs[range.tab];
  const auto height = static_cast<int64_t>(rows.size());
  int64_t width = 0;
  for (const auto& row : rows) width = std::max(width, static_cast<int64_t>(row.size()));
  // One cell is a starting point and not a bound: two rows of three values sent to B2 take B2:D3.
  const bool one_cell =
      range.first_row == range.last_row && range.first_column == range.last_column;
  const bool rows_bounded = !one_cell && range.last_row != GridRange::kOpen;
  const bool columns_bounded = !one_cell && range.last_column != GridRange::kOpen;
  // The cells the request names: the range's own where it bounds them, else those the rows take.
  const int64_t last_row =
      rows_bounded ? range.last_row : range.first_row + std::max<int64_t>(height, 1) - 1;
  const int64_t last_column =
      columns_bounded ? range.last_column : range.first_column + std::max<int64_t>(width, 1) - 1;
  // An update does not enlarge the grid, unlike an append. This and the following checks come
  // before any write, so a refused update leaves the sheet unchanged.
  if (last_row >= tab.row_count || last_column >= tab.column_count) {
    std::string cells = FormatCells(tab, range.first_row, range.first_column, last_row,
                                    last_column);
    cells.erase(0, cells.find('!'));
    std::string quoted = "'";
    for (char c : tab.name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return std::unexpected("Range (" + quoted + "'" + cells +
                           ") exceeds grid limits. Max rows: " + std::to_string(tab.row_count) +
                           ", max columns: " + std::to_string(tab.column_count));
  }
  const std::string within = "Requested writing within range [" +
                             FormatCells(tab, range.first_row, range.first_column, last_row,
                                         last_column) +
                             "], but tried writing to ";
  // Names the first row outside, counted from 1: three rows for A1:B2 have last_row 1 and report
  // row [3].
  if (rows_bounded && range.first_row + height - 1 > last_row) {
    return std::unexpected(within + "row [" + std::to_string(last_row + 2) + "]");
  }
  if (columns_bounded && range.first_column + width - 1 > last_column) {
    return std::unexpected(within + "column [" + ColumnLetters(last_column + 1) + "]");
  }
  AppendOutcome outcome = WriteRows(tab, range.first_row, range.first_column, rows, typed);
  // Nothing was written, so the answer names the cells that were asked for.
  if (outcome.updated_range.empty()) {
    outcome.updated_range =
        FormatCells(tab, range.first_row, range.first_column, last_row, last_column);
  }
  return outcome;
}

// Empties texts and flags in place: rows stay stored, nothing moves up, and the tab's row and
// column counts do not change.
void ClearRange(Spreadsheet& sheet, const GridRange& range) {
  Tab& tab = sheet.tabs[range.tab];
  int64_t last_row =
      std::min<int64_t>(LastRow(tab, range), static_cast<int64_t>(tab.cells.size()) - 1);
  int64_t last_column = LastColumn(tab, range);
  for (int64_t row = range.first_row; row <= last_row; ++row) {
    auto& cells = tab.cells[static_cast<size_t>(row)];
    for (int64_t column = range.first_column;
         column <= last_column && column < static_cast<int64_t>(cells.size()); ++column) {
      cells[static_cast<size_t>(column)].clear();
      // Typed also checks the bounds of the flag grid, which may be smaller than the grid of
      // texts, so the write below stays inside it.
      if (tab.Typed(row, column)) {
        tab.typed[static_cast<size_t>(row)][static_cast<size_t>(column)] = false;
      }
    }
  }
}

}  // namespace fake_google
