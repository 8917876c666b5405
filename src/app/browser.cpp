#include "app/browser.h"

#include "platform/log.h"
#include "platform/text.h"

namespace quillmark::app {

namespace {

// What the user can do when the browser did not open; follows the command's failure.
#ifdef __APPLE__
// `open -a "Google Chrome"` ends with status 1 on a Mac without Chrome.
constexpr std::string_view kBrowserCure =
    "; without Google Chrome, copy the address above into any browser";
#else
constexpr std::string_view kBrowserCure = "; copy the address above into a browser";
#endif

// The command as one would type it, without the address: `open -a "Google Chrome"`.
std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (i > 0) text.push_back(' ');
    bool quote = argv[i].find(' ') != std::string::npos;
    text += quote ? StrCat("\"", argv[i], "\"") : argv[i];
  }
  return text;
}

}  // namespace

std::vector<std::string> BrowserCommand(std::string_view url) {
#ifdef __APPLE__
  return {"open", "-a", "Google Chrome", std::string(url)};
#else
  // On other systems `open` is often an unrelated program; xdg-open picks the user's browser.
  return {"xdg-open", std::string(url)};
#endif
}

namespace {

void LogOutcome(const std::vector<std::string>& command, const Status& outcome) {
  std::string text = outcome ? std::string("<nil>")
                             : StrCat(CommandText(command), ": ", outcome.error().message,
                                      kBrowserCure);
  log::Line(StrCat("Command finished with error: ", text, " \n"));
}

}  // namespace

void OpenBrowser(std::string_view url, ProcessRunner& runner) {
  std::vector<std::string> command = BrowserCommand(url);
  LogOutcome(command, runner.Run(command));
}

bool BrowserOpening::Ended() {
  if (logged_) return true;
  std::optional<Status> outcome = process_->Ended();
  if (!outcome) return false;
  LogOutcome(command_, *outcome);
  logged_ = true;
  return true;
}

BrowserOpening StartBrowser(std::string_view url, ProcessRunner& runner) {
  std::vector<std::string> command = BrowserCommand(url);
  auto process = runner.Start(command);
  return BrowserOpening(std::move(command), std::move(process));
}

}  // namespace quillmark::app
