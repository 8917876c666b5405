// The token cache file: its one-line JSON form, and reading and writing the file itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/oauth2.h"

namespace quillmark {

// The largest token cache file read; a larger one counts as unreadable.
inline constexpr size_t kMaxTokenFileBytes = 1 << 20;

// The content of the cache file at `path`: a regular file of at most kMaxTokenFileBytes. Any
// other file (a folder, a FIFO, a device, a larger file) fails as unreadable.
Result<std::string> ReadTokenFile(std::string_view path);

// Reads the token fields of a cache file's text: the first JSON value, anything after it
// ignored. A member named twice counts once, by its last value. A token field that holds a
// control character is a fault. Fields read without fault keep their values; the first fault,
// in the order access token, token type, refresh token, expiry, is returned.
Status DecodeTokenFile(std::string_view text, OAuthToken& token);

// The cache file's content for a token: one JSON line.
std::string TokenFileText(const OAuthToken& token);

// Replaces the file at `path` whole with the token, permission bits 0600: the file holds either
// its old content or the whole new one, also when the process is interrupted.
Status WriteTokenFile(std::string_view path, const OAuthToken& token);

}  // namespace quillmark
