#include "app/bet_history.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/shown_text.h"
#include "platform/text.h"
#include "platform/url.h"

namespace quillmark::app {
namespace {

constexpr std::string_view kCopyPasteLabel =
    "Copy paste the generated bet365 url in browser to access the history page: ";

// The date of a history row, or the end of the run when it is unreadable.
Time BetDateOrStop(const google::ValueRow& row, std::string_view message) {
  auto date = ParseBetDate(row[1]);
  if (!date) {
    // Cell texts are shown escaped: a cell cannot drive the terminal.
    log::Println({ShownText(row[1])});
    log::Panic(message, "utils.GenerateBetHistoryData: sorting the history rows by date");
  }
  return *date;
}

}  // namespace

std::string BetHistoryAddress(std::string_view last_bet_date, const Clock& clock) {
  auto last = ParseBetDate(last_bet_date);
  if (!last) log::Fatal(StrCat("Invalid date format: ", ShownText(last_bet_date)));
  std::string date_from = QueryEscape(FormatAddressDate(AddSeconds(*last, 3600)));
  std::string date_to = QueryEscape(FormatAddressDate(clock.Now()));
  std::string url(kBet365BaseUrl);
  url.replace(url.find("%s"), 2, date_from);
  url.replace(url.find("%s"), 2, date_to);
  return url;
}

google::ValueGrid BetHistoryRows(const google::ValueGrid& staged) {
  google::ValueGrid rows;
  for (const google::ValueRow& raw : staged) {
    if (raw.size() != 4) continue;
    rows.push_back({raw[0], raw[1], raw[2], raw[3], std::string(kGainFormula), std::string(),
                    std::string(kOddsFormula)});
  }
  // The dates are read in the comparison itself. An unreadable one ends the process there, so
  // the sort never sees an inconsistent order.
  std::sort(rows.begin(), rows.end(), [](const google::ValueRow& i, const google::ValueRow& j) {
    Time first = BetDateOrStop(i, "invalid date format");
    Time second = BetDateOrStop(j, "invalid date format2");
    return Before(first, second);
  });
  return rows;
}

std::string StartBetHistoryPeriod(SheetClient& client, const Clock& clock,
                                  std::string_view workbook) {
  // The history is read before the staging tab is emptied: a run that cannot go on leaves the
  // bets the user has staged where they are.
  auto dates = client.ReadValues(workbook, kLastDateRange);
  if (!dates) {
    log::Abort(StrCat("fail to read values from spreadsheet: ", kLastDateRange, ", ",
                      dates.error().message),
               "bet365.GenerateBetHistoryURL: reading the last bet date");
  }
  if (dates->empty() || dates->back().empty()) {
    log::Fatal(StrCat("No last bet date found in \"", kLastDateRange,
                      "\": the history tab holds no date in column B"));
  }
  const std::string last_date = dates->back().front();
  if (!ParseBetDate(last_date)) {
    log::Println({"Last update date: ", ShownText(last_date)});
    log::Fatal(StrCat("Invalid date format: ", ShownText(last_date)));
  }
  log::Print(StrCat("Clear data in: ", kStagingRange));
  if (auto cleared = client.ClearSheet(workbook, kStagingRange); !cleared) {
    log::Print(StrCat("fail to clear values from spreadsheet: ", kStagingRange, ", ",
                      cleared.error().message, "\n"));
  }
  log::Println({"Last update date: ", ShownText(last_date)});
  return BetHistoryAddress(last_date, clock);
}

void AppendStagedBets(SheetClient& client, std::string_view workbook) {
  auto staged = client.ReadValues(workbook, kStagingRowsRange);
  if (!staged) {
    log::Abort(StrCat("fail to read values from spreadsheet: ", kStagingRowsRange, ", ",
                      staged.error().message),
               "bet365.UpdateBetHistorySheet: reading the staging tab");
  }
  if (staged->empty()) {
    log::Println({"No data to update from data-clean sheet"});
    return;
  }
  google::ValueGrid history_rows = BetHistoryRows(*staged);
  auto count = client.WriteValues(workbook, kHistoryRange, history_rows,
                                 kHistoryValueInputOption);
  if (!count) {
    log::Abort(StrCat("fail to write values to spreadsheet: ", kHistoryRange, ", ",
                      count.error().message),
               "bet365.UpdateBetHistorySheet: appending to the history tab");
  }
  log::Println({"data successfully appended: ", StrCat(*count)});
}

void RunBetHistoryMenu(SheetClient& client, WordReader& input, const Clock& clock,
                       std::string_view workbook) {
  log::Println({"Please choose the following options: "});
  log::Println({"1. generate bet365 histroy url"});
  log::Println({"2. update bet history sheet"});
  auto option = input.ReadWord();
  if (!option) log::Fatal(StrCat("Unable to read user option: ", option.error().message));
  if (*option == "1") {
    std::string address = StartBetHistoryPeriod(client, clock, workbook);
    // Written as a joined line: the label ends in a blank, and joining adds one more.
    log::Line(StrCat(kCopyPasteLabel, " ", address));
  } else if (*option == "2") {
    AppendStagedBets(client, workbook);
  } else {
    log::Fatal(StrCat("Invaild input options: ", *option));
  }
}

}  // namespace quillmark::app
