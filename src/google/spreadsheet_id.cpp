#include "google/spreadsheet_id.h"

#include <algorithm>

namespace quillmark::google {
namespace {

constexpr std::string_view kHostAndPath = "docs.google.com/spreadsheets/";

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The next path segment of `rest`, which is taken off it with its "/".
std::string_view NextSegment(std::string_view& rest) {
  size_t end = rest.find('/');
  std::string_view segment = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return segment;
}

}  // namespace

std::string SpreadsheetIdFrom(std::string_view given) {
  std::string_view rest = given;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  if (!rest.starts_with(kHostAndPath)) return std::string(given);
  rest.remove_prefix(kHostAndPath.size());
  // The query and the fragment say which tab or view is open; the ID is in the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view segment = NextSegment(rest);
  // "/u/1/" picks one of several signed-in accounts.
  if (segment == "u") {
    if (!IsDigits(NextSegment(rest))) return std::string(given);
    segment = NextSegment(rest);
  }
  if (segment != "d") return std::string(given);
  std::string_view id = NextSegment(rest);
  // "/d/e/..." is the address of a published copy, whose ID the API does not know.
  if (id.empty() || (id == "e" && !rest.empty())) return std::string(given);
  return std::string(id);
}

}  // namespace quillmark::google
