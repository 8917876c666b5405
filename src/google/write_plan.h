// Splitting the rows of a write into requests the service accepts, planned before anything is
// sent so that rows it could never take are found while the spreadsheet is still untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

// Plans the requests for `rows` with bodies of at most `budget` bytes; a single part when the
// whole body fits. No rows at all still make one part with an empty body.
Result<WritePlan, WriteFault> PlanWrites(const RowSource& rows, size_t budget);

}  // namespace quillmark::google
