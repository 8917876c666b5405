#include "google/values_stream.h"

#include "google/value_cells.h"

namespace quillmark::google {
namespace {

// Room before the rows in pending_ for "[" (the first batch) or "[[]" (a later one, whose text
// starts with the comma after the previous row: the empty array stands for that row and is
// passed over). A stand-in of brackets keeps to itself: bytes after it never join its token.
constexpr size_t kLead = 3;
constexpr std::string_view kStandIn = "[]";

// Keys longer than this are not "values", however they are escaped.
constexpr size_t kLongestKey = 64;

bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Takes cells and rows and keeps none: the text around the rows is checked for faults only.
class NoSink : public ValueSink {
 public:
  Status Cell(std::string_view) override { return {}; }
  Status EndRow() override { return {}; }
  Status Restart() override { return {}; }
};

}  // namespace

ValuesAnswerStream::ValuesAnswerStream(ValueSink& sink, size_t batch_bytes, JsonScanPath path)
    : sink_(sink), batch_bytes_(batch_bytes), path_(path) {}

Status ValuesAnswerStream::Begin() {
  bool again = began_;
  began_ = true;
  in_rows_ = false;
  outer_.clear();
  depth_ = 0;
  in_string_ = escaped_ = false;
  root_is_object_ = root_seen_ = false;
  expect_ = Expect::kNothing;
  reading_key_ = false;
  key_.clear();
  values_seen_ = false;
  pending_.assign(kLead, ' ');
  cut_ = 0;
  first_batch_ = true;
  scan_ = {};
  if (again) return sink_.Restart();
  return {};
}

Status ValuesAnswerStream::Take(std::string_view bytes) {
  if (!began_) {
    if (auto began = Begin(); !began) return began;
  }
  Status status;
  while (!bytes.empty()) {
    size_t taken = in_rows_ ? TakeRows(bytes, status) : TakeOuter(bytes, status);
    if (!status) return status;
    bytes.remove_prefix(taken);
  }
  return status;
}

bool ValuesAnswerStream::KeyIsValues() const {
  if (key_ == "values") return true;
  if (key_.find('\\') == std::string::npos || key_.size() > kLongestKey) return false;
  // An escaped key is read as the decoder reads it.
  simdjson::dom::parser parser;
  std::string quoted = "\"" + key_ + "\"";
  std::string_view key;
  return parser.parse(quoted).get_string().get(key) == simdjson::SUCCESS && key == "values";
}

size_t ValuesAnswerStream::TakeOuter(std::string_view bytes, Status& status) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    bool escaped = escaped_;
    escaped_ = false;
    // Every byte of a key between its quotes is kept, as written.
    if (reading_key_ && !(c == '"' && !escaped) && key_.size() <= kLongestKey) key_.push_back(c);
    if (c == '\\' && !escaped) {
      escaped_ = true;
    } else if (c == '"' && !escaped) {
      if (in_string_) {
        in_string_ = false;
        if (reading_key_) {
          reading_key_ = false;
          expect_ = Expect::kColon;
        }
      } else {
        in_string_ = true;
        bool member = root_is_object_ && depth_ == 1;
        if (member && expect_ == Expect::kKey) {
          reading_key_ = true;
          key_.clear();
        } else if (member && expect_ == Expect::kValue) {
          expect_ = Expect::kAfterValue;
          if (KeyIsValues()) {
            if (values_seen_) status = sink_.Restart();
            values_seen_ = true;
          }
        }
      }
    } else if (!in_string_ && !IsJsonSpace(c)) {
      if (root_is_object_ && depth_ == 1 && expect_ == Expect::kValue) {
        // The first byte of a member's value.
        expect_ = Expect::kAfterValue;
        if (KeyIsValues()) {
          // A later `values` member replaces what an earlier one gave, as in a whole answer.
          if (values_seen_) status = sink_.Restart();
          values_seen_ = true;
          if (!status) return i;
          if (c == '[') {
            outer_.append(bytes.data(), i + 1);
            in_rows_ = true;
            first_batch_ = true;
            pending_.assign(kLead, ' ');
            cut_ = 0;
            scan_ = {};
            return i + 1;
          }
        }
      }
      switch (c) {
        case '{':
        case '[':
          if (!root_seen_) root_is_object_ = c == '{';
          root_seen_ = true;
          ++depth_;
          if (root_is_object_ && depth_ == 1) expect_ = Expect::kKey;
          break;
        case '}':
        case ']':
          --depth_;
          break;
        case ',':
          if (depth_ == 1) expect_ = Expect::kKey;
          break;
        case ':':
          if (depth_ == 1 && expect_ == Expect::kColon) expect_ = Expect::kValue;
          break;
        default:
          root_seen_ = true;
          break;
      }
    }
    if (!status) return i + 1;
  }
  outer_.append(bytes);
  return bytes.size();
}

size_t ValuesAnswerStream::TakeRows(std::string_view bytes, Status& status) {
  ArrayScan scan = ScanArrayPiece(bytes, scan_, path_);
  size_t taken = scan.array_end == ArrayScan::kNone ? bytes.size() : scan.array_end;
  size_t base = pending_.size();
  pending_.append(bytes.data(), taken);
  if (scan.element_end != ArrayScan::kNone && scan.element_end <= taken) {
    cut_ = base + scan.element_end;
  }
  if (scan.array_end != ArrayScan::kNone) {
    // The array closes: its last rows, and the text after it is the answer's again.
    status = DecodeBatch(pending_.size());
    in_rows_ = false;
    outer_.push_back(']');
    return taken + 1;
  }
  if (cut_ > kLead && cut_ - kLead >= batch_bytes_) status = DecodeBatch(cut_);
  return taken;
}

Status ValuesAnswerStream::DecodeBatch(size_t end) {
  // The batch is decoded as a document of its own: "[" and the rows, or "[[]" and the rows after
  // the previous batch (which start with the comma after its last row), then "]".
  size_t start = first_batch_ ? kLead - 1 : 0;
  pending_[start] = '[';
  if (!first_batch_) pending_.replace(1, kStandIn.size(), kStandIn);
  carry_.assign(pending_, end, std::string::npos);
  pending_.resize(end);
  pending_.push_back(']');
  size_t document_end = pending_.size();
  pending_.append(simdjson::SIMDJSON_PADDING, ' ');
  simdjson::padded_string_view text(pending_.data() + start, document_end - start,
                                    pending_.size() - start);
  Status sink_error;
  simdjson::ondemand::document document;
  simdjson::ondemand::array rows;
  simdjson::error_code code = parser_.iterate(text).get(document);
  if (code == simdjson::SUCCESS) code = document.get_array().get(rows);
  if (code == simdjson::SUCCESS) code = WalkRows(rows, sink_, sink_error, !first_batch_);
  first_batch_ = false;
  pending_.resize(kLead);
  pending_.append(carry_);
  cut_ = 0;
  if (code != simdjson::SUCCESS) return Fail(ErrorKind::kCorrupt, JsonDecodeError(code));
  return sink_error;
}

Status ValuesAnswerStream::Finish() {
  if (!began_) {
    if (auto began = Begin(); !began) return began;
  }
  NoSink checks_only;
  if (in_rows_) {
    // The answer ended inside the rows: the rows not yet decoded are checked with the text
    // before them, which fails as the whole answer fails, and nothing more is handed on.
    in_rows_ = false;
    std::string rest = outer_;
    if (!first_batch_) rest.append(kStandIn);
    rest.append(pending_, kLead, std::string::npos);
    if (auto checked = ReadValuesAnswer(rest, checks_only); !checked) return checked;
    return Fail(ErrorKind::kCorrupt, JsonDecodeError(simdjson::INCOMPLETE_ARRAY_OR_OBJECT));
  }
  if (auto checked = ReadValuesAnswer(outer_, checks_only); !checked) return checked;
  // Walking the answer reads only what it needs; the text around the rows is small, and is also
  // checked to be JSON throughout, so that no broken answer passes for a good one.
  simdjson::dom::parser parser;
  simdjson::dom::element ignored;
  if (auto code = parser.parse(outer_).get(ignored); code) {
    return Fail(ErrorKind::kCorrupt, JsonDecodeError(code));
  }
  return {};
}

}  // namespace quillmark::google
