#include "platform/json.h"

#include <array>
#include <cstdint>

namespace quillmark {
namespace {

// What a byte of the input needs.
enum ByteClass : uint8_t {
  kPlain,    // copied as it is
  kEscaped,  // an ASCII byte written as an escape
  kLead,     // starts a multi-byte UTF-8 sequence, or is not valid UTF-8 at all
};

constexpr std::array<ByteClass, 256> MakeClassTable() {
  std::array<ByteClass, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      table[c] = kEscaped;
    } else if (c >= 0x80) {
      table[c] = kLead;
    } else {
      table[c] = kPlain;
    }
  }
  return table;
}

constexpr std::array<ByteClass, 256> kClass = MakeClassTable();

constexpr std::string_view kReplacement = "\\ufffd";

// The escape for an ASCII byte of class kEscaped.
std::string_view AsciiEscape(unsigned char c, char (&buffer)[6]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      buffer[0] = '\\';
      buffer[1] = 'u';
      buffer[2] = '0';
      buffer[3] = '0';
      buffer[4] = kHex[c >> 4];
      buffer[5] = kHex[c & 0xF];
      return std::string_view(buffer, 6);
    }
  }
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of `s` (whose first byte is >= 0x80), or 0 when
// the first byte does not begin one. Overlong forms, surrogates and code points above U+10FFFF
// are not valid.
size_t ValidSequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return s.size() >= 2 && IsContinuation(at(1)) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) && IsContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// One pass over `s` shared by writing and measuring, so the two can never disagree. `sink` takes
// each piece of output.
template <typename Sink>
void EscapeJsonString(std::string_view s, Sink&& sink) {
  sink(std::string_view("\""));
  size_t run_start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    const ByteClass cls = kClass[c];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kLead) {
      const size_t len = ValidSequenceLength(s.substr(i));
      if (len == 0) {
        sink(s.substr(run_start, i - run_start));
        sink(kReplacement);
        run_start = ++i;
        continue;
      }
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which end a line in JavaScript.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        sink(s.substr(run_start, i - run_start));
        sink(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? std::string_view("\\u2028")
                                                          : std::string_view("\\u2029"));
        i += 3;
        run_start = i;
        continue;
      }
      i += len;
      continue;
    }
    sink(s.substr(run_start, i - run_start));
    char buffer[6];
    sink(AsciiEscape(c, buffer));
    run_start = ++i;
  }
  sink(s.substr(run_start, n - run_start));
  sink(std::string_view("\""));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  EscapeJsonString(s, [&out](std::string_view piece) { out.append(piece); });
}

size_t JsonStringSize(std::string_view s) {
  size_t size = 0;
  EscapeJsonString(s, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

}  // namespace quillmark
