/*
 * Checks the token cache file, the shaping of bet-history rows, the history URL, browser and
 * credential helpers, and the small functions behind split writes. Most tests loop over a table of
 * cases and label each failure with the case's name or input, so a new rule usually means one more
 * row. Cases that touch files build their own temporary folder, time comes from a fixed clock, and
 * commands go to a recording runner, so results don't depend on the machine's state. Code that
 * ends the process goes through StdoutOfExit, which is given the exit status (1 for a logged fatal
 * stop, 2 for a panic) and hands back the printed text to compare.
 */
#include "utils/quillmark_util.h"

#include "platform/testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/token_file.h"
#include "utils/helper.h"

namespace quillmark::utils {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing_util::CapturedStdout;
using testing_util::FixedClock;
using testing_util::ReadText;
using testing_util::StdoutOfExit;
using testing_util::TempFolder;
using testing_util::WithoutLogPrefix;
using testing_util::WorkingFolder;
using testing_util::WriteText;

// Follows symbolic links, and gives false for any failure of stat, not just for a path that isn't
// there.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// ---- token cache file ----

TEST(TokenFromFile, Cases) {
  // 2023-11-14T22:13:20Z
  const FixedClock clock(Time{1700000000, 0, 0});
  // Marks the case where no file is written at all. It has to differ from empty content, because
  // an empty file is a case of its own with another result: "expired" instead of "error".
  constexpr std::string_view kMissing = "<missing>";
  struct Case {
    // `want` is "expired", "error", or the token's four fields joined by "|"; `kept` tells whether
    // the file must still be there after the call.
    std::string_view name, content, want;
    bool kept;
  };
  // Now is 22:13:20Z. With a refresh token, an expiry equal to now still passes; without one, the
  // earliest that passes is 22:18:20Z. Offsets count: 23:13:21+01:00 is 22:13:21Z, one second
  // ahead. Content that gives no usable expiry counts as expired, and the file goes. The numeric
  // access_token shows that only expiry deletes the file: its expiry lies ahead, so the decoding
  // error is reported and the file stays.
  constexpr Case kCases[] = {
      {"missing", kMissing, "error", false},
      {"expiry ahead",
       R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt",)"
       R"("expiry":"2023-11-14T23:13:20Z"})" "\n",
       "at|Bearer|rt|2023-11-14T23:13:20Z", true},
      {"expiry one second past", R"({"access_token":"at","expiry":"2023-11-14T22:13:19Z"})",
       "expired", false},
      {"expiry equal to now, with a refresh token",
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T22:13:20Z"})",
       "at||rt|2023-11-14T22:13:20Z", true},
      {"expiry a nanosecond ahead, with a refresh token",
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T22:13:20.000000001Z"})",
       "at||rt|2023-11-14T22:13:20.000000001Z", true},
      {"expiry with a numeric offset, ahead",
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T23:13:21+01:00"})",
       "at||rt|2023-11-14T23:13:21+01:00", true},
      // Without a refresh token a token must last 5 minutes more.
      {"no refresh token, expiry 1 second short of 5 minutes ahead",
       R"({"access_token":"at","expiry":"2023-11-14T22:18:19Z"})", "expired", false},
      {"no refresh token, expiry a nanosecond short of 5 minutes ahead",
       R"({"access_token":"at","expiry":"2023-11-14T22:18:19.999999999Z"})", "expired", false},
      {"no refresh token, expiry 5 minutes ahead",
       R"({"access_token":"at","expiry":"2023-11-14T22:18:20Z"})", "at|||2023-11-14T22:18:20Z",
       true},
      {"no refresh token, expiry equal to now",
       R"({"access_token":"at","expiry":"2023-11-14T22:13:20Z"})", "expired", false},
      {"a refresh token, expiry 1 minute ahead",
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T22:14:20Z"})",
       "at||rt|2023-11-14T22:14:20Z", true},
      {"expiry with a numeric offset, past",
       R"({"access_token":"at","expiry":"2023-11-14T23:13:19+01:00"})", "expired", false},
      {"no expiry", R"({"access_token":"at","refresh_token":"rt"})", "expired", false},
      {"expiry null", R"({"access_token":"at","expiry":null})", "expired", false},
      {"zero expiry", R"({"access_token":"at","expiry":"0001-01-01T00:00:00Z"})", "expired",
       false},
      {"expiry not a time", R"({"access_token":"at","expiry":"tomorrow"})", "expired", false},
      {"empty file", "", "expired", false},
      {"not JSON", "access_token=at", "expired", false},
      {"array", R"([{"access_token":"at","expiry":"2023-11-14T23:13:20Z"}])", "expired", false},
      {"access_token a number, expiry ahead",
       R"({"access_token":7,"expiry":"2023-11-14T23:13:20Z"})", "error", true},
      {"text after the object ignored",
       R"({"access_token":"at","expiry":"2023-11-14T23:13:20Z"} trailing {"x":)",
       "at|||2023-11-14T23:13:20Z", true},
      {"other keys ignored",
       R"({"scope":"s","access_token":"at","expires_in":3600,"expiry":"2023-11-14T23:13:20Z"})",
       "at|||2023-11-14T23:13:20Z", true},
  };
  for (const auto& c : kCases) {
    TempFolder folder;
    const std::string path = folder.File("quillmark-token.json");
    if (c.content != kMissing) WriteText(path, c.content);

    // keep_renewable stays at its default of false, so an expired token is refused and its file
    // deleted even when it carries a refresh token, as in the "no expiry" case.
    auto token = tokenFromFile(path, clock);
    std::string got;
    if (token) {
      // The expiry is formatted back to text, so the comparison also shows that nanoseconds and
      // the written offset survive: "+01:00" must not come back as "Z".
      got = token->access_token + "|" + token->token_type + "|" + token->refresh_token + "|" +
            FormatRfc3339(token->expiry);
    } else {
      // Only the kind of the error is compared; its message is free to change.
      got = token.error().kind == ErrorKind::kExpired ? "expired" : "error";
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(Exists(path), c.kept) << c.name;
    // Reading must leave a kept file byte for byte as it was. A deleted file has no content to
    // compare.
    if (c.kept) {
      EXPECT_EQ(ReadText(path), c.content) << c.name;
    }
  }
}

// Saves once into an empty folder and once over an existing file, since replacing a file must not
// take over its content or its mode.
TEST(SaveToken, WritesPrivateFile) {
  const OAuthToken token{"at", "Bearer", "", Time{1700000000, 0, 3600}};
  struct Case {
    std::string_view name;
    bool existing;
  };
  constexpr Case kCases[] = {{"new file", false}, {"over a readable 0644 file", true}};
  for (const auto& c : kCases) {
    TempFolder folder;
    // The path given to saveToken is relative, so the working folder has to be the temporary one.
    // Being declared after `folder`, this object is destroyed before it.
    WorkingFolder cwd(folder.path());
    // The old file is long, so that any tail left by writing over it in place would show up in the
    // text comparison, and its 0644 mode would show up in the mode check.
    if (c.existing) WriteText("quillmark-token.json", std::string(4096, 'x'), 0644);

    std::string out = CapturedStdout([&] { saveToken("./quillmark-token.json", token); });

    EXPECT_EQ(out, "Saving credential file to: ./quillmark-token.json\n") << c.name;
    EXPECT_EQ(ReadText("quillmark-token.json"), TokenFileText(token)) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat("quillmark-token.json", &info), 0) << c.name;
    // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    // Nothing else is left in the folder.
    size_t entries = 0;
    // The iterator skips "." and "..", so a count of 1 means the token file is alone and no
    // temporary file from the replacement stays behind.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) ++entries;
    EXPECT_EQ(entries, 1u) << c.name;
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the cases
// that end the process have suites of their own.
TEST(SaveTokenDeathTest, UnwritableFolderEndsTheRun) {
  // Relative paths, so that the text is the same in the death test's child.
  constexpr std::string_view kPaths[] = {"missing/quillmark-token.json",
                                         "a-file/quillmark-token.json"};
  for (size_t i = 0; i < std::size(kPaths); ++i) {
    const std::string_view path = kPaths[i];
    TempFolder folder;
    WorkingFolder cwd(folder.path());
    // Stands where the second path needs a folder. The first path fails because its folder doesn't
    // exist.
    WriteText("a-file", "x");
    SCOPED_TRACE(path);
    std::string out =
        StdoutOfExit([&] { saveToken(path, OAuthToken{"at", "", "", Time{}}); }, 1, "^$", i);
    std::string saving = "Saving credential file to: " + std::string(path) + "\n";
    EXPECT_THAT(out, StartsWith(saving)) << path;
    // EXPECT_THAT doesn't stop the test, and substr throws when its start lies past the end, so
    // shorter output must not get here.
    if (out.starts_with(saving)) {
      std::string line = WithoutLogPrefix(std::string_view(out).substr(saving.size()));
      EXPECT_THAT(line, StartsWith("Unable to cache oauth token: ")) << path;
      // The first line break is also the last character, so the message is exactly one line.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << path;
    }
  }
}

// ---- bet history rows ----

constexpr std::string_view kGain = "=INDIRECT(\"D\"&ROW())-INDIRECT(\"C\"&ROW())";
// ROW() is the row the formula stands in, so the same text works in whatever row it lands. For
// "Win @ 1.85" in column A the pattern captures " 1.85", leading blank included, and VALUE turns
// that into a number. It needs a blank after the "@" and digits on both sides of the point.
constexpr std::string_view kOdds =
    "=VALUE(REGEXEXTRACT(INDIRECT(\"A\"&ROW()), \"@(\\s+[0-9]+\\.[0-9]+)\"))";

// The lengths pin the literals above, where a slip in the escaping is easy to miss; the formulas
// are then compared with them. A deliberate change to a formula has to update both.
TEST(GenerateBetHistoryData, Formulas) {
  EXPECT_EQ(kGain.size(), 40u);
  EXPECT_EQ(kOdds.size(), 65u);
  EXPECT_EQ(GainFormula(), kGain);
  EXPECT_EQ(OddsFormula(), kOdds);
}

// Each history row as [A|B|C|D], once its three added cells are checked.
std::string ShowHistory(const ValueGrid& rows) {
  std::string out;
  for (const ValueRow& row : rows) {
    // The size is tested first, so the indexes after it stay in range. A valid row has its four
    // input cells, then the gain formula, an empty cell and the odds formula. A bad one leaves a
    // marker that no expected text contains, so the case fails.
    if (row.size() != 7 || row[4] != kGain || row[5] != "" || row[6] != kOdds) {
      out += "[bad added cells]";
      continue;
    }
    out += "[" + row[0] + "|" + row[1] + "|" + row[2] + "|" + row[3] + "]";
  }
  return out;
}

TEST(GenerateBetHistoryData, Cases) {
  struct Case {
    std::string_view name;
    ValueGrid input;
    std::string_view want;
  };
  // Several cases would come out in another order if dates were compared as text: "10:00:00" sorts
  // before "9:00:00", and "01/01/2021" before "12/31/2020". Rows without exactly four cells are
  // dropped before dates matter, so "not a date" in a three-cell row does no harm.
  const Case kCases[] = {
      {"empty", {}, ""},
      {"only rows of exactly four cells",
       {{"Win @ 1.85", "03/01/2021 09:00:00", "10", "18.5"},
        {"a", "03/01/2021 08:00:00", "1"},
        {"b", "03/01/2021 07:00:00", "1", "2", "extra"},
        {},
        {"c"}},
       "[Win @ 1.85|03/01/2021 09:00:00|10|18.5]"},
      {"no row of four cells",
       {{"a", "03/01/2021 08:00:00", "1"}, {"b", "b", "c", "d", "e"}}, ""},
      {"sorted by date",
       {{"x", "03/02/2021 10:00:00", "1", "2"},
        {"y", "03/01/2021 21:00:00", "3", "4"},
        {"z", "03/01/2021 09:00:00", "5", "6"}},
       "[z|03/01/2021 09:00:00|5|6][y|03/01/2021 21:00:00|3|4][x|03/02/2021 10:00:00|1|2]"},
      {"one-digit hour by its value",
       {{"x", "03/01/2021 10:00:00", "1", "2"}, {"y", "03/01/2021 9:00:00", "3", "4"}},
       "[y|03/01/2021 9:00:00|3|4][x|03/01/2021 10:00:00|1|2]"},
      {"across a year, not by text",
       {{"x", "01/01/2021 00:00:00", "1", "2"}, {"y", "12/31/2020 23:59:59", "3", "4"}},
       "[y|12/31/2020 23:59:59|3|4][x|01/01/2021 00:00:00|1|2]"},
      {"fraction and several blanks",
       {{"x", "03/01/2021  09:00:00.5", "1", "2"}, {"y", "03/01/2021 09:00:00", "3", "4"}},
       "[y|03/01/2021 09:00:00|3|4][x|03/01/2021  09:00:00.5|1|2]"},
      {"empty C cell kept",
       {{"x", "03/01/2021 10:00:00", "", "2"}, {"", "03/01/2021 09:00:00", "3", "4"}},
       "[|03/01/2021 09:00:00|3|4][x|03/01/2021 10:00:00||2]"},
      {"a single row is not dated", {{"Selection", "Date", "Stake", "Return"}},
       "[Selection|Date|Stake|Return]"},
      {"a single used row among skipped ones is not dated",
       {{"Selection", "Date", "Stake", "Return"}, {"a", "not a date", "1"}},
       "[Selection|Date|Stake|Return]"},
  };
  for (const auto& c : kCases) {
    // Copied to show that the caller's rows are unchanged afterwards, though the result is sorted
    // and has added cells.
    const ValueGrid before = c.input;
    EXPECT_EQ(ShowHistory(GenerateBetHistoryData(c.input)), c.want) << c.name;
    EXPECT_EQ(c.input, before) << c.name;
  }
}

TEST(GenerateBetHistoryData, ManyRowsSorted) {
  // More rows than a sort handles by insertion alone.
  ValueGrid input;
  for (int i = 0; i < 100; ++i) {
    // 37 and 100 have no common factor, so i from 0 to 99 gives each value once, out of order.
    int minute = (i * 37) % 100;  // a permutation of 0..99
    char date[32];
    // Each date is distinct, because day and minute together give the value back. For 75 the text
    // is "03/02/2021 3:15:00": day 1 + 75/60 = 2, hour 75 % 24 = 3, minute 75 % 60 = 15. The hour
    // has no padding, so one-digit hours are mixed in.
    std::snprintf(date, sizeof date, "03/%02d/2021 %d:%02d:00", 1 + minute / 60, minute % 24,
                  minute % 60);
    input.push_back({std::to_string(minute), date, "1", "2"});
  }
  ValueGrid rows = GenerateBetHistoryData(input);
  ASSERT_EQ(rows.size(), input.size());
  for (size_t i = 1; i < rows.size(); ++i) {
    // Asks only that no row is earlier than the one before it. The dates can be dereferenced
    // unchecked because this test wrote them in a readable form.
    EXPECT_FALSE(Before(*ParseBetDate(rows[i][1]), *ParseBetDate(rows[i - 1][1])))
        << rows[i - 1][1] << " then " << rows[i][1];
  }
}

TEST(GenerateBetHistoryDataDeathTest, UnreadableDateEndsTheRun) {
  struct Case {
    std::string_view name;
    ValueGrid input;
    std::string_view bad;
  };
  // Each input has at least two four-cell rows, since a single row is never dated. Dates are month
  // first, so "15/03/2021" asks for month 15, and text after the time, such as " UTC", is refused
  // too.
  const Case kCases[] = {
      {"heading row with a bet",
       {{"Selection", "Date", "Stake", "Return"}, {"x", "03/01/2021 09:00:00", "1", "2"}},
       "Date"},
      {"day first",
       {{"x", "03/01/2021 09:00:00", "1", "2"}, {"y", "15/03/2021 18:45:00", "1", "2"}},
       "15/03/2021 18:45:00"},
      {"bad date among three",
       {{"x", "03/01/2021 09:00:00", "1", "2"},
        {"y", "03/01/2021 09:00:00 UTC", "1", "2"},
        {"z", "03/02/2021 09:00:00", "1", "2"}},
       "03/01/2021 09:00:00 UTC"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    // The offending date goes to standard output on a line of its own, and the run ends with
    // status 2 instead of the 1 of a logged fatal stop.
    EXPECT_EQ(StdoutOfExit([&] { GenerateBetHistoryData(c.input); }, 2,
                           "^panic: invalid date format2?\n\n", i),
              std::string(c.bad) + "\n");
  }
}

// ---- helper ----

TEST(BuildBet365URL, Cases) {
  // 2021-01-05T07:04:09Z, which is 08:04:09 at +01:00 and 02:04:09 at -05:00.
  constexpr int64_t kNowUnix = 1609830249;
  struct Case {
    std::string_view name, last;
    int32_t offset;
    std::string_view want_query;
  };
  // The start is the last date plus one hour, rewritten day first: 12/31/2020 23:30 becomes
  // 01/01/2021 00:30. That hour isn't the zone's, as offsets of 0 and -18000 add the same. The end
  // is the clock's time at its own offset. In the query "%2F" is a slash, "%3A" a colon and "+" a
  // blank.
  constexpr Case kCases[] = {
      {"worked example", "12/31/2020 23:30:00", 3600,
       "?BetStatus=0&SearchScope=3&datefrom=01%2F01%2F2021+00%3A30%3A00"
       "&dateto=05%2F01%2F2021+08%3A04%3A09"},
      {"month first read, day first written", "03/04/2021 09:05:00", 3600,
       "?BetStatus=0&SearchScope=3&datefrom=04%2F03%2F2021+10%3A05%3A00"
       "&dateto=05%2F01%2F2021+08%3A04%3A09"},
      {"one-digit hour", "03/04/2021 9:05:00", 0,
       "?BetStatus=0&SearchScope=3&datefrom=04%2F03%2F2021+10%3A05%3A00"
       "&dateto=05%2F01%2F2021+07%3A04%3A09"},
      {"fraction dropped", "03/04/2021 09:05:00.75", 0,
       "?BetStatus=0&SearchScope=3&datefrom=04%2F03%2F2021+10%3A05%3A00"
       "&dateto=05%2F01%2F2021+07%3A04%3A09"},
      {"start never shifted by the zone", "06/01/2021 12:00:00", -18000,
       "?BetStatus=0&SearchScope=3&datefrom=01%2F06%2F2021+13%3A00%3A00"
       "&dateto=05%2F01%2F2021+02%3A04%3A09"},
      {"leap day", "02/28/2020 23:30:00", 3600,
       "?BetStatus=0&SearchScope=3&datefrom=29%2F02%2F2020+00%3A30%3A00"
       "&dateto=05%2F01%2F2021+08%3A04%3A09"},
  };
  for (const auto& c : kCases) {
    FixedClock clock(Time{kNowUnix, 0, c.offset});
    std::string url = BuildBet365URL(c.last, clock);
    EXPECT_THAT(url, StartsWith("https://")) << c.name;
    EXPECT_THAT(url, HasSubstr("/members/Services/History/SportsHistory/HistorySearch/?"))
        << c.name;
    EXPECT_THAT(url, ::testing::EndsWith(c.want_query)) << c.name;
  }
}

TEST(BuildBet365URLDeathTest, BadDateIsAFatalStop) {
  // A one-digit month is refused although a one-digit hour is accepted. The others are a month of
  // 15, text after the time, a day February doesn't have, and no text at all.
  constexpr std::string_view kBad[] = {"3/04/2021 09:05:00", "15/03/2021 18:45:00",
                                       "03/04/2021 09:05:00 UTC", "02/30/2021 09:05:00", ""};
  const FixedClock clock(Time{1609830249, 0, 0});
  for (size_t i = 0; i < std::size(kBad); ++i) {
    const std::string_view text = kBad[i];
    SCOPED_TRACE(text);
    EXPECT_EQ(WithoutLogPrefix(StdoutOfExit([&] { BuildBet365URL(text, clock); }, 1, "^$", i)),
              "Invalid date format: " + std::string(text) + "\n");
  }
}

// Stands in for running a command: it starts nothing, records each argument list and returns the
// same scripted outcome every time.
class ScriptedRunner : public ProcessRunner {
 public:
  explicit ScriptedRunner(Status outcome) : outcome_(std::move(outcome)) {}
  Status Run(const std::vector<std::string>& argv) override {
    runs.push_back(argv);
    return outcome_;
  }
  std::vector<std::vector<std::string>> runs;

 private:
  Status outcome_;
};

TEST(OpenBrowser, LogsHowTheCommandEnded) {
  // The "&" and "+" show that the address reaches the command unchanged, as one argument of its
  // own.
  const std::string url = "https://accounts.example/auth?client_id=a+b&state=s";
#ifdef __APPLE__
  const std::vector<std::string> want_argv = {"open", "-a", "Google Chrome", url};
  // The log line puts quotes around the application's name, while the argument list holds it bare.
  const std::string failed = "Command finished with error: open -a \"Google Chrome\": ";
  const std::string cure = "; without Google Chrome, copy the address above into any browser \n";
#else
  const std::vector<std::string> want_argv = {"xdg-open", url};
  const std::string failed = "Command finished with error: xdg-open: ";
  const std::string cure = "; copy the address above into a browser \n";
#endif
  struct Case {
    Status outcome;
    std::string want;
  };
  // A command that ends well is logged with the same opening words, followed by "<nil>" and
  // without the advice to copy the address.
  const Case kCases[] = {
      {{}, "Command finished with error: <nil> \n"},
      {Fail("exit status 3"), failed + "exit status 3" + cure},
      {Fail("not found on the PATH"), failed + "not found on the PATH" + cure},
  };
  for (const auto& c : kCases) {
    ScriptedRunner runner(c.outcome);
    std::string out = CapturedStdout([&] { OpenBrowser(url, runner); });
    EXPECT_EQ(WithoutLogPrefix(out), c.want);
    // Has to stop the case on failure, because the next line indexes the first run.
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_EQ(runner.runs[0], want_argv);
  }
}

TEST(DecodeOauthCredentials, Valid) {
  struct Case {
    std::string_view setting, want;
  };
  // Line breaks are skipped wherever they stand, so a setting wrapped over several lines decodes
  // like an unbroken one.
  constexpr Case kCases[] = {
      {"eyJ3ZWIiOnt9fQ==", R"({"web":{}})"},
      {"eyJ3ZWIi\r\nOnt9fQ==\n", R"({"web":{}})"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeOauthCredentials(c.setting), c.want) << c.setting;
}

TEST(DecodeOauthCredentialsDeathTest, InvalidIsAFatalStop) {
  // In order: padding left off, a blank inside (only line breaks are skipped), a character outside
  // the alphabet after the padding, and more data after the padding.
  constexpr std::string_view kBad[] = {"eyJ3ZWIiOnt9fQ", "eyJ3ZWIi Ont9fQ==", "eyJ3ZWIiOnt9fQ=*",
                                       "e30=e30="};
  for (size_t i = 0; i < std::size(kBad); ++i) {
    const std::string_view setting = kBad[i];
    SCOPED_TRACE(setting);
    // The match is exact, so the message must not repeat the setting, which holds credentials.
    EXPECT_EQ(WithoutLogPrefix(StdoutOfExit([&] { DecodeOauthCredentials(setting); }, 1, "^$", i)),
              "Fail to decode credentials\n");
  }
}

}  // namespace
}  // namespace quillmark::utils

namespace quillmark::utils {
namespace {

TEST(SplitWrites, RangeOfLastRow) {
  struct Case {
    std::string_view updated, want;
  };
  // The row comes from the range's second cell and the columns from both: A1:C500 gives A500:C500.
  // A single cell is its own last row, B7:B7. The "!" inside the quoted name 'a!b' must not be
  // taken for the end of the sheet name. Ranges of whole columns or whole rows lack a row or a
  // column, so they give an empty result.
  constexpr Case kCases[] = {
      {"Sheet1!A1:C500", "Sheet1!A500:C500"},
      {"'My tab'!B3:D9", "'My tab'!B9:D9"},
      {"'a!b'!AA10:AB12", "'a!b'!AA12:AB12"},
      {"Sheet1!B7", "Sheet1!B7:B7"},
      {"", ""},
      {"Sheet1!A:C", ""},
      {"Sheet1!1:5", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(RangeOfLastRow(c.updated), c.want) << c.updated;
}

TEST(SplitWrites, RequestBudgetFromSetting) {
  EXPECT_EQ(RequestBudgetFromSetting("").value(), kDefaultRequestBudget);
  EXPECT_EQ(RequestBudgetFromSetting("1000").value(), 1000u);
  EXPECT_EQ(RequestBudgetFromSetting("200000000").value(), 200000000u);
  // The whole text has to be a number: "10MB" and "1e6" aren't cut down to their leading digits,
  // and a leading blank isn't skipped.
  for (std::string_view bad : {"0", "-5", "10MB", " 10", "1e6"}) {
    EXPECT_FALSE(RequestBudgetFromSetting(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmark::utils
