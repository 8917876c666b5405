// ParseBetDate and ParseRfc3339 on arbitrary text. A bet date that reads is shown as an
// address date with the same fields, and its RFC 3339 text reads back as the same instant;
// an RFC 3339 time that reads is written back as text that reads to the same time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/timefmt.h"

namespace {

bool SameInstant(const quillmark::Time& a, const quillmark::Time& b) {
  return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
}

// "M:" or "MM:" of the hour as two digits.
std::string TwoDigitHour(std::string_view hour) {
  return hour.size() == 1 ? "0" + std::string(hour) : std::string(hour);
}

void CheckBetDate(std::string_view text) {
  auto time = quillmark::ParseBetDate(text);
  if (!time) return;
  FUZZ_CHECK(time->utc_offset_seconds == 0);
  FUZZ_CHECK(time->nanos >= 0 && time->nanos <= 999999999);

  // MM/DD/YYYY, blanks, then H:MM:SS or HH:MM:SS with an optional fraction.
  std::string_view month = text.substr(0, 2), day = text.substr(3, 2), year = text.substr(6, 4);
  std::string_view clock = text.substr(10);
  clock.remove_prefix(clock.find_first_not_of(' '));
  const size_t colon = clock.find(':');
  const std::string want = std::string(day) + "/" + std::string(month) + "/" +
                           std::string(year) + " " + TwoDigitHour(clock.substr(0, colon)) +
                           std::string(clock.substr(colon, 6));
  const std::string shown = quillmark::FormatAddressDate(*time);
  FUZZ_CHECK_MSG(shown == want, shown + " != " + want);

  const std::string rfc3339 = quillmark::FormatRfc3339(*time);
  auto again = quillmark::ParseRfc3339(rfc3339);
  FUZZ_CHECK_MSG(again.has_value(), rfc3339);
  FUZZ_CHECK_MSG(SameInstant(*again, *time), rfc3339);
}

void CheckRfc3339(std::string_view text) {
  auto time = quillmark::ParseRfc3339(text);
  if (!time) return;
  FUZZ_CHECK(time->nanos >= 0 && time->nanos <= 999999999);
  FUZZ_CHECK(time->utc_offset_seconds % 60 == 0);
  const std::string written = quillmark::FormatRfc3339(*time);
  auto again = quillmark::ParseRfc3339(written);
  FUZZ_CHECK_MSG(again.has_value(), written);
  FUZZ_CHECK_MSG(SameInstant(*again, *time), written);
  FUZZ_CHECK_MSG(again->utc_offset_seconds == time->utc_offset_seconds, written);
  FUZZ_CHECK_MSG(quillmark::FormatRfc3339(*again) == written, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckBetDate(input);
  CheckRfc3339(input);
  return 0;
}
