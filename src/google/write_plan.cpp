/*
 * Packs rows greedily into request bodies under a byte budget, working from sizes alone without
 * building a body. Each Add first closes the open part at its last row with a value if the new row
 * would not fit, then charges the new row to what remains. Finish closes the rest, and
 * PlannedSlices later turns the plan's parts back into rows.
 */
#include "google/write_plan.h"

#include <algorithm>
#include <string_view>

#include "platform/json.h"

namespace quillmark::google {

void WritePlanner::ClosePart(size_t rows_in_part, size_t row_bytes) {
  WritePart part{start_, rows_in_part, AppendBodySize(rows_in_part, row_bytes)};
  plan_.body_bytes += part.body_bytes;
  plan_.parts.push_back(part);
}

Result<void, WriteFault> WritePlanner::Add(const std::vector<std::string_view>& cells,
                                           size_t row_bytes) {
  const size_t r = plan_.row_count++;
  plan_.widest_row = std::max(plan_.widest_row, cells.size());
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
  if (AppendBodySize(count_ + 1, bytes_ + (count_ > 0 ? 1 : 0) + row_bytes) > budget_ &&
      cut_ > start_) {
    // End the part after its last row with a value; the rows after it move on.
    ClosePart(cut_ - start_, cut_bytes_);
    size_t moved = count_ - (cut_ - start_);
    // The extra 1 is the comma between the cut row and the first moved row. With 19 bytes up to
    // the cut and 27 in all, one 7-byte row moves on.
    bytes_ = moved > 0 ? bytes_ - cut_bytes_ - 1 : 0;
    count_ = moved;
    start_ = cut_;
    cut_bytes_ = 0;
  }
  bytes_ += (count_ > 0 ? 1 : 0) + row_bytes;
  ++count_;
  // Still too large after any split: the rows before this one hold no value, so there is no place
  // to end a part.
  if (AppendBodySize(count_, bytes_) > budget_) {
    WriteFault fault{count_ == 1 ? WriteFault::Kind::kLargeRow : WriteFault::Kind::kLargeRun,
                     start_, r, 0, AppendBodySize(count_, bytes_)};
    return std::unexpected(fault);
  }
  if (holds_value) {
    cut_ = r + 1;
    cut_bytes_ = bytes_;
  }
  return {};
}

WritePlan WritePlanner::Finish() {
  // A successful Add leaves count_ at 1 or more, so zero here means no rows came.
  if (count_ > 0 || plan_.parts.empty()) ClosePart(count_, bytes_);
  return std::move(plan_);
}

Result<WritePlan, WriteFault> PlanWrites(const RowSource& rows, size_t budget) {
  WritePlanner planner(budget);
  std::vector<std::string_view> cells;
  for (size_t r = 0; r < rows.row_count(); ++r) {
    rows.Row(r, cells);
    if (auto added = planner.Add(cells, AppendRowSize(rows, cells)); !added) {
      return std::unexpected(added.error());
    }
  }
  return planner.Finish();
}

Result<const RowSource*> PlannedSlices::Load(size_t index) {
  // A plan of one part sends the rows as they are.
  if (plan_.parts.size() == 1) return &rows_;
  const WritePart& part = plan_.parts[index];
  slice_.emplace(rows_, part.first_row, part.row_count);
  return &*slice_;
}

}  // namespace quillmark::google
