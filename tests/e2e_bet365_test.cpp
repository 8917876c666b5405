// End-to-end: the bet365 menu and its two tasks on the bet-history workbook, driving the built
// binary against the fake Google service.
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The ID the binary uses when -sheetID is absent. SetUp registers it with the fake service, and
// kClearLines spells it out again, so the two must change together.
constexpr char kWorkbook[] = "1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj";
constexpr char kStaging[] = "data-clean";
constexpr char kHistory[] = "raw-api";
// Goes both to the fake service as an accepted token and into the token cache file. The two must
// agree, or a run would not get past authorization to the menu.
constexpr char kCachedToken[] = "ya29.bet365-e2e-token";

// Compared byte for byte with the binary's output, including the blank before the first line end,
// so the spelling here has to follow what the binary prints.
constexpr char kMenu[] =
    "Please choose the following options: \n"
    "1. generate bet365 histroy url\n"
    "2. update bet history sheet\n";
// The first message has no line end of its own, so the second one starts right after "data-clean"
// on the same line.
constexpr char kClearLines[] =
    "Clear data in: data-cleanClear data in spread sheet:  data-clean\n"
    "Values cleared for spread sheet (ID):  1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj\n";
// Stops at "datefrom=" so that a test can append the start date it expects, then "&dateto=" and
// the end. "<LOG>" stands where MaskLogPrefixes has replaced the log prefix.
constexpr char kUrlLine[] =
    "<LOG>Copy paste the generated bet365 url in browser to access the history page:  "
    "https://members.bet365.com/members/Services/History/SportsHistory/HistorySearch/"
    "?BetStatus=0&SearchScope=3&datefrom=";
constexpr char kWriting[] = "Writing values to spreadsheet:  raw-api!A:G\n";

// The computed cells of a history row, as the spreadsheet stores them.
constexpr char kGain[] = R"x(=INDIRECT("D"&ROW())-INDIRECT("C"&ROW()))x";
// The formula itself contains )" after the capture group, which would end a plain raw string,
// hence the x delimiter. INDIRECT with ROW() points at the formula's own row, so the same text is
// right wherever the row lands.
constexpr char kOdds[] = R"x(=VALUE(REGEXEXTRACT(INDIRECT("A"&ROW()), "@(\s+[0-9]+\.[0-9]+)")))x";

// Printed between the pasted address and the menu. The file named here is the one
// AuthorizationComesBeforeTheMenu removes to force a new authorization.
constexpr char kAuthorized[] =
    "<LOG>Command finished with error: <nil> \n"
    "Mathched oauth code: \n"
    "Saving credential file to: ./quillmark-token.json\n";

// A service failure of the given status, in Google's error shape.
RawAnswer Failure(int status) {
  // The status goes both into the answer and into the JSON body. Tests then look for that number,
  // such as "500", in the error text the tool prints.
  return RawAnswer{
      .status = status,
      .body = "{\"error\":{\"code\":" + std::to_string(status) +
              ",\"message\":\"Internal error encountered.\",\"status\":\"INTERNAL\"}}"};
}

// Matches `text` byte for byte against `pattern`, in which every {ERR} stands for one and the
// same error text on one line and {NOW} for a date as the address carries it. Returns the error
// text (empty without {ERR}), or nullopt when `text` does not match.
std::optional<std::string> MatchOutput(const std::string& text, std::string_view pattern) {
  // The pattern is translated piece by piece into one regular expression: placeholders become
  // sub-expressions and other characters stand for themselves.
  std::string regex;
  bool captured = false;
  for (size_t at = 0; at < pattern.size();) {
    std::string_view rest = pattern.substr(at);
    if (rest.starts_with("{ERR}")) {
      // The first {ERR} opens group 1 and later ones refer back to it, so two lines with different
      // error texts do not match. A later {ERR} must not be followed directly by a digit, which
      // would be read as part of the group number.
      regex += captured ? "\\1" : "([^\n]+)";
      captured = true;
      at += 5;
    } else if (rest.starts_with("{NOW}")) {
      // Checks the shape of the date, not its value, and adds no group, so {ERR} stays group 1
      // wherever {NOW} stands. The value is checked through ReadAddressDate instead.
      regex += R"(\d{2}%2F\d{2}%2F\d{4}\+\d{2}%3A\d{2}%3A\d{2})";
      at += 5;
    } else {
      // Escapes what has a meaning in a regular expression. Without it the "?" and "." in the
      // address would be operators and the pattern would not match the literal text.
      if (std::strchr("\\^$.|?*+()[]{}", rest[0]) != nullptr) regex.push_back('\\');
      regex.push_back(rest[0]);
      ++at;
    }
  }
  std::smatch match;
  // regex_match has to cover the whole text, so extra output before or after the pattern counts as
  // a mismatch.
  if (!std::regex_match(text, match, std::regex(regex))) return std::nullopt;
  // An empty string still counts as a match. Callers must test the optional itself, not whether
  // the text is empty.
  return captured ? match[1].str() : std::string();
}

// Whole seconds, the same resolution as the date in the address, so a run can be bracketed by a
// reading before it and one after it.
int64_t Now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// A date as the address carries it ("05%2F01%2F2021+08%3A04%3A09") followed by a line end, read
// back as seconds since the epoch of that wall-clock time taken as UTC.
std::optional<int64_t> ReadAddressDate(const std::string& text) {
  // The line end is part of the shape and the match is on the full text, so a date followed by
  // further output is refused.
  static const std::regex kShape(R"((\d{2})%2F(\d{2})%2F(\d{4})\+(\d{2})%3A(\d{2})%3A(\d{2})\n)");
  std::smatch m;
  if (!std::regex_match(text, m, kShape)) return std::nullopt;
  std::tm tm{};
  tm.tm_mday = std::stoi(m[1]);
  // std::tm counts months from 0 and years from 1900, and the address puts the day first:
  // "05%2F01%2F2021" gives tm_mday 5, tm_mon 0 and tm_year 121.
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_year = std::stoi(m[3]) - 1900;
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm ignores the time zone of the test process, where mktime would apply it. For a run in a
  // zone east of UTC by some offset, the result is therefore the real time plus that offset.
  return timegm(&tm);
}

// The append body the tool sends for `rows`. The cells used here need no escape but for quotes,
// backslashes and ampersands; the tool writes & as \u0026.
std::string AppendBody(const Grid& rows) {
  // Built by hand so that the whole request body can be compared as text, including key order and
  // the lack of spaces.
  std::string body = "{\"majorDimension\":\"ROWS\"";
  // With no rows the "values" key is left out altogether rather than sent as an empty list. The
  // "no complete row" case depends on this form.
  if (rows.empty()) return body + "}";
  body += ",\"values\":[";
  for (size_t r = 0; r < rows.size(); ++r) {
    body += r == 0 ? "[" : ",[";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      body += c == 0 ? "\"" : ",\"";
      for (char ch : rows[r][c]) {
        if (ch == '&') {
          body += "\\u0026";
        } else {
          // Puts a backslash before a quote or a backslash, so \s in the odds formula is sent as
          // \\s.
          if (ch == '"' || ch == '\\') body.push_back('\\');
          body.push_back(ch);
        }
      }
      body += "\"";
    }
    body += "]";
  }
  return body + "]}";
}

// A staging row as it goes to the history tab.
std::vector<std::string> HistoryRow(const std::vector<std::string>& staged) {
  // Needs at least four cells in the staged row, since it indexes 0 to 3 unchecked. The result
  // fills columns A to G: the four staged cells, the gain formula, an empty F and the odds
  // formula.
  return {staged[0], staged[1], staged[2], staged[3], kGain, "", kOdds};
}

// Keeps the order of the requests, so a test can assert which call came first and that no other
// was made.
std::vector<Endpoint> EndpointsOf(const std::vector<fake_google::RecordedRequest>& requests) {
  std::vector<Endpoint> endpoints;
  for (const auto& request : requests) endpoints.push_back(request.endpoint);
  return endpoints;
}

// The fake service keeps its grids, overrides and request log in google_ for the length of one
// test. Tests that loop over cases therefore refill the tabs on each pass and have to undo
// overrides that the next pass must not see.
class Bet365E2ETest : public E2ETest {
 protected:
  // If the service does not start, the ASSERT ends SetUp and the test body is skipped. The cached
  // token is given an hour to live, so a run goes straight to the menu without asking for
  // authorization.
  void SetUp() override {
    ASSERT_TRUE(google_.Start());
    google_.AddSpreadsheet(kWorkbook, {kStaging, kHistory});
    google_.AddAccessToken(kCachedToken);
    WriteTokenCache(work_, kCachedToken, std::chrono::hours(1));
  }

  // The zone goes to the binary through TZ. The default UTC0 keeps the result independent of the
  // machine's zone, and tests about local time pass their own.
  RunOptions Options(std::optional<std::string> input, std::string zone = "UTC0") const {
    RunOptions options = OptionsFor({"-mode", "bet365"}, google_);
    options.env.emplace_back("TZ", std::move(zone));
    options.stdin_text = std::move(input);
    return options;
  }

  // Clears the request log first, so what a test reads from google_ afterwards belongs to this run
  // alone. Log prefixes are masked in the standard output; the error output is left as it came.
  RunResult Run(const RunOptions& options) {
    google_.ClearRequests();
    RunResult result = RunChecked(options);
    result.out = MaskLogPrefixes(result.out);
    return result;
  }

  void SetStaging(Grid grid) { google_.SetGrid(kWorkbook, kStaging, std::move(grid)); }
  Grid Staging() const { return google_.GetGrid(kWorkbook, kStaging).value_or(Grid{{"missing"}}); }
  Grid History() const { return google_.GetGrid(kWorkbook, kHistory).value_or(Grid{{"missing"}}); }

  // Column B of the history tab holds `dates`; column A a bet's description.
  void SetHistoryDates(const std::vector<std::string>& dates) {
    Grid grid;
    for (const auto& date : dates) grid.push_back({"Lakers @ 2.10", date});
    google_.SetGrid(kWorkbook, kHistory, grid);
  }

  FakeGoogle google_;
};

// One row with the four cells that option 2 requires. Being non-empty, it also shows whether a run
// that should leave the staging tab alone has cleared it.
const Grid kSomeStaging = {{"Celtics @ 1.85", "03/01/2021 21:00:00", "5", "0"}};

// --- Menu ---------------------------------------------------------------------------------------

TEST_F(Bet365E2ETest, MenuTakesTheFirstWordOnly) {
  // Leading blanks and empty lines are skipped, the line end may be absent, and in "1 2" the
  // second word has no effect.
  const std::string accepted[] = {"1", "1\n", "  \n\n1\n", "\t1 2\n", "1 2"};
  for (const auto& input : accepted) {
    SetStaging(kSomeStaging);
    SetHistoryDates({"12/31/2020 23:30:00"});
    RunResult result = Run(Options(input));
    // The start is one hour after the last date: 12/31/2020 23:30 becomes 00:30 on 01/01/2021,
    // with the slashes and colons percent-encoded. {NOW} covers the end, which changes from run to
    // run.
    EXPECT_TRUE(MatchOutput(result.out, std::string(kMenu) + kClearLines +
                                            "Last update date:  12/31/2020 23:30:00\n" + kUrlLine +
                                            "01%2F01%2F2021+00%3A30%3A00&dateto={NOW}\n"))
        << ::testing::PrintToString(input) << "\n"
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(google_.RequestsTo(Endpoint::kValuesAppend).empty()) << "option 2 never runs";
  }
}

TEST_F(Bet365E2ETest, MenuRejectsAnyOtherWord) {
  struct Case {
    std::string input, word;
  };
  // The choice is compared as text, not parsed as a number: "01" and "+1" would both parse as 1
  // yet are refused. "1x 1" shows that a valid second word does not rescue a bad first one.
  const Case cases[] = {
      {"01\n", "01"}, {"1.\n", "1."},  {"one\n", "one"}, {"1x 1\n", "1x"},
      {"3\n", "3"},   {" 2,\n", "2,"}, {"+1\n", "+1"},
  };
  for (const auto& c : cases) {
    SetStaging(kSomeStaging);
    RunResult result = Run(Options(c.input));
    EXPECT_EQ(result.out, std::string(kMenu) + "<LOG>Invaild input options: " + c.word + "\n")
        << c.input;
    EXPECT_EQ(result.err, "") << c.input;
    EXPECT_EQ(result.exit_code, 1) << c.input;
    // A refused choice ends the run before the service is contacted, so neither tab can have
    // changed.
    EXPECT_TRUE(google_.Requests().empty()) << c.input;
    EXPECT_EQ(Staging(), kSomeStaging) << c.input;
  }
}

TEST_F(Bet365E2ETest, MenuInputEndingBeforeAWordIsFatal) {
  // No input given, empty input, and input of blanks alone give the same result, because none of
  // them holds a word before the end.
  const std::optional<std::string> inputs[] = {std::nullopt, "", " \n\t\n"};
  for (const auto& input : inputs) {
    RunResult result = Run(Options(input));
    EXPECT_EQ(result.out, std::string(kMenu) + "<LOG>Unable to read user option: EOF\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(google_.Requests().empty());
  }
}

// The pasted address is one word: what follows it on the line is the menu's choice.
TEST_F(Bet365E2ETest, AuthorizationComesBeforeTheMenu) {
  struct Case {
    std::string after_address;
    std::string tail;
    int exit_code;
    Grid history;
  };
  // In the first case the choice follows the address on the same line and must survive the reading
  // of the address. In the second nothing but a line end follows, so the menu meets the end of
  // input and the history stays empty.
  const Case cases[] = {
      {" 2\n",
       std::string(kWriting) + "data successfully appended:  1\n",
       0,
       {HistoryRow(kSomeStaging[0])}},
      {"\n", "<LOG>Unable to read user option: EOF\n", 1, {}},
  };
  for (const auto& c : cases) {
    // Removes the token that SetUp wrote, or that the previous pass saved, because a cached token
    // would skip the prompt this test needs.
    std::filesystem::remove(work_.File("quillmark-token.json"));
    google_.AddAuthCode("C");
    SetStaging(kSomeStaging);
    google_.SetGrid(kWorkbook, kHistory, {});
    RunOptions options = Options(std::nullopt);
    std::string address;
    // Gives nothing until the prompt and the complete address line have been printed, then returns
    // the redirect address with the state taken from the printed one. Searching from beyond the
    // end of a short output yields npos, so early output is handled too.
    options.answer = [&](const std::string& out) -> std::optional<std::string> {
      size_t end = out.find('\n', std::strlen(kPrompt));
      if (!out.starts_with(kPrompt) || end == std::string::npos) return std::nullopt;
      // Kept outside the lambda because the expected output below contains the address, which is
      // known only once the binary has printed it.
      address = out.substr(std::strlen(kPrompt), end - std::strlen(kPrompt));
      std::smatch state;
      std::regex_search(address, state, std::regex("[?&]state=([^&]*)"));
      return "http://localhost/?state=" + state[1].str() + "&code=C&scope=x" + c.after_address;
    };
    RunResult result = Run(options);
    EXPECT_EQ(result.out, kPrompt + address + "\n" + kAuthorized + kMenu + c.tail)
        << ::testing::PrintToString(c.after_address);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(History(), c.history);
  }
}

// --- Option 1: the history address -------------------------------------------------------------

TEST_F(Bet365E2ETest, AddressStartsAnHourAfterTheLastDateAndEndsNow) {
  struct Zone {
    std::string tz;
    int64_t offset;  // seconds east of UTC
  };
  // In a TZ string the sign is reversed: the number is what is added to local time to reach UTC.
  // "QMT-05:30" is thus 19800 seconds east and "XYZ+07" 25200 seconds west.
  const Zone utc{"UTC0", 0}, india{"QMT-05:30", 5 * 3600 + 1800}, west{"XYZ+07", -7 * 3600};
  struct Case {
    std::string name;
    std::vector<std::string> column_b;  // the last value is the date read
    Zone zone;
    std::string from;
  };
  // Sheet dates are month first and address dates day first, so 03/04/2021 09:05 becomes 04, 03,
  // 2021 at 10:05. The last case has a later date in the middle: the bottom row wins by position,
  // not the latest date, and the heading above is not parsed.
  const Case cases[] = {
      {"carries into the next year", {"12/31/2020 23:30:00"}, utc, "01%2F01%2F2021+00%3A30%3A00"},
      {"month first", {"03/04/2021 09:05:00"}, utc, "04%2F03%2F2021+10%3A05%3A00"},
      {"one-digit hour", {"03/04/2021 9:05:00"}, utc, "04%2F03%2F2021+10%3A05%3A00"},
      {"several blanks", {"03/04/2021   09:05:00"}, utc, "04%2F03%2F2021+10%3A05%3A00"},
      {"fraction of a second dropped",
       {"03/04/2021 09:05:00.5"},
       utc,
       "04%2F03%2F2021+10%3A05%3A00"},
      {"leap day carries into March", {"02/29/2024 23:00:00"}, utc, "01%2F03%2F2024+00%3A00%3A00"},
      {"start not converted, zone ahead",
       {"06/01/2021 12:00:00"},
       india,
       "01%2F06%2F2021+13%3A00%3A00"},
      {"start not converted, zone behind",
       {"06/01/2021 12:00:00"},
       west,
       "01%2F06%2F2021+13%3A00%3A00"},
      {"last of several rows under a heading",
       {"Date", "03/01/2021 10:00:00", "07/09/2021 18:45:00", "06/01/2021 12:00:00"},
       utc,
       "01%2F06%2F2021+13%3A00%3A00"},
  };
  for (const auto& c : cases) {
    SetStaging({{"Heat @ 1.50", "03/02/2021 9:00:00", "2", "3"}, {"stray"}});
    SetHistoryDates(c.column_b);
    // The run's own clock reading lies between these two, which gives an inclusive range for the
    // end date without fixing the time.
    int64_t before = Now();
    RunResult result = Run(Options("1\n", c.zone.tz));
    int64_t after = Now();

    // Ends at "dateto=", so what is left of the output has to be one date and a line end, or
    // ReadAddressDate returns nullopt.
    std::string head = std::string(kMenu) + kClearLines +
                       "Last update date:  " + c.column_b.back() + "\n" + kUrlLine + c.from +
                       "&dateto=";
    ASSERT_TRUE(result.out.starts_with(head)) << c.name << "\n" << result.out;
    auto to = ReadAddressDate(result.out.substr(head.size()));
    ASSERT_TRUE(to) << c.name << "\n" << result.out;
    // Read as UTC, the printed local time equals the real time plus the zone's offset. The
    // expected start dates, by contrast, are the same wall-clock hour later in either zone.
    EXPECT_GE(*to, before + c.zone.offset) << c.name << ": the end is the local time";
    EXPECT_LE(*to, after + c.zone.offset) << c.name << ": the end is the local time";
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.exit_code, 0) << c.name;

    EXPECT_EQ(Staging(), Grid{}) << c.name;
    auto requests = google_.Requests();
    // The history is read first, so that the staging tab is emptied only when it can be.
    ASSERT_THAT(EndpointsOf(requests), ElementsAre(Endpoint::kValuesGet, Endpoint::kValuesClear))
        << c.name;
    // The last date comes from column B alone, while the clear names the whole staging tab, so the
    // one-cell "stray" row goes as well.
    EXPECT_EQ(requests[0].range, "raw-api!B:B") << c.name;
    EXPECT_EQ(requests[1].range, "data-clean") << c.name;
    for (const auto& request : requests) EXPECT_EQ(request.spreadsheet_id, kWorkbook) << c.name;
  }
}

// A cell's text cannot drive the terminal: control characters in the last date are shown as
// escapes in both lines that print it.
TEST_F(Bet365E2ETest, LastDateIsShownEscaped) {
  // A \x escape takes in as many hex digits as follow it, so the character after each one here
  // must not be a hex digit. "]", "[" and a backslash satisfy that.
  const std::string cell = "\x1b]0;owned\x07\x1b[2J03/04/2021 09:05:00";
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J03/04/2021 09:05:00";
  SetStaging(kSomeStaging);
  SetHistoryDates({"03/01/2021 10:00:00", cell});
  RunResult result = Run(Options("1\n"));
  // The control characters also put the cell out of the date layout, so the run stops at the date
  // and no clear lines are printed.
  EXPECT_EQ(result.out, std::string(kMenu) + "Last update date:  " + shown +
                            "\n<LOG>Invalid date format: " + shown + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 1);
}

// The date is read before the clear, so a run that stops on it leaves the staged bets.
TEST_F(Bet365E2ETest, LastDateOutOfLayoutIsFatalBeforeTheClear) {
  // Month and day need two digits and the year four, though a one-digit hour is accepted
  // elsewhere. Impossible values such as 02/29 in 2021, hour 24 or minute 60 are refused rather
  // than carried over, as are a leading blank and trailing text.
  const std::string rejected[] = {
      "3/04/2021 09:05:00",      "03/4/2021 09:05:00",  "15/03/2021 18:45:00",
      "03/04/2021 09:05:00 UTC", "03/04/2021 24:00:00", "02/30/2021 10:00:00",
      "02/29/2021 10:00:00",     "03/04/2021 09:05",    "2021-03-04 09:05:00",
      " 03/04/2021 09:05:00",    "03/04/21 09:05:00",   "03/04/2021 09:60:00",
  };
  for (const auto& text : rejected) {
    SetStaging(kSomeStaging);
    // The row above holds a valid date, so this also shows that the tool does not fall back to an
    // earlier row.
    SetHistoryDates({"03/01/2021 10:00:00", text});
    RunResult result = Run(Options("1\n"));
    EXPECT_EQ(result.out, std::string(kMenu) + "Last update date:  " + text +
                              "\n<LOG>Invalid date format: " + text + "\n")
        << text;
    EXPECT_EQ(result.err, "") << text;
    EXPECT_EQ(result.exit_code, 1) << text;
    EXPECT_EQ(Staging(), kSomeStaging) << text;
    EXPECT_TRUE(google_.RequestsTo(Endpoint::kValuesClear).empty()) << text;
  }
}

TEST_F(Bet365E2ETest, FailedClearIsReportedAndPassedOver) {
  SetStaging(kSomeStaging);
  SetHistoryDates({"12/31/2020 23:30:00"});
  // A failed clear, unlike a failed read, does not stop option 1: the address is still printed and
  // the exit code is 0.
  google_.Override(Endpoint::kValuesClear, Failure(500));
  RunResult result = Run(Options("1\n"));
  // Both error lines must carry the same text, which the repeated {ERR} enforces, and the "Values
  // cleared" line must be absent.
  auto error = MatchOutput(result.out,
                           std::string(kMenu) +
                               "Clear data in: data-cleanClear data in spread sheet:  data-clean\n"
                               "err clearing values in spread sheet:  {ERR}\n"
                               "fail to clear values from spreadsheet: data-clean, {ERR}\n"
                               "Last update date:  12/31/2020 23:30:00\n" +
                               kUrlLine + "01%2F01%2F2021+00%3A30%3A00&dateto={NOW}\n");
  ASSERT_TRUE(error) << result.out;
  EXPECT_THAT(*error, HasSubstr("500"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Staging(), kSomeStaging);
}

TEST_F(Bet365E2ETest, FailedReadOfTheLastDateAborts) {
  struct Case {
    std::string name;
    std::function<void(FakeGoogle&)> break_read;
    std::string status;  // named in the error
  };
  // The two cases fail in different ways: one read is answered with status 500, the other asks for
  // a tab the workbook no longer has and gets 400.
  const Case cases[] = {
      {"service error", [](FakeGoogle& g) { g.Override(Endpoint::kValuesGet, Failure(500)); },
       "500"},
      {"history tab missing", [](FakeGoogle& g) { g.AddSpreadsheet(kWorkbook, {kStaging}); },
       "400"},
  };
  for (const auto& c : cases) {
    SetHistoryDates({"12/31/2020 23:30:00"});
    // The break comes after the history is filled, and the staging tab is filled after the break,
    // because the second case registers the workbook anew without its history tab.
    c.break_read(google_);
    SetStaging(kSomeStaging);
    RunResult result = Run(Options("1\n"));
    auto error = MatchOutput(result.out,
                             std::string(kMenu) +
                                 "<LOG>fail to read values from spreadsheet: raw-api!B:B, {ERR}\n");
    ASSERT_TRUE(error) << c.name << "\n" << result.out;
    EXPECT_THAT(*error, HasSubstr(c.status)) << c.name;
    // The panic text repeats the logged message with the same error. Exit code 2 goes with such an
    // abort, while runs that end with a fatal log line alone exit with 1.
    EXPECT_TRUE(result.err.starts_with(
        "panic: fail to read values from spreadsheet: raw-api!B:B, " + *error + "\n\n"))
        << c.name << "\n"
        << result.err;
    EXPECT_EQ(result.exit_code, 2) << c.name;
    EXPECT_EQ(Staging(), kSomeStaging) << c.name << ": the staged bets stay";
    EXPECT_TRUE(google_.RequestsTo(Endpoint::kValuesClear).empty()) << c.name;
    // Undoes both kinds of break without regard to which case ran, so that the next pass starts
    // with a working service and both tabs.
    google_.ClearOverride(Endpoint::kValuesGet);
    google_.AddSpreadsheet(kWorkbook, {kStaging, kHistory});
  }
}

TEST_F(Bet365E2ETest, EmptyDateColumnIsFatal) {
  // Column A alone: column B reads as no rows at all.
  google_.SetGrid(kWorkbook, kHistory, {{"Lakers @ 2.10"}, {"Celtics @ 1.85"}});
  SetStaging(kSomeStaging);
  RunResult result = Run(Options("1\n"));
  EXPECT_EQ(Staging(), kSomeStaging) << "the staged bets stay";
  std::string head = std::string(kMenu) + "<LOG>";
  ASSERT_TRUE(result.out.starts_with(head)) << result.out;
  // The wording of the message is left open. It has to name the range that was read and be a
  // single line.
  std::string message = result.out.substr(head.size());
  EXPECT_THAT(message, HasSubstr("raw-api!B:B"));
  // The first line end must also be the last character. The ends_with test comes first, so size()
  // - 1 is not evaluated for an empty message.
  EXPECT_TRUE(message.ends_with("\n") && message.find('\n') == message.size() - 1) << message;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 1);
}

// -sheetID names a copy of the workbook, by its ID or its address; both options work on it and
// leave the built-in workbook alone.
TEST_F(Bet365E2ETest, SheetIdNamesACopyOfTheWorkbook) {
  // Holds both "-" and "_", so taking the ID out of an address must accept these characters and
  // stop at the next slash.
  constexpr char kCopy[] = "1copy-of-the-bet-history_workbook";
  google_.AddSpreadsheet(kCopy, {kStaging, kHistory});
  const Grid builtin_staging = {{"Nets @ 3.00", "01/01/2021 10:00:00", "1", "0"}};
  struct Case {
    std::string sheet_id;
    std::string choice;
  };
  const Case cases[] = {
      {kCopy, "1"},
      {std::string("https://docs.google.com/spreadsheets/d/") + kCopy + "/edit#gid=0", "1"},
      {kCopy, "2"},
  };
  for (const auto& c : cases) {
    SetStaging(builtin_staging);
    // Differs from the date in the copy. If the built-in workbook were read, the output would show
    // 12/31/2020 instead of 02/01/2021.
    SetHistoryDates({"12/31/2020 23:30:00"});
    google_.SetGrid(kCopy, kStaging, kSomeStaging);
    google_.SetGrid(kCopy, kHistory, {{"Lakers @ 2.10", "02/01/2021 08:00:00"}});
    RunOptions options = Options(c.choice + "\n");
    // Replaces the arguments set by Options, so -mode has to be repeated here; the environment and
    // input stay as they were.
    options.args = {"-mode", "bet365", "-sheetID", c.sheet_id};
    RunResult result = Run(options);
    EXPECT_EQ(result.exit_code, 0) << c.sheet_id << "\n" << result.out;
    EXPECT_EQ(result.err, "") << c.sheet_id;
    for (const auto& request : google_.Requests()) {
      EXPECT_EQ(request.spreadsheet_id, kCopy) << c.sheet_id;
    }
    EXPECT_EQ(Staging(), builtin_staging) << c.sheet_id;
    if (c.choice == "1") {
      EXPECT_THAT(result.out, HasSubstr("Last update date:  02/01/2021 08:00:00\n"));
      EXPECT_THAT(result.out, HasSubstr("datefrom=01%2F02%2F2021+09%3A00%3A00&"));
      EXPECT_EQ(google_.GetGrid(kCopy, kStaging), Grid{}) << c.sheet_id;
    } else {
      // The new row goes below the one already there, and the built-in staging row does not appear
      // in it.
      EXPECT_EQ(google_.GetGrid(kCopy, kHistory),
                (Grid{{"Lakers @ 2.10", "02/01/2021 08:00:00"}, HistoryRow(kSomeStaging[0])}));
    }
  }
}

// --- Option 2: the history update --------------------------------------------------------------

TEST_F(Bet365E2ETest, CompleteStagingRowsAreAppendedInDateOrder) {
  // The three-cell row and the empty one are dropped, while the Nets row stays because an empty
  // string still counts as a cell. Heat's "9:00:00" would sort after "10:00:00" as text, so the
  // order shows that dates are compared as times.
  const Grid staging = {
      {"Lakers @ 2.10", "03/02/2021 10:00:00", "10", "21"},
      {"Celtics @ 1.85", "03/01/2021 21:00:00", "5", "0"},
      {"Bulls @ 4.00", "03/01/2021 08:00:00", "5"},
      {},
      {"Nets @ 3.00", "03/01/2021 09:00:00", "", "12"},
      {"Heat & Co @ 1.50", "03/02/2021 9:00:00", "2", "3"},
  };
  const Grid old_history = {{"Selection", "Date", "Stake", "Return", "Gain", "", "Odds"},
                            {"Knicks @ 2.00", "02/28/2021 20:00:00", "1", "2", "1", "", "2"}};
  SetStaging(staging);
  google_.SetGrid(kWorkbook, kHistory, old_history);
  RunResult result = Run(Options("2\n"));
  EXPECT_EQ(result.out, std::string(kMenu) + kWriting + "data successfully appended:  4\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);

  // By date: Nets 03/01 9:00, Celtics 03/01 21:00, Heat 03/02 9:00, Lakers 03/02 10:00, which are
  // staging rows 4, 1, 5 and 0.
  const Grid appended = {HistoryRow(staging[4]), HistoryRow(staging[1]), HistoryRow(staging[5]),
                         HistoryRow(staging[0])};
  auto appends = google_.RequestsTo(Endpoint::kValuesAppend);
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].spreadsheet_id, kWorkbook);
  EXPECT_EQ(appends[0].range, "raw-api!A:G");
  // USER_ENTERED makes the spreadsheet treat the cells as typed input, so the texts beginning with
  // "=" become formulas instead of plain strings.
  EXPECT_EQ(appends[0].Query("valueInputOption"), "USER_ENTERED");
  EXPECT_EQ(appends[0].body, AppendBody(appended));
  // Spells out the escaped formulas literally, so that the check does not rest on AppendBody's own
  // escaping.
  EXPECT_THAT(appends[0].body,
              HasSubstr(R"x("=INDIRECT(\"D\"\u0026ROW())-INDIRECT(\"C\"\u0026ROW())","",)x"
                        R"x("=VALUE(REGEXEXTRACT(INDIRECT(\"A\"\u0026ROW()), )x"
                        R"x(\"@(\\s+[0-9]+\\.[0-9]+)\"))"])x"));
  Grid history = old_history;
  history.insert(history.end(), appended.begin(), appended.end());
  EXPECT_EQ(History(), history);
  // Option 2 copies the staged rows and leaves them in place; clearing the tab belongs to option
  // 1.
  EXPECT_EQ(Staging(), staging);
}

TEST_F(Bet365E2ETest, StagingWithoutFourCellRows) {
  struct Case {
    std::string name;
    Grid staging;
    std::string tail;
    std::optional<std::string> body;  // nullopt: no append is sent
  };
  // The first row has four cells but no date, and the second has three cells and is dropped. With
  // one row left there is nothing to sort, so "not a date" goes through unread.
  const Grid single = {{"Solo @ 2.00", "not a date", "1", "2"}, {"Bulls @ 4.00", "x", "5"}};
  // An empty tab ends the run without an append. A tab whose rows are all incomplete still sends
  // one, with no values, and reports 0 rows.
  const Case cases[] = {
      {"empty tab", {}, "No data to update from data-clean sheet\n", std::nullopt},
      {"no complete row",
       {{"Bulls @ 4.00", "03/01/2021 08:00:00", "5"}, {}, {"x"}},
       std::string(kWriting) + "data successfully appended:  0\n",
       "{\"majorDimension\":\"ROWS\"}"},
      {"single row is never dated", single,
       std::string(kWriting) + "data successfully appended:  1\n",
       AppendBody({HistoryRow(single[0])})},
  };
  for (const auto& c : cases) {
    SetStaging(c.staging);
    google_.SetGrid(kWorkbook, kHistory, {});
    RunResult result = Run(Options("2\n"));
    EXPECT_EQ(result.out, kMenu + c.tail) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.exit_code, 0) << c.name;
    auto appends = google_.RequestsTo(Endpoint::kValuesAppend);
    if (c.body) {
      ASSERT_EQ(appends.size(), 1u) << c.name;
      EXPECT_EQ(appends[0].body, *c.body) << c.name;
      EXPECT_EQ(appends[0].range, "raw-api!A:G") << c.name;
    } else {
      EXPECT_TRUE(appends.empty()) << c.name;
    }
  }
}

TEST_F(Bet365E2ETest, UnreadableDateAmongSeveralRowsAborts) {
  struct Case {
    std::string name;
    Grid staging;
    std::string bad;
  };
  // Covers a bad date below a good one, above good ones, and a heading, which has four cells and
  // so counts as a row to be dated. In each case at least two complete rows remain, so the dates
  // are read.
  const Case cases[] = {
      {"later row",
       {{"Lakers @ 2.10", "03/02/2021 10:00:00", "10", "21"},
        {"Celtics @ 1.85", "03/31/2021 25:00:00", "5", "0"}},
       "03/31/2021 25:00:00"},
      {"first row",
       {{"Lakers @ 2.10", "2021-03-02 10:00:00", "10", "21"},
        {"Celtics @ 1.85", "03/01/2021 21:00:00", "5", "0"},
        {"Nets @ 3.00", "03/01/2021 09:00:00", "", "12"}},
       "2021-03-02 10:00:00"},
      {"heading row",
       {{"Selection", "Date", "Stake", "Return"},
        {"Lakers @ 2.10", "03/02/2021 10:00:00", "10", "21"}},
       "Date"},
  };
  for (const auto& c : cases) {
    SetStaging(c.staging);
    google_.SetGrid(kWorkbook, kHistory, {});
    RunResult result = Run(Options("2\n"));
    EXPECT_EQ(result.out, kMenu + c.bad + "\n") << c.name;
    // The optional 2 accepts either form of the panic text, so the test does not depend on which
    // one a case produces.
    EXPECT_TRUE(std::regex_search(result.err, std::regex("^panic: invalid date format2?\n\n")))
        << c.name << "\n"
        << result.err;
    EXPECT_EQ(result.exit_code, 2) << c.name;
    // The dates are read before anything is written, so one unreadable date means that not even
    // the good rows are appended.
    EXPECT_TRUE(google_.RequestsTo(Endpoint::kValuesAppend).empty()) << c.name;
    EXPECT_EQ(History(), Grid{}) << c.name;
    EXPECT_EQ(Staging(), c.staging) << c.name;
  }
}

TEST_F(Bet365E2ETest, FailedAppendAborts) {
  SetStaging(kSomeStaging);
  google_.Override(Endpoint::kValuesAppend, Failure(500));
  RunResult result = Run(Options("2\n"));
  // "Writing values" is printed before the request is sent, so it appears although the append
  // fails. The same error text must follow in both lines and again in the panic.
  auto error = MatchOutput(result.out, std::string(kMenu) + kWriting +
                                           "err writing values:  {ERR}\n"
                                           "<LOG>fail to write values to spreadsheet: "
                                           "raw-api!A:G, {ERR}\n");
  ASSERT_TRUE(error) << result.out;
  EXPECT_THAT(*error, HasSubstr("500"));
  EXPECT_TRUE(result.err.starts_with("panic: fail to write values to spreadsheet: raw-api!A:G, " +
                                     *error + "\n\n"))
      << result.err;
  EXPECT_EQ(result.exit_code, 2);
}

TEST_F(Bet365E2ETest, FailedReadOfTheStagingTabAborts) {
  SetStaging(kSomeStaging);
  google_.Override(Endpoint::kValuesGet, Failure(500));
  RunResult result = Run(Options("2\n"));
  auto error = MatchOutput(
      result.out,
      std::string(kMenu) + "<LOG>fail to read values from spreadsheet: data-clean!A:D, {ERR}\n");
  ASSERT_TRUE(error) << result.out;
  EXPECT_THAT(*error, HasSubstr("500"));
  // Compares the complete error output, including the lines after the panic that name the exit
  // status and the step, where the other abort tests check only its beginning.
  EXPECT_EQ(result.err, "panic: fail to read values from spreadsheet: data-clean!A:D, " + *error +
                            "\n\n"
                            "quillmark aborted the run (exit status 2) at this step:\n"
                            "\tbet365.UpdateBetHistorySheet: reading the staging tab\n");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(google_.RequestsTo(Endpoint::kValuesAppend).empty());
  EXPECT_EQ(Staging(), kSomeStaging);
}

// The CSV settings shape the upload and the download only: the tasks read and append as
// without them.
TEST_F(Bet365E2ETest, CsvSettingsLeaveTheTasksAlone) {
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"QUILLMARK_VALUE_RENDER", "FORMULA"},  {"QUILLMARK_DATETIME_RENDER", "SERIAL_NUMBER"},
      {"QUILLMARK_PAD_ROWS", "1"},            {"QUILLMARK_UPLOAD_APPEND", "1"},
      {"QUILLMARK_CSV_DELIMITER", ";"},
  };
  SetStaging(kSomeStaging);
  google_.SetGrid(kWorkbook, kHistory, {});
  RunOptions options = Options("2\n");
  // Added after the environment that Options built, so TZ and the connection to the fake service
  // stay in force.
  options.env.insert(options.env.end(), settings.begin(), settings.end());
  RunResult result = Run(options);
  EXPECT_EQ(result.out, std::string(kMenu) + kWriting + "data successfully appended:  1\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(History(), (Grid{HistoryRow(kSomeStaging[0])}));
  // The check covers both the read and the append. A render or date option taken from these
  // settings would show up as a further query parameter and fail here.
  for (const auto& request : google_.Requests()) {
    for (const auto& [name, value] : request.query) {
      EXPECT_TRUE(name == "alt" || name == "prettyPrint" || name == "valueInputOption")
          << name << "=" << value;
    }
  }
}

}  // namespace
}  // namespace e2e
