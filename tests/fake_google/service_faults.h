// The service's bad moments, as the fake plays them: transient failures (500, 502, 503, 504, a
// connection closed without an answer) before or after a request was carried out, the write
// quota of a rolling minute, and failures drawn at a seeded rate.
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

  static Fault Pass() { return {}; }
  // `status` in place of the answer; nothing is carried out.
  static Fault Error(int status, std::optional<int> retry_after = std::nullopt) {
    return {Kind::kAnswer, status, false, retry_after};
  }
  // The request is carried out, then answered `status`.
  static Fault ErrorAfterApplying(int status, std::optional<int> retry_after = std::nullopt) {
    return {Kind::kAnswer, status, true, retry_after};
  }
  // The connection closes before anything is carried out.
  static Fault Close() { return {Kind::kClose, 0, false, std::nullopt}; }
  // The request is carried out, then the connection closes without an answer.
  static Fault CloseAfterApplying() { return {Kind::kClose, 0, true, std::nullopt}; }
  // No byte of answer for `seconds` (a client's stall watch gives up first), then the
  // connection closes; with `after_applying` the request was carried out.
  static Fault Stall(int seconds, bool after_applying = false) {
    return {Kind::kStall, 0, after_applying, std::nullopt, seconds};
  }

  // "503 before applying", "closed after applying", "stalled before applying"; empty for
  // kNone. (A write the quota refuses is recorded as "429 write quota".)
  std::string Describe() const;
};

// Google's JSON error body for a transient status (500 INTERNAL, 502 and 503 UNAVAILABLE, 504
// DEADLINE_EXCEEDED), e.g.
// {"error":{"code":503,"message":"The service is currently unavailable.","status":"UNAVAILABLE"}};
// 429 is the per-minute quota's answer (QuotaErrorJson) of a write or a read.
std::string TransientErrorJson(int status, bool is_write);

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
  // The fault for the next request. Writes may fail before or after being carried out; other
  // requests fail before. Some 503 answers carry Retry-After.
  Fault Next(bool is_write);
  // True for `percent` of the calls, drawn from the same sequence.
  bool Chance(int percent);

 private:
  double rate_ = 0;
  std::mt19937_64 random_{1};
};

}  // namespace fake_google
