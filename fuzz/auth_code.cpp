// FindAuthCode on a pasted address, and PathUnescape on the code it finds. (ParseAuthCode
// itself ends the process on a bad escape, so it is left out.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "google/auth_code.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  quillmark::google::AuthCodeMatch match = quillmark::google::FindAuthCode(input);
  if (!match.found) {
    FUZZ_CHECK(input.find("code=") == std::string_view::npos ||
               input.find("&scope", input.find("code=") + 5) == std::string_view::npos);
    return 0;
  }

  // The code is the text right after the first "code=", up to the first "&scope" after that.
  const std::string_view code = match.code;
  FUZZ_CHECK(code.data() >= input.data() && code.data() + code.size() <= input.data() + size);
  const size_t begin = static_cast<size_t>(code.data() - input.data());
  FUZZ_CHECK(begin >= 5 && input.substr(begin - 5, 5) == "code=");
  FUZZ_CHECK(input.find("code=") == begin - 5);
  FUZZ_CHECK(input.substr(begin + code.size()).starts_with("&scope"));
  FUZZ_CHECK(input.find("&scope", begin) == begin + code.size());

  auto decoded = quillmark::PathUnescape(code);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind == quillmark::ErrorKind::kCorrupt);
    FUZZ_CHECK_MSG(decoded.error().message.starts_with("invalid URL escape \""),
                   decoded.error().message);
    return 0;
  }
  FUZZ_CHECK(decoded->size() <= code.size());
  auto again = quillmark::PathUnescape(quillmark::PathEscape(*decoded));
  FUZZ_CHECK(again && *again == *decoded);
  return 0;
}
