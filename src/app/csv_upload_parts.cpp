#include "app/csv_upload_parts.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include <utility>

#include "app/sheet_client.h"
#include "platform/big_buffer.h"
#include "platform/fingerprint.h"
#include "platform/json.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

using google::RowSource;
using google::WriteFault;
using google::WritePart;

// True when the field begins with a UTF-8 continuation byte.
bool StartsWithContinuationByte(std::string_view field) {
  return !field.empty() && (static_cast<unsigned char>(field[0]) & 0xC0) == 0x80;
}

// One record's values as the single row of a RowSource, so that it is sized as a parsed
// document's rows are.
class RecordRow : public RowSource {
 public:
  RecordRow(const std::vector<std::string_view>& cells, bool valid_utf8)
      : cells_(cells), valid_utf8_(valid_utf8) {}
  size_t row_count() const override { return 1; }
  void Row(size_t, std::vector<std::string_view>& cells) const override { cells = cells_; }
  bool all_valid_utf8() const override { return valid_utf8_; }

 private:
  const std::vector<std::string_view>& cells_;
  bool valid_utf8_;
};

// The bytes a record whose values are valid UTF-8, its delimiter ASCII, adds to a request body,
// as AppendRowSize counts them for the row of its values; found from the fields as they are
// written. Escapes are additive over text that no cut splits a character of, so they are counted
// over all of the record's bytes at once and then put right: the delimiters' escapes are taken
// out, a quoted field's outer quotes are no part of its value, a "" is one quote of the value
// whose escape is as long as the pair, and a CR LF inside quotes is one LF.
size_t WrittenRowBytes(std::span<const std::string_view> fields, std::string_view bytes,
                       char delimiter) {
  const size_t n = fields.size();
  size_t quoted = 0;
  for (std::string_view field : fields) quoted += !field.empty() && field.front() == '"' ? 1 : 0;
  // A row is its brackets, a comma between two cells and two quotes for each.
  const size_t frame = 2 + (n - 1) + 2 * n;
  if (quoted == 0 && IsPlainJsonAscii(bytes)) return frame + bytes.size() - (n - 1);
  // Every quote lies in a quoted field: its outer two are left out, and each "" is counted as
  // the two bytes it is written with, which is also the length of its escape, so no quote adds
  // an escape's byte.
  size_t extra = CountValidUtf8Escapes(bytes).others -
                 (n - 1) * ValidUtf8EscapeExtra(std::string_view(&delimiter, 1));
  size_t value_bytes = bytes.size() - (n - 1) - 2 * quoted;
  if (quoted > 0) {
    size_t line_ends = 0;
    for (size_t at = bytes.find('\r'); at != std::string_view::npos;
         at = bytes.find('\r', at + 1)) {
      if (at + 1 < bytes.size() && bytes[at + 1] == '\n') ++line_ends;
    }
    // A CR LF (a CR and an LF escaped, four bytes) is one LF escaped, two.
    extra -= 2 * line_ends;
  }
  return frame + value_bytes + extra;
}

// Plans the requests record by record, and keeps where each closed part's records lie.
class PlanningHandler : public CsvRecordHandler {
 public:
  PlanningHandler(size_t budget, char delimiter) : planner_(budget), delimiter_(delimiter) {}

  Status Record(const CsvRecord& record) override {
    // After a fault the rest is only read, since a fault of the document itself is told first.
    if (fault_) return {};
    size_t row_bytes = RowBytes(record);
    marks_.push_back(Mark{record.begin, record.line, record.valid_utf8});
    auto added = planner_.Add(cells_, row_bytes);
    if (!added) {
      fault_ = added.error();
      return {};
    }
    end_ = record.end;
    if (planner_.closed_parts().size() > parts_.size()) ClosePart();
    return {};
  }

  // Sets cells_ to what the planner needs of the record's values, and returns the bytes the
  // record adds to a request body, as AppendRowSize counts them for a parsed document's rows.
  size_t RowBytes(const CsvRecord& record) {
    const size_t n = record.fields.size();
    cells_.resize(n);
    if (scratch_.size() < n) scratch_.resize(n);
    const bool ascii_delimiter = static_cast<unsigned char>(delimiter_) < 0x80;
    if (record.valid_utf8 && ascii_delimiter) {
      // The planner looks at whether a cell is empty and at the characters of a cell that might
      // be too long; only such a cell needs its value, the others stand in as they are written.
      for (size_t i = 0; i < n; ++i) {
        std::string_view field = record.fields[i];
        bool quoted = !field.empty() && field.front() == '"';
        cells_[i] = quoted ? field.substr(1, field.size() - 2) : field;
        if (quoted && cells_[i].size() > google::kCellCharacterLimit) {
          cells_[i] = CsvFieldValue(field, scratch_[i]);
        }
      }
      return WrittenRowBytes(record.fields, record.bytes, delimiter_);
    }
    for (size_t i = 0; i < n; ++i) cells_[i] = CsvFieldValue(record.fields[i], scratch_[i]);
    RecordRow row(cells_, record.valid_utf8);
    return google::AppendRowSize(row, cells_);
  }

  // The fault that stopped the planning, if any.
  const std::optional<WriteFault>& fault() const { return fault_; }

  // The line of row `row`, one of the rows of the open part.
  size_t LineOf(size_t row) const { return marks_[row - marks_first_row_].line; }

  CsvUploadPlan Finish() {
    CsvUploadPlan upload;
    upload.plan = planner_.Finish();
    const WritePart& last = upload.plan.parts.back();
    CsvPartBytes bytes;
    if (last.row_count > 0) {
      const Mark& first = MarkOf(last.first_row);
      bytes = CsvPartBytes{first.begin, end_ - first.begin, first.line,
                           AllValid(last.first_row, last.row_count)};
    }
    parts_.push_back(bytes);
    upload.parts = std::move(parts_);
    return upload;
  }

 private:
  // Where a record of the open part begins: its byte and its line; and whether its values are
  // valid UTF-8.
  struct Mark {
    uint64_t begin;
    size_t line;
    bool valid_utf8;
  };

  const Mark& MarkOf(size_t row) const { return marks_[row - marks_first_row_]; }

  bool AllValid(size_t first_row, size_t row_count) const {
    for (size_t row = first_row; row < first_row + row_count; ++row) {
      if (!MarkOf(row).valid_utf8) return false;
    }
    return true;
  }

  // A part just closed ends where the open part's first record begins; the marks before that
  // record are needed no more.
  void ClosePart() {
    const WritePart& part = planner_.closed_parts().back();
    const Mark& first = MarkOf(part.first_row);
    const Mark& next = MarkOf(part.first_row + part.row_count);
    parts_.push_back(CsvPartBytes{first.begin, next.begin - first.begin, first.line,
                                  AllValid(part.first_row, part.row_count)});
    size_t open = planner_.open_part_first_row();
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<ptrdiff_t>(open - marks_first_row_));
    marks_first_row_ = open;
  }

  google::WritePlanner planner_;
  char delimiter_;
  // What the planner is given of the record being planned; the values unescaped for it.
  std::vector<std::string_view> cells_;
  std::vector<std::string> scratch_;
  std::vector<CsvPartBytes> parts_;
  // The records of the open part, the first being row marks_first_row_.
  std::vector<Mark> marks_;
  size_t marks_first_row_ = 0;
  uint64_t end_ = 0;  // of the last record
  std::optional<WriteFault> fault_;
};

}  // namespace

CsvRows::CsvRows(const CsvTable& table) : table_(table), valid_utf8_(false) {
  std::string_view packed = packed_cells();
  if (!simdjson::validate_utf8(packed.data(), packed.size())) return;
  for (size_t i = 0; i < table.field_count(); ++i) {
    if (StartsWithContinuationByte(table.FieldAt(i))) return;
  }
  valid_utf8_ = true;
  // The cells lie back to back and none splits a character, so one look over all of them
  // tells whether any needs an escape.
  plain_ = ValidUtf8NeedsNoEscape(packed);
}

std::string_view CsvRows::packed_cells() const {
  if (table_.field_count() == 0) return {};
  return std::string_view(table_.FieldAt(0).data(), table_.field_bytes());
}

void CsvRows::Row(size_t row, std::vector<std::string_view>& cells) const {
  size_t count = table_.fields_per_record();
  cells.resize(count);
  for (size_t i = 0; i < count; ++i) cells[i] = table_.Field(row, i);
}

Result<CsvUploadPlan, CsvPlanFailure> PlanCsvUpload(const CsvByteSource& source,
                                                    const CsvReadOptions& options, size_t budget,
                                                    size_t window_bytes, size_t block_bytes) {
  PlanningHandler handler(budget, options.delimiter);
  std::optional<Error> read_error;
  BlockFingerprints fingerprints(block_bytes);
  uint64_t file_bytes = 0;
  // Errors of the source are told apart from faults of the document. The bytes are taken as
  // they come, before the parser moves any.
  CsvByteSource reading = [&](char* buffer, size_t capacity) -> Result<size_t> {
    auto read = source(buffer, capacity);
    if (!read) {
      read_error = read.error();
    } else {
      fingerprints.Add(std::string_view(buffer, *read));
      file_bytes += *read;
    }
    return read;
  };
  if (auto read = ReadCsvRecords(reading, options, window_bytes, handler); !read) {
    if (read_error) {
      return std::unexpected(CsvPlanFailure{CsvPlanFailure::Step::kRead, *read_error});
    }
    return std::unexpected(CsvPlanFailure{CsvPlanFailure::Step::kParse, read.error()});
  }
  if (handler.fault()) {
    auto where = [&handler](size_t row) { return StrCat("line ", handler.LineOf(row)); };
    Error error{WriteFaultText(*handler.fault(), budget, where), ErrorKind::kInvalidArgument};
    return std::unexpected(CsvPlanFailure{CsvPlanFailure::Step::kPlan, std::move(error)});
  }
  CsvUploadPlan upload = handler.Finish();
  upload.file_bytes = file_bytes;
  upload.block_bytes = std::max<size_t>(block_bytes, 1);
  upload.fingerprints = fingerprints.Finish();
  return upload;
}

namespace {

Error SystemFault(std::string_view step, std::string_view path, int err) {
  return Error{StrCat(step, " ", path, ": ", ErrnoText(err)), ErrnoKind(err)};
}

int64_t ModifiedNanoseconds(const struct stat& info) {
#if defined(__APPLE__)
  return info.st_mtimespec.tv_nsec;
#else
  return info.st_mtim.tv_nsec;
#endif
}

}  // namespace

Result<CsvUploadFile> CsvUploadFile::Open(std::string_view path) {
  std::string name(path);
  File file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(SystemFault("open", path, errno));
  CsvUploadFile upload(std::move(file), name);
  struct stat info {};
  if (::fstat(upload.file_.fd(), &info) == 0 && S_ISREG(info.st_mode)) {
    upload.size_ = info.st_size;
    upload.mtime_sec_ = info.st_mtime;
    upload.mtime_nsec_ = ModifiedNanoseconds(info);
    return upload;
  }
  const char* folder = std::getenv("TMPDIR");
  std::string temp = StrCat(folder != nullptr && *folder != '\0' ? folder : "/tmp",
                            "/quillmark-upload-XXXXXX");
  upload.copy_ = File(::mkstemp(temp.data()));
  if (!upload.copy_.is_open()) return std::unexpected(SystemFault("open", temp, errno));
  ::unlink(temp.c_str());
  return upload;
}

CsvByteSource CsvUploadFile::Bytes() {
  return [this](char* buffer, size_t capacity) -> Result<size_t> {
    ssize_t n;
    do {
      n = ::read(file_.fd(), buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(SystemFault("read", path_, errno));
    if (copy_.is_open() && n > 0) {
      if (auto written = WriteAll(copy_.fd(), std::string_view(buffer, static_cast<size_t>(n)),
                                  "the temporary copy of " + path_);
          !written) {
        return std::unexpected(written.error());
      }
    }
    return static_cast<size_t>(n);
  };
}

CsvRangeReader CsvUploadFile::Ranges() {
  return [this](uint64_t begin, uint64_t size) -> Result<std::string> {
    int fd = copy_.is_open() ? copy_.fd() : file_.fd();
    if (!copy_.is_open()) {
      struct stat info {};
      if (::fstat(fd, &info) != 0) return std::unexpected(SystemFault("stat", path_, errno));
      if (info.st_size != size_ || info.st_mtime != mtime_sec_ ||
          ModifiedNanoseconds(info) != mtime_nsec_) {
        return Fail(ErrorKind::kCorrupt,
                    StrCat(path_, " changed after it was checked: its size or time of change is "
                                  "not what it was"));
      }
    }
    std::string data;
    ResizeForOverwrite(data, size);  // every byte is read over
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd, data.data() + done, size - done, static_cast<off_t>(begin + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SystemFault("read", path_, errno));
      if (n == 0) {
        return Fail(ErrorKind::kCorrupt,
                    StrCat(path_, " changed after it was checked: it ends sooner"));
      }
      done += static_cast<size_t>(n);
    }
    return data;
  };
}

CsvFileParts::CsvFileParts(CsvRangeReader read, const CsvUploadPlan& plan, char delimiter,
                           std::string path)
    : read_(std::move(read)), plan_(plan), delimiter_(delimiter), path_(std::move(path)) {}

void CsvFileParts::Forget() {
  loaded_rows_ = nullptr;
  rows_.reset();
  table_.reset();
  part_rows_.reset();
}

Result<std::string> CsvFileParts::ReadBlocks(size_t index, size_t& offset, bool& same) {
  const CsvPartBytes& bytes = plan_.parts[index];
  const uint64_t block = plan_.block_bytes;
  offset = 0;
  same = false;
  if (bytes.begin + bytes.size > plan_.file_bytes ||
      plan_.fingerprints.size() != (plan_.file_bytes + block - 1) / block) {
    // The plan holds no fingerprints for these bytes, so they cannot be known again: `same`
    // stays false and Load refuses them.
    return read_(bytes.begin, bytes.size);
  }
  const uint64_t first = bytes.begin / block;
  const uint64_t end =
      std::min(plan_.file_bytes, (bytes.begin + bytes.size + block - 1) / block * block);
  offset = static_cast<size_t>(bytes.begin - first * block);
  auto read = read_(first * block, end - first * block);
  if (!read) return read;
  same = true;
  for (uint64_t at = 0; at < read->size() && same; at += block) {
    std::string_view piece = std::string_view(*read).substr(at, block);
    same = BlockFingerprints::Of(piece) == plan_.fingerprints[first + at / block];
  }
  return read;
}

Result<const RowSource*> CsvFileParts::Load(size_t index) {
  if (loaded_rows_ != nullptr && loaded_ == index) return loaded_rows_;
  Forget();
  const WritePart& part = plan_.plan.parts[index];
  const CsvPartBytes& bytes = plan_.parts[index];
  auto changed = [&](std::string what) {
    return Fail(ErrorKind::kCorrupt,
                StrCat(path_, " changed after it was checked: the records from line ",
                       bytes.first_line, " on ", what, "; they were not sent"));
  };
  std::string data;
  bool same = false;
  if (bytes.size > 0) {
    size_t offset = 0;
    auto read = ReadBlocks(index, offset, same);
    if (!read) {
      return Fail(read.error().kind, StrCat(read.error().message, "; the records from line ",
                                            bytes.first_line, " on were not sent"));
    }
    if (same && bytes.valid_utf8 && part.row_count > 0 &&
        static_cast<unsigned char>(delimiter_) < 0x80) {
      // The very bytes that were checked: their body is written from them as they are.
      part_rows_.emplace(std::move(*read), offset, bytes.size, delimiter_, part.row_count,
                         plan_.plan.widest_row);
      loaded_rows_ = &*part_rows_;
      loaded_ = index;
      return loaded_rows_;
    }
    data = std::move(*read);
    data.resize(offset + bytes.size);
    data.erase(0, offset);
  }
  auto table = ReadCsv(std::move(data), {.delimiter = delimiter_});
  if (!table) return changed("no longer read as CSV");
  if (table->record_count() != part.row_count) {
    return changed(StrCat("are now ", table->record_count(), " records, not ", part.row_count));
  }
  if (part.row_count > 0 && table->fields_per_record() != plan_.plan.widest_row) {
    return changed(StrCat("now have ", table->fields_per_record(), " fields, not ",
                          plan_.plan.widest_row));
  }
  table_.emplace(std::move(*table));
  rows_.emplace(*table_);
  if (size_t body = google::AppendBodySize(*rows_); body != part.body_bytes) {
    Forget();
    return changed(StrCat("now make a request of ", body, " bytes, not ", part.body_bytes));
  }
  if (bytes.size > 0 && !same) {
    Forget();
    return changed("are not the bytes that were checked");
  }
  loaded_rows_ = &*rows_;
  loaded_ = index;
  return loaded_rows_;
}

}  // namespace quillmark::app
