// Instants, the clock, and the date layouts the program reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillmark {

// 0001-01-01T00:00:00Z, the instant a never-set time holds.
inline constexpr int64_t kZeroInstantUnixSeconds = -62135596800;

// An instant, plus the UTC offset of the zone it is shown in.
struct Time {
  int64_t unix_seconds = kZeroInstantUnixSeconds;
  int32_t nanos = 0;  // 0..999999999
  int32_t utc_offset_seconds = 0;

  // Whether this is the zero instant, whatever the offset.
  bool IsZero() const;
};

// Whether instant `a` lies before instant `b`; offsets play no part.
bool Before(const Time& a, const Time& b);

// The instant `seconds` later (earlier when negative), in the same offset.
Time AddSeconds(Time t, int64_t seconds);

// The current time and waiting, behind an interface so tests can fix the one and never really
// do the other.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits for `duration`; returns early once an interrupt is requested (platform/interrupt).
  virtual void Sleep(std::chrono::milliseconds duration) const;
  // A reading for measuring spans: it only moves forward, whatever is done to the wall clock.
  // This default follows Now(), for stand-in clocks that move only as a test moves them.
  virtual std::chrono::nanoseconds Elapsed() const;
};

// The machine's clock: the current instant, shown in the machine's local zone; spans measured
// on the monotonic clock.
class SystemClock : public Clock {
 public:
  Time Now() const override;
  std::chrono::nanoseconds Elapsed() const override;
};

// The instant shown with the offset the machine's local zone has at that instant.
Time InLocalZone(int64_t unix_seconds, int32_t nanos);

// RFC 3339 with as many fraction digits as needed: 2006-01-02T15:04:05.5+01:00. Trailing zeros
// of the fraction are dropped, and the point too when nothing is left; the offset is "Z" when
// zero, else ±hh:mm. Written in the time's own offset; the zero instant in offset 0 gives
// 0001-01-01T00:00:00Z.
std::string FormatRfc3339(const Time& t);

// Reads RFC 3339 text: yyyy-mm-ddThh:mm:ss, an optional '.' and one or more digits (only the
// first nine count), then "Z" or ±hh:mm, which the result keeps as its offset. Values must be in
// range and the day must exist. Fails on anything else.
Result<Time> ParseRfc3339(std::string_view text);

// Reads a bet date: MM/DD/YYYY H:MM:SS, that is two-digit month and day, four-digit year, one or
// more blanks, an hour of one or two digits (0-23), two-digit minutes and seconds (0-59), and
// optionally a '.' with one or more digits (a fraction; only the first nine count). The day must
// exist. Read as a UTC wall-clock time (offset 0). Fails on anything else, trailing text included.
Result<Time> ParseBetDate(std::string_view text);

// dd/mm/yyyy HH:MM:SS, every number zero-padded, in the time's own offset; the fraction dropped.
std::string FormatAddressDate(const Time& t);

}  // namespace quillmark
