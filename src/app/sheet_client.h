// The sheet client: the value operations on a spreadsheet range (read, clear, split writes) and
// the CSV upload and download built on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/sign_in.h"
#include "google/sheets.h"
#include "google/write_plan.h"
#include "platform/error.h"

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

 private:
  SignedIn signed_in_;
  google::SheetsService sheets_;
  size_t request_budget_ = google::kDefaultRequestBudget;
};

// The request budget a QUILLMARK_REQUEST_LIMIT setting gives: a whole number of bytes above 0.
// Empty gives kDefaultRequestBudget.
Result<size_t> RequestBudgetFromSetting(std::string_view setting);

// Where the next part of a split write goes: the range that holds the last row of
// `updated_range` (an append answer's updates.updatedRange, such as "Sheet1!A1:C500"), across the
// same columns ("Sheet1!A500:C500"). An append to it lands right below that row. Empty when
// `updated_range` cannot be read.
std::string RangeOfLastRow(std::string_view updated_range);

}  // namespace quillmark::app
