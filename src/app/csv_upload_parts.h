// The parts of a CSV upload: planned in one pass over the file, and each part's records read
// again from the file only when the part is sent, so that a window of the file and one part's
// records are all the upload holds at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_part_body.h"
#include "google/values_json.h"
#include "google/write_plan.h"
#include "platform/csv.h"
#include "platform/error.h"
#include "platform/file.h"

namespace quillmark::app {

// The window the planning pass reads a file through.
inline constexpr size_t kCsvWindowBytes = size_t{4} << 20;
// The blocks of the file whose fingerprints the planning pass keeps, to know them again.
inline constexpr size_t kCsvFingerprintBlockBytes = size_t{64} << 10;

// The records of a parsed CSV document as append rows, read in place.
class CsvRows : public google::RowSource {
 public:
  explicit CsvRows(const CsvTable& table);
  bool all_valid_utf8() const override { return valid_utf8_; }
  std::string_view packed_cells() const override;
  bool needs_no_escape() const override { return plain_; }
  size_t row_count() const override { return table_.record_count(); }
  size_t widest_row() const override { return table_.fields_per_record(); }
  void Row(size_t row, std::vector<std::string_view>& cells) const override;

 private:
  const CsvTable& table_;
  bool valid_utf8_;
  bool plain_ = false;  // no cell needs an escape, found in one pass over them all
};

// Where the records of one part lie in the file: `size` bytes from `begin`, the first record
// beginning on line `first_line` (0 for a part without records).
struct CsvPartBytes {
  uint64_t begin = 0;
  uint64_t size = 0;
  size_t first_line = 0;
  bool valid_utf8 = false;  // every byte of the records is valid UTF-8
};

// The requests of an upload, where each part's records lie in the file, and the fingerprints of
// the file's blocks as they were read.
struct CsvUploadPlan {
  google::WritePlan plan;
  std::vector<CsvPartBytes> parts;  // one for each part of the plan
  uint64_t file_bytes = 0;
  size_t block_bytes = kCsvFingerprintBlockBytes;
  std::vector<uint64_t> fingerprints;  // of each block of block_bytes, the last one shorter
};

// Why a file cannot be uploaded: it could not be read, it is no CSV document as the upload
// reads it, or the service would refuse some of its records.
struct CsvPlanFailure {
  enum class Step { kRead, kParse, kPlan };
  Step step = Step::kRead;
  Error error;
};

// Reads a CSV document from `source` once, through a window of `window_bytes`, and plans its
// requests with bodies of at most `budget` bytes; fingerprints its blocks of `block_bytes`.
// Fails with the first fault found, with the texts and lines ReadCsv and the write plan give a
// whole document.
Result<CsvUploadPlan, CsvPlanFailure> PlanCsvUpload(
    const CsvByteSource& source, const CsvReadOptions& options, size_t budget,
    size_t window_bytes = kCsvWindowBytes, size_t block_bytes = kCsvFingerprintBlockBytes);

// Reads `size` bytes from offset `begin` of the planned file. Fails when they cannot be read,
// also when the file is known to have changed since it was planned.
using CsvRangeReader = std::function<Result<std::string>(uint64_t begin, uint64_t size)>;

// The file an upload reads twice. A regular file is read where it lies, and counts as changed
// when its size or modification time is no longer what they were when it was opened. Anything
// else (standard input, a pipe) cannot be read twice: the first reading copies it to a
// temporary file in $TMPDIR (else /tmp), removed from its folder as soon as it is made, so
// that it is gone with the upload however that ends, and memory stays small whatever the
// input's size.
class CsvUploadFile {
 public:
  // Fails with "open <path>: ..." as ReadWholeFile does.
  static Result<CsvUploadFile> Open(std::string_view path);

  // The bytes of the file in order, for the planning pass.
  CsvByteSource Bytes();
  // The bytes of a range, for sending the parts.
  CsvRangeReader Ranges();

 private:
  CsvUploadFile(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  File file_;
  std::string path_;
  File copy_;              // the temporary copy, when the file is no regular file
  int64_t size_ = 0;       // of a regular file when opened
  int64_t mtime_sec_ = 0;  // and its modification time
  int64_t mtime_nsec_ = 0;
};

// The rows of each planned part, read again from the file as the part is sent. The blocks the
// part lies in are read and their fingerprints compared with the plan's: when they match, the
// records are the ones checked and their body is written straight from the bytes. Otherwise
// (or when the bytes are not all valid UTF-8) the part is parsed and checked to hold the rows
// planned (their number, their cells and the body they make). A part that no longer does, or
// whose bytes are not those planned, fails to load, its error naming `path` and the line where
// the part's records begin. Loading the part loaded last again reads nothing.
class CsvFileParts : public google::PartRows {
 public:
  CsvFileParts(CsvRangeReader read, const CsvUploadPlan& plan, char delimiter, std::string path);
  Result<const google::RowSource*> Load(size_t index) override;

 private:
  CsvRangeReader read_;
  const CsvUploadPlan& plan_;
  char delimiter_;
  std::string path_;
  // Reads the blocks that part `index` lies in; sets `offset` to where its bytes begin in them
  // and `same` to whether the blocks are those planned.
  Result<std::string> ReadBlocks(size_t index, size_t& offset, bool& same);
  void Forget();

  // The part loaded last, one way or the other.
  std::optional<CsvPartRows> part_rows_;
  std::optional<CsvTable> table_;
  std::optional<CsvRows> rows_;
  const google::RowSource* loaded_rows_ = nullptr;
  size_t loaded_ = 0;
};

}  // namespace quillmark::app
