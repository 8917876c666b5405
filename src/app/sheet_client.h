// The sheet client: the value operations on a spreadsheet range (read, clear, split writes) and
// the CSV upload and download built on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/sign_in.h"
#include "google/sheets.h"
#include "google/write_pacer.h"
#include "google/write_plan.h"
#include "platform/error.h"
#include "platform/progress.h"

namespace quillmark::app {

// How the upload and the download treat the file and the range. The defaults are comma-separated
// files, a clear before each upload and the service's formatted values.
struct CsvOptions {
  // Between fields, for reading and writing.
  char delimiter = ',';
  // Upload: nothing is cleared; the records go below the range's table, in rows inserted for
  // them.
  bool append = false;
  // Download: how the values are read, and whether every record is as wide as the widest row.
  google::ValueReadOptions read;
};

// A signed-in client of one Sheets service. Every operation prints what the mode handlers
// promise and returns errors as values.
class SheetClient {
 public:
  SheetClient(SignedIn signed_in, std::string sheets_root);

  // The values of a range. Prints nothing.
  Result<google::ValueGrid> ReadValues(std::string_view spreadsheet_id, std::string_view a1_range);
  // Appends rows to a range; returns the number of rows the service updated (0 when its
  // answer has no update summary). Prints its own lines. Rows whose body would exceed the
  // request budget go in several requests, each placed right below the one before.
  Result<int64_t> WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                              const google::RowSource& inputs, std::string_view value_input_option);
  // The same with the requests planned beforehand by PlanWrites(inputs, request_budget()).
  Result<int64_t> WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                              const google::RowSource& inputs, const google::WritePlan& plan,
                              std::string_view value_input_option);
  Result<int64_t> WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                              const google::ValueGrid& inputs, std::string_view value_input_option);
  // Clears the values of a range. Prints its own lines.
  Status ClearSheet(std::string_view spreadsheet_id, std::string_view a1_range);

  // Most bytes of one request body; kDefaultRequestBudget unless set.
  size_t request_budget() const { return request_budget_; }
  void SetRequestBudget(size_t bytes) { request_budget_ = bytes; }

  // Reads and parses a CSV file whole and checks that the service can take every record, then
  // clears the range and appends the records to it. Returns the updated row count.
  // A byte-order mark that opens the file is not data.
  Result<int64_t> UploadCsv(std::string_view spreadsheet_id, std::string_view a1_range,
                            std::string_view csv_path, std::string_view value_input_option,
                            const CsvOptions& options = {});
  // Writes the range's values as CSV to a file that replaces the target once complete (a
  // target that is not a regular file is written directly). Returns 0. On failure an earlier
  // regular file stays as it was.
  // With padded rows a record of one empty field is written as "", which reads back as a record
  // where an empty line would be skipped.
  Result<int64_t> DownloadCsv(std::string_view spreadsheet_id, std::string_view a1_range,
                              std::string_view csv_path, const CsvOptions& options = {});

  // The Sheets service the operations go through.
  google::SheetsService& sheets() { return sheets_; }

  // From now on failed requests are sent again through `retrier` when it allows retries: reads
  // and clears as they are; an append only after a 429 or a failure before it left, or once a
  // read-back shows it did not land. Writes are paced to the service's write quota, and the
  // upload's counts are verified. nullptr (or 0 retries) sends every request once.
  void SetRetrier(google::Retrier* retrier);

 private:
  // Where the part after a written one goes: the range of its last row, and the row below.
  struct PartDone {
    std::string range;
    int64_t next_row = 0;
  };
  // Sends one part of a write to `range`, where its rows must land at `first_row` (0 when
  // unknown), again as the retrier allows: after a 429 or a failure before it left; after
  // any other failure only when a read-back of its rows finds them empty. Rows found there
  // count as written. Adds the rows written to `updated`.
  Result<PartDone> SendPart(std::string_view spreadsheet_id, std::string_view range,
                             int64_t first_row, const google::RowSource& rows, size_t body_bytes,
                             std::string_view value_input_option, HttpProgress on_progress,
                             UploadProgress& progress, int64_t& updated);
  // What a read-back of the rows where a part must land shows: every row sent with a value
  // holds one there and the others are empty (landed), nothing at all (empty), or neither.
  enum class Landing { kLanded, kEmpty, kOther };
  static Landing CheckLanding(const google::ValueGrid& found, const google::RowSource& rows);
  // Waits, when needed, until one more write keeps to the write quota, and counts it.
  void PaceWrite(UploadProgress* progress);
  bool verified() const { return retrier_ != nullptr && retrier_->retries() > 0; }

  SignedIn signed_in_;
  google::SheetsService sheets_;
  size_t request_budget_ = google::kDefaultRequestBudget;
  google::Retrier* retrier_ = nullptr;
  std::unique_ptr<google::WritePacer> pacer_;
  // Set while an upload writes to the range it has just cleared.
  bool cleared_before_write_ = false;
  // Records of the part that failed last whose landing could not be checked.
  size_t unverified_records_ = 0;
};

// The block of cells where `rows` rows of `columns` cells land when appended at `first_row` of
// the columns `range` starts at (a range as "Sheet1!B2:D", "A:C" or a tab name alone): as
// "Sheet1!B7:D9". Empty when `range` cannot be read.
std::string LandingRange(std::string_view range, int64_t first_row, size_t rows, size_t columns);

// The first row of a range ("Sheet1!B2:D" gives 2; a range without rows, 1), and the row after
// the last of an append's updated range ("Sheet1!A1:C500" gives 501). 0 when unreadable.
int64_t FirstRowOf(std::string_view range);
int64_t RowAfter(std::string_view updated_range);

// Where the next part of a split write goes: the range that holds the last row of
// `updated_range` (an append answer's updates.updatedRange, such as "Sheet1!A1:C500"), across the
// same columns ("Sheet1!A500:C500"). An append to it lands right below that row. Empty when
// `updated_range` cannot be read.
std::string RangeOfLastRow(std::string_view updated_range);

}  // namespace quillmark::app
