// The run's settings: every QUILLMARK_* variable of the environment, read once, each by the
// rule of its kind (whole numbers, switches, file paths, addresses, enumerations), and handed
// over as a value. A variable that names no setting is reported with the closest name.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_transfer.h"
#include "app/sign_in.h"
#include "google/retry.h"
#include "google/sheets.h"
#include "google/token_cache.h"
#include "google/write_plan.h"
#include "platform/error.h"
#include "platform/http.h"

namespace quillmark::app {

// The QUILLMARK_* variables of an environment, by name.
using SettingVariables = std::map<std::string, std::string, std::less<>>;

// Settings that only the tests set: shorter waits, smaller limits, one more trusted authority.
struct TestSettings {
  // QUILLMARK_TEST_REQUEST_LIMIT: a request budget past the service's limit (benchmarks of one
  // large request); 0 when unset.
  size_t request_limit = 0;
  // QUILLMARK_TEST_RETRY_SCALE: every wait of the retries and of the write pacing multiplied by
  // this, from 0 to 1.
  double wait_scale = 1.0;
  // QUILLMARK_TEST_LOOPBACK_WAIT_MS: how long the loopback listener waits for the browser.
  std::optional<std::chrono::milliseconds> loopback_wait;
  // QUILLMARK_TEST_STALL_SECONDS, QUILLMARK_TEST_MAX_ANSWER_BYTES, QUILLMARK_TEST_EXTRA_CA,
  // QUILLMARK_TEST_TIME_SCALE.
  HttpTestSettings http;
};

struct Settings {
  SignInSettings sign_in;
  // QUILLMARK_SHEETS_ENDPOINT: the Sheets API service root address.
  std::string sheets_root = std::string(google::kDefaultSheetsRoot);
  // QUILLMARK_RETRIES: how often a failed request is sent again.
  int retries = google::kDefaultRetries;
  // QUILLMARK_REQUEST_LIMIT (or the test's limit): most bytes of one append request's body.
  size_t request_budget = google::kDefaultRequestBudget;
  // QUILLMARK_CSV_DELIMITER, QUILLMARK_UPLOAD_APPEND, QUILLMARK_PAD_ROWS,
  // QUILLMARK_VALUE_RENDER, QUILLMARK_DATETIME_RENDER.
  CsvOptions csv;
  TestSettings test;
};

// The QUILLMARK_* variables of `environment` (an array of "NAME=value" texts ending in null).
SettingVariables QuillmarkVariables(const char* const* environment);

// Reads the settings from `variables`. An unset or empty variable keeps its default. Fails on
// the first variable whose value its kind does not take, with one line naming the variable and
// what it takes, so that nothing is sent with a setting misread.
Result<Settings> ReadSettings(const SettingVariables& variables);

// One warning per variable of `variables` that names no setting, without the "warning: "
// prefix, naming the closest setting. Such a variable changes nothing.
std::vector<std::string> UnknownSettingWarnings(const SettingVariables& variables);

// The switch rule: "1", "true", "yes" turn it on and "0", "false", "no" off, in any letter
// case; empty leaves it off; anything else is refused, naming `name`.
Result<bool> SwitchSetting(std::string_view name, std::string_view value);

// The refusal of a setting's value: "NAME must be TAKES, not "VALUE"", control bytes of the
// value written as escapes so that it stays one line.
Error SettingRefusal(std::string_view name, std::string_view takes, std::string_view value);

// The setting whose name is closest to `name` (fewest letters to change); test settings only
// for a name that starts as they do.
std::string_view ClosestSettingName(std::string_view name);

}  // namespace quillmark::app
