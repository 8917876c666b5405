/*
 * Turns A1 range text into a tab, a column and a row, and builds the text of a block of cells from
 * such parts. StartOf does the reading; LandingRange and FirstRowOf build on it and turn its empty
 * result into an empty string or 0. Columns are letters in text and 0-based numbers in arithmetic,
 * while rows count from 1 throughout. The functions keep no state.
 */
#include "google/a1_range.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/text.h"

namespace quillmark::google {
namespace {

// Empty text is not a number here, so callers test for a missing row separately. The cast is
// needed because isdigit is undefined for negative char values.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

}  // namespace

std::optional<RangeStart> StartOf(std::string_view range) {
  // The last "!" is the separator, since a quoted tab name may hold one itself: "'a!b'!AA10"
  // splits into "'a!b'!" and "AA10".
  size_t bang = range.rfind('!');
  std::string_view cells = bang == std::string_view::npos ? range : range.substr(bang + 1);
  std::string_view first = cells.substr(0, cells.find(':'));
  size_t letters = 0;
  while (letters < first.size() && std::isalpha(static_cast<unsigned char>(first[letters]))) {
    ++letters;
  }
  std::string_view column = first.substr(0, letters);
  std::string_view row = first.substr(letters);
  // Up to three letters and then digits, with one of the two parts allowed to be missing: "B2",
  // "A" and "3" pass, while "Sheet1" fails on its five letters.
  bool reads_as_cells = (column.size() <= 3 && (row.empty() || AllDigits(row))) &&
                        !(column.empty() && row.empty());
  // Without a "!", only a cell or a span of cells is one; anything else names a tab.
  if (bang == std::string_view::npos &&
      (!reads_as_cells || (cells.find(':') == std::string_view::npos && row.empty()))) {
    if (range.empty()) return std::nullopt;
    // Letters alone land here too: "Tax" could be a column, but without a ":" or a row it is taken
    // as a tab and gives "Tax!", column A, row 1.
    return RangeStart{StrCat(range, "!"), "A", 1};
  }
  if (!reads_as_cells) return std::nullopt;
  RangeStart start;
  start.tab = std::string(range.substr(0, bang == std::string_view::npos ? 0 : bang + 1));
  start.column = column.empty() ? "A" : std::string(column);
  for (char& c : start.column) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!row.empty()) {
    // The row is known to be digits, so an error here means a number too large for int64_t. Row 0
    // is refused as well, because rows start at 1.
    auto [end, error] = std::from_chars(row.data(), row.data() + row.size(), start.row);
    if (error != std::errc() || start.row < 1) return std::nullopt;
  }
  return start;
}

// Reads the letters as base 26 with digits 1 to 26: "BA" is 2 * 26 + 1 = 53, less 1 gives 52. It
// needs at least one letter, which StartOf provides by putting "A" where a range names no column.
size_t ColumnIndex(std::string_view letters) {
  size_t index = 0;
  for (char c : letters) {
    index = index * 26 +
            static_cast<size_t>(std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
  }
  return index - 1;
}

// Takes the last letter first and puts each further one in front. Index 52 starts with n = 53: 52
// % 26 gives "A", n becomes 2, and 1 % 26 gives "B", so the name is "BA".
std::string ColumnName(size_t index) {
  std::string name;
  for (size_t n = index + 1; n > 0; n = (n - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return name;
}

// Both ends are part of the block, hence the minus 1: 10 rows from row 501 end at 510. Raising 0
// to 1 first keeps the unsigned column sum from falling below the first column.
std::string BlockRange(std::string_view tab, size_t first_column, int64_t first_row, size_t rows,
                       size_t columns) {
  return StrCat(tab, ColumnName(first_column), first_row, ":",
                ColumnName(first_column + std::max<size_t>(columns, 1) - 1),
                first_row + static_cast<int64_t>(std::max<size_t>(rows, 1)) - 1);
}

// Just the start of the range counts; its own end does not limit the block, which may be wider or
// longer.
std::string LandingRange(std::string_view range, int64_t first_row, size_t rows, size_t columns) {
  auto start = StartOf(range);
  if (!start || first_row < 1) return {};
  return BlockRange(start->tab, ColumnIndex(start->column), first_row, rows, columns);
}

int64_t FirstRowOf(std::string_view range) {
  auto start = StartOf(range);
  return start ? start->row : 0;
}

std::string TabTitle(std::string_view tab) {
  if (!tab.empty() && tab.back() == '!') tab.remove_suffix(1);
  // The "!" is gone by now, so a quoted name ends in its quote. The size test keeps a lone quote
  // from serving as both the opening and the closing one.
  if (tab.size() < 2 || tab.front() != '\'' || tab.back() != '\'') return std::string(tab);
  std::string title;
  std::string_view inner = tab.substr(1, tab.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    title.push_back(inner[i]);
    // A quote inside a quoted name is written twice.
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return title;
}

}  // namespace quillmark::google
