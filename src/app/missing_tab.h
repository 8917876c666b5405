// Naming the tab a range names when the service cannot find it: its refusal ("Unable to parse
// range") says only that the range is wrong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "google/sheets.h"

namespace quillmark::app {

// The tab a range names: the part before its last "!" ("Expenses!A:D"), unquoted when written
// between single quotes ("'My tab'!A:C" gives "My tab", "''" standing for one quote), or a
// range without "!" as a whole (a tab named alone). Empty for an empty name.
std::string TabOfRange(std::string_view range);

// True when `error` is the service's refusal of a range it cannot read.
bool IsUnparsableRange(std::string_view error);

// What the error line adds when `tab` is not among `tabs`: the tabs there are, and how a name
// with blanks or symbols is written. Empty when the tab is there after all (the range is wrong
// otherwise).
std::string MissingTabNote(std::string_view tab, const std::vector<std::string>& tabs);

// `error`, with the missing tab named when it is the refusal of a range that names a tab the
// spreadsheet does not have; the tabs' names are fetched with one spreadsheets.get. Unchanged in
// every other case, also when that call fails.
std::string ExplainRangeError(google::SheetsService& sheets, std::string_view sheets_root,
                              std::string_view spreadsheet_id, std::string_view range,
                              std::string error);

}  // namespace quillmark::app
