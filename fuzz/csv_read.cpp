// ReadCsv on arbitrary bytes: no crash, a table whose fields tile one buffer, and for input
// without double quotes the same records as a plain split on line ends and commas.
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
std::optional<Records> SplitPlain(std::string_view data) {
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
    for (size_t comma; (comma = line.find(',')) != std::string_view::npos;) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto table = quillmark::ReadCsv(std::string(input));

  if (input.find('"') == std::string_view::npos) {
    std::optional<Records> want = SplitPlain(input);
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
    return 0;
  }
  CheckShape(*table, input.size());
  return 0;
}
