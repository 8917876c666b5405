// The token cache file: where it is, its one-line JSON form, reading and writing it, and when a
// saved token is still good for a run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "google/oauth2.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace quillmark::google {

// Where the token cache is kept: in the folder the tool runs in.
inline constexpr std::string_view kTokenCachePath = "./quillmark-token.json";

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

// A cached token that cannot be renewed must outlast the run: one that runs out within this
// much would let a run clear a range and then be refused the append.
inline constexpr int64_t kUnrenewableTokenMinimumSeconds = 5 * 60;

// Reads the token cache file for a run starting at `clock.Now()`. Fails when it cannot be read
// (kNotFound when there is none; also when it is not a regular file of at most
// kMaxTokenFileBytes), when the token has expired (the file is then deleted; kExpired) or when
// it decoded with a fault. A token without a refresh token that runs out within
// kUnrenewableTokenMinimumSeconds counts as expired. With `keep_renewable`, an expired token
// that carries a refresh token is returned instead and the file kept.
Result<OAuthToken> LoadCachedToken(std::string_view path, const Clock& clock,
                                   bool keep_renewable = false);

// What a run says and does about who may read the token cache, from the file's owner and
// permission bits and the run's user. The cache holds a key to the user's spreadsheets: one
// readable by the group or others, or kept by another user, is named in a warning; one the run
// owns is then made private (0600).
struct TokenCacheExposure {
  std::vector<std::string> warnings;  // each one line, without "warning: "
  bool make_private = false;
};
TokenCacheExposure CheckTokenCacheAccess(std::string_view path, mode_t mode, uid_t owner,
                                         uid_t user);

// Looks at the token cache at `path`, when it is there, as CheckTokenCacheAccess says: writes
// its warnings to standard error and sets the mode to 0600 where asked. A failure to change the
// mode is one more warning.
void GuardTokenCache(std::string_view path);

// Deletes the token cache file, for a saved sign-in the token endpoint no longer accepts. A
// symbolic link stays; the file it leads to is deleted.
void RemoveTokenCache(std::string_view path);

}  // namespace quillmark::google
