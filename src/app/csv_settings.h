// The settings that shape CSV files and how the upload and download use the range:
// QUILLMARK_CSV_DELIMITER, QUILLMARK_UPLOAD_APPEND, QUILLMARK_PAD_ROWS, QUILLMARK_VALUE_RENDER
// and QUILLMARK_DATETIME_RENDER.
#pragma once

#include <functional>
#include <string>

#include "app/csv_transfer.h"
#include "platform/error.h"

namespace quillmark::app {

// Reads the CSV settings through `setting`, which gives a setting's value by name (empty when
// unset). An empty setting keeps its default. Fails on the first setting whose value it does not
// take, with one line naming the setting and the values it takes.
Result<CsvOptions> CsvOptionsFromSettings(
    const std::function<std::string(const char* name)>& setting);

}  // namespace quillmark::app
