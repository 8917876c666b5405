#include "platform/shown_text.h"

#include <algorithm>

#include "platform/text.h"

namespace quillmark {
namespace {

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f; }

// True when `text` at `i` starts a C1 control in UTF-8 (U+0080 to U+009F: C2 80 to C2 9F).
bool IsC1At(std::string_view text, size_t i) {
  return i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xc2 &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool NeedsEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(text[i])) || IsC1At(text, i)) return true;
  }
  return false;
}

// The length of the longest start of `text` within `limit` bytes that ends on a UTF-8
// character boundary.
size_t CutPoint(std::string_view text, size_t limit) {
  size_t cut = std::min(limit, text.size());
  // Continuation bytes (10xxxxxx) belong to the character before them.
  size_t back = 0;
  while (cut > 0 && back < 3 && cut < text.size() &&
         (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
    --cut;
    ++back;
  }
  return cut;
}

}  // namespace

std::string ShownText(std::string_view text) {
  size_t left_out = 0;
  if (text.size() > kMaxShownBytes) {
    size_t cut = CutPoint(text, kMaxShownBytes);
    left_out = text.size() - cut;
    text = text.substr(0, cut);
  }
  if (left_out == 0 && !NeedsEscapes(text)) return std::string(text);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsControl(c)) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else if (IsC1At(text, i)) {
      unsigned char code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (left_out > 0) out += StrCat(" [... ", left_out, " more bytes not shown]");
  return out;
}

}  // namespace quillmark
