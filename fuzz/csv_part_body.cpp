// The body an upload writes straight from a file's bytes, on arbitrary documents: for every
// document the reader accepts whose bytes are valid UTF-8, it must be the body of the rows the
// reader makes, byte for byte, however small the pieces it is read in.
//
// Input layout: byte 0 picks the delimiter (a comma, a semicolon, a tab or '<', which a body
// escapes) and whether bytes are looked through 16 at a time or one by one; byte 1 the size of
// the pieces read (1-64, or 4096); the rest is the document.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_part_body.h"
#include "app/csv_upload_parts.h"
#include "check.h"
#include "platform/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillmark::app::CsvBodyWriter;
  if (size < 2) return 0;
  constexpr char kDelimiters[] = {',', ';', '\t', '<'};
  const char delimiter = kDelimiters[data[0] % 4];
  const auto scan = data[0] & 4 ? CsvBodyWriter::Scan::kBytes : CsvBodyWriter::Scan::kFastest;
  const size_t piece = data[1] % 65 == 0 ? 4096 : data[1] % 65;
  const std::string document(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (!simdjson::validate_utf8(document.data(), document.size())) return 0;
  auto table = quillmark::ReadCsv(document, {.delimiter = delimiter});
  if (!table || table->record_count() == 0) return 0;
  const std::string want = quillmark::google::AppendBody(quillmark::app::CsvRows(*table));

  CsvBodyWriter writer(document, delimiter, scan);
  std::string body;
  std::vector<char> buffer(piece);
  while (size_t n = writer.Read(buffer.data(), buffer.size())) {
    FUZZ_CHECK(n <= buffer.size());
    body.append(buffer.data(), n);
    FUZZ_CHECK(body.size() <= want.size() + 16);
  }
  FUZZ_CHECK_MSG(body == want, body);
  return 0;
}
