#include "platform/interrupt.h"

#include <signal.h>

#include <atomic>

namespace quillmark {
namespace {

std::atomic<int> g_signal{0};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};
struct sigaction g_previous_hup {};

// The first signal only raises the flag; the second finds it raised and ends the process the
// way the signal does by default.
void OnSignal(int signal) {
  int expected = 0;
  if (!g_signal.compare_exchange_strong(expected, signal)) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a sleeping wait or a blocked read returns early and looks at the flag.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, &g_previous_int);
  ::sigaction(SIGTERM, &action, &g_previous_term);
  // A closed terminal or ssh session ends the work as tidily as Ctrl-C.
  ::sigaction(SIGHUP, &action, &g_previous_hup);
}

InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::sigaction(SIGHUP, &g_previous_hup, nullptr);
}

bool InterruptRequested() { return g_signal.load() != 0; }

int InterruptSignal() { return g_signal.load(); }

int InterruptExitStatus() { return 128 + g_signal.load(); }

void RequestInterruptForTesting(int signal) { g_signal.store(signal); }

void ClearInterruptForTesting() { g_signal.store(0); }

}  // namespace quillmark
