#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quillmark {
namespace {

bool AllZero(const unsigned char* begin, size_t size) {
  return std::all_of(begin, begin + size, [](unsigned char b) { return b == 0; });
}

// Sizes around the 256 bytes that macOS gives at most per call, so that every later chunk is
// seen to be filled too. Guard bytes on both sides must stay as they were.
TEST(SecureRandom, FillsExactlyTheBytesAskedFor) {
  constexpr size_t kGuard = 32;
  constexpr unsigned char kMark = 0;
  const size_t sizes[] = {0, 1, 16, 255, 256, 257, 512, 1000, 4096};
  for (size_t size : sizes) {
    std::vector<unsigned char> memory(kGuard + size + kGuard, kMark);
    unsigned char* buffer = memory.data() + kGuard;
    ASSERT_TRUE(SecureRandom(buffer, size).has_value()) << size;
    EXPECT_TRUE(AllZero(memory.data(), kGuard)) << "before, size " << size;
    EXPECT_TRUE(AllZero(buffer + size, kGuard)) << "after, size " << size;
    // 16 random bytes are all zero once in 2^128 tries.
    for (size_t at = 0; at + 16 <= size; at += 16) {
      EXPECT_FALSE(AllZero(buffer + at, 16)) << "bytes " << at << "+16 of " << size;
    }
  }
}

TEST(SecureRandom, TwoFillsDiffer) {
  unsigned char first[16] = {};
  unsigned char second[16] = {};
  ASSERT_TRUE(SecureRandom(first, sizeof first).has_value());
  ASSERT_TRUE(SecureRandom(second, sizeof second).has_value());
  EXPECT_FALSE(std::equal(std::begin(first), std::end(first), std::begin(second)));
}

}  // namespace
}  // namespace quillmark
