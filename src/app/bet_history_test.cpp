/*
 * Checks the two halves of the bet history: turning a sheet's rows into history rows, and building
 * the search address that asks for newer bets. The row tests feed whole grids to BetHistoryRows
 * and compare a compact text of the result, so that filtering, date order and the three added
 * cells are checked together. The address tests fix the clock, because the end of the searched
 * span is the current time. In both halves an unreadable date is expected to end the run, but with
 * different exit codes and messages, so each has its own death test.
 */
#include "app/bet_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "testing/testing.h"

namespace quillmark::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::FixedClock;
using testing::StdoutOfExit;
using testing::WithoutLogPrefix;

using google::ValueGrid;
using google::ValueRow;

// ---- bet history rows ----

constexpr std::string_view kGain = "=INDIRECT(\"D\"&ROW())-INDIRECT(\"C\"&ROW())";
// Takes the number after the "@" in column A of the formula's own row: "Win @ 1.85" gives " 1.85",
// which VALUE makes a number. The pattern wants at least one blank after the "@" and a decimal
// point. ROW() keeps the text the same for each row, wherever the row lands after sorting.
constexpr std::string_view kOdds =
    "=VALUE(REGEXEXTRACT(INDIRECT(\"A\"&ROW()), \"@(\\s+[0-9]+\\.[0-9]+)\"))";

TEST(BetHistoryRows, Formulas) {
  // The lengths pin the texts written out here, so a slip in their escaping shows even if the same
  // slip is made in the constants they are compared with.
  EXPECT_EQ(kGain.size(), 40u);
  EXPECT_EQ(kOdds.size(), 65u);
  EXPECT_EQ(kGainFormula, kGain);
  EXPECT_EQ(kOddsFormula, kOdds);
}

// Each history row as [A|B|C|D], once its three added cells are checked.
std::string ShowHistory(const ValueGrid& rows) {
  std::string out;
  for (const ValueRow& row : rows) {
    // The size is tested first, so the cells after it exist when they are read. A bad row leaves a
    // marker in the text instead of stopping, and the comparison then shows which row it was.
    if (row.size() != 7 || row[4] != kGain || row[5] != "" || row[6] != kOdds) {
      out += "[bad added cells]";
      continue;
    }
    out += "[" + row[0] + "|" + row[1] + "|" + row[2] + "|" + row[3] + "]";
  }
  return out;
}

TEST(BetHistoryRows, Cases) {
  struct Case {
    std::string_view name;
    ValueGrid input;
    std::string_view want;
  };
  // Rows are given out of order where order matters. By text "01/01/2021" comes before
  // "12/31/2020", and "10:00:00" before "9:00:00", so these cases fail if dates are compared as
  // strings. The last two cases hold one usable row, which has nothing to be compared with, so the
  // word "Date" in its date cell must do no harm.
  const Case kCases[] = {
      {"empty", {}, ""},
      {"only rows of exactly four cells",
       {{"Win @ 1.85", "03/01/2021 09:00:00", "10", "18.5"},
        {"a", "03/01/2021 08:00:00", "1"},
        {"b", "03/01/2021 07:00:00", "1", "2", "extra"},
        {},
        {"c"}},
       "[Win @ 1.85|03/01/2021 09:00:00|10|18.5]"},
      {"no row of four cells",
       {{"a", "03/01/2021 08:00:00", "1"}, {"b", "b", "c", "d", "e"}}, ""},
      {"sorted by date",
       {{"x", "03/02/2021 10:00:00", "1", "2"},
        {"y", "03/01/2021 21:00:00", "3", "4"},
        {"z", "03/01/2021 09:00:00", "5", "6"}},
       "[z|03/01/2021 09:00:00|5|6][y|03/01/2021 21:00:00|3|4][x|03/02/2021 10:00:00|1|2]"},
      {"one-digit hour by its value",
       {{"x", "03/01/2021 10:00:00", "1", "2"}, {"y", "03/01/2021 9:00:00", "3", "4"}},
       "[y|03/01/2021 9:00:00|3|4][x|03/01/2021 10:00:00|1|2]"},
      {"across a year, not by text",
       {{"x", "01/01/2021 00:00:00", "1", "2"}, {"y", "12/31/2020 23:59:59", "3", "4"}},
       "[y|12/31/2020 23:59:59|3|4][x|01/01/2021 00:00:00|1|2]"},
      {"fraction and several blanks",
       {{"x", "03/01/2021  09:00:00.5", "1", "2"}, {"y", "03/01/2021 09:00:00", "3", "4"}},
       "[y|03/01/2021 09:00:00|3|4][x|03/01/2021  09:00:00.5|1|2]"},
      {"empty C cell kept",
       {{"x", "03/01/2021 10:00:00", "", "2"}, {"", "03/01/2021 09:00:00", "3", "4"}},
       "[|03/01/2021 09:00:00|3|4][x|03/01/2021 10:00:00||2]"},
      {"a single row is not dated", {{"Selection", "Date", "Stake", "Return"}},
       "[Selection|Date|Stake|Return]"},
      {"a single used row among skipped ones is not dated",
       {{"Selection", "Date", "Stake", "Return"}, {"a", "not a date", "1"}},
       "[Selection|Date|Stake|Return]"},
  };
  for (const auto& c : kCases) {
    const ValueGrid before = c.input;
    EXPECT_EQ(ShowHistory(BetHistoryRows(c.input)), c.want) << c.name;
    // Sorting and adding cells must happen on a copy: the caller's grid keeps its order and its
    // short rows.
    EXPECT_EQ(c.input, before) << c.name;
  }
}

TEST(BetHistoryRows, ManyRowsSorted) {
  // More rows than a sort handles by insertion alone.
  ValueGrid input;
  for (int i = 0; i < 100; ++i) {
    // 37 and 100 share no factor, so the values 0 to 99 come once each in a scattered order. For i
    // = 2 the value is 74, which gives the date "03/02/2021 2:14:00"; the hour is left unpadded on
    // purpose of the format, so both hour widths are mixed.
    int minute = (i * 37) % 100;  // a permutation of 0..99
    char date[32];
    std::snprintf(date, sizeof date, "03/%02d/2021 %d:%02d:00", 1 + minute / 60, minute % 24,
                  minute % 60);
    input.push_back({std::to_string(minute), date, "1", "2"});
  }
  ValueGrid rows = BetHistoryRows(input);
  ASSERT_EQ(rows.size(), input.size());
  for (size_t i = 1; i < rows.size(); ++i) {
    // Neighbours are compared by their parsed time, since the text order differs. Asking that the
    // later row is not before the earlier one would also accept equal dates.
    EXPECT_FALSE(Before(*ParseBetDate(rows[i][1]), *ParseBetDate(rows[i - 1][1])))
        << rows[i - 1][1] << " then " << rows[i][1];
  }
}

TEST(BetHistoryRowsDeathTest, UnreadableDateEndsTheRun) {
  struct Case {
    std::string_view name;
    ValueGrid input;
    std::string_view bad;
  };
  // Each grid has at least two rows of four cells, so dates must be read to order them. The
  // expected text is the offending cell itself, wherever its row stands.
  const Case kCases[] = {
      {"heading row with a bet",
       {{"Selection", "Date", "Stake", "Return"}, {"x", "03/01/2021 09:00:00", "1", "2"}},
       "Date"},
      {"day first",
       {{"x", "03/01/2021 09:00:00", "1", "2"}, {"y", "15/03/2021 18:45:00", "1", "2"}},
       "15/03/2021 18:45:00"},
      {"bad date among three",
       {{"x", "03/01/2021 09:00:00", "1", "2"},
        {"y", "03/01/2021 09:00:00 UTC", "1", "2"},
        {"z", "03/02/2021 09:00:00", "1", "2"}},
       "03/01/2021 09:00:00 UTC"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StdoutOfExit([&] { BetHistoryRows(c.input); }, 2,
                           "^panic: invalid date format2?\n\n", i),
              std::string(c.bad) + "\n");
  }
}

TEST(BetHistoryAddress, Cases) {
  // 2021-01-05T07:04:09Z, which is 08:04:09 at +01:00 and 02:04:09 at -05:00.
  constexpr int64_t kNowUnix = 1609830249;
  struct Case {
    std::string_view name, last;
    int32_t offset;
    std::string_view want_query;
  };
  // The start is the last bet's time plus one hour, written day first: 12/31/2020 23:30:00 becomes
  // 01/01/2021 00:30:00. In the query a slash is %2F, a colon %3A and a blank "+".
  constexpr Case kCases[] = {
      {"worked example", "12/31/2020 23:30:00", 3600,
       "?BetStatus=0&SearchScope=3&datefrom=01%2F01%2F2021+00%3A30%3A00"
       "&dateto=05%2F01%2F2021+08%3A04%3A09"},
      {"month first read, day first written", "03/04/2021 09:05:00", 3600,
       "?BetStatus=0&SearchScope=3&datefrom=04%2F03%2F2021+10%3A05%3A00"
       "&dateto=05%2F01%2F2021+08%3A04%3A09"},
      {"one-digit hour", "03/04/2021 9:05:00", 0,
       "?BetStatus=0&SearchScope=3&datefrom=04%2F03%2F2021+10%3A05%3A00"
       "&dateto=05%2F01%2F2021+07%3A04%3A09"},
      {"fraction dropped", "03/04/2021 09:05:00.75", 0,
       "?BetStatus=0&SearchScope=3&datefrom=04%2F03%2F2021+10%3A05%3A00"
       "&dateto=05%2F01%2F2021+07%3A04%3A09"},
      {"start never shifted by the zone", "06/01/2021 12:00:00", -18000,
       "?BetStatus=0&SearchScope=3&datefrom=01%2F06%2F2021+13%3A00%3A00"
       "&dateto=05%2F01%2F2021+02%3A04%3A09"},
      {"leap day", "02/28/2020 23:30:00", 3600,
       "?BetStatus=0&SearchScope=3&datefrom=29%2F02%2F2020+00%3A30%3A00"
       "&dateto=05%2F01%2F2021+08%3A04%3A09"},
  };
  for (const auto& c : kCases) {
    // The offset belongs to the clock's time, so it moves dateto and leaves datefrom alone: the
    // same instant reads 08:04:09 at 3600 and 02:04:09 at -18000.
    FixedClock clock(Time{kNowUnix, 0, c.offset});
    std::string url = BetHistoryAddress(c.last, clock);
    EXPECT_THAT(url, StartsWith("https://")) << c.name;
    EXPECT_THAT(url, HasSubstr("/members/Services/History/SportsHistory/HistorySearch/?"))
        << c.name;
    EXPECT_THAT(url, ::testing::EndsWith(c.want_query)) << c.name;
  }
}

TEST(BetHistoryAddressDeathTest, BadDateIsAFatalStop) {
  // A one-digit month is refused although a one-digit hour is accepted, and 02/30 shows that the
  // day is checked against its month.
  constexpr std::string_view kBad[] = {"3/04/2021 09:05:00", "15/03/2021 18:45:00",
                                       "03/04/2021 09:05:00 UTC", "02/30/2021 09:05:00", ""};
  const FixedClock clock(Time{1609830249, 0, 0});
  for (size_t i = 0; i < std::size(kBad); ++i) {
    const std::string_view text = kBad[i];
    SCOPED_TRACE(text);
    EXPECT_EQ(WithoutLogPrefix(StdoutOfExit([&] { BetHistoryAddress(text, clock); }, 1, "^$", i)),
              "Invalid date format: " + std::string(text) + "\n");
  }
}

}  // namespace
}  // namespace quillmark::app
