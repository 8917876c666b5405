#include "platform/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillmark {
namespace {

TEST(ByteScan, CountByteCountsEveryMatchWhereverItLies) {
  // Neighbours that trip a borrow between the bytes of a word: a match next to 0x00, 0x01, 0x80
  // and 0xFF, matches in a row, and a tail shorter than a word.
  const std::string kTexts[] = {
      "",
      "\"",
      "a\"b\"\"c",
      std::string("\"\0\"\x01\"\x80\"\xFF\"", 9),
      "\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"",
      "no quotes in this text at all",
      std::string("\x22\x21\x23\xA2\x22\x02\x22", 7) + "0123456789\"",
  };
  for (const std::string& text : kTexts) {
    EXPECT_EQ(CountByte<'"'>(text), static_cast<size_t>(std::count(text.begin(), text.end(), '"')))
        << text;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (int b = 0; b < 256; ++b) all += static_cast<char>(255 - b);
  EXPECT_EQ(CountByte<0>(all), 2u);
  EXPECT_EQ(CountByte<0x80>(all), 2u);
  EXPECT_EQ(CountByte<0xFF>(all + "\xFF"), 3u);
}

}  // namespace
}  // namespace quillmark
