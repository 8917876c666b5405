// The write of one part of an upload, exactly once: sent, sent again only when it surely did not
// land, and read back when its outcome is unknown, also when the service may still carry it out
// after the connection went.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "google/retry.h"
#include "google/sheets.h"
#include "google/values_json.h"
#include "google/write_pacer.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/progress.h"

namespace quillmark::google {

// How long the service may work on one request: a write not seen by then never lands.
inline constexpr std::chrono::seconds kServiceProcessingLimit{180};

// What a written part came to.
struct PartWritten {
  // What the service counted; the part's rows when a read-back found them.
  int64_t updated_rows = 0;
  // The service's updatedRange; empty when a read-back found the rows.
  std::string updated_range;
};

// A part not known to be written: why, and how many of its rows may have landed or may still
// land (0 when surely none).
struct PartFailure {
  Error error;
  size_t unsettled_rows = 0;
  // The service may still be at work on the request, so its rows may land later.
  bool may_still_land = false;
};

// What a read-back of the block where a part's rows belong shows: every cell sent with a value
// holds one and every cell sent empty is empty (landed; with `compare_texts` the texts are
// equal too), no value at all (empty), or anything else. With `first_column` > 0 the block read
// starts that many columns left of the rows' first cell, and those cells must be empty.
enum class Landing { kLanded, kEmpty, kOther };
Landing CheckLanding(const ValueGrid& found, const RowSource& rows, bool compare_texts,
                     size_t first_column = 0);

// Whether the service may still carry out a write whose outcome is `outcome`: the connection
// went with the request on its way, or an answer came from a gateway (502, 504, or any 5xx page
// that is not the service's own error) rather than from the service itself.
bool MayStillLand(const Result<HttpResponse>& outcome);

// Writes the parts of one upload to one spreadsheet.
class PartWriter {
 public:
  // `retrier` decides how often a write is sent again and waits on its clock; nullptr sends
  // each write once and reads nothing back. `pacer` (may be nullptr) keeps writes within the
  // service's quota; `progress` (may be nullptr) shows the waits; `on_progress` is handed to
  // each request.
  PartWriter(SheetsService& sheets, std::string spreadsheet_id, std::string value_input_option,
             Retrier* retrier, WritePacer* pacer, UploadProgress* progress,
             HttpProgress on_progress = {});

  // Appends `rows` to `range`. An append whose outcome is unknown is read back at `landing`,
  // the block where its rows must land, whose first `landing_column` columns lie left of the
  // rows' first cell; empty when that is not known, and then it is not sent again.
  Result<PartWritten, PartFailure> Append(std::string_view range, std::string_view landing,
                                          const RowSource& rows, size_t body_bytes,
                                          size_t landing_column = 0);

  // Writes `rows` to exactly the cells of `block`. Sending it twice cannot place a record
  // twice, so it is sent again after every failure that may pass, without a read-back.
  Result<PartWritten, PartFailure> Update(std::string_view block, const RowSource& rows,
                                          size_t body_bytes);

  // Inserts `count` rows at row index `at` (0-based) of tab `sheet_id`, whose grid had
  // `rows_before` rows: exactly once, telling from the grid's size whether a request whose
  // outcome is unknown was carried out, and waiting for it while the service may still carry
  // it out.
  Status InsertRows(int64_t sheet_id, int64_t at, int64_t count, int64_t rows_before);

  // Clears `range`, sent again after every failure that may pass. When a try may still be
  // carried out later, returns only once the service's time for it is over, so that a late
  // clear cannot empty what is written after it. Returns the answer's spreadsheetId.
  Result<std::string> Clear(std::string_view range);

  // Counts a write of another kind (a clear, a grid resize) against the quota, waiting first
  // when needed.
  void Pace();

 private:
  enum class Settled { kLanded, kEmpty, kOther, kUnknown, kInterrupted };
  // Reads `landing` back after a write that failed at `failed_at` (Elapsed) with `outcome`, as
  // long as the service may still carry it out.
  Settled Settle(std::string_view landing, const RowSource& rows,
                 std::chrono::nanoseconds failed_at, const Result<HttpResponse>& outcome,
                 std::string& why);
  Settled ReadBack(std::string_view landing, const RowSource& rows, std::string& why);

  // Where the part being appended is read back: columns left of its first cell.
  size_t landing_column_ = 0;
  bool Sleep(std::chrono::milliseconds wait);
  // The time left of the service's time for a request that failed at `since` (a reading of
  // the clock's Elapsed); 0 when over.
  std::chrono::milliseconds TimeLeft(std::chrono::nanoseconds since) const;

  SheetsService& sheets_;
  std::string spreadsheet_id_;
  std::string value_input_option_;
  Retrier* retrier_;
  WritePacer* pacer_;
  UploadProgress* progress_;
  HttpProgress on_progress_;
};

}  // namespace quillmark::google
