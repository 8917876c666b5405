/*
 * Fetches the tab names of one spreadsheet. The address is built apart from the sending, a single
 * GET goes out through the service's SendOnce and so past its retrier, and the body is decoded
 * into a vector in the answer's order.
 */
#include "google/sheet_titles.h"

#include <simdjson.h>

#include "platform/text.h"
#include "platform/url.h"

namespace quillmark::google {
namespace {

// The answer holds a name per tab; a large workbook's names stay well below this.
constexpr size_t kMaxAnswerBytes = 4 << 20;

}  // namespace

std::string SheetTitlesUrl(std::string_view root, std::string_view spreadsheet_id) {
  // No slash is added, so `root` has to end in one already. The id is escaped, so a slash or
  // question mark in it cannot change the path.
  return StrCat(root, "v4/spreadsheets/", PathEscape(spreadsheet_id),
                "?fields=sheets.properties.title&alt=json&prettyPrint=false");
}

Result<std::vector<std::string>> SheetTitlesOf(std::string_view answer) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(answer.data(), answer.size()).get(document) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt, "the answer with the tabs' names is not JSON");
  }
  std::vector<std::string> titles;
  simdjson::dom::array sheets;
  // A spreadsheet always has a tab; an answer without the member names none.
  if (document["sheets"].get(sheets) != simdjson::SUCCESS) return titles;
  for (simdjson::dom::element sheet : sheets) {
    std::string_view title;
    // A failed first lookup carries through the second, so missing properties, a missing title and
    // a title that is no string all end here.
    if (sheet["properties"]["title"].get(title) != simdjson::SUCCESS) {
      return Fail(ErrorKind::kCorrupt, "a tab in the answer has no name");
    }
    // Copied, as the view points into memory of the local parser.
    titles.emplace_back(title);
  }
  return titles;
}

Result<std::vector<std::string>> GetSheetTitles(SheetsService& sheets, std::string_view root,
                                                std::string_view spreadsheet_id) {
  HttpRequest request;
  request.method = "GET";
  request.url = SheetTitlesUrl(root, spreadsheet_id);
  request.max_body_bytes = kMaxAnswerBytes;
  auto response = sheets.SendOnce(std::move(request));
  if (!response) return std::unexpected(response.error());
  // SendOnce does not look at the status, so an error body has to be caught before it is decoded.
  if (response->status < 200 || response->status > 299) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("the tabs' names were refused: ", response->status));
  }
  return SheetTitlesOf(response->body);
}

}  // namespace quillmark::google
