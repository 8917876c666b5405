/*
 * Checks SpreadsheetJson on a workbook of two tabs, comparing the exact JSON text and therefore
 * member order as well. The expected strings are assembled from shared pieces, and a table of
 * cases runs from no mask through dotted, parenthesized and star masks to one that cannot be
 * parsed.
 */
#include "fake_google/spreadsheet_get.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace fake_google {
namespace {

TEST(SpreadsheetGet, AnswersTheFieldsAsked) {
  Spreadsheet sheet{"book", {}};
  sheet.AddTab("Sheet1");
  Tab& second = sheet.AddTab("raw-api");
  // Differs from the 1000 rows of the first tab, so a mix-up of the tabs' grids would show.
  second.row_count = 1500;
  // AddTab derives this id from the name, so it is read back instead of being spelled out.
  const std::string id = std::to_string(second.sheet_id);
  const std::string first_properties =
      R"({"sheetId":0,"title":"Sheet1","index":0,"sheetType":"GRID",)"
      R"("gridProperties":{"rowCount":1000,"columnCount":26}})";
  const std::string second_properties =
      R"({"sheetId":)" + id + R"(,"title":"raw-api","index":1,"sheetType":"GRID",)"
      R"("gridProperties":{"rowCount":1500,"columnCount":26}})";
  const std::string sheets = R"([{"properties":)" + first_properties +
                             R"(},{"properties":)" + second_properties + "}]";
  struct Case {
    std::string name;
    std::optional<std::string> fields;
    std::string want;
  };
  const Case cases[] = {
      {"everything", std::nullopt,
       R"({"spreadsheetId":"book","sheets":)" + sheets +
           R"(,"spreadsheetUrl":"https://docs.google.com/spreadsheets/d/book/edit"})"},
      {"sheets.properties", "sheets.properties", R"({"sheets":)" + sheets + "}"},
      {"titles only", "sheets.properties.title",
       R"({"sheets":[{"properties":{"title":"Sheet1"}},{"properties":{"title":"raw-api"}}]})"},
      {"parenthesized", "spreadsheetId,sheets(properties(sheetId,gridProperties.rowCount))",
       R"({"spreadsheetId":"book","sheets":[{"properties":{"sheetId":0,"gridProperties":)"
       R"({"rowCount":1000}}},{"properties":{"sheetId":)" +
           id + R"(,"gridProperties":{"rowCount":1500}}}]})"},
      {"star", "*", R"({"spreadsheetId":"book","sheets":)" + sheets +
                        R"(,"spreadsheetUrl":"https://docs.google.com/spreadsheets/d/book/edit"})"},
      {"unreadable mask", "sheets(properties", "Invalid field selection sheets(properties"},
  };
  for (const Case& c : cases) {
    auto json = SpreadsheetJson(sheet, c.fields);
    // A failed call is compared by its message, so `want` holds either JSON or error text.
    EXPECT_EQ(json ? *json : json.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace fake_google
