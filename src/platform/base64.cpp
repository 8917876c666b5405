/*
 * Converts between bytes and base64 text by moving groups of three bytes through a 24-bit integer
 * as four 6-bit values. The decoder looks characters up in a table derived from the encoder's
 * alphabet, so the two cannot disagree. The base64url pair adds no bit work of its own: it
 * translates two characters, strips or restores the padding, and relies on the standard pair.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

#include "platform/text.h"

namespace quillmark {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Outside the range 0 to 63 of real values, so it can't be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index from going negative where char is signed.
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

std::unexpected<Error> IllegalAt(size_t position) {
  return Fail(ErrorKind::kCorrupt, StrCat("illegal base64 data at input byte ", position));
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t quantum[4];
  size_t filled = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsLineBreak(c)) {
      ++i;
      continue;
    }
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum, and ends the text.
      if (filled < 2) return IllegalAt(i);
      ++i;
      if (filled == 2) {
        while (i < text.size() && IsLineBreak(text[i])) ++i;
        if (i == text.size() || text[i] != '=') return IllegalAt(i);
        ++i;
      }
      while (i < text.size() && IsLineBreak(text[i])) ++i;
      if (i != text.size()) return IllegalAt(i);
      // Two characters carry one byte and three carry two. For "TWE=" the values 19, 22 and 4 give
      // the bytes 77 and 97, "Ma"; the low bits left over are dropped unchecked.
      const uint32_t bits =
          quantum[0] << 18 | quantum[1] << 12 | (filled == 3 ? quantum[2] << 6 : 0);
      out.push_back(static_cast<char>(bits >> 16));
      if (filled == 3) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
      return out;
    }
    const uint8_t value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value == kInvalid) return IllegalAt(i);
    quantum[filled++] = value;
    ++i;
    if (filled == 4) {
      const uint32_t bits = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8 & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      filled = 0;
    }
  }
  // The text ended inside a quantum without padding, so the position reported is the length of the
  // input.
  if (filled != 0) return IllegalAt(text.size());
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const uint32_t bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[bits >> 18]);
    out.push_back(kAlphabet[bits >> 12 & 0x3F]);
    out.push_back(kAlphabet[bits >> 6 & 0x3F]);
    out.push_back(kAlphabet[bits & 0x3F]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" gives 19 and 16, then two '=' to fill the quantum.
    const uint32_t bits = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[bits >> 18]);
    out.push_back(kAlphabet[bits >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[bits >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string EncodeBase64Url(std::string_view bytes) {
  std::string text = EncodeBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<std::string> DecodeBase64Url(std::string_view text) {
  std::string standard(text);
  for (size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || kDecodeTable[static_cast<unsigned char>(c)] == kInvalid) {
      // '+' and '/' need their own test because the table accepts them. Replacements are one for
      // one, so i is also the position in the caller's text.
      return IllegalAt(i);
    }
  }
  // A lone last character holds six bits, too few for a byte.
  if (standard.size() % 4 == 1) return IllegalAt(standard.size());
  // The outer remainder turns 4 into 0 when the length is already a multiple of four; a length of
  // 6 gets two '=', and 7 gets one.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return DecodeBase64(standard);
}

}  // namespace quillmark
