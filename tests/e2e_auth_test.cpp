// End-to-end: the command line, the client-secrets setting, the token cache file and the
// interactive authorization, driving the built binary against the fake Google service.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/testing.h"

namespace e2e {
namespace {

using namespace test_client;

using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A zone without daylight saving and with a half-hour offset: +05:30, needing no tz database.
constexpr char kZone[] = "QMT-05:30";

// "<LOG>" stands where MaskLogPrefixes has replaced the prefix of a log line, so expected texts
// can be compared exactly. This is the fatal line of a run whose input ends before any code was
// pasted.
constexpr char kEofAtPrompt[] = "<LOG>Unable to read authorization code: EOF\n";

using quillmark::testing::ExpectedUsage;

// The address the prompt must show for the default client, given the state it carries.
std::string ExpectedAddress(const std::string& state, const std::string& client_id = kClientId,
                            const std::string& redirect = "http://localhost") {
  // The address is compared as a whole string, so the order of the parameters matters as well as
  // their values. The client id and the redirect are form-encoded here, while the state is
  // appended as it is; that works because a state holds nothing but URL-safe characters, which
  // AuthorizationAddressCarriesAFreshState checks.
  return "https://accounts.google.com/o/oauth2/auth?access_type=online&client_id=" +
         FormEncode(client_id) + "&redirect_uri=" + FormEncode(redirect) +
         "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fspreadsheets"
         "&state=" +
         state;
}

// Pastes `paste` once the address is printed; "{S}" in it becomes the address's state.
std::function<std::optional<std::string>(const std::string&)> PasteAfterPrompt(std::string paste) {
  // The text is captured by value because the returned function outlives this call. It is handed
  // the output printed so far and answers nullopt until that output holds an address, since the
  // state to paste back is not known earlier.
  return [paste](const std::string& out) -> std::optional<std::string> {
    auto address = PrintedAddress(out);
    if (!address) return std::nullopt;
    std::string text = paste;
    // Each pass searches from the start again and swaps one three-character "{S}" for the state.
    // The loop ends because a state cannot contain braces; a paste without the mark goes through
    // unchanged.
    for (size_t at; (at = text.find("{S}")) != std::string::npos;) {
      text.replace(at, 3, StateOf(*address));
    }
    return text;
  };
}

// The code is put in as given, so the caller passes it already escaped, for example "4%2F..." for
// a code that begins "4/". The scope parameter after it matters: without one the program finds no
// code, as the case "no scope after the code" shows. The final newline ends the pasted line.
std::string RedirectWithCode(std::string_view code) {
  return "http://localhost/?state={S}&code=" + std::string(code) + kScopeParam + "\n";
}

// Seconds since the epoch of an RFC 3339 time; the offset text ("Z", "+05:30") goes to `offset`.
std::optional<int64_t> ParseRfc3339(const std::string& text, std::string* offset) {
  // Groups 1 to 6 are the date and time, 7 the fraction, 8 the whole offset, 9 its sign, and 10
  // and 11 its hours and minutes. A fraction has to end in a digit other than zero, so ".5"
  // matches while ".50" and a bare "." do not. Group 9 stays unmatched for "Z".
  static const std::regex kShape(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d*[1-9])?(Z|([+-])(\d{2}):(\d{2})))");
  std::smatch m;
  if (!std::regex_match(text, m, kShape)) return std::nullopt;
  // Zero-initialised so the fields not set below, such as the daylight-saving flag, hold no
  // garbage. tm counts years from 1900 and months from 0, hence the two subtractions.
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever zone the test process runs in; mktime would mix in the
  // local zone. The result is still off by the written offset, which is taken away next.
  int64_t seconds = timegm(&tm);
  // A time east of Greenwich is ahead of UTC, so a "+" offset is subtracted and a "-" offset
  // added. With "12:00:00+05:30" the shift is 5 * 3600 + 30 * 60 = 19800 seconds, giving 06:30:00
  // UTC.
  if (m[9].matched) {
    int64_t shift = std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60;
    seconds -= m[9] == "+" ? shift : -shift;
  }
  *offset = m[8];
  // The fraction is accepted by the pattern but left out of the result, which counts whole seconds
  // like Now().
  return seconds;
}

// Whole seconds since the epoch, the same unit ParseRfc3339 returns, so the two can be compared
// directly.
int64_t Now() { return system_clock::to_time_t(system_clock::now()); }

// Fixture for runs of the binary against a fake Google service that belongs to one test. A test
// builds its settings with Options(), changes them for the case at hand, and starts the binary
// through Run(), which adds the check for leaked secrets. Inside one test the fake service, the
// fake browser and the working folder are shared by the runs, so loops over cases have to reset
// what an earlier case left behind.
class AuthE2ETest : public E2ETest {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against a service
  // that did not start.
  void SetUp() override {
    ASSERT_TRUE(StartWithClient(google_, kClientId, kClientSecret, kAuthCode, kAccessToken,
                                kRefreshToken));
  }

  // The same id and secret that SetUp registers with the fake service; the other options keep
  // their defaults. Tests that need another redirect change the returned copy.
  ClientSecretsOptions Secrets() const {
    ClientSecretsOptions secrets;
    secrets.client_id = kClientId;
    secrets.client_secret = kClientSecret;
    return secrets;
  }

  // Starts from the harness settings for this fake service and client. No pasted answer is set
  // here, so a run that needs to sign in stops at the prompt unless the test fills in `answer`.
  RunOptions Options(std::vector<std::string> args = {}) const {
    RunOptions options = OptionsFor(std::move(args), google_, Secrets());
    // TZ has to stay the last entry: AuthorizationWritesTheTokenCacheFile swaps the zone by
    // overwriting env.back(). Anything added after this line would be overwritten in its place.
    options.env.emplace_back("TZ", kZone);
    return options;
  }

  // Overwrites the entry already in the environment rather than adding a second one with the same
  // name. If there is no such entry nothing changes, so it has to be called before a test erases
  // the setting.
  void SetCredentials(RunOptions& options, std::string value) const {
    for (auto& [name, setting] : options.env) {
      if (name == "QUILLMARK_CREDENTIALS") setting = std::move(value);
    }
  }

  // Runs the binary; no run may show a secret, whatever its outcome.
  RunResult Run(const RunOptions& options) const {
    RunResult result = RunChecked(options);
    // The secret and the code are looked for both plain and escaped, because either form would
    // give them away. The bare tail of the code also catches a print in which the part before it
    // is written differently. Cached and newly issued tokens are covered too.
    for (const std::string& secret :
         {std::string(kClientSecret), FormEncode(kClientSecret), std::string(kAuthCode),
          std::string(kAuthCodeEscaped), std::string("0Afake-AUTH-code"), std::string(kAccessToken),
          std::string(kRefreshToken), std::string(kCachedToken)}) {
      // Non-fatal checks, so a leak is reported and the caller still gets the result to examine.
      // The googletest ASSERT macros could not be used here anyway, as they return from a void
      // function.
      EXPECT_THAT(result.out, Not(HasSubstr(secret)));
      EXPECT_THAT(result.err, Not(HasSubstr(secret)));
    }
    return result;
  }

  // The place of the cache when QUILLMARK_TOKEN_FILE is not set: a file in the run's working
  // folder.
  std::string TokenPath() const { return work_.File(kTokenFile); }

  // Created anew with the fixture for each test, so recorded requests, accepted codes and
  // overrides do not pass from one test to the next. They do pass from case to case within a test.
  FakeGoogle google_;
};

// Flag errors and help requests alike end with status 2 and leave standard output empty, so a
// caller that reads the output never takes the usage text for data.
TEST_F(AuthE2ETest, CommandLineErrorsShowUsageOnStandardErrorOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // before the usage text; empty for a help request
  };
  // Help is recognised with one dash or two, and even with a value attached. One or two dashes
  // introduce a flag and the message names it with one, so "--x=1" is reported as "-x"; three
  // dashes or an empty name are bad syntax. Names are case-sensitive. In the "-csvFile" case the
  // first flag takes "x" as its value, which leaves the second with none.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-help=yes"}, ""},
      {{"-mode"}, "flag needs an argument: -mode\n"},
      {{"-mode", "x", "-csvFile"}, "flag needs an argument: -csvFile\n"},
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--x=1"}, "flag provided but not defined: -x\n"},
      {{"-Mode", "upload"}, "flag provided but not defined: -Mode\n"},
      {{"-sheetid", "abc"}, "flag provided but not defined: -sheetid\n"},
      {{"---mode", "upload"}, "bad flag syntax: ---mode\n"},
      {{"-=upload"}, "bad flag syntax: -=upload\n"},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    RunResult result = Run(Options(c.args));
    EXPECT_EQ(result.exit_code, 2) << name;
    EXPECT_EQ(result.out, "") << name;
    // Compares the whole of standard error: the message, if there is one, followed directly by the
    // usage text, which carries the path the binary was started with.
    EXPECT_EQ(result.err, c.message + ExpectedUsage(QuillmarkBinary())) << name;
  }
  EXPECT_FALSE(ReadFile(TokenPath())) << "no authorization before the flags are parsed";
  EXPECT_TRUE(google_.Requests().empty());
  EXPECT_TRUE(browser_.Calls().empty());
}

TEST_F(AuthE2ETest, UsageNamesArgumentZeroAsGiven) {
  RunOptions options = Options({"-h"});
  // A name with a folder and a blank in it shows that the usage text neither shortens argument
  // zero to its base name nor quotes it.
  options.argv0 = "./qm tool";
  RunResult result = Run(options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, ExpectedUsage("./qm tool"));
}

// A run that names no handler signs in and changes nothing; standard output stays empty and
// the exit status 0, and a mode that is no mode, or words left after the flags, earn one
// warning on standard error.
TEST_F(AuthE2ETest, ValidCachedTokenAndNoHandlerPrintNothing) {
  // `err` is the complete standard error of the run; empty means that not even a warning is
  // printed.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string kNothing =
      ", so nothing was done; the modes are upload, download, bet365, status and signout";
  const std::string kIgnored = "; the arguments after the flags are ignored (flags go first): ";
  // Modes have to match exactly, so another case, a trailing blank or a shortened word is unknown,
  // while an empty mode counts as none and earns no warning. "-mode" takes the next word as its
  // value even when that looks like a flag. Flags end at the first plain word, so in "upload -mode
  // bet365" no mode is given and "-h" after "abc" asks for nothing. "--" ends them too and is not
  // listed among the ignored words.
  const Case cases[] = {
      {{}, ""},
      {{"-mode", "Upload"}, "warning: unknown mode \"Upload\"" + kNothing + "\n"},
      {{"-mode", "upload "}, "warning: unknown mode \"upload \"" + kNothing + "\n"},
      {{"-mode", "up"}, "warning: unknown mode \"up\"" + kNothing + "\n"},
      {{"-mode", "uplaod"}, "warning: unknown mode \"uplaod\"" + kNothing + "\n"},
      {{"-mode", "-sheetID", "abc"},
       "warning: unknown mode \"-sheetID\"" + kNothing + kIgnored + "\"abc\"\n"},
      {{"upload", "-mode", "bet365"},
       "warning: no -mode was given" + kNothing + kIgnored + "\"upload\" \"-mode\" \"bet365\"\n"},
      {{"upload", "sandbox", "Sheet1", "x.csv"},
       "warning: no -mode was given" + kNothing + kIgnored +
           "\"upload\" \"sandbox\" \"Sheet1\" \"x.csv\"\n"},
      {{"abc", "-h"}, "warning: no -mode was given" + kNothing + kIgnored + "\"abc\" \"-h\"\n"},
      {{"-mode="}, ""},
      {{"-mode", ""}, ""},
      {{"--mode=nothing", "--", "-x"},
       "warning: unknown mode \"nothing\"" + kNothing + kIgnored + "\"-x\"\n"},
  };
  // A token good for another hour keeps the runs from signing in, so whatever appears on standard
  // error comes from the command line alone.
  WriteTokenCache(work_, kCachedToken, std::chrono::hours(1));
  const std::string cached = *ReadFile(TokenPath());
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    RunResult result = Run(Options(c.args));
    EXPECT_EQ(result.exit_code, 0) << name;
    EXPECT_EQ(result.out, "") << name;
    EXPECT_EQ(result.err, c.err) << name;
    // Byte for byte the same file: a token that is still valid is neither rewritten nor deleted.
    EXPECT_EQ(ReadFile(TokenPath()), cached) << name;
  }
  // The expiry in the file is enough to accept the token; no request is made to check it.
  EXPECT_TRUE(google_.Requests().empty());
  EXPECT_TRUE(browser_.Calls().empty());
}

// Each state of the token cache file, with standard input closed so that an authorization stops
// at the prompt and what became of the file can be seen.
TEST_F(AuthE2ETest, TokenCacheFileStates) {
  // kMissing and kDeleted are verified the same way, by the file being absent after the run. They
  // differ in where the case starts: without a file, or with one the run has to remove.
  enum class After { kMissing, kKept, kDeleted };
  struct Case {
    std::string name;
    std::optional<std::string> content;  // "{AHEAD}" / "{PAST}" become RFC 3339 times
    bool authorizes;
    After after;
  };
  const std::string token = std::string("\"access_token\":\"") + kCachedToken + "\"";
  // A token is used when its expiry lies ahead. A missing or null expiry counts as expired, and
  // content that is no JSON object is treated alike: the file is deleted and a sign-in begins.
  // Text after the first JSON object is not looked at. The last case stands apart: with the expiry
  // ahead but a token of the wrong type, the run asks for a sign-in yet leaves the file in place.
  const Case cases[] = {
      {"missing", std::nullopt, true, After::kMissing},
      {"expiry an hour ahead", "{" + token + ",\"token_type\":\"Bearer\",\"expiry\":\"{AHEAD}\"}\n",
       false, After::kKept},
      {"text after the object", "{" + token + ",\"expiry\":\"{AHEAD}\"} trailing [junk\n", false,
       After::kKept},
      {"expired a second ago", "{" + token + ",\"token_type\":\"Bearer\",\"expiry\":\"{PAST}\"}\n",
       true, After::kDeleted},
      {"no expiry", "{" + token + ",\"token_type\":\"Bearer\"}\n", true, After::kDeleted},
      {"null expiry", "{" + token + ",\"expiry\":null}\n", true, After::kDeleted},
      {"empty file", "", true, After::kDeleted},
      {"not json", "this is not json\n", true, After::kDeleted},
      {"json array", "[1,2]\n", true, After::kDeleted},
      {"access token a number, expiry ahead", "{\"access_token\":12345,\"expiry\":\"{AHEAD}\"}\n",
       true, After::kKept},
  };
  for (const auto& c : cases) {
    std::optional<std::string> content = c.content;
    if (content) {
      // The times are worked out just before the run rather than when the table is built, so
      // "{PAST}" is one second back and "{AHEAD}" an hour on from the moment the case starts. The
      // local copy of the content keeps the filled-in text for the comparison after the run.
      for (auto [mark, shift] : {std::pair{"{AHEAD}", std::chrono::seconds(3600)},
                                 std::pair{"{PAST}", std::chrono::seconds(-1)}}) {
        size_t at = content->find(mark);
        if (at != std::string::npos) {
          content->replace(at, std::string_view(mark).size(),
                           fake_google::FormatRfc3339Utc(system_clock::now() + shift));
        }
      }
      WriteFile(TokenPath(), *content);
    } else {
      // An earlier case may have left its file. Removing a path that does not exist is no error,
      // so this also works for the first case.
      std::filesystem::remove(TokenPath());
    }

    RunResult result = Run(Options());
    if (c.authorizes) {
      auto address = PrintedAddress(result.out);
      // Fatal on purpose: the address is dereferenced below, and an empty optional must not be.
      ASSERT_TRUE(address) << c.name << "\n" << result.out;
      EXPECT_EQ(MaskLogPrefixes(result.out), kPrompt + *address + "\n" + kBrowserOk + kEofAtPrompt)
          << c.name;
      EXPECT_EQ(result.exit_code, 1) << c.name;
    } else {
      EXPECT_EQ(result.out, "") << c.name;
      EXPECT_EQ(result.exit_code, 0) << c.name;
    }
    EXPECT_EQ(result.err, "") << c.name;
    // The state of the file is checked even where the sign-in failed at the prompt, which shows
    // that a useless cache is deleted before the prompt and not when a new token is saved.
    switch (c.after) {
      case After::kMissing:
      case After::kDeleted:
        EXPECT_FALSE(std::filesystem::exists(TokenPath())) << c.name;
        break;
      case After::kKept:
        // Compares with the content after the time marks were replaced, which is what was really
        // written.
        EXPECT_EQ(ReadFile(TokenPath()), content) << c.name;
        break;
    }
  }
  // With no code pasted there is nothing to exchange, so the service is not contacted in any of
  // these cases.
  EXPECT_TRUE(google_.Requests().empty());
}

TEST_F(AuthE2ETest, InputEndingAtThePromptIsFatal) {
  // No text at all, an empty text, and one of blanks and line ends. Leading white space is skipped
  // while looking for the address, so the third reaches the end of the input just like the others.
  const std::optional<std::string> inputs[] = {std::nullopt, "", " \n\t\n"};
  for (const auto& input : inputs) {
    RunOptions options = Options();
    options.stdin_text = input;
    RunResult result = Run(options);
    auto address = PrintedAddress(result.out);
    ASSERT_TRUE(address) << result.out;
    EXPECT_EQ(MaskLogPrefixes(result.out), kPrompt + *address + "\n" + kBrowserOk + kEofAtPrompt);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

TEST_F(AuthE2ETest, AuthorizationAddressCarriesAFreshState) {
  std::vector<std::string> states;
  // Two runs with the same settings, so a state that was fixed or derived from them would show up
  // as equal values.
  for (int run = 0; run < 2; ++run) {
    RunResult result = Run(Options());
    auto address = PrintedAddress(result.out);
    ASSERT_TRUE(address) << result.out;
    std::string state = StateOf(*address);
    // At least 128 bits of URL-safe text: 22 base64url or 32 hexadecimal characters.
    EXPECT_THAT(state, MatchesRegex("[A-Za-z0-9_~.-]{22,}"));
    // Rebuilding the address around the state that was printed checks everything else in it
    // exactly, though the state itself cannot be predicted.
    EXPECT_EQ(*address, ExpectedAddress(state));
    states.push_back(state);
  }
  EXPECT_NE(states[0], states[1]);
  // The fake browser records its calls across both runs in order, so call i belongs to states[i].
  auto calls = browser_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_FALSE(calls[i].empty());
    // The address is the last argument whatever the command: on macOS "open" is given the name of
    // the browser before it, elsewhere "xdg-open" gets the address alone.
    EXPECT_EQ(calls[i].back(), ExpectedAddress(states[i])) << "the browser opens the address";
  }
}

// The whole authorization with each kind of token answer: exact output, and the file written
// byte for byte.
TEST_F(AuthE2ETest, AuthorizationWritesTheTokenCacheFile) {
  struct Case {
    std::string name;
    TokenAnswer answer;
    std::string zone;
    // The file line before the expiry, and the offset the expiry must carry.
    std::string head;
    std::string offset;
    // Compared with the expiry in the file, so it is the lifetime after any capping and not always
    // the number the service sends.
    int64_t lifetime;  // seconds; -1 for the zero instant
  };
  // Builds a token answer from the parts that vary. `expires_in` is text so that a case can send
  // the word null, and nullopt leaves the field out; both end in the zero instant.
  auto answer = [](TokenAnswer::Format format, std::string access,
                   std::optional<std::string> refresh, std::optional<std::string> expires_in,
                   std::string type = "Bearer") {
    TokenAnswer a;
    a.format = format;
    a.access_token = std::move(access);
    a.refresh_token = std::move(refresh);
    a.expires_in = std::move(expires_in);
    a.token_type = std::move(type);
    return a;
  };
  using F = TokenAnswer::Format;
  const std::string at = kAccessToken, rt = kRefreshToken;
  const std::string with_refresh = "{\"access_token\":\"" + at +
                                   "\",\"token_type\":\"Bearer\",\"refresh_token\":\"" + rt +
                                   "\",\"expiry\":\"";
  // Without a refresh token the field is left out of the file, not written as an empty string.
  const std::string without_refresh =
      "{\"access_token\":\"" + at + "\",\"token_type\":\"Bearer\",\"expiry\":\"";
  const Case cases[] = {
      {"json with refresh token", answer(F::kJson, at, rt, "3599"), kZone, with_refresh, "+05:30",
       3599},
      {"json without refresh token", answer(F::kJson, at, std::nullopt, "3599"), kZone,
       without_refresh, "+05:30", 3599},
      {"form answer", answer(F::kForm, at, rt, "3599"), kZone, with_refresh, "+05:30", 3599},
      {"text/plain form answer", answer(F::kTextPlainForm, at, rt, "3599"), kZone, with_refresh,
       "+05:30", 3599},
      {"utc zone writes Z", answer(F::kJson, at, rt, "60"), "UTC0", with_refresh, "Z", 60},
      {"no expires_in", answer(F::kJson, at, rt, std::nullopt), kZone, with_refresh, "Z", -1},
      {"expires_in null", answer(F::kJson, at, rt, "null"), kZone, with_refresh, "Z", -1},
      {"huge expires_in is capped", answer(F::kJson, at, rt, "99999999999"), kZone, with_refresh,
       "+05:30", 2147483647},
      {"token type as given", answer(F::kJson, at, std::nullopt, "3599", "bearer"), kZone,
       "{\"access_token\":\"" + at + "\",\"token_type\":\"bearer\",\"expiry\":\"", "+05:30", 3599},
      {"html-sensitive characters escaped", answer(F::kJson, at + "<&>", std::nullopt, "3599"),
       kZone,
       "{\"access_token\":\"" + at +
           "\\u003c\\u0026\\u003e\",\"token_type\":\"Bearer\",\"expiry\":\"",
       "+05:30", 3599},
  };
  for (const auto& c : cases) {
    // The previous case left a valid token, which would let this run skip the sign-in altogether.
    std::filesystem::remove(TokenPath());
    // A code can be spent once, so each case has to register it again.
    google_.AddAuthCode(kAuthCode);
    google_.SetTokenAnswer(c.answer);
    RunOptions options = Options();
    // Replaces the TZ entry that Options() put last. This has to come before anything else is
    // added to the environment.
    options.env.back() = {"TZ", c.zone};
    options.answer = PasteAfterPrompt(RedirectWithCode(kAuthCodeEscaped));
    // The program reads the clock somewhere between the two readings, so the expiry has to lie
    // between before + lifetime and after + lifetime. With before 1000, after 1002 and a lifetime
    // of 3599, that is 4599 to 4601. This allows for a slow run without a guessed tolerance.
    int64_t before = Now();
    RunResult result = Run(options);
    int64_t after = Now();

    auto address = PrintedAddress(result.out);
    ASSERT_TRUE(address) << c.name << "\n" << result.out;
    EXPECT_EQ(MaskLogPrefixes(result.out),
              kPrompt + *address + "\n" + kBrowserOk + kMatched + kSaving)
        << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.exit_code, 0) << c.name;

    std::string file = ReadFile(TokenPath()).value_or("");
    // Fatal checks, because the expiry is cut out below by the lengths of these two ends and would
    // be meaningless if either were different.
    ASSERT_TRUE(file.starts_with(c.head)) << c.name << "\n" << file;
    ASSERT_TRUE(file.ends_with("\"}\n")) << c.name << "\n" << file;
    // What remains between the head and the closing quote, brace and newline, which are the 3
    // characters taken off.
    std::string expiry = file.substr(c.head.size(), file.size() - c.head.size() - 3);
    // The zero instant is year 1, far from the clock, so it is compared as text and not against
    // the two readings.
    if (c.lifetime < 0) {
      EXPECT_EQ(expiry, "0001-01-01T00:00:00Z") << c.name;
    } else {
      std::string offset;
      auto seconds = ParseRfc3339(expiry, &offset);
      ASSERT_TRUE(seconds) << c.name << ": " << expiry;
      EXPECT_EQ(offset, c.offset) << c.name;
      EXPECT_GE(*seconds, before + c.lifetime) << c.name << ": " << expiry;
      EXPECT_LE(*seconds, after + c.lifetime) << c.name << ": " << expiry;
    }
    // Readable and writable by the owner and nobody else, since the file holds tokens.
    EXPECT_EQ(ModeOf(TokenPath()), 0600) << c.name;
    // The cache is the sole entry in the working folder, so no temporary file stays behind after
    // the write.
    EXPECT_EQ(NamesIn(work_.path()), std::vector<std::string>{kTokenFile}) << c.name;
  }
}

TEST_F(AuthE2ETest, BrowserCommandOutcomeIsLoggedAndTheRunGoesOn) {
  FakeBrowser failing(3);
  // Serves as the whole search path in one case; being empty, it makes the browser command
  // impossible to find.
  TempFolder empty_bin;
  struct Case {
    std::string name;
    std::string path;
    std::string browser_line;
  };
#ifdef __APPLE__
  // macOS starts a named browser, so the advice differs from that for other systems, where the
  // default one is asked for.
  const std::string failed = "<LOG>Command finished with error: open -a \"Google Chrome\": ";
  const std::string cure = "; without Google Chrome, copy the address above into any browser \n";
#else
  const std::string failed = "<LOG>Command finished with error: xdg-open: ";
  const std::string cure = "; copy the address above into a browser \n";
#endif
  // The line is logged on success as well, with "<nil>" as the error. In the failing cases it
  // names the command, the reason and what to do instead, and the sign-in still completes with the
  // pasted address.
  const Case cases[] = {
      {"browser succeeds", browser_.bin_dir(), "<LOG>Command finished with error: <nil> \n"},
      {"browser exits 3", failing.bin_dir(), failed + "exit status 3" + cure},
      {"no browser command", empty_bin.path(), failed + "not found on the PATH" + cure},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(TokenPath());
    google_.AddAuthCode(kAuthCode);
    RunOptions options = Options();
    // The prefix is emptied and the path set to a single folder, so that the fixture's working
    // browser cannot be found in the cases that need a failing or missing one.
    options.path_prefix.clear();
    options.path = c.path;
    options.answer = PasteAfterPrompt(RedirectWithCode(kAuthCodeEscaped));
    RunResult result = Run(options);
    auto address = PrintedAddress(result.out);
    ASSERT_TRUE(address) << c.name << "\n" << result.out;
    // Cuts off the prompt, the address and the newline after it, whose lengths are known; the 1 is
    // that newline. What is left begins with the browser line.
    std::string rest =
        MaskLogPrefixes(result.out).substr(std::string_view(kPrompt).size() + address->size() + 1);
    EXPECT_TRUE(rest.ends_with(std::string(kMatched) + kSaving)) << c.name << "\n" << rest;
    // Up to and including the first newline. With no newline at all, find returns npos, adding 1
    // wraps it to 0, and the line comes out empty, so the comparison fails cleanly.
    std::string line = rest.substr(0, rest.find('\n') + 1);
    EXPECT_EQ(line, c.browser_line) << c.name;
    // Rebuilding the rest from its parts shows that nothing else was printed between the browser
    // line and the code being matched.
    EXPECT_EQ(rest, line + kMatched + kSaving) << c.name;
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_TRUE(ReadFile(TokenPath())) << c.name;
  }
  // One call in total: the second case has this browser on its path, the others do not.
  EXPECT_EQ(failing.Calls().size(), 1u);
}

TEST_F(AuthE2ETest, PastedAddressMustCarryTheRunsState) {
  // No state, a foreign state, the right state with a character added, and the right state under
  // another parameter name. The last two would pass if the value were compared by prefix or the
  // name found by a plain search for "state=".
  const std::string cases[] = {
      "http://localhost/?code=" + std::string(kAuthCodeEscaped) + kScopeParam,
      "http://localhost/?state=0123456789abcdef0123456789abcdef&code=" +
          std::string(kAuthCodeEscaped) + kScopeParam,
      "http://localhost/?state={S}x&code=" + std::string(kAuthCodeEscaped) + kScopeParam,
      "http://localhost/?xstate={S}&code=" + std::string(kAuthCodeEscaped) + kScopeParam,
  };
  for (const auto& paste : cases) {
    RunOptions options = Options();
    options.answer = PasteAfterPrompt(paste + "\n");
    RunResult result = Run(options);
    auto address = PrintedAddress(result.out);
    ASSERT_TRUE(address) << paste << "\n" << result.out;
    std::string rest =
        MaskLogPrefixes(result.out).substr(std::string_view(kPrompt).size() + address->size() + 1);
    // The line about the matched code may or may not come first, so the order of matching the code
    // and checking the state is left open. The message itself has to mention the state, and
    // nothing may follow it.
    EXPECT_TRUE(std::regex_match(
        rest, std::regex(std::string(kBrowserOk) +
                         "(Mathched oauth code: \n)?<LOG>Unable to retrieve token from web: "
                         "[^\n]*[Ss]tate[^\n]*\n")))
        << paste << "\n"
        << rest;
    EXPECT_EQ(result.exit_code, 1) << paste;
    EXPECT_EQ(result.err, "") << paste;
  }
  // The code in these addresses is one the service would know, so the absence of requests shows
  // that the state is compared before the code is sent anywhere.
  EXPECT_TRUE(google_.RequestsTo(Endpoint::kToken).empty()) << "refused before any exchange";
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

TEST_F(AuthE2ETest, AuthorizationCodeTakenFromThePastedText) {
  struct Case {
    std::string name;
    std::string paste;
    std::string accepted_code;  // the code the fake accepts
    std::string output;         // after the browser line
    int exit_code;
    // An empty string differs from nullopt: an exchange does take place, but with a code that is
    // empty or absent.
    std::optional<std::string> sent_code;  // nullopt: no exchange
  };
  // Doubles as a marker: a case whose output equals this text is checked by its beginning, because
  // the rest of the message comes from the failed exchange.
  const std::string fail = "<LOG>Unable to retrieve token from web: ";
  // Escapes are decoded with either case of hexadecimal digits, but "+" stays a plus instead of
  // becoming a blank: "4%2f0Afake+AUTH-code" is sent as "4/0Afake+AUTH-code". White space before
  // the address is skipped and the first blank after it ends it. A broken escape stops the run
  // before any exchange, while an address without a scope after the code leads to an exchange with
  // an empty code, which the service refuses.
  const Case cases[] = {
      {"escaped slash decoded", RedirectWithCode(kAuthCodeEscaped), kAuthCode,
       std::string(kMatched) + kSaving, 0, kAuthCode},
      {"lower-case escape, plus stays", RedirectWithCode("4%2f0Afake+AUTH-code"),
       "4/0Afake+AUTH-code", std::string(kMatched) + kSaving, 0, "4/0Afake+AUTH-code"},
      {"text after a blank is left unread",
       "http://localhost/?state={S}&code=" + std::string(kAuthCodeEscaped) + kScopeParam +
           " 1 2\nmore\n",
       kAuthCode, std::string(kMatched) + kSaving, 0, kAuthCode},
      {"blank lines before the address", "\n\n  \t" + RedirectWithCode(kAuthCodeEscaped), kAuthCode,
       std::string(kMatched) + kSaving, 0, kAuthCode},
      {"bad escape", RedirectWithCode("4%zz"), kAuthCode,
       std::string(kMatched) + "fail to unescape url\n<LOG>Exit...\n", 1, std::nullopt},
      {"escape cut short", RedirectWithCode("4%2"), kAuthCode,
       std::string(kMatched) + "fail to unescape url\n<LOG>Exit...\n", 1, std::nullopt},
      {"no scope after the code",
       "http://localhost/?state={S}&code=" + std::string(kAuthCodeEscaped) + "\n", kAuthCode, fail,
       1, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(TokenPath());
    // The requests are recorded across the cases, so without this the check for "no exchange"
    // would see those of earlier ones.
    google_.ClearRequests();
    google_.AddAuthCode(c.accepted_code);
    RunOptions options = Options();
    options.answer = PasteAfterPrompt(c.paste);
    RunResult result = Run(options);
    auto address = PrintedAddress(result.out);
    ASSERT_TRUE(address) << c.name << "\n" << result.out;
    std::string rest =
        MaskLogPrefixes(result.out).substr(std::string_view(kPrompt).size() + address->size() + 1);
    if (c.output == fail) {
      EXPECT_TRUE(rest.starts_with(kBrowserOk + fail)) << c.name << "\n" << rest;
      EXPECT_TRUE(rest.ends_with("\n")) << c.name;
    } else {
      EXPECT_EQ(rest, kBrowserOk + c.output) << c.name;
    }
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    auto requests = google_.RequestsTo(Endpoint::kToken);
    if (c.sent_code) {
      ASSERT_FALSE(requests.empty()) << c.name;
      // The last request is examined, since a refused exchange may be tried a second time with the
      // other way of authenticating. An absent field and an empty one are both read as an empty
      // code here.
      EXPECT_EQ(fake_google::FormValue(requests.back().Form(), "code").value_or(""), *c.sent_code)
          << c.name;
    } else {
      EXPECT_TRUE(requests.empty()) << c.name;
    }
    // The file exists exactly when the run succeeded; it was removed before the run, so it cannot
    // be left from an earlier case.
    EXPECT_EQ(std::filesystem::exists(TokenPath()), c.exit_code == 0) << c.name;
  }
}

TEST_F(AuthE2ETest, ClientAuthenticationStyleIsFoundByTrying) {
  struct Case {
    std::string name;
    // Which ways of authenticating the service accepts: the Authorization header, and the id and
    // secret in the form body.
    bool basic, body;
    int exit_code;
  };
  // The first case accepts both ways, so the single request it expects proves that the header is
  // tried first. In the second the header is refused and the body is tried next; in the third both
  // attempts fail and the run ends there.
  const Case cases[] = {
      {"basic accepted", true, true, 0},
      {"basic refused, body accepted", false, true, 0},
      {"both refused", false, false, 1},
  };
  // OAuth 2.0 has the id and the secret form-encoded before they are joined with a colon and put
  // in base64, so special characters in either survive, a colon included.
  const std::string basic =
      "Basic " + fake_google::Base64Encode(FormEncode(kClientId) + ":" + FormEncode(kClientSecret));
  for (const auto& c : cases) {
    std::filesystem::remove(TokenPath());
    google_.ClearRequests();
    google_.AddAuthCode(kAuthCode);
    google_.AcceptClientAuth(c.basic, c.body);
    RunOptions options = Options();
    options.answer = PasteAfterPrompt(RedirectWithCode(kAuthCodeEscaped));
    RunResult result = Run(options);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.out;
    auto requests = google_.RequestsTo(Endpoint::kToken);
    // Fatal, because the loop below reads the position of a request as its way of authenticating.
    // One request is enough when the header is accepted; otherwise exactly one more follows, with
    // no further retries.
    ASSERT_EQ(requests.size(), c.basic ? 1u : 2u) << c.name;
    for (size_t i = 0; i < requests.size(); ++i) {
      const auto& request = requests[i];
      fake_google::FormFields form = request.Form();
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded") << c.name;
      // The fields are sent in order of their names; the comparison looks at names alone, not
      // values.
      EXPECT_TRUE(std::is_sorted(form.begin(), form.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }))
          << c.name << ": " << request.body;
      EXPECT_EQ(fake_google::FormValue(form, "grant_type"), "authorization_code") << c.name;
      EXPECT_EQ(fake_google::FormValue(form, "code"), kAuthCode) << c.name;
      EXPECT_EQ(fake_google::FormValue(form, "redirect_uri"), "http://localhost") << c.name;
      // The first attempt carries the secret in the header and keeps it out of the body. The
      // second drops the header and sends both id and secret as form fields, so the two ways are
      // never mixed in one request.
      if (i == 0) {
        EXPECT_EQ(request.Header("Authorization"), basic) << c.name;
        EXPECT_FALSE(fake_google::FormValue(form, "client_secret")) << c.name;
      } else {
        EXPECT_FALSE(request.Header("Authorization")) << c.name;
        EXPECT_EQ(fake_google::FormValue(form, "client_id"), kClientId) << c.name;
        EXPECT_EQ(fake_google::FormValue(form, "client_secret"), kClientSecret) << c.name;
      }
    }
    std::string out = MaskLogPrefixes(result.out);
    if (c.exit_code == 0) {
      EXPECT_TRUE(out.ends_with(std::string(kMatched) + kSaving)) << c.name << "\n" << out;
    } else {
      EXPECT_THAT(out,
                  HasSubstr(std::string(kMatched) + "<LOG>Unable to retrieve token from web: "))
          << c.name;
      EXPECT_FALSE(std::filesystem::exists(TokenPath())) << c.name;
    }
  }
}

TEST_F(AuthE2ETest, FailedExchangeIsFatal) {
  struct Case {
    std::string name;
    // Replaces the service's own answer at the token address; nullopt lets the fake service answer
    // by its normal rules.
    std::optional<RawAnswer> override_answer;
    bool include_access_token;
    bool cut;
    // Codes are single-use: a first attempt that spent the code leaves the second attempt an
    // invalid_grant, so cases about the answer itself refuse Basic to reach it with one request.
    bool basic_accepted;
    std::string paste_code;
    // An empty string is contained in any text, so a case that leaves it empty checks the prefix
    // and the exit status but not the wording.
    std::string error_part;  // must appear in the fatal line
  };
  // 1100 * 1024 is 1126400 bytes of padding, more than the 1048576 of 1 MiB. The JSON is otherwise
  // well formed and holds an access token, so its size is the one thing that can make it fail.
  const std::string big = "{\"access_token\":\"x\",\"pad\":\"" + std::string(1100 * 1024, 'a') +
                          "\",\"expires_in\":3600}";
  const Case cases[] = {
      {"500 with an html page",
       RawAnswer{500, "text/html; charset=UTF-8", "<html><body>Server Error</body></html>"}, true,
       false, true, kAuthCodeEscaped, "500 Internal Server Error"},
      {"json type but not json", RawAnswer{200, "application/json", "not json at all"}, true, false,
       true, kAuthCodeEscaped, ""},
      {"body over 1 MiB", RawAnswer{200, "application/json", big}, true, false, true,
       kAuthCodeEscaped, ""},
      {"no access token", std::nullopt, false, false, false, kAuthCodeEscaped, "access"},
      {"unknown code", std::nullopt, true, false, true, "4%2FWRONG", "400 Bad Request"},
      {"connection cut mid-answer", std::nullopt, true, true, true, kAuthCodeEscaped, ""},
  };
  for (const auto& c : cases) {
    // The service keeps its settings from case to case, so each of them is set again here: the
    // code, the override, the token answer, the cut connections and the accepted ways of
    // authenticating.
    google_.AddAuthCode(kAuthCode);
    google_.ClearOverride(Endpoint::kToken);
    if (c.override_answer) google_.Override(Endpoint::kToken, *c.override_answer);
    TokenAnswer answer;
    answer.access_token = kAccessToken;
    answer.include_access_token = c.include_access_token;
    google_.SetTokenAnswer(answer);
    // Two answers are cut because a failed first attempt may be followed by a second, which would
    // otherwise succeed. Zero clears a count the previous case did not use up.
    google_.CutNextAnswers(c.cut ? 2 : 0);
    google_.AcceptClientAuth(c.basic_accepted, true);
    RunOptions options = Options();
    options.answer = PasteAfterPrompt(RedirectWithCode(c.paste_code));
    RunResult result = Run(options);
    std::string out = MaskLogPrefixes(result.out);
    const std::string fatal =
        std::string(kBrowserOk) + kMatched + "<LOG>Unable to retrieve token from web: ";
    // Searched for rather than compared from the start, because the address printed before it is
    // different in each run.
    size_t at = out.find(fatal);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << out;
    std::string error = out.substr(at + fatal.size());
    EXPECT_THAT(error, HasSubstr(c.error_part)) << c.name;
    EXPECT_TRUE(out.ends_with("\n")) << c.name;
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(TokenPath())) << c.name;
  }
}

TEST_F(AuthE2ETest, BadCredentialsSettingStopsBeforeTheTokenCacheFile) {
  using fake_google::Base64Encode;
  struct Case {
    std::string name;
    std::string setting;
    // As a regular expression, it needs the parentheses of the messages escaped. It has to match
    // the whole output, so a prompt printed before or after the message would fail the case.
    std::string output;  // a regular expression over the masked output
  };
  const std::string parse_error = "<LOG>Unable to parse client secret file to config: [^\n]+\n";
  std::string complete = fake_google::ClientSecretsJson(google_.TokenUrl(), Secrets());
  // Cut so that its base64 needs padding, then drop the padding.
  std::string padded = Base64Encode(complete + (complete.size() % 3 == 0 ? " " : ""));
  // Cuts at the first "=". A text whose length divides by 3 would encode without padding, so a
  // blank was added to it above: 300 characters become 301 and end in "==". The blank is harmless
  // to JSON, which leaves the missing padding as the sole error.
  std::string unpadded = padded.substr(0, padded.find('='));
  // Takes the inner record out of {"installed":{...}}: everything after the first colon, and then
  // without the last character, the outer closing brace. It relies on the JSON having that single
  // record and nothing after it.
  std::string installed = complete.substr(complete.find(':') + 1);
  installed.pop_back();
  const std::string unset =
      "<LOG>Unable to parse client secret file to config: neither QUILLMARK_CREDENTIALS_FILE nor "
      "QUILLMARK_CREDENTIALS is set: set QUILLMARK_CREDENTIALS_FILE to the path of the OAuth "
      "client's JSON file \\(a Desktop app client, as the Google Cloud console downloads it\\)\n";
  const std::string no_client =
      "<LOG>Unable to parse client secret file to config: QUILLMARK_CREDENTIALS holds neither an "
      "\"installed\" nor a \"web\" OAuth client \\(a service-account key is given as a file "
      "path in QUILLMARK_SERVICE_ACCOUNT instead\\): "
      "in the Google Cloud console create an OAuth client ID of type Desktop app and give the "
      "path of its downloaded JSON in QUILLMARK_CREDENTIALS_FILE\n";
  auto no_redirect = [](std::string record) {
    return "<LOG>Unable to parse client secret file to config: the \"" + record +
           "\" client in QUILLMARK_CREDENTIALS has no redirect address \\(\"redirect_uris\" is "
           "missing or empty\\): use a Desktop app client, whose JSON has one, or add "
           "http://localhost to the client's authorized redirect URIs and download its JSON "
           "again\n";
  };
  // The fields of a service-account key file; it holds no OAuth client record.
  const std::string service_account =
      "{\"type\":\"service_account\",\"project_id\":\"p\",\"private_key_id\":\"k\","
      "\"client_email\":\"robot@p.iam.gserviceaccount.com\",\"client_id\":\"1\","
      "\"token_uri\":\"https://oauth2.googleapis.com/token\"}";
  // Text that is no base64 gets its own message; line ends alone count as an empty setting. A null
  // record is treated as absent. The "web" record is chosen first, and when it has no redirect the
  // run stops, even with a complete "installed" record beside it.
  const Case cases[] = {
      {"not base64", "not base64!", "<LOG>Fail to decode credentials\n"},
      {"padding cut off", unpadded, "<LOG>Fail to decode credentials\n"},
      {"empty setting", "", unset},
      {"line ends only", "\n\r\n", unset},
      {"not json", Base64Encode("not json"), parse_error},
      {"not an object", Base64Encode("[1,2]"), parse_error},
      {"no client record", Base64Encode("{\"other\":{}}"), no_client},
      {"service-account key", Base64Encode(service_account), no_client},
      {"both records null", Base64Encode("{\"web\":null,\"installed\":null}"), no_client},
      {"client id of the wrong type",
       Base64Encode("{\"installed\":{\"client_id\":5,\"redirect_uris\":[\"http://localhost\"]}}"),
       parse_error},
      {"web without redirect, installed complete",
       Base64Encode("{\"web\":{\"client_id\":\"w\",\"client_secret\":\"s\"},\"installed\":" +
                    installed + "}"),
       no_redirect("web")},
      {"installed with empty redirects",
       Base64Encode("{\"installed\":{\"client_id\":\"i\",\"redirect_uris\":[]}}"),
       no_redirect("installed")},
  };
  // Expired, so any look at it would delete it.
  WriteTokenCache(work_, kCachedToken, std::chrono::seconds(-60));
  const std::string cached = *ReadFile(TokenPath());
  for (const auto& c : cases) {
    RunOptions options = Options();
    SetCredentials(options, c.setting);
    RunResult result = Run(options);
    EXPECT_TRUE(std::regex_match(MaskLogPrefixes(result.out), std::regex(c.output)))
        << c.name << "\n"
        << result.out;
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    // The expired cache is still there unchanged, which shows that the client setting is judged
    // before the cache is opened.
    EXPECT_EQ(ReadFile(TokenPath()), cached) << c.name;
  }
  // A setting that is not there at all reads as an empty one.
  RunOptions options = Options();
  // Removes the entry itself, unlike the "empty setting" case, where the variable is present with
  // no value. Both have to give the same message.
  std::erase_if(options.env, [](const auto& pair) { return pair.first == "QUILLMARK_CREDENTIALS"; });
  RunResult result = Run(options);
  EXPECT_TRUE(std::regex_match(MaskLogPrefixes(result.out), std::regex(unset))) << result.out;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(TokenPath()), cached);
  EXPECT_TRUE(google_.Requests().empty());
  EXPECT_TRUE(browser_.Calls().empty());
}

// The OAuth client given as the path of its file, as the Google Cloud console downloads it.
TEST_F(AuthE2ETest, CredentialsFromAFile) {
  const std::string json = fake_google::ClientSecretsJson(google_.TokenUrl(), Secrets());
  WriteFile(work_.File("client.json"), json);
  WriteFile(work_.File("empty.json"), "");
  WriteFile(work_.File("other.json"), "{\"other\":{}}");
  const std::string kUnreadable =
      "<LOG>Unable to read client secret file: QUILLMARK_CREDENTIALS_FILE names ";
  struct Case {
    std::string name, file;
    // Keeps QUILLMARK_CREDENTIALS in the environment next to the file setting, to bring about the
    // conflict between the two.
    bool base64_too;
    int exit_code;
    std::string out;
  };
  // A relative name is looked up in the working folder of the run and is repeated in the message
  // as it was given. The "no client" message names QUILLMARK_CREDENTIALS_FILE here, not
  // QUILLMARK_CREDENTIALS as in the test above, so it points at the setting the user really made.
  const Case cases[] = {
      {"the file in the working folder", "client.json", false, 0, ""},
      {"a full path", work_.File("client.json"), false, 0, ""},
      {"a file that is not there", "missing.json", false, 1,
       kUnreadable + "missing.json, which cannot be read: open missing.json: no such file or "
                     "directory\n"},
      {"a folder", work_.path(), false, 1,
       kUnreadable + work_.path() + ", which cannot be read: read " + work_.path() +
           ": not a regular file\n"},
      {"an empty file", "empty.json", false, 1,
       "<LOG>Unable to parse client secret file to config: json: Empty: no JSON found\n"},
      {"no client in it", "other.json", false, 1,
       "<LOG>Unable to parse client secret file to config: QUILLMARK_CREDENTIALS_FILE holds "
       "neither an \"installed\" nor a \"web\" OAuth client (a service-account key is given as "
       "a file path in QUILLMARK_SERVICE_ACCOUNT instead): in the Google Cloud console create "
       "an OAuth client ID of type Desktop app and give the path of its downloaded JSON in "
       "QUILLMARK_CREDENTIALS_FILE\n"},
      {"both settings", "client.json", true, 1,
       "<LOG>QUILLMARK_CREDENTIALS and QUILLMARK_CREDENTIALS_FILE are both set: keep the one "
       "that gives the OAuth client (the file's path is the simpler) and unset the other\n"},
  };
  // With a valid token a good client file leads to a silent run with status 0. The bad ones still
  // fail, so a usable cache does not hide a wrong client setting.
  WriteTokenCache(work_, kCachedToken, std::chrono::hours(1));
  const std::string cached = *ReadFile(TokenPath());
  for (const auto& c : cases) {
    RunOptions options = Options();
    // Options() sets the base64 form by default, and both settings together are refused, so it has
    // to go before the file setting is tried alone.
    if (!c.base64_too) {
      std::erase_if(options.env,
                    [](const auto& pair) { return pair.first == "QUILLMARK_CREDENTIALS"; });
    }
    options.env.emplace_back("QUILLMARK_CREDENTIALS_FILE", c.file);
    // The relative names in the cases are resolved against this folder, where the files were
    // written above.
    options.cwd = work_.path();
    RunResult result = Run(options);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(MaskAll(result.out), c.out) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(ReadFile(TokenPath()), cached) << c.name;
  }
  EXPECT_TRUE(google_.Requests().empty());

  // Signing in through the browser with the client of the file.
  std::filesystem::remove(TokenPath());
  RunOptions options = Options();
  std::erase_if(options.env,
                [](const auto& pair) { return pair.first == "QUILLMARK_CREDENTIALS"; });
  // The full path, since this run does not set its working folder itself.
  options.env.emplace_back("QUILLMARK_CREDENTIALS_FILE", work_.File("client.json"));
  options.answer = PasteRedirect(kAuthCode);
  RunResult signed_in = Run(options);
  EXPECT_EQ(signed_in.exit_code, 0) << signed_in.out;
  EXPECT_THAT(ReadFile(TokenPath()).value_or(""), HasSubstr(kAccessToken));
  // One exchange, accepted at once, so the id and secret read from the file are those the service
  // knows.
  ASSERT_EQ(google_.RequestsTo(Endpoint::kToken).size(), 1u);
}

TEST_F(AuthE2ETest, ClientRecordChoice) {
  // Builds one client record. The unknown field "extra" is there to be ignored. The strings are
  // inserted without escaping, so ids and addresses must not contain quotes or backslashes.
  auto record = [](std::string id, std::vector<std::string> redirects) {
    std::string uris;
    // The first address gets an opening quote, later ones a comma before it, so an empty list
    // gives "[]" and no stray comma.
    for (const auto& uri : redirects) uris += (uris.empty() ? "\"" : ",\"") + uri + "\"";
    return "{\"client_id\":\"" + id + "\",\"client_secret\":\"s\",\"redirect_uris\":[" + uris +
           "],\"auth_uri\":\"https://accounts.google.com/o/oauth2/auth\",\"extra\":1}";
  };
  // Breaks the text into lines of 76 characters. Each inserted line end shifts the rest, so the
  // step is 76 plus its length: breaks fall at 76 and 153 with "\n", at 76 and 154 with "\r\n".
  // Nothing is added after the last line.
  auto wrap76 = [](std::string text, std::string_view line_end) {
    for (size_t at = 76; at < text.size(); at += 76 + line_end.size()) {
      text.insert(at, line_end);
    }
    return text;
  };
  struct Case {
    std::string name;
    std::string setting;
    std::string client_id, redirect;
  };
  using fake_google::Base64Encode;
  // "web" wins wherever it stands in the object, unless it is null. Of several redirects the first
  // is used, even if it is no http address. Line ends inside the base64 text are skipped, both
  // "\n" and "\r\n".
  const Case cases[] = {
      {"web preferred over installed",
       Base64Encode("{\"installed\":" + record("inst", {"http://localhost"}) +
                    ",\"web\":" + record("web", {"http://127.0.0.1:1"}) + "}"),
       "web", "http://127.0.0.1:1"},
      {"null web falls back to installed",
       Base64Encode("{\"web\":null,\"installed\":" + record("inst", {"http://localhost"}) + "}"),
       "inst", "http://localhost"},
      {"first of several redirects",
       Base64Encode("{\"installed\":" + record("inst", {"urn:first", "http://localhost"}) +
                    ",\"top\":true}"),
       "inst", "urn:first"},
      {"base64 in lines of 76", wrap76(Credentials(google_.TokenUrl(), Secrets()), "\n"), kClientId,
       "http://localhost"},
      {"base64 in crlf lines of 76", wrap76(Credentials(google_.TokenUrl(), Secrets()), "\r\n"),
       kClientId, "http://localhost"},
  };
  for (const auto& c : cases) {
    RunOptions options = Options();
    SetCredentials(options, c.setting);
    RunResult result = Run(options);
    auto address = PrintedAddress(result.out);
    ASSERT_TRUE(address) << c.name << "\n" << result.out;
    // The state is taken from the printed address itself, so this compares the client id and the
    // redirect, which show which record was chosen.
    EXPECT_EQ(*address, ExpectedAddress(StateOf(*address), c.client_id, c.redirect)) << c.name;
    EXPECT_EQ(result.exit_code, 1) << c.name << ": input ends at the prompt";
  }
}

TEST_F(AuthE2ETest, ExchangeSendsTheFirstRedirectAddress) {
  ClientSecretsOptions secrets = Secrets();
  // The usual redirect comes second, so a program that fell back on it or took the last entry
  // would send a different address.
  secrets.redirect_uris = {"http://localhost:8085", "http://localhost"};
  RunOptions options = Options();
  SetCredentials(options, Credentials(google_.TokenUrl(), secrets));
  options.answer =
      PasteAfterPrompt("http://localhost:8085/?state={S}&code=" + std::string(kAuthCodeEscaped) +
                       kScopeParam + "\n");
  RunResult result = Run(options);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  auto requests = google_.RequestsTo(Endpoint::kToken);
  ASSERT_EQ(requests.size(), 1u);
  // The redirect in the exchange has to equal the one in the authorization address; OAuth 2.0
  // requires the two to be identical.
  EXPECT_EQ(fake_google::FormValue(requests[0].Form(), "redirect_uri"), "http://localhost:8085");
}

TEST_F(AuthE2ETest, TokenCacheFileIsReplacedWithOwnerOnlyPermissions) {
  // An expiry ahead with a token of the wrong type is the one state in TokenCacheFileStates that
  // asks for a sign-in yet keeps the file. The new token therefore meets an existing file, not an
  // empty place.
  WriteFile(TokenPath(),
            "{\"access_token\":7,\"expiry\":\"" +
                fake_google::FormatRfc3339Utc(system_clock::now() + std::chrono::hours(1)) +
                "\"}\n");
  // Readable by everyone at first, so the 0600 expected below cannot come from the old file's
  // permissions being carried over.
  chmod(TokenPath().c_str(), 0644);
  RunOptions options = Options();
  options.answer = PasteAfterPrompt(RedirectWithCode(kAuthCodeEscaped));
  RunResult result = Run(options);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  std::string file = ReadFile(TokenPath()).value_or("");
  EXPECT_TRUE(file.starts_with("{\"access_token\":\"" + std::string(kAccessToken) + "\",")) << file;
  EXPECT_EQ(ModeOf(TokenPath()), 0600);
  EXPECT_EQ(NamesIn(work_.path()), std::vector<std::string>{kTokenFile}) << "no temporary file left";
}

// A token file that could not be kept is refused before the browser opens, naming the setting:
// a sign-in whose token is lost would be asked for on every run.
TEST_F(AuthE2ETest, TokenCacheThatCannotBeWrittenIsRefusedBeforeTheBrowser) {
  struct Case {
    std::string name;
    std::string setting;  // QUILLMARK_TOKEN_FILE; empty: the default
    // Puts the obstacle in place before the run. It is given the path the cache would have; the
    // last case ignores that and writes a file where the folder should be.
    std::function<void(const std::string&)> spoil;
    std::string want;
    // Has a default so that cases without a warning can leave it out.
    std::string want_err = "";
  };
  const std::string file_as_folder = work_.File("a-file");
  // Each message names the path, what is wrong with it and the setting to change. A missing folder
  // is reported once, when the place is checked for writing; a file standing where the folder
  // should be also makes the earlier attempt to read the cache fail, which adds the warning on
  // standard error.
  const Case cases[] = {
      // A directory with content in place of the file: it can be neither deleted nor replaced.
      {"the default file is a folder", "",
       [](const std::string& path) {
         std::filesystem::create_directory(path);
         WriteFile(path + "/keep", "x");
       },
       "Unable to cache oauth token: ./quillmark-token.json is a folder; choose another place "
       "with QUILLMARK_TOKEN_FILE"},
      {"the setting names a folder", work_.File("tokens"),
       [](const std::string& path) { std::filesystem::create_directory(path); },
       "Unable to cache oauth token: " + work_.File("tokens") +
           " is a folder; choose another place with QUILLMARK_TOKEN_FILE"},
      {"the setting's folder is missing", work_.File("missing/token.json"),
       [](const std::string&) {},
       "Unable to cache oauth token: the folder " + work_.File("missing") + " of " +
           work_.File("missing/token.json") +
           " does not exist; create it, or choose another place with QUILLMARK_TOKEN_FILE"},
      {"the setting's folder is a file", file_as_folder + "/token.json",
       [file_as_folder](const std::string&) { WriteFile(file_as_folder, "x"); },
       "Unable to cache oauth token: " + file_as_folder +
           " is not a folder; choose another place with QUILLMARK_TOKEN_FILE",
       "warning: the token cache " + file_as_folder + "/token.json cannot be used (open " +
           file_as_folder + "/token.json: not a directory); signing in again\n"},
  };
  for (const auto& c : cases) {
    const std::string path = c.setting.empty() ? TokenPath() : c.setting;
    // The obstacles stay for the later cases. The folder left at the default path does not disturb
    // them, since each of them names another path in QUILLMARK_TOKEN_FILE.
    c.spoil(path);
    RunOptions options = Options();
    if (!c.setting.empty()) options.env.emplace_back("QUILLMARK_TOKEN_FILE", c.setting);
    // An answer is ready although no prompt is expected: if the program did go on to ask, the
    // sign-in would run through and the checks below would show it.
    options.answer = PasteAfterPrompt(RedirectWithCode(kAuthCodeEscaped));
    RunResult result = Run(options);
    EXPECT_EQ(MaskLogPrefixes(result.out), "<LOG>" + c.want + "\n") << c.name;
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, c.want_err) << c.name;
    EXPECT_TRUE(browser_.Calls().empty()) << c.name;
    EXPECT_TRUE(google_.RequestsTo(Endpoint::kToken).empty()) << c.name;
  }
}

// A token file that is a symbolic link keeps being one: the file it leads to is replaced, in
// its own folder, private to the user.
TEST_F(AuthE2ETest, TokenFileThroughALinkReplacesTheFileItLeadsTo) {
  TempFolder elsewhere;
  const std::string real = elsewhere.File("real-token.json");
  // Valid JSON without a token or an expiry, so the run has to sign in and then write through the
  // link.
  WriteFile(real, "{}");
  const std::string link = work_.File("token-link.json");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  RunOptions options = Options();
  options.env.emplace_back("QUILLMARK_TOKEN_FILE", link);
  options.answer = PasteAfterPrompt(RedirectWithCode(kAuthCodeEscaped));
  RunResult result = Run(options);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  // Writing a new file and renaming it onto the link's own path would replace the link with a
  // plain file; this shows that the path was resolved first.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_THAT(ReadFile(real).value_or(""), HasSubstr(kAccessToken));
  EXPECT_EQ(ModeOf(real), 0600);
  // Any temporary file would have been made next to the real one, so this is the folder to look in
  // for leftovers.
  EXPECT_EQ(NamesIn(elsewhere.path()), std::vector<std::string>{"real-token.json"});
}

// QUILLMARK_TOKEN_FILE moves the cache: the sign-in writes it there and names it, a later run
// in another folder reads it from there, and a folder that is not there is not made.
TEST_F(AuthE2ETest, TokenFileSettingMovesTheCache) {
  TempFolder elsewhere;
  const std::string path = elsewhere.File("nightly-token.json");
  RunOptions options = Options();
  options.env.emplace_back("QUILLMARK_TOKEN_FILE", path);
  options.answer = PasteAfterPrompt(RedirectWithCode(kAuthCodeEscaped));
  RunResult signed_in = Run(options);
  EXPECT_EQ(signed_in.exit_code, 0) << signed_in.out;
  EXPECT_THAT(signed_in.out, HasSubstr("Saving credential file to: " + path + "\n"));
  EXPECT_THAT(ReadFile(path).value_or(""), HasSubstr(kAccessToken));
  EXPECT_FALSE(ReadFile(TokenPath()).has_value()) << "nothing is written in the working folder";

  // A run from another folder finds it there: no prompt, no browser.
  google_.ClearRequests();
  TempFolder cron_home;
  // No answer is set, so if the cache were not found the run would stop at the prompt with status
  // 1.
  RunOptions reading = Options({});
  reading.env.emplace_back("QUILLMARK_TOKEN_FILE", path);
  // A different working folder with nothing in it, so the token can be found through the setting
  // alone.
  reading.cwd = cron_home.path();
  RunResult quiet = Run(reading);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(google_.RequestsTo(Endpoint::kToken).empty());

  // A folder that is not there is named, and not made.
  google_.AddAuthCode(kAuthCode);
  const std::string missing = elsewhere.File("no-such-folder");
  RunOptions nowhere = Options();
  nowhere.env.emplace_back("QUILLMARK_TOKEN_FILE", missing + "/token.json");
  nowhere.answer = PasteAfterPrompt(RedirectWithCode(kAuthCodeEscaped));
  RunResult refused = Run(nowhere);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(MaskLogPrefixes(refused.out),
              HasSubstr("<LOG>Unable to cache oauth token: the folder " + missing + " of " +
                        missing + "/token.json does not exist; create it, or choose another "
                        "place with QUILLMARK_TOKEN_FILE\n"));
  // The refusal leaves the file system as it was: a mistyped path does not produce a new folder.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace e2e
