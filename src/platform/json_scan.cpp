#include "platform/json_scan.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmark {
namespace {

// The bytes of a block of 64 that matter to the structure, one bit per byte, the first byte in
// the lowest bit.
struct BlockMasks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;   // [ and {
  uint64_t close = 0;  // ] and }
};

// The reference: one byte at a time, the state carried byte to byte. Returns true when the
// array's end was found (and recorded).
bool ScanBytes(const char* data, size_t begin, size_t end, JsonScanState& state,
               ArrayScan& scan) {
  for (size_t i = begin; i < end; ++i) {
    char c = data[i];
    bool escaped = state.escaped;
    state.escaped = false;
    if (c == '\\') {
      state.escaped = !escaped;
      continue;
    }
    if (c == '"') {
      if (!escaped) state.in_string = !state.in_string;
      continue;
    }
    if (state.in_string) continue;
    if (c == '[' || c == '{') {
      ++state.depth;
    } else if (c == ']' || c == '}') {
      --state.depth;
      if (state.depth == 0) {
        scan.element_end = i + 1;
      } else if (state.depth < 0) {
        scan.array_end = i;
        return true;
      }
    }
  }
  return false;
}

// Eight bytes at a time in plain integer arithmetic.
namespace words {

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kHigh = 0x8080808080808080ull;
constexpr uint64_t kOnes = 0x0101010101010101ull;

// The high bit of each byte of `word` that is zero, exactly (no borrow runs into the next byte).
inline uint64_t ZeroBytes(uint64_t word) { return ~(((word & kLow7) + kLow7) | word) & kHigh; }

// The high bits of the eight bytes gathered into the low eight bits, byte 0 lowest.
inline uint64_t Gather(uint64_t high_bits) {
  return ((high_bits >> 7) * 0x0102040810204080ull) >> 56;
}

inline uint64_t Equal(uint64_t word, unsigned char byte) {
  return Gather(ZeroBytes(word ^ (kOnes * byte)));
}

inline BlockMasks Classify(const char* p) {
  BlockMasks m;
  for (int k = 0; k < 8; ++k) {
    uint64_t word;
    std::memcpy(&word, p + 8 * k, 8);
    int shift = 8 * k;
    m.quote |= Equal(word, '"') << shift;
    m.backslash |= Equal(word, '\\') << shift;
    m.open |= (Equal(word, '[') | Equal(word, '{')) << shift;
    m.close |= (Equal(word, ']') | Equal(word, '}')) << shift;
  }
  return m;
}

}  // namespace words

#if defined(__SSE2__)
namespace sse2 {

inline uint64_t Equal(__m128i bytes, char c) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}

inline BlockMasks Classify(const char* p) {
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    int shift = 16 * k;
    m.quote |= Equal(bytes, '"') << shift;
    m.backslash |= Equal(bytes, '\\') << shift;
    m.open |= (Equal(bytes, '[') | Equal(bytes, '{')) << shift;
    m.close |= (Equal(bytes, ']') | Equal(bytes, '}')) << shift;
  }
  return m;
}

}  // namespace sse2
#endif

// Each bit set where an odd number of `bits` lie at or below it.
inline uint64_t PrefixXor(uint64_t bits) {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  bits ^= bits << 32;
  return bits;
}

// The bytes that follow an escaping backslash. A backslash escapes the byte after it unless it
// is escaped itself; `carry` says the block's first byte is escaped, and is set for the next
// block when its last byte escapes.
inline uint64_t EscapedBytes(uint64_t backslash, bool& carry) {
  uint64_t escaped = 0;
  if (carry) {
    escaped = 1;
    backslash &= ~uint64_t{1};
    carry = false;
  }
  while (backslash != 0) {
    int at = std::countr_zero(backslash);
    backslash &= backslash - 1;
    if (at == 63) {
      carry = true;
      break;
    }
    escaped |= uint64_t{1} << (at + 1);
    backslash &= ~(uint64_t{1} << (at + 1));
  }
  return escaped;
}

// Scans whole blocks of 64 bytes from `begin`; returns where it stopped (at the last whole
// block's end, or the array's end). Returns true in `ended` when the array ended.
template <BlockMasks (*kClassify)(const char*)>
size_t ScanBlocks(const char* data, size_t begin, size_t end, JsonScanState& state,
                  ArrayScan& scan, bool& ended) {
  size_t at = begin;
  for (; end - at >= 64; at += 64) {
    BlockMasks m = kClassify(data + at);
    uint64_t escaped = 0;
    if (m.backslash != 0 || state.escaped) escaped = EscapedBytes(m.backslash, state.escaped);
    uint64_t quotes = m.quote & ~escaped;
    uint64_t inside = PrefixXor(quotes) ^ (state.in_string ? ~uint64_t{0} : 0);
    state.in_string = (inside >> 63) != 0;
    uint64_t open = m.open & ~inside;
    uint64_t close = m.close & ~inside;
    uint64_t events = open | close;
    while (events != 0) {
      int bit = std::countr_zero(events);
      events &= events - 1;
      if ((open >> bit) & 1) {
        ++state.depth;
        continue;
      }
      --state.depth;
      if (state.depth == 0) {
        scan.element_end = at + static_cast<size_t>(bit) + 1;
      } else if (state.depth < 0) {
        scan.array_end = at + static_cast<size_t>(bit);
        state.in_string = false;
        state.escaped = false;
        ended = true;
        return at;
      }
    }
  }
  return at;
}

}  // namespace

ArrayScan ScanArrayPiece(std::string_view piece, JsonScanState& state, JsonScanPath path) {
  ArrayScan scan;
  const char* data = piece.data();
  size_t end = piece.size();
  size_t at = 0;
  bool ended = false;
  if constexpr (std::endian::native == std::endian::little) {
    switch (path) {
      case JsonScanPath::kBytes:
        break;
      case JsonScanPath::kWords:
        at = ScanBlocks<words::Classify>(data, 0, end, state, scan, ended);
        break;
      case JsonScanPath::kFastest:
#if defined(__SSE2__)
        at = ScanBlocks<sse2::Classify>(data, 0, end, state, scan, ended);
#else
        at = ScanBlocks<words::Classify>(data, 0, end, state, scan, ended);
#endif
        break;
    }
  }
  if (ended) return scan;
  // The last bytes, short of a block, one at a time.
  ScanBytes(data, at, end, state, scan);
  return scan;
}

}  // namespace quillmark
