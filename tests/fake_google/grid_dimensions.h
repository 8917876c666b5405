// A tab's grid size changed as spreadsheets.batchUpdate changes it: set outright, grown at the
// end, or with rows or columns inserted between others.
#pragma once

#include <cstdint>

#include "fake_google/spreadsheet_model.h"

namespace fake_google {

enum class Dimension { kRows, kColumns };

// Sets the grid to `rows` x `columns`; cells past the new size are dropped.
void ResizeGrid(Tab& tab, int64_t rows, int64_t columns);

// Inserts `count` empty rows (or columns) before the zero-based `at`; the cells from there on
// move down (or right) and the grid grows by `count`.
void InsertDimension(Tab& tab, Dimension dimension, int64_t at, int64_t count);

}  // namespace fake_google
