// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillmark {

namespace text_internal {
inline void AppendPiece(std::string& out, std::string_view piece) { out.append(piece); }
inline void AppendPiece(std::string& out, const char* piece) { out.append(piece); }
inline void AppendPiece(std::string& out, const std::string& piece) { out.append(piece); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
template <typename Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, char> && !std::is_same_v<Int, bool>)
inline void AppendPiece(std::string& out, Int value) {
  out.append(std::to_string(value));
}
}  // namespace text_internal

// Concatenates texts, characters and whole numbers (in decimal digits).
template <typename... Pieces>
std::string StrCat(const Pieces&... pieces) {
  std::string out;
  (text_internal::AppendPiece(out, pieces), ...);
  return out;
}

}  // namespace quillmark
