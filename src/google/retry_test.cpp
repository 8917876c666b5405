/*
 * Tests the retry policy from its single decisions up to the whole loop. Tables of cases check
 * which outcomes are retried, how the backoff grows and how Retry-After is read, each through
 * plain calls with a given time and draw. The later tests run a Retrier against an HTTP client
 * that plays back scripted outcomes and a clock that records its sleeps; where the jitter is set
 * to 0.5, the waits are known exactly. The interrupt flag is shared beyond a single test, so the
 * one that raises it also clears it.
 */
#include "google/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/interrupt.h"
#include "testing/testing.h"

namespace quillmark::google {
namespace {

using std::chrono::milliseconds;
using testing::FixedClock;
using testing::ScriptedHttp;

// 2015-10-21T07:28:00Z.
constexpr int64_t kNow = 1445412480;

// An empty retry_after stands for an answer that asks for no particular wait.
Result<HttpResponse> Status(int status, std::string retry_after = "") {
  return HttpResponse{status, std::to_string(status), "application/json", "{}", retry_after};
}
Result<HttpResponse> Failure(ErrorKind kind) { return Fail(kind, "Post \"u\": boom"); }

TEST(Retry, WhichOutcomesAreRetried) {
  struct Case {
    std::string name;
    Result<HttpResponse> outcome;
    bool transient, if_not_arrived;
  };
  // The two columns differ for 500, 502, 504 and a lost connection, where the service may already
  // have acted on the request. 501 is the one 5xx here that is final in both.
  const Case cases[] = {
      {"200", Status(200), false, false},
      {"400", Status(400), false, false},
      {"401", Status(401), false, false},
      {"403", Status(403), false, false},
      {"404", Status(404), false, false},
      {"413", Status(413), false, false},
      {"429", Status(429), true, true},
      {"500", Status(500), true, false},
      {"501", Status(501), false, false},
      {"502", Status(502), true, false},
      {"503", Status(503), true, true},
      {"504", Status(504), true, false},
      {"no connection", Failure(ErrorKind::kNotSent), true, true},
      {"connection lost", Failure(ErrorKind::kTransport), true, false},
      {"certificate", Failure(ErrorKind::kUntrusted), false, false},
      {"interrupted", Failure(ErrorKind::kInterrupted), false, false},
      {"token expired", Failure(ErrorKind::kExpired), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldRetry(c.outcome, Resend::kTransient), c.transient) << c.name;
    EXPECT_EQ(ShouldRetry(c.outcome, Resend::kIfNotArrived), c.if_not_arrived) << c.name;
  }
}

TEST(Retry, BackoffDoublesUpTo32SecondsWithFullJitter) {
  struct Case {
    int retry;
    double uniform;
    int64_t want_ms;
  };
  // Retries 6 and 7 share the 32 s ceiling, so a draw of 0.5 gives 16000 ms for both, and retry 12
  // still stays under 32 s. Retry 0 counts as retry 1, and the draw of 1.5 is cut to 1.0, which
  // gives the full 4 s ceiling of retry 3.
  const Case cases[] = {
      {1, 0.0, 0},      {1, 0.5, 500},    {1, 0.999, 999},  {2, 0.5, 1000},
      {3, 0.5, 2000},   {4, 0.5, 4000},   {5, 0.5, 8000},   {6, 0.5, 16000},
      {7, 0.5, 16000},  {12, 0.999, 31968}, {0, 0.5, 500},  {3, 1.5, 4000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffWait(c.retry, c.uniform), milliseconds(c.want_ms))
        << c.retry << " " << c.uniform;
  }
}

TEST(Retry, RetryAfterInSecondsOrAsADate) {
  struct Case {
    std::string value;
    std::optional<int64_t> want_ms;
  };
  // Dates are measured from 07:28:00, the moment of kNow: ten seconds later asks for 10000 ms, a
  // minute earlier for 0, and an hour later is cut to 60000. The long run of nines overflows
  // int64_t and takes the same cap. The last three fail on the month's name, the zone and the
  // length.
  const Case cases[] = {
      {"", std::nullopt},
      {"0", 0},
      {"7", 7000},
      {"60", 60000},
      {"61", 60000},
      {"99999999999999999999999", 60000},
      {"7 ", 7000},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:10 GMT", 10000},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0},
      {"Wed, 21 Oct 2015 08:28:00 GMT", 60000},
      {"Wed, 21 Foo 2015 07:28:10 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:10 UTC", std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:10 GMT", std::nullopt},
  };
  // Without a fraction of a second in now, the dates come out as whole seconds.
  Time now{kNow, 0, 0};
  for (const Case& c : cases) {
    auto got = RetryAfterWait(c.value, now);
    // Both sides must agree on having a value before the expected one is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want_ms.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->count(), *c.want_ms) << c.value;
    }
  }
}

TEST(Retry, RetryAfterBeatsTheBackoff) {
  Time now{kNow, 0, 0};
  // The backoff for retry 5 at 0.9 would be 14400 ms; the 3 s asked for replace it.
  EXPECT_EQ(WaitBefore(Status(429, "3"), 5, 0.9, now), milliseconds(3000));
  // "bad" is neither a number nor a date, so the wait is half of the 2 s ceiling of retry 2.
  EXPECT_EQ(WaitBefore(Status(503, "bad"), 2, 0.5, now), milliseconds(1000));
  EXPECT_EQ(WaitBefore(Failure(ErrorKind::kTransport), 1, 0.25, now), milliseconds(250));
}

// The retrier sends the same request again, waits on the clock and says so on one line each.
TEST(Retry, RetrierSendsAgainAndWaits) {
  // The script queues one outcome for each expected try. Each retry sleeps once, so want_sleeps_ms
  // has one entry fewer than want_requests.
  struct Case {
    std::string name;
    int retries;
    Resend resend;
    std::function<void(ScriptedHttp&)> script;
    int want_status;  // 0: fails
    size_t want_requests;
    std::vector<int64_t> want_sleeps_ms;
  };
  const Case cases[] = {
      {"first try succeeds", 5, Resend::kTransient, [](ScriptedHttp& h) { h.AnswerJson("{}"); },
       200, 1, {}},
      {"503, then 200", 5, Resend::kTransient,
       [](ScriptedHttp& h) {
         h.Answer(503, "{}");
         h.AnswerJson("{}");
       },
       200, 2, {500}},
      {"429 with Retry-After, then 200", 5, Resend::kTransient,
       [](ScriptedHttp& h) {
         // The 7 s asked for replace the 500 ms that the first backoff would give.
         h.AnswerRetryAfter(429, "7");
         h.AnswerJson("{}");
       },
       200, 2, {7000}},
      {"lost, lost, 200", 5, Resend::kTransient,
       [](ScriptedHttp& h) {
         h.FailTransport("reset", ErrorKind::kTransport);
         h.FailTransport("reset", ErrorKind::kTransport);
         h.AnswerJson("{}");
       },
       200, 3, {500, 1000}},
      {"retries run out", 2, Resend::kTransient,
       [](ScriptedHttp& h) {
         // Three failures use up two retries, because the first try does not count as one.
         for (int i = 0; i < 3; ++i) h.Answer(500, "{}");
       },
       500, 3, {500, 1000}},
      {"0 retries: one try", 0, Resend::kTransient, [](ScriptedHttp& h) { h.Answer(503, "{}"); },
       503, 1, {}},
      {"400 is final", 5, Resend::kTransient, [](ScriptedHttp& h) { h.Answer(400, "{}"); }, 400,
       1, {}},
      {"certificate is final", 5, Resend::kTransient,
       [](ScriptedHttp& h) { h.FailTransport("bad certificate", ErrorKind::kUntrusted); }, 0, 1,
       {}},
      {"exchange: lost is final", 5, Resend::kIfNotArrived,
       [](ScriptedHttp& h) { h.FailTransport("reset", ErrorKind::kTransport); }, 0, 1, {}},
      {"exchange: 500 is final", 5, Resend::kIfNotArrived,
       [](ScriptedHttp& h) { h.Answer(500, "{}"); }, 500, 1, {}},
      {"exchange: refused connection, then 200", 5, Resend::kIfNotArrived,
       [](ScriptedHttp& h) {
         // No connection was made, so even a request that must not arrive twice may go out again.
         h.FailTransport("refused", ErrorKind::kNotSent);
         h.AnswerJson("{}");
       },
       200, 2, {500}},
      {"exchange: 503, then 200", 5, Resend::kIfNotArrived,
       [](ScriptedHttp& h) {
         h.Answer(503, "{}");
         h.AnswerJson("{}");
       },
       200, 2, {500}},
  };
  for (const Case& c : cases) {
    ScriptedHttp http;
    c.script(http);
    FixedClock clock(Time{kNow, 0, 0});
    // A scale of 1.0 makes the recorded sleeps equal to the computed waits.
    Retrier retrier(RetrySettings{c.retries, 1.0}, clock);
    // Half of the ceilings 1 s and 2 s gives the 500 and 1000 ms in the cases above.
    retrier.uniform = [] { return 0.5; };
    std::string lines;
    retrier.note = [&lines](std::string_view line) { lines += line; };
    HttpRequest request;
    request.method = "POST";
    request.url = "https://example/x";
    request.body = "a=1";
    auto got = retrier.Send(http, request, c.resend);
    EXPECT_EQ(got ? got->status : 0, c.want_status) << c.name;
    ASSERT_EQ(http.requests.size(), c.want_requests) << c.name;
    // A retry must repeat the body unchanged, not only the address.
    for (const auto& sent : http.requests) EXPECT_EQ(sent.body, "a=1") << c.name;
    std::vector<int64_t> slept;
    for (auto d : clock.sleeps) slept.push_back(d.count());
    EXPECT_EQ(slept, c.want_sleeps_ms) << c.name;
    // Each retry line ends in one newline, so this counts the lines and expects one for each
    // sleep.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'),
              static_cast<long>(c.want_sleeps_ms.size()))
        << c.name << "\n" << lines;
  }
}

TEST(Retry, RetryLineNamesTheRequestTheFaultAndTheWait) {
  ScriptedHttp http;
  http.Answer(503, "{}");
  // The error's text already starts with the request; the expected line names it once, so this
  // covers the removal of the repeated prefix.
  http.FailTransport("Post \"https://example/x\": Connection reset by peer",
                     ErrorKind::kTransport);
  http.AnswerJson("{}");
  FixedClock clock(Time{kNow, 0, 0});
  Retrier retrier(RetrySettings{5, 0.001}, clock);
  retrier.uniform = [] { return 0.5; };
  std::string lines;
  retrier.note = [&lines](std::string_view line) { lines += line; };
  HttpRequest request;
  request.method = "POST";
  request.url = "https://example/x";
  ASSERT_TRUE(retrier.Send(http, request, Resend::kTransient));
  EXPECT_EQ(lines,
            "retry 1 of 5 in 0.5 s: Post \"https://example/x\": 503\n"
            "retry 2 of 5 in 1.0 s: Post \"https://example/x\": Connection reset by peer\n");
  // The scale shrinks the real wait, not the one the line names.
  std::vector<int64_t> slept;
  for (auto d : clock.sleeps) slept.push_back(d.count());
  // 500 ms * 0.001 is half a millisecond, which is cut to 0, and 1000 ms * 0.001 is 1.
  EXPECT_EQ(slept, (std::vector<int64_t>{0, 1}));
}

TEST(Retry, AnInterruptEndsTheRetries) {
  ScriptedHttp http;
  http.Answer(503, "{}");
  FixedClock clock(Time{kNow, 0, 0});
  Retrier retrier(RetrySettings{5, 1.0}, clock);
  retrier.note = [](std::string_view) {};
  // Raised before Send, so the first try still goes out and the interrupt is met on the way to the
  // first retry, before a line or a sleep.
  RequestInterruptForTesting(2);
  HttpRequest request;
  request.url = "https://example/x";
  auto got = retrier.Send(http, request, Resend::kTransient);
  // Left raised, the flag would end the retries of a later test in the same process.
  ClearInterruptForTesting();
  // The 503 that called for a retry comes back as the result, not an error.
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(http.requests.size(), 1u);
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace quillmark::google
