/*
 * Compares the warnings and refusals for a command line with their full texts, through tables of
 * cases. The expected warnings are put together from the same few sentences, in the order the
 * function joins them: the mode first, then the leftover arguments. An empty expected text stands
 * for a command line or an option that is accepted.
 */
#include "app/mode_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmark::app {
namespace {

// Written out rather than built from kModes, so that a mode added, removed or moved there fails
// these cases until the text is changed here as well.
constexpr char kModeList[] = "the modes are upload, download, bet365, status and signout";

TEST(CommandLineWarning, Cases) {
  struct Case {
    std::string name, mode;
    std::vector<std::string> rest;
    std::string want;
  };
  const std::string kNothing = std::string(", so nothing was done; ") + kModeList;
  const std::string kIgnored = "the arguments after the flags are ignored (flags go first): ";
  // "words instead of flags" earns both remarks, joined by "; ". "upload" among the arguments is
  // not taken for the mode, since the mode is passed separately and is empty there.
  const Case kCases[] = {
      {"no mode, nothing else: a sign-in only", "", {}, ""},
      {"each known mode", "upload", {}, ""},
      {"download", "download", {}, ""},
      {"bet365", "bet365", {}, ""},
      {"status", "status", {}, ""},
      {"signout", "signout", {}, ""},
      {"a typo", "uplaod", {}, "unknown mode \"uplaod\"" + kNothing},
      {"letter case counts", "Upload", {}, "unknown mode \"Upload\"" + kNothing},
      {"a trailing blank counts", "upload ", {}, "unknown mode \"upload \"" + kNothing},
      {"a control character is escaped", "up\x1b[2J", {},
       "unknown mode \"up\\x1b[2J\"" + kNothing},
      {"words instead of flags", "", {"upload", "sandbox", "Sheet1", "x.csv"},
       "no -mode was given" + kNothing + "; " + kIgnored +
           "\"upload\" \"sandbox\" \"Sheet1\" \"x.csv\""},
      {"a known mode with a word after it", "download", {"extra"}, kIgnored + "\"extra\""},
      {"an empty argument shows", "upload", {""}, kIgnored + "\"\""},
      {"unknown mode and words", "-sheetID", {"abc"},
       "unknown mode \"-sheetID\"" + kNothing + "; " + kIgnored + "\"abc\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(CommandLineWarning(c.mode, c.rest), c.want) << c.name;
}

TEST(CheckValueInputOption, Cases) {
  struct Case {
    std::string option, want;
  };
  // Letter case and a trailing blank both count, and an empty option is refused rather than
  // replaced by a default.
  const Case kCases[] = {
      {"RAW", ""},
      {"USER_ENTERED", ""},
      {"raw", "valueInputOption must be RAW or USER_ENTERED, not \"raw\""},
      {"", "valueInputOption must be RAW or USER_ENTERED, not \"\""},
      {"RAW ", "valueInputOption must be RAW or USER_ENTERED, not \"RAW \""},
      {"INPUT_VALUE_OPTION_UNSPECIFIED",
       "valueInputOption must be RAW or USER_ENTERED, not \"INPUT_VALUE_OPTION_UNSPECIFIED\""},
  };
  for (const auto& c : kCases) {
    auto checked = CheckValueInputOption(c.option);
    EXPECT_EQ(checked ? "" : checked.error().message, c.want) << c.option;
  }
}

}  // namespace
}  // namespace quillmark::app
