#include "google/write_pacer.h"

#include <algorithm>

namespace quillmark::google {
WritePacer::WritePacer(const Clock& clock, std::chrono::milliseconds window, size_t limit)
    : clock_(clock), window_(window), limit_(std::max<size_t>(limit, 1)) {}

std::chrono::milliseconds WritePacer::WaitNeeded() const {
  if (sent_.size() < limit_) return std::chrono::milliseconds(0);
  // The oldest of the last `limit_` writes must have left the window: more than a window
  // behind.
  int64_t since =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Elapsed() - sent_.front())
          .count();
  int64_t left = window_.count() - since;
  return std::chrono::milliseconds(left >= 0 ? left + 1 : 0);
}

void WritePacer::Record() {
  sent_.push_back(clock_.Elapsed());
  while (sent_.size() > limit_) sent_.pop_front();
}

}  // namespace quillmark::google
