/*
 * Checks the reading and building of A1 ranges with tables of input and expected text. The range
 * in use is printed with a failure, so a broken row can be found without a debugger. The cases
 * lean on the borders: the last column before another letter is needed, rows below 1, empty input,
 * and names that could be read as cells.
 */
#include "google/a1_range.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmark::google {
namespace {

// Shows the three fields in one string, so a single comparison covers them all and an unreadable
// range has a text of its own.
std::string ShowStart(std::string_view range) {
  auto start = StartOf(range);
  if (!start) return "none";
  return "[" + start->tab + "|" + start->column + "|" + std::to_string(start->row) + "]";
}

TEST(A1Range, StartOf) {
  struct Case {
    std::string_view range, want;
  };
  // The same shape is judged differently by the "!": "MyNamedRange" alone becomes a tab, while
  // "Sheet1!ABCD1", with four column letters after the "!", is refused.
  constexpr Case kCases[] = {
      {"Sheet1!B2:D", "[Sheet1!|B|2]"},
      {"Sheet1!A:C", "[Sheet1!|A|1]"},
      {"'My tab'!c5:d", "['My tab'!|C|5]"},
      {"'a!b'!AA10:AB12", "['a!b'!|AA|10]"},
      {"Sheet1!3:5", "[Sheet1!|A|3]"},
      {"A:B", "[|A|1]"},
      {"b7", "[|B|7]"},
      {"Sheet1", "[Sheet1!|A|1]"},
      {"MyNamedRange", "[MyNamedRange!|A|1]"},
      {"Sheet1!A0:B", "none"},
      {"Sheet1!ABCD1", "none"},
      {"", "none"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ShowStart(c.range), c.want) << c.range;
}

TEST(A1Range, Columns) {
  struct Case {
    std::string_view letters;
    size_t index;
  };
  // The pairs sit where a letter is added or carried: 26 one-letter names end at index 25, and 26
  // * 26 two-letter names follow and end at 701.
  constexpr Case kCases[] = {{"A", 0}, {"Z", 25}, {"AA", 26}, {"AZ", 51}, {"BA", 52},
                             {"ZZ", 701}, {"AAA", 702}, {"XFD", 16383}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ColumnIndex(c.letters), c.index) << c.letters;
    // The way back is checked on the same pairs, so the two functions are held to be inverses of
    // each other.
    EXPECT_EQ(ColumnName(c.index), c.letters) << c.index;
  }
}

TEST(A1Range, Blocks) {
  struct Case {
    std::string_view range;
    int64_t first_row;
    size_t rows, columns;
    std::string_view want;
  };
  // Four columns from Z (index 25) end at index 28, which is AC, although the range given stops at
  // AB. Zero rows and columns count as one cell, and a first row of 0 gives an empty string.
  constexpr Case kCases[] = {
      {"Sheet1!A:C", 1, 2, 3, "Sheet1!A1:C2"},
      {"Sheet1!B2:D", 2, 1, 3, "Sheet1!B2:D2"},
      {"Sheet1!A500:C500", 501, 10, 3, "Sheet1!A501:C510"},
      {"'My tab'!Z1:AB9", 4, 1, 4, "'My tab'!Z4:AC4"},
      {"Sheet1", 1, 3, 2, "Sheet1!A1:B3"},
      {"A:B", 1, 2, 2, "A1:B2"},
      {"b7", 7, 1, 1, "B7:B7"},
      {"Sheet1!A:C", 1, 0, 0, "Sheet1!A1:A1"},
      {"Sheet1!A:C", 0, 2, 3, ""},
      {"", 1, 2, 3, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LandingRange(c.range, c.first_row, c.rows, c.columns), c.want) << c.range;
  }
  // Column index 2 is C, and 100 rows from row 101 end at row 200.
  EXPECT_EQ(BlockRange("'My tab'!", 2, 101, 100, 2), "'My tab'!C101:D200");
  EXPECT_EQ(FirstRowOf("Sheet1!B2:D"), 2);
  EXPECT_EQ(FirstRowOf("Sheet1!A:C"), 1);
  // Real rows start at 1, so 0 can stand for a range that cannot be read.
  EXPECT_EQ(FirstRowOf("Sheet1!A0"), 0);
}

TEST(A1Range, TabTitle) {
  struct Case {
    std::string_view tab, want;
  };
  constexpr Case kCases[] = {
      {"Sheet1!", "Sheet1"}, {"'My tab'!", "My tab"}, {"'It''s'!", "It's"},
      {"'a!b'!", "a!b"},     {"Sheet1", "Sheet1"},     {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(TabTitle(c.tab), c.want) << c.tab;
}

}  // namespace
}  // namespace quillmark::google
