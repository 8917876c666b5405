/*
 * Turns the rows of a decoded JSON array into calls on a ValueSink. WalkRows drives the walk: it
 * passes a cell's text from CellText to the sink, then ends the row. The decoder reads forward
 * only, so a fault can surface after earlier cells were handed over. Texts are views into the
 * answer, the decoder's buffer or literals, so a sink that keeps one must copy it.
 */
#include "google/value_cells.h"

#include <cstring>

#include "platform/byte_scan.h"
#include "platform/text.h"

namespace quillmark::google {
namespace {

bool HasBackslash(std::string_view text) {
  if (text.size() >= 64) return std::memchr(text.data(), '\\', text.size()) != nullptr;
  return HasAnyByte<'\\'>(text);
}

}  // namespace

// Strings without escapes are taken from the answer itself, which spares the decoder's string
// buffer.
simdjson::error_code CellText(simdjson::ondemand::value cell, std::string_view& text) {
  simdjson::ondemand::json_type type;
  if (auto code = cell.type().get(type); code) return code;
  switch (type) {
    case simdjson::ondemand::json_type::string: {
      std::string_view raw = cell.raw_json_token();
      // raw holds the opening quote, the content, the closing quote and maybe white space.
      size_t close = raw.rfind('"');
      // For the token "ab" followed by a blank, close is 3 and the text is the 2 bytes from index
      // 1. A lone quote gives close 0 and goes to the decoder, which also resolves escapes.
      if (close != std::string_view::npos && close > 0 && !HasBackslash(raw.substr(0, close))) {
        text = raw.substr(1, close - 1);
        return simdjson::SUCCESS;
      }
      return cell.get_string().get(text);
    }
    case simdjson::ondemand::json_type::null: {
      bool is_null = false;
      if (auto code = cell.is_null().get(is_null); code) return code;
      text = {};
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool value = false;
      if (auto code = cell.get_bool().get(value); code) return code;
      text = value ? "true" : "false";
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::number: {
      double ignored = 0;
      text = cell.raw_json_token();
      while (!text.empty() && (text.back() == ' ' || text.back() == '\n' ||
                               text.back() == '\r' || text.back() == '\t')) {
        text.remove_suffix(1);
      }
      // The parsed number is dropped; the call only checks the syntax, so 1.50 stays 1.50.
      return cell.get_double().get(ignored);
    }
    default:
      return simdjson::INCORRECT_TYPE;
  }
}

simdjson::error_code WalkRows(simdjson::ondemand::array rows, ValueSink& sink, Status& sink_error,
                              bool skip_first) {
  for (auto row_value : rows) {
    if (skip_first) {
      // Left unread, the element is passed over by the next step of the walk.
      skip_first = false;
      continue;
    }
    simdjson::ondemand::array cells;
    if (auto code = row_value.get_array().get(cells); code) return code;
    for (auto cell_value : cells) {
      simdjson::ondemand::value cell;
      if (auto code = cell_value.get(cell); code) return code;
      std::string_view text;
      if (auto code = CellText(cell, text); code) return code;
      // A sink failure returns SUCCESS with sink_error set, so callers must test both.
      sink_error = sink.Cell(text);
      if (!sink_error) return simdjson::SUCCESS;
    }
    // An empty row still reaches the sink, as EndRow without cells.
    sink_error = sink.EndRow();
    if (!sink_error) return simdjson::SUCCESS;
  }
  return simdjson::SUCCESS;
}

std::string JsonDecodeError(simdjson::error_code code) {
  return StrCat("json: ", simdjson::error_message(code));
}

}  // namespace quillmark::google
