/*
 * Adds the name of the missing tab to the service's refusal of a range. ExplainRangeError leads:
 * it lets other errors through untouched, takes the tab from the range, and only then spends a
 * request on the spreadsheet's titles. MissingTabNote compares the two and words the addition, or
 * gives nothing when the tab exists.
 */
#include "app/missing_tab.h"

#include <algorithm>

#include "google/a1_range.h"
#include "google/sheet_titles.h"
#include "platform/shown_text.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

constexpr std::string_view kUnparsable = "Error 400: Unable to parse range";
constexpr std::string_view kNoSuchTab = "; the spreadsheet has no tab \"";
constexpr std::string_view kItsTabs = "\", its tabs are ";
constexpr std::string_view kQuoteNames =
    " (a name with blanks or symbols goes in single quotes, as in 'My tab'!A:C)";

}  // namespace

std::string TabOfRange(std::string_view range) {
  size_t bang = range.rfind('!');
  std::string_view name = bang == std::string_view::npos ? range : range.substr(0, bang);
  // The "!" is put back so that a tab named alone and one cut from a range reach TabTitle in the
  // same form: "Expenses" and "Expenses!A:D" both become "Expenses!".
  return google::TabTitle(StrCat(name, "!"));
}

bool IsUnparsableRange(std::string_view error) {
  return error.find(kUnparsable) != std::string_view::npos;
}

std::string MissingTabNote(std::string_view tab, const std::vector<std::string>& tabs) {
  if (std::find(tabs.begin(), tabs.end(), tab) != tabs.end()) return {};
  std::string list;
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (i > 0) list += i + 1 == tabs.size() ? " and " : ", ";
    list += StrCat("\"", ShownText(tabs[i]), "\"");
  }
  return StrCat(kNoSuchTab, ShownText(tab), kItsTabs, list, kQuoteNames);
}

std::string ExplainRangeError(google::SheetsService& sheets, std::string_view sheets_root,
                              std::string_view spreadsheet_id, std::string_view range,
                              std::string error) {
  if (!IsUnparsableRange(error)) return error;
  std::string tab = TabOfRange(range);
  if (tab.empty()) return error;
  auto tabs = google::GetSheetTitles(sheets, sheets_root, spreadsheet_id);
  // Without titles there is nothing to compare with, so the first error stands and the failure of
  // this lookup is not shown.
  if (!tabs || tabs->empty()) return error;
  return error + MissingTabNote(tab, *tabs);
}

}  // namespace quillmark::app
