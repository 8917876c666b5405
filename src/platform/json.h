// Writing JSON text. (Reading JSON goes through simdjson.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark {

// Appends `s` as a JSON string literal, quotes included. " and \ get a backslash; \b \f \n \r \t
// are written as such and other bytes below 0x20 as \u00XX (lower-case hex); <, > and & as
// \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and \u2029. Each byte that is not part of
// valid UTF-8 becomes \ufffd, one per byte. Everything else is copied unchanged.
void AppendJsonString(std::string& out, std::string_view s);

// The number of bytes AppendJsonString appends for `s`.
size_t JsonStringSize(std::string_view s);

}  // namespace quillmark
