#include "google/token_cache.h"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <optional>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/timefmt.h"

namespace quillmark::google {
namespace {

// The first JSON value of `text` (objects and arrays balanced, strings skipped), or the whole
// text when no complete value stands at its start; anything after that value is ignored.
std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r')) {
    ++i;
  }
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return text;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(0, i + 1);
    }
  }
  return text;
}

// Reads a text field; null leaves it empty.
Status ReadTokenText(simdjson::dom::element value, std::string_view key, std::string& field) {
  if (value.is_null()) return {};
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt,
                StrCat("json: cannot unmarshal a non-string into token field ", key));
  }
  // A token travels in a request header, where a line break would start a header of its own.
  if (!IsTokenText(s)) {
    return Fail(ErrorKind::kCorrupt,
                StrCat("json: token field ", key, " holds a control character"));
  }
  field = std::string(s);
  return {};
}

Status ReadExpiry(simdjson::dom::element value, Time& expiry) {
  if (value.is_null()) return {};
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt, "json: cannot unmarshal a non-string into token field expiry");
  }
  auto parsed = ParseRfc3339(s);
  if (!parsed) return std::unexpected(parsed.error());
  expiry = *parsed;
  return {};
}

}  // namespace

Result<std::string> ReadTokenFile(std::string_view path) {
  return ReadRegularFile(path, kMaxTokenFileBytes);
}

Status DecodeTokenFile(std::string_view text, OAuthToken& token) {
  std::string_view value_text = FirstJsonValue(text);
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto code = parser.parse(value_text.data(), value_text.size()).get(document); code) {
    return Fail(ErrorKind::kCorrupt, StrCat("json: ", simdjson::error_message(code)));
  }
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) {
    return Fail(ErrorKind::kCorrupt,
                "json: cannot unmarshal a value that is not an object into a token");
  }
  // A member named twice counts by its last value; the earlier ones are not looked at.
  struct Member {
    std::string_view key;
    std::optional<simdjson::dom::element> last;
  };
  Member members[] = {{"access_token", {}}, {"token_type", {}}, {"refresh_token", {}},
                      {"expiry", {}}};
  for (auto [key, value] : object) {
    for (Member& m : members) {
      if (key == m.key) m.last = value;
    }
  }
  Status first_fault;
  auto keep = [&first_fault](Status status) {
    if (!status && first_fault) first_fault = std::move(status);
  };
  std::string* fields[] = {&token.access_token, &token.token_type, &token.refresh_token};
  for (size_t i = 0; i < 3; ++i) {
    if (members[i].last) keep(ReadTokenText(*members[i].last, members[i].key, *fields[i]));
  }
  if (members[3].last) keep(ReadExpiry(*members[3].last, token.expiry));
  return first_fault;
}

std::string TokenFileText(const OAuthToken& token) {
  std::string line = "{\"access_token\":";
  AppendJsonString(line, token.access_token);
  if (!token.token_type.empty()) {
    line += ",\"token_type\":";
    AppendJsonString(line, token.token_type);
  }
  if (!token.refresh_token.empty()) {
    line += ",\"refresh_token\":";
    AppendJsonString(line, token.refresh_token);
  }
  line += ",\"expiry\":";
  AppendJsonString(line, FormatRfc3339(token.expiry));
  line += "}\n";
  return line;
}

Status WriteTokenFile(std::string_view path, const OAuthToken& token) {
  return WriteFileAtomically(path, TokenFileText(token), 0600);
}

namespace {

// True for a token without a refresh token whose expiry lies less than
// kUnrenewableTokenMinimumSeconds ahead of `now`; the file then counts as expired.
bool CannotLastTheRun(const OAuthToken& token, const Time& now) {
  return token.refresh_token.empty() &&
         Before(token.expiry, AddSeconds(now, kUnrenewableTokenMinimumSeconds));
}

}  // namespace

Result<OAuthToken> LoadCachedToken(std::string_view path, const Clock& clock,
                                   bool keep_renewable) {
  auto text = ReadTokenFile(path);
  if (!text) return std::unexpected(text.error());
  Time now = clock.Now();
  OAuthToken token;
  Status decoded = DecodeTokenFile(*text, token);
  if (keep_renewable && decoded && !token.refresh_token.empty()) return token;
  if (Before(token.expiry, now) || CannotLastTheRun(token, now)) {
    RemoveTokenCache(path);
    return Fail(ErrorKind::kExpired, "token expired");
  }
  if (!decoded) return std::unexpected(decoded.error());
  return token;
}

TokenCacheExposure CheckTokenCacheAccess(std::string_view path, mode_t mode, uid_t owner,
                                         uid_t user) {
  TokenCacheExposure exposure;
  bool owned = owner == user;
  if (!owned) {
    exposure.warnings.push_back(
        StrCat("the token cache ", path, " belongs to another user (uid ", owner,
               "); it is used, but that user can read and replace your sign-in"));
  }
  if ((mode & 0077) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    exposure.make_private = owned;
    exposure.warnings.push_back(StrCat("the token cache ", path,
                                       " could be read by other users (mode ", octal, ")",
                                       owned ? "; its mode is now 0600" : ""));
  }
  return exposure;
}

void GuardTokenCache(std::string_view path) {
  std::string name(path);
  struct stat info {};
  // Only a regular file is ever read as the cache; anything else is turned away later.
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  TokenCacheExposure exposure = CheckTokenCacheAccess(path, info.st_mode, info.st_uid, ::geteuid());
  if (exposure.make_private && ::chmod(name.c_str(), 0600) != 0) {
    exposure.warnings.back() = StrCat("the token cache ", path,
                                      " could be read by other users and its mode could not be "
                                      "changed: ",
                                      ErrnoText(errno));
  }
  for (const std::string& warning : exposure.warnings) log::Warn(warning);
}

void RemoveTokenCache(std::string_view path) {
  // A link stays, as it does when the file is written: the file it leads to goes.
  ::unlink(FollowedPath(path).c_str());
}

}  // namespace quillmark::google
