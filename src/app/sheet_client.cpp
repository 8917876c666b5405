#include "app/sheet_client.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "google/token_cache.h"
#include "google/values_json.h"
#include "platform/csv.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "platform/shown_text.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

using google::GridRows;
using google::kCellCharacterLimit;
using google::PlanWrites;
using google::RowSlice;
using google::RowSource;
using google::ValueGrid;
using google::ValueSink;
using google::WriteFault;
using google::WritePart;
using google::WritePlan;

// The records of a parsed CSV file as append rows, read in place.
class CsvRows : public RowSource {
 public:
  explicit CsvRows(const CsvTable& table) : table_(table), valid_utf8_(AllFieldsValidUtf8(table)) {}
  bool all_valid_utf8() const override { return valid_utf8_; }
  std::string_view packed_cells() const override {
    if (table_.field_count() == 0) return {};
    return std::string_view(table_.FieldAt(0).data(), table_.field_bytes());
  }
  size_t row_count() const override { return table_.record_count(); }
  void Row(size_t row, std::vector<std::string_view>& cells) const override {
    size_t count = table_.fields_per_record();
    cells.resize(count);
    for (size_t i = 0; i < count; ++i) cells[i] = table_.Field(row, i);
  }

 private:
  // The fields lie back to back in one buffer. When the whole buffer is valid UTF-8 and no field
  // starts with a continuation byte, every field boundary is a character boundary, so every
  // field is valid UTF-8 by itself.
  static bool AllFieldsValidUtf8(const CsvTable& table) {
    if (table.field_count() == 0) return true;
    const char* start = table.FieldAt(0).data();
    if (!simdjson::validate_utf8(start, table.field_bytes())) return false;
    for (size_t i = 0; i < table.field_count(); ++i) {
      std::string_view field = table.FieldAt(i);
      if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0xC0) == 0x80) return false;
    }
    return true;
  }

  const CsvTable& table_;
  bool valid_utf8_;
};

// The message for rows that cannot be sent; `where` names a row ("line 7", "row 3").
std::string WriteFaultText(const WriteFault& fault, size_t budget,
                           const std::function<std::string(size_t row)>& where) {
  switch (fault.kind) {
    case WriteFault::Kind::kLongCell:
      return StrCat("record on ", where(fault.last_row), ", field ", fault.field + 1, ": ",
                    fault.size, " characters, more than the ", kCellCharacterLimit,
                    " one cell can hold");
    case WriteFault::Kind::kLargeRow:
      return StrCat("record on ", where(fault.last_row), ": ", fault.size,
                    " bytes in one request, more than the request limit of ", budget, " bytes");
    case WriteFault::Kind::kLargeRun:
      return StrCat("records on ", where(fault.first_row), " to ", where(fault.last_row),
                    ": only the last holds a value, so they go in one request, and make ",
                    fault.size, " bytes, more than the request limit of ", budget, " bytes");
  }
  return {};
}

// Writes the cells of a values answer as CSV records into the download's file. A record that
// cannot be written stops the walk; the error is kept apart from faults of the answer.
class CsvValueSink : public ValueSink {
 public:
  // With `keep_empty_records` a record of one empty field is written as "" rather than as an
  // empty line, which a reader skips.
  CsvValueSink(ReplacingFile& file, std::string path, char delimiter, bool keep_empty_records)
      : file_(file),
        path_(std::move(path)),
        delimiter_(delimiter),
        keep_empty_records_(keep_empty_records) {
    writer_.emplace(file_.fd(), path_,
                    CsvWriterOptions{.delimiter = delimiter_, .piece_bytes = file_.piece_bytes()});
  }
  Status Cell(std::string_view text) override {
    // An empty first cell waits: should the record end with it, it is written as "".
    if (keep_empty_records_ && cells_++ == 0 && text.empty()) {
      held_empty_ = true;
      return {};
    }
    if (held_empty_) {
      held_empty_ = false;
      if (auto s = Written(writer_->WriteField({})); !s) return s;
    }
    return Written(writer_->WriteField(text));
  }
  Status EndRow() override {
    cells_ = 0;
    if (held_empty_) {
      held_empty_ = false;
      if (auto s = Written(writer_->WriteQuotedField({})); !s) return s;
    }
    return Written(writer_->EndRecord());
  }
  // A later `values` member replaces the records of an earlier one.
  Status Restart() override {
    if (auto s = file_.Restart(); !s) return s;
    writer_.emplace(file_.fd(), path_,
                    CsvWriterOptions{.delimiter = delimiter_, .piece_bytes = file_.piece_bytes()});
    cells_ = 0;
    held_empty_ = false;
    return {};
  }
  Status Flush() { return writer_->Flush(); }
  const std::optional<Error>& write_error() const { return write_error_; }

 private:
  Status Written(Status status) {
    if (!status) write_error_ = status.error();
    return status;
  }

  ReplacingFile& file_;
  std::string path_;
  char delimiter_;
  bool keep_empty_records_;
  size_t cells_ = 0;  // of the record being written
  bool held_empty_ = false;
  std::optional<CsvWriter> writer_;
  std::optional<Error> write_error_;
};

}  // namespace

SheetClient::SheetClient(SignedIn signed_in, std::string sheets_root)
    : signed_in_(std::move(signed_in)), sheets_(*signed_in_.client, std::move(sheets_root)) {}

// ---- split writes ----

Result<size_t> RequestBudgetFromSetting(std::string_view setting) {
  if (setting.empty()) return google::kDefaultRequestBudget;
  size_t bytes = 0;
  auto [end, error] = std::from_chars(setting.data(), setting.data() + setting.size(), bytes);
  if (error != std::errc() || end != setting.data() + setting.size() || bytes == 0) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("QUILLMARK_REQUEST_LIMIT must be a whole number of bytes above 0, not \"",
                       setting, "\""));
  }
  if (bytes > google::kServiceRequestLimit) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("QUILLMARK_REQUEST_LIMIT must be at most ", google::kServiceRequestLimit,
                       " bytes, the most the service takes in one request, not ", setting));
  }
  return bytes;
}

std::string RangeOfLastRow(std::string_view updated_range) {
  size_t bang = updated_range.rfind('!');
  std::string_view tab = bang == std::string_view::npos ? "" : updated_range.substr(0, bang + 1);
  std::string_view cells =
      bang == std::string_view::npos ? updated_range : updated_range.substr(bang + 1);
  // "A1:C500" or a single cell "B7": column letters, then row digits.
  auto split_cell = [](std::string_view cell, std::string_view& letters,
                       std::string_view& digits) {
    size_t i = 0;
    while (i < cell.size() && std::isalpha(static_cast<unsigned char>(cell[i]))) ++i;
    letters = cell.substr(0, i);
    digits = cell.substr(i);
    return !letters.empty() && !digits.empty() &&
           std::all_of(digits.begin(), digits.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  size_t colon = cells.find(':');
  std::string_view first = cells.substr(0, colon);
  std::string_view last = colon == std::string_view::npos ? cells : cells.substr(colon + 1);
  std::string_view first_column, first_row, last_column, last_row;
  if (!split_cell(first, first_column, first_row) || !split_cell(last, last_column, last_row)) {
    return {};
  }
  return StrCat(tab, first_column, last_row, ":", last_column, last_row);
}

namespace {

// Where a range's cells start: its tab (with the "!"), first column and first row.
struct RangeStart {
  std::string tab;
  std::string column;
  int64_t row = 1;
};

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// Reads "Sheet1!B2:D", "A:C", "B7" or a tab name alone ("Sheet1": from A1).
std::optional<RangeStart> StartOf(std::string_view range) {
  size_t bang = range.rfind('!');
  std::string_view cells = bang == std::string_view::npos ? range : range.substr(bang + 1);
  std::string_view first = cells.substr(0, cells.find(':'));
  size_t letters = 0;
  while (letters < first.size() && std::isalpha(static_cast<unsigned char>(first[letters]))) {
    ++letters;
  }
  std::string_view column = first.substr(0, letters);
  std::string_view row = first.substr(letters);
  bool reads_as_cells = (column.size() <= 3 && (row.empty() || AllDigits(row))) &&
                        !(column.empty() && row.empty());
  // Without a "!", only a cell or a span of cells is one; anything else names a tab.
  if (bang == std::string_view::npos &&
      (!reads_as_cells || (cells.find(':') == std::string_view::npos && row.empty()))) {
    if (range.empty()) return std::nullopt;
    return RangeStart{StrCat(range, "!"), "A", 1};
  }
  if (!reads_as_cells) return std::nullopt;
  RangeStart start;
  start.tab = std::string(range.substr(0, bang == std::string_view::npos ? 0 : bang + 1));
  start.column = column.empty() ? "A" : std::string(column);
  for (char& c : start.column) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!row.empty()) {
    auto [end, error] = std::from_chars(row.data(), row.data() + row.size(), start.row);
    if (error != std::errc() || start.row < 1) return std::nullopt;
  }
  return start;
}

// Column letters to a 0-based index and back.
size_t ColumnIndex(std::string_view letters) {
  size_t index = 0;
  for (char c : letters) index = index * 26 + static_cast<size_t>(c - 'A' + 1);
  return index - 1;
}
std::string ColumnName(size_t index) {
  std::string name;
  for (size_t n = index + 1; n > 0; n = (n - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return name;
}

// Whether a row holds anything the service would keep.
bool HoldsValue(const std::vector<std::string_view>& cells) {
  return std::any_of(cells.begin(), cells.end(), [](std::string_view c) { return !c.empty(); });
}

// The most cells of any row.
size_t WidestRow(const RowSource& rows) {
  size_t widest = 0;
  std::vector<std::string_view> cells;
  for (size_t r = 0; r < rows.row_count(); ++r) {
    rows.Row(r, cells);
    widest = std::max(widest, cells.size());
  }
  return widest;
}

}  // namespace

std::string LandingRange(std::string_view range, int64_t first_row, size_t rows, size_t columns) {
  auto start = StartOf(range);
  if (!start || first_row < 1) return {};
  size_t first_column = ColumnIndex(start->column);
  return StrCat(start->tab, start->column, first_row, ":",
                ColumnName(first_column + std::max<size_t>(columns, 1) - 1),
                first_row + static_cast<int64_t>(std::max<size_t>(rows, 1)) - 1);
}

int64_t FirstRowOf(std::string_view range) {
  auto start = StartOf(range);
  return start ? start->row : 0;
}

int64_t RowAfter(std::string_view updated_range) {
  std::string last = RangeOfLastRow(updated_range);
  if (last.empty()) return 0;
  auto start = StartOf(last);
  return start ? start->row + 1 : 0;
}

// ---- value operations ----

Result<ValueGrid> SheetClient::ReadValues(std::string_view spreadsheet_id,
                                            std::string_view a1_range) {
  return sheets_.GetValues(spreadsheet_id, a1_range);
}

Result<int64_t> SheetClient::WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                                           const RowSource& inputs,
                                           std::string_view value_input_option) {
  auto plan = PlanWrites(inputs, request_budget_);
  if (!plan) {
    log::Println({"Writing values to spreadsheet: ", a1_range});
    Error error{WriteFaultText(plan.error(), request_budget_,
                               [](size_t row) { return StrCat("row ", row + 1); }),
                ErrorKind::kInvalidArgument};
    log::Println({"err writing values: ", error.message});
    return std::unexpected(error);
  }
  return WriteValues(spreadsheet_id, a1_range, inputs, *plan, value_input_option);
}

Result<int64_t> SheetClient::WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                                           const RowSource& inputs, const WritePlan& plan,
                                           std::string_view value_input_option) {
  log::Println({"Writing values to spreadsheet: ", a1_range});
  ProgressLine line = ProgressLine::ForStderr();
  UploadProgress progress(line, plan.row_count, plan.body_bytes, plan.parts.size());
  HttpProgress on_progress;
  if (line.terminal()) on_progress = [&progress](uint64_t sent, uint64_t) { progress.Sent(sent); };

  int64_t updated = 0;
  size_t records_written = 0;
  // The first part goes to the range as one append of everything would. Each later part is
  // appended to the range of the row the part before ended with, which always holds a value:
  // the service puts it right below that row, so rows whose cells are all empty keep their
  // places wherever a part ends.
  std::string range(a1_range);
  // Where the next part must land; only counts are verified with it.
  // Known for the first part only when the range was just cleared: it then starts at the
  // range's first row.
  int64_t next_row = cleared_before_write_ ? FirstRowOf(a1_range) : 0;
  auto fail = [&](const Error& error) -> Result<int64_t> {
    progress.Finish();
    bool interrupted = error.kind == ErrorKind::kInterrupted;
    size_t unknown = std::exchange(unverified_records_, 0);
    if (unknown > 0) {
      // The last part may have landed or not: both counts are said.
      log::Line(StrCat(records_written, " or ", records_written + unknown, " of ", plan.row_count,
                       " records were written before the ",
                       interrupted ? "interruption" : "failure", " (whether the last ", unknown,
                       " landed could not be checked); the rest are missing"));
    } else if (verified() && records_written == 0 && cleared_before_write_) {
      log::Line(StrCat("0 of ", plan.row_count,
                       " records were written: the range was cleared and nothing was written; "
                       "the spreadsheet's version history (File \u203a Version history) holds "
                       "the earlier values"));
    } else if (records_written > 0) {
      log::Line(StrCat(records_written, " of ", plan.row_count, " records were written before the ",
                       interrupted ? "interruption" : "failure", "; the rest are missing"));
    }
    if (!interrupted) log::Println({"err writing values: ", error.message});
    return std::unexpected(error);
  };
  for (size_t i = 0; i < plan.parts.size(); ++i) {
    const WritePart& part = plan.parts[i];
    progress.StartRequest(part.row_count, part.body_bytes);
    RowSlice slice(inputs, part.first_row, part.row_count);
    const RowSource& rows = plan.parts.size() == 1 ? inputs : slice;
    if (verified()) {
      if (InterruptRequested()) return fail(Error{"interrupted", ErrorKind::kInterrupted});
      auto done = SendPart(spreadsheet_id, range, next_row, rows, part.body_bytes,
                            value_input_option, on_progress, progress, updated);
      if (!done) return fail(done.error());
      records_written += part.row_count;
      range = std::move(done->range);
      next_row = done->next_row;
      if (i + 1 < plan.parts.size() && range.empty()) {
        return fail(Error{"the service's answer gives no updated range below which the next "
                          "records could be placed",
                          ErrorKind::kCorrupt});
      }
      continue;
    }
    auto answer =
        sheets_.Append(spreadsheet_id, range, rows, value_input_option, part.body_bytes, on_progress);
    if (!answer) return fail(answer.error());
    updated += answer->updated_rows;
    records_written += part.row_count;
    if (i + 1 < plan.parts.size()) {
      range = RangeOfLastRow(answer->updated_range);
      if (range.empty()) {
        return fail(Error{StrCat("the service's answer gives no updated range (\"",
                                 answer->updated_range,
                                 "\") below which the next records could be placed"),
                          ErrorKind::kCorrupt});
      }
    }
  }
  progress.Finish();
  return updated;
}

Result<SheetClient::PartDone> SheetClient::SendPart(
    std::string_view spreadsheet_id, std::string_view range, int64_t first_row,
    const RowSource& rows, size_t body_bytes, std::string_view value_input_option,
    HttpProgress on_progress, UploadProgress& progress, int64_t& updated) {
  // Where the part's rows must land, across its columns; read back when its fate is unknown.
  size_t width = 0;
  auto landing_range = [&] {
    if (width == 0) width = WidestRow(rows);
    return LandingRange(range, first_row, rows.row_count(), width);
  };
  auto landed = [&](int64_t answered_rows, std::string_view updated_range) -> PartDone {
    updated += answered_rows;
    PartDone done;
    done.range = RangeOfLastRow(updated_range);
    done.next_row = RowAfter(updated_range);
    if (done.range.empty() || done.next_row == 0) {
      // Below the rows the part was sent to.
      int64_t last = first_row + static_cast<int64_t>(std::max<size_t>(rows.row_count(), 1)) - 1;
      done.range = first_row > 0 ? LandingRange(range, last, 1, width == 0 ? WidestRow(rows) : width)
                                 : std::string();
      done.next_row = first_row > 0 ? last + 1 : 0;
    }
    return done;
  };
  for (int retry = 1;; ++retry) {
    PaceWrite(&progress);
    HttpRequest request = sheets_.AppendRequest(spreadsheet_id, range, rows, value_input_option,
                                                body_bytes, on_progress);
    request.abandon_on_interrupt = true;
    std::string what = RequestFailurePrefix(request);
    Result<HttpResponse> outcome = sheets_.SendOnce(std::move(request));
    if (outcome && outcome->status >= 200 && outcome->status <= 299) {
      auto answer = google::SheetsService::AppendAnswerOf(*outcome);
      if (!answer) return std::unexpected(answer.error());
      return landed(answer->updated_rows, answer->updated_range);
    }
    Error error = outcome ? google::AnswerError(*outcome) : outcome.error();
    // A 429 and a request that never left were not carried out. A 5xx, a connection lost with
    // the request on its way and an abandoned request may have been.
    bool may_have_landed = false;
    if (outcome) {
      if (outcome->status != 429 && !google::IsTransientStatus(outcome->status)) {
        return std::unexpected(error);
      }
      may_have_landed = outcome->status != 429;
    } else if (error.kind == ErrorKind::kTransport || error.kind == ErrorKind::kInterrupted) {
      may_have_landed = true;
    } else if (error.kind != ErrorKind::kNotSent) {
      return std::unexpected(error);
    }
    if (may_have_landed) {
      progress.Finish();
      std::string target = landing_range();
      if (target.empty()) {
        return Fail(error.kind, StrCat(error.message, " (whether its records landed cannot be "
                                                      "checked: the range \"",
                                       range, "\" does not show where they go)"));
      }
      // The read-back is what keeps a record from being written twice: it is retried at
      // least as often as by default, however few retries the run allows.
      google::Retrier patient(
          google::RetrySettings{std::max(retrier_->retries(), google::kDefaultRetries),
                                retrier_->wait_scale()},
          retrier_->clock());
      patient.uniform = retrier_->uniform;
      patient.note = retrier_->note;
      sheets_.SetRetrier(&patient);
      auto found = sheets_.GetValues(spreadsheet_id, target);
      sheets_.SetRetrier(retrier_);
      if (!found) {
        unverified_records_ = rows.row_count();
        return Fail(error.kind, StrCat(error.message, " (whether its records landed is unknown: "
                                                      "reading ",
                                       target, " back failed: ", found.error().message, ")"));
      }
      Landing seen = CheckLanding(*found, rows);
      if (seen == Landing::kLanded) return landed(static_cast<int64_t>(rows.row_count()), "");
      if (seen == Landing::kOther) {
        return Fail(error.kind, StrCat(error.message, " (", target,
                                       " holds values other than the records sent, so they were "
                                       "not sent again)"));
      }
    }
    if (error.kind == ErrorKind::kInterrupted || InterruptRequested()) {
      return Fail(ErrorKind::kInterrupted, "interrupted");
    }
    if (retry > retrier_->retries()) return std::unexpected(error);
    progress.Finish();
    if (!retrier_->WaitToRetry(what, retry, outcome)) {
      return Fail(ErrorKind::kInterrupted, "interrupted");
    }
  }
}

SheetClient::Landing SheetClient::CheckLanding(const ValueGrid& found, const RowSource& rows) {
  bool any_found = std::any_of(found.begin(), found.end(), [](const google::ValueRow& row) {
    return std::any_of(row.begin(), row.end(), [](const std::string& c) { return !c.empty(); });
  });
  if (!any_found) return Landing::kEmpty;
  if (found.size() > rows.row_count()) return Landing::kOther;
  // The rows that hold a value must stand where they were sent, and the empty ones stay empty.
  std::vector<std::string_view> cells;
  for (size_t r = 0; r < rows.row_count(); ++r) {
    rows.Row(r, cells);
    bool sent = HoldsValue(cells);
    bool there = r < found.size() && std::any_of(found[r].begin(), found[r].end(),
                                                 [](const std::string& c) { return !c.empty(); });
    if (sent != there) return Landing::kOther;
  }
  return Landing::kLanded;
}

void SheetClient::PaceWrite(UploadProgress* progress) {
  if (!pacer_) return;
  auto wait = pacer_->WaitNeeded();
  if (wait.count() > 0) {
    if (progress != nullptr) progress->Waiting(wait);
    retrier_->clock().Sleep(wait);
  }
  pacer_->Record();
}

void SheetClient::SetRetrier(google::Retrier* retrier) {
  retrier_ = retrier;
  sheets_.SetRetrier(retrier);
  pacer_.reset();
  if (verified()) {
    auto window = std::chrono::milliseconds(static_cast<int64_t>(
        static_cast<double>(google::kWriteWindow.count()) * retrier->wait_scale()));
    pacer_ = std::make_unique<google::WritePacer>(retrier->clock(), window);
  }
}

Result<int64_t> SheetClient::WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                                           const ValueGrid& inputs,
                                           std::string_view value_input_option) {
  GridRows rows(inputs);
  return WriteValues(spreadsheet_id, a1_range, rows, value_input_option);
}

Status SheetClient::ClearSheet(std::string_view spreadsheet_id, std::string_view a1_range) {
  log::Println({"Clear data in spread sheet: ", a1_range});
  PaceWrite(nullptr);
  auto id = sheets_.ClearValues(spreadsheet_id, a1_range);
  if (!id) {
    log::Println({"err clearing values in spread sheet: ", id.error().message});
    return std::unexpected(id.error());
  }
  log::Println({"Values cleared for spread sheet (ID): ", ShownText(*id)});
  return {};
}

// ---- CSV transfer ----

Result<int64_t> SheetClient::UploadCsv(std::string_view spreadsheet_id, std::string_view a1_range,
                                         std::string_view csv_path,
                                         std::string_view value_input_option,
                                         const CsvOptions& options) {
  auto data = ReadWholeFile(csv_path);
  if (!data) {
    log::Print(StrCat("Unable to read csv file: ", data.error().message, ", will skip upload"));
    return std::unexpected(data.error());
  }
  Result<CsvTable> table = Fail("");
  try {
    table = ReadCsv(std::move(*data),
                    {.delimiter = options.delimiter, .skip_byte_order_mark = true});
  } catch (const std::bad_alloc&) {
    table = Fail(StrCat("read ", csv_path, ": not enough memory for its records"));
  }
  if (!table) {
    log::Print(StrCat("Unable to parse csv file: ", table.error().message, ", will skip upload"));
    return std::unexpected(table.error());
  }
  // Records the service would refuse are found before the range is cleared.
  CsvRows rows(*table);
  auto plan = PlanWrites(rows, request_budget_);
  if (!plan) {
    auto where = [&table](size_t row) {
      size_t line = table->RecordLine(row);
      return line > 0 ? StrCat("line ", line) : StrCat("record ", row + 1);
    };
    Error error{WriteFaultText(plan.error(), request_budget_, where), ErrorKind::kInvalidArgument};
    log::Print(StrCat("Unable to upload csv file: ", error.message, ", will skip upload"));
    return std::unexpected(error);
  }
  // A token that cannot be renewed must outlast the upload: a margin, and the body at 1 MB/s.
  int64_t needed = google::kUnrenewableTokenMinimumSeconds +
                   static_cast<int64_t>(plan->body_bytes / 1'000'000);
  if (signed_in_.user_client != nullptr && !signed_in_.user_client->LastsFor(needed)) {
    google::RemoveTokenCache(signed_in_.token_cache_path);
    Error error{StrCat("the saved sign-in cannot be renewed and runs out within ", needed,
                       " seconds, too soon for an upload of ", plan->body_bytes,
                       " bytes; ", signed_in_.token_cache_path,
                       " was removed: run quillmark again to sign in"),
                ErrorKind::kExpired};
    log::Print(StrCat("Unable to upload csv file: ", error.message, ", will skip upload"));
    return std::unexpected(error);
  }
  // With retries, an interrupt from here on ends the upload tidily with verified counts.
  std::optional<InterruptWatch> watch;
  if (verified()) watch.emplace();
  // The spreadsheet is touched only once the whole file has parsed and passed the checks.
  if (options.append) {
    // Rows are inserted for the records, so whatever stands below the table moves down.
    sheets_.SetInsertDataOption("INSERT_ROWS");
  } else if (auto cleared = ClearSheet(spreadsheet_id, a1_range); !cleared) {
    // Cut short by an interrupt while waiting to clear again: the range is as the service
    // left it, and the run ends as the signal asked.
    if (watch && InterruptRequested()) return Fail(ErrorKind::kInterrupted, "interrupted");
    return std::unexpected(cleared.error());
  }
  cleared_before_write_ = !options.append;
  auto written = WriteValues(spreadsheet_id, a1_range, rows, *plan, value_input_option);
  cleared_before_write_ = false;
  return written;
}

Result<int64_t> SheetClient::DownloadCsv(std::string_view spreadsheet_id, std::string_view a1_range,
                                           std::string_view csv_path,
                                           const CsvOptions& options) {
  std::string path(csv_path);
  std::optional<Error> write_error;
  {
    // The records go to a file that replaces the target only once all of them are written: on
    // any failure the earlier file stays as it was, and the temporary file goes with `file`.
    auto file = ReplacingFile::Open(path);
    if (!file) {
      log::Print(StrCat("Unable to create csv file: ", file.error().message,
                        ", will skip download"));
      return std::unexpected(file.error());
    }
    // Write errors name the file the bytes go to: the temporary file when it lies in $TMPDIR.
    CsvValueSink sink(*file, file->write_path(), options.delimiter, options.read.pad_rows);
    ProgressLine line = ProgressLine::ForStderr();
    DownloadProgress progress(line);
    HttpProgress on_progress;
    if (line.terminal()) {
      on_progress = [&progress](uint64_t, uint64_t received) { progress.Received(received); };
    }
    auto read = sheets_.StreamValues(spreadsheet_id, a1_range, sink, on_progress, options.read);
    progress.Finish();
    if (sink.write_error()) {
      write_error = sink.write_error();
    } else if (!read) {
      log::Print(StrCat("Unable to read values from google sheet, ", read.error().message));
      return std::unexpected(read.error());
    } else {
      // The download reports success only when every byte reached the file.
      if (auto flushed = sink.Flush(); !flushed) return std::unexpected(flushed.error());
      if (auto committed = file->Commit(); !committed) return std::unexpected(committed.error());
      return 0;
    }
  }
  log::Fatal(StrCat("error writing record to csv: ", write_error->message));
}

}  // namespace quillmark::app
