#include "google/auth_code.h"

#include "platform/log.h"
#include "platform/url.h"

namespace quillmark::google {

// Matches exactly what the lazy pattern "code=(.*?)&scope" matches: the leftmost "code=" that
// has an "&scope" somewhere after it, and the shortest text up to it. A later "code=" can only
// see fewer "&scope"s, so the first one decides. Linear in the input.
AuthCodeMatch FindAuthCode(std::string_view redirectURL) {
  constexpr std::string_view kStart = "code=";
  constexpr std::string_view kEnd = "&scope";
  size_t start = redirectURL.find(kStart);
  if (start == std::string_view::npos) return {};
  size_t code_begin = start + kStart.size();
  size_t end = redirectURL.find(kEnd, code_begin);
  if (end == std::string_view::npos) return {};
  return {true, redirectURL.substr(code_begin, end - code_begin)};
}

std::string ParseAuthCode(std::string_view redirectURL) {
  return DecodeAuthCode(FindAuthCode(redirectURL));
}

std::string DecodeAuthCode(const AuthCodeMatch& match) {
  if (!match.found) return "";
  log::Println({"Mathched oauth code: "});
  auto decoded = PathUnescape(match.code);
  if (!decoded) {
    log::Println({"fail to unescape url"});
    log::Fatal("Exit...");
  }
  return *decoded;
}

}  // namespace quillmark::google
