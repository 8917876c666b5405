/*
 * Builds Google Sheets v4 requests, sends them and turns the answers into cells, counts, ids or
 * errors. Reads, clears, tab listings and grid resizes go through Call, which uses the retrier
 * when one is set and makes an error of a status outside 200-299. Appends go out through SendOnce
 * instead, while row inserts and updates are only built here and left to the caller to send. The
 * static decoders check the status again, because they also serve callers that sent the request
 * themselves. The root, the retrier and the insert option are the shared state; changing the last
 * two affects later requests only.
 */
#include "google/sheets.h"

#include <simdjson.h>

#include <charconv>
#include <new>

#include "google/values_stream.h"
#include "platform/shown_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace quillmark::google {
namespace {

std::string DecodeError(simdjson::error_code code) {
  return StrCat("json: ", simdjson::error_message(code));
}

}  // namespace

namespace {

// updatedRange and updatedRows of a write's answer, read from the object `summary` of the
// answer `json` ("updates" of an append answer, or the update answer itself); `what` names the
// answer in errors.
Result<AppendAnswer> ParseWriteSummary(std::string_view json, std::string_view summary,
                                       std::string_view what) {
  // The parser owns the memory behind the elements and string views below, so whatever leaves this
  // function is copied out first.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  // SUCCESS is zero, so a true `code` means the parse failed.
  if (auto code = parser.parse(json.data(), json.size()).get(document); code) {
    return Fail(ErrorKind::kCorrupt, DecodeError(code));
  }
  // Without this test an answer such as [] would pass as one that wrote 0 rows, because the failed
  // lookups further down count as absent members.
  if (!document.is_object()) {
    return Fail(ErrorKind::kCorrupt, StrCat("json: cannot unmarshal the ", what,
                                            " answer: not an object"));
  }
  simdjson::dom::element updates = document;
  // With no member named, `updates` stays the document itself. A named member that is absent is no
  // error: it gives 0 rows and an empty range.
  if (!summary.empty() && document[summary].get(updates) != simdjson::SUCCESS) {
    return AppendAnswer{};
  }
  AppendAnswer answer;
  std::string_view range;
  if (updates["updatedRange"].get_string().get(range) == simdjson::SUCCESS) {
    answer.updated_range = std::string(range);
  }
  simdjson::dom::element updated;
  // The range read above is kept even when the row count is absent.
  if (updates["updatedRows"].get(updated) != simdjson::SUCCESS) return answer;
  std::string_view text;
  if (updated.get_int64().get(answer.updated_rows) == simdjson::SUCCESS) return answer;
  // Google's JSON may write 64-bit integers as strings.
  if (updated.get_string().get(text) == simdjson::SUCCESS) {
    // The whole text has to be a number: "12" gives 12, while "12x" stops at the x, so `ptr` falls
    // short of the end and the answer is refused below.
    auto [ptr, ec] =
        std::from_chars(text.data(), text.data() + text.size(), answer.updated_rows);
    if (ec == std::errc() && ptr == text.data() + text.size()) return answer;
  }
  answer.updated_rows = 0;
  // A null counts as an absent member, so 0 rows are returned. Any other value left at this point,
  // such as 1.5 or "12x", is an error, so a count that cannot be read is not mistaken for 0.
  if (updated.is_null()) return answer;
  return Fail(ErrorKind::kCorrupt, "json: cannot unmarshal updatedRows into int64");
}

}  // namespace

Result<AppendAnswer> ParseAppendUpdates(std::string_view json) {
  return ParseWriteSummary(json, "updates", "append");
}

Result<int64_t> ParseAppendAnswer(std::string_view json) {
  auto answer = ParseAppendUpdates(json);
  if (!answer) return std::unexpected(answer.error());
  return answer->updated_rows;
}

Result<std::string> ParseClearAnswer(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto code = parser.parse(json.data(), json.size()).get(document); code) {
    return Fail(ErrorKind::kCorrupt, DecodeError(code));
  }
  if (!document.is_object()) {
    return Fail(ErrorKind::kCorrupt, "json: cannot unmarshal the clear answer: not an object");
  }
  std::string_view id;
  // An id that is missing or is no string gives an empty string and still counts as success; the
  // parse and object tests above are what make a clear answer fail.
  if (document["spreadsheetId"].get_string().get(id) == simdjson::SUCCESS) return std::string(id);
  return std::string();
}

Result<std::vector<TabGrid>> ParseTabs(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto code = parser.parse(json.data(), json.size()).get(document); code) {
    return Fail(ErrorKind::kCorrupt, DecodeError(code));
  }
  simdjson::dom::array sheets;
  // Also fails when the document is no object or `sheets` is no array, so an unexpected answer is
  // not taken for a spreadsheet without tabs.
  if (document["sheets"].get_array().get(sheets) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt, "json: the spreadsheet's answer lists no tabs");
  }
  std::vector<TabGrid> tabs;
  for (simdjson::dom::element sheet : sheets) {
    TabGrid tab;
    simdjson::dom::element properties;
    // An entry without properties is left out, so the result can be shorter than the answer's list
    // and its positions need not match. A tab that merely lacks a title is kept, with an empty
    // one.
    if (sheet["properties"].get(properties) != simdjson::SUCCESS) continue;
    std::string_view title;
    if (properties["title"].get_string().get(title) == simdjson::SUCCESS) {
      tab.title = std::string(title);
    }
    // A missing member is 0, as Google leaves out zero values (the first tab's id is 0).
    auto number = [](simdjson::simdjson_result<simdjson::dom::element> member, int64_t& into) {
      // A value of another type, such as a string, becomes 0 as well, so a 0 does not prove that
      // the service sent one.
      if (member.get_int64().get(into) != simdjson::SUCCESS) into = 0;
    };
    number(properties["sheetId"], tab.sheet_id);
    // When gridProperties is absent, its error carries through the second lookup and the count
    // becomes 0.
    number(properties["gridProperties"]["rowCount"], tab.row_count);
    number(properties["gridProperties"]["columnCount"], tab.column_count);
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

// Judges by the body alone, not by the status: {"error":{}} gives true, while {"error":"x"}, an
// HTML page or an empty body gives false.
bool IsServiceAnswer(const HttpResponse& response) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  simdjson::dom::element error;
  return parser.parse(response.body.data(), response.body.size()).get(document) ==
             simdjson::SUCCESS &&
         document["error"].get(error) == simdjson::SUCCESS && error.is_object();
}

// Prefers the service's own message and falls back to the whole body when that is not JSON or
// holds no message string. Status 403 with the message "denied" starts with "googleapi: Error 403:
// ". Both forms have the kind kRefused, so the status code is found in the text only.
Error AnswerError(const HttpResponse& response) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  std::string_view message;
  if (parser.parse(response.body.data(), response.body.size()).get(document) ==
          simdjson::SUCCESS &&
      document["error"]["message"].get_string().get(message) == simdjson::SUCCESS) {
    return Error{StrCat("googleapi: Error ", response.status, ": ", ShownText(message)),
                 ErrorKind::kRefused};
  }
  return Error{StrCat("googleapi: got HTTP response code ", response.status,
                      " with body: ", ShownText(response.body)),
               ErrorKind::kRefused};
}

SheetsService::SheetsService(HttpClient& client, std::string root)
    : client_(client), root_(std::move(root)) {
  // Addresses are made by appending "v4/..." directly to the root, so it must end in a slash: "a"
  // becomes "a/", and an empty root becomes "/".
  if (root_.empty() || root_.back() != '/') root_.push_back('/');
}

std::string SheetsService::ValuesUrl(std::string_view spreadsheet_id, std::string_view range,
                                     std::string_view method_suffix,
                                     std::string_view extra_query) const {
  // The id and range are escaped here, but the suffix and the extra query go in as they are. The
  // suffix needs its colon intact, as in ":append", and the extra query must start with "&" and
  // have its values escaped by the caller.
  return StrCat(root_, "v4/spreadsheets/", PathEscape(spreadsheet_id), "/values/",
                PathEscape(range), method_suffix, "?alt=json&prettyPrint=false", extra_query);
}

Result<HttpResponse> SheetsService::Call(HttpRequest request) {
  // With a retrier the request is passed without being moved from, as more than one try may need
  // it; a single send can give it away.
  auto response = retrier_ != nullptr ? retrier_->Send(client_, request, Resend::kTransient)
                                      : client_.Do(std::move(request));
  if (!response) return response;
  // Callers get a status from 200 to 299 or an error. A 204 passes, so those for which an empty
  // body is a valid answer test for it themselves.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(AnswerError(*response));
  }
  return response;
}

Result<ValueGrid> SheetsService::GetValues(std::string_view spreadsheet_id,
                                           std::string_view range) {
  ValueGrid grid;
  GridSink sink(grid);
  // On failure the partly filled grid is dropped with this frame, so the caller gets a complete
  // grid or an error.
  if (auto status = StreamValues(spreadsheet_id, range, sink); !status) {
    return std::unexpected(status.error());
  }
  return grid;
}

Result<ValueGrid> SheetsService::GetValues(std::string_view spreadsheet_id,
                                           std::string_view range,
                                           const ValueReadOptions& options) {
  ValueGrid grid;
  GridSink sink(grid);
  if (auto status = StreamValues(spreadsheet_id, range, sink, {}, options); !status) {
    return std::unexpected(status.error());
  }
  return grid;
}

Status SheetsService::StreamValues(std::string_view spreadsheet_id, std::string_view range,
                                   ValueSink& sink, HttpProgress progress,
                                   const ValueReadOptions& options) {
  std::string render_query;
  // Each option is added on its own, so one can be set while the other is left to the service.
  if (!options.value_render.empty()) {
    render_query += StrCat("&valueRenderOption=", QueryEscape(options.value_render));
  }
  if (!options.date_time_render.empty()) {
    render_query += StrCat("&dateTimeRenderOption=", QueryEscape(options.date_time_render));
  }
  HttpRequest request;
  request.method = "GET";
  request.url = ValuesUrl(spreadsheet_id, range, "", render_query);
  request.progress = std::move(progress);
  try {
    if (options.pad_rows) {
      // Padded rows need the widest row before the first: the answer is read whole.
      auto response = Call(std::move(request));
      if (!response) return std::unexpected(response.error());
      // A 204 has no body to decode and counts as a read without cells.
      if (response->status == 204) return {};
      return ReadValuesAnswer(response->body, sink, /*pad_rows=*/true);
    }
    // The answer is decoded as it arrives; a try sent again starts the sink over.
    ValuesAnswerStream stream(sink);
    // The request holds a plain pointer to `stream`, which therefore has to outlive the call
    // below, including each try the retrier makes.
    request.consumer = &stream;
    auto response = Call(std::move(request));
    if (!response) return std::unexpected(response.error());
    if (response->status == 204) return {};
    if (!stream.began()) {
      // The client kept the body in the answer.
      if (auto taken = stream.Take(response->body); !taken) return taken;
    }
    // Finish comes after the last bytes, whether they arrived through the consumer or through
    // Take, and its status is the result of the read.
    return stream.Finish();
  } catch (const std::bad_alloc&) {
    // Covers the buffered body, the decoding and the sink's own storage, so a huge answer ends in
    // an error and not in an exception. The sink may already hold cells by then.
    return Fail("not enough memory for the values answer");
  }
}

Result<int64_t> SheetsService::AppendValues(std::string_view spreadsheet_id,
                                            std::string_view range, const RowSource& rows,
                                            std::string_view value_input_option) {
  auto answer = Append(spreadsheet_id, range, rows, value_input_option, AppendBodySize(rows));
  if (!answer) return std::unexpected(answer.error());
  return answer->updated_rows;
}

Result<AppendAnswer> SheetsService::Append(std::string_view spreadsheet_id,
                                           std::string_view range, const RowSource& rows,
                                           std::string_view value_input_option, size_t body_size,
                                           HttpProgress progress) {
  // SendOnce goes past Call and so past the retrier, since a second append would add the rows
  // again. It also returns error statuses as plain responses, which AppendAnswerOf then turns into
  // errors.
  auto response = SendOnce(AppendRequest(spreadsheet_id, range, rows, value_input_option,
                                         body_size, std::move(progress)));
  if (!response) return std::unexpected(response.error());
  return AppendAnswerOf(*response);
}

HttpRequest SheetsService::AppendRequest(std::string_view spreadsheet_id, std::string_view range,
                                         const RowSource& rows,
                                         std::string_view value_input_option, size_t body_size,
                                         HttpProgress progress) const {
  HttpRequest request;
  request.method = "POST";
  std::string query = StrCat("&valueInputOption=", QueryEscape(value_input_option));
  if (!insert_data_option_.empty()) {
    query += StrCat("&insertDataOption=", QueryEscape(insert_data_option_));
  }
  request.url = ValuesUrl(spreadsheet_id, range, ":append", query);
  request.headers.push_back({"Content-Type", "application/json"});
  // The size is set apart from the reader that produces the body, so it must have been worked out
  // from the same rows, as AppendBodySize does.
  request.streamed_body_size = body_size;
  request.streamed_body = AppendBodyReader(rows);
  // A POST the service may already have applied must never be resent by the HTTP client on
  // another connection, which it may do when a kept connection turns out to be closed.
  request.fresh_connection = true;
  request.progress = std::move(progress);
  return request;
}

Result<AppendAnswer> SheetsService::AppendAnswerOf(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) return std::unexpected(AnswerError(response));
  // Has to come before the parse, which would refuse the empty body of a 204 as not being JSON.
  // The write counts as done, with 0 rows reported.
  if (response.status == 204) return AppendAnswer{};
  return ParseAppendUpdates(response.body);
}

HttpRequest SheetsService::ClearRequest(std::string_view spreadsheet_id,
                                        std::string_view range) const {
  HttpRequest request;
  request.method = "POST";
  request.url = ValuesUrl(spreadsheet_id, range, ":clear", "");
  request.headers.push_back({"Content-Type", "application/json"});
  // The range to clear is in the address, so the body is just an empty object.
  request.body = "{}";
  // A clear resent behind the caller's back could land after what is written next.
  request.fresh_connection = true;
  return request;
}

Result<std::string> SheetsService::ClearAnswerOf(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) return std::unexpected(AnswerError(response));
  if (response.status == 204) return std::string();
  return ParseClearAnswer(response.body);
}

Result<std::string> SheetsService::ClearValues(std::string_view spreadsheet_id,
                                               std::string_view range) {
  // The retrier may send a clear again, as clearing the same cells twice leaves them just as
  // empty. Its tries end before Call returns, so they stay ahead of whatever the caller writes
  // next.
  auto response = Call(ClearRequest(spreadsheet_id, range));
  if (!response) return std::unexpected(response.error());
  return ClearAnswerOf(*response);
}

Result<std::vector<TabGrid>> SheetsService::GetTabs(std::string_view spreadsheet_id) {
  HttpRequest request;
  request.method = "GET";
  // The field mask names just the members ParseTabs reads from, so the answer leaves out cells and
  // formatting. It is escaped because of its parentheses and commas.
  request.url = StrCat(root_, "v4/spreadsheets/", PathEscape(spreadsheet_id),
                       "?alt=json&prettyPrint=false&fields=",
                       QueryEscape("sheets.properties(sheetId,title,gridProperties)"));
  auto response = Call(std::move(request));
  if (!response) return std::unexpected(response.error());
  return ParseTabs(response->body);
}

// The body and the fresh connection are left to the callers, which both set them before the
// request is used.
HttpRequest SheetsService::BatchUpdateRequest(std::string_view spreadsheet_id) const {
  HttpRequest request;
  request.method = "POST";
  request.url = StrCat(root_, "v4/spreadsheets/", PathEscape(spreadsheet_id),
                       ":batchUpdate?alt=json&prettyPrint=false");
  request.headers.push_back({"Content-Type", "application/json"});
  return request;
}

Status SheetsService::ResizeGrid(std::string_view spreadsheet_id, int64_t sheet_id, int64_t rows,
                                 int64_t columns) {
  HttpRequest request = BatchUpdateRequest(spreadsheet_id);
  // The `fields` mask limits the change to the two counts, so the tab's title and other properties
  // stay as they are. For 100 rows and 5 columns the text holds "rowCount":100,"columnCount":5.
  // The inserted values are all integers and need no JSON escaping. A size below the present one
  // removes the cells outside it.
  request.body = StrCat(
      R"({"requests":[{"updateSheetProperties":{"properties":{"sheetId":)", sheet_id,
      R"(,"gridProperties":{"rowCount":)", rows, R"(,"columnCount":)", columns,
      R"(}},"fields":"gridProperties.rowCount,gridProperties.columnCount"}}]})");
  request.fresh_connection = true;
  auto response = Call(std::move(request));
  // The answer's body is not read: a status from 200 to 299 is enough to count as resized.
  if (!response) return std::unexpected(response.error());
  return {};
}

HttpRequest SheetsService::InsertRowsRequest(std::string_view spreadsheet_id, int64_t sheet_id,
                                             int64_t start, int64_t end) const {
  HttpRequest request = BatchUpdateRequest(spreadsheet_id);
  // The end is exclusive and indexes count from 0: start 100 and end 105 insert five rows, which
  // become rows 101 to 105 of the sheet. The format comes from the row before `start`, and there
  // is such a row only when `start` is 1 or more.
  request.body = StrCat(R"({"requests":[{"insertDimension":{"range":{"sheetId":)", sheet_id,
                        R"(,"dimension":"ROWS","startIndex":)", start, R"(,"endIndex":)", end,
                        R"(},"inheritFromBefore":true}}]})");
  request.fresh_connection = true;
  return request;
}

HttpRequest SheetsService::UpdateRequest(std::string_view spreadsheet_id, std::string_view block,
                                         const RowSource& rows,
                                         std::string_view value_input_option, size_t body_size,
                                         HttpProgress progress) const {
  HttpRequest request;
  request.method = "PUT";
  // The block is the range itself with no method suffix; the PUT is what sets an update apart from
  // a read of the same address. The insert option is not sent, as it belongs to appends.
  request.url = ValuesUrl(spreadsheet_id, block, "",
                          StrCat("&valueInputOption=", QueryEscape(value_input_option)));
  request.headers.push_back({"Content-Type", "application/json"});
  // As with an append, the size must come from the same rows the reader is given.
  request.streamed_body_size = body_size;
  request.streamed_body = AppendBodyReader(rows);
  request.progress = std::move(progress);
  // Every write is sent again only where the caller decides it.
  request.fresh_connection = true;
  return request;
}

// Shares the append's parser, so an updatedRows of 12 or "12" gives 12 and a missing one gives 0.
// The count is not compared with the rows sent; that is up to the caller.
Result<AppendAnswer> SheetsService::UpdateAnswerOf(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) return std::unexpected(AnswerError(response));
  if (response.status == 204) return AppendAnswer{};
  return ParseWriteSummary(response.body, "", "update");
}

}  // namespace quillmark::google
