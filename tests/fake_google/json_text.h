// Writing JSON text by hand: the fake's answers are small and their member order matters to
// tests that compare bytes, so no writer library is used.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace fake_google {

// `text` as a JSON string literal, quotes included. Bytes of 0x80 and above pass unchanged, so
// valid UTF-8 stays valid UTF-8.
inline std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
          out.append(buffer);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Google's error object: {"error":{"code":400,"message":"...","status":"INVALID_ARGUMENT"}}.
inline std::string GoogleErrorJson(int code, std::string_view message, std::string_view status) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + JsonQuote(message) +
         ",\"status\":" + JsonQuote(status) + "}}";
}

}  // namespace fake_google
