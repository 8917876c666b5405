// CSV files as the upload reads them and the download writes them: fields separated by a comma
// (or another chosen character), RFC 4180 quoting, LF line ends (CR LF accepted on reading).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace quillmark {

// What a document may choose beyond the fixed rules.
struct CsvReadOptions {
  // The character between fields: never a double quote, CR or LF.
  char delimiter = ',';
  // A UTF-8 byte-order mark that opens the document is dropped rather than read as data.
  bool skip_byte_order_mark = false;
};

class CsvTable;
Result<CsvTable> ReadCsv(std::string data, const CsvReadOptions& options);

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

  // The line on which record `record` (counted from 0) begins, counted from 1 with empty lines
  // and the lines inside quoted fields; 0 when there are fewer records.
  size_t RecordLine(size_t record) const;

 private:
  friend Result<CsvTable> ReadCsv(std::string data, const CsvReadOptions& options);

  size_t End(size_t index) const {
    return narrow_ends_.empty() ? wide_ends_[index] : narrow_ends_[index];
  }

  std::string bytes_;
  // One of the two holds the end offsets into bytes_; 32 bits suffice below 4 GiB.
  std::vector<uint32_t> narrow_ends_;
  std::vector<uint64_t> wide_ends_;
  size_t fields_per_record_ = 0;
  // (record, line) for each record that does not begin on the line after the one where the
  // record before it began: an ordinary file, one record a line, keeps nothing here.
  std::vector<std::pair<size_t, size_t>> line_jumps_;
};

// Reads a whole CSV document, taking the bytes as they are (a byte-order mark stays in the first
// field unless `options` drops it). Empty lines are skipped; CR LF counts as LF. Fails with the
// first fault, its text naming the line and column, as in "parse error on line 2, column 5:
// bare \" in non-quoted-field"; no records are returned with a fault.
Result<CsvTable> ReadCsv(std::string data, const CsvReadOptions& options = {});

// One record of a document read a window at a time.
struct CsvRecord {
  // The fields as they are written in the document, a quoted one with its quotes, its doubled
  // quotes and its CR LF line ends (CsvFieldValue gives the value); valid until the handler
  // returns. A field is quoted exactly when its first byte is a double quote.
  std::span<const std::string_view> fields;
  // From the first field's first byte to the last field's last byte, delimiters included.
  std::string_view bytes;
  // Whether every value of the record is valid UTF-8.
  bool valid_utf8 = false;
  // The line on which the record begins, counted as RecordLine counts.
  size_t line = 0;
  // The record's bytes in the document: from its first byte to just past its line end (or the
  // document's end, a final CR included), so that they read as the record by themselves.
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The value of a field written as `written` (one of CsvRecord's fields): the field itself, or for
// a quoted field the text between its quotes with each "" as " and each CR LF as LF, written to
// `scratch`.
std::string_view CsvFieldValue(std::string_view written, std::string& scratch);

// Takes the records of a document as they are read; an error stops the reading.
class CsvRecordHandler {
 public:
  virtual ~CsvRecordHandler() = default;
  virtual Status Record(const CsvRecord& record) = 0;
};

// Where the bytes of a document read a window at a time come from: each call fills up to
// `capacity` bytes of `buffer` and returns how many it filled, 0 at the document's end.
using CsvByteSource = std::function<Result<size_t>(char* buffer, size_t capacity)>;

// Reads a CSV document as ReadCsv reads it, with the same faults and lines, through a window
// of `window_bytes` (more while a single record is larger), handing each record to `handler`
// as soon as it is complete. Fails with the first fault, an error of `source` or of the handler;
// the records before it were handed over.
Status ReadCsvRecords(const CsvByteSource& source, const CsvReadOptions& options,
                      size_t window_bytes, CsvRecordHandler& handler);

// True when the writer puts the field between double quotes: it is not empty and holds a comma,
// a double quote, CR or LF, begins with white space, or is exactly "\.".
bool CsvFieldNeedsQuotes(std::string_view field);
// The same for fields separated by `delimiter`, which takes the comma's place.
bool CsvFieldNeedsQuotes(std::string_view field, char delimiter);

// How a CsvWriter writes: the byte between fields, and the size of the pieces it writes out.
struct CsvWriterOptions {
  char delimiter = ',';
  size_t piece_bytes = 4096;
};

// Writes CSV records to a file descriptor (not owned, never closed) through a buffer of
// `piece_bytes` bytes. Every record ends with LF. Bytes go out in pieces of
// that size as the buffer fills; a failed write surfaces from the call whose data made the
// buffer go out, with the text "write <path>: <system error>", and every later call fails with
// the same error. Nothing is written out on destruction: call Flush.
class CsvWriter {
 public:
  // Fields are separated by `options.delimiter`: never a double quote, CR or LF.
  CsvWriter(int fd, std::string path, const CsvWriterOptions& options = {});
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // Appends a field to the current record, after a comma unless it is the record's first.
  Status WriteField(std::string_view field);
  // The same, with the field between double quotes whatever it holds.
  Status WriteQuotedField(std::string_view field);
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
  char delimiter_;
  size_t piece_bytes_;
  std::vector<char> buffer_;
  size_t buffered_ = 0;
  bool in_record_ = false;
  std::optional<Error> error_;
};

}  // namespace quillmark
