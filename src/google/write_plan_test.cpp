/*
 * Checks the planner from two sides: the split it chooses, written as short text, and the sizes it
 * predicts, compared with bodies really built. Each case runs a small grid through PlanWrites and
 * compares the text from Show. Successful splits are then rebuilt part by part, so a wrong byte
 * count fails even where the split looks right. Budgets are spelled as 37 bytes of frame, plus the
 * rows, plus the commas between them.
 */
#include "google/write_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/testing.h"

namespace quillmark::google {
namespace {

using testing::PackedRows;

// The parts as "first+count" words, or the fault.
std::string Show(const Result<WritePlan, WriteFault>& plan) {
  if (!plan) {
    const WriteFault& f = plan.error();
    switch (f.kind) {
      case WriteFault::Kind::kLongCell:
        return "long cell row " + std::to_string(f.last_row) + " field " +
               std::to_string(f.field) + " chars " + std::to_string(f.size);
      case WriteFault::Kind::kLargeRow:
        return "large row " + std::to_string(f.last_row);
      case WriteFault::Kind::kLargeRun:
        return "large run " + std::to_string(f.first_row) + ".." + std::to_string(f.last_row);
    }
  }
  std::string out;
  for (const WritePart& part : plan->parts) {
    if (!out.empty()) out += " ";
    out += std::to_string(part.first_row) + "+" + std::to_string(part.row_count);
  }
  return out;
}

// Every part's body, written out, has the planned size and stays within the budget.
void ExpectPartsMatchTheirBodies(const RowSource& rows, const WritePlan& plan, size_t budget) {
  // `next` is where the coming part must start, so a gap, an overlap or a changed order fails at
  // the first part affected. The final comparison with row_count catches rows dropped at the end.
  size_t total = 0;
  size_t next = 0;
  for (const WritePart& part : plan.parts) {
    EXPECT_EQ(part.first_row, next);
    RowSlice slice(rows, part.first_row, part.row_count);
    EXPECT_EQ(AppendBody(slice).size(), part.body_bytes);
    // A lone part is exempt because a plan without rows gets its empty part from Finish, which
    // does not compare it with the budget.
    if (plan.parts.size() > 1) {
      EXPECT_LE(part.body_bytes, budget);
    }
    total += part.body_bytes;
    next += part.row_count;
  }
  EXPECT_EQ(next, rows.row_count());
  EXPECT_EQ(total, plan.body_bytes);
}

// A body of the rows ["aaaa","b"] is 37 + 12 bytes; each further such row adds 13.
const ValueGrid kEight = {{"aaaa", "b"}, {"aaaa", "b"}, {"aaaa", "b"}, {"aaaa", "b"},
                          {"aaaa", "b"}, {"aaaa", "b"}, {"aaaa", "b"}, {"aaaa", "b"}};

// A grid, the budget, and the plan as Show() writes it.
struct PlanCase {
  std::string_view name;
  ValueGrid grid;
  size_t budget;
  std::string_view want;
};

// Eight rows of 12 bytes with 7 commas make 37 + 96 + 7 = 140 bytes, which fit a budget of 140 but
// at 139 push the last row into a second part. In the case where empty rows move on, 29 bytes are
// left for rows: rows 0 to 2 take 9 + 1 + 9 + 1 + 7 = 27, and row 3 would make 35. The part
// therefore ends after row 1, and rows 2 to 4 go together in 25 bytes.
TEST(PlanWrites, SplitsAtTheBudget) {
  const std::vector<PlanCase> cases = {
      {"no rows make one empty part", {}, 1000, "0+0"},
      {"a body within the budget is one part", kEight, 1000, "0+8"},
      {"exactly the budget is one part", kEight, 37 + 12 * 8 + 7, "0+8"},
      {"one byte less splits", kEight, 37 + 12 * 8 + 6, "0+7 7+1"},
      {"three rows a part", kEight, 37 + 12 * 3 + 2, "0+3 3+3 6+2"},
      {"one row a part", kEight, 37 + 12, "0+1 1+1 2+1 3+1 4+1 5+1 6+1 7+1"},
      {"rows without values move on with the next row that has one",
       {{"a", "b"}, {"a", "b"}, {"", ""}, {"", ""}, {"a", "b"}, {"a", "b"}},
       37 + 9 * 3 + 2,
       "0+2 2+3 5+1"},
      {"rows without values at the end stay in the last part",
       {{"a", "b"}, {"a", "b"}, {"", ""}, {"", ""}},
       37 + 9 * 3 + 2,
       "0+2 2+2"},
      {"rows without values first",
       {{"", ""}, {"a", "b"}, {"a", "b"}, {"a", "b"}},
       37 + 9 * 2 + 1,
       "0+2 2+2"},
      {"a row with one value counts as holding one",
       {{"a", "b"}, {"", "x"}, {"", ""}, {"a", "b"}},
       37 + 9 * 2 + 1,
       "0+2 2+2"},
  };
  for (const auto& c : cases) {
    GridRows grid_rows(c.grid);
    PackedRows packed_rows(c.grid);
    // Both row sources hold the same cells, so they must give the same plan and the same body
    // sizes.
    for (const RowSource* rows : {static_cast<const RowSource*>(&grid_rows),
                                  static_cast<const RowSource*>(&packed_rows)}) {
      auto plan = PlanWrites(*rows, c.budget);
      EXPECT_EQ(Show(plan), c.want) << c.name;
      if (plan) ExpectPartsMatchTheirBodies(*rows, *plan, c.budget);
    }
  }
}

// In the run case 12 bytes are left for rows. Row 2 would bring the part to 15, so row 0 is closed
// alone and rows 1 and 2 stay open with 4 + 1 + 4 = 9 bytes. Row 3 makes that 15 with no value row
// to cut after, so the fault names rows 1..3.
TEST(PlanWrites, FindsRowsTheServiceCannotTake) {
  std::string at_limit(kCellCharacterLimit, 'x');
  std::string over_limit(kCellCharacterLimit + 1, 'x');
  std::string two_byte_characters;  // 50,000 characters in 100,000 bytes
  // Twice as many bytes as the limit forces the real count, which then finds exactly the permitted
  // number of characters.
  for (size_t i = 0; i < kCellCharacterLimit; ++i) two_byte_characters += "\xC3\xA9";
  std::string invalid_bytes(kCellCharacterLimit + 1, '\xFF');  // each becomes one U+FFFD
  const std::vector<PlanCase> cases = {
      {"a cell of the most characters", {{"a", at_limit}}, 1'000'000, "0+1"},
      {"characters, not bytes, are counted", {{two_byte_characters}}, 1'000'000, "0+1"},
      {"one character more", {{"a", "b"}, {"a", over_limit}}, 1'000'000,
       "long cell row 1 field 1 chars 50001"},
      {"bytes that are not UTF-8 count one each", {{invalid_bytes}}, 100'000'000,
       "long cell row 0 field 0 chars 50001"},
      {"a cell is checked even when its body is small enough", {{over_limit}}, 100'000'000,
       "long cell row 0 field 0 chars 50001"},
      {"one row over the budget", {{"a"}, {"abcdefghij"}, {"a"}}, 37 + 8, "large row 1"},
      {"the first row over the budget", {{"abcdefghij"}}, 37 + 8, "large row 0"},
      {"rows without values and the row after them over the budget",
       {{"a"}, {""}, {""}, {"b"}}, 37 + 5 + 4 + 3, "large run 1..3"},
  };
  for (const auto& c : cases) {
    GridRows rows(c.grid);
    EXPECT_EQ(Show(PlanWrites(rows, c.budget)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::google
