// CsvWriter then ReadCsv gives back the grid that was written.
//
// Input layout: byte 0 separates fields, byte 1 picks the columns (1-8), how often the rows are
// written over (1-4, so that output passes the writer's 4096-byte buffer) and the delimiter of
// the file (a comma, a semicolon or a tab), byte 2 picks how records are written; the rest,
// split on the separator, fills the rows in order (a last incomplete row is dropped).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/csv.h"

namespace {

using Grid = std::vector<std::vector<std::string>>;

// Inside a quoted field the reader takes CR LF as a line end and keeps LF alone, as it does
// between records; a field holding CR LF therefore reads back with LF.
std::string AsReadBack(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n') continue;
    out.push_back(field[i]);
  }
  return out;
}

Grid BuildGrid(std::string_view body, char separator, size_t columns) {
  std::vector<std::string_view> fields;
  for (size_t at; (at = body.find(separator)) != std::string_view::npos;) {
    fields.push_back(body.substr(0, at));
    body.remove_prefix(at + 1);
  }
  fields.push_back(body);
  Grid grid;
  for (size_t i = 0; i + columns <= fields.size(); i += columns) {
    // A record of one empty field is written as an empty line, and the reader skips empty
    // lines, so CSV cannot hold such a record: it is left out of the grid.
    if (columns == 1 && fields[i].empty()) continue;
    grid.emplace_back(fields.begin() + i, fields.begin() + i + columns);
  }
  return grid;
}

// One nameless scratch file for the whole run, emptied before each input.
int ScratchFile() {
  static const int fd = [] {
    char name[] = "/tmp/csv_roundtrip.XXXXXX";
    int made = ::mkstemp(name);
    if (made >= 0) ::unlink(name);
    return made;
  }();
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char chunk[4096];
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const char separator = static_cast<char>(data[0]);
  const size_t columns = data[1] % 8 + 1;
  const size_t repeats = (data[1] >> 3) % 4 + 1;
  constexpr char kDelimiters[] = {',', ';', '\t'};
  const char delimiter = kDelimiters[(data[1] >> 5) % 3];
  const uint8_t style = data[2];
  const Grid rows =
      BuildGrid(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), separator,
                columns);
  Grid grid;
  for (size_t i = 0; i < repeats; ++i) grid.insert(grid.end(), rows.begin(), rows.end());

  const int fd = ScratchFile();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0);
  {
    quillmark::CsvWriter writer(fd, "scratch file", {.delimiter = delimiter});
    for (size_t r = 0; r < grid.size(); ++r) {
      // Records go out whole or field by field, as the input picks.
      if ((style >> (r % 8)) & 1) {
        std::vector<std::string_view> record(grid[r].begin(), grid[r].end());
        FUZZ_CHECK(writer.WriteRecord(record).has_value());
      } else {
        for (const std::string& field : grid[r]) FUZZ_CHECK(writer.WriteField(field).has_value());
        FUZZ_CHECK(writer.EndRecord().has_value());
      }
    }
    FUZZ_CHECK(writer.Flush().has_value());
  }
  std::string written = ReadAll(fd);

  auto table = quillmark::ReadCsv(written, {.delimiter = delimiter});
  FUZZ_CHECK_MSG(table.has_value(), table ? std::string() : table.error().message);
  FUZZ_CHECK(table->record_count() == grid.size());
  if (grid.empty()) return 0;
  FUZZ_CHECK(table->fields_per_record() == columns);
  for (size_t r = 0; r < grid.size(); ++r) {
    for (size_t f = 0; f < columns; ++f) {
      FUZZ_CHECK_MSG(table->Field(r, f) == AsReadBack(grid[r][f]), grid[r][f]);
    }
  }
  return 0;
}
