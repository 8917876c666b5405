// The body an upload writes straight from a file's bytes, on arbitrary documents: for every
// document the reader accepts whose bytes are valid UTF-8, it must be the body of the rows the
// reader makes, byte for byte, however small the pieces it is read in; and for every document
// the reader accepts, the size the first reading plans must be that body's.
//
// Input layout: byte 0 picks the delimiter (a comma, a semicolon, a tab or '<', which a body
// escapes) and whether bytes are looked through 16 at a time or one by one; byte 1 the size of
// the pieces read (1-64, or 4096); the rest is the document.
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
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
  auto table = quillmark::ReadCsv(document, {.delimiter = delimiter});
  if (!table) return 0;
  const quillmark::app::CsvRows rows(*table);

  // The first reading sizes each row from its written bytes, through a window of the piece's
  // size: the sizes must add up to the body of the rows the reader makes, and the bytes must be
  // found valid UTF-8 exactly when the rows are.
  size_t at = 0;
  quillmark::CsvByteSource source = [&](char* out, size_t capacity) -> quillmark::Result<size_t> {
    size_t n = std::min({capacity, piece, document.size() - at});
    document.copy(out, n, at);
    at += n;
    return n;
  };
  auto plan = quillmark::app::PlanCsvUpload(source, {.delimiter = delimiter},
                                            std::numeric_limits<size_t>::max(), piece);
  FUZZ_CHECK(plan.has_value());
  FUZZ_CHECK(plan->plan.body_bytes == quillmark::google::AppendBodySize(rows));
  if (table->record_count() > 0) FUZZ_CHECK(plan->parts[0].valid_utf8 == rows.all_valid_utf8());

  if (!simdjson::validate_utf8(document.data(), document.size())) return 0;
  if (table->record_count() == 0) return 0;
  const std::string want = quillmark::google::AppendBody(rows);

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
