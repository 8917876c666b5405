// The pace of write requests: the service takes about 60 writes a minute from one user and
// refuses the rest with 429, so a run never sends more than that in any minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "platform/timefmt.h"

namespace quillmark::google {

inline constexpr size_t kWritesPerWindow = 60;
inline constexpr std::chrono::milliseconds kWriteWindow = std::chrono::seconds(60);

// Counts a run's write requests (clears and appends) and says how long the next must wait so
// that no `window` holds more than `limit` of them.
class WritePacer {
 public:
  explicit WritePacer(const Clock& clock, std::chrono::milliseconds window = kWriteWindow,
                      size_t limit = kWritesPerWindow);

  // How long from now the next write must wait; 0 when it may go at once.
  std::chrono::milliseconds WaitNeeded() const;
  // Notes a write that goes out now.
  void Record();

 private:
  const Clock& clock_;
  std::chrono::milliseconds window_;
  size_t limit_;
  // When the last `limit_` writes went out, oldest first, on the clock's monotonic reading: a
  // wall clock set back does not lengthen the wait.
  std::deque<std::chrono::nanoseconds> sent_;
};

}  // namespace quillmark::google
