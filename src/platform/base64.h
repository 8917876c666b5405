// Standard base64 (the RFC 4648 alphabet with '=' padding) and base64url without padding.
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

// base64url (RFC 4648 section 5: '-' and '_' for '+' and '/') without padding.
std::string EncodeBase64Url(std::string_view bytes);

// Decodes base64url without padding. Any character outside its alphabet ('=' and line ends
// included) fails with "illegal base64 data at input byte N", as does a length that leaves a
// lone character at the end.
Result<std::string> DecodeBase64Url(std::string_view text);

}  // namespace quillmark
