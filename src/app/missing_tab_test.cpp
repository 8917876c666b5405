/*
 * Runs tables of cases through the functions that take a range apart and word the note on a
 * missing tab. It also covers the helpers from google/sheet_titles.h that build the request for
 * the titles and read its answer. The functions get plain strings, so no request is sent.
 */
#include "app/missing_tab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "google/sheet_titles.h"

namespace quillmark::app {
namespace {

TEST(TabOfRange, Cases) {
  struct Case {
    std::string range, want;
  };
  // "a!b!C1" shows why the split is at the last "!": a tab's name may hold one itself.
  const Case kCases[] = {
      {"Expenses!A:D", "Expenses"},
      {"'My tab'!A:C", "My tab"},
      {"'It''s'!A1", "It's"},
      {"Expenses", "Expenses"},
      {"'My tab'", "My tab"},
      {"a!b!C1", "a!b"},
      {"!A1", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(TabOfRange(c.range), c.want) << c.range;
}

TEST(MissingTabNote, Cases) {
  struct Case {
    std::string name, tab;
    std::vector<std::string> tabs;
    std::string want;
  };
  // Repeats the ending of the note word for word, so a change of wording in missing_tab.cpp has to
  // be made here too.
  const std::string kQuotes =
      " (a name with blanks or symbols goes in single quotes, as in 'My tab'!A:C)";
  const Case kCases[] = {
      {"one tab", "Expenses", {"Sheet1"},
       "; the spreadsheet has no tab \"Expenses\", its tabs are \"Sheet1\"" + kQuotes},
      {"several", "Nope", {"Sheet1", "My tab", "Über"},
       "; the spreadsheet has no tab \"Nope\", its tabs are \"Sheet1\", \"My tab\" and \"Über\"" +
           kQuotes},
      {"letter case differs", "sheet1", {"Sheet1"},
       "; the spreadsheet has no tab \"sheet1\", its tabs are \"Sheet1\"" + kQuotes},
      {"the tab is there: the cells are wrong", "Sheet1", {"Sheet1", "Other"}, ""},
      {"a name's control characters are escaped", "x", {"a\x1b[2J"},
       "; the spreadsheet has no tab \"x\", its tabs are \"a\\x1b[2J\"" + kQuotes},
  };
  for (const auto& c : kCases) EXPECT_EQ(MissingTabNote(c.tab, c.tabs), c.want) << c.name;
}

TEST(SheetTitlesOf, Cases) {
  struct Case {
    std::string answer, want;
  };
  // An answer without "sheets" gives an empty list, while a tab without a title is an error.
  const Case kCases[] = {
      {R"({"sheets":[{"properties":{"title":"Sheet1"}},{"properties":{"title":"My tab"}}]})",
       "[Sheet1][My tab]"},
      {R"({})", ""},
      {R"({"sheets":[{"properties":{}}]})", "error: a tab in the answer has no name"},
      {"not json", "error: the answer with the tabs' names is not JSON"},
  };
  for (const auto& c : kCases) {
    auto titles = google::SheetTitlesOf(c.answer);
    std::string shown;
    if (!titles) {
      shown = "error: " + titles.error().message;
    } else {
      // The brackets keep the titles apart, so that two titles cannot be mistaken for one.
      for (const auto& title : *titles) shown += "[" + title + "]";
    }
    EXPECT_EQ(shown, c.want) << c.answer;
  }
  // The root's final slash is not doubled, and the blank in the id is percent-encoded.
  EXPECT_EQ(google::SheetTitlesUrl("https://sheets.googleapis.com/", "a b"),
            "https://sheets.googleapis.com/v4/spreadsheets/a%20b?fields=sheets.properties.title"
            "&alt=json&prettyPrint=false");
}

}  // namespace
}  // namespace quillmark::app
