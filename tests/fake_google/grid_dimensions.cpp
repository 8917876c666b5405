/*
 * Resizes a tab or inserts rows or columns in it, making the same change to `cells`, `typed` and
 * the declared counts, which may be larger than what is stored.
 */
#include "fake_google/grid_dimensions.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fake_google {
namespace {

// Serves both for the list of rows and for the cells within one row.
template <typename Row>
void InsertInRow(Row& row, int64_t at, int64_t count) {
  // Nothing is stored from `at` on, so nothing has to move: with 2 entries and `at` 5, only the
  // caller's count grows.
  if (static_cast<size_t>(at) >= row.size()) return;
  row.insert(row.begin() + static_cast<ptrdiff_t>(at), static_cast<size_t>(count), {});
}

}  // namespace

void ResizeGrid(Tab& tab, int64_t rows, int64_t columns) {
  auto row_limit = static_cast<size_t>(rows);
  auto column_limit = static_cast<size_t>(columns);
  if (tab.cells.size() > row_limit) tab.cells.resize(row_limit);
  if (tab.typed.size() > row_limit) tab.typed.resize(row_limit);
  for (auto& row : tab.cells) {
    if (row.size() > column_limit) row.resize(column_limit);
  }
  for (auto& row : tab.typed) {
    if (row.size() > column_limit) row.resize(column_limit);
  }
  tab.row_count = rows;
  tab.column_count = columns;
}

void InsertDimension(Tab& tab, Dimension dimension, int64_t at, int64_t count) {
  if (count <= 0) return;
  if (dimension == Dimension::kRows) {
    InsertInRow(tab.cells, at, count);
    InsertInRow(tab.typed, at, count);
    tab.row_count += count;
    return;
  }
  for (auto& row : tab.cells) InsertInRow(row, at, count);
  for (auto& row : tab.typed) InsertInRow(row, at, count);
  tab.column_count += count;
}

}  // namespace fake_google
