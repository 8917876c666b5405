/*
 * Writes records to a range of a Google Sheets spreadsheet and, when that stops early, tells how
 * many arrived. The WriteValues overloads lead into one another: a grid is wrapped as rows, rows
 * are planned into parts that fit the request budget, and the last overload loads and sends the
 * parts in order. The first part is appended, the grid is enlarged where needed, and each later
 * part goes to exact cells worked out from where the first one landed. When verified() holds, the
 * retrier, the write pacing and the interrupt checks take part as well.
 */
#include "app/sheet_client.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "google/a1_range.h"
#include "google/values_json.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "platform/shown_text.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

using google::PartFailure;
using google::PlanWrites;
using google::RowSource;
using google::ValueGrid;
using google::WriteFault;
using google::WritePart;
using google::WritePlan;

}  // namespace

// Members are initialised in the order of their declaration, so signed_in_ has to be declared
// before sheets_, which takes its client from there. The parameter has been moved from by then,
// and the client must not be null.
SheetClient::SheetClient(SignedIn signed_in, std::string sheets_root)
    : signed_in_(std::move(signed_in)), sheets_(*signed_in_.client, std::move(sheets_root)) {}

// Rows and fields count from 0 in the fault. Fields are raised by one here, while rows are left to
// `where`, which knows how the caller names them: field 2 of row 4 reads "record on row 5, field
// 3" when called from WriteValues. The budget is only quoted, so it must be the one the plan was
// made with.
std::string WriteFaultText(const WriteFault& fault, size_t budget,
                           const std::function<std::string(size_t row)>& where) {
  switch (fault.kind) {
    case WriteFault::Kind::kLongCell:
      return StrCat("record on ", where(fault.last_row), ", field ", fault.field + 1, ": ",
                    fault.size, " characters, more than the ", google::kCellCharacterLimit,
                    " one cell can hold");
    case WriteFault::Kind::kLargeRow:
      return StrCat("record on ", where(fault.last_row), ": ", fault.size,
                    " bytes in one request, more than the request limit of ", budget, " bytes");
    // The only kind that uses first_row, because the fault lies in a stretch of records that
    // cannot be split.
    case WriteFault::Kind::kLargeRun:
      return StrCat("records on ", where(fault.first_row), " to ", where(fault.last_row),
                    ": only the last holds a value, so they go in one request, and make ",
                    fault.size, " bytes, more than the request limit of ", budget, " bytes");
  }
  return {};
}

// Unsettled rows are dealt with first, so that "the sheet is as it was" is never said while some
// may have landed. With 100 written, 50 unsettled and 400 in total, the line says "100 or 150 of
// 400", and the rest are missing.
std::string WrittenCountLine(size_t written, size_t total, const PartFailure& failure,
                             bool range_cleared) {
  const bool interrupted = failure.error.kind == ErrorKind::kInterrupted;
  const std::string_view when = interrupted ? "interruption" : "failure";
  if (failure.unsettled_rows > 0) {
    // The last part may have landed or not, or may still land: both counts are said, and only
    // records that surely did not land are called missing.
    size_t upper = written + failure.unsettled_rows;
    std::string line = StrCat(written, " or ", upper, " of ", total,
                              " records were written before the ", when);
    line += failure.may_still_land
                ? StrCat(" (the last ", failure.unsettled_rows, " may still land)")
                : StrCat(" (whether the last ", failure.unsettled_rows,
                         " landed could not be checked)");
    // With 350 written and 50 unsettled of 400, no record is surely missing, so nothing is said of
    // a rest.
    if (upper < total) line += "; the rest are missing";
    return line;
  }
  // After a clear the old values are gone even though nothing was written, so this must come
  // before the next case, which says the sheet is unchanged.
  if (written == 0 && range_cleared) {
    return StrCat("0 of ", total,
                  " records were written: the range was cleared and nothing was written; "
                  "the spreadsheet's version history (File \u203a Version history) holds "
                  "the earlier values");
  }
  if (written == 0) {
    return StrCat("0 of ", total, " records were written before the ", when,
                  "; the sheet is as it was");
  }
  std::string line = StrCat(written, " of ", total, " records were written before the ", when);
  // All records can be in when this is reached, as an interruption after the last part is reported
  // here too.
  if (written < total) line += "; the rest are missing";
  return line;
}

// ---- value operations ----

Result<ValueGrid> SheetClient::ReadValues(std::string_view spreadsheet_id,
                                            std::string_view a1_range) {
  return sheets_.GetValues(spreadsheet_id, a1_range);
}

// Plans the parts first, so that a record too large for a cell or a request is refused before
// anything is sent.
Result<int64_t> SheetClient::WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                                           const RowSource& inputs,
                                           std::string_view value_input_option) {
  auto plan = PlanWrites(inputs, request_budget_);
  if (!plan) {
    // The overload that sends prints this line itself, but a refused plan never gets that far, so
    // it is printed here.
    log::Println({"Writing values to spreadsheet: ", a1_range});
    Error error{WriteFaultText(plan.error(), request_budget_,
                               [](size_t row) { return StrCat("row ", row + 1); }),
                ErrorKind::kInvalidArgument};
    log::Println({"err writing values: ", error.message});
    return std::unexpected(error);
  }
  return WriteValues(spreadsheet_id, a1_range, inputs, *plan, value_input_option);
}

// The plan must have been made from these same inputs, since the slices are cut by its parts.
Result<int64_t> SheetClient::WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                                           const RowSource& inputs, const WritePlan& plan,
                                           std::string_view value_input_option,
                                           const WriteStart& start) {
  google::PlannedSlices parts(inputs, plan);
  return WriteValues(spreadsheet_id, a1_range, parts, plan, value_input_option, start);
}

// Sends the parts strictly in order and stops at the first failure, so the records written are the
// leading ones. The plan must hold at least one part. The result adds up the row counts the
// service reports, while records_written follows the plan and serves the message on failure.
Result<int64_t> SheetClient::WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                                           google::PartRows& parts, const WritePlan& plan,
                                           std::string_view value_input_option,
                                           const WriteStart& start) {
  log::Println({"Writing values to spreadsheet: ", a1_range});
  ProgressLine line = ProgressLine::ForStderr();
  UploadProgress progress(line, plan.row_count, plan.body_bytes, plan.parts.size());
  HttpProgress on_progress;
  // Left empty when the output is no terminal. It refers to progress, which is declared before the
  // writer that uses it and so outlives it.
  if (line.terminal()) on_progress = [&progress](uint64_t sent, uint64_t) { progress.Sent(sent); };
  google::PartWriter writer(sheets_, std::string(spreadsheet_id), std::string(value_input_option),
                            verified() ? retrier_ : nullptr, pacer_.get(), &progress, on_progress);

  int64_t updated = 0;
  size_t records_written = 0;
  // The way out for every failure below: it closes the progress display before logging, says how
  // many records arrived, and passes the error on.
  auto fail = [&](const PartFailure& failure) -> Result<int64_t> {
    progress.Finish();
    // Without retries only records surely written are told of, as they always were.
    if (verified() || records_written > 0) {
      log::Line(WrittenCountLine(records_written, plan.row_count, failure, start.range_cleared));
    }
    // An interruption is not logged as an error, as the count line already names it; the caller
    // still gets it through the error's kind.
    if (failure.error.kind != ErrorKind::kInterrupted) {
      log::Println({"err writing values: ", failure.error.message});
    }
    return std::unexpected(failure.error);
  };
  auto interrupted = [&] { return verified() && InterruptRequested(); };
  const Error kInterrupt{"interrupted", ErrorKind::kInterrupted};

  // The first part is appended to the range as one append of everything would be. Where it
  // lands is known when the range was just cleared (its first cell) or its last row was read:
  // there it is read back when its outcome is unknown.
  const WritePart& first = plan.parts.front();
  if (interrupted()) return fail(PartFailure{kInterrupt});
  auto first_loaded = parts.Load(0);
  if (!first_loaded) return fail(PartFailure{first_loaded.error()});
  const RowSource& first_rows = **first_loaded;
  progress.StartRequest(first.row_count, first.body_bytes);
  std::string landing;
  size_t landing_column = 0;
  // The row the first record should land on. Zero or less means it is not known, and then landing
  // stays empty and the append has no range to be read back from.
  int64_t landing_row = start.range_cleared ? google::FirstRowOf(a1_range) : start.row;
  auto range_start = google::StartOf(a1_range);
  if (verified() && landing_row > 0 && range_start) {
    landing = google::LandingRange(a1_range, landing_row, first_rows.row_count(),
                                   first_rows.widest_row());
    if (!start.range_cleared) {
      // Below a table the service finds on its own, which may reach beyond the range: the
      // whole rows are read back, and anything in them but the records stops the upload.
      landing_column = google::ColumnIndex(range_start->column);
      // Both ends are included, hence the minus one: three rows from row 12 give "12:14". The tab
      // stands directly before the number, so it has to carry its own separator.
      landing = StrCat(range_start->tab, landing_row, ":",
                       landing_row + static_cast<int64_t>(first_rows.row_count()) - 1);
    }
  }
  auto appended = writer.Append(a1_range, landing, first_rows, first.body_bytes, landing_column);
  if (!appended) return fail(appended.error());
  // These two counters move only after the part has succeeded, so a failure inside the append
  // leaves both at zero.
  updated += appended->updated_rows;
  records_written += first.row_count;

  // A single part needs no further place, so the grid is neither fetched nor resized for it.
  if (plan.parts.size() > 1) {
    // Every later part goes to exactly the cells below the part before, in the columns the
    // first one began in. An append would land below whatever table the service finds there,
    // which may reach beyond the range and begin in another column.
    std::string begun = !appended->updated_range.empty()
                            ? appended->updated_range
                            : google::LandingRange(a1_range, landing_row, 1, 1);
    // When the answer names no range, the expected landing row stands in; one cell is enough, as
    // only its start is used. If that gives no start either, the upload stops, because the later
    // parts would have no known place.
    auto place = google::StartOf(begun);
    if (begun.empty() || !place) {
      return fail(PartFailure{Error{StrCat("the service's answer gives no updated range (\"",
                                           appended->updated_range,
                                           "\") that shows where the next records go"),
                                    ErrorKind::kCorrupt}});
    }
    const size_t column = google::ColumnIndex(place->column);
    // If the first part began in row 10 and held 300 records, the next one starts in row 310.
    int64_t next_row = place->row + static_cast<int64_t>(first.row_count);
    if (interrupted()) return fail(PartFailure{kInterrupt});
    // Asks for room for the whole upload at once. Starting in row 10, 1000 records need rows up to
    // 1009. The column index counts from 0, so index 1 with 3 fields needs 4 columns, and an
    // upload without fields still counts as one wide. The rows to insert leave out the first part,
    // which is already in.
    auto grown = EnsureGrid(writer, spreadsheet_id, place->tab,
                            place->row + static_cast<int64_t>(plan.row_count) - 1,
                            static_cast<int64_t>(column + std::max<size_t>(plan.widest_row, 1)),
                            start.insert_rows, next_row,
                            static_cast<int64_t>(plan.row_count - first.row_count));
    if (!grown) return fail(PartFailure{grown.error()});
    for (size_t i = 1; i < plan.parts.size(); ++i) {
      const WritePart& part = plan.parts[i];
      // Checked before every part, so a signal stops the upload between requests and the count
      // covers whole parts.
      if (interrupted()) return fail(PartFailure{kInterrupt});
      auto loaded = parts.Load(i);
      if (!loaded) return fail(PartFailure{loaded.error()});
      const RowSource& rows = **loaded;
      progress.StartRequest(part.row_count, part.body_bytes);
      std::string block =
          google::BlockRange(place->tab, column, next_row, part.row_count, rows.widest_row());
      // The block names its cells, so a repeated request writes the same cells again, where a
      // repeated append could add the records twice.
      auto written = writer.Update(block, rows, part.body_bytes);
      if (!written) return fail(written.error());
      updated += written->updated_rows;
      records_written += part.row_count;
      // Moved on only after success, so the parts follow each other without a gap or an overlap.
      next_row += static_cast<int64_t>(part.row_count);
    }
  }
  // Every record is in: a signal that came in during the last read-back still ends the run as
  // it asked, with the count said.
  if (interrupted()) return fail(PartFailure{kInterrupt});
  progress.Finish();
  return updated;
}

// Makes room for the later parts before they are written. The rows and columns are the totals the
// grid must reach, not amounts to add; insert_at is the row, counted from 1, where new rows go in
// when insert_rows is set.
Status SheetClient::EnsureGrid(google::PartWriter& writer, std::string_view spreadsheet_id,
                               std::string_view tab, int64_t rows, int64_t columns,
                               bool insert_rows, int64_t insert_at, int64_t rows_to_insert) {
  auto tabs = sheets_.GetTabs(spreadsheet_id);
  if (!tabs) return std::unexpected(tabs.error());
  std::string title = google::TabTitle(tab);
  const google::TabGrid* grid = nullptr;
  for (const auto& t : *tabs) {
    // A range without a tab name means the first tab. With no match, or with no tabs at all, grid
    // stays null and the upload stops below.
    if (tab.empty() ? &t == &tabs->front() : t.title == title) grid = &t;
    if (grid != nullptr) break;
  }
  if (grid == nullptr) {
    return Fail(ErrorKind::kCorrupt, StrCat("the spreadsheet has no tab \"", title,
                                            "\", where the service says the records began"));
  }
  // The row to insert at is passed on less one, counted from 0: row 13 becomes 12, the number of
  // rows that stay above.
  if (insert_rows) {
    // Whatever stands below the first part moves down, as it did for the first part.
    if (auto inserted = writer.InsertRows(grid->sheet_id, insert_at - 1, rows_to_insert,
                                          grid->row_count);
        !inserted) {
      return inserted;
    }
    // The grid was fetched before the insertion, so the inserted rows are added to its count: 100
    // rows and 40 inserted make 140. Passing the old count would ask for a grid shorter than it
    // now is.
    if (grid->column_count >= columns) return {};
    // The resize goes straight to sheets_ and not through the writer, so its pacing has to be
    // asked for by hand.
    writer.Pace();
    return sheets_.ResizeGrid(spreadsheet_id, grid->sheet_id, grid->row_count + rows_to_insert,
                              columns);
  }
  if (grid->row_count >= rows && grid->column_count >= columns) return {};
  // Exact writes stop at the grid's edge, so it grows first, as an append would grow it.
  writer.Pace();
  // Both dimensions are sent, and the larger value of each is taken so that growing one never
  // shrinks the other: needing 1009 rows by 4 columns on a grid of 1000 by 26 asks for 1009 by 26.
  return sheets_.ResizeGrid(spreadsheet_id, grid->sheet_id, std::max(rows, grid->row_count),
                            std::max(columns, grid->column_count));
}

// Shares one retrier between this client and sheets_. Only the pointer is kept, so the retrier
// must outlive its use here.
void SheetClient::SetRetrier(google::Retrier* retrier) {
  retrier_ = retrier;
  sheets_.SetRetrier(retrier);
  // The old pacer was built on the clock of the retrier before, so it must not outlast the change.
  pacer_.reset();
  if (verified()) {
    // The window shrinks with the retrier's waits: a scale of 0.25 leaves a quarter of it and 0
    // leaves none. Fractions of a millisecond are cut off.
    auto window = std::chrono::milliseconds(static_cast<int64_t>(
        static_cast<double>(google::kWriteWindow.count()) * retrier->wait_scale()));
    pacer_ = std::make_unique<google::WritePacer>(retrier->clock(), window);
  }
}

Result<int64_t> SheetClient::WriteValues(std::string_view spreadsheet_id, std::string_view a1_range,
                                           const ValueGrid& inputs,
                                           std::string_view value_input_option) {
  // Lives until the call returns, which is as long as the rows are needed.
  google::GridRows rows(inputs);
  return WriteValues(spreadsheet_id, a1_range, rows, value_input_option);
}

Status SheetClient::ClearSheet(std::string_view spreadsheet_id, std::string_view a1_range) {
  log::Println({"Clear data in spread sheet: ", a1_range});
  // Clearing sends no values and shows no progress, hence the empty input option and the null
  // progress.
  google::PartWriter writer(sheets_, std::string(spreadsheet_id), "",
                            verified() ? retrier_ : nullptr, pacer_.get(), nullptr);
  // The writer's route takes the retrier and the pacer along; without verified() a single plain
  // call is made.
  auto id = verified() ? writer.Clear(a1_range) : sheets_.ClearValues(spreadsheet_id, a1_range);
  if (!id) {
    log::Println({"err clearing values in spread sheet: ", id.error().message});
    return std::unexpected(id.error());
  }
  log::Println({"Values cleared for spread sheet (ID): ", ShownText(*id)});
  return {};
}

}  // namespace quillmark::app
