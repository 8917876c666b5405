// spreadsheets.batchUpdate as the fake carries it out: the requests that change a tab's grid
// size (updateSheetProperties of gridProperties, appendDimension, insertDimension).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "fake_google/spreadsheet_model.h"

namespace fake_google {

// Reads a batchUpdate body ({"requests":[...]}) and carries out its requests in order, all or
// none. Returns how many were carried out (the answer has one empty reply for each), or the
// service's message for the first one refused: an unknown sheetId, a grid emptied or grown
// past `max_workbook_cells` (0 lifts the limit), a request this fake does not know.
std::expected<size_t, std::string> ApplyBatchUpdate(Spreadsheet& sheet, std::string_view body,
                                                    int64_t max_workbook_cells);

}  // namespace fake_google
