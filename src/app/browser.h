// Opening an address in the user's browser.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quillmark::app {

// The command that opens `url` in the browser: `open -a "Google Chrome" url` on macOS,
// `xdg-open url` elsewhere.
std::vector<std::string> BrowserCommand(std::string_view url);

// Opens `url` in the browser and logs how the command ended: "<nil>", or the command without
// the address, its failure and what the user can do instead. Never ends the run.
void OpenBrowser(std::string_view url, ProcessRunner& runner);

// The browser command started by StartBrowser, whose log line (as OpenBrowser writes it)
// follows once the command has ended.
class BrowserOpening {
 public:
  BrowserOpening(std::vector<std::string> command, std::unique_ptr<StartedProcess> process)
      : command_(std::move(command)), process_(std::move(process)) {}
  // True once the command has ended; the first such call writes the log line. Never blocks.
  bool Ended();

 private:
  std::vector<std::string> command_;
  std::unique_ptr<StartedProcess> process_;
  bool logged_ = false;
};

// Starts opening `url` in the browser without waiting for the command: an opener that stays
// in the foreground (a terminal browser) must not hold up what comes next.
BrowserOpening StartBrowser(std::string_view url, ProcessRunner& runner);

}  // namespace quillmark::app
