// CSV files as the upload reads them and the download writes them: comma-separated fields,
// RFC 4180 quoting, LF line ends (CR LF accepted on reading).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quillmark {

// Records parsed from one CSV document, held as one buffer of field bytes plus the offset where
// each field ends (no string per field). All records have the same number of fields.
class CsvTable {
 public:
  size_t record_count() const {
    return fields_per_record_ == 0 ? 0 : field_count() / fields_per_record_;
  }
  // 0 when there are no records.
  size_t fields_per_record() const { return fields_per_record_; }
  // Fields of all records together.
  size_t field_count() const {
    return narrow_ends_.empty() ? wide_ends_.size() : narrow_ends_.size();
  }
  // Bytes of all fields together.
  size_t field_bytes() const { return field_count() == 0 ? 0 : End(field_count() - 1); }

  std::string_view Field(size_t record, size_t field) const {
    return FieldAt(record * fields_per_record_ + field);
  }
  // Fields numbered in reading order, record by record: index < field_count().
  std::string_view FieldAt(size_t index) const {
    size_t begin = index == 0 ? 0 : End(index - 1);
    return std::string_view(bytes_.data() + begin, End(index) - begin);
  }

 private:
  friend Result<CsvTable> ReadCsv(std::string data);

  size_t End(size_t index) const {
    return narrow_ends_.empty() ? wide_ends_[index] : narrow_ends_[index];
  }

  std::string bytes_;
  // One of the two holds the end offsets into bytes_; 32 bits suffice below 4 GiB.
  std::vector<uint32_t> narrow_ends_;
  std::vector<uint64_t> wide_ends_;
  size_t fields_per_record_ = 0;
};

// Reads a whole CSV document, taking the bytes as they are (a byte-order mark stays in the first
// field). Empty lines are skipped; CR LF counts as LF. Fails with the first fault, its text
// naming the line and column, as in "parse error on line 2, column 5: bare \" in
// non-quoted-field"; no records are returned with a fault.
Result<CsvTable> ReadCsv(std::string data);

// The line on which record `record` (counted from 0) of a document that ReadCsv accepts begins,
// counted from 1 as ReadCsv counts lines; 0 when the document has fewer records.
size_t RecordStartLine(std::string_view data, size_t record);

// True when the writer puts the field between double quotes: it is not empty and holds a comma,
// a double quote, CR or LF, begins with white space, or is exactly "\.".
bool CsvFieldNeedsQuotes(std::string_view field);

// Writes CSV records to a file descriptor (not owned, never closed) through a buffer of
// `piece_bytes` bytes (4096 unless told). Every record ends with LF. Bytes go out in pieces of
// that size as the buffer fills; a failed write surfaces from the call whose data made the
// buffer go out, with the text "write <path>: <system error>", and every later call fails with
// the same error. Nothing is written out on destruction: call Flush.
class CsvWriter {
 public:
  static constexpr size_t kDefaultPieceBytes = 4096;

  CsvWriter(int fd, std::string path, size_t piece_bytes = kDefaultPieceBytes);
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // Appends a field to the current record, after a comma unless it is the record's first.
  Status WriteField(std::string_view field);
  // Ends the current record (a record with no fields is an empty line).
  Status EndRecord();
  // Writes a whole record.
  Status WriteRecord(std::span<const std::string_view> fields);
  // Writes out whatever is buffered.
  Status Flush();

 private:
  // Both do nothing once a write has failed.
  void Append(std::string_view bytes);
  void WriteOut();
  // The failed write's error, if any.
  Status Outcome() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

  int fd_;
  std::string path_;
  size_t piece_bytes_;
  std::vector<char> buffer_;
  size_t buffered_ = 0;
  bool in_record_ = false;
  std::optional<Error> error_;
};

}  // namespace quillmark
