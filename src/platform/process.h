// Running outside programs, behind an interface so tests can stand in for them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quillmark {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0], found through PATH, with the given arguments and no shell; its standard
  // streams go to the null device. Waits for it to end. Fails when it cannot be started
  // ("not found on the PATH", "cannot be started: permission denied") or ends other than with
  // status 0 ("exit status 3", "signal: terminated"); naming the program is left to the caller.
  virtual Status Run(const std::vector<std::string>& argv) = 0;
};

// The runner that starts real processes.
std::unique_ptr<ProcessRunner> NewProcessRunner();

}  // namespace quillmark
