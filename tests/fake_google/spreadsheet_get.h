// spreadsheets.get as the fake answers it: the workbook's id, its tabs' properties (sheetId,
// title, index, type, grid size) and its address, cut down to the members a field mask names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fake_google/spreadsheet_model.h"

namespace fake_google {

// The answer's JSON for `fields` ("sheets.properties", "sheets.properties.title",
// "sheets(properties(sheetId,title))", "*"), every member when nullopt. Fails with the
// service's message when the mask cannot be read.
std::expected<std::string, std::string> SpreadsheetJson(const Spreadsheet& sheet,
                                                        std::optional<std::string_view> fields);

}  // namespace fake_google
