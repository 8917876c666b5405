#include "app/csv_part_body.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json.h"

namespace quillmark::app {
namespace {

// Room each step may write: a block of 16 bytes copied, then an escape and the ends of a field
// and a record; or the body's opening.
constexpr size_t kStepRoom = 64;
static_assert(google::kAppendBodyOpening.size() <= kStepRoom);
// The steps written aside for a caller whose room is smaller than one step.
constexpr size_t kStagingBytes = 4 * kStepRoom;

// Bytes that a JSON string escapes, or that may begin U+2028 or U+2029.
constexpr std::array<bool, 256> MakeEscapeTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  table[0xE2] = true;
  return table;
}
constexpr std::array<bool, 256> kEscapeByte = MakeEscapeTable();

inline unsigned char Byte(std::string_view bytes, size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

}  // namespace

CsvBodyWriter::CsvBodyWriter(std::string_view bytes, char delimiter, Scan scan)
    : bytes_(bytes), delimiter_(delimiter), wide_(scan == Scan::kFastest) {
  // The document's very last byte is no data when it is a CR.
  if (!bytes_.empty() && bytes_.back() == '\r') bytes_.remove_suffix(1);
}

size_t CsvBodyWriter::Read(char* out, size_t capacity) {
  size_t written = 0;
  while (written < capacity) {
    if (staged_at_ < staged_.size()) {
      size_t n = std::min(capacity - written, staged_.size() - staged_at_);
      std::memcpy(out + written, staged_.data() + staged_at_, n);
      staged_at_ += n;
      written += n;
      continue;
    }
    if (state_ == State::kDone) break;
    if (capacity - written >= kStepRoom) {
      written += static_cast<size_t>(Write(out + written, out + capacity) - (out + written));
      continue;
    }
    staged_.resize(kStagingBytes);
    staged_.resize(static_cast<size_t>(Write(staged_.data(), staged_.data() + kStagingBytes) -
                                       staged_.data()));
    staged_at_ = 0;
  }
  return written;
}

char* CsvBodyWriter::Write(char* p, char* end) {
  while (state_ != State::kDone && static_cast<size_t>(end - p) >= kStepRoom) {
    switch (state_) {
      case State::kOpening:
        std::memcpy(p, google::kAppendBodyOpening.data(), google::kAppendBodyOpening.size());
        p += google::kAppendBodyOpening.size();
        state_ = State::kRecordStart;
        break;
      case State::kRecordStart:
        // Empty lines hold no record.
        while (at_ < bytes_.size() &&
               (bytes_[at_] == '\n' ||
                (bytes_[at_] == '\r' && at_ + 1 < bytes_.size() && bytes_[at_ + 1] == '\n'))) {
          at_ += bytes_[at_] == '\n' ? 1 : 2;
        }
        if (at_ == bytes_.size()) {
          std::memcpy(p, google::kAppendBodyClosing.data(), google::kAppendBodyClosing.size());
          p += google::kAppendBodyClosing.size();
          state_ = State::kDone;
          break;
        }
        if (!first_record_) *p++ = ',';
        first_record_ = false;
        *p++ = '[';
        state_ = State::kFieldStart;
        break;
      case State::kFieldStart:
      case State::kUnquoted:
      case State::kQuoted:
      case State::kAfterQuote:
        p = Fields(p, end);
        break;
      case State::kDone:
        break;
    }
  }
  return p;
}

// Writes the fields of the record being read, one after another, until the record ends or the
// room left is too small for another step. A field's plain bytes are copied, and the byte that
// stops the copy dealt with: the field's end, or a byte to escape. Within quotes the delimiter is
// plain and a quote ends the text or, doubled, stands for one quote.
char* CsvBodyWriter::Fields(char* p, char* end) {
  const char* in = bytes_.data();
  const size_t n = bytes_.size();
  const auto delimiter = static_cast<unsigned char>(delimiter_);
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                less = _mm_set1_epi8('<'), greater = _mm_set1_epi8('>'),
                ampersand = _mm_set1_epi8('&'), e2 = _mm_set1_epi8(static_cast<char>(0xE2)),
                separator = _mm_set1_epi8(delimiter_);
#endif
  while (static_cast<size_t>(end - p) >= kStepRoom) {
    if (state_ == State::kFieldStart) {
      *p++ = '"';
      if (at_ < n && in[at_] == '"') {
        ++at_;
        state_ = State::kQuoted;
      } else {
        state_ = State::kUnquoted;
      }
    }
    if (state_ == State::kAfterQuote) {
      if (at_ < n && in[at_] == delimiter_) {
        *p++ = '"';
        *p++ = ',';
        ++at_;
        state_ = State::kFieldStart;
        continue;
      }
      if (at_ == n || in[at_] == '\n' || in[at_] == '\r') return EndRecord(p);
      // Nothing else follows a closing quote in a sound document; were it to, it is taken as
      // more of the field.
      state_ = State::kUnquoted;
    }
    const bool quoted = state_ == State::kQuoted;
#if defined(__SSE2__)
    if (wide_) {
      // A quote stops the copy either way; the delimiter only outside quotes.
      const __m128i stop = quoted ? quote : separator;
      bool found = false;
      // Each block is copied whole and the bytes from the first special one on are written
      // over.
      while (n - at_ >= 16 && static_cast<size_t>(end - p) >= kStepRoom) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at_));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        __m128i hits = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, quote));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, backslash));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, less));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, greater));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, ampersand));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, e2));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, stop));
        if (int mask = _mm_movemask_epi8(hits)) {
          auto k = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          p += k;
          at_ += k;
          found = true;
          break;
        }
        p += 16;
        at_ += 16;
      }
      // The room ran short before the field's end: the step goes on later.
      if (!found && n - at_ >= 16) return p;
    }
#endif
    // Byte by byte, at most kStepRoom - 16 bytes a step, so that an escape and the ends still
    // fit.
    auto special = [&](unsigned char c) { return kEscapeByte[c] || (!quoted && c == delimiter); };
    for (size_t limit = std::min(n, at_ + kStepRoom - 16);
         at_ < limit && !special(Byte(bytes_, at_));) {
      *p++ = in[at_++];
    }
    if (at_ < n && !special(Byte(bytes_, at_))) continue;
    if (at_ == n) return EndRecord(p);  // a quoted field is never left open in a sound document
    const char c = in[at_];
    if (quoted) {
      if (c == '"') {
        if (at_ + 1 < n && in[at_ + 1] == '"') {
          *p++ = '\\';
          *p++ = '"';
          at_ += 2;
        } else {
          ++at_;
          state_ = State::kAfterQuote;
        }
        continue;
      }
      if (c == '\r' && at_ + 1 < n && in[at_ + 1] == '\n') {
        // CR LF within quotes is read as LF.
        *p++ = '\\';
        *p++ = 'n';
        at_ += 2;
        continue;
      }
      p = Escape(p);
      continue;
    }
    if (c == delimiter_) {
      *p++ = '"';
      *p++ = ',';
      ++at_;
      state_ = State::kFieldStart;
      continue;
    }
    if (c == '\n' || (c == '\r' && at_ + 1 < n && in[at_ + 1] == '\n')) return EndRecord(p);
    p = Escape(p);
  }
  return p;
}

// Ends the field and the record at at_, which is the end of the bytes or the record's line end.
char* CsvBodyWriter::EndRecord(char* p) {
  *p++ = '"';
  *p++ = ']';
  if (at_ < bytes_.size()) at_ += bytes_[at_] == '\r' && at_ + 1 < bytes_.size() ? 2 : 1;
  state_ = State::kRecordStart;
  return p;
}

// Writes the escape for the byte at at_, or the byte itself when it only might have begun one.
char* CsvBodyWriter::Escape(char* p) {
  const unsigned char c = Byte(bytes_, at_);
  if (c == 0xE2) {
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which end a line in JavaScript.
    if (at_ + 2 < bytes_.size() && Byte(bytes_, at_ + 1) == 0x80 &&
        (Byte(bytes_, at_ + 2) & 0xFE) == 0xA8) {
      std::memcpy(p, Byte(bytes_, at_ + 2) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      at_ += 3;
      return p + 6;
    }
    *p++ = static_cast<char>(c);
    ++at_;
    return p;
  }
  ++at_;
  return p + WriteAsciiJsonEscape(c, p);
}

CsvPartRows::CsvPartRows(std::string data, size_t offset, size_t size, char delimiter,
                         size_t row_count, size_t width)
    : data_(std::move(data)),
      offset_(offset),
      size_(size),
      delimiter_(delimiter),
      row_count_(row_count),
      width_(width) {}

void CsvPartRows::Row(size_t row, std::vector<std::string_view>& cells) const {
  if (!table_) {
    auto table = ReadCsv(std::string(bytes()), {.delimiter = delimiter_});
    table_.emplace(table ? std::move(*table) : CsvTable());
  }
  cells.clear();
  if (row >= table_->record_count()) return;
  for (size_t i = 0; i < table_->fields_per_record(); ++i) cells.push_back(table_->Field(row, i));
}

namespace {

// A body reader whose copy starts the body over, as a request sent again needs.
class CsvBodyReader {
 public:
  CsvBodyReader(std::string_view bytes, char delimiter)
      : bytes_(bytes), delimiter_(delimiter), writer_(bytes, delimiter) {}
  CsvBodyReader(const CsvBodyReader& other)
      : bytes_(other.bytes_), delimiter_(other.delimiter_), writer_(bytes_, delimiter_) {}
  CsvBodyReader& operator=(const CsvBodyReader&) = delete;

  size_t operator()(char* buffer, size_t capacity) { return writer_.Read(buffer, capacity); }

 private:
  std::string_view bytes_;
  char delimiter_;
  CsvBodyWriter writer_;
};

}  // namespace

google::BodyReader CsvPartRows::OwnBodyReader() const {
  return CsvBodyReader(bytes(), delimiter_);
}

}  // namespace quillmark::app
