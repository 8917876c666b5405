/*
 * Checks ShownText with a table of exact input and output pairs around control characters and the
 * size limit, then with one very large text.
 */
#include "platform/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmark {
namespace {

TEST(ShownText, Cases) {
  struct Case {
    std::string name, text, want;
  };
  // The longest text that comes back unchanged; one more byte adds the note.
  const std::string long_plain(kMaxShownBytes, 'a');
  // "é" (C3 A9) across the limit: the cut falls before it.
  const std::string split = std::string(kMaxShownBytes - 1, 'b') + "\xc3\xa9" + "cd";
  // The NUL case passes a length of 3, since the string would otherwise end at the NUL. Some
  // literals are split so that a following hex digit does not join the \x escape.
  const Case cases[] = {
      {"plain text stays", "Quota exceeded.", "Quota exceeded."},
      {"line feed and tab stay", "line one\n\tline two", "line one\n\tline two"},
      {"UTF-8 stays", "Fehler: ung\xc3\xbcltig \xe2\x80\x94 nein", "Fehler: ung\xc3\xbcltig \xe2\x80\x94 nein"},
      {"escape sequences are shown", "\x1b]0;pwned\x07\x1b[2J\x1b[31mFAKE",
       "\\x1b]0;pwned\\x07\\x1b[2J\\x1b[31mFAKE"},
      {"carriage return and DEL", "a\rb\x7f", "a\\x0db\\x7f"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"C1 control in UTF-8", "x\xc2\x9b" "31m", "x\\u009b31m"},
      {"no-break space is no control", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"exactly the limit stays", long_plain, long_plain},
      {"one byte past the limit is cut", long_plain + "z",
       long_plain + " [... 1 more bytes not shown]"},
      {"the cut never splits a character", split,
       std::string(kMaxShownBytes - 1, 'b') + " [... 4 more bytes not shown]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownText(c.text), c.want) << c.name;
}

TEST(ShownText, FiftyMegabytesShrinkToTheLimitAndANote) {
  // The note must count 50000000 - 65536 = 49934464 bytes.
  std::string body(50'000'000, '<');
  std::string shown = ShownText(body);
  EXPECT_EQ(shown, std::string(kMaxShownBytes, '<') + " [... " +
                       std::to_string(50'000'000 - kMaxShownBytes) + " more bytes not shown]");
}

}  // namespace
}  // namespace quillmark
