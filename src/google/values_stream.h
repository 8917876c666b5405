// Decodes a values answer as it arrives: the rows of its `values` array a batch at a time, cut
// after the last complete row, so memory stays at about one batch whatever the answer's size.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "google/values_json.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json_scan.h"

namespace quillmark::google {

class ValuesAnswerStream : public AnswerConsumer {
 public:
  // Rows are decoded once about this many bytes of complete rows have come in.
  static constexpr size_t kBatchBytes = 1 << 20;

  // Hands the cells to `sink` exactly as ReadValuesAnswer would: the same cells in the same
  // order, a restart at a second `values` member, and a fault of the answer refused with the
  // decoder's error. Cells decoded before a fault are handed over; the caller discards them.
  explicit ValuesAnswerStream(ValueSink& sink, size_t batch_bytes = kBatchBytes,
                              JsonScanPath path = JsonScanPath::kFastest);

  // Starts the answer; a second start (the request was sent again) restarts the sink.
  Status Begin() override;
  // Takes the next bytes of the answer, in pieces cut anywhere.
  Status Take(std::string_view bytes) override;
  // The answer is complete: decodes the rows left and checks the text around the rows.
  Status Finish();

  // True once Begin was called.
  bool began() const { return began_; }

 private:
  enum class Expect { kNothing, kKey, kColon, kValue, kAfterValue };

  // Follows the text outside the rows a byte at a time; returns how many bytes of `bytes` it
  // took, stopping after the bracket that opens the rows of a `values` member.
  size_t TakeOuter(std::string_view bytes, Status& status);
  // Takes rows until the array closes; returns how many bytes it took (the closing bracket
  // included).
  size_t TakeRows(std::string_view bytes, Status& status);
  // Decodes the rows in pending_ up to `end` and keeps the bytes after it for the next batch.
  Status DecodeBatch(size_t end);
  // True when the key of the member being read is "values".
  bool KeyIsValues() const;

  ValueSink& sink_;
  size_t batch_bytes_;
  JsonScanPath path_;
  bool began_ = false;
  bool in_rows_ = false;

  // The answer with the text of every `values` array left out: `"values":[]`.
  std::string outer_;
  int64_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool root_is_object_ = false;
  bool root_seen_ = false;
  Expect expect_ = Expect::kNothing;
  bool reading_key_ = false;
  std::string key_;
  bool values_seen_ = false;

  // Rows not yet decoded, after three bytes of room for the opening of the batch's document.
  std::string pending_;
  // Offset in pending_ just past the last complete row; 0 when none.
  size_t cut_ = 0;
  bool first_batch_ = true;
  JsonScanState scan_;
  std::string carry_;
  simdjson::ondemand::parser parser_;
};

}  // namespace quillmark::google
