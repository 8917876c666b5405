#include "google/write_plan.h"

#include <string_view>

#include "platform/json.h"

namespace quillmark::google {

Result<WritePlan, WriteFault> PlanWrites(const RowSource& rows, size_t budget) {
  WritePlan plan;
  plan.row_count = rows.row_count();
  std::vector<std::string_view> cells;
  // The part being filled: its first row, its rows and their bytes (commas between included).
  size_t start = 0, count = 0, bytes = 0;
  // Just past the part's last row that holds a value, and the part's bytes up to there: where
  // the part may end.
  size_t cut = 0, cut_bytes = 0;
  auto close_part = [&](size_t rows_in_part, size_t row_bytes) {
    WritePart part{start, rows_in_part, AppendBodySize(rows_in_part, row_bytes)};
    plan.body_bytes += part.body_bytes;
    plan.parts.push_back(part);
  };
  for (size_t r = 0; r < plan.row_count; ++r) {
    rows.Row(r, cells);
    bool holds_value = false;
    for (size_t f = 0; f < cells.size(); ++f) {
      std::string_view cell = cells[f];
      holds_value |= !cell.empty();
      // A cell's characters never outnumber its bytes, so only long cells need counting.
      if (cell.size() > kCellCharacterLimit) {
        size_t characters = JsonStringCharacters(cell);
        if (characters > kCellCharacterLimit) {
          return std::unexpected(WriteFault{WriteFault::Kind::kLongCell, r, r, f, characters});
        }
      }
    }
    size_t row_bytes = AppendRowSize(rows, cells);
    if (AppendBodySize(count + 1, bytes + (count > 0 ? 1 : 0) + row_bytes) > budget &&
        cut > start) {
      // End the part after its last row with a value; the rows after it move on.
      close_part(cut - start, cut_bytes);
      size_t moved = count - (cut - start);
      bytes = moved > 0 ? bytes - cut_bytes - 1 : 0;
      count = moved;
      start = cut;
      cut_bytes = 0;
    }
    bytes += (count > 0 ? 1 : 0) + row_bytes;
    ++count;
    if (AppendBodySize(count, bytes) > budget) {
      WriteFault fault{count == 1 ? WriteFault::Kind::kLargeRow : WriteFault::Kind::kLargeRun,
                       start, r, 0, AppendBodySize(count, bytes)};
      return std::unexpected(fault);
    }
    if (holds_value) {
      cut = r + 1;
      cut_bytes = bytes;
    }
  }
  if (count > 0 || plan.parts.empty()) close_part(count, bytes);
  return plan;
}

}  // namespace quillmark::google
