/*
 * Checks that strings and vectors grown through the big-buffer helpers keep their content and get
 * at least the room asked for, with sizes on both sides of the huge-page threshold.
 */
#include "platform/big_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmark {
namespace {

TEST(ReserveLarge, KeepsTheContentAndMakesRoom) {
  for (size_t capacity : {size_t{0}, size_t{10}, kHugePageBytes - 1, 3 * kHugePageBytes + 17}) {
    std::string text = "kept";
    ReserveLarge(text, capacity);
    EXPECT_EQ(text, "kept") << capacity;
    EXPECT_GE(text.capacity(), capacity);
    // Every byte of the block can be written.
    text.resize(text.capacity(), 'x');
    EXPECT_EQ(text.substr(0, 5), "keptx") << capacity;

    std::vector<uint32_t> items = {7};
    // Dividing by the four bytes of an item keeps the block near the string's size: 3 * 2 MiB + 17
    // bytes gives 1572868 items, or 6291472 bytes.
    ReserveLarge(items, capacity / 4);
    EXPECT_GE(items.capacity(), capacity / 4);
    EXPECT_EQ(items, std::vector<uint32_t>{7}) << capacity;
  }
}

TEST(ResizeForOverwrite, KeepsTheBytesBeforeAndSetsTheSize) {
  struct Case {
    size_t reserve, size;
  };
  // {0, 27} grows the string's own room to more than 27 bytes.
  const Case kCases[] = {{0, 0},  {0, 100}, {kHugePageBytes * 2, kHugePageBytes + 5},
                         {64, 3}, {0, 27}};
  for (const auto& c : kCases) {
    std::string text = "abc";
    ReserveLarge(text, c.reserve);
    ResizeForOverwrite(text, c.size);
    ASSERT_EQ(text.size(), c.size);
    // Added bytes are unspecified, so only the old ones are compared; for size 0 both sides are
    // empty.
    EXPECT_EQ(text.substr(0, 3), std::string("abc").substr(0, c.size));
  }
}

}  // namespace
}  // namespace quillmark
