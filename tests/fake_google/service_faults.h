// The service's bad moments, as the fake plays them: transient failures (500, 502, 503, 504, a
// connection closed without an answer) before or after a request was carried out, writes that
// land seconds after their connection was lost, the write quota of a rolling minute, and
// failures drawn at a seeded rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>

namespace fake_google {

// What the fake does to one request in place of, or after, serving it.
struct Fault {
  enum class Kind {
    kNone,    // served as usual (a placeholder that lets a request through in a script)
    kAnswer,  // answers `status` with Google's error body
    kClose,   // closes the connection without a byte of answer
    kStall,   // sends nothing for `stall_seconds`, then closes the connection
  };
  Kind kind = Kind::kNone;
  int status = 503;
  // The request is carried out first, so its answer is lost after the write: the sheet holds
  // what an append sent although the client never hears so.
  bool after_applying = false;
  // Seconds in a Retry-After header of the answer; none when nullopt.
  std::optional<int> retry_after;
  int stall_seconds = 0;
  // The write is kept and carried out this many seconds (of the fake's clock) after its answer
  // was lost or refused: the service was still working on it.
  std::optional<int> land_after;
  // The answer is the front end's HTML error page instead of the service's JSON body.
  bool html_page = false;

  static Fault Pass() { return {}; }
  // `status` in place of the answer; nothing is carried out.
  static Fault Error(int status, std::optional<int> retry_after = std::nullopt) {
    return Make(Kind::kAnswer, status, false, retry_after);
  }
  // The request is carried out, then answered `status`.
  static Fault ErrorAfterApplying(int status, std::optional<int> retry_after = std::nullopt) {
    return Make(Kind::kAnswer, status, true, retry_after);
  }
  // The connection closes before anything is carried out.
  static Fault Close() { return Make(Kind::kClose, 0, false, std::nullopt); }
  // The request is carried out, then the connection closes without an answer.
  static Fault CloseAfterApplying() { return Make(Kind::kClose, 0, true, std::nullopt); }
  // No byte of answer for `seconds` (a client's stall watch gives up first), then the
  // connection closes; with `after_applying` the request was carried out.
  static Fault Stall(int seconds, bool after_applying = false) {
    Fault fault = Make(Kind::kStall, 0, after_applying, std::nullopt);
    fault.stall_seconds = seconds;
    return fault;
  }
  // The connection closes without an answer; the write lands `seconds` later.
  static Fault LandLate(int seconds) {
    Fault fault = Close();
    fault.land_after = seconds;
    return fault;
  }
  // A gateway's `status` (502 or 504) goes out at once; the write lands `seconds` later.
  static Fault ErrorThenLandLate(int status, int seconds) {
    Fault fault = Error(status);
    fault.land_after = seconds;
    return fault;
  }
  // `status` as the front end's HTML page in place of the answer, before or after the request
  // was carried out.
  static Fault ErrorPage(int status, bool after_applying = false) {
    Fault fault = Error(status);
    fault.after_applying = after_applying;
    fault.html_page = true;
    return fault;
  }

  // "503 before applying", "closed after applying", "stalled before applying", "502 page after
  // applying", "closed, landed 5 s later", "504, landed 5 s later"; empty for kNone. (A write
  // the quota refuses is recorded as "429 write quota".)
  std::string Describe() const;

 private:
  static Fault Make(Kind kind, int status, bool after_applying, std::optional<int> retry_after) {
    Fault fault;
    fault.kind = kind;
    fault.status = status;
    fault.after_applying = after_applying;
    fault.retry_after = retry_after;
    return fault;
  }
};

// Google's JSON error body for a transient status (500 INTERNAL, 502 and 503 UNAVAILABLE, 504
// DEADLINE_EXCEEDED), e.g.
// {"error":{"code":503,"message":"The service is currently unavailable.","status":"UNAVAILABLE"}};
// 429 is the per-minute quota's answer (QuotaErrorJson) of a write or a read.
std::string TransientErrorJson(int status, bool is_write);

// The HTML page Google's front end answers a 502 or 503 with, in place of the service's JSON.
std::string FrontEndErrorPage(int status);

// The 429 RESOURCE_EXHAUSTED body of a request past the per-minute quota of writes (or reads).
std::string QuotaErrorJson(bool is_write);

using FakeClock = std::chrono::steady_clock;

// The write quota: at most `per_minute` writes in any 60 seconds. 0 lifts it.
class WriteQuota {
 public:
  void SetLimit(int per_minute);
  int limit() const { return limit_; }
  // Admits and counts a write at `now`; false when the window is full, with the whole seconds
  // until a write is admitted again in `wait_seconds`.
  bool Admit(FakeClock::time_point now, int& wait_seconds);
  // Forgets the writes counted so far: a fresh window.
  void Forget() { admitted_.clear(); }

 private:
  int limit_ = 0;
  std::deque<FakeClock::time_point> admitted_;
};

// Failures drawn at random, the same ones for the same seed and order of requests.
class FlakyFaults {
 public:
  // `rate` is the share of requests that fail (0 to 1).
  void Set(double rate, uint64_t seed);
  double rate() const { return rate_; }
  // `percent` of the drawn faults that lose a write's answer (a connection closed, or a 502,
  // after the write) land 1 to `max_seconds` seconds later instead of at once. 0 by default.
  void SetLateLandings(int percent, int max_seconds);
  // The fault for the next request. Writes may fail before or after being carried out; other
  // requests fail before. Some 503 answers carry Retry-After; some 502 and 503 answers come as
  // the front end's HTML page. The seed draws the same faults whatever the late landings are.
  Fault Next(bool is_write);
  // True for `percent` of the calls, drawn from the same sequence.
  bool Chance(int percent);

 private:
  double rate_ = 0;
  int late_percent_ = 0;
  int late_max_seconds_ = 5;
  std::mt19937_64 random_{1};
  // Draws how a fault looks (an HTML page, a late landing), apart from which faults come.
  std::mt19937_64 shape_random_{2};
};

}  // namespace fake_google
