// Small steps of the tool's own: the credentials setting, the browser, the bookmaker's address.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/timefmt.h"

namespace quillmark::utils {

// The bookmaker's bet-history search address; the two %s take the start and end of the period.
inline constexpr std::string_view kBet365BaseUrl =
    "https://members.bet365.com/members/Services/History/SportsHistory/HistorySearch/"
    "?BetStatus=0&SearchScope=3&datefrom=%s&dateto=%s";

// Decodes the OAuth client configuration setting (standard base64) into the client-secrets
// document. Ends the run with "Fail to decode credentials" when it is not valid base64.
std::string DecodeOauthCredentials(std::string_view setting);

// The command that opens `url` in the browser: `open -a "Google Chrome" url` on macOS,
// `xdg-open url` elsewhere.
std::vector<std::string> BrowserCommand(std::string_view url);

// Opens `url` in the browser and logs how the command ended: "<nil>", or the command without
// the address, its failure and what the user can do instead. Never ends the run.
void OpenBrowser(std::string_view url, ProcessRunner& runner);

// The bet-history address for the period from one hour after `dateFromStr` (bet date layout,
// UTC wall-clock time) to the current local time. Ends the run with "Invalid date format: %s"
// when the text does not fit the layout.
std::string BuildBet365URL(std::string_view dateFromStr, const Clock& clock);

}  // namespace quillmark::utils
