// The rows of a values answer as the JSON decoder walks them, cell by cell into a ValueSink: the
// one place that says what a cell's text is, shared by the decoder of a whole answer and the one
// that decodes an answer as it arrives.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "google/values_json.h"
#include "platform/error.h"

namespace quillmark::google {

// The text of one cell: a string's content, a number as written, true or false, and the empty
// text for null. Any other value fails with INCORRECT_TYPE.
simdjson::error_code CellText(simdjson::ondemand::value cell, std::string_view& text);

// Hands every row of `rows` (an array of arrays of cells) to `sink`, skipping the first element
// when `skip_first`. A sink error is returned as `sink_error` and stops the walk; a decoding
// fault is the result.
simdjson::error_code WalkRows(simdjson::ondemand::array rows, ValueSink& sink, Status& sink_error,
                              bool skip_first = false);

// "json: " and the decoder's own words for `code`.
std::string JsonDecodeError(simdjson::error_code code);

}  // namespace quillmark::google
