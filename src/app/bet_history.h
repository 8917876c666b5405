// The bet-history workbook: the bookmaker's history address, the history rows with their
// formulas, and the menu's two tasks.
#pragma once

#include <string>
#include <string_view>

#include "app/sheet_client.h"
#include "google/values_json.h"
#include "platform/timefmt.h"
#include "platform/word_reader.h"

namespace quillmark::app {

// The bet-history workbook the menu works on unless -sheetID names a copy.
inline constexpr std::string_view kSpreadsheetId = "1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj";
inline constexpr std::string_view kStagingRange = "data-clean";
inline constexpr std::string_view kStagingRowsRange = "data-clean!A:D";
inline constexpr std::string_view kLastDateRange = "raw-api!B:B";
inline constexpr std::string_view kHistoryRange = "raw-api!A:G";
inline constexpr std::string_view kHistoryValueInputOption = "USER_ENTERED";

// Cells the history tab computes itself, for the formula's own row: the gain (column D less
// column C, in column E) and the odds taken from the selection text in column A (column G).
inline constexpr std::string_view kGainFormula = "=INDIRECT(\"D\"&ROW())-INDIRECT(\"C\"&ROW())";
inline constexpr std::string_view kOddsFormula =
    "=VALUE(REGEXEXTRACT(INDIRECT(\"A\"&ROW()), \"@(\\s+[0-9]+\\.[0-9]+)\"))";

// The bookmaker's bet-history search address; the two %s take the start and end of the period.
inline constexpr std::string_view kBet365BaseUrl =
    "https://members.bet365.com/members/Services/History/SportsHistory/HistorySearch/"
    "?BetStatus=0&SearchScope=3&datefrom=%s&dateto=%s";

// The bet-history address for the period from one hour after `last_bet_date` (bet date layout,
// UTC wall-clock time) to the current local time. Ends the run with "Invalid date format: %s"
// when the text does not fit the layout.
std::string BetHistoryAddress(std::string_view last_bet_date, const Clock& clock);

// The history rows for the staging rows of exactly four cells, with the computed cells added,
// sorted by date. An unreadable date among two or more rows ends the run.
google::ValueGrid BetHistoryRows(const google::ValueGrid& staged);

// Menu option 1 on `workbook`: reads the last recorded bet date, empties the staging tab (a
// failure is reported and passed over) and returns the bookmaker's history address from one
// hour after that date until now. Ends the run when the date cannot be read, before the
// staging tab is touched.
std::string StartBetHistoryPeriod(SheetClient& client, const Clock& clock,
                                  std::string_view workbook = kSpreadsheetId);

// Menu option 2 on `workbook`: appends the complete staging rows, with their computed cells and
// sorted by date, to the history tab. Every failure ends the run.
void AppendStagedBets(SheetClient& client, std::string_view workbook = kSpreadsheetId);

// The menu: reads the user's choice from `input` and runs that option on `workbook`.
void RunBetHistoryMenu(SheetClient& client, WordReader& input, const Clock& clock,
                       std::string_view workbook = kSpreadsheetId);

}  // namespace quillmark::app
