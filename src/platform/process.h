// Running outside programs, behind an interface so tests can stand in for them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quillmark {

// A program started without waiting for it to end.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  // How it ended, as ProcessRunner::Run tells it (a failure to start included); nullopt while
  // it still runs. Never blocks.
  virtual std::optional<Status> Ended() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts argv[0] as Run does, but returns at once. A program still running when the handle
  // goes away is left to run. This default runs the program to its end first, for runners
  // that cannot do otherwise.
  virtual std::unique_ptr<StartedProcess> Start(const std::vector<std::string>& argv);
  // Runs argv[0], found through PATH, with the given arguments and no shell; its standard
  // streams go to the null device. Waits for it to end. Fails when it cannot be started
  // ("not found on the PATH", "cannot be started: permission denied") or ends other than with
  // status 0 ("exit status 3", "signal: terminated"); naming the program is left to the caller.
  virtual Status Run(const std::vector<std::string>& argv) = 0;
};

// The runner that starts real processes.
std::unique_ptr<ProcessRunner> NewProcessRunner();

}  // namespace quillmark
