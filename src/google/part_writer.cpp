#include "google/part_writer.h"

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/interrupt.h"
#include "platform/text.h"

namespace quillmark::google {
namespace {

// The first wait between two read-backs of a write the service may still carry out; it doubles
// up to the longest.
constexpr std::chrono::seconds kFirstSettleWait{2};
constexpr std::chrono::seconds kLongestSettleWait{32};

bool IsSuccess(const Result<HttpResponse>& outcome) {
  return outcome && outcome->status >= 200 && outcome->status <= 299;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds wait, double scale) {
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(wait.count()) * scale));
}

Error Interrupted() { return Error{"interrupted", ErrorKind::kInterrupted}; }

std::unexpected<PartFailure> Failed(Error error, size_t unsettled_rows = 0,
                                    bool may_still_land = false) {
  // However it failed, an interrupt that came in meanwhile ends the upload as the signal asked.
  if (InterruptRequested()) error = Interrupted();
  return std::unexpected(PartFailure{std::move(error), unsettled_rows, may_still_land});
}

}  // namespace

Landing CheckLanding(const ValueGrid& found, const RowSource& rows, bool compare_texts,
                     size_t first_column) {
  bool any_found = std::any_of(found.begin(), found.end(), [](const ValueRow& row) {
    return std::any_of(row.begin(), row.end(), [](const std::string& c) { return !c.empty(); });
  });
  if (!any_found) return Landing::kEmpty;
  if (found.size() > rows.row_count()) return Landing::kOther;
  std::vector<std::string_view> cells;
  for (size_t r = 0; r < rows.row_count(); ++r) {
    rows.Row(r, cells);
    size_t found_cells = r < found.size() ? found[r].size() : 0;
    for (size_t c = 0; c < std::max(first_column + cells.size(), found_cells); ++c) {
      std::string_view sent = c >= first_column && c - first_column < cells.size()
                                  ? cells[c - first_column]
                                  : std::string_view();
      std::string_view there = c < found_cells ? std::string_view(found[r][c]) : std::string_view();
      if (sent.empty() != there.empty()) return Landing::kOther;
      // Bytes that are not UTF-8 arrive as U+FFFD, so only a valid text can be compared.
      if (compare_texts && sent != there && simdjson::validate_utf8(sent.data(), sent.size())) {
        return Landing::kOther;
      }
    }
  }
  return Landing::kLanded;
}

bool MayStillLand(const Result<HttpResponse>& outcome) {
  if (!outcome) {
    return outcome.error().kind == ErrorKind::kTransport ||
           outcome.error().kind == ErrorKind::kInterrupted;
  }
  if (outcome->status == 502 || outcome->status == 504) return true;
  return outcome->status >= 500 && !IsServiceAnswer(*outcome);
}

PartWriter::PartWriter(SheetsService& sheets, std::string spreadsheet_id,
                       std::string value_input_option, Retrier* retrier, WritePacer* pacer,
                       UploadProgress* progress, HttpProgress on_progress)
    : sheets_(sheets),
      spreadsheet_id_(std::move(spreadsheet_id)),
      value_input_option_(std::move(value_input_option)),
      retrier_(retrier),
      pacer_(pacer),
      progress_(progress),
      on_progress_(std::move(on_progress)) {}

void PartWriter::Pace() {
  if (pacer_ == nullptr || retrier_ == nullptr) return;
  auto wait = pacer_->WaitNeeded();
  if (wait.count() > 0) {
    if (progress_ != nullptr) progress_->Waiting(wait);
    retrier_->clock().Sleep(wait);
  }
  pacer_->Record();
}

bool PartWriter::Sleep(std::chrono::milliseconds wait) {
  retrier_->clock().Sleep(wait);
  return !InterruptRequested();
}

Result<PartWritten, PartFailure> PartWriter::Append(std::string_view range,
                                                    std::string_view landing,
                                                    const RowSource& rows, size_t body_bytes,
                                                    size_t landing_column) {
  landing_column_ = landing_column;
  for (int retry = 1;; ++retry) {
    Pace();
    HttpRequest request = sheets_.AppendRequest(spreadsheet_id_, range, rows, value_input_option_,
                                                body_bytes, on_progress_);
    request.abandon_on_interrupt = retrier_ != nullptr;
    std::string what = RequestFailurePrefix(request);
    Result<HttpResponse> outcome = sheets_.SendOnce(std::move(request));
    // The service's time for the request is counted from when the tool saw it fail, which is
    // no earlier than when the service had it whole.
    auto failed_at =
        retrier_ != nullptr ? retrier_->clock().Elapsed() : std::chrono::nanoseconds(0);
    if (IsSuccess(outcome)) {
      auto answer = SheetsService::AppendAnswerOf(*outcome);
      if (!answer) return Failed(answer.error());
      return PartWritten{answer->updated_rows, answer->updated_range};
    }
    Error error = outcome ? AnswerError(*outcome) : outcome.error();
    if (retrier_ == nullptr) return Failed(error);
    // A 429 and a request that never left were not carried out; a 5xx, a connection lost with
    // the request on its way and an abandoned request may have been. Anything else was refused.
    bool not_carried_out = outcome ? outcome->status == 429 : error.kind == ErrorKind::kNotSent;
    bool unknown = outcome ? IsTransientStatus(outcome->status) && outcome->status != 429
                           : error.kind == ErrorKind::kTransport ||
                                 error.kind == ErrorKind::kInterrupted;
    if (!not_carried_out && !unknown) return Failed(error);
    bool may_still_land = MayStillLand(outcome);
    // The wait before sending again, already waited when the part was read back after it.
    std::optional<std::chrono::milliseconds> waited;
    if (unknown) {
      if (landing.empty()) {
        return Failed(Error{StrCat(error.message,
                                   " (whether its records landed cannot be checked: the range \"",
                                   range, "\" does not show where they go)"),
                            error.kind},
                      rows.row_count(), may_still_land);
      }
      if (progress_ != nullptr) progress_->Finish();
      if (may_still_land) {
        // The wait for the service to settle is long enough: an empty place is written again
        // at once.
        waited = std::chrono::milliseconds(0);
      } else if (retry <= retrier_->retries() && !InterruptRequested()) {
        // The service answered itself, so its work on the request has ended: one read-back
        // after the usual wait tells.
        waited = WaitBefore(outcome, retry, retrier_->uniform(), retrier_->clock().Now());
        if (!retrier_->Wait(*waited)) error = Interrupted();
      }
      std::string why;
      switch (Settle(landing, rows, failed_at, outcome, why)) {
        case Settled::kLanded:
          return PartWritten{static_cast<int64_t>(rows.row_count()), ""};
        case Settled::kOther:
          return Failed(Error{StrCat(error.message, " (", landing,
                                     " holds values other than the records sent, so they were "
                                     "not sent again)"),
                              error.kind});
        case Settled::kUnknown:
          return Failed(Error{StrCat(error.message, " (whether its records landed is unknown: ",
                                     why, ")"),
                              error.kind},
                        rows.row_count(), may_still_land);
        case Settled::kInterrupted:
          return Failed(Interrupted(), rows.row_count(), true);
        case Settled::kEmpty:
          break;
      }
    }
    if (error.kind == ErrorKind::kInterrupted || InterruptRequested()) return Failed(Interrupted());
    if (retry > retrier_->retries()) return Failed(error);
    if (progress_ != nullptr) progress_->Finish();
    if (waited) {
      retrier_->NoteRetry(what, retry, outcome, *waited);
    } else if (!retrier_->WaitToRetry(what, retry, outcome)) {
      return Failed(Interrupted());
    }
  }
}

Result<PartWritten, PartFailure> PartWriter::Update(std::string_view block, const RowSource& rows,
                                                    size_t body_bytes) {
  for (int retry = 1;; ++retry) {
    Pace();
    HttpRequest request = sheets_.UpdateRequest(spreadsheet_id_, block, rows, value_input_option_,
                                                body_bytes, on_progress_);
    request.abandon_on_interrupt = retrier_ != nullptr;
    std::string what = RequestFailurePrefix(request);
    Result<HttpResponse> outcome = sheets_.SendOnce(std::move(request));
    if (IsSuccess(outcome)) {
      auto answer = SheetsService::UpdateAnswerOf(*outcome);
      if (!answer) return Failed(answer.error());
      return PartWritten{answer->updated_rows, answer->updated_range};
    }
    Error error = outcome ? AnswerError(*outcome) : outcome.error();
    if (retrier_ == nullptr) return Failed(error);
    // After a 5xx or a connection lost on the way, the cells may hold the part or not.
    bool unknown = outcome ? outcome->status >= 500
                           : error.kind == ErrorKind::kTransport ||
                                 error.kind == ErrorKind::kInterrupted;
    size_t unsettled = unknown ? rows.row_count() : 0;
    bool may_still_land = unknown && MayStillLand(outcome);
    if (error.kind == ErrorKind::kInterrupted || InterruptRequested()) {
      return Failed(Interrupted(), unsettled, may_still_land);
    }
    if (!ShouldRetry(outcome, Resend::kTransient)) return Failed(error, unsettled, may_still_land);
    if (retry > retrier_->retries()) return Failed(error, unsettled, may_still_land);
    if (progress_ != nullptr) progress_->Finish();
    if (!retrier_->WaitToRetry(what, retry, outcome)) {
      return Failed(Interrupted(), unsettled, may_still_land);
    }
  }
}

std::chrono::milliseconds PartWriter::TimeLeft(std::chrono::nanoseconds since) const {
  auto limit = Scaled(kServiceProcessingLimit, retrier_->wait_scale());
  auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                          retrier_->clock().Elapsed() - since);
  return std::max(left, std::chrono::milliseconds(0));
}

Status PartWriter::InsertRows(int64_t sheet_id, int64_t at, int64_t count, int64_t rows_before) {
  // The grid's rows now, or -1 when they cannot be read.
  auto rows_now = [&]() -> int64_t {
    auto tabs = sheets_.GetTabs(spreadsheet_id_);
    if (!tabs) return -1;
    for (const auto& tab : *tabs) {
      if (tab.sheet_id == sheet_id) return tab.row_count;
    }
    return -1;
  };
  for (int retry = 1;; ++retry) {
    Pace();
    HttpRequest request = sheets_.InsertRowsRequest(spreadsheet_id_, sheet_id, at, at + count);
    request.abandon_on_interrupt = retrier_ != nullptr;
    std::string what = RequestFailurePrefix(request);
    Result<HttpResponse> outcome = sheets_.SendOnce(std::move(request));
    if (IsSuccess(outcome)) return {};
    Error error = outcome ? AnswerError(*outcome) : outcome.error();
    if (retrier_ == nullptr) return std::unexpected(error);
    auto failed_at = retrier_->clock().Elapsed();
    bool not_carried_out = outcome ? outcome->status == 429 : error.kind == ErrorKind::kNotSent;
    bool unknown = outcome ? IsTransientStatus(outcome->status) && outcome->status != 429
                           : error.kind == ErrorKind::kTransport ||
                                 error.kind == ErrorKind::kInterrupted;
    if (!not_carried_out && !unknown) return std::unexpected(error);
    if (unknown) {
      // The grid tells: it has grown by the rows, or not at all. While the service may still
      // carry the request out, an unchanged grid tells nothing until its time is over.
      std::chrono::milliseconds next = kFirstSettleWait;
      for (;;) {
        int64_t rows = rows_now();
        if (rows == rows_before + count) return {};
        if (rows != rows_before) {
          return Fail(error.kind, StrCat(error.message, " (whether the rows for the records "
                                                        "were inserted could not be checked)"));
        }
        auto left = MayStillLand(outcome) && !InterruptRequested() ? TimeLeft(failed_at)
                                                                   : std::chrono::milliseconds(0);
        if (left.count() <= 0) break;
        if (progress_ != nullptr) progress_->Settling(left);
        auto wait = std::min(left, Scaled(next, retrier_->wait_scale()));
        next = std::min<std::chrono::milliseconds>(next * 2, kLongestSettleWait);
        if (!Sleep(std::max(wait, std::chrono::milliseconds(1)))) break;
      }
    }
    if (error.kind == ErrorKind::kInterrupted || InterruptRequested()) {
      return std::unexpected(Interrupted());
    }
    if (retry > retrier_->retries()) return std::unexpected(error);
    if (progress_ != nullptr) progress_->Finish();
    if (!retrier_->WaitToRetry(what, retry, outcome)) return std::unexpected(Interrupted());
  }
}

Result<std::string> PartWriter::Clear(std::string_view range) {
  // When a try that failed may still be carried out.
  std::optional<std::chrono::nanoseconds> unsettled_since;
  for (int retry = 1;; ++retry) {
    Pace();
    HttpRequest request = sheets_.ClearRequest(spreadsheet_id_, range);
    std::string what = RequestFailurePrefix(request);
    Result<HttpResponse> outcome = sheets_.SendOnce(std::move(request));
    if (IsSuccess(outcome)) {
      auto id = SheetsService::ClearAnswerOf(*outcome);
      if (id && retrier_ != nullptr && unsettled_since) {
        // An earlier clear may land yet, and would empty the records written after it.
        for (auto left = TimeLeft(*unsettled_since); left.count() > 0;
             left = TimeLeft(*unsettled_since)) {
          if (progress_ != nullptr) progress_->Settling(left);
          if (!Sleep(std::min(left, Scaled(kLongestSettleWait, retrier_->wait_scale())))) {
            return std::unexpected(Interrupted());
          }
        }
      }
      return id;
    }
    Error error = outcome ? AnswerError(*outcome) : outcome.error();
    if (retrier_ == nullptr) return std::unexpected(error);
    if (MayStillLand(outcome)) unsettled_since = retrier_->clock().Elapsed();
    if (retry > retrier_->retries() || !ShouldRetry(outcome, Resend::kTransient)) {
      return std::unexpected(error);
    }
    if (!retrier_->WaitToRetry(what, retry, outcome)) return std::unexpected(Interrupted());
  }
}

PartWriter::Settled PartWriter::Settle(std::string_view landing, const RowSource& rows,
                                       std::chrono::nanoseconds failed_at,
                                       const Result<HttpResponse>& outcome,
                                       std::string& why) {
  bool interrupted =
      InterruptRequested() || (!outcome && outcome.error().kind == ErrorKind::kInterrupted);
  if (interrupted || !MayStillLand(outcome)) {
    Settled seen = ReadBack(landing, rows, why);
    if (interrupted && (seen == Settled::kEmpty || seen == Settled::kUnknown)) {
      return Settled::kInterrupted;
    }
    return seen;
  }
  // The service may still be at work on it: an empty place tells nothing until the service's
  // own time for the request is over.
  const double scale = retrier_->wait_scale();
  std::chrono::milliseconds next = kFirstSettleWait;
  for (;;) {
    Settled seen = ReadBack(landing, rows, why);
    if (seen != Settled::kEmpty) return seen;
    auto left = TimeLeft(failed_at);
    if (left.count() <= 0) return Settled::kEmpty;
    if (progress_ != nullptr) progress_->Settling(left);
    auto wait = std::min(left, Scaled(next, scale));
    next = std::min<std::chrono::milliseconds>(next * 2, kLongestSettleWait);
    if (!Sleep(std::max(wait, std::chrono::milliseconds(1)))) {
      if (progress_ != nullptr) progress_->Finish();
      seen = ReadBack(landing, rows, why);
      return seen == Settled::kEmpty || seen == Settled::kUnknown ? Settled::kInterrupted : seen;
    }
  }
}

PartWriter::Settled PartWriter::ReadBack(std::string_view landing, const RowSource& rows,
                                         std::string& why) {
  ValueReadOptions options;
  // Formatted values show a formula whose result is empty as an empty cell; formulas show what
  // was written.
  options.value_render = "FORMULA";
  auto found = sheets_.GetValues(spreadsheet_id_, landing, options);
  if (!found) {
    why = StrCat("reading ", landing, " back failed: ", found.error().message);
    return Settled::kUnknown;
  }
  // The service keeps the texts of RAW values as sent; typed values it may turn into numbers.
  switch (CheckLanding(*found, rows, value_input_option_ == "RAW", landing_column_)) {
    case Landing::kLanded: return Settled::kLanded;
    case Landing::kEmpty: return Settled::kEmpty;
    case Landing::kOther: return Settled::kOther;
  }
  return Settled::kOther;
}

}  // namespace quillmark::google
