// The sheet client: the value operations on a spreadsheet range (read, clear, split writes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/sign_in.h"
#include "google/part_writer.h"
#include "google/sheets.h"
#include "google/write_pacer.h"
#include "google/write_plan.h"
#include "platform/error.h"
#include "platform/progress.h"

namespace quillmark::app {

// What is known, before a write, of where its first record lands.
struct WriteStart {
  // The range was just cleared, so it holds no value and the first record lands in its first
  // cell. What the upload's counts say when nothing was written also depends on it.
  bool range_cleared = false;
  // Otherwise the row the first record lands in, when known; 0 when not.
  int64_t row = 0;
  // The first part's rows are inserted for it (insertDataOption=INSERT_ROWS), so rows are
  // inserted below them for the later parts too, and nothing below the range is overwritten.
  bool insert_rows = false;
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
  // request budget go in several requests: the first is appended to the range, each later one
  // written to exactly the cells below the one before, in the first one's columns.
  Result<int64_t> WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                              const google::RowSource& inputs, std::string_view value_input_option);
  // The same with the requests planned beforehand by PlanWrites(inputs, request_budget()).
  Result<int64_t> WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                              const google::RowSource& inputs, const google::WritePlan& plan,
                              std::string_view value_input_option, const WriteStart& start = {});
  // The same with each part's rows had from `parts` only when the part is sent. A part whose
  // rows cannot be had stops the write before it is sent, as a failed part does.
  Result<int64_t> WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                              google::PartRows& parts, const google::WritePlan& plan,
                              std::string_view value_input_option, const WriteStart& start = {});
  Result<int64_t> WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                              const google::ValueGrid& inputs, std::string_view value_input_option);
  // Clears the values of a range. Prints its own lines.
  Status ClearSheet(std::string_view spreadsheet_id, std::string_view a1_range);

  // Most bytes of one request body; kDefaultRequestBudget unless set.
  size_t request_budget() const { return request_budget_; }
  void SetRequestBudget(size_t bytes) { request_budget_ = bytes; }

  // The sign-in the client works with.
  const SignedIn& signed_in() const { return signed_in_; }

  // The Sheets service the operations go through.
  google::SheetsService& sheets() { return sheets_; }

  // From now on failed requests are sent again through `retrier` when it allows retries: reads
  // and clears as they are; an append only after a 429 or a failure before it left, or once a
  // read-back shows it did not land. Writes are paced to the service's write quota, and the
  // upload's counts are verified. nullptr (or 0 retries) sends every request once.
  void SetRetrier(google::Retrier* retrier);
  // Whether writes are retried, read back and counted.
  bool verified() const { return retrier_ != nullptr && retrier_->retries() > 0; }

 private:
  // Makes the grid of the tab named `tab` (as a range writes it; the first tab when empty) at
  // least `rows` by `columns`, so that exact writes below the first part fit.
  // With `insert_rows`, inserts `rows_to_insert` rows at row `insert_at` (counted from 1) instead
  // of growing the grid.
  Status EnsureGrid(google::PartWriter& writer, std::string_view spreadsheet_id,
                    std::string_view tab, int64_t rows, int64_t columns, bool insert_rows,
                    int64_t insert_at, int64_t rows_to_insert);

  SignedIn signed_in_;
  google::SheetsService sheets_;
  size_t request_budget_ = google::kDefaultRequestBudget;
  google::Retrier* retrier_ = nullptr;
  std::unique_ptr<google::WritePacer> pacer_;
};

// The message for rows that cannot be sent; `where` names a row ("line 7", "row 3").
std::string WriteFaultText(const google::WriteFault& fault, size_t budget,
                           const std::function<std::string(size_t row)>& where);

// The line that says how many of an upload's `total` records were written when it stopped
// after `written` of them, with `failure` the last part's; empty when there is nothing to say.
// `range_cleared` when the range was emptied before the write.
std::string WrittenCountLine(size_t written, size_t total, const google::PartFailure& failure,
                             bool range_cleared);

}  // namespace quillmark::app
