/*
 * Checks how instants are parsed, shifted, shown and compared. Most tests walk a table of cases
 * and compare text, so a mismatch prints a readable time. ShowTime and Show build that text
 * through FormatRfc3339, so a fault in the formatter can surface in the parser tests too. The
 * address-date test runs a chain: parse a bet date, add seconds, set an offset, then format. The
 * zone test changes the TZ variable, which the whole process shares, and puts it back at the end.
 */
#include "platform/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace quillmark {
namespace {

// Unix seconds of a few instants used below.
constexpr int64_t k2021Jan01 = 1609459200;        // 2021-01-01T00:00:00Z
// Lies 1800 seconds before k2021Jan01, so adding one hour crosses a day, a month and a year at
// once.
constexpr int64_t k2020Dec31At2330 = 1609457400;  // 2020-12-31T23:30:00Z

// Puts the raw fields beside the formatted text, so comparing two of these strings compares all
// three fields. The nanoseconds are not padded: 7 nanoseconds show as ".7" after the seconds,
// which is a count and not a decimal fraction.
std::string ShowTime(const Time& t) {
  return FormatRfc3339(t) + " (" + std::to_string(t.unix_seconds) + "." + std::to_string(t.nanos) +
         " " + std::to_string(t.utc_offset_seconds) + ")";
}

// Turns success and failure into one string, so a single EXPECT_EQ covers both. The text of the
// error is lost here, so these tests pin that parsing fails, not why.
std::string Show(const Result<Time>& r) { return r ? ShowTime(*r) : "error"; }

TEST(Time, ZeroAndOrder) {
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_TRUE((Time{kZeroInstantUnixSeconds, 0, 3600}.IsZero()));
  // One nanosecond past the zero instant already counts as a set time.
  EXPECT_FALSE((Time{kZeroInstantUnixSeconds, 1, 0}.IsZero()));
  // The Unix epoch is an ordinary instant, so a zero count of seconds must not be taken for "never
  // set".
  EXPECT_FALSE((Time{0, 0, 0}.IsZero()));

  struct Case {
    Time a, b;
    bool before;
  };
  // Each Time lists seconds, nanoseconds, offset. Equal instants give false, since the order is
  // strict, and nanoseconds decide when the seconds are equal.
  const Case kCases[] = {
      {{10, 0, 0}, {11, 0, 0}, true},
      {{11, 0, 0}, {10, 0, 0}, false},
      {{10, 0, 0}, {10, 0, 0}, false},
      {{10, 5, 0}, {10, 6, 0}, true},
      {{10, 0, 3600}, {10, 0, -3600}, false},  // same instant shown in two zones
      {Time{}, {0, 0, 0}, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Before(c.a, c.b), c.before) << ShowTime(c.a) << " vs " << ShowTime(c.b);
  }
  // 1609457400 + 3600 is 1609461000, which is k2021Jan01 + 1800. The 7 nanoseconds and the offset
  // must come through unchanged.
  EXPECT_EQ(ShowTime(AddSeconds(Time{k2020Dec31At2330, 7, 3600}, 3600)),
            ShowTime(Time{k2021Jan01 + 1800, 7, 3600}));
}

TEST(FormatRfc3339, Cases) {
  struct Case {
    Time t;
    std::string_view want;
  };
  // The offset is added to the instant before the date is worked out: midnight UTC at -19800
  // seconds is 18:30 on the day before, so even the year changes. Instants before 1970 need
  // division that rounds down: second -1 belongs to 1969-12-31, while rounding toward zero would
  // put it on day 0. An offset of 20700 seconds is 5 hours 45 minutes, which covers offsets that
  // are not whole or half hours.
  const Case kCases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{k2021Jan01, 0, 0}, "2021-01-01T00:00:00Z"},
      {{k2021Jan01, 500000000, 0}, "2021-01-01T00:00:00.5Z"},
      {{k2021Jan01, 123456789, 0}, "2021-01-01T00:00:00.123456789Z"},
      {{k2021Jan01, 120000000, 0}, "2021-01-01T00:00:00.12Z"},
      {{k2021Jan01, 1, 0}, "2021-01-01T00:00:00.000000001Z"},
      {{k2021Jan01, 0, 3600}, "2021-01-01T01:00:00+01:00"},
      {{k2021Jan01, 0, -(5 * 3600 + 1800)}, "2020-12-31T18:30:00-05:30"},
      {{k2021Jan01 - 1, 999000000, 0}, "2020-12-31T23:59:59.999Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{k2021Jan01, 0, 20700}, "2021-01-01T05:45:00+05:45"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatRfc3339(c.t), c.want) << c.t.unix_seconds;
}

TEST(ParseRfc3339, Accepts) {
  struct Case {
    std::string_view input;
    Time want;
  };
  // The written offset is subtracted to reach the instant: 01:00:00+01:00 is 3600 seconds past
  // midnight less 3600, that is k2021Jan01. "+00:00" and "Z" give the same Time.
  const Case kCases[] = {
      {"0001-01-01T00:00:00Z", Time{}},
      {"2021-01-01T00:00:00Z", {k2021Jan01, 0, 0}},
      {"2021-01-01T00:00:00.5Z", {k2021Jan01, 500000000, 0}},
      {"2021-01-01T00:00:00.123456789Z", {k2021Jan01, 123456789, 0}},
      {"2021-01-01T00:00:00.1234567891Z", {k2021Jan01, 123456789, 0}},
      {"2021-01-01T01:00:00+01:00", {k2021Jan01, 0, 3600}},
      {"2020-12-31T18:30:00-05:30", {k2021Jan01, 0, -19800}},
      {"2021-01-01T00:00:00+00:00", {k2021Jan01, 0, 0}},
      {"2020-02-29T12:00:00Z", {1582977600, 0, 0}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Show(ParseRfc3339(c.input)), ShowTime(c.want)) << c.input;
  }
}

TEST(ParseRfc3339, RoundTrips) {
  // A text survives the round trip only in the form the formatter writes: no trailing zeros in the
  // fraction, and "Z" for offset zero. "+00:00" would come back as "Z", so it has no place in this
  // table.
  constexpr std::string_view kTexts[] = {
      "0001-01-01T00:00:00Z",
      "2024-03-09T07:05:01.25+01:00",
      "2024-03-09T07:05:01.000001-05:30",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (auto text : kTexts) {
    auto t = ParseRfc3339(text);
    // Stops the test before the result is dereferenced; an EXPECT would carry on into a failed
    // Result.
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatRfc3339(*t), text);
  }
}

TEST(ParseRfc3339, Rejects) {
  constexpr std::string_view kTexts[] = {
      "",
      "2021-01-01",
      "2021-01-01T00:00:00",        // no zone
      "2021-01-01 00:00:00Z",       // blank for T
      "2021-01-01t00:00:00z",       // lower case
      "2021-01-01T0:00:00Z",        // one-digit hour
      "21-01-01T00:00:00Z",         // short year
      "2021-13-01T00:00:00Z",       // month
      "2021-00-01T00:00:00Z",       // month
      "2021-02-29T00:00:00Z",       // no such day
      "2021-04-31T00:00:00Z",       // no such day
      "2021-01-01T24:00:00Z",       // hour
      "2021-01-01T00:60:00Z",       // minute
      "2021-01-01T00:00:60Z",       // leap second
      "2021-01-01T00:00:00.Z",      // point without digits
      "2021-01-01T00:00:00,5Z",     // comma
      "2021-01-01T00:00:00+0100",   // offset without colon
      "2021-01-01T00:00:00+01",     // short offset
      "2021-01-01T00:00:00+24:00",  // offset hour
      "2021-01-01T00:00:00+01:60",  // offset minute
      "2021-01-01T00:00:00Z ",      // trailing blank
      "2021-01-01T00:00:00ZZ",      // trailing text
      " 2021-01-01T00:00:00Z",      // leading blank
      "+021-01-01T00:00:00Z",       // sign in year
  };
  // Going through Show means that a text accepted by mistake is reported with the time it was read
  // as.
  for (auto text : kTexts) EXPECT_EQ(Show(ParseRfc3339(text)), "error") << text;
}

TEST(ParseBetDate, Cases) {
  struct Case {
    std::string_view input, want;  // want: RFC 3339 of the result, or "error"
  };
  // The month comes first, so 03/04/2021 is 4 March and 15/03/2021 fails for having month 15. The
  // year 2000 divides by 400 and has a 29 February; 1900 divides by 100 but not by 400 and has
  // none. The fraction .1234567899 must be cut after nine digits, since rounding would give
  // .12345679. Several blanks may separate date and time, but a tab may not.
  constexpr Case kCases[] = {
      {"12/31/2020 23:30:00", "2020-12-31T23:30:00Z"},
      {"03/04/2021 09:05:00", "2021-03-04T09:05:00Z"},
      {"03/04/2021 9:05:00", "2021-03-04T09:05:00Z"},
      {"03/04/2021   9:05:00", "2021-03-04T09:05:00Z"},
      {"03/15/2021 18:45:00", "2021-03-15T18:45:00Z"},
      {"03/04/2021 0:00:00", "2021-03-04T00:00:00Z"},
      {"02/29/2020 12:00:00", "2020-02-29T12:00:00Z"},
      {"02/29/2000 12:00:00", "2000-02-29T12:00:00Z"},
      {"01/01/0001 0:00:00", "0001-01-01T00:00:00Z"},
      {"03/04/2021 9:05:00.25", "2021-03-04T09:05:00.25Z"},
      {"03/04/2021 9:05:00.1234567899", "2021-03-04T09:05:00.123456789Z"},
      {"3/04/2021 9:05:00", "error"},
      {"03/4/2021 9:05:00", "error"},
      {"03/04/21 9:05:00", "error"},
      {"15/03/2021 18:45:00", "error"},
      {"00/10/2021 18:45:00", "error"},
      {"03/00/2021 18:45:00", "error"},
      {"03/32/2021 18:45:00", "error"},
      {"02/30/2021 12:00:00", "error"},
      {"02/29/2021 12:00:00", "error"},
      {"02/29/1900 12:00:00", "error"},
      {"04/31/2021 12:00:00", "error"},
      {"03/04/2021 24:00:00", "error"},
      {"03/04/2021 009:05:00", "error"},
      {"03/04/2021 09:5:00", "error"},
      {"03/04/2021 09:60:00", "error"},
      {"03/04/2021 09:05:60", "error"},
      {"03/04/2021 09:05", "error"},
      {"03/04/2021 09:05:00 UTC", "error"},
      {"03/04/2021 09:05:00Z", "error"},
      {"03/04/2021 09:05:00 ", "error"},
      {"03/04/2021 09:05:00.", "error"},
      {"03/04/2021 09:05:00.x", "error"},
      {"03/04/2021 09:05:00,5", "error"},
      {"03/04/202109:05:00", "error"},
      {"03/04/2021\t09:05:00", "error"},
      {"03-04-2021 09:05:00", "error"},
      {" 03/04/2021 09:05:00", "error"},
      {"2021-03-04T09:05:00Z", "error"},
      {"", "error"},
  };
  for (const auto& c : kCases) {
    auto t = ParseBetDate(c.input);
    EXPECT_EQ(t ? FormatRfc3339(*t) : "error", c.want) << c.input;
    // Only an accepted text has an offset to look at.
    if (t) {
      EXPECT_EQ(t->utc_offset_seconds, 0) << c.input;
    }
  }
}

TEST(FormatAddressDate, Cases) {
  struct Case {
    std::string_view bet_date;
    int64_t add_seconds;
    int32_t offset;
    std::string_view want;
  };
  // Input is month first and output day first: 03/04/2021 plus an hour is written 04/03/2021. In
  // the first row 23:30:00 plus 3600 seconds gives 00:30:00 on 1 January 2021. With offset -9
  // hours, 08:04:09 on 5 January is shown as 23:04:09 on 4 January.
  constexpr Case kCases[] = {
      {"12/31/2020 23:30:00", 3600, 0, "01/01/2021 00:30:00"},
      {"03/04/2021 09:05:00", 3600, 0, "04/03/2021 10:05:00"},
      {"03/04/2021 9:05:00.75", 3600, 0, "04/03/2021 10:05:00"},
      {"06/01/2021 12:00:00", 3600, 0, "01/06/2021 13:00:00"},
      {"02/28/2020 23:59:59", 1, 0, "29/02/2020 00:00:00"},
      {"01/05/2021 08:04:09", 0, 0, "05/01/2021 08:04:09"},
      {"01/05/2021 08:04:09", 0, -9 * 3600, "04/01/2021 23:04:09"},
      {"01/01/0001 0:00:00", 0, 0, "01/01/0001 00:00:00"},
  };
  for (const auto& c : kCases) {
    auto t = ParseBetDate(c.bet_date);
    ASSERT_TRUE(t) << c.bet_date;
    Time shown = AddSeconds(*t, c.add_seconds);
    // Changes only how the instant is shown; unix_seconds stays as AddSeconds left it.
    shown.utc_offset_seconds = c.offset;
    EXPECT_EQ(FormatAddressDate(shown), c.want) << c.bet_date << " + " << c.add_seconds;
  }
}

TEST(InLocalZone, UsesTheMachineZone) {
  const char* old = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the pointer getenv returned. Afterwards
  // `old` is used only to tell an unset variable from one set to an empty string.
  const std::string saved = old ? old : "";
  // Zones as POSIX rules, so the test needs no time zone database.
  struct Case {
    const char* zone;
    int64_t unix_seconds;
    int32_t offset;
  };
  // POSIX rules count hours west of Greenwich as positive, so "CET-1" lies east and gives +3600,
  // while "EST5" gives -18000. The M parts start summer time on the last Sunday of March and end
  // it on the last Sunday of October. Day 180 after 1 January 2021 is 30 June, well inside that
  // span.
  constexpr Case kCases[] = {
      {"UTC0", k2021Jan01, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", k2021Jan01, 3600},                // winter
      {"CET-1CEST,M3.5.0,M10.5.0/3", k2021Jan01 + 180 * 86400, 7200},  // summer
      {"IST-5:30", k2021Jan01, 19800},
      {"EST5", k2021Jan01, -18000},
  };
  for (const auto& c : kCases) {
    setenv("TZ", c.zone, 1);
    // Makes the C library read TZ again; without it a conversion may go on using the zone of the
    // previous case.
    tzset();
    const Time t = InLocalZone(c.unix_seconds, 42);
    EXPECT_EQ(t.unix_seconds, c.unix_seconds) << c.zone;
    EXPECT_EQ(t.nanos, 42) << c.zone;
    EXPECT_EQ(t.utc_offset_seconds, c.offset) << c.zone;
  }
  // Restores the variable exactly, removing it if it was unset, so that tests run later in this
  // process see the zone they started with.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SystemClock, ShowsTheLocalZone) {
  const Time now = SystemClock().Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
  // Looks the offset up for the instant already read, not for a second reading of the clock, so a
  // change to or from summer time between the two calls cannot fail the test.
  EXPECT_EQ(now.utc_offset_seconds, InLocalZone(now.unix_seconds, 0).utc_offset_seconds);
}

}  // namespace
}  // namespace quillmark
