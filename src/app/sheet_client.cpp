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

#include "google/values_json.h"
#include "platform/csv.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/progress.h"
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
  auto fail = [&](const Error& error) -> Result<int64_t> {
    progress.Finish();
    if (records_written > 0) {
      log::Line(StrCat(records_written, " of ", plan.row_count,
                       " records were written before the failure; the rest are missing"));
    }
    log::Println({"err writing values: ", error.message});
    return std::unexpected(error);
  };
  for (size_t i = 0; i < plan.parts.size(); ++i) {
    const WritePart& part = plan.parts[i];
    progress.StartRequest(part.row_count, part.body_bytes);
    RowSlice slice(inputs, part.first_row, part.row_count);
    const RowSource& rows = plan.parts.size() == 1 ? inputs : slice;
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

Result<int64_t> SheetClient::WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                                           const ValueGrid& inputs,
                                           std::string_view value_input_option) {
  GridRows rows(inputs);
  return WriteValues(spreadsheet_id, a1_range, rows, value_input_option);
}

Status SheetClient::ClearSheet(std::string_view spreadsheet_id, std::string_view a1_range) {
  log::Println({"Clear data in spread sheet: ", a1_range});
  auto id = sheets_.ClearValues(spreadsheet_id, a1_range);
  if (!id) {
    log::Println({"err clearing values in spread sheet: ", id.error().message});
    return std::unexpected(id.error());
  }
  log::Println({"Values cleared for spread sheet (ID): ", *id});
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
  // The spreadsheet is touched only once the whole file has parsed and passed the checks.
  if (options.append) {
    // Rows are inserted for the records, so whatever stands below the table moves down.
    sheets_.SetInsertDataOption("INSERT_ROWS");
  } else if (auto cleared = ClearSheet(spreadsheet_id, a1_range); !cleared) {
    return std::unexpected(cleared.error());
  }
  return WriteValues(spreadsheet_id, a1_range, rows, *plan, value_input_option);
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
    CsvValueSink sink(*file, path, options.delimiter, options.read.pad_rows);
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
