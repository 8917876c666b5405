// The names of a spreadsheet's tabs, through one spreadsheets.get that asks for them alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "google/sheets.h"
#include "platform/error.h"

namespace quillmark::google {

// The address of spreadsheets.get for the tabs' names under the service root `root`.
std::string SheetTitlesUrl(std::string_view root, std::string_view spreadsheet_id);

// The tabs' names in the answer of that call ({"sheets":[{"properties":{"title":...}},...]}),
// in their order. Fails when it is not such JSON.
Result<std::vector<std::string>> SheetTitlesOf(std::string_view answer);

// Sends the call once through `sheets` and returns the names. Fails on a transport error, a
// status outside 200-299, or an answer it cannot read.
Result<std::vector<std::string>> GetSheetTitles(SheetsService& sheets, std::string_view root,
                                                std::string_view spreadsheet_id);

}  // namespace quillmark::google
