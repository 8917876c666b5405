#include "platform/json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr std::string_view AsciiEscape(unsigned char c, char (&buffer)[6]) {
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

// The index of the first byte at or after `i` that is not copied as it is (or `n`). Cell text is
// mostly plain ASCII, so blocks of 16 bytes are checked at once where the processor allows.
inline size_t SkipPlain(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: bytes from 0x80 up are negative, so this also catches every non-ASCII byte.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, ampersand));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && kClass[static_cast<unsigned char>(s[i])] == kPlain) ++i;
  return i;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `p` starts something valid UTF-8 text escapes: an escaped
// ASCII byte, or the E2 80 that begins U+2028 and U+2029 (at least 17 bytes must be readable).
inline unsigned EscapeMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  // Unsigned v <= 0x1F.
  __m128i special = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  const __m128i line_separator =
      _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))),
                    _mm_cmpeq_epi8(next, _mm_set1_epi8(static_cast<char>(0x80))));
  special = _mm_or_si128(special, line_separator);
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The bytes the escape of each ASCII byte adds to it: 0 for the bytes copied as they are.
constexpr std::array<uint8_t, 256> MakeExtraTable() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 0x80; ++c) {
    if (kClass[c] != kEscaped) continue;
    char buffer[6] = {};
    table[c] = static_cast<uint8_t>(AsciiEscape(static_cast<unsigned char>(c), buffer).size() - 1);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kEscapeExtra = MakeExtraTable();

#if defined(__SSE2__)
// One bit for each double quote among the 16 bytes at p.
inline unsigned QuoteMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
}
#endif

// The bytes the escape of valid UTF-8 text adds at s[i], where s[i] may start one (0 if not).
inline size_t EscapeExtraAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return kEscapeExtra[c];
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    return 3;  // three bytes become the six of \u2028 or \u2029
  }
  return 0;
}

// True when valid UTF-8 text `s` needs no escape.
inline bool ValidUtf8IsPlain(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 17 <= n; i += 16) {
    unsigned mask = EscapeMask16(s.data() + i);
    while (mask != 0) {
      if (EscapeExtraAt(s, i + static_cast<size_t>(__builtin_ctz(mask))) != 0) return false;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (EscapeExtraAt(s, i) != 0) return false;
  }
  return true;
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
      i = SkipPlain(s, i + 1);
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
  // Most cells need no escape at all: one copy between the quotes.
  if (SkipPlain(s, 0) == s.size()) {
    size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  EscapeJsonString(s, [&out](std::string_view piece) { out.append(piece); });
}

void AppendValidUtf8JsonString(std::string& out, std::string_view s) {
  if (!ValidUtf8IsPlain(s)) {
    EscapeJsonString(s, [&out](std::string_view piece) { out.append(piece); });
    return;
  }
  size_t at = out.size();
  out.resize(at + s.size() + 2);
  char* p = out.data() + at;
  *p = '"';
  std::memcpy(p + 1, s.data(), s.size());
  p[s.size() + 1] = '"';
}

bool ValidUtf8NeedsNoEscape(std::string_view s) { return ValidUtf8IsPlain(s); }

size_t WriteAsciiJsonEscape(unsigned char c, char* out) {
  char buffer[6];
  std::string_view escape = AsciiEscape(c, buffer);
  std::memcpy(out, escape.data(), escape.size());
  return escape.size();
}

bool IsPlainJsonAscii(std::string_view s) { return SkipPlain(s, 0) == s.size(); }

size_t ValidUtf8EscapeExtra(std::string_view s) {
  JsonEscapes escapes = CountValidUtf8Escapes(s);
  return escapes.quotes + escapes.others;
}

#if defined(__SSE2__)
namespace {

// The set bits of a 16-bit mask, without relying on a population-count instruction.
inline size_t CountBits16(unsigned mask) {
  mask = mask - ((mask >> 1) & 0x5555u);
  mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
  mask = (mask + (mask >> 4)) & 0x0F0Fu;
  return (mask + (mask >> 8)) & 0x1Fu;
}

}  // namespace
#endif

JsonEscapes CountValidUtf8Escapes(std::string_view s) {
  JsonEscapes escapes;
  size_t i = 0;
  const size_t n = s.size();
#if defined(__SSE2__)
  // Quotes, the most common escape in CSV text, are counted a block at a time; the other hits
  // one by one. `keep` leaves out the hits of a block that were counted already.
  auto count_block = [&](const char* block, size_t at, unsigned keep) {
    const unsigned quotes = QuoteMask16(block) & keep;
    escapes.quotes += CountBits16(quotes);
    for (unsigned mask = EscapeMask16(block) & keep & ~quotes; mask != 0; mask &= mask - 1) {
      escapes.others += EscapeExtraAt(s, at + static_cast<size_t>(__builtin_ctz(mask)));
    }
  };
  for (; i + 17 <= n; i += 16) count_block(s.data() + i, i, 0xFFFF);
  if (i < n && n >= 17) {
    // The rest but the last byte, in a block that ends where the text does: its first bytes,
    // counted already, are left out. A block looks one byte past itself, so the last byte is
    // counted below on its own.
    const size_t at = n - 17;
    count_block(s.data() + at, at, (0xFFFFu << (i - at)) & 0xFFFFu);
    i = n - 1;
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == '"') {
      ++escapes.quotes;
    } else {
      escapes.others += EscapeExtraAt(s, i);
    }
  }
  return escapes;
}

size_t ValidUtf8JsonStringSize(std::string_view s) {
  if (ValidUtf8IsPlain(s)) return s.size() + 2;
  return JsonStringSize(s);
}

size_t JsonStringSize(std::string_view s) {
  if (SkipPlain(s, 0) == s.size()) return s.size() + 2;
  size_t size = 0;
  EscapeJsonString(s, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

}  // namespace quillmark

namespace quillmark {

size_t JsonStringCharacters(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t length = ValidSequenceLength(s.substr(i));
    i += length == 0 ? 1 : length;
  }
  return count;
}

}  // namespace quillmark
