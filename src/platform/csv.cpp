#include "platform/csv.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "platform/big_buffer.h"
#include "platform/byte_scan.h"
#include "platform/text.h"

namespace quillmark {

namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kStrayQuote = "extraneous or missing \" in quoted-field";
constexpr std::string_view kWrongFieldCount = "wrong number of fields";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Length of the valid UTF-8 sequence that starts at text[i], or 1 when none does (a stray
// continuation byte, an overlong form, a surrogate, a truncated sequence).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) return 1;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// Characters in `text`, where each byte that starts no valid UTF-8 sequence counts as one.
// Fault columns are given in these.
size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += Utf8SequenceLength(text, i)) ++count;
  return count;
}

// The first delimiter, double quote or LF in [p, end), or `end`: the bytes that end an unquoted
// field or make it faulty. Sixteen bytes at a time where the processor allows.
const char* FindUnquotedFieldEnd(const char* p, const char* end, char delimiter) {
#if defined(__SSE2__)
  const __m128i separator = _mm_set1_epi8(delimiter), quote = _mm_set1_epi8('"'),
                lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, separator), _mm_cmpeq_epi8(chunk, quote)),
                     _mm_cmpeq_epi8(chunk, lf));
    if (int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && *p != delimiter && *p != '"' && *p != '\n') ++p;
  return p;
}

// True when `field` holds a comma, double quote, CR or LF: the bytes that force quotes.
inline bool HasQuotingByte(std::string_view field) {
  return HasAnyByte<',', '"', '\r', '\n'>(field);
}

// Copies the text between a quoted field's quotes to `out`, turning each "" into " and each
// CR LF into LF; returns the end of the copy. `out` may overlap the text when it does not lie
// after it, since the copy never grows.
char* UnescapeQuoted(const char* p, const char* end, char* out) {
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      ++p;  // the second quote of the pair
    } else if (c == '\r' && p < end && *p == '\n') {
      continue;
    }
    *out++ = c;
  }
  return out;
}

// Reads a document in one pass. While a record is being read its bytes stay as they are and
// `ends_` holds, for each of its fields, the position just past the field in the document (a
// field starts one byte after the previous one ends, that byte being the comma). Once the
// record is complete its values are moved down behind the values kept so far, unescaped, and
// those positions become end offsets of the kept values. Values never grow, so they always
// fit behind the bytes still to read; and leaving a record untouched until it is complete keeps
// its lines intact for counting the column of a fault.
// With a handler the parser reads a document a window at a time instead: each record is handed
// over once complete, its fields as they are written, and nothing is kept or moved. A window
// that is not the document's last ends wherever the reading stopped, so a record that reaches its
// end is left unread (the parser is "starved") and read again whole from the next window.
// With `kComma` the delimiter is the comma, a constant the compiler folds into the scans.
template <typename Offset, bool kComma>
class Parser {
 public:
  Parser(char delimiter, std::vector<Offset>& ends,
         std::vector<std::pair<size_t, size_t>>* line_jumps, CsvRecordHandler* handler)
      : delimiter_(delimiter), ends_(ends), line_jumps_(line_jumps), handler_(handler) {}

  // Reading goes on at `begin` of `data`, which is where a line begins; `final` when the window
  // holds the rest of the document. `base` is the window's offset in the document.
  // `dropped` bytes at the window's end are not read (a final CR).
  void SetWindow(char* data, size_t size, size_t begin, bool final, uint64_t base,
                 size_t dropped = 0) {
    data_ = data;
    size_ = size;
    dropped_ = dropped;
    in_ = begin;
    line_start_ = begin;
    final_ = final;
    base_ = base;
    if (handler_ != nullptr) CheckUtf8();
  }

  // Where reading stopped in the window: at its end, or where the record left unread begins.
  size_t stopped_at() const { return in_; }

  // Reads the window; returns the number of fields per record so far (0 when there are none).
  Result<size_t> Run() {
    while (in_ < size_) {
      if (size_t length = EmptyLineLength()) {
        in_ += length;
        StartLine(in_);
        continue;
      }
      // A CR that ends the window may begin an empty line's CR LF.
      if (!final_ && data_[in_] == '\r' && in_ + 1 == size_) break;
      record_line_ = line_;
      if (line_jumps_ != nullptr && record_line_ != previous_line_ + 1) {
        line_jumps_->emplace_back(records_, record_line_);
      }
      size_t record_begin = in_;
      size_t first_field = ends_.size();
      for (bool more_fields = true; more_fields;) {
        Result<bool> read =
            in_ < size_ && data_[in_] == '"' ? ReadQuotedField() : ReadUnquotedField();
        if (!read) return std::unexpected(std::move(read.error()));
        more_fields = *read;
      }
      if (starved_) {
        // The record goes on past the window: it is read again from its start.
        starved_ = false;
        ends_.resize(first_field);
        in_ = record_begin;
        line_ = record_line_;
        line_start_ = record_begin;
        break;
      }
      previous_line_ = record_line_;
      ++records_;
      size_t field_count = ends_.size() - first_field;
      if (records_ == 1) {
        fields_per_record_ = field_count;
      } else if (field_count != fields_per_record_) {
        return Fail(ErrorKind::kCorrupt,
                    StrCat("record on line ", record_line_, ": ", kWrongFieldCount));
      }
      if (handler_ != nullptr) {
        if (auto handled = HandRecord(record_begin); !handled) {
          return std::unexpected(std::move(handled.error()));
        }
        continue;
      }
      KeepRecord(record_begin, first_field);
      MakeRoomForNextRecord(fields_per_record_);
    }
    return fields_per_record_;
  }

 private:
  // Bytes of the line end at in_ when the line holds nothing else, or 0.
  size_t EmptyLineLength() const {
    if (data_[in_] == '\n') return 1;
    if (data_[in_] == '\r' && in_ + 1 < size_ && data_[in_ + 1] == '\n') return 2;
    return 0;
  }

  void StartLine(size_t begin) {
    ++line_;
    line_start_ = begin;
  }

  // Marks the record being read as going on past the window; its fields are read no further.
  bool Starve() {
    starved_ = true;
    return false;
  }

  // The field reading functions record where the field at in_ ends, move in_ past its
  // separator and return whether another field of the same record follows.

  Result<bool> ReadUnquotedField() {
    const char* stop = FindUnquotedFieldEnd(data_ + in_, data_ + size_, Delimiter());
    size_t at = stop - data_;
    if (at == size_) {
      if (!final_) return Starve();
      ends_.push_back(at);
      in_ = size_;
      return false;
    }
    if (*stop == Delimiter()) {
      ends_.push_back(at);
      in_ = at + 1;
      return true;
    }
    if (*stop == '"') return std::unexpected(Fault(kBareQuote, at));
    ends_.push_back(at > in_ && data_[at - 1] == '\r' ? at - 1 : at);
    in_ = at + 1;
    StartLine(in_);
    return false;
  }

  Result<bool> ReadQuotedField() {
    size_t from = in_ + 1;
    while (true) {
      auto* quote = static_cast<const char*>(std::memchr(data_ + from, '"', size_ - from));
      size_t at = quote ? quote - data_ : size_;
      if (!quote && !final_) return Starve();
      CountLineEnds(from, at);
      // At the end of the document the fault lies where the document ends: on the last line
      // (the empty one after a final line end), after all of its characters.
      if (!quote) return std::unexpected(Fault(kStrayQuote, size_));
      size_t after = at + 1;
      // What follows the quote decides whether it ends the field: it must be in the window.
      if (!final_ && (after == size_ || (data_[after] == '\r' && after + 1 == size_))) {
        return Starve();
      }
      if (after < size_ && data_[after] == '"') {
        from = after + 1;
        continue;
      }
      ends_.push_back(after);
      if (after == size_) {
        in_ = size_;
        return false;
      }
      if (data_[after] == Delimiter()) {
        in_ = after + 1;
        return true;
      }
      size_t line_end = data_[after] == '\r' && after + 1 < size_ ? after + 1 : after;
      if (data_[line_end] != '\n') return std::unexpected(Fault(kStrayQuote, at));
      in_ = line_end + 1;
      StartLine(in_);
      return false;
    }
  }

  void CountLineEnds(size_t from, size_t to) {
    while (auto* lf = static_cast<const char*>(std::memchr(data_ + from, '\n', to - from))) {
      from = lf - data_ + 1;
      StartLine(from);
    }
  }

  // Copies `n` bytes from `from` to `to`, which lies before it (the two may overlap). Values are
  // mostly a few bytes long, too short to pay for a library call each.
  static void MoveDown(char* to, const char* from, size_t n) {
    if (n > 32) {
      std::memmove(to, from, n);
      return;
    }
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }

  // Moves the values of the record just read down to kept_ and turns its entries of ends_ into
  // offsets of the kept values.
  void KeepRecord(size_t record_begin, size_t first_field) {
    // Locals, not members: the bytes moved could alias the members, which would then be read
    // again after every byte.
    char* const data = data_;
    Offset* const ends = ends_.data();
    const size_t count = ends_.size();
    size_t kept = kept_;
    size_t begin = record_begin;
    for (size_t i = first_field; i < count; ++i) {
      size_t end = ends[i];
      if (end > begin && data[begin] == '"') {
        kept = static_cast<size_t>(UnescapeQuoted(data + begin + 1, data + end - 1, data + kept) -
                                   data);
      } else {
        if (kept != begin) MoveDown(data + kept, data + begin, end - begin);
        kept += end - begin;
      }
      ends[i] = static_cast<Offset>(kept);
      begin = end + 1;
    }
    kept_ = kept;
  }

  // Hands the record that begins at `record_begin` and ends at in_ to the handler, its fields
  // as they are written where they lie.
  Status HandRecord(size_t record_begin) {
    fields_.resize(ends_.size());
    size_t begin = record_begin;
    for (size_t i = 0; i < ends_.size(); ++i) {
      fields_[i] = std::string_view(data_ + begin, ends_[i] - begin);
      begin = ends_[i] + 1;
    }
    const size_t bytes_end = ends_.back();  // a record has at least one field
    ends_.clear();
    return handler_->Record(CsvRecord{
        .fields = fields_,
        .bytes = std::string_view(data_ + record_begin, bytes_end - record_begin),
        .valid_utf8 = ValidUtf8(record_begin, bytes_end),
        .line = record_line_,
        .begin = base_ + record_begin,
        .end = base_ + in_ + (in_ == size_ ? dropped_ : 0)});
  }

  // Checks in one pass the window's bytes from where the last check ended to just past its last
  // line end (to its end when it is the last window): the records that are handed over before
  // the next window lie within the bytes checked. A line end is ASCII and so always ends a
  // character of valid text. The stretches found faulty are kept so that the records in them are
  // checked one at a time.
  void CheckUtf8() {
    size_t from = checked_end_ > base_ ? static_cast<size_t>(checked_end_ - base_) : in_;
    from = std::max(from, in_);
    size_t to = size_;
    if (!final_) {
      while (to > from && data_[to - 1] != '\n') --to;
    }
    if (to <= from) return;
    if (!simdjson::validate_utf8(data_ + from, to - from)) {
      faulty_utf8_.emplace_back(base_ + from, base_ + to);
    }
    checked_end_ = base_ + to;
  }

  // Whether the values of the record whose fields span [begin, end) of the window are valid
  // UTF-8. With an ASCII delimiter they are exactly when the span is, since taking out the
  // quotes and the CR of a CR LF, both ASCII, neither makes nor breaks a character; a delimiter
  // beyond ASCII may be part of a character, so then each field is checked by itself.
  bool ValidUtf8(size_t begin, size_t end) {
    if (static_cast<unsigned char>(Delimiter()) >= 0x80) {
      return std::all_of(fields_.begin(), fields_.end(), [](std::string_view field) {
        return simdjson::validate_utf8(field.data(), field.size());
      });
    }
    const uint64_t first = base_ + begin, last = base_ + end;
    // Stretches wholly before this record concern no later record either.
    while (!faulty_utf8_.empty() && faulty_utf8_.front().second <= first) {
      faulty_utf8_.erase(faulty_utf8_.begin());
    }
    if (faulty_utf8_.empty() || faulty_utf8_.front().first >= last) return true;
    return simdjson::validate_utf8(data_ + begin, end - begin);
  }

  // Makes room in ends_ ahead of push_back's doubling. Once enough of the document has been read
  // for its density of fields to mean something, room is made for the whole document at that
  // density (and a little more), so a large, regular file gets its offsets allocated about once
  // rather than passing through copies that briefly hold up to three times the final size.
  void MakeRoomForNextRecord(size_t fields_per_record) {
    constexpr size_t kDensitySample = 64 * 1024;
    if (ends_.capacity() - ends_.size() >= fields_per_record || in_ < kDensitySample) return;
    double fields_per_byte = static_cast<double>(ends_.size()) / static_cast<double>(in_);
    auto projected = static_cast<size_t>(fields_per_byte * static_cast<double>(size_) * 1.0625);
    ReserveLarge(ends_, std::max(projected + fields_per_record, ends_.size() + ends_.size() / 2));
  }

  Error Fault(std::string_view fault, size_t at) const {
    size_t column = CharacterCount(std::string_view(data_ + line_start_, at - line_start_));
    if (record_line_ != line_) {
      return Error{StrCat("record on line ", record_line_, "; parse error on line ", line_,
                          ", column ", column, ": ", fault),
                   ErrorKind::kCorrupt};
    }
    return Error{StrCat("parse error on line ", line_, ", column ", column, ": ", fault),
                 ErrorKind::kCorrupt};
  }

  char Delimiter() const { return kComma ? ',' : delimiter_; }

  char* data_ = nullptr;
  size_t size_ = 0;
  char delimiter_;
  std::vector<Offset>& ends_;
  std::vector<std::pair<size_t, size_t>>* line_jumps_;  // none when records are handed over
  CsvRecordHandler* handler_;                            // none when records are kept
  std::vector<std::string_view> fields_;                 // of the record handed over
  // With a handler: the document's bytes before checked_end_ have been checked for UTF-8, and
  // these stretches of them, in order, were found faulty.
  uint64_t checked_end_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> faulty_utf8_;
  size_t in_ = 0;             // next byte to read
  size_t kept_ = 0;           // end of the values of the records already read
  size_t line_ = 1;           // line of in_, counting from 1
  size_t line_start_ = 0;     // where that line begins
  size_t record_line_ = 1;    // line where the record being read begins
  size_t previous_line_ = 0;  // line where the record before it began
  size_t records_ = 0;        // records read
  size_t fields_per_record_ = 0;
  bool final_ = true;    // the window holds the rest of the document
  bool starved_ = false;  // the record being read goes on past the window
  uint64_t base_ = 0;    // the window's offset in the document
  size_t dropped_ = 0;   // bytes after the window's end that belong to no record
};

template <typename Offset>
Result<size_t> Parse(std::string& data, size_t begin, char delimiter, std::vector<Offset>& ends,
                     std::vector<std::pair<size_t, size_t>>& line_jumps) {
  auto run = [&](auto&& parser) {
    parser.SetWindow(data.data(), data.size(), begin, true, 0);
    return parser.Run();
  };
  if (delimiter == ',') return run(Parser<Offset, true>(',', ends, &line_jumps, nullptr));
  return run(Parser<Offset, false>(delimiter, ends, &line_jumps, nullptr));
}

// U+0009 to U+000D, U+0020 and the other characters with the Unicode White_Space property.
inline bool StartsWithWhiteSpace(std::string_view field) {
  auto lead = static_cast<unsigned char>(field[0]);
  if (lead == ' ' || (lead >= '\t' && lead <= '\r')) return true;
  if (lead < 0x80) return false;
  // Only these lead bytes begin a white-space character beyond ASCII.
  if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return false;
  // Beyond ASCII: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  constexpr std::string_view kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                          "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                          "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view space : kSpaces) {
    if (field.starts_with(space)) return true;
  }
  return field.size() >= 3 && field.starts_with("\xE2\x80") &&
         static_cast<unsigned char>(field[2]) >= 0x80 &&
         static_cast<unsigned char>(field[2]) <= 0x8A;
}

}  // namespace

size_t CsvTable::RecordLine(size_t record) const {
  if (record >= record_count()) return 0;
  // The last jump at or before the record; the records after a jump follow one a line.
  auto after = std::upper_bound(
      line_jumps_.begin(), line_jumps_.end(), record,
      [](size_t r, const std::pair<size_t, size_t>& jump) { return r < jump.first; });
  if (after == line_jumps_.begin()) return record + 1;
  const auto& [jump_record, jump_line] = *(after - 1);
  return jump_line + (record - jump_record);
}

Result<CsvTable> ReadCsv(std::string data, const CsvReadOptions& options) {
  // Only the very last byte is dropped when it is a CR; a CR before it stays data.
  if (!data.empty() && data.back() == '\r') data.pop_back();
  // The mark is passed over rather than cut out, which would move the whole document.
  size_t begin =
      options.skip_byte_order_mark && data.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  CsvTable table;
  Result<size_t> fields_per_record =
      data.size() <= UINT32_MAX
          ? Parse(data, begin, options.delimiter, table.narrow_ends_, table.line_jumps_)
          : Parse(data, begin, options.delimiter, table.wide_ends_, table.line_jumps_);
  if (!fields_per_record) return std::unexpected(std::move(fields_per_record.error()));
  table.fields_per_record_ = *fields_per_record;
  table.bytes_ = std::move(data);
  return table;
}

std::string_view CsvFieldValue(std::string_view written, std::string& scratch) {
  if (written.empty() || written.front() != '"') return written;
  std::string_view inner = written.substr(1, written.size() - 2);
  ResizeForOverwrite(scratch, inner.size());  // every byte kept is written over
  char* end = UnescapeQuoted(inner.data(), inner.data() + inner.size(), scratch.data());
  scratch.resize(static_cast<size_t>(end - scratch.data()));
  return scratch;
}

namespace {

template <bool kComma>
Status ReadRecords(const CsvByteSource& source, const CsvReadOptions& options,
                   size_t window_bytes, CsvRecordHandler& handler) {
  std::vector<uint64_t> ends;
  Parser<uint64_t, kComma> parser(options.delimiter, ends, nullptr, &handler);
  std::string window;
  ResizeForOverwrite(window, std::max<size_t>(window_bytes, 1));
  size_t size = 0;    // bytes in the window
  uint64_t base = 0;  // the window's offset in the document
  bool at_end = false;
  bool at_start = true;  // the byte-order mark is still to be looked for
  while (true) {
    while (size < window.size() && !at_end) {
      auto read = source(window.data() + size, window.size() - size);
      if (!read) return std::unexpected(std::move(read.error()));
      if (*read == 0) at_end = true;
      size += *read;
    }
    size_t begin = 0;
    if (at_start && options.skip_byte_order_mark) {
      std::string_view head(window.data(), std::min(size, kByteOrderMark.size()));
      if (!at_end && head.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(head)) {
        window.resize(window.size() * 2);  // too few bytes yet to tell
        continue;
      }
      if (head == kByteOrderMark) begin = kByteOrderMark.size();
    }
    at_start = false;
    // Only the document's very last byte is dropped when it is a CR, as ReadCsv drops it.
    size_t parsed = at_end && size > 0 && window[size - 1] == '\r' ? size - 1 : size;
    parser.SetWindow(window.data(), parsed, begin, at_end, base, size - parsed);
    if (auto run = parser.Run(); !run) return std::unexpected(std::move(run.error()));
    if (at_end) return {};
    size_t stopped = parser.stopped_at();
    if (stopped == 0) {
      // One record fills the whole window: it grows until the record fits.
      window.resize(window.size() * 2);
      continue;
    }
    std::memmove(window.data(), window.data() + stopped, size - stopped);
    size -= stopped;
    base += stopped;
  }
}

}  // namespace

Status ReadCsvRecords(const CsvByteSource& source, const CsvReadOptions& options,
                      size_t window_bytes, CsvRecordHandler& handler) {
  if (options.delimiter == ',') return ReadRecords<true>(source, options, window_bytes, handler);
  return ReadRecords<false>(source, options, window_bytes, handler);
}

namespace {

// Bytes after a copy in the writer's buffer that may be read as part of a word.
constexpr size_t kReadPastEnd = 8;

// CsvFieldNeedsQuotes for a field of `size` bytes (not empty) just copied to `copy`, with
// kReadPastEnd readable bytes after it.
inline bool CopyNeedsQuotes(const char* copy, size_t size) {
  // Most fields begin with a printable ASCII character other than a backslash, and only the
  // bytes that force quotes remain to be looked for.
  auto lead = static_cast<unsigned char>(copy[0]);
  if (lead <= ' ' || lead >= 0x80 || lead == '\\') {
    if (size == 2 && lead == '\\' && copy[1] == '.') return true;
    if (StartsWithWhiteSpace(std::string_view(copy, size))) return true;
  }
  return HasAnyByteBeforePadding<',', '"', '\r', '\n'>(copy, size);
}

}  // namespace

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.size() == 2 && field[0] == '\\' && field[1] == '.') return true;
  return StartsWithWhiteSpace(field) || HasQuotingByte(field);
}

bool CsvFieldNeedsQuotes(std::string_view field, char delimiter) {
  if (delimiter == ',') return CsvFieldNeedsQuotes(field);
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (StartsWithWhiteSpace(field)) return true;
  return std::any_of(field.begin(), field.end(), [delimiter](char c) {
    return c == delimiter || c == '"' || c == '\r' || c == '\n';
  });
}

CsvWriter::CsvWriter(int fd, std::string path, const CsvWriterOptions& options)
    : fd_(fd),
      path_(std::move(path)),
      delimiter_(options.delimiter),
      piece_bytes_(std::max<size_t>(options.piece_bytes, 1)) {
  buffer_.resize(piece_bytes_ + kReadPastEnd);
}

Status CsvWriter::WriteField(std::string_view field) {
  // The common case, a field that fits the buffer as it is: copied with its delimiter, and then
  // checked in the copy, which is at hand in the cache, for the bytes that call for quotes.
  if (!error_ && field.size() + 1 <= piece_bytes_ - buffered_) {
    char* out = buffer_.data() + buffered_;
    if (in_record_) *out++ = delimiter_;
    // An empty field may carry no buffer at all, which memcpy must not be given.
    if (!field.empty()) std::memcpy(out, field.data(), field.size());
    // The buffer has room for a word's read past its end.
    bool quoted = delimiter_ == ',' ? !field.empty() && CopyNeedsQuotes(out, field.size())
                                    : CsvFieldNeedsQuotes(field, delimiter_);
    if (!quoted) {
      buffered_ = static_cast<size_t>(out + field.size() - buffer_.data());
      in_record_ = true;
      return {};
    }
  }
  if (CsvFieldNeedsQuotes(field, delimiter_)) return WriteQuotedField(field);
  if (in_record_) Append(std::string_view(&delimiter_, 1));
  in_record_ = true;
  Append(field);
  return Outcome();
}

Status CsvWriter::WriteQuotedField(std::string_view field) {
  if (in_record_) Append(std::string_view(&delimiter_, 1));
  in_record_ = true;
  Append("\"");
  for (size_t quote; (quote = field.find('"')) != std::string_view::npos;) {
    Append(field.substr(0, quote + 1));
    Append("\"");
    field.remove_prefix(quote + 1);
  }
  Append(field);
  Append("\"");
  return Outcome();
}

Status CsvWriter::EndRecord() {
  Append("\n");
  in_record_ = false;
  return Outcome();
}

Status CsvWriter::WriteRecord(std::span<const std::string_view> fields) {
  for (std::string_view field : fields) {
    if (auto written = WriteField(field); !written) return written;
  }
  return EndRecord();
}

Status CsvWriter::Flush() {
  if (!error_ && buffered_ > 0) WriteOut();
  return Outcome();
}

// The buffer goes out only when more bytes arrive than it has room for, so a buffer filled to
// the last byte waits for the next call (or Flush).
void CsvWriter::Append(std::string_view bytes) {
  if (bytes.size() <= piece_bytes_ - buffered_) {
    if (!bytes.empty()) std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return;
  }
  while (!error_ && bytes.size() > piece_bytes_ - buffered_) {
    size_t room = piece_bytes_ - buffered_;
    std::memcpy(buffer_.data() + buffered_, bytes.data(), room);
    buffered_ = piece_bytes_;
    bytes.remove_prefix(room);
    WriteOut();
  }
  if (error_ || bytes.empty()) return;
  std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
}

void CsvWriter::WriteOut() {
  size_t written = 0;
  while (written < buffered_) {
    ssize_t n = ::write(fd_, buffer_.data() + written, buffered_ - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = Error{StrCat("write ", path_, ": ", n < 0 ? ErrnoText(errno) : "short write"),
                     ErrorKind::kIo};
      return;
    }
    written += static_cast<size_t>(n);
  }
  buffered_ = 0;
}


}  // namespace quillmark
