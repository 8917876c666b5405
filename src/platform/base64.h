// Standard base64 (the RFC 4648 alphabet with '=' padding).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillmark {

// Decodes standard base64 padded to a multiple of four characters. CR and LF are skipped wherever
// they stand; any other character outside the alphabet, or missing or misplaced padding, fails
// with "illegal base64 data at input byte N". Bits left over in the last character are ignored.
// Empty input decodes to empty.
Result<std::string> DecodeBase64(std::string_view text);

// Encodes bytes as standard base64 with padding, on one line.
std::string EncodeBase64(std::string_view bytes);

}  // namespace quillmark
