// Scans for a few given byte values eight bytes at a time, in portable code: each 64-bit word is
// tested for a byte equal to any of them with a handful of arithmetic operations.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillmark {
namespace byte_scan_internal {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Non-zero exactly when one of the bytes of `word` is zero.
constexpr uint64_t ZeroByte(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// Non-zero exactly when one of the bytes of `word` is one of kBytes.
template <unsigned char... kBytes>
constexpr uint64_t AnyOf(uint64_t word) {
  return (ZeroByte(word ^ (kOnes * kBytes)) | ...);
}

template <unsigned char... kBytes>
constexpr std::array<bool, 256> MakeTable() {
  std::array<bool, 256> table{};
  ((table[kBytes] = true), ...);
  return table;
}
template <unsigned char... kBytes>
inline constexpr std::array<bool, 256> kTable = MakeTable<kBytes...>();

inline uint64_t Load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

}  // namespace byte_scan_internal

// True when `text` holds one of the bytes kBytes.
template <unsigned char... kBytes>
inline bool HasAnyByte(std::string_view text) {
  using namespace byte_scan_internal;
  const char* p = text.data();
  size_t n = text.size();
  if (n < 8) {
    // Short texts, the most common, without a branch per byte.
    bool found = false;
    for (size_t i = 0; i < n; ++i) found |= kTable<kBytes...>[static_cast<unsigned char>(p[i])];
    return found;
  }
  for (; n >= 8; p += 8, n -= 8) {
    if (AnyOf<kBytes...>(Load(p)) != 0) return true;
  }
  // The last word ends where the text ends and takes in bytes already looked at.
  return n > 0 && AnyOf<kBytes...>(Load(p + n - 8)) != 0;
}

// The same for `size` bytes at `p` where at least 8 more bytes after them may be read (their
// values do not matter): whole words only, the last one cut to the text.
template <unsigned char... kBytes>
inline bool HasAnyByteBeforePadding(const char* p, size_t size) {
  using namespace byte_scan_internal;
  if constexpr (std::endian::native != std::endian::little) {
    return HasAnyByte<kBytes...>(std::string_view(p, size));
  } else {
    for (; size >= 8; p += 8, size -= 8) {
      if (AnyOf<kBytes...>(Load(p)) != 0) return true;
    }
    if (size == 0) return false;
    // Bytes past the text are cleared to zero, which is none of kBytes.
    uint64_t word = Load(p) & ((uint64_t{1} << (8 * size)) - 1);
    return AnyOf<kBytes...>(word) != 0;
  }
}

}  // namespace quillmark
