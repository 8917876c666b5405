// The two bet-history tasks on the fixed bet-history workbook.
#pragma once

#include <string>
#include <string_view>

#include "platform/timefmt.h"
#include "utils/quillmark_util.h"

namespace quillmark::bet365 {

// The bet-history workbook.
inline constexpr std::string_view kSpreadsheetId = "1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj";
inline constexpr std::string_view kStagingRange = "data-clean";
inline constexpr std::string_view kStagingRowsRange = "data-clean!A:D";
inline constexpr std::string_view kLastDateRange = "raw-api!B:B";
inline constexpr std::string_view kHistoryRange = "raw-api!A:G";
inline constexpr std::string_view kHistoryValueInputOption = "USER_ENTERED";

// Empties the staging tab (a failure is reported and passed over), reads the last recorded bet
// date and returns the bookmaker's history address from one hour after it until now. Ends the
// run when the date cannot be read.
std::string GenerateBetHistoryURL(utils::QuillmarkUtil& gUtil, const Clock& clock);

// Appends the complete staging rows, with their computed cells and sorted by date, to the
// history tab. Every failure ends the run.
void UpdateBetHistorySheet(utils::QuillmarkUtil& gUtil);

}  // namespace quillmark::bet365
