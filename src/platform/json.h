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

// AppendJsonString and JsonStringSize for text the caller knows to be valid UTF-8: the same
// output, found faster because only the bytes that are escaped need looking for.
void AppendValidUtf8JsonString(std::string& out, std::string_view s);
size_t ValidUtf8JsonStringSize(std::string_view s);

// True when valid UTF-8 text `s` is written unchanged between the quotes of a JSON string.
bool ValidUtf8NeedsNoEscape(std::string_view s);

// True when `s` is ASCII that is written unchanged between the quotes of a JSON string: then it
// is valid UTF-8 too, found in one pass.
bool IsPlainJsonAscii(std::string_view s);

// The bytes that escapes add when valid UTF-8 text is written as JSON strings: for one text,
// JsonStringSize(s) - s.size() - 2. Additive, so it may be taken over many texts at once when
// they lie back to back and none splits a character.
size_t ValidUtf8EscapeExtra(std::string_view s);

// The escapes of valid UTF-8 text, told apart: the double quotes it holds, each adding one byte,
// and the bytes all other escapes add. `quotes + others` is ValidUtf8EscapeExtra(s).
struct JsonEscapes {
  size_t quotes = 0;
  size_t others = 0;
};
JsonEscapes CountValidUtf8Escapes(std::string_view s);

// Writes at `out` (room for 6 bytes) the escape AppendJsonString writes for the ASCII byte `c`,
// one of those it escapes: below 0x20, ", \, <, > or &. Returns its length.
size_t WriteAsciiJsonEscape(unsigned char c, char* out);

// The characters of `s` once written as a JSON string and read back: one for each valid UTF-8
// sequence and one for each byte that becomes U+FFFD.
size_t JsonStringCharacters(std::string_view s);

}  // namespace quillmark
