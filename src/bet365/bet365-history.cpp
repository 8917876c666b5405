/*
 * Prepares and finishes an update of the bet-history workbook. The first function empties the
 * staging tab and turns the last date in the history tab into the address to fetch from; the
 * second turns the staged rows into history rows and writes them. The two share no state in
 * memory: the staging tab carries the data between them, so it has to be filled after the first
 * call and before the second.
 */
#include "bet365/bet365-history.h"

#include "platform/log.h"
#include "platform/text.h"
#include "utils/helper.h"

namespace quillmark::bet365 {

std::string GenerateBetHistoryURL(utils::QuillmarkUtil& gUtil, const Clock& clock) {
  log::Print(StrCat("Clear data in: ", kStagingRange));
  // A failed clear is only logged, because the address below depends on the date column alone.
  if (auto cleared = gUtil.ClearSheet(kSpreadsheetId, kStagingRange); !cleared) {
    log::Print(StrCat("fail to clear values from spreadsheet: ", kStagingRange, ", ",
                      cleared.error().message, "\n"));
  }
  auto dates = gUtil.ReadValues(kSpreadsheetId, kLastDateRange);
  if (!dates) {
    log::Abort(StrCat("fail to read values from spreadsheet: ", kLastDateRange, ", ",
                      dates.error().message),
               "bet365.GenerateBetHistoryURL: reading the last bet date");
  }
  // The second test covers a last row without cells; without both, back() or front() below would
  // be called on an empty list.
  if (dates->empty() || dates->back().empty()) {
    log::Fatal(StrCat("No last bet date found in \"", kLastDateRange,
                      "\": the history tab holds no date in column B"));
  }
  const std::string& last_date = dates->back().front();
  log::Println({"Last update date: ", last_date});
  return utils::BuildBet365URL(last_date, clock);
}

void UpdateBetHistorySheet(utils::QuillmarkUtil& gUtil) {
  auto staged = gUtil.ReadValues(kSpreadsheetId, kStagingRowsRange);
  if (!staged) {
    log::Abort(StrCat("fail to read values from spreadsheet: ", kStagingRowsRange, ", ",
                      staged.error().message),
               "bet365.UpdateBetHistorySheet: reading the staging tab");
  }
  // Nothing staged is a normal end: the function returns before any write to the history tab.
  if (staged->empty()) {
    log::Println({"No data to update from data-clean sheet"});
    return;
  }
  ValueGrid massagedData = utils::GenerateBetHistoryData(*staged);
  // The result holds either an error or the count that the closing message prints.
  auto count = gUtil.WriteValues(kSpreadsheetId, kHistoryRange, massagedData,
                                 kHistoryValueInputOption);
  if (!count) {
    log::Abort(StrCat("fail to write values to spreadsheet: ", kHistoryRange, ", ",
                      count.error().message),
               "bet365.UpdateBetHistorySheet: appending to the history tab");
  }
  log::Println({"data successfully appended: ", StrCat(*count)});
}

}  // namespace quillmark::bet365
