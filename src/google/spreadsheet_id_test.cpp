/*
 * One table checks SpreadsheetIdFrom: addresses from which an ID is taken, and input that must
 * come back exactly as given. There is no error result, so a rejected address shows only by being
 * returned whole.
 */
#include "google/spreadsheet_id.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quillmark::google {
namespace {

TEST(SpreadsheetIdFrom, Cases) {
  struct Case {
    std::string_view name, given, want;
  };
  // The addresses below spell this ID out again, because a string_view can't be joined to
  // literals; a change here has to be made in them too.
  constexpr std::string_view kId = "1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj";
  // With "u/1/d/ID/edit" left after the host, the segments "u" and "1" are skipped, "d" is
  // required and the next one is the ID. "u/x/d/abc" stops at "x", which is no number.
  // "d/e/2PACX-abc/pubhtml" is refused because "e" is followed by more, and "d/" because its ID is
  // empty.
  const Case kCases[] = {
      {"an ID stays", kId, kId},
      {"the address the browser shows",
       "https://docs.google.com/spreadsheets/d/1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj/"
       "edit#gid=0",
       kId},
      {"without /edit",
       "https://docs.google.com/spreadsheets/d/1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj", kId},
      {"with a slash only",
       "https://docs.google.com/spreadsheets/d/1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj/", kId},
      {"a shared link's query",
       "https://docs.google.com/spreadsheets/d/1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj/"
       "edit?usp=sharing",
       kId},
      {"a query right after the ID",
       "https://docs.google.com/spreadsheets/d/1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj?"
       "gid=5",
       kId},
      {"a fragment right after the ID",
       "https://docs.google.com/spreadsheets/d/1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj#"
       "gid=5",
       kId},
      {"an account part",
       "https://docs.google.com/spreadsheets/u/1/d/1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj/"
       "edit",
       kId},
      {"no scheme",
       "docs.google.com/spreadsheets/d/1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj/edit", kId},
      {"plain http", "http://docs.google.com/spreadsheets/d/abc/edit", "abc"},
      {"no ID in it is used as given", "https://docs.google.com/spreadsheets/d/",
       "https://docs.google.com/spreadsheets/d/"},
      {"another kind of document is used as given", "https://docs.google.com/document/d/abc/edit",
       "https://docs.google.com/document/d/abc/edit"},
      {"another host is used as given", "https://example.com/spreadsheets/d/abc",
       "https://example.com/spreadsheets/d/abc"},
      {"a published copy's address is used as given",
       "https://docs.google.com/spreadsheets/d/e/2PACX-abc/pubhtml",
       "https://docs.google.com/spreadsheets/d/e/2PACX-abc/pubhtml"},
      {"an account part that is no number", "https://docs.google.com/spreadsheets/u/x/d/abc",
       "https://docs.google.com/spreadsheets/u/x/d/abc"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(SpreadsheetIdFrom(c.given), c.want) << c.name;
}

}  // namespace
}  // namespace quillmark::google
