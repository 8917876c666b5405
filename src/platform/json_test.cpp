/*
 * Pins the JSON string writer to a table of exact outputs, then holds the functions that only
 * count or take shortcuts to what the writer produces. AppendJsonString is therefore the reference
 * in the random tests, and the table is what keeps the reference itself honest. Both random tests
 * seed their generator with a constant, so a failing input comes back on the next run of the same
 * build.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

namespace quillmark {
namespace {

// Appends after existing text so that a writer that cleared or overwrote `out` would fail the
// case; 7 is the length of "prefix:".
std::string Json(std::string_view s) {
  std::string out = "prefix:";
  AppendJsonString(out, s);
  return out.substr(7);
}

// `want` includes the surrounding quotes, so its length is also the answer expected from
// JsonStringSize.
struct Case {
  std::string_view name, input, want;
};

constexpr Case kCases[] = {
    {"empty", "", R"("")"},
    {"plain ascii", "Hello, world 123", R"("Hello, world 123")"},
    {"quote and backslash", R"(say "a\b")", R"("say \"a\\b\"")"},
    {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {"other control bytes", std::string_view("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
    {"delete passes", "\x7f", "\"\x7f\""},
    {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
    {"slash passes", "a/b", R"("a/b")"},
    {"two-byte letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"three-byte sign", "\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""},
    {"four-byte emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    {"replacement character itself passes", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"line separator", "a\xe2\x80\xa8z", R"("a\u2028z")"},
    {"paragraph separator", "\xe2\x80\xa9", R"("\u2029")"},
    {"neighbour of separators passes", "\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
    {"latin-1 byte", "caf\xe9", R"("caf\ufffd")"},
    {"latin-1 byte before ascii", "\xe9t\xe9", R"("\ufffdt\ufffd")"},
    {"lone continuation", "\x80", R"("\ufffd")"},
    {"truncated two-byte at end", "a\xc3", R"("a\ufffd")"},
    {"truncated three-byte", "\xe2\x82z", R"("\ufffd\ufffdz")"},
    {"truncated four-byte at end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
    {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
    {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
    {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"invalid lead bytes", "\xf5\xfe\xff", R"("\ufffd\ufffd\ufffd")"},
    {"valid after invalid", "\xff\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
    {"formula", "=B2*C2", R"("=B2*C2")"},
};

TEST(AppendJsonString, Cases) {
  for (const auto& c : kCases) EXPECT_EQ(Json(c.input), c.want) << c.name;
}

// Each call adds its own pair of quotes and leaves the earlier text alone, so an array can be
// built in one string.
TEST(AppendJsonString, AppendsToExistingText) {
  std::string out = "[";
  AppendJsonString(out, "a");
  out += ",";
  AppendJsonString(out, "<");
  EXPECT_EQ(out, R"(["a","\u003c")");
}

// The size must be exact for broken input too, not just an upper bound.
TEST(JsonStringSize, AgreesWithAppend) {
  for (const auto& c : kCases) EXPECT_EQ(JsonStringSize(c.input), c.want.size()) << c.name;

  // Random bytes, weighted towards the ones that take the slow paths.
  constexpr std::string_view kPieces[] = {"a",    "\"",   "\n",   "\x01", "<",
                                          "\xc3", "\xa9", "\xe2", "\x80", "\xa8",
                                          "\xf0", "\x9f", "\xed", "\xff", "z"};
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    // Lengths run from 0 to 39 pieces, each tried 50 times, so the empty string is covered as
    // well.
    const int length = round % 40;
    // Single bytes are joined blindly: E2, 80, A8 in a row make the line separator, which is
    // escaped whole, while E2 before an "a" is a broken sequence.
    for (int i = 0; i < length; ++i) input += kPieces[pick(random)];
    std::string out;
    AppendJsonString(out, input);
    EXPECT_EQ(JsonStringSize(input), out.size()) << input;
  }
}

// The shortcuts for text known to be valid UTF-8 must give exactly what the general path gives,
// at every position of the 16-byte blocks they scan.
TEST(ValidUtf8Shortcuts, AgreeWithTheGeneralPath) {
  // Each piece is one or more whole code points, so every joined input is valid UTF-8, as the
  // shortcuts require; a lone high byte must not be added here. Pieces of one to six bytes shift
  // what follows to different block positions. U+2027 shares its first two bytes with the
  // separators but passes unescaped.
  constexpr std::string_view kPieces[] = {"a",        "\"",         "\n",          "\x01",
                                          "<",        "&",          "\\",          "\u00e9",
                                          "\u20ac",   "\u2192",     "\u2028",       "\u2029",
                                          "\u0080",   "\U0001F600", "\u65e5\u672c", "z",
                                          "\r",        "\t",         "\b",          "\f",
                                          "\x1f",      ">",          "\x7f",        "\u2027"};
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  // Collects the input of every round for the final check. Whole code points stay whole when
  // joined, so the packed text is valid too.
  std::string packed;
  size_t packed_extra = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const int length = round % 50;
    for (int i = 0; i < length; ++i) input += kPieces[pick(random)];
    std::string general, shortcut;
    AppendJsonString(general, input);
    AppendValidUtf8JsonString(shortcut, input);
    EXPECT_EQ(shortcut, general) << input;
    EXPECT_EQ(ValidUtf8JsonStringSize(input), general.size()) << input;
    EXPECT_EQ(ValidUtf8EscapeExtra(input), general.size() - input.size() - 2) << input;
    JsonEscapes escapes = CountValidUtf8Escapes(input);
    EXPECT_EQ(escapes.quotes, static_cast<size_t>(std::count(input.begin(), input.end(), '"')))
        << input;
    // `others` counts added bytes, not characters: a single < contributes 5. A quote adds exactly
    // one byte, so for quotes the two counts agree.
    EXPECT_EQ(escapes.quotes + escapes.others, general.size() - input.size() - 2) << input;
    EXPECT_EQ(ValidUtf8NeedsNoEscape(input), general.size() == input.size() + 2) << input;
    packed += input;
    packed_extra += general.size() - input.size() - 2;
  }
  // Counted over many texts at once, the added bytes are the sum of each text's.
  EXPECT_EQ(ValidUtf8EscapeExtra(packed), packed_extra);
}

}  // namespace
}  // namespace quillmark
