#include "platform/json_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quillmark {
namespace {

// Where a whole text's array elements end, scanned in pieces cut at `cuts`: every element end
// and the array's end as offsets into the whole text, and the state at the end.
struct Found {
  std::vector<size_t> element_ends;
  size_t array_end = ArrayScan::kNone;
  JsonScanState state;
  bool operator==(const Found& o) const {
    return element_ends == o.element_ends && array_end == o.array_end &&
           state.in_string == o.state.in_string && state.escaped == o.state.escaped &&
           state.depth == o.state.depth;
  }
};

std::string Show(const Found& f) {
  std::string s = "ends";
  for (size_t e : f.element_ends) s += " " + std::to_string(e);
  s += f.array_end == ArrayScan::kNone ? " open" : " closed at " + std::to_string(f.array_end);
  s += f.state.in_string ? " in-string" : "";
  s += f.state.escaped ? " escaped" : "";
  s += " depth " + std::to_string(f.state.depth);
  return s;
}

Found ScanInPieces(std::string_view text, const std::vector<size_t>& cuts, JsonScanPath path) {
  Found found;
  size_t start = 0;
  std::vector<size_t> bounds = cuts;
  bounds.push_back(text.size());
  for (size_t bound : bounds) {
    if (bound < start) continue;
    ArrayScan scan = ScanArrayPiece(text.substr(start, bound - start), found.state, path);
    if (scan.element_end != ArrayScan::kNone) found.element_ends.push_back(start + scan.element_end);
    if (scan.array_end != ArrayScan::kNone) {
      found.array_end = start + scan.array_end;
      return found;
    }
    start = bound;
  }
  return found;
}

TEST(JsonScanTest, FindsElementEndsAndTheArrayEnd) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case kCases[] = {
      {"rows", R"(["a","b"],["c"]])", "ends 15 closed at 15"},
      {"rows to come", R"(["a","b"],["c)", "ends 9 open in-string depth 1"},
      {"rows then end", R"(["a"],["c"]],"x":1)", "ends 11 closed at 11"},
      {"brackets in strings", R"(["[","]]"],["{}"]] )", "ends 17 closed at 17"},
      {"escaped quote", R"(["a\"]"]])", "ends 8 closed at 8"},
      {"escaped backslash before quote", R"(["a\\"],["b"]])", "ends 13 closed at 13"},
      {"three backslashes", R"(["\\\"]"]])", "ends 9 closed at 9"},
      {"objects", R"({"k":[1]},[2]])", "ends 13 closed at 13"},
      {"unfinished string", R"(["abc)", "ends open in-string depth 1"},
      {"ends on a backslash", R"(["ab\)", "ends open in-string escaped depth 1"},
      {"empty array", "]", "ends closed at 0"},
  };
  for (const auto& c : kCases) {
    for (JsonScanPath path : {JsonScanPath::kBytes, JsonScanPath::kWords, JsonScanPath::kFastest}) {
      Found found = ScanInPieces(c.text, {}, path);
      // The whole-text reports only the last element end; keep that for the comparison.
      EXPECT_EQ(Show(found).substr(0, c.want.size()), c.want) << c.name;
    }
  }
}

// Texts long enough to fill several 64-byte blocks, of the bytes that matter and a few that do
// not, cut at random places: every path and every cut gives the same answer as the reference
// scanning the whole text a byte at a time.
TEST(JsonScanTest, EveryPathAndCutAgreesWithTheReference) {
  std::mt19937 random(20261217);
  const std::string alphabet = "\"\\[]{},a  \"\\[]";
  for (int round = 0; round < 3000; ++round) {
    size_t length = random() % 400;
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    // Runs of backslashes across block edges.
    if (round % 3 == 0 && length > 70) text.replace(60, 8, "\\\\\\\\\\\\\\\"");
    std::vector<size_t> every_byte;
    for (size_t i = 0; i < text.size(); ++i) every_byte.push_back(i);
    Found want;
    {
      // The reference, a byte at a time, piece by piece of one byte each.
      want = ScanInPieces(text, every_byte, JsonScanPath::kBytes);
    }
    std::vector<size_t> cuts;
    size_t at = 0;
    while (true) {
      at += 1 + random() % 130;
      if (at >= text.size()) break;
      cuts.push_back(at);
    }
    for (JsonScanPath path : {JsonScanPath::kBytes, JsonScanPath::kWords, JsonScanPath::kFastest}) {
      Found whole = ScanInPieces(text, {}, path);
      Found cut = ScanInPieces(text, cuts, path);
      // A whole scan reports the last element end only; pieces report the last of each.
      ASSERT_EQ(whole.array_end, want.array_end) << text;
      ASSERT_TRUE(whole.state.in_string == want.state.in_string &&
                  whole.state.escaped == want.state.escaped &&
                  whole.state.depth == want.state.depth)
          << text;
      if (!want.element_ends.empty()) {
        ASSERT_FALSE(whole.element_ends.empty()) << text;
        ASSERT_EQ(whole.element_ends.back(), want.element_ends.back()) << text;
      }
      for (size_t end : cut.element_ends) {
        ASSERT_NE(std::find(want.element_ends.begin(), want.element_ends.end(), end),
                  want.element_ends.end())
            << text;
      }
      ASSERT_EQ(cut.array_end, want.array_end) << text;
    }
  }
}

}  // namespace
}  // namespace quillmark
