// When a request to Google's services is sent again, and after how long: the transient
// failures, truncated exponential backoff with full jitter, and the service's Retry-After.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/timefmt.h"

namespace quillmark::google {

// Backoff before the first retry, the most it grows to, and the longest Retry-After obeyed.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kLongestBackoff{32};
inline constexpr std::chrono::seconds kLongestRetryAfter{60};

// Retries after the first try unless QUILLMARK_RETRIES says otherwise.
inline constexpr int kDefaultRetries = 5;

// Which failures a request may be sent again after.
enum class Resend {
  // Reads, clears and token renewals, which do the same however often they arrive: a 429,
  // 500, 502, 503 or 504, and any failure of the connection.
  kTransient,
  // Requests that must not arrive twice (an authorization code works once): only when the
  // request surely did not arrive (no connection was made) or was answered 429 or 503.
  kIfNotArrived,
};

// True for the statuses that say "try again later": 429, 500, 502, 503, 504.
bool IsTransientStatus(int status);

// Whether the outcome of one try (an answer, or the error of no answer) calls for another. A
// certificate that does not verify, an interrupt and every other 4xx are final.
bool ShouldRetry(const Result<HttpResponse>& outcome, Resend resend);

// The wait before retry number `retry` (1 for the first) without Retry-After: `uniform`, drawn
// from [0, 1), times the backoff ceiling min(32 s, 1 s * 2^(retry-1)).
std::chrono::milliseconds BackoffWait(int retry, double uniform);

// The wait a Retry-After value asks for, read at `now`: whole seconds, or an HTTP date (as
// "Wed, 21 Oct 2015 07:28:00 GMT"); at most kLongestRetryAfter, and 0 for a date gone by.
// Nothing when the value is empty or reads as neither.
std::optional<std::chrono::milliseconds> RetryAfterWait(std::string_view value, const Time& now);

// The wait before retry `retry` after `outcome`: what its Retry-After asks for when it has a
// readable one, otherwise BackoffWait.
std::chrono::milliseconds WaitBefore(const Result<HttpResponse>& outcome, int retry,
                                     double uniform, const Time& now);

// What went wrong in one try, for the retry line: the status line ("503 Service
// Unavailable"), or the error's text.
std::string FaultText(const Result<HttpResponse>& outcome);

// How a run retries: QUILLMARK_RETRIES, and a scale for every wait that only tests change.
struct RetrySettings {
  int retries = 0;
  double wait_scale = 1.0;
};

// Reads QUILLMARK_RETRIES: a whole number (empty gives kDefaultRetries).
Result<int> RetriesFromSetting(std::string_view setting);

// Sends requests again as the policy allows, waits in between on the clock, and writes one line
// for each retry to standard error (or to `note`).
class Retrier {
 public:
  Retrier(RetrySettings settings, const Clock& clock);

  // Sends a copy of `request` until an outcome ShouldRetry turns down or the retries run out,
  // and returns the last outcome. With 0 retries: exactly one try.
  Result<HttpResponse> Send(HttpClient& client, const HttpRequest& request, Resend resend);

  // Writes the line for retry `retry` of the request `what` (as RequestFailurePrefix gives it)
  // after `outcome`, and waits. Returns false, having waited less, when an interrupt came in.
  bool WaitToRetry(std::string_view what, int retry, const Result<HttpResponse>& outcome);
  // The same for a wait already known, with the fault said in words.
  bool WaitToRetry(std::string_view what, int retry, std::string_view fault,
                   std::chrono::milliseconds wait);
  // Writes the line of retry `retry` after `outcome` with the wait `wait`, which has been
  // waited already, and does not wait.
  void NoteRetry(std::string_view what, int retry, const Result<HttpResponse>& outcome,
                 std::chrono::milliseconds wait);
  // Waits `wait` (scaled as every wait is); false, having waited less, when an interrupt came
  // in.
  bool Wait(std::chrono::milliseconds wait);

  int retries() const { return settings_.retries; }
  double wait_scale() const { return settings_.wait_scale; }
  const Clock& clock() const { return clock_; }

  // Draws the jitter, from [0, 1); the system's random numbers unless a test sets it.
  std::function<double()> uniform;
  // Where retry lines go; standard error unless a test sets it.
  std::function<void(std::string_view)> note;

 private:
  RetrySettings settings_;
  const Clock& clock_;
};

}  // namespace quillmark::google
