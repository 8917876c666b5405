// Opening an address in the user's browser.
#pragma once

#include <string>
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

}  // namespace quillmark::app
