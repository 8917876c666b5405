/*
 * Checks how environment variables become settings by comparing one line of text per case. Show
 * runs the unknown-name check and then the reader over the same variables, and renders either the
 * differences from a default-built Settings or the refusal, with the warnings at the end. Check
 * compares that line with the text a table of cases expects, so a rendered setting that changes by
 * mistake turns up as an extra word. The last test leaves this path and checks the filter that
 * picks variables out of a raw environment array.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/text.h"

namespace quillmark::app {
namespace {

// The settings a run reads from `variables`, as one line of what differs from the defaults,
// or "error: <text>".
std::string Show(const SettingVariables& variables) {
  // Collected before the settings are read, so that a refusal carries the warnings too; a misspelt
  // name must be reported even when another variable stops the run.
  std::string warnings;
  for (const std::string& warning : UnknownSettingWarnings(variables)) {
    warnings += " [warning: " + warning + "]";
  }
  auto read = ReadSettings(variables);
  if (!read) return "error: " + read.error().message + warnings;
  // Settings whose default is a constant defined elsewhere are compared with this fresh value; the
  // others are compared with empty, false, zero or a comma directly. If one of those direct
  // defaults changes, its line below has to change with it.
  const Settings defaults;
  const Settings& s = *read;
  std::string shown;
  // Puts one blank between parts and none before the first. The order of the calls below fixes the
  // order in which an expected text must list its parts.
  auto add = [&shown](std::string_view part) {
    if (!shown.empty()) shown += ' ';
    shown += part;
  };
  const SignInSettings& in = s.sign_in;
  if (!in.credentials.empty()) add("credentials=" + in.credentials);
  if (!in.credentials_file.empty()) add("credentials_file=" + in.credentials_file);
  if (!in.service_account_key.empty()) add("service_account=" + in.service_account_key);
  if (in.token_file != defaults.sign_in.token_file) add("token_file=" + in.token_file);
  if (in.offline_access) add("offline");
  if (in.loopback_redirect) add("loopback");
  // Read from the sign-in settings and not from the test field, so "loopback_wait_ms=1500" shows
  // that the test variable reached the place where sign-in looks.
  if (in.loopback_wait != defaults.sign_in.loopback_wait) {
    add(StrCat("loopback_wait_ms=", in.loopback_wait.count()));
  }
  if (s.sheets_root != defaults.sheets_root) add("sheets_root=" + s.sheets_root);
  if (s.retries != defaults.retries) add(StrCat("retries=", s.retries));
  // Both request limit variables end in this one field, which is how a case can tell which of the
  // two won.
  if (s.request_budget != defaults.request_budget) add(StrCat("budget=", s.request_budget));
  if (s.csv.delimiter != ',') add(StrCat("delimiter=", s.csv.delimiter));
  if (s.csv.append) add("append");
  if (s.csv.read.pad_rows) add("pad");
  if (!s.csv.read.value_render.empty()) add("value=" + s.csv.read.value_render);
  if (!s.csv.read.date_time_render.empty()) add("datetime=" + s.csv.read.date_time_render);
  // The cast cuts the fraction off, so cases should use scales that are exact in binary: 0.25
  // shows 25, while 0.29 times 100 falls just below 29 and would show 28. A scale of 0 differs
  // from 1.0 and is shown.
  if (s.test.wait_scale != 1.0) add(StrCat("scale_percent=", int(s.test.wait_scale * 100)));
  // Zero stands for unset in this field and in the answer cap and time scale below, so a zero in
  // them is not shown.
  if (s.test.http.stall_seconds != 0) add(StrCat("stall=", s.test.http.stall_seconds));
  if (s.test.http.max_answer_bytes != 0) add(StrCat("max_answer=", s.test.http.max_answer_bytes));
  if (!s.test.http.extra_ca.empty()) add("extra_ca=" + s.test.http.extra_ca);
  if (s.test.http.time_scale != 0) add(StrCat("time_scale=", s.test.http.time_scale));
  return (shown.empty() ? "defaults" : shown) + warnings;
}

// One row of a table: the variables of a run and the whole line that Show must give for them. The
// name only labels a failure.
struct Case {
  std::string_view name;
  SettingVariables variables;
  std::string want;
};

// EXPECT_EQ carries on after a mismatch, so one run reports every failing row of the table, each
// by its name.
void Check(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(Show(c.variables), c.want) << c.name;
}

// The middle of a refusal: the variable's name goes before it and the quoted value after it, which
// is why it begins and ends with a blank.
constexpr char kSwitchTakes[] = " must be 1, 0, true, false, yes or no, not ";

// An empty text is not a whole number, so the second case passes only if emptiness is looked at
// before the rule of the kind.
TEST(Settings, NoneSetKeepsTheDefaults) {
  Check({{"nothing", {}, "defaults"},
         {"empty values are unset", {{"QUILLMARK_RETRIES", ""}, {"QUILLMARK_OFFLINE_ACCESS", ""}},
          "defaults"}});
}

// Paths are expected back as written, and the test creates none of the files. The two credentials
// variables are each accepted alone and refused only as a pair.
TEST(Settings, SignIn) {
  Check({
      {"credentials", {{"QUILLMARK_CREDENTIALS", "e30="}}, "credentials=e30="},
      {"credentials file", {{"QUILLMARK_CREDENTIALS_FILE", "client.json"}},
       "credentials_file=client.json"},
      {"both credentials are refused",
       {{"QUILLMARK_CREDENTIALS", "e30="}, {"QUILLMARK_CREDENTIALS_FILE", "client.json"}},
       "error: QUILLMARK_CREDENTIALS and QUILLMARK_CREDENTIALS_FILE are both set: keep the one "
       "that gives the OAuth client (the file's path is the simpler) and unset the other"},
      {"service account", {{"QUILLMARK_SERVICE_ACCOUNT", "/k.json"}}, "service_account=/k.json"},
      {"token file", {{"QUILLMARK_TOKEN_FILE", "/t/token.json"}}, "token_file=/t/token.json"},
      {"sheets endpoint", {{"QUILLMARK_SHEETS_ENDPOINT", "http://127.0.0.1:1/"}},
       "sheets_root=http://127.0.0.1:1/"},
  });
}

// Runs the same 12 values through each of the four switches, so that all of them keep to one rule.
TEST(Settings, Switches) {
  for (std::string_view name : {"QUILLMARK_OFFLINE_ACCESS", "QUILLMARK_LOOPBACK_REDIRECT",
                                "QUILLMARK_UPLOAD_APPEND", "QUILLMARK_PAD_ROWS"}) {
    // The word Show prints for the switch. A name not matched here falls through to "pad", so
    // another switch added to the loop needs its own arm.
    const std::string on = name == "QUILLMARK_OFFLINE_ACCESS"      ? "offline"
                           : name == "QUILLMARK_LOOPBACK_REDIRECT" ? "loopback"
                           : name == "QUILLMARK_UPLOAD_APPEND"     ? "append"
                                                                   : "pad";
    const std::string n(name);
    // Off looks the same as unset, so the cases for 0, false and no prove that the value is
    // accepted without a refusal or a warning. Blanks are not trimmed: "yes " is refused and
    // quoted with its blank.
    Check({
        {"1", {{n, "1"}}, on},
        {"true", {{n, "true"}}, on},
        {"yes", {{n, "yes"}}, on},
        {"YES in capitals", {{n, "YES"}}, on},
        {"True", {{n, "True"}}, on},
        {"0", {{n, "0"}}, "defaults"},
        {"false", {{n, "false"}}, "defaults"},
        {"no", {{n, "No"}}, "defaults"},
        {"on is refused", {{n, "on"}}, "error: " + n + kSwitchTakes + "\"on\""},
        {"2 is refused", {{n, "2"}}, "error: " + n + kSwitchTakes + "\"2\""},
        {"blanks are refused", {{n, "yes "}}, "error: " + n + kSwitchTakes + "\"yes \""},
        {"a line end shows", {{n, "1\n"}}, "error: " + n + kSwitchTakes + "\"1\\n\""},
    });
  }
}

// Two refusals are kept apart: text that is no whole number is quoted, while a number over the
// limit is shown bare beside that limit. Digits too many for 64 bits must still count as too
// large, not as malformed. The byte limit is inclusive: 10485760 passes and 10485761 does not.
TEST(Settings, WholeNumbers) {
  // This text and the next stop just before the quoted value, which each case adds. Zero is a
  // valid count of retries but not a valid count of bytes.
  const std::string kRetries =
      "error: QUILLMARK_RETRIES must be a whole number of retries (0 sends every request once), "
      "not ";
  const std::string kBudget =
      "error: QUILLMARK_REQUEST_LIMIT must be a whole number of bytes above 0, not ";
  Check({
      {"retries", {{"QUILLMARK_RETRIES", "12"}}, "retries=12"},
      {"no retries", {{"QUILLMARK_RETRIES", "0"}}, "retries=0"},
      {"the default written out", {{"QUILLMARK_RETRIES", "5"}}, "defaults"},
      {"negative", {{"QUILLMARK_RETRIES", "-1"}}, kRetries + "\"-1\""},
      {"plus sign", {{"QUILLMARK_RETRIES", "+2"}}, kRetries + "\"+2\""},
      {"a word", {{"QUILLMARK_RETRIES", "two"}}, kRetries + "\"two\""},
      {"a fraction", {{"QUILLMARK_RETRIES", "1.5"}}, kRetries + "\"1.5\""},
      {"blank before", {{"QUILLMARK_RETRIES", " 3"}}, kRetries + "\" 3\""},
      {"blank after", {{"QUILLMARK_RETRIES", "3 "}}, kRetries + "\"3 \""},
      {"too many", {{"QUILLMARK_RETRIES", "99999999999"}},
       "error: QUILLMARK_RETRIES must be at most 1000 retries, not 99999999999"},
      {"request limit", {{"QUILLMARK_REQUEST_LIMIT", "1000"}}, "budget=1000"},
      {"the service's limit", {{"QUILLMARK_REQUEST_LIMIT", "10485760"}}, "budget=10485760"},
      {"zero bytes", {{"QUILLMARK_REQUEST_LIMIT", "0"}}, kBudget + "\"0\""},
      {"negative bytes", {{"QUILLMARK_REQUEST_LIMIT", "-5"}}, kBudget + "\"-5\""},
      {"a unit", {{"QUILLMARK_REQUEST_LIMIT", "10MB"}}, kBudget + "\"10MB\""},
      {"an exponent", {{"QUILLMARK_REQUEST_LIMIT", "1e6"}}, kBudget + "\"1e6\""},
      {"past the service's limit", {{"QUILLMARK_REQUEST_LIMIT", "10485761"}},
       "error: QUILLMARK_REQUEST_LIMIT must be at most 10485760 bytes, the most the service "
       "takes in one request, not 10485761"},
      {"far past it", {{"QUILLMARK_REQUEST_LIMIT", "200000000"}},
       "error: QUILLMARK_REQUEST_LIMIT must be at most 10485760 bytes, the most the service "
       "takes in one request, not 200000000"},
      {"past any number", {{"QUILLMARK_REQUEST_LIMIT", "99999999999999999999999"}},
       "error: QUILLMARK_REQUEST_LIMIT must be at most 10485760 bytes, the most the service "
       "takes in one request, not 99999999999999999999999"},
  });
}

// The expected parts follow the order of Show, not the sorted order of the map. Unlike switches,
// render names are matched with their letter case, so "formula" is refused.
TEST(Settings, CsvSettingsAreReadWithTheRest) {
  Check({
      {"all five",
       {{"QUILLMARK_CSV_DELIMITER", ";"},
        {"QUILLMARK_UPLOAD_APPEND", "yes"},
        {"QUILLMARK_PAD_ROWS", "true"},
        {"QUILLMARK_VALUE_RENDER", "FORMULA"},
        {"QUILLMARK_DATETIME_RENDER", "SERIAL_NUMBER"}},
       "delimiter=; append pad value=FORMULA datetime=SERIAL_NUMBER"},
      {"a bad one", {{"QUILLMARK_VALUE_RENDER", "formula"}},
       "error: QUILLMARK_VALUE_RENDER must be FORMATTED_VALUE, UNFORMATTED_VALUE or FORMULA, not "
       "\"formula\""},
  });
}

// The test's request limit wins even when it is the smaller one, 20 against 1000, so the choice is
// by variable and not by size. It also takes 200000000, which the user's variable refuses.
TEST(Settings, TestSettings) {
  Check({
      {"request limit past the service's", {{"QUILLMARK_TEST_REQUEST_LIMIT", "200000000"}},
       "budget=200000000"},
      {"it wins over the user's", {{"QUILLMARK_TEST_REQUEST_LIMIT", "20"},
                                   {"QUILLMARK_REQUEST_LIMIT", "1000"}},
       "budget=20"},
      {"request limit refused", {{"QUILLMARK_TEST_REQUEST_LIMIT", "x"}},
       "error: QUILLMARK_TEST_REQUEST_LIMIT must be a whole number of bytes above 0, not \"x\""},
      {"retry scale", {{"QUILLMARK_TEST_RETRY_SCALE", "0.25"}}, "scale_percent=25"},
      {"retry scale 0", {{"QUILLMARK_TEST_RETRY_SCALE", "0"}}, "scale_percent=0"},
      {"retry scale above 1", {{"QUILLMARK_TEST_RETRY_SCALE", "2"}},
       "error: QUILLMARK_TEST_RETRY_SCALE must be a number from 0 to 1, not \"2\""},
      {"retry scale not a number", {{"QUILLMARK_TEST_RETRY_SCALE", "-0.5"}},
       "error: QUILLMARK_TEST_RETRY_SCALE must be a number from 0 to 1, not \"-0.5\""},
      {"loopback wait", {{"QUILLMARK_TEST_LOOPBACK_WAIT_MS", "1500"}}, "loopback_wait_ms=1500"},
      {"loopback wait refused", {{"QUILLMARK_TEST_LOOPBACK_WAIT_MS", "1.5s"}},
       "error: QUILLMARK_TEST_LOOPBACK_WAIT_MS must be a whole number of milliseconds, not "
       "\"1.5s\""},
      {"stall", {{"QUILLMARK_TEST_STALL_SECONDS", "2"}}, "stall=2"},
      {"stall refused", {{"QUILLMARK_TEST_STALL_SECONDS", "0"}},
       "error: QUILLMARK_TEST_STALL_SECONDS must be a whole number of seconds above 0, not "
       "\"0\""},
      {"answer cap", {{"QUILLMARK_TEST_MAX_ANSWER_BYTES", "1048576"}}, "max_answer=1048576"},
      {"extra authority", {{"QUILLMARK_TEST_EXTRA_CA", "/tmp/ca.pem"}}, "extra_ca=/tmp/ca.pem"},
      {"time scale", {{"QUILLMARK_TEST_TIME_SCALE", "60"}}, "time_scale=60"},
      {"time scale refused", {{"QUILLMARK_TEST_TIME_SCALE", "0.5"}},
       "error: QUILLMARK_TEST_TIME_SCALE must be a whole number above 0, not \"0.5\""},
  });
}

// An unknown name gives a warning and not an error, and its value is never judged: "many" passes
// under QUILLMARK_RETRY. Several warnings come in the map's name order. The closest name can be
// many letters off: QUILLMARK_APPEND lacks the seven characters of "UPLOAD_" and still gets its
// suggestion.
TEST(Settings, MisspeltNamesAreNamedWithTheClosest) {
  const std::string kIgnored = " is not a setting of quillmark and is ignored; did you mean ";
  Check({
      {"a letter left out", {{"QUILLMARK_UPLOD_APPEND", "1"}},
       "defaults [warning: QUILLMARK_UPLOD_APPEND" + kIgnored + "QUILLMARK_UPLOAD_APPEND?]"},
      {"the setting is not applied", {{"QUILLMARK_UPLOD_APPEND", "1"}, {"QUILLMARK_PAD_ROWS", "1"}},
       "pad [warning: QUILLMARK_UPLOD_APPEND" + kIgnored + "QUILLMARK_UPLOAD_APPEND?]"},
      {"said also when another setting is refused",
       {{"QUILLMARK_UPLOD_APPEND", "1"}, {"QUILLMARK_PAD_ROWS", "on"}},
       std::string("error: QUILLMARK_PAD_ROWS") + kSwitchTakes + "\"on\" [warning: "
       "QUILLMARK_UPLOD_APPEND" + kIgnored + "QUILLMARK_UPLOAD_APPEND?]"},
      {"its bad value is not refused", {{"QUILLMARK_RETRY", "many"}},
       "defaults [warning: QUILLMARK_RETRY" + kIgnored + "QUILLMARK_RETRIES?]"},
      {"a plural", {{"QUILLMARK_CREDENTIAL", "e30="}},
       "defaults [warning: QUILLMARK_CREDENTIAL" + kIgnored + "QUILLMARK_CREDENTIALS?]"},
      {"letter case", {{"QUILLMARK_Offline_Access", "1"}},
       "defaults [warning: QUILLMARK_Offline_Access" + kIgnored + "QUILLMARK_OFFLINE_ACCESS?]"},
      {"a test setting", {{"QUILLMARK_TEST_STALL_SECOND", "1"}},
       "defaults [warning: QUILLMARK_TEST_STALL_SECOND" + kIgnored +
           "QUILLMARK_TEST_STALL_SECONDS?]"},
      {"users are not pointed at test settings", {{"QUILLMARK_REQUEST_LIMITS", "1000"}},
       "defaults [warning: QUILLMARK_REQUEST_LIMITS" + kIgnored + "QUILLMARK_REQUEST_LIMIT?]"},
      {"two, each once", {{"QUILLMARK_DELIMITER", ";"}, {"QUILLMARK_TOKEN", "x"}},
       "defaults [warning: QUILLMARK_DELIMITER" + kIgnored + "QUILLMARK_CSV_DELIMITER?]"
       " [warning: QUILLMARK_TOKEN" + kIgnored + "QUILLMARK_TOKEN_FILE?]"},
      {"a setting's last words", {{"QUILLMARK_APPEND", "1"}},
       "defaults [warning: QUILLMARK_APPEND" + kIgnored + "QUILLMARK_UPLOAD_APPEND?]"},
      {"a setting's words and more", {{"QUILLMARK_SHEETS_ENDPOINT_URL", "x"}},
       "defaults [warning: QUILLMARK_SHEETS_ENDPOINT_URL" + kIgnored +
           "QUILLMARK_SHEETS_ENDPOINT?]"},
      {"the test scripts' own are left alone",
       {{"QUILLMARK_TEST_WRAPPER", "valgrind"}, {"QUILLMARK_E2E_FRONT", "h2"}},
       "defaults"},
  });
}

// The name ends at the first equals sign, so the value "a=b" stays whole. The prefix must stand at
// the very start, and an entry without an equals sign is dropped. QUILLMARK_X is kept although it
// names no setting, since the warnings depend on seeing such names.
TEST(Settings, QuillmarkVariables) {
  // Only a pointer is handed over, with no length, so the closing null is what ends the walk.
  const char* environment[] = {"PATH=/bin", "QUILLMARK_RETRIES=3", "QUILLMARK_X=a=b",
                               "XQUILLMARK_Y=1", "QUILLMARK_NOVALUE", nullptr};
  SettingVariables want = {{"QUILLMARK_RETRIES", "3"}, {"QUILLMARK_X", "a=b"}};
  EXPECT_EQ(QuillmarkVariables(environment), want);
}

}  // namespace
}  // namespace quillmark::app
