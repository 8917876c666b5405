#include "app/csv_transfer.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/csv_upload_parts.h"
#include "google/a1_range.h"
#include "google/token_cache.h"
#include "google/values_json.h"
#include "google/write_plan.h"
#include "platform/csv.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

using google::ValueSink;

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

// The row the first record of an append lands in: below the range's last row that holds
// anything, as the service shows it with formulas as written.
Result<int64_t> AppendStartRow(SheetClient& client, std::string_view spreadsheet_id,
                               std::string_view a1_range) {
  int64_t first = google::FirstRowOf(a1_range);
  if (first == 0) return int64_t{0};
  google::ValueReadOptions options;
  options.value_render = "FORMULA";
  auto values = client.sheets().GetValues(spreadsheet_id, a1_range, options);
  if (!values) return std::unexpected(values.error());
  int64_t last = -1;
  for (size_t r = 0; r < values->size(); ++r) {
    for (const std::string& cell : (*values)[r]) {
      if (!cell.empty()) last = static_cast<int64_t>(r);
    }
  }
  return first + last + 1;
}

}  // namespace

Result<int64_t> UploadCsv(SheetClient& client, std::string_view spreadsheet_id,
                          std::string_view a1_range, std::string_view csv_path,
                          std::string_view value_input_option, const CsvOptions& options) {
  // The file is read twice: once here to check every record and plan the requests before the
  // range is touched, and again a part at a time as the parts are sent.
  auto file = CsvUploadFile::Open(csv_path);
  if (!file) {
    log::Print(StrCat("Unable to read csv file: ", file.error().message, ", will skip upload"));
    return std::unexpected(file.error());
  }
  auto plan = PlanCsvUpload(file->Bytes(),
                            {.delimiter = options.delimiter, .skip_byte_order_mark = true},
                            client.request_budget());
  if (!plan) {
    constexpr std::string_view kStepText[] = {"Unable to read csv file: ",
                                              "Unable to parse csv file: ",
                                              "Unable to upload csv file: "};
    const Error& error = plan.error().error;
    log::Print(StrCat(kStepText[static_cast<size_t>(plan.error().step)], error.message,
                      ", will skip upload"));
    return std::unexpected(error);
  }
  // A token that cannot be renewed must outlast the upload: a margin, and the body at 1 MB/s.
  int64_t needed = google::kUnrenewableTokenMinimumSeconds +
                   static_cast<int64_t>(plan->plan.body_bytes / 1'000'000);
  const SignedIn& signed_in = client.signed_in();
  if (signed_in.user_client != nullptr && !signed_in.user_client->LastsFor(needed)) {
    google::RemoveTokenCache(signed_in.token_cache_path);
    Error error{StrCat("the saved sign-in cannot be renewed and runs out within ", needed,
                       " seconds, too soon for an upload of ", plan->plan.body_bytes,
                       " bytes; ", signed_in.token_cache_path,
                       " was removed: run quillmark again to sign in"),
                ErrorKind::kExpired};
    log::Print(StrCat("Unable to upload csv file: ", error.message, ", will skip upload"));
    return std::unexpected(error);
  }
  // The first part is read again and checked before the range is touched, so that a file
  // changed since it was checked leaves the range as it was.
  CsvFileParts parts(file->Ranges(), *plan, options.delimiter, std::string(csv_path));
  if (auto first = parts.Load(0); !first) {
    log::Print(StrCat("Unable to read csv file: ", first.error().message, ", will skip upload"));
    return std::unexpected(first.error());
  }
  // With retries, an interrupt from here on ends the upload tidily with verified counts.
  std::optional<InterruptWatch> watch;
  if (client.verified()) watch.emplace();
  // The spreadsheet is touched only once the whole file has parsed and passed the checks.
  WriteStart start;
  if (options.append) {
    // Rows are inserted for the records, so whatever stands below the table moves down.
    client.sheets().SetInsertDataOption("INSERT_ROWS");
    start.insert_rows = true;
    // Where the records go is read beforehand, so that an append whose outcome is unknown can
    // be read back there.
    if (client.verified()) {
      auto row = AppendStartRow(client, spreadsheet_id, a1_range);
      if (!row) {
        if (watch && InterruptRequested()) return Fail(ErrorKind::kInterrupted, "interrupted");
        log::Print(StrCat("Unable to read the range's last row: ", row.error().message,
                          ", will skip upload"));
        return std::unexpected(row.error());
      }
      start.row = *row;
    }
  } else if (auto cleared = client.ClearSheet(spreadsheet_id, a1_range); !cleared) {
    // Cut short by an interrupt while waiting to clear again: the range is as the service
    // left it, and the run ends as the signal asked.
    if (watch && InterruptRequested()) return Fail(ErrorKind::kInterrupted, "interrupted");
    return std::unexpected(cleared.error());
  } else {
    start.range_cleared = true;
  }
  auto written = client.WriteValues(spreadsheet_id, a1_range, parts, plan->plan,
                                    value_input_option, start);
  return written;
}

Result<int64_t> DownloadCsv(SheetClient& client, std::string_view spreadsheet_id,
                            std::string_view a1_range, std::string_view csv_path,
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
    auto read = client.sheets().StreamValues(spreadsheet_id, a1_range, sink, on_progress, options.read);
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
