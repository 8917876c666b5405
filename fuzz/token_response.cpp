// ParseTokenResponse on arbitrary answer bodies. The first byte picks the content type (and
// whether it carries a charset parameter); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "google/oauth2.h"
#include "platform/timefmt.h"

namespace {

constexpr std::string_view kContentTypes[] = {
    "application/json",
    "application/x-www-form-urlencoded",
    "text/plain",
};

// A fixed receiving instant in the present era, as the real clock gives.
constexpr quillmark::Time kNow{1700000000, 500000000, 3600};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string content_type(kContentTypes[data[0] % 3]);
  if ((data[0] / 3) % 2 == 1) content_type += "; charset=utf-8";
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto token = quillmark::google::ParseTokenResponse(content_type, body, kNow);
  if (!token) {
    FUZZ_CHECK(!token.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(!token->access_token.empty());
  // The expiry is the receiving instant moved by whole seconds, or the zero instant.
  if (!token->expiry.IsZero()) {
    FUZZ_CHECK(token->expiry.nanos == kNow.nanos);
    FUZZ_CHECK(token->expiry.utc_offset_seconds == kNow.utc_offset_seconds);
  }
  // A new token is saved to the cache file with its expiry in RFC 3339.
  FUZZ_CHECK(!quillmark::FormatRfc3339(token->expiry).empty());
  return 0;
}
