// The credentials setting: DecodeBase64 and then ConfigFromJson on what it decodes to, and
// ConfigFromJson on the raw input as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "google/oauth2.h"
#include "platform/base64.h"

namespace {

const std::vector<std::string> kScopes = {"https://www.googleapis.com/auth/spreadsheets"};

void CheckConfig(std::string_view json) {
  auto config = quillmark::google::ConfigFromJson(json, kScopes);
  if (!config) {
    FUZZ_CHECK(!config.error().message.empty());
    return;
  }
  FUZZ_CHECK(config->scopes == kScopes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = quillmark::DecodeBase64(input);
  if (decoded) {
    // Base64 is a quarter larger than its bytes; line breaks only make it longer.
    FUZZ_CHECK(decoded->size() <= input.size() / 4 * 3);
    auto again = quillmark::DecodeBase64(quillmark::EncodeBase64(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
    CheckConfig(*decoded);
  } else {
    FUZZ_CHECK(decoded.error().kind == quillmark::ErrorKind::kCorrupt);
    FUZZ_CHECK_MSG(decoded.error().message.starts_with("illegal base64 data at input byte "),
                   decoded.error().message);
  }

  CheckConfig(input);
  return 0;
}
