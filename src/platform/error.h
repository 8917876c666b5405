// Errors as values: every operation below the mode handlers returns one of these.
#pragma once

#include <cctype>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace quillmark {

// An error carries the text that the user may see inside a message ("%v" of an error).
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The system's text for an errno value, in lower case as it reads inside a message
// ("no such file or directory").
inline std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace quillmark
