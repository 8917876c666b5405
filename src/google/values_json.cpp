#include "google/values_json.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "google/value_cells.h"
#include "platform/big_buffer.h"
#include "platform/byte_scan.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/text.h"

namespace quillmark::google {
namespace {

constexpr std::string_view kBodyPrefix = "{\"majorDimension\":\"ROWS\"";
constexpr std::string_view kValuesKey = ",\"values\":[";
static_assert(kAppendBodyOpening.substr(0, kBodyPrefix.size()) == kBodyPrefix &&
              kAppendBodyOpening.substr(kBodyPrefix.size()) == kValuesKey);

// The bytes from a row's first cell to its last, for cells that lie back to back.
std::string_view RowSpan(const std::vector<std::string_view>& cells) {
  const char* begin = cells.front().data();
  const char* end = cells.back().data() + cells.back().size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

// True when every cell of the row is known valid UTF-8 and is written unchanged between quotes;
// rows whose cells lie back to back are checked in one scan.
bool RowNeedsNoEscape(const RowSource& rows, const std::vector<std::string_view>& cells) {
  if (rows.needs_no_escape()) return true;
  if (cells.empty() || !rows.all_valid_utf8() || rows.packed_cells().empty()) return false;
  return ValidUtf8NeedsNoEscape(RowSpan(cells));
}

// Produces the append body piece by piece, so the whole body never sits in memory. Rows are
// written straight into the reader's buffer while they fit; a row that does not fit, and a row
// whose cells need escapes, is encoded aside first and handed over from there.
class AppendBodyStream {
 public:
  explicit AppendBodyStream(const RowSource& rows)
      : rows_(rows), valid_utf8_(rows.all_valid_utf8()) {
    pending_.append(kBodyPrefix);
    if (rows_.row_count() > 0) pending_.append(kValuesKey);
  }

  // Exact size of the body in bytes.
  static size_t Size(const RowSource& rows) {
    size_t size = kBodyPrefix.size() + 1;  // prefix and the closing brace
    size_t row_count = rows.row_count();
    if (row_count == 0) return size;
    size += kValuesKey.size() + 1 + (row_count - 1);  // "values":[ ... ] and row commas
    std::vector<std::string_view> cells;
    if (rows.all_valid_utf8() && !rows.packed_cells().empty()) {
      // Every cell is valid UTF-8 and they all lie in one buffer: the escapes are counted over
      // the buffer in one go, and each cell adds its quotes and each row its brackets.
      std::string_view packed = rows.packed_cells();
      size += packed.size() + (rows.needs_no_escape() ? 0 : ValidUtf8EscapeExtra(packed));
      for (size_t r = 0; r < row_count; ++r) {
        rows.Row(r, cells);
        size += 2 + (cells.empty() ? 0 : cells.size() - 1) + 2 * cells.size();
      }
      return size;
    }
    for (size_t r = 0; r < row_count; ++r) {
      rows.Row(r, cells);
      size += 2 + (cells.empty() ? 0 : cells.size() - 1);
      for (std::string_view cell : cells) {
        size += rows.all_valid_utf8() ? ValidUtf8JsonStringSize(cell) : JsonStringSize(cell);
      }
    }
    return size;
  }

  size_t Read(char* buffer, size_t capacity) {
    size_t written = 0;
    while (written < capacity) {
      if (offset_ < pending_.size()) {
        size_t n = std::min(capacity - written, pending_.size() - offset_);
        std::memcpy(buffer + written, pending_.data() + offset_, n);
        offset_ += n;
        written += n;
        continue;
      }
      if (done_) break;
      pending_.clear();
      offset_ = 0;
      written += EncodeRows(buffer + written, capacity - written);
    }
    return written;
  }

 private:
  // Writes rows to `out` while they fit and need no escape, up to `capacity` bytes, and returns
  // the bytes written. Stops at the first other row, which goes to pending_, or at the end of
  // the rows, whose closing brackets go to pending_.
  size_t EncodeRows(char* out, size_t capacity) {
    char* p = out;
    char* end = out + capacity;
    size_t row_count = rows_.row_count();
    while (next_row_ < row_count) {
      rows_.Row(next_row_, cells_);
      const bool comma = next_row_ > 0;
      ++next_row_;
      if (RowNeedsNoEscape(rows_, cells_)) {
        size_t bytes = comma + PlainRowSize();
        if (bytes <= static_cast<size_t>(end - p)) {
          if (comma) *p++ = ',';
          p = WritePlainRow(p);
          continue;
        }
        size_t at = pending_.size();
        pending_.resize(at + bytes);
        char* q = pending_.data() + at;
        if (comma) *q++ = ',';
        WritePlainRow(q);
        return static_cast<size_t>(p - out);
      }
      if (comma) pending_.push_back(',');
      pending_.push_back('[');
      for (size_t c = 0; c < cells_.size(); ++c) {
        if (c > 0) pending_.push_back(',');
        if (valid_utf8_) {
          AppendValidUtf8JsonString(pending_, cells_[c]);
        } else {
          AppendJsonString(pending_, cells_[c]);
        }
      }
      pending_.push_back(']');
      return static_cast<size_t>(p - out);
    }
    if (row_count > 0) pending_.push_back(']');
    pending_.push_back('}');
    done_ = true;
    return static_cast<size_t>(p - out);
  }

  // Bytes of the row's brackets, quoted cells and the commas between them, for cells that
  // need no escape.
  size_t PlainRowSize() const {
    size_t bytes = 1;  // the brackets, less the comma the first cell does not have
    for (std::string_view cell : cells_) bytes += cell.size() + 3;
    return bytes;
  }

  // Writes the row, whose cells need no escape, in brackets as quoted strings separated by
  // commas; returns the end of what it wrote.
  char* WritePlainRow(char* p) const {
    *p++ = '[';
    for (size_t c = 0; c < cells_.size(); ++c) {
      if (c > 0) *p++ = ',';
      *p++ = '"';
      std::memcpy(p, cells_[c].data(), cells_[c].size());
      p += cells_[c].size();
      *p++ = '"';
    }
    *p++ = ']';
    return p;
  }

  const RowSource& rows_;
  bool valid_utf8_;
  std::vector<std::string_view> cells_;
  std::string pending_;
  size_t offset_ = 0;
  size_t next_row_ = 0;
  bool done_ = false;
};

// Walks the `values` member of a document, handing the cells to `sink`. A sink error is
// returned as `sink_error` and stops the walk; a decoding fault is the result. The answer is
// walked once: a second `values` member (the last one counts) restarts the sink, which costs
// nothing when there is one.
simdjson::error_code WalkValues(simdjson::ondemand::document& document, ValueSink& sink,
                                Status& sink_error) {
  simdjson::ondemand::object object;
  if (auto code = document.get_object().get(object); code) return code;
  bool values_seen = false;
  for (auto field : object) {
    std::string_view key;
    if (auto code = field.unescaped_key().get(key); code) return code;
    simdjson::ondemand::value value;
    if (auto code = field.value().get(value); code) return code;
    if (key != "values") continue;
    if (values_seen) {
      sink_error = sink.Restart();
      if (!sink_error) return simdjson::SUCCESS;
    }
    values_seen = true;
    bool is_null = false;
    if (value.is_null().get(is_null) == simdjson::SUCCESS && is_null) continue;
    simdjson::ondemand::array rows;
    if (auto code = value.get_array().get(rows); code) return code;
    if (auto code = WalkRows(rows, sink, sink_error); code || !sink_error) return code;
  }
  // Past the root object the document has no current location; anything else is trailing text.
  const char* location = nullptr;
  if (document.current_location().get(location) == simdjson::SUCCESS) {
    return simdjson::TRAILING_CONTENT;
  }
  return simdjson::SUCCESS;
}

// Decodes a values answer into `sink` in one pass. Answers run to hundreds of megabytes, and a
// checking pass before the real one would cost as much again; a fault found part way fails the
// call after the cells before it were handed over.
simdjson::error_code DecodeValues(simdjson::padded_string_view json, ValueSink& sink,
                                  Status& sink_error) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document document;
  if (auto code = parser.iterate(json).get(document); code) return code;
  return WalkValues(document, sink, sink_error);
}

// Finds the widest row of an answer, counting the last `values` member only.
class WidthSink : public ValueSink {
 public:
  Status Cell(std::string_view) override {
    ++cells_;
    return {};
  }
  Status EndRow() override {
    widest_ = std::max(widest_, cells_);
    cells_ = 0;
    return {};
  }
  Status Restart() override {
    widest_ = cells_ = 0;
    return {};
  }
  size_t widest() const { return widest_; }

 private:
  size_t cells_ = 0;
  size_t widest_ = 0;
};

// Hands rows on to another sink with empty cells added up to `width`.
class PaddingSink : public ValueSink {
 public:
  PaddingSink(ValueSink& sink, size_t width) : sink_(sink), width_(width) {}
  Status Cell(std::string_view text) override {
    ++cells_;
    return sink_.Cell(text);
  }
  Status EndRow() override {
    for (; cells_ < width_; ++cells_) {
      if (auto status = sink_.Cell({}); !status) return status;
    }
    cells_ = 0;
    return sink_.EndRow();
  }
  Status Restart() override {
    cells_ = 0;
    return sink_.Restart();
  }

 private:
  ValueSink& sink_;
  size_t width_;
  size_t cells_ = 0;
};

// The answer with the padding the decoder reads past its end, set to blanks so that no byte it
// reads is uninitialised.
simdjson::padded_string_view Padded(std::string& body) {
  static_assert(simdjson::SIMDJSON_PADDING <= kAnswerSpareBytes,
                "an answer's spare room holds the decoder's padding");
  size_t size = body.size();
  // An answer read from the network has this room already; a copy gets it here, in one block.
  ReserveLarge(body, size + simdjson::SIMDJSON_PADDING);
  body.resize(size + simdjson::SIMDJSON_PADDING, ' ');
  body.resize(size);
  return simdjson::padded_string_view(body);
}

}  // namespace

RowSlice::RowSlice(const RowSource& rows, size_t first, size_t count)
    : rows_(rows), first_(first), count_(count) {
  if (rows_.packed_cells().empty() || count_ == 0) return;
  std::vector<std::string_view> cells;
  rows_.Row(first_, cells);
  if (cells.empty()) return;
  const char* begin = cells.front().data();
  rows_.Row(first_ + count_ - 1, cells);
  const char* end = cells.back().data() + cells.back().size();
  packed_ = std::string_view(begin, static_cast<size_t>(end - begin));
}

size_t RowSource::widest_row() const {
  size_t widest = 0;
  std::vector<std::string_view> cells;
  for (size_t r = 0; r < row_count(); ++r) {
    Row(r, cells);
    widest = std::max(widest, cells.size());
  }
  return widest;
}

size_t AppendRowSize(const RowSource& rows, const std::vector<std::string_view>& cells) {
  size_t size = 2 + (cells.empty() ? 0 : cells.size() - 1);
  if (cells.empty()) return size;
  if (rows.all_valid_utf8() && !rows.packed_cells().empty()) {
    // The cells lie back to back: their escapes are counted in one scan of the row.
    std::string_view span = RowSpan(cells);
    return size + 2 * cells.size() + span.size() + ValidUtf8EscapeExtra(span);
  }
  for (std::string_view cell : cells) {
    size += rows.all_valid_utf8() ? ValidUtf8JsonStringSize(cell) : JsonStringSize(cell);
  }
  return size;
}

size_t AppendBodySize(size_t row_count, size_t row_bytes) {
  size_t size = kBodyPrefix.size() + 1;  // prefix and the closing brace
  if (row_count == 0) return size;
  return size + kValuesKey.size() + 1 + row_bytes;  // "values":[ ... ]
}

std::string AppendBody(const RowSource& rows) {
  AppendBodyStream stream(rows);
  std::string body(AppendBodyStream::Size(rows), '\0');
  size_t n = stream.Read(body.data(), body.size());
  body.resize(n);
  return body;
}

size_t AppendBodySize(const RowSource& rows) { return AppendBodyStream::Size(rows); }

namespace {

// The reader of one body. A copy starts the body over, so a request copied to be sent again
// carries the whole body again.
class AppendBodyReaderState {
 public:
  explicit AppendBodyReaderState(const RowSource& rows)
      : rows_(rows), stream_(std::make_shared<AppendBodyStream>(rows)) {}
  AppendBodyReaderState(const AppendBodyReaderState& other)
      : rows_(other.rows_), stream_(std::make_shared<AppendBodyStream>(other.rows_)) {}
  AppendBodyReaderState(AppendBodyReaderState&&) = default;
  AppendBodyReaderState& operator=(const AppendBodyReaderState&) = delete;
  size_t operator()(char* buffer, size_t capacity) { return stream_->Read(buffer, capacity); }

 private:
  const RowSource& rows_;
  std::shared_ptr<AppendBodyStream> stream_;
};

}  // namespace

BodyReader AppendBodyReader(const RowSource& rows) {
  if (BodyReader own = rows.OwnBodyReader()) return own;
  return AppendBodyReaderState(rows);
}

Status ReadValuesAnswer(std::string& answer, ValueSink& sink, bool pad_rows) {
  Status sink_error;
  if (pad_rows) {
    WidthSink width;
    if (auto code = DecodeValues(Padded(answer), width, sink_error); code) {
      return Fail(ErrorKind::kCorrupt, JsonDecodeError(code));
    }
    PaddingSink padding(sink, width.widest());
    if (auto code = DecodeValues(Padded(answer), padding, sink_error); code) {
      return Fail(ErrorKind::kCorrupt, JsonDecodeError(code));
    }
    return sink_error;
  }
  if (auto code = DecodeValues(Padded(answer), sink, sink_error); code) {
    return Fail(ErrorKind::kCorrupt, JsonDecodeError(code));
  }
  return sink_error;
}

Result<ValueGrid> ParseValuesAnswer(std::string_view json) {
  std::string copy;
  ReserveLarge(copy, json.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(json);
  ValueGrid grid;
  GridSink sink(grid);
  Status sink_error;
  if (auto code = DecodeValues(Padded(copy), sink, sink_error); code) {
    return Fail(ErrorKind::kCorrupt, JsonDecodeError(code));
  }
  return grid;
}

}  // namespace quillmark::google
