// Ctrl-C, SIGTERM and SIGHUP during work that must end tidily: the first signal raises a flag
// that the work looks at (a request in flight is abandoned, a wait cut short); a second one ends
// the process at once.
#pragma once

namespace quillmark {

// Catches SIGINT, SIGTERM and SIGHUP for the life of the object, then puts back what was
// there. Not nested.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
};

// True once a watched signal came in.
bool InterruptRequested();

// The signal that came in (SIGINT, SIGTERM or SIGHUP), 0 when none.
int InterruptSignal();

// The exit status for the signal that came in: 128 plus its number (130, 143, 129).
int InterruptExitStatus();

// Raises the flag as a signal would; for tests.
void RequestInterruptForTesting(int signal);

// Lowers the flag again; for tests.
void ClearInterruptForTesting();

}  // namespace quillmark
