#include "google/write_pacer.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace quillmark::google {
namespace {

using std::chrono::milliseconds;
using testing::FixedClock;

// Writes at the given offsets (ms from the start) each wait as the pacer says, then go out.
// Returns when each went out.
std::vector<int64_t> PacedTimes(const std::vector<int64_t>& wanted, milliseconds window,
                                size_t limit) {
  FixedClock clock(Time{1'700'000'000, 0, 0});
  WritePacer pacer(clock, window, limit);
  std::vector<int64_t> went;
  int64_t start = clock.now.unix_seconds * 1000;
  auto now_ms = [&] { return clock.now.unix_seconds * 1000 + clock.now.nanos / 1000000 - start; };
  for (int64_t at : wanted) {
    if (at > now_ms()) clock.Sleep(milliseconds(at - now_ms()));
    if (auto wait = pacer.WaitNeeded(); wait.count() > 0) clock.Sleep(wait);
    went.push_back(now_ms());
    pacer.Record();
  }
  return went;
}

TEST(WritePacer, NoMoreThanTheLimitInAnyWindow) {
  struct Case {
    std::string name;
    std::vector<int64_t> wanted;
    size_t limit;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"under the limit: no wait", {0, 0, 0}, 3, {0, 0, 0}},
      {"one over: waits for the window", {0, 0, 0, 0}, 3, {0, 0, 0, 60001}},
      {"exactly a window apart: one more millisecond", {0, 30000, 60000, 90000}, 2,
       {0, 30000, 60001, 90001}},
      {"a burst after a pause", {0, 100, 200, 61000, 61000, 61000}, 3,
       {0, 100, 200, 61000, 61000, 61000}},
      {"two windows' worth at once", {0, 0, 0, 0, 0}, 2, {0, 0, 60001, 60001, 120002}},
  };
  for (const Case& c : cases) {
    auto went = PacedTimes(c.wanted, milliseconds(60000), c.limit);
    EXPECT_EQ(went, c.want) << c.name;
    // Whatever the pattern, no window of 60 s holds more than the limit.
    for (size_t i = c.limit; i < went.size(); ++i) {
      EXPECT_GT(went[i] - went[i - c.limit], 60000) << c.name << " write " << i;
    }
  }
}

TEST(WritePacer, SixtyAMinuteByDefault) {
  std::vector<int64_t> wanted(150, 0);
  auto went = PacedTimes(wanted, kWriteWindow, kWritesPerWindow);
  EXPECT_EQ(went[59], 0);
  EXPECT_EQ(went[60], 60001);
  EXPECT_EQ(went[120], 120002);
}

// A clock whose wall time a test sets apart from the time that passes.
class SteppedClock : public Clock {
 public:
  Time Now() const override { return wall; }
  std::chrono::nanoseconds Elapsed() const override { return elapsed; }
  Time wall{1'700'000'000, 0, 0};
  std::chrono::nanoseconds elapsed{0};
};

// The wait is measured on the time that passes: a wall clock set back or forward during an
// upload neither lengthens nor shortens it.
TEST(WritePacer, WallClockStepsDoNotChangeTheWait) {
  struct Case {
    std::string name;
    int64_t wall_step_seconds;
  };
  const Case cases[] = {{"set back an hour", -3600}, {"set forward an hour", 3600}, {"kept", 0}};
  for (const Case& c : cases) {
    SteppedClock clock;
    WritePacer pacer(clock, milliseconds(60000), 2);
    pacer.Record();
    pacer.Record();
    clock.wall.unix_seconds += c.wall_step_seconds;
    clock.elapsed += std::chrono::seconds(20);
    EXPECT_EQ(pacer.WaitNeeded(), milliseconds(40001)) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::google
