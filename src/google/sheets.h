// The Google Sheets API v4 values methods, on an HTTP client that authorizes each request. The
// JSON of the values themselves is written and read in values_json.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/retry.h"
#include "google/values_json.h"
#include "platform/error.h"
#include "platform/http.h"

namespace quillmark::google {

inline constexpr std::string_view kDefaultSheetsRoot = "https://sheets.googleapis.com/";

// What an append answer reports: updates.updatedRows (0 when absent) and updates.updatedRange
// (empty when absent).
struct AppendAnswer {
  int64_t updated_rows = 0;
  std::string updated_range;
};

// How a read asks for its values and hands them over; the defaults send nothing of it.
struct ValueReadOptions {
  // valueRenderOption and dateTimeRenderOption of the request; empty sends none, leaving the
  // service's defaults (formatted text).
  std::string value_render;
  std::string date_time_render;
  // Every row handed over as wide as the widest row of the answer (ReadValuesAnswer).
  bool pad_rows = false;
};

// One tab as spreadsheets.get describes it: its id, title and the size of its grid.
struct TabGrid {
  int64_t sheet_id = 0;
  std::string title;
  int64_t row_count = 0;
  int64_t column_count = 0;
};

class SheetsService {
 public:
  // `root` is the service root address, such as "https://sheets.googleapis.com/".
  SheetsService(HttpClient& client, std::string root);

  // spreadsheets.values.get. Fails on a transport error, a status outside 200-299 (the text
  // carries the status code and the service's message) or an answer that is not JSON.
  Result<ValueGrid> GetValues(std::string_view spreadsheet_id, std::string_view range);

  // The same, rendered as `options` ask (valueRenderOption=FORMULA shows what was written).
  Result<ValueGrid> GetValues(std::string_view spreadsheet_id, std::string_view range,
                              const ValueReadOptions& options);

  // spreadsheets.values.get, handing each cell to `sink` as it is decoded, a batch of rows at a
  // time while the answer arrives, so memory stays small whatever its size (with padded rows the
  // answer is read whole first). A fault found part way fails the call after the cells before it
  // were handed over: the caller discards them. A read sent again after part of its answer came
  // in restarts the sink. A failing sink stops the read and its error is returned. When the
  // answer holds `values` twice, the sink is restarted at the second: the last one counts.
  // `progress`, when set, is told how much of the answer came in.
  Status StreamValues(std::string_view spreadsheet_id, std::string_view range, ValueSink& sink,
                      HttpProgress progress = {}, const ValueReadOptions& options = {});

  // spreadsheets.values.append of `rows` (majorDimension ROWS). Returns updates.updatedRows;
  // 0 when the answer has none. Sent on a fresh connection, so it is never sent twice.
  Result<int64_t> AppendValues(std::string_view spreadsheet_id, std::string_view range,
                               const RowSource& rows, std::string_view value_input_option);

  // The same append, for callers that know the body's size (AppendBodySize) and want the
  // updated range too. `progress`, when set, is called as the request's bytes go out.
  Result<AppendAnswer> Append(std::string_view spreadsheet_id, std::string_view range,
                              const RowSource& rows, std::string_view value_input_option,
                              size_t body_size, HttpProgress progress = {});

  // The insertDataOption sent with every append from now on ("INSERT_ROWS"); empty, the
  // default, sends none.
  void SetInsertDataOption(std::string option) { insert_data_option_ = std::move(option); }

  // spreadsheets.values.clear. Returns the answer's spreadsheetId, empty when absent.
  Result<std::string> ClearValues(std::string_view spreadsheet_id, std::string_view range);
  // The clear's request and what its answer says, for callers that send it themselves.
  HttpRequest ClearRequest(std::string_view spreadsheet_id, std::string_view range) const;
  static Result<std::string> ClearAnswerOf(const HttpResponse& response);

  // spreadsheets.get of every tab's id, title and grid size.
  Result<std::vector<TabGrid>> GetTabs(std::string_view spreadsheet_id);

  // spreadsheets.batchUpdate that sets the grid of tab `sheet_id` to `rows` by `columns`. Setting
  // a size twice changes nothing the second time, so it is sent again like a read.
  Status ResizeGrid(std::string_view spreadsheet_id, int64_t sheet_id, int64_t rows,
                    int64_t columns);

  // spreadsheets.batchUpdate that inserts rows [start, end) (0-based) into tab `sheet_id`, taking
  // the format of the row above, for callers that decide themselves whether to send it again:
  // sent twice, it inserts twice.
  HttpRequest InsertRowsRequest(std::string_view spreadsheet_id, int64_t sheet_id, int64_t start,
                                int64_t end) const;

  // spreadsheets.values.update of `rows` to exactly the cells of `block` ("Sheet1!A101:C200"),
  // for callers that decide themselves whether to send it again. The service refuses a block
  // past the grid; it never grows it.
  HttpRequest UpdateRequest(std::string_view spreadsheet_id, std::string_view block,
                            const RowSource& rows, std::string_view value_input_option,
                            size_t body_size, HttpProgress progress = {}) const;
  // What an update answer says: updatedRows and updatedRange at its top level.
  static Result<AppendAnswer> UpdateAnswerOf(const HttpResponse& response);

  // The pieces of Append for callers that decide themselves whether to send it again: the
  // request, one try of it, and what its answer says.
  HttpRequest AppendRequest(std::string_view spreadsheet_id, std::string_view range,
                            const RowSource& rows, std::string_view value_input_option,
                            size_t body_size, HttpProgress progress = {}) const;
  Result<HttpResponse> SendOnce(HttpRequest request) { return client_.Do(std::move(request)); }
  static Result<AppendAnswer> AppendAnswerOf(const HttpResponse& response);

  // Reads and clears go through `retrier` from now on (nullptr: every request once). Appends
  // never: an append that may have arrived is checked before it is sent again.
  void SetRetrier(Retrier* retrier) { retrier_ = retrier; }

 private:
  std::string ValuesUrl(std::string_view spreadsheet_id, std::string_view range,
                        std::string_view method_suffix, std::string_view extra_query) const;
  // A spreadsheets.batchUpdate request with no body yet.
  HttpRequest BatchUpdateRequest(std::string_view spreadsheet_id) const;
  // Sends the request; fails on transport errors and on a status outside 200-299.
  Result<HttpResponse> Call(HttpRequest request);

  HttpClient& client_;
  std::string root_;
  Retrier* retrier_ = nullptr;
  std::string insert_data_option_;
};

// The updates of an append answer. Fails when it is not JSON.
Result<AppendAnswer> ParseAppendUpdates(std::string_view json);

// The updates.updatedRows of an append answer; 0 when absent. Fails when it is not JSON.
Result<int64_t> ParseAppendAnswer(std::string_view json);

// The spreadsheetId of a clear answer; empty when absent. Fails when it is not JSON.
Result<std::string> ParseClearAnswer(std::string_view json);

// The error of an answer with a status outside 200-299.
Error AnswerError(const HttpResponse& response);

// True when the answer is the service's own error (Google's JSON error body): the service
// handled the request and its work on it has ended. A gateway's page says nothing of that.
bool IsServiceAnswer(const HttpResponse& response);

// The tabs of a spreadsheets.get answer. Fails when it is not JSON or `sheets` is no array.
Result<std::vector<TabGrid>> ParseTabs(std::string_view json);

}  // namespace quillmark::google
