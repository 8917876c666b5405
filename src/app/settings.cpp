/*
 * Turns the environment variables that begin with QUILLMARK_ into a Settings value, or into the
 * error for the first one refused. QuillmarkVariables copies them into a map, and ReadSettings
 * looks names up there and passes the values to small parsers, which share the wording of
 * SettingRefusal. The order in ReadSettings matters in places, where a later setting replaces or
 * copies an earlier one. UnknownSettingWarnings walks the same map separately and suggests the
 * closest known name for the rest.
 */
#include "app/settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "app/csv_settings.h"
#include "platform/text.h"

namespace quillmark::app {
namespace {

constexpr std::string_view kPrefix = "QUILLMARK_";
// Begins with kPrefix as well, so the tests' variables pass the same filter into the map.
constexpr std::string_view kTestPrefix = "QUILLMARK_TEST_";

// Every setting the tool reads, the tests' own after the users'.
constexpr std::array<std::string_view, 21> kSettingNames = {
    "QUILLMARK_CREDENTIALS",
    "QUILLMARK_CREDENTIALS_FILE",
    "QUILLMARK_SERVICE_ACCOUNT",
    "QUILLMARK_TOKEN_FILE",
    "QUILLMARK_OFFLINE_ACCESS",
    "QUILLMARK_LOOPBACK_REDIRECT",
    "QUILLMARK_SHEETS_ENDPOINT",
    "QUILLMARK_RETRIES",
    "QUILLMARK_REQUEST_LIMIT",
    "QUILLMARK_CSV_DELIMITER",
    "QUILLMARK_UPLOAD_APPEND",
    "QUILLMARK_PAD_ROWS",
    "QUILLMARK_VALUE_RENDER",
    "QUILLMARK_DATETIME_RENDER",
    "QUILLMARK_TEST_REQUEST_LIMIT",
    "QUILLMARK_TEST_RETRY_SCALE",
    "QUILLMARK_TEST_LOOPBACK_WAIT_MS",
    "QUILLMARK_TEST_STALL_SECONDS",
    "QUILLMARK_TEST_MAX_ANSWER_BYTES",
    "QUILLMARK_TEST_EXTRA_CA",
    "QUILLMARK_TEST_TIME_SCALE",
};

// Variables of the project's own test and packaging scripts, which the tool leaves alone
// without a word.
constexpr std::array<std::string_view, 4> kScriptVariables = {
    "QUILLMARK_TEST_WRAPPER", "QUILLMARK_E2E_FRONT", "QUILLMARK_SKIP_DEB_INSTALL",
    "QUILLMARK_BENCH_DIR"};

constexpr std::string_view kNotASetting =
    " is not a setting of quillmark and is ignored; did you mean ";
constexpr std::string_view kBothCredentials =
    "QUILLMARK_CREDENTIALS and QUILLMARK_CREDENTIALS_FILE are both set: keep the one that "
    "gives the OAuth client (the file's path is the simpler) and unset the other";

// What a whole-number setting takes: its bounds, and how its refusals describe it.
struct WholeNumberKind {
  uint64_t min = 0;
  // The default bound is that of a signed 64-bit number because several of these values are cast
  // to int64_t.
  uint64_t max = std::numeric_limits<int64_t>::max();
  std::string_view takes;     // "a whole number of bytes above 0"
  std::string_view over_max;  // after "at most MAX ", why the bound is there
};

// ReadSettings casts this value to int, which the bound of 1000 keeps in range.
constexpr WholeNumberKind kRetriesKind{
    0, 1000, "a whole number of retries (0 sends every request once)", "retries"};
constexpr WholeNumberKind kRequestLimitKind{
    1, google::kServiceRequestLimit, "a whole number of bytes above 0",
    "bytes, the most the service takes in one request"};
constexpr WholeNumberKind kBytesKind{1, std::numeric_limits<int64_t>::max(),
                                     "a whole number of bytes above 0", "bytes"};
constexpr WholeNumberKind kSecondsKind{1, 86'400, "a whole number of seconds above 0",
                                       "seconds"};
constexpr WholeNumberKind kFactorKind{1, 1'000'000, "a whole number above 0", ""};
// Zero is allowed here, unlike for the seconds; the upper bound is one day in both.
constexpr WholeNumberKind kMillisecondsKind{0, 86'400'000, "a whole number of milliseconds",
                                            "milliseconds"};

// Decimal digits only, within the kind's bounds; empty gives nullopt (the default).
Result<std::optional<uint64_t>> WholeNumber(std::string_view name, std::string_view value,
                                            const WholeNumberKind& kind) {
  if (value.empty()) return std::optional<uint64_t>();
  uint64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // On overflow from_chars leaves the number at 0, which could be refused as too small. The
  // largest value sends it to the check of the upper bound instead, so that 99999999999999999999
  // retries are told "must be at most 1000 retries".
  if (error == std::errc::result_out_of_range) number = std::numeric_limits<uint64_t>::max();
  // from_chars takes no sign or leading blank for an unsigned number, so "-1" and " 5" fail
  // outright. "10x" is read as 10 and is caught by `end` stopping before the "x".
  if ((error != std::errc() && error != std::errc::result_out_of_range) ||
      end != value.data() + value.size() || number < kind.min) {
    return std::unexpected(SettingRefusal(name, kind.takes, value));
  }
  // The value holds nothing but digits by now, so it is shown without quotes or escapes.
  if (number > kind.max) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat(name, " must be at most ", kind.max, " ", kind.over_max, ", not ", value));
  }
  return std::optional<uint64_t>(number);
}

// A fraction from 0 to 1 in decimal digits ("0", "0.01", "1"); empty gives `fallback`.
Result<double> Fraction(std::string_view name, std::string_view value, double fallback) {
  if (value.empty()) return fallback;
  // strtod alone would also take blanks, signs, exponents, hexadecimal, "inf" and "nan", so the
  // characters are checked first.
  bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string text(value);
  char* end = nullptr;
  double number = digits ? std::strtod(text.c_str(), &end) : -1;
  // "0.5.1" passes the check of characters, but strtod stops at the second point; for "." it reads
  // nothing and leaves `end` at the start. Both are refused because `end` is not at the end of the
  // text.
  if (!digits || end != text.c_str() + text.size() || number < 0 || number > 1) {
    return std::unexpected(SettingRefusal(name, "a number from 0 to 1", value));
  }
  return number;
}

// Folds the ASCII letters only, whatever the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Letters to insert, delete or change to turn `a` into `b`.
size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the usual edit-distance table is enough: before round i, row[j] is the distance
  // from the first i - 1 letters of `a` to the first j of `b`. "RETRY" to "RETRIES" gives 3: the Y
  // changed and two letters inserted.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, as the next column needs the old value as its diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool IsKnown(std::string_view name) {
  return std::find(kSettingNames.begin(), kSettingNames.end(), name) != kSettingNames.end() ||
         std::find(kScriptVariables.begin(), kScriptVariables.end(), name) !=
             kScriptVariables.end();
}

// The value of a variable; empty when it is not set.
std::string_view ValueOf(const SettingVariables& variables, std::string_view name) {
  // An unset variable and one set to nothing read alike. The view points into the map's entry, so
  // it is good only while the map lives unchanged.
  auto found = variables.find(name);
  return found == variables.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace

SettingVariables QuillmarkVariables(const char* const* environment) {
  SettingVariables variables;
  // The array ends with a null pointer, as environ does; a null array gives an empty map.
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair = *entry;
    if (!pair.starts_with(kPrefix)) continue;
    // The split is at the first "=", so a value may hold more of them.
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    // The first of two variables of one name is the one getenv gives.
    variables.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  return variables;
}

Error SettingRefusal(std::string_view name, std::string_view takes, std::string_view value) {
  std::string shown = "\"";
  for (char c : value) {
    // Where char is signed, the bytes of multi-byte characters are negative and would pass for
    // control characters; as unsigned they are kept as they stand.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += "\\t";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      // An escape takes four characters and the terminating zero, so it fits.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      shown += escape;
    } else {
      shown.push_back(c);
    }
  }
  shown += "\"";
  return Error{StrCat(name, " must be ", takes, ", not ", shown), ErrorKind::kInvalidArgument};
}

Result<bool> SwitchSetting(std::string_view name, std::string_view value) {
  // A switch that is unset or empty is off.
  if (value.empty()) return false;
  for (std::string_view on : {"1", "true", "yes"}) {
    if (EqualsIgnoringCase(value, on)) return true;
  }
  for (std::string_view off : {"0", "false", "no"}) {
    if (EqualsIgnoringCase(value, off)) return false;
  }
  return std::unexpected(SettingRefusal(name, "1, 0, true, false, yes or no", value));
}

std::string_view ClosestSettingName(std::string_view name) {
  // A test setting is suggested only for a name that begins as one, so users are not pointed to
  // them.
  const bool test = name.starts_with(kTestPrefix);
  std::string_view words = name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name;
  std::string_view closest;
  // A name that holds the other's words whole ("APPEND" in "UPLOAD_APPEND") is closer than any
  // that only shares letters with it.
  std::pair<bool, size_t> best = {true, std::numeric_limits<size_t>::max()};
  for (std::string_view known : kSettingNames) {
    if (known.starts_with(kTestPrefix) && !test) continue;
    std::string_view known_words = known.substr(kPrefix.size());
    // Without the first condition a bare "QUILLMARK_" would count as held by every name, since an
    // empty text is found in any other.
    const bool contained = !words.empty() && (known_words.find(words) != std::string_view::npos ||
                                              words.find(known_words) != std::string_view::npos);
    // Pairs compare by the first member and false sorts before true, so a name holding the words
    // wins over any distance. "QUILLMARK_APPEND" ranks QUILLMARK_UPLOAD_APPEND as {false, 7},
    // ahead of names that are {true, ...}.
    std::pair<bool, size_t> rank = {!contained, EditDistance(name, known)};
    // Of equally close names the one listed first in kSettingNames stays. The starting rank is the
    // worst there is, so a name is always found.
    if (rank < best) {
      best = rank;
      closest = known;
    }
  }
  return closest;
}

Result<Settings> ReadSettings(const SettingVariables& variables) {
  Settings settings;
  auto value = [&](std::string_view name) { return ValueOf(variables, name); };

  // File paths and addresses are taken as given; the sign-in and the requests say what is
  // wrong with them, naming the setting.
  SignInSettings& sign_in = settings.sign_in;
  sign_in.credentials = value("QUILLMARK_CREDENTIALS");
  sign_in.credentials_file = value("QUILLMARK_CREDENTIALS_FILE");
  // Neither is preferred over the other, as a silent choice could sign in with the wrong client.
  // One of them set to an empty value counts as unset.
  if (!sign_in.credentials.empty() && !sign_in.credentials_file.empty()) {
    return Fail(ErrorKind::kInvalidArgument, std::string(kBothCredentials));
  }
  sign_in.service_account_key = value("QUILLMARK_SERVICE_ACCOUNT");
  if (std::string_view path = value("QUILLMARK_TOKEN_FILE"); !path.empty()) {
    sign_in.token_file = path;
  }
  // Pairs a switch's name with the field it fills, so that both go through the same parsing and
  // the same way out on an error.
  for (auto [name, field] :
       {std::pair{"QUILLMARK_OFFLINE_ACCESS", &sign_in.offline_access},
        std::pair{"QUILLMARK_LOOPBACK_REDIRECT", &sign_in.loopback_redirect}}) {
    auto on = SwitchSetting(name, value(name));
    if (!on) return std::unexpected(on.error());
    *field = *on;
  }
  if (std::string_view root = value("QUILLMARK_SHEETS_ENDPOINT"); !root.empty()) {
    settings.sheets_root = root;
  }
  // Has to come after the endpoint is read, so that the sign-in gets the same root as the
  // requests.
  sign_in.sheets_root = settings.sheets_root;

  auto retries = WholeNumber("QUILLMARK_RETRIES", value("QUILLMARK_RETRIES"), kRetriesKind);
  if (!retries) return std::unexpected(retries.error());
  // Two layers are undone here: `*retries` is the optional inside the Result, `**retries` the
  // number in it. An empty optional leaves the default from Settings.
  if (*retries) settings.retries = static_cast<int>(**retries);
  auto budget =
      WholeNumber("QUILLMARK_REQUEST_LIMIT", value("QUILLMARK_REQUEST_LIMIT"), kRequestLimitKind);
  if (!budget) return std::unexpected(budget.error());
  if (*budget) settings.request_budget = static_cast<size_t>(**budget);

  auto csv = CsvOptionsFromSettings(
      [&](const char* name) { return std::string(value(name)); });
  if (!csv) return std::unexpected(csv.error());
  settings.csv = std::move(*csv);

  TestSettings& test = settings.test;
  auto test_budget = WholeNumber("QUILLMARK_TEST_REQUEST_LIMIT",
                                 value("QUILLMARK_TEST_REQUEST_LIMIT"), kBytesKind);
  if (!test_budget) return std::unexpected(test_budget.error());
  // Comes after QUILLMARK_REQUEST_LIMIT so that it overrides it: with 5000 there and 300 here the
  // budget is 300. Its kind is not bound by the service's limit, so the tests may also set a
  // larger one.
  if (*test_budget) {
    test.request_limit = static_cast<size_t>(**test_budget);
    settings.request_budget = test.request_limit;
  }
  auto scale = Fraction("QUILLMARK_TEST_RETRY_SCALE", value("QUILLMARK_TEST_RETRY_SCALE"), 1.0);
  if (!scale) return std::unexpected(scale.error());
  test.wait_scale = *scale;
  auto wait = WholeNumber("QUILLMARK_TEST_LOOPBACK_WAIT_MS",
                          value("QUILLMARK_TEST_LOOPBACK_WAIT_MS"), kMillisecondsKind);
  if (!wait) return std::unexpected(wait.error());
  // Zero is a wait that was given, so the test is whether there is a number, not whether it is
  // above 0. The sign-in reads its own copy of it.
  if (*wait) {
    test.loopback_wait = std::chrono::milliseconds(static_cast<int64_t>(**wait));
    sign_in.loopback_wait = *test.loopback_wait;
  }
  auto stall = WholeNumber("QUILLMARK_TEST_STALL_SECONDS", value("QUILLMARK_TEST_STALL_SECONDS"),
                           kSecondsKind);
  if (!stall) return std::unexpected(stall.error());
  if (*stall) test.http.stall_seconds = static_cast<int64_t>(**stall);
  auto answer_bytes = WholeNumber("QUILLMARK_TEST_MAX_ANSWER_BYTES",
                                  value("QUILLMARK_TEST_MAX_ANSWER_BYTES"), kBytesKind);
  if (!answer_bytes) return std::unexpected(answer_bytes.error());
  if (*answer_bytes) test.http.max_answer_bytes = static_cast<int64_t>(**answer_bytes);
  test.http.extra_ca = value("QUILLMARK_TEST_EXTRA_CA");
  auto time_scale = WholeNumber("QUILLMARK_TEST_TIME_SCALE", value("QUILLMARK_TEST_TIME_SCALE"),
                                kFactorKind);
  if (!time_scale) return std::unexpected(time_scale.error());
  if (*time_scale) test.http.time_scale = static_cast<int64_t>(**time_scale);
  return settings;
}

std::vector<std::string> UnknownSettingWarnings(const SettingVariables& variables) {
  std::vector<std::string> warnings;
  for (const auto& [name, ignored] : variables) {
    // Names are compared exactly, so a known name in other letter case is warned about too.
    if (IsKnown(name)) continue;
    // For "QUILLMARK_RETRY" the suggestion is QUILLMARK_RETRIES: QUILLMARK_TEST_RETRY_SCALE holds
    // the word whole but is passed over, as the name given is not a test's.
    warnings.push_back(StrCat(name, kNotASetting, ClosestSettingName(name), "?"));
  }
  return warnings;
}

}  // namespace quillmark::app
