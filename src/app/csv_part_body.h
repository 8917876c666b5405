// The append body of CSV records written straight from the file's bytes, as a part of an upload
// is sent: no table of fields is built on the way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "google/values_json.h"
#include "platform/csv.h"

namespace quillmark::app {

// Writes the append body of CSV records a piece at a time, each record a row and each field a
// cell, as AppendBodyReader writes the rows ReadCsv makes of the same bytes. The records must
// have been read once and found sound: `bytes` are whole records as a document holds them
// (empty lines between them, a final CR dropped), every byte valid UTF-8, `delimiter` ASCII.
class CsvBodyWriter {
 public:
  // How plain bytes are looked through: 16 at a time where the processor allows, or one by
  // one (the portable way, chosen by tests).
  enum class Scan { kFastest, kBytes };

  CsvBodyWriter(std::string_view bytes, char delimiter, Scan scan = Scan::kFastest);

  // Fills up to `capacity` bytes of `out`; returns how many, 0 at the body's end.
  size_t Read(char* out, size_t capacity);

 private:
  enum class State { kOpening, kRecordStart, kFieldStart, kUnquoted, kQuoted, kAfterQuote, kDone };

  // Writes while at least kStepRoom bytes are left before `end`; returns where writing stopped.
  char* Write(char* p, char* end);
  // The fields of a record, while the room lasts.
  char* Fields(char* p, char* end);
  char* Escape(char* p);
  char* EndRecord(char* p);

  std::string_view bytes_;
  char delimiter_;
  // Read only where the processor has the 16-byte path.
  [[maybe_unused]] bool wide_;
  State state_ = State::kOpening;
  size_t at_ = 0;  // next byte of bytes_ to read
  bool first_record_ = true;
  // Steps written aside when the caller's room is too small for one.
  std::string staged_;
  size_t staged_at_ = 0;
};

// The rows of CSV records that were read once and found sound, as CsvBodyWriter takes them, held
// as the part of the file they fill: `size` bytes from `offset` of `data`. Their body is written
// from those bytes as it is sent; their cells are parsed only when they are asked for.
class CsvPartRows : public google::RowSource {
 public:
  CsvPartRows(std::string data, size_t offset, size_t size, char delimiter, size_t row_count,
              size_t width);

  size_t row_count() const override { return row_count_; }
  void Row(size_t row, std::vector<std::string_view>& cells) const override;
  bool all_valid_utf8() const override { return true; }
  size_t widest_row() const override { return width_; }
  google::BodyReader OwnBodyReader() const override;

  // The records' bytes.
  std::string_view bytes() const { return std::string_view(data_).substr(offset_, size_); }

 private:
  std::string data_;
  size_t offset_;
  size_t size_;
  char delimiter_;
  size_t row_count_;
  size_t width_;
  // Parsed when a row is first asked for, as only a read-back does.
  mutable std::optional<CsvTable> table_;
};

}  // namespace quillmark::app
