#include "utils/helper.h"

#include "platform/base64.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/url.h"

namespace quillmark::utils {

std::string DecodeOauthCredentials(std::string_view setting) {
  auto decoded = DecodeBase64(setting);
  if (!decoded) log::Fatal("Fail to decode credentials");
  return *decoded;
}

std::vector<std::string> BrowserCommand(std::string_view url) {
#ifdef __APPLE__
  return {"open", "-a", "Google Chrome", std::string(url)};
#else
  // On other systems `open` is often an unrelated program; xdg-open picks the user's browser.
  return {"xdg-open", std::string(url)};
#endif
}

void OpenBrowser(std::string_view url, ProcessRunner& runner) {
  Status outcome = runner.Run(BrowserCommand(url));
  std::string_view text = outcome ? std::string_view("<nil>") : outcome.error().message;
  log::Line(StrCat("Command finished with error: ", text, " \n"));
}

std::string BuildBet365URL(std::string_view dateFromStr, const Clock& clock) {
  auto last = ParseBetDate(dateFromStr);
  if (!last) log::Fatal(StrCat("Invalid date format: ", dateFromStr));
  std::string date_from = QueryEscape(FormatAddressDate(AddSeconds(*last, 3600)));
  std::string date_to = QueryEscape(FormatAddressDate(clock.Now()));
  std::string url(kBet365BaseUrl);
  url.replace(url.find("%s"), 2, date_from);
  url.replace(url.find("%s"), 2, date_to);
  return url;
}

}  // namespace quillmark::utils
