// The readers of Sheets API answers on arbitrary bodies. A values answer that decodes is sent
// back as an append body and must decode to the same grid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "google/sheets.h"
#include "platform/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto grid = quillmark::google::ParseValuesAnswer(input);
  if (grid) {
    // Every cell comes back as a string of the same text: numbers, booleans and nulls were
    // already turned into their texts.
    const std::string body = quillmark::google::AppendBody(quillmark::google::GridRows(*grid));
    auto again = quillmark::google::ParseValuesAnswer(body);
    FUZZ_CHECK_MSG(again.has_value(), body);
    FUZZ_CHECK_MSG(*again == *grid, body);
  } else {
    FUZZ_CHECK(grid.error().kind == quillmark::ErrorKind::kCorrupt);
    FUZZ_CHECK(grid.error().message.starts_with("json: "));
  }

  auto updated = quillmark::google::ParseAppendAnswer(input);
  if (!updated) FUZZ_CHECK(updated.error().kind == quillmark::ErrorKind::kCorrupt);
  if (!updated) FUZZ_CHECK(!updated.error().message.empty());

  auto id = quillmark::google::ParseClearAnswer(input);
  if (!id) FUZZ_CHECK(id.error().kind == quillmark::ErrorKind::kCorrupt);
  if (!id) FUZZ_CHECK(!id.error().message.empty());

  quillmark::HttpResponse response;
  response.status = size > 0 ? 400 + data[0] % 200 : 500;
  response.status_line = std::to_string(response.status) + " Error";
  response.content_type = "application/json; charset=UTF-8";
  response.body = std::string(input);
  quillmark::Error error = quillmark::google::AnswerError(response);
  FUZZ_CHECK(error.kind == quillmark::ErrorKind::kRefused);
  FUZZ_CHECK_MSG(error.message.starts_with("googleapi: "), error.message);
  return 0;
}
