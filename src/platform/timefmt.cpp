/*
 * Converts instants to calendar text and back, and provides the clock functions. A Time carries
 * UTC seconds, nanoseconds and a zone offset: formatting adds the offset and splits the sum into
 * calendar fields, while parsing collects fields with Scanner and MakeTime subtracts the offset
 * again. The calendar arithmetic is done here in 400-year eras; the system's zone data is
 * consulted only in InLocalZone.
 */
#include "platform/timefmt.h"

#include <time.h>

#include <algorithm>

#include "platform/interrupt.h"
#include "platform/text.h"

namespace quillmark {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// Rounds down, where plain division rounds toward zero. Second -1 must fall on day -1, at second
// 86399 of that day, and not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, which add
  // up to 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the time of day split off first.
CivilTime CivilFromSeconds(int64_t local_seconds) {
  const int64_t days = FloorDiv(local_seconds, kSecondsPerDay);
  const int64_t in_day = local_seconds - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Day 1460 is the leap day that closes year 3:
  // (1460 - 1) / 365 is 3, where 1460 / 365 would already be 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: day 31 gives (155 + 2) / 153 = 1, which is April, and the next line
  // makes it day 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February get back the year that counting from March took away.
  return CivilTime{yoe + era * 400 + (month <= 2),
                   month,
                   day,
                   static_cast<int>(in_day / 3600),
                   static_cast<int>(in_day / 60 % 60),
                   static_cast<int>(in_day % 60)};
}

CivilTime Civil(const Time& t) { return CivilFromSeconds(t.unix_seconds + t.utc_offset_seconds); }

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must be from 1 to 12; the parsers check that range before
// they ask whether the day exists.
int DaysInMonth(int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The width does not count the minus sign, so -5 at width 4 gives "-0005". Longer numbers are
// written in full.
void AppendPadded(std::string& out, int64_t value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  const std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

// Reads text from left to right; every step says whether what it wanted was there.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Exactly `width` digits, whose value must lie in [min, max].
  bool Number(int width, int min, int max, int& value) {
    // The subtraction cannot wrap, because pos_ never passes the end of the text.
    if (text_.size() - pos_ < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      if (!IsDigit(pos_ + i)) return false;
      v = v * 10 + (text_[pos_ + i] - '0');
    }
    if (v < min || v > max) return false;
    pos_ += width;
    value = v;
    return true;
  }

  // One or two digits, whose value must lie in [min, max].
  bool ShortNumber(int min, int max, int& value) {
    // The character after the current one decides: "9:05" reads one digit and "12:05" reads two.
    return Number(IsDigit(pos_ + 1) ? 2 : 1, min, max, value);
  }

  // A '.' and one or more digits, as nanoseconds; digits past the ninth are read and dropped.
  // Without a point nothing is read; a point without a digit fails.
  bool Fraction(int32_t& nanos) {
    nanos = 0;
    if (!Take('.')) return true;
    if (!IsDigit(pos_)) return false;
    // The first digit counts hundreds of millions, so ".5" gives 500000000. After the ninth digit
    // the scale is 0 and further digits add nothing.
    int32_t scale = 100000000;
    while (IsDigit(pos_)) {
      nanos += (text_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
    return true;
  }

  // One or more blanks.
  bool Blanks() {
    if (!Take(' ')) return false;
    while (Take(' ')) {
    }
    return true;
  }

 private:
  bool IsDigit(size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }

  std::string_view text_;
  size_t pos_ = 0;
};

struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
};

// Whether the day exists in its month and year.
bool DayExists(const DateFields& f) { return f.day >= 1 && f.day <= DaysInMonth(f.year, f.month); }

// The fields are local time, so the offset is subtracted: 01:00 at +02:00 is 23:00 UTC on the day
// before. The offset is kept for formatting.
Time MakeTime(const DateFields& f, int32_t offset_seconds) {
  const int64_t local = DaysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 +
                        f.minute * 60 + f.second;
  return Time{local - offset_seconds, f.nanos, offset_seconds};
}

}  // namespace

bool Time::IsZero() const { return unix_seconds == kZeroInstantUnixSeconds && nanos == 0; }

// Compares instants only; the same moment written with two offsets is not before itself.
bool Before(const Time& a, const Time& b) {
  return a.unix_seconds < b.unix_seconds || (a.unix_seconds == b.unix_seconds && a.nanos < b.nanos);
}

Time AddSeconds(Time t, int64_t seconds) {
  t.unix_seconds += seconds;
  return t;
}

// Uses the offset in force at that instant, which can differ between summer and winter. If the
// conversion fails, the offset stays 0.
Time InLocalZone(int64_t unix_seconds, int32_t nanos) {
  const time_t seconds = static_cast<time_t>(unix_seconds);
  struct tm local {};
  int32_t offset = 0;
  if (localtime_r(&seconds, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return Time{unix_seconds, nanos, offset};
}

void Clock::Sleep(std::chrono::milliseconds duration) const {
  // Short slices, so an interrupt that lands between two of them is not missed for long.
  auto end = std::chrono::steady_clock::now() + duration;
  // An interrupt ends the sleep early without a return value, so a caller that cares must ask
  // InterruptRequested itself.
  while (!InterruptRequested()) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    // The time left is computed from the fixed end in every round, so a wait cut short by a signal
    // is made up by the next one.
    auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(ns / 1000000000);
    wait.tv_nsec = static_cast<long>(ns % 1000000000);
    ::nanosleep(&wait, nullptr);
  }
}

// Derived from Now(), so it follows the wall time of the clock that implements it.
std::chrono::nanoseconds Clock::Elapsed() const {
  Time now = Now();
  return std::chrono::seconds(now.unix_seconds) + std::chrono::nanoseconds(now.nanos);
}

// Uses the steady clock, so setting the system time does not shift measured spans. Only
// differences between two readings have a meaning.
std::chrono::nanoseconds SystemClock::Elapsed() const {
  return std::chrono::steady_clock::now().time_since_epoch();
}

Time SystemClock::Now() const {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return InLocalZone(now.tv_sec, static_cast<int32_t>(now.tv_nsec));
}

std::string FormatRfc3339(const Time& t) {
  const CivilTime c = Civil(t);
  std::string out;
  out.reserve(35);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  if (t.nanos != 0) {
    std::string fraction;
    // Padding to nine digits keeps the leading zeros: 1000 becomes "000001000" and, without its
    // trailing zeros, "000001".
    AppendPadded(fraction, t.nanos, 9);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(fraction);
  }
  if (t.utc_offset_seconds == 0) {
    out.push_back('Z');
    return out;
  }
  // Whole minutes only; seconds of an offset are dropped, and the sign is that of the minutes.
  int minutes = t.utc_offset_seconds / 60;
  // An offset of -5400 seconds is -90 minutes and prints as "-01:30"; one of 30 seconds prints as
  // "+00:00".
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendPadded(out, minutes / 60, 2);
  out.push_back(':');
  AppendPadded(out, minutes % 60, 2);
  return out;
}

Result<Time> ParseRfc3339(std::string_view text) {
  Scanner in(text);
  DateFields f;
  // The order matters: DayExists runs only after the month and day have passed their range checks.
  // Seconds stop at 59, so a leap second written as 60 is refused.
  const bool date_ok = in.Number(4, 0, 9999, f.year) && in.Take('-') &&
                       in.Number(2, 1, 12, f.month) && in.Take('-') && in.Number(2, 1, 31, f.day) &&
                       DayExists(f) && in.Take('T') && in.Number(2, 0, 23, f.hour) &&
                       in.Take(':') && in.Number(2, 0, 59, f.minute) && in.Take(':') &&
                       in.Number(2, 0, 59, f.second) && in.Fraction(f.nanos);
  if (date_ok) {
    if (in.Take('Z') && in.AtEnd()) return MakeTime(f, 0);
    const bool east = in.Take('+');
    int hours = 0, minutes = 0;
    if ((east || in.Take('-')) && in.Number(2, 0, 23, hours) && in.Take(':') &&
        in.Number(2, 0, 59, minutes) && in.AtEnd()) {
      const int32_t offset = (hours * 60 + minutes) * 60;
      return MakeTime(f, east ? offset : -offset);
    }
  }
  return Fail(ErrorKind::kCorrupt, StrCat("cannot parse \"", text, "\" as an RFC 3339 time"));
}

// Month comes first, the hour may have one digit, and the text carries no zone, so it is taken as
// UTC: "03/05/2024 9:05:00" is 5 March.
Result<Time> ParseBetDate(std::string_view text) {
  Scanner in(text);
  DateFields f;
  const bool ok = in.Number(2, 1, 12, f.month) && in.Take('/') && in.Number(2, 1, 31, f.day) &&
                  in.Take('/') && in.Number(4, 0, 9999, f.year) && DayExists(f) && in.Blanks() &&
                  in.ShortNumber(0, 23, f.hour) && in.Take(':') && in.Number(2, 0, 59, f.minute) &&
                  in.Take(':') && in.Number(2, 0, 59, f.second) && in.Fraction(f.nanos) &&
                  in.AtEnd();
  if (!ok) return Fail(ErrorKind::kCorrupt, StrCat("cannot parse \"", text, "\" as a bet date"));
  return MakeTime(f, 0);
}

// Writes the local time at the offset of t, without zone or fraction. The day comes first, the
// reverse of what ParseBetDate reads, so 5 March starts with "05/03".
std::string FormatAddressDate(const Time& t) {
  const CivilTime c = Civil(t);
  std::string out;
  out.reserve(19);
  AppendPadded(out, c.day, 2);
  out.push_back('/');
  AppendPadded(out, c.month, 2);
  out.push_back('/');
  AppendPadded(out, c.year, 4);
  out.push_back(' ');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  return out;
}

}  // namespace quillmark
