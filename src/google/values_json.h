// The JSON of the values methods: the body an append sends and the values answer a read gets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quillmark::google {

// Writes a body a piece at a time: each call fills up to `capacity` bytes of `buffer` and
// returns how many it wrote, 0 at the end.
using BodyReader = std::function<size_t(char* buffer, size_t capacity)>;

// One row of cells as their texts. Numbers and booleans arrive as their JSON text, an empty
// cell as the empty text.
using ValueRow = std::vector<std::string>;
// Rows first; rows may differ in length.
using ValueGrid = std::vector<ValueRow>;

// The rows an append sends, read a row at a time as views into the source, so that large
// tables need no copy.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t row_count() const = 0;
  // Replaces `cells` with the cells of row `row`, first cell first.
  virtual void Row(size_t row, std::vector<std::string_view>& cells) const = 0;
  // True when every cell is known to be valid UTF-8, which spares checking it cell by cell.
  virtual bool all_valid_utf8() const { return false; }
  // When all cells, row after row, lie back to back in one buffer with nothing between them:
  // that buffer. Rows and the whole table can then be checked at once. Empty otherwise.
  virtual std::string_view packed_cells() const { return {}; }
  // True when every cell is known to be valid UTF-8 that is written unchanged between the
  // quotes of a JSON string, which spares looking for escapes row by row.
  virtual bool needs_no_escape() const { return false; }
  // The most cells of any row.
  virtual size_t widest_row() const;
  // A reader of the append body for these rows that they write themselves, faster than row by
  // row and with the same bytes as AppendBodyReader's; a copy starts the body over. Empty when
  // they have none.
  virtual BodyReader OwnBodyReader() const { return {}; }
};

// A RowSource over a ValueGrid.
class GridRows : public RowSource {
 public:
  explicit GridRows(const ValueGrid& grid) : grid_(grid) {}
  size_t row_count() const override { return grid_.size(); }
  void Row(size_t row, std::vector<std::string_view>& cells) const override {
    cells.assign(grid_[row].begin(), grid_[row].end());
  }

 private:
  const ValueGrid& grid_;
};

// Rows [first, first + count) of another RowSource, in place.
class RowSlice : public RowSource {
 public:
  RowSlice(const RowSource& rows, size_t first, size_t count);
  size_t row_count() const override { return count_; }
  void Row(size_t row, std::vector<std::string_view>& cells) const override {
    rows_.Row(first_ + row, cells);
  }
  bool all_valid_utf8() const override { return rows_.all_valid_utf8(); }
  std::string_view packed_cells() const override { return packed_; }
  bool needs_no_escape() const override { return rows_.needs_no_escape(); }

 private:
  const RowSource& rows_;
  size_t first_;
  size_t count_;
  std::string_view packed_;
};

// ---- the append body ----

// The append body for `rows` (majorDimension ROWS), as the service receives it.
std::string AppendBody(const RowSource& rows);

// Bytes one row adds to an append body: its brackets, cells and the commas between them, not
// the comma before it. `cells` is the row as rows.Row gives it.
size_t AppendRowSize(const RowSource& rows, const std::vector<std::string_view>& cells);

// Bytes of an append body with `row_count` rows of `row_bytes` bytes together, the commas
// between rows included.
size_t AppendBodySize(size_t row_count, size_t row_bytes);

// AppendBody(rows).size(), found without writing the body.
size_t AppendBodySize(const RowSource& rows);

// Writes the append body for `rows` a piece at a time; the whole body never sits in memory. A copy
// of the reader starts the body over. `rows` must outlive the reader.
BodyReader AppendBodyReader(const RowSource& rows);

// How every append body begins when it has rows, and how it ends.
inline constexpr std::string_view kAppendBodyOpening = "{\"majorDimension\":\"ROWS\",\"values\":[";
inline constexpr std::string_view kAppendBodyClosing = "]}";

// ---- the values answer ----

// Called for each row of a values answer: the row's cells, in order, and then end of row.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual Status Cell(std::string_view text) = 0;
  virtual Status EndRow() = 0;
  // The answer names `values` once more, and the last one counts: forget every cell so far.
  virtual Status Restart() = 0;
};

// A ValueSink that collects the rows into a grid.
class GridSink : public ValueSink {
 public:
  explicit GridSink(ValueGrid& grid) : grid_(grid) {}
  Status Cell(std::string_view text) override {
    row_.emplace_back(text);
    return {};
  }
  Status EndRow() override {
    grid_.push_back(std::move(row_));
    row_.clear();
    return {};
  }
  Status Restart() override {
    grid_.clear();
    row_.clear();
    return {};
  }

 private:
  ValueGrid& grid_;
  ValueRow row_;
};

// Decodes a values answer into `sink` in one pass; `answer` gets room for the decoder's padding
// appended past its end (its text is unchanged). A fault found part way fails the call after the
// cells before it were handed over: the caller discards them. A failing sink stops the walk and
// its error is returned. When the answer holds `values` twice, the sink is restarted at the
// second: the last one counts. With `pad_rows` every row reaches the sink with as many cells
// as the widest row of the answer, empty cells added at its end; that takes a pass over the
// answer before the cells are handed over, in which a fault fails the call with none handed.
Status ReadValuesAnswer(std::string& answer, ValueSink& sink, bool pad_rows = false);

// Decodes a values answer into a grid. Fails when it is not a JSON object or `values` is not
// an array of arrays.
Result<ValueGrid> ParseValuesAnswer(std::string_view json);

}  // namespace quillmark::google
