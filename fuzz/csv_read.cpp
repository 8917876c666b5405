// ReadCsv on arbitrary bytes, with a comma, a semicolon and a tab between fields: no crash, a
// table whose fields tile one buffer, records whose lines only grow, and for input without
// double quotes the same records as a plain split on line ends and the delimiter. Dropping an
// opening byte-order mark reads as the input without it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/csv.h"

namespace {

using quillmark::CsvTable;
using Records = std::vector<std::vector<std::string_view>>;

// The records of quote-free input, or nullopt when the records differ in field count. Without
// quotes a record is one line: the line end is LF or CR LF, a line with nothing else is
// skipped, and a CR that ends the whole input is dropped.
std::optional<Records> SplitPlain(std::string_view data, char delimiter) {
  if (!data.empty() && data.back() == '\r') data.remove_suffix(1);
  Records records;
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (size_t comma; (comma = line.find(delimiter)) != std::string_view::npos;) {
      fields.push_back(line.substr(0, comma));
      line.remove_prefix(comma + 1);
    }
    fields.push_back(line);
    if (!records.empty() && fields.size() != records.front().size()) return std::nullopt;
    records.push_back(std::move(fields));
  }
  return records;
}

void CheckShape(const CsvTable& table, size_t input_size) {
  const size_t fields = table.field_count();
  const size_t per_record = table.fields_per_record();
  FUZZ_CHECK(table.record_count() * per_record == fields);
  FUZZ_CHECK((per_record == 0) == (fields == 0));
  // Unescaping only ever shrinks a value.
  FUZZ_CHECK(table.field_bytes() <= input_size);
  if (fields == 0) return;

  // Fields lie back to back in one buffer of field_bytes() bytes.
  const char* base = table.FieldAt(0).data();
  const char* next = base;
  size_t checksum = 0;
  for (size_t i = 0; i < fields; ++i) {
    std::string_view field = table.FieldAt(i);
    FUZZ_CHECK(field.data() == next);
    FUZZ_CHECK(field.size() <= table.field_bytes());
    FUZZ_CHECK(static_cast<size_t>(field.data() - base) + field.size() <= table.field_bytes());
    for (char c : field) checksum += static_cast<unsigned char>(c);  // every byte readable
    next = field.data() + field.size();
  }
  FUZZ_CHECK(static_cast<size_t>(next - base) == table.field_bytes());
  for (size_t r = 0; r < table.record_count(); ++r) {
    for (size_t f = 0; f < per_record; ++f) {
      std::string_view a = table.Field(r, f), b = table.FieldAt(r * per_record + f);
      FUZZ_CHECK(a.data() == b.data() && a.size() == b.size());
    }
  }
  (void)checksum;
  // Each record begins on a later line than the one before.
  size_t previous_line = 0;
  for (size_t r = 0; r < table.record_count(); ++r) {
    size_t line = table.RecordLine(r);
    FUZZ_CHECK(line > previous_line);
    previous_line = line;
  }
  FUZZ_CHECK(table.RecordLine(table.record_count()) == 0);
}

// The same outcome: equal records and lines, or equal fault text.
void CheckSame(const quillmark::Result<CsvTable>& a, const quillmark::Result<CsvTable>& b) {
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) {
    FUZZ_CHECK_MSG(a.error().message == b.error().message, a.error().message);
    return;
  }
  FUZZ_CHECK(a->record_count() == b->record_count());
  FUZZ_CHECK(a->fields_per_record() == b->fields_per_record());
  for (size_t i = 0; i < a->field_count(); ++i) FUZZ_CHECK(a->FieldAt(i) == b->FieldAt(i));
  for (size_t r = 0; r < a->record_count(); ++r) FUZZ_CHECK(a->RecordLine(r) == b->RecordLine(r));
}

void CheckDelimiter(std::string_view input, char delimiter) {
  auto table = quillmark::ReadCsv(std::string(input), {.delimiter = delimiter});

  if (input.find('"') == std::string_view::npos) {
    std::optional<Records> want = SplitPlain(input, delimiter);
    FUZZ_CHECK_MSG(table.has_value() == want.has_value(),
                   table ? std::string("read succeeded") : table.error().message);
    if (table) {
      FUZZ_CHECK(table->record_count() == want->size());
      for (size_t r = 0; r < want->size(); ++r) {
        FUZZ_CHECK((*want)[r].size() == table->fields_per_record());
        for (size_t f = 0; f < (*want)[r].size(); ++f) {
          FUZZ_CHECK(table->Field(r, f) == (*want)[r][f]);
        }
      }
    }
  }

  if (!table) {
    const std::string& message = table.error().message;
    FUZZ_CHECK_MSG(message.find("line ") != std::string::npos, message);
    return;
  }
  CheckShape(*table, input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (char delimiter : {',', ';', '\t'}) CheckDelimiter(input, delimiter);

  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string_view without_mark = input;
  if (without_mark.starts_with(kByteOrderMark)) without_mark.remove_prefix(kByteOrderMark.size());
  CheckSame(quillmark::ReadCsv(std::string(input), {.skip_byte_order_mark = true}),
            quillmark::ReadCsv(std::string(without_mark)));
  return 0;
}
