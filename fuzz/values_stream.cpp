// The decoder of a values answer as it arrives, on arbitrary answers cut at arbitrary places: of
// JSON answers it must accept exactly those the whole-answer decoder accepts, with the same rows.
// The first three bytes choose the cuts, the batch size and how bytes are classified.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "google/values_json.h"
#include "google/values_stream.h"
#include "platform/json_scan.h"

namespace {

// The rows as [a|b] with a restart forgetting all before it: what a download file would hold.
class TextSink : public quillmark::google::ValueSink {
 public:
  quillmark::Status Cell(std::string_view text) override {
    text_ += open_ ? "|" : "[";
    open_ = true;
    // Lengths keep cells apart whatever bytes they hold.
    text_ += std::to_string(text.size()) + ":";
    text_.append(text);
    return {};
  }
  quillmark::Status EndRow() override {
    text_ += open_ ? "]" : "[]";
    open_ = false;
    return {};
  }
  quillmark::Status Restart() override {
    text_.clear();
    open_ = false;
    return {};
  }
  std::string text_;
  bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t cut_seed = data[0];
  size_t batch_bytes = 1 + data[1] * 7u;
  auto path = static_cast<quillmark::JsonScanPath>(data[2] % 3);
  std::string_view answer(reinterpret_cast<const char*>(data + 3), size - 3);

  TextSink whole_sink;
  std::string copy(answer);
  auto whole = quillmark::google::ReadValuesAnswer(copy, whole_sink);

  TextSink streamed_sink;
  quillmark::google::ValuesAnswerStream stream(streamed_sink, batch_bytes, path);
  quillmark::Status streamed = stream.Begin();
  // Pieces of 1 to 64 bytes, their sizes drawn from a small generator seeded by the input.
  uint32_t state = cut_seed * 2654435761u + 1;
  size_t at = 0;
  while (streamed && at < answer.size()) {
    state = state * 1103515245u + 12345u;
    size_t piece = 1 + (state >> 16) % 64;
    if (piece > answer.size() - at) piece = answer.size() - at;
    streamed = stream.Take(answer.substr(at, piece));
    at += piece;
  }
  if (streamed) streamed = stream.Finish();

  // Answers that are JSON are decoded alike: accepted by both with the same rows, or refused by
  // both. The whole answer's decoder reads only what it needs and lets some broken JSON through;
  // of that, the stream may refuse more, and may read it differently.
  simdjson::dom::parser parser;
  simdjson::dom::element ignored;
  bool is_json = parser.parse(answer.data(), answer.size()).get(ignored) == simdjson::SUCCESS;
  if (!streamed) {
    FUZZ_CHECK(streamed.error().kind == quillmark::ErrorKind::kCorrupt);
    FUZZ_CHECK_MSG(streamed.error().message.starts_with("json: "), streamed.error().message);
  }
  if (is_json) {
    FUZZ_CHECK_MSG(whole.has_value() == streamed.has_value(),
                   whole ? streamed.error().message : whole.error().message);
    if (whole) FUZZ_CHECK_MSG(whole_sink.text_ == streamed_sink.text_, streamed_sink.text_);
  }
  return 0;
}
