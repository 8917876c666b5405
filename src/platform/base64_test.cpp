/*
 * Pins down both base64 forms through fixed pairs of text and bytes, refusals with their exact
 * positions, and round trips. Show flattens a decoding result into "ok:" plus the bytes or
 * "error:" plus the message, so one string comparison covers success and failure alike. The
 * encoder tests feed their output or expected text back to the decoder, which ties the two
 * directions together.
 */
#include "platform/base64.h"

#include "testing/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmark {
namespace {

using testing::Show;

// Breaks text into lines of `width` characters, each ended by `line_end`.
std::string Wrap(std::string_view text, size_t width, std::string_view line_end) {
  std::string out;
  // The last line gets an ending too, even when it is shorter than the width, so the decoder also
  // meets a line end after the padding.
  for (size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out.append(line_end);
  }
  return out;
}

TEST(DecodeBase64, Cases) {
  struct Case {
    std::string_view name, input, want;
  };
  // Positions count every input byte from zero, and a text that stops too early reports its
  // length: "TQ=" fails at 3. "TR==" still gives "M" because R is 17, binary 010001, and only its
  // top two bits belong to the byte. The text "+/+/" covers the last two alphabet entries, 62 and
  // 63.
  constexpr Case kCases[] = {
      {"empty", "", "ok:"},
      {"only line ends", "\r\n\n", "ok:"},
      {"full quantum", "TWFu", "ok:Man"},
      {"one padding", "TWE=", "ok:Ma"},
      {"two paddings", "TQ==", "ok:M"},
      {"two quanta", "TWFuTWE=", "ok:ManMa"},
      {"line ends anywhere", "\nT\r\nWF\nu", "ok:Man"},
      {"line end inside padding", "TQ=\r\n=", "ok:M"},
      {"line end after padding", "TQ==\n", "ok:M"},
      {"all alphabet", "+/+/", "ok:\xfb\xff\xbf"},
      {"non-zero trailing bits accepted", "TR==", "ok:M"},
      {"padding cut off", "TQ", "error:illegal base64 data at input byte 2"},
      {"one padding of two", "TQ=", "error:illegal base64 data at input byte 3"},
      {"lone character", "TWFuT", "error:illegal base64 data at input byte 5"},
      {"padding at start", "=TQ=", "error:illegal base64 data at input byte 0"},
      {"padding in second place", "T===", "error:illegal base64 data at input byte 1"},
      {"data after padding", "TQ==TWFu", "error:illegal base64 data at input byte 4"},
      {"single padding then data", "TQ=u", "error:illegal base64 data at input byte 3"},
      {"blank", "TW Fu", "error:illegal base64 data at input byte 2"},
      {"tab", "TWFu\t", "error:illegal base64 data at input byte 4"},
      {"url alphabet", "-_-_", "error:illegal base64 data at input byte 0"},
      {"non-ascii", "TWF\xc3\xa9", "error:illegal base64 data at input byte 3"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Show(DecodeBase64(c.input)), c.want) << c.name;
  }
}

TEST(DecodeBase64, WrappedDocumentDecodesAsOneLine) {
  std::string document =
      R"({"installed":{"client_id":"id.apps.googleusercontent.com",)"
      R"("redirect_uris":["http://localhost"],"token_uri":"https://oauth2.googleapis.com/token"}})";
  const std::string encoded = EncodeBase64(document);
  // More than two full lines, so line ends fall in the middle of the data as well as at its end.
  ASSERT_GT(encoded.size(), 76u * 2);
  for (std::string_view line_end : {"\n", "\r\n"}) {
    EXPECT_EQ(Show(DecodeBase64(Wrap(encoded, 76, line_end))), "ok:" + document) << line_end.size();
  }
  // Without padding, find returns npos and substr copies the whole text. The assertion below stops
  // the test then, since nothing would have been cut off.
  const std::string cut = encoded.substr(0, encoded.find('='));
  ASSERT_NE(cut, encoded) << "document length must need padding";
  EXPECT_FALSE(DecodeBase64(Wrap(cut, 76, "\n")).has_value());
}

TEST(EncodeBase64, Cases) {
  struct Case {
    std::string_view input, want;
  };
  // The two zero bytes need an explicit length, because a view made from the bare literal would
  // end at the first one.
  constexpr Case kCases[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {"id:secret", "aWQ6c2VjcmV0"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string_view("\0\0", 2), "AAA="},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EncodeBase64(c.input), c.want) << c.input;
    EXPECT_EQ(Show(DecodeBase64(c.want)), "ok:" + std::string(c.input)) << c.input;
  }
}

TEST(EncodeBase64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // 37 leaves a remainder of 1 when divided by 3, so successive lengths 0, 37 and 74 leave 0, 1
  // and 2 bytes over and reach each form of padding in turn.
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    const std::string_view piece(bytes.data(), len);
    EXPECT_EQ(Show(DecodeBase64(EncodeBase64(piece))), "ok:" + std::string(piece)) << len;
  }
}

TEST(Base64Url, Cases) {
  struct Case {
    std::string_view name, bytes, text;
  };
  // The same bytes that give "+/+/" in the standard form give "-_-_" here. The JWT header is 27
  // bytes, a multiple of three, so its 36 characters would need no padding in either form.
  constexpr Case kCases[] = {
      {"empty", "", ""},
      {"one byte, no padding", "M", "TQ"},
      {"two bytes, no padding", "Ma", "TWE"},
      {"whole quantum", "Man", "TWFu"},
      {"url alphabet", "\xfb\xff\xbf", "-_-_"},
      {"JWT header", R"({"alg":"RS256","typ":"JWT"})", "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EncodeBase64Url(c.bytes), c.text) << c.name;
    EXPECT_EQ(Show(DecodeBase64Url(c.text)), "ok:" + std::string(c.bytes)) << c.name;
  }
}

TEST(DecodeBase64Url, Refuses) {
  struct Case {
    std::string_view name, input, want;
  };
  // Padding and line ends are refused here although the standard decoder takes them. The lone
  // character is reported at 5, the length of the text, because each character by itself is valid.
  constexpr Case kCases[] = {
      {"standard alphabet", "+/+/", "error:illegal base64 data at input byte 0"},
      {"padding", "TQ==", "error:illegal base64 data at input byte 2"},
      {"line end", "TW\nFu", "error:illegal base64 data at input byte 2"},
      {"lone character", "TWFuT", "error:illegal base64 data at input byte 5"},
      {"blank", "TW Fu", "error:illegal base64 data at input byte 2"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Show(DecodeBase64Url(c.input)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmark
