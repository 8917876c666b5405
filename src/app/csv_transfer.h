// CSV transfer: a file uploaded to a range (read whole, checked, the range cleared, the records
// written), and a range downloaded to a file that replaces the old one only once complete.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/sheet_client.h"
#include "google/sheets.h"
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

// Reads and parses a CSV file whole and checks that the service can take every record, then
// clears the range and appends the records to it. Returns the updated row count.
// A byte-order mark that opens the file is not data.
Result<int64_t> UploadCsv(SheetClient& client, std::string_view spreadsheet_id,
                          std::string_view a1_range, std::string_view csv_path,
                          std::string_view value_input_option, const CsvOptions& options = {});

// Writes the range's values as CSV to a file that replaces the target once complete (a target
// that is not a regular file is written directly). Returns 0. On failure an earlier regular file
// stays as it was. With padded rows a record of one empty field is written as "", which reads
// back as a record where an empty line would be skipped.
Result<int64_t> DownloadCsv(SheetClient& client, std::string_view spreadsheet_id,
                            std::string_view a1_range, std::string_view csv_path,
                            const CsvOptions& options = {});

}  // namespace quillmark::app
