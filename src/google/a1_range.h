// A1 ranges as the tool needs them to place rows: where a range starts, the block of cells a
// number of rows fill from a given cell, and the name of the tab a range is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmark::google {

// The first cell of a range: its tab as written with the "!" ("'My tab'!", empty when the range
// names none), column letters in capitals and the row, counted from 1.
struct RangeStart {
  std::string tab;
  std::string column;
  int64_t row = 1;
};

// Reads "Sheet1!B2:D", "A:C", "B7" or a tab name alone ("Sheet1", which starts at A1). Nothing
// for a range whose cells cannot be read (a named range reads as a tab name, and starts at A1).
std::optional<RangeStart> StartOf(std::string_view range);

// Column letters to a 0-based index ("A" gives 0, "AA" 26) and back.
size_t ColumnIndex(std::string_view letters);
std::string ColumnName(size_t index);

// The block `rows` rows of `columns` cells fill from column `first_column` (0-based) of row
// `first_row` on the tab `tab` (as written, with its "!"): "Sheet1!B7:D9". At least one row and
// one column.
std::string BlockRange(std::string_view tab, size_t first_column, int64_t first_row, size_t rows,
                       size_t columns);

// The block where `rows` rows of `columns` cells land when written at `first_row` of the column
// `range` starts at: as "Sheet1!B7:D9". Empty when `range` cannot be read or first_row < 1.
std::string LandingRange(std::string_view range, int64_t first_row, size_t rows, size_t columns);

// The first row of a range ("Sheet1!B2:D" gives 2; a range without rows, 1). 0 when unreadable.
int64_t FirstRowOf(std::string_view range);

// The tab's title from its name as a range writes it: "'My tab'!" gives "My tab", "'It''s'!"
// gives "It's", "Sheet1!" gives "Sheet1".
std::string TabTitle(std::string_view tab);

}  // namespace quillmark::google
