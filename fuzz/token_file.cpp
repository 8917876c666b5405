// DecodeTokenFile on arbitrary bytes; a token it reads without fault survives being written
// as a cache file and read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "google/oauth2.h"
#include "google/token_cache.h"
#include "platform/timefmt.h"

namespace {

// Compares the offset as well as the instant: 12:00+01:00 and 11:00Z share unix_seconds but count
// as different here, so a cache file that lost the offset would fail the check.
bool SameTime(const quillmark::Time& a, const quillmark::Time& b) {
  return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos &&
         a.utc_offset_seconds == b.utc_offset_seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  quillmark::google::OAuthToken token;
  auto status = quillmark::google::DecodeTokenFile(input, token);
  // A refused file only has to give a reason; the token is not looked at after a failure.
  if (!status) {
    FUZZ_CHECK(!status.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(token.expiry.nanos >= 0 && token.expiry.nanos <= 999999999);
  FUZZ_CHECK(quillmark::google::IsTokenText(token.access_token) &&
             quillmark::google::IsTokenText(token.token_type) &&
             quillmark::google::IsTokenText(token.refresh_token));

  const std::string text = quillmark::google::TokenFileText(token);
  // The second decode fills a fresh token, so a field missing from the written text shows up as a
  // difference instead of being hidden by a value from the first decode.
  quillmark::google::OAuthToken again;
  auto reread = quillmark::google::DecodeTokenFile(text, again);
  FUZZ_CHECK_MSG(reread.has_value(), text);
  FUZZ_CHECK_MSG(again.access_token == token.access_token, text);
  FUZZ_CHECK_MSG(again.token_type == token.token_type, text);
  FUZZ_CHECK_MSG(again.refresh_token == token.refresh_token, text);
  FUZZ_CHECK_MSG(SameTime(again.expiry, token.expiry), text);
  return 0;
}
