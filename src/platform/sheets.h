// The Google Sheets API v4 values methods, on an HTTP client that authorizes each request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"

namespace quillmark {

inline constexpr std::string_view kDefaultSheetsRoot = "https://sheets.googleapis.com/";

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

 private:
  const RowSource& rows_;
  size_t first_;
  size_t count_;
  std::string_view packed_;
};

// What an append answer reports: updates.updatedRows (0 when absent) and updates.updatedRange
// (empty when absent).
struct AppendAnswer {
  int64_t updated_rows = 0;
  std::string updated_range;
};

// Called for each row of a values answer: the row's cells, in order, and then end of row.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual Status Cell(std::string_view text) = 0;
  virtual Status EndRow() = 0;
  // The answer names `values` once more, and the last one counts: forget every cell so far.
  virtual Status Restart() = 0;
};

class SheetsService {
 public:
  // `root` is the service root address, such as "https://sheets.googleapis.com/".
  SheetsService(HttpClient& client, std::string root);

  // spreadsheets.values.get. Fails on a transport error, a status outside 200-299 (the text
  // carries the status code and the service's message) or an answer that is not JSON.
  Result<ValueGrid> GetValues(std::string_view spreadsheet_id, std::string_view range);

  // spreadsheets.values.get, handing each cell to `sink` as it is decoded, in one pass over the
  // answer. A fault found part way fails the call after the cells before it were handed over:
  // the caller discards them. A failing sink stops the walk and its error is returned. When the
  // answer holds `values` twice, the sink is restarted at the second: the last one counts. An
  // answer too large for memory fails the call. `progress`, when set, is told how much of the
  // answer came in.
  Status StreamValues(std::string_view spreadsheet_id, std::string_view range, ValueSink& sink,
                      HttpProgress progress = {});

  // spreadsheets.values.append of `rows` (majorDimension ROWS). Returns updates.updatedRows;
  // 0 when the answer has none. Sent on a fresh connection, so it is never sent twice.
  Result<int64_t> AppendValues(std::string_view spreadsheet_id, std::string_view range,
                               const RowSource& rows, std::string_view value_input_option);

  // The same append, for callers that know the body's size (AppendBodySize) and want the
  // updated range too. `progress`, when set, is called as the request's bytes go out.
  Result<AppendAnswer> Append(std::string_view spreadsheet_id, std::string_view range,
                              const RowSource& rows, std::string_view value_input_option,
                              size_t body_size, HttpProgress progress = {});

  // spreadsheets.values.clear. Returns the answer's spreadsheetId, empty when absent.
  Result<std::string> ClearValues(std::string_view spreadsheet_id, std::string_view range);

 private:
  std::string ValuesUrl(std::string_view spreadsheet_id, std::string_view range,
                        std::string_view method_suffix, std::string_view extra_query) const;
  // Sends the request; fails on transport errors and on a status outside 200-299.
  Result<HttpResponse> Call(HttpRequest request);

  HttpClient& client_;
  std::string root_;
};

// The append body for `rows`, as the service receives it. Exposed for tests and benchmarks.
std::string AppendBody(const RowSource& rows);

// Bytes one row adds to an append body: its brackets, cells and the commas between them, not
// the comma before it. `cells` is the row as rows.Row gives it.
size_t AppendRowSize(const RowSource& rows, const std::vector<std::string_view>& cells);

// Bytes of an append body with `row_count` rows of `row_bytes` bytes together, the commas
// between rows included.
size_t AppendBodySize(size_t row_count, size_t row_bytes);

// The updates of an append answer. Fails when it is not JSON.
Result<AppendAnswer> ParseAppendUpdates(std::string_view json);

// Decodes a values answer into a grid. Fails when it is not a JSON object or `values` is not
// an array of arrays.
Result<ValueGrid> ParseValuesAnswer(std::string_view json);

// The updates.updatedRows of an append answer; 0 when absent. Fails when it is not JSON.
Result<int64_t> ParseAppendAnswer(std::string_view json);

// The spreadsheetId of a clear answer; empty when absent. Fails when it is not JSON.
Result<std::string> ParseClearAnswer(std::string_view json);

// The error of an answer with a status outside 200-299.
Error AnswerError(const HttpResponse& response);

}  // namespace quillmark
