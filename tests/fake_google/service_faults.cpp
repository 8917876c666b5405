/*
 * Turns faults into text and error bodies, keeps the write quota and draws random failures for the
 * fake. WriteQuota holds the times of admitted writes in a deque, oldest first, so Admit expects
 * calls in time order. FlakyFaults runs two generators seeded together: one picks the fault and
 * its Retry-After, the other decides late landings and HTML pages. Set restarts both sequences.
 */
#include "fake_google/service_faults.h"

#include <algorithm>
#include <iterator>

#include "fake_google/json_text.h"

namespace fake_google {

std::string Fault::Describe() const {
  std::string when = after_applying ? " after applying" : " before applying";
  // A late landing replaces the before or after wording, since the fault carries after_applying as
  // false although the write does happen.
  if (land_after) when = ", landed " + std::to_string(*land_after) + " s later";
  switch (kind) {
    case Kind::kNone: return "";
    case Kind::kAnswer: return std::to_string(status) + (html_page ? " page" : "") + when;
    case Kind::kClose: return "closed" + when;
    case Kind::kStall: return "stalled" + when;
  }
  return "";
}

std::string TransientErrorJson(int status, bool is_write) {
  switch (status) {
    case 429: return QuotaErrorJson(is_write);
    case 500: return GoogleErrorJson(500, "Internal error encountered.", "INTERNAL");
    case 502: return GoogleErrorJson(502, "Bad Gateway", "UNAVAILABLE");
    case 504:
      return GoogleErrorJson(504, "Deadline expired before operation could complete.",
                             "DEADLINE_EXCEEDED");
    // Serves 503 and each status not listed above; the code in the body is still the one passed
    // in.
    default: return GoogleErrorJson(status, "The service is currently unavailable.", "UNAVAILABLE");
  }
}

std::string FrontEndErrorPage(int status) {
  const std::string code = std::to_string(status);
  const std::string what = status == 503 ? "Service Unavailable" : "Server Error";
  return "<!DOCTYPE html>\n<html lang=en>\n  <meta charset=utf-8>\n  <title>Error " + code + " (" +
         what + ")!!1</title>\n  <p><b>" + code +
         ".</b> <ins>That\u2019s an error.</ins>\n  <p>The server encountered a temporary error "
         "and could not complete your request.<p>Please try again in 30 seconds.  "
         "<ins>That\u2019s all we know.</ins>\n";
}

std::string QuotaErrorJson(bool is_write) {
  std::string kind = is_write ? "Write" : "Read";
  return GoogleErrorJson(429,
                         "Quota exceeded for quota metric '" + kind + " requests' and limit '" +
                             kind +
                             " requests per minute per user' of service "
                             "'sheets.googleapis.com' for consumer 'project_number:123456'.",
                         "RESOURCE_EXHAUSTED");
}

// A negative limit becomes 0, which Admit takes as no limit.
void WriteQuota::SetLimit(int per_minute) { limit_ = std::max(per_minute, 0); }

bool WriteQuota::Admit(FakeClock::time_point now, int& wait_seconds) {
  constexpr auto kWindow = std::chrono::seconds(60);
  while (!admitted_.empty() && now - admitted_.front() >= kWindow) admitted_.pop_front();
  // With a limit of 0 the time is still recorded, so a limit set later counts the writes of the
  // last 60 seconds. A refused write is not recorded, so retrying does not lengthen the wait.
  if (limit_ == 0 || admitted_.size() < static_cast<size_t>(limit_)) {
    admitted_.push_back(now);
    return true;
  }
  auto left = admitted_.front() + kWindow - now;
  // Rounded up so that the client does not return early: with a limit of 2 and writes at 0 s and
  // 10 s, a call at 20.5 s has 39.5 s left and reports 40.
  wait_seconds = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
  wait_seconds = std::max(wait_seconds, 1);
  return false;
}

void FlakyFaults::Set(double rate, uint64_t seed) {
  rate_ = std::clamp(rate, 0.0, 1.0);
  random_.seed(seed);
  shape_random_.seed(seed ^ 0x9E3779B97F4A7C15u);
}

void FlakyFaults::SetLateLandings(int percent, int max_seconds) {
  late_percent_ = std::clamp(percent, 0, 100);
  // At least 1, because Next draws from 1 to this number and the distribution needs an upper bound
  // no smaller than the lower one.
  late_max_seconds_ = std::max(max_seconds, 1);
}

bool FlakyFaults::Chance(int percent) {
  // Draws 0 to 99, so 0 percent never hits and 100 always does. Each call advances the generator
  // that picks faults, so an extra call changes the faults that follow.
  return std::uniform_int_distribution<int>(0, 99)(random_) < percent;
}

Fault FlakyFaults::Next(bool is_write) {
  if (rate_ <= 0) return Fault::Pass();
  // The draw is below 1, so a rate of 1 fails each request.
  if (std::uniform_real_distribution<double>(0, 1)(random_) >= rate_) return Fault::Pass();
  static const Fault kBefore[] = {Fault::Error(500), Fault::Error(502), Fault::Error(503),
                                  Fault::Close()};
  static const Fault kAfter[] = {Fault::ErrorAfterApplying(500), Fault::ErrorAfterApplying(502),
                                 Fault::ErrorAfterApplying(503), Fault::CloseAfterApplying()};
  // Picks 4 to 7 are the faults after applying, open to writes alone.
  size_t choices = is_write ? 8 : 4;
  size_t pick = std::uniform_int_distribution<size_t>(0, choices - 1)(random_);
  Fault fault = pick < 4 ? kBefore[pick] : kAfter[pick - 4];
  if (fault.kind == Fault::Kind::kAnswer && fault.status == 503 && Chance(50)) {
    fault.retry_after = std::uniform_int_distribution<int>(1, 3)(random_);
  }
  auto shape_chance = [this](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(shape_random_) < percent;
  };
  const bool answer_lost = fault.after_applying &&
                           (fault.kind == Fault::Kind::kClose ||
                            (fault.kind == Fault::Kind::kAnswer && fault.status == 502));
  if (answer_lost && late_percent_ > 0 && shape_chance(late_percent_)) {
    // The write is now carried out later, so it must not also count as applied at once.
    fault.after_applying = false;
    fault.land_after = std::uniform_int_distribution<int>(1, late_max_seconds_)(shape_random_);
  }
  if (fault.kind == Fault::Kind::kAnswer && (fault.status == 502 || fault.status == 503) &&
      !fault.retry_after && shape_chance(50)) {
    fault.html_page = true;
  }
  return fault;
}

}  // namespace fake_google
