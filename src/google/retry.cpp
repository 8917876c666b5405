/*
 * Decides whether a failed try is repeated, works out the wait, and runs the loop that does both.
 * Send passes each outcome to ShouldRetry; when another try is due, the wait comes from a readable
 * Retry-After or else from jittered backoff, one line is written, and the clock sleeps. An
 * interrupt, looked for before the line and after the sleep, ends the loop with the last outcome.
 * The policy functions take the time and the random draw as arguments, so equal inputs give equal
 * waits.
 */
#include "google/retry.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/text.h"

namespace quillmark::google {
namespace {

// Reads an IMF-fixdate, "Wed, 21 Oct 2015 07:28:00 GMT", as seconds since 1970.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The exact length makes each fixed offset used below valid.
  if (text.size() != 29 || text[3] != ',' || text.substr(25) != " GMT") return std::nullopt;
  auto number = [&text](size_t at, size_t digits) -> std::optional<int> {
    int value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + digits, value);
    // A number must fill its field: "1 " parses as 1 but stops one character short, so it is
    // turned down.
    if (error != std::errc() || end != text.data() + at + digits) return std::nullopt;
    return value;
  };
  // "Wed, 21 Oct 2015 07:28:00 GMT"
  //  0123456789012345678901234
  auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
       second = number(23, 2);
  if (!day || !year || !hour || !minute || !second || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  std::string_view month_name = text.substr(8, 3);
  auto month = std::find(std::begin(kMonths), std::end(kMonths), month_name);
  if (month == std::end(kMonths)) return std::nullopt;
  // Second 60 is a leap second; timegm carries it into the next minute.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  struct tm civil {};
  // struct tm counts years from 1900 and months from 0, so October 2015 is stored as 115 and 9.
  civil.tm_year = *year - 1900;
  civil.tm_mon = static_cast<int>(month - std::begin(kMonths));
  civil.tm_mday = *day;
  civil.tm_hour = *hour;
  civil.tm_min = *minute;
  civil.tm_sec = *second;
  // timegm takes the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<int64_t>(::timegm(&civil));
}

std::string SecondsText(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(wait.count()) / 1000.0);
  return text;
}

double SystemUniform() {
  static std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

bool IsTransientStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool ShouldRetry(const Result<HttpResponse>& outcome, Resend resend) {
  if (outcome) {
    if (resend == Resend::kIfNotArrived) return outcome->status == 429 || outcome->status == 503;
    return IsTransientStatus(outcome->status);
  }
  switch (outcome.error().kind) {
    case ErrorKind::kNotSent: return true;
    // The request may have arrived before the connection broke, so only one that can be repeated
    // goes out again.
    case ErrorKind::kTransport: return resend == Resend::kTransient;
    default: return false;
  }
}

std::chrono::milliseconds BackoffWait(int retry, double uniform) {
  // The clamp bounds the shift as well as the wait: retry 6 already gives 1 s * 32, the longest
  // backoff, and a retry of 0 counts as the first.
  int doublings = std::clamp(retry - 1, 0, 5);
  auto ceiling = std::min<std::chrono::milliseconds>(kFirstBackoff * (1 << doublings),
                                                     kLongestBackoff);
  double factor = std::clamp(uniform, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(ceiling.count()) *
                                                        factor));
}

std::optional<std::chrono::milliseconds> RetryAfterWait(std::string_view value, const Time& now) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  int64_t seconds = 0;
  // A leading digit picks the seconds form. "-3" therefore goes to the date reader and fails there
  // on its length, while "1.5" fails here because parsing stops at the point.
  if (std::isdigit(static_cast<unsigned char>(value.front()))) {
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A number too big for int64_t is still a request for a long wait, so it takes the cap instead
    // of counting as unreadable.
    if (error == std::errc::result_out_of_range) {
      seconds = kLongestRetryAfter.count();
    } else if (error != std::errc() || end != value.data() + value.size()) {
      return std::nullopt;
    }
  } else {
    auto date = ParseHttpDate(value);
    if (!date) return std::nullopt;
    seconds = *date - now.unix_seconds;
    // The date is whole seconds; the wait runs to it from now's fraction.
    if (seconds > 0 && now.nanos > 0) {
      // For a date 10 s ahead of a now that is 250 ms into its second, the wait is 10000 - 250 =
      // 9750 ms.
      return std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(seconds * 1000 - now.nanos / 1000000), kLongestRetryAfter);
    }
  }
  seconds = std::clamp<int64_t>(seconds, 0, kLongestRetryAfter.count());
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds WaitBefore(const Result<HttpResponse>& outcome, int retry,
                                     double uniform, const Time& now) {
  if (outcome) {
    // A wait of 0 is still a value, so "0" retries at once and does not fall through to the
    // backoff.
    if (auto asked = RetryAfterWait(outcome->retry_after, now)) return *asked;
  }
  return BackoffWait(retry, uniform);
}

std::string FaultText(const Result<HttpResponse>& outcome) {
  if (outcome) return outcome->status_line.empty() ? StrCat(outcome->status) : outcome->status_line;
  return outcome.error().message;
}

Result<int> RetriesFromSetting(std::string_view setting) {
  if (setting.empty()) return kDefaultRetries;
  int retries = 0;
  auto [end, error] = std::from_chars(setting.data(), setting.data() + setting.size(), retries);
  // from_chars accepts a minus sign, so "-0" would parse as 0 and pass the range test; the sign
  // check turns it down.
  if (error != std::errc() || end != setting.data() + setting.size() || retries < 0 ||
      setting.front() == '+' || setting.front() == '-') {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("QUILLMARK_RETRIES must be a whole number of retries (0 sends every "
                       "request once), not \"",
                       setting, "\""));
  }
  return retries;
}

// The clock is kept by reference and must outlive the retrier.
Retrier::Retrier(RetrySettings settings, const Clock& clock)
    : uniform(SystemUniform), note(log::WriteStderr), settings_(settings), clock_(clock) {}

Result<HttpResponse> Retrier::Send(HttpClient& client, const HttpRequest& request,
                                   Resend resend) {
  std::string what = RequestFailurePrefix(request);
  for (int retry = 1;; ++retry) {
    Result<HttpResponse> outcome = client.Do(request);
    // The counter names the retry that would come next: with 2 retries, the third failing try
    // finds 3 > 2 and its outcome is returned.
    if (retry > settings_.retries || !ShouldRetry(outcome, resend)) return outcome;
    // After an interrupt the caller gets the outcome of the last try, not an error about the
    // interrupt.
    if (!WaitToRetry(what, retry, outcome)) return outcome;
  }
}

namespace {

// The fault of a try for its retry line; a transport error's text starts with the request
// already.
std::string FaultWithout(std::string_view what, const Result<HttpResponse>& outcome) {
  std::string fault = FaultText(outcome);
  if (!outcome && fault.starts_with(what)) fault.erase(0, what.size());
  return fault;
}

}  // namespace

// The jitter is drawn for each retry, even when a Retry-After then settles the wait.
bool Retrier::WaitToRetry(std::string_view what, int retry, const Result<HttpResponse>& outcome) {
  return WaitToRetry(what, retry, FaultWithout(what, outcome),
                     WaitBefore(outcome, retry, uniform(), clock_.Now()));
}

bool Retrier::WaitToRetry(std::string_view what, int retry, std::string_view fault,
                          std::chrono::milliseconds wait) {
  // Looked at first, so that an interrupted run does not announce a wait it will not make.
  if (InterruptRequested()) return false;
  note(StrCat("retry ", retry, " of ", settings_.retries, " in ", SecondsText(wait), ": ", what,
              fault, "\n"));
  return Wait(wait);
}

void Retrier::NoteRetry(std::string_view what, int retry, const Result<HttpResponse>& outcome,
                        std::chrono::milliseconds wait) {
  note(StrCat("retry ", retry, " of ", settings_.retries, " in ", SecondsText(wait), ": ", what,
              FaultWithout(what, outcome), "\n"));
}

bool Retrier::Wait(std::chrono::milliseconds wait) {
  auto scaled = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(wait.count()) * settings_.wait_scale));
  clock_.Sleep(scaled);
  // Read after the sleep, so an interrupt that came in meanwhile stops the next try.
  return !InterruptRequested();
}

}  // namespace quillmark::google
