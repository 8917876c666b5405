// Follows the structure of a JSON text that arrives in pieces: which bytes lie inside strings
// and how deep the brackets and braces outside them nest, so that a long array can be cut after
// a complete element without decoding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmark {

// Where the text stands after the bytes scanned so far.
struct JsonScanState {
  bool in_string = false;
  // The next byte follows an escaping backslash.
  bool escaped = false;
  // Brackets and braces opened and not yet closed, outside strings, counted from where the
  // scan began (the inside of an array is depth 0).
  int64_t depth = 0;
};

// What a scan of one piece found.
struct ArrayScan {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Offset just past the last bracket or brace that brought the depth back to 0: the end of a
  // complete element of the array. kNone when there was none.
  size_t element_end = kNone;
  // Offset of the bracket or brace that took the depth below 0 (the array's own end). The scan
  // stops there. kNone when the piece ends first.
  size_t array_end = kNone;
};

// How the bytes are classified: a byte at a time (the reference), eight at a time in portable
// code, or sixteen at a time with SSE2 where the CPU has it.
enum class JsonScanPath { kBytes, kWords, kFastest };

// Scans `piece` from `state` (the piece continues the text the state was left by) and leaves
// the state at the end of the piece, or at the array's end. Escapes count wherever they stand, as
// a JSON decoder's first pass counts them; the text need not be valid JSON.
ArrayScan ScanArrayPiece(std::string_view piece, JsonScanState& state,
                         JsonScanPath path = JsonScanPath::kFastest);

}  // namespace quillmark
