/*
 * Compares output byte for byte, in three ways. Formatting is tested directly with fixed times,
 * the console functions through captured standard output, and the functions that end the process
 * through StdoutOfExit, which is given the expected status and a pattern for the error text.
 */
#include "platform/log.h"

#include "testing/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quillmark::log {
namespace {

using testing::CapturedStdout;
using testing::StdoutOfExit;
using testing::WithoutLogPrefix;

// Takes the calendar's year and month and applies the offsets that FormatPrefix undoes: 2024 and 3
// become 124 and 2. The weekday and the other fields stay zero, as the prefix does not use them.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatLine, Cases) {
  // Single-digit month, day and time fields make missing zero padding show.
  const std::tm kMorning = LocalTime(2024, 3, 9, 7, 5, 1);
  struct Case {
    std::tm time;
    std::string_view text, want;
  };
  // Only the last character decides whether a line end is added: "two\n\n" keeps both of its own,
  // "a\nb" gains one, and a blank at the end is kept.
  const Case kCases[] = {
      {kMorning, "hello", "2024/03/09 07:05:01 hello\n"},
      {kMorning, "hello\n", "2024/03/09 07:05:01 hello\n"},
      {kMorning, "Command finished with error: <nil> \n",
       "2024/03/09 07:05:01 Command finished with error: <nil> \n"},
      {kMorning, "", "2024/03/09 07:05:01 \n"},
      {kMorning, "\n", "2024/03/09 07:05:01 \n"},
      {kMorning, "two\n\n", "2024/03/09 07:05:01 two\n\n"},
      {kMorning, "a\nb", "2024/03/09 07:05:01 a\nb\n"},
      {kMorning, "ends in a blank ", "2024/03/09 07:05:01 ends in a blank \n"},
      {LocalTime(1999, 12, 31, 23, 59, 59), "x", "1999/12/31 23:59:59 x\n"},
      {LocalTime(2024, 1, 1, 0, 0, 0), "x", "2024/01/01 00:00:00 x\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatLine(c.time, c.text), c.want) << c.text;
}

TEST(Println, JoinsWithSingleBlanks) {
  // `parts` does not own its strings. The arrays behind the lists live as long as kCases because
  // they are initialized in place; a copied Case would not keep them alive.
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string_view want;
  };
  // Parts are joined as they stand: one ending in a blank yields two blanks, and "line\n" still
  // gets its own line end. No parts and one empty part both give a bare line end.
  const Case kCases[] = {
      {{"a", "b"}, "a b\n"},
      {{"Writing values to spreadsheet: ", "raw-api!A:G"},
       "Writing values to spreadsheet:  raw-api!A:G\n"},
      {{"Values cleared for spread sheet (ID): ", ""}, "Values cleared for spread sheet (ID):  \n"},
      {{"x"}, "x\n"},
      {{"line\n"}, "line\n\n"},
      {{""}, "\n"},
      {{}, "\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CapturedStdout([&] { Println(c.parts); }), c.want) << c.want;
  }
}

TEST(Print, AddsNothing) {
  constexpr std::string_view kCases[] = {"Clear data in: data-clean", "a\n", ""};
  for (std::string_view text : kCases) {
    EXPECT_EQ(CapturedStdout([&] { Print(text); }), text);
  }
}

// The current time cannot be predicted, so the prefix is removed here; its exact form is checked
// by the FormatLine cases.
TEST(Line, StampsWithTheLocalTime) {
  EXPECT_EQ(WithoutLogPrefix(CapturedStdout([] { Line("hello"); })), "hello\n");
  EXPECT_EQ(WithoutLogPrefix(CapturedStdout([] { Line("hello\n"); })), "hello\n");
}

// The pattern "^$" demands an empty standard error: a fatal stop reports on standard output only.
TEST(LogDeathTest, FatalStop) {
  EXPECT_EQ(WithoutLogPrefix(StdoutOfExit([] { Fatal("Unable to read authorization code: EOF"); },
                                          1, "^$")),
            "Unable to read authorization code: EOF\n");
}

// The final dot in the pattern requires some report after the empty line without fixing its
// wording.
TEST(LogDeathTest, AbortWritesLogLineAndReport) {
  EXPECT_EQ(
      WithoutLogPrefix(StdoutOfExit(
          [] { Abort("fail to read values from spreadsheet: raw-api!B:B, boom", "somewhere"); }, 2,
          "^panic: fail to read values from spreadsheet: raw-api!B:B, boom\n\n.")),
      "fail to read values from spreadsheet: raw-api!B:B, boom\n");
}

// Compared without stripping a prefix, so even a bare log prefix on standard output would fail.
TEST(LogDeathTest, PanicWritesNoLogLine) {
  EXPECT_EQ(StdoutOfExit([] { Panic("invalid date format", "somewhere"); }, 2,
                         "^panic: invalid date format\n\n."),
            "");
}

}  // namespace
}  // namespace quillmark::log
