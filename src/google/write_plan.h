// Splitting the rows of a write into requests the service accepts, planned before anything is
// sent so that rows it could never take are found while the spreadsheet is still untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "google/sheets.h"

namespace quillmark::google {

// The most bytes the service takes in one request body.
inline constexpr size_t kServiceRequestLimit = 10'485'760;
// The most characters the service takes in one cell.
inline constexpr size_t kCellCharacterLimit = 50'000;
// The body budget of one request unless set otherwise: the service takes up to its limit, but
// a smaller request is processed sooner, far from the time the service allows for one.
inline constexpr size_t kDefaultRequestBudget = 2'000'000;

// Rows [first_row, first_row + row_count) sent in one request whose body has body_bytes bytes.
struct WritePart {
  size_t first_row = 0;
  size_t row_count = 0;
  size_t body_bytes = 0;
};

// Consecutive parts that together hold every row once, in order. Every part but the last ends
// with a row that holds a value (a non-empty cell): rows whose cells are all empty travel with
// the next row that has one, so each later part can be placed right below a row the service
// sees as part of the table.
struct WritePlan {
  std::vector<WritePart> parts;
  size_t row_count = 0;
  size_t body_bytes = 0;  // of all parts together
  size_t widest_row = 0;  // the most cells of any row
};

// Why rows cannot be sent.
struct WriteFault {
  enum class Kind {
    kLongCell,     // cell `field` of row `last_row` holds more than kCellCharacterLimit characters
    kLargeRow,     // row `last_row` alone makes a body over the budget
    kLargeRun,     // rows first_row..last_row must travel together and make a body over it
  };
  Kind kind = Kind::kLongCell;
  size_t first_row = 0;
  size_t last_row = 0;
  size_t field = 0;
  size_t size = 0;  // characters of the cell, or bytes of the body
};

// Plans the requests for rows handed over one at a time, with bodies of at most `budget` bytes;
// a single part when the whole body fits. No rows at all still make one part with an empty body.
class WritePlanner {
 public:
  explicit WritePlanner(size_t budget) : budget_(budget) {}

  // Adds the next row: its cells, and the bytes it adds to a body (AppendRowSize). Fails with
  // the first fault; no row may be added after one.
  Result<void, WriteFault> Add(const std::vector<std::string_view>& cells, size_t row_bytes);

  // The parts closed so far; a part closes once the rows after it show where it must end.
  const std::vector<WritePart>& closed_parts() const { return plan_.parts; }
  // The first row of the part being filled: no part closed later starts before it.
  size_t open_part_first_row() const { return start_; }

  // Closes the last part and returns the plan.
  WritePlan Finish();

 private:
  void ClosePart(size_t rows_in_part, size_t row_bytes);

  size_t budget_;
  WritePlan plan_;
  // The part being filled: its first row, its rows and their bytes (commas between included).
  size_t start_ = 0, count_ = 0, bytes_ = 0;
  // Just past the part's last row that holds a value, and the part's bytes up to there: where
  // the part may end.
  size_t cut_ = 0, cut_bytes_ = 0;
};

// The planner over every row of `rows`.
Result<WritePlan, WriteFault> PlanWrites(const RowSource& rows, size_t budget);

// The rows of each part of a plan, had one part at a time so that only one part's rows need be
// at hand.
class PartRows {
 public:
  virtual ~PartRows() = default;
  // The rows of part `index` of the plan; valid until the next call. Fails when they cannot be
  // had as they were planned.
  virtual Result<const RowSource*> Load(size_t index) = 0;
};

// The parts of a plan for rows that are all at hand.
class PlannedSlices : public PartRows {
 public:
  PlannedSlices(const RowSource& rows, const WritePlan& plan) : rows_(rows), plan_(plan) {}
  Result<const RowSource*> Load(size_t index) override;

 private:
  const RowSource& rows_;
  const WritePlan& plan_;
  std::optional<RowSlice> slice_;
};

}  // namespace quillmark::google
