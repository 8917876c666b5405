/*
 * Checks how setting values become CsvOptions by rendering each result as one line of text and
 * comparing it whole, error messages included. Check runs a table of cases for one setting,
 * serving the lookup from a map that holds only that setting, and Show makes the line. Because
 * Show covers every option the settings fill, each successful case also proves that the other
 * settings kept their defaults.
 */
#include "app/csv_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace quillmark::app {
namespace {

// `name` only labels a failure; `value` is handed over as the setting's raw text.
struct Case {
  std::string_view name;
  std::string value;
  std::string want;  // the options shown by Show, or "error: <text>"
};

// Options at their defaults, apart from the delimiter, add nothing, so "delimiter=," alone means
// all defaults. In "delimiter=, append" the comma is the delimiter itself, not punctuation.
std::string Show(const Result<CsvOptions>& options) {
  if (!options) return "error: " + options.error().message;
  std::string shown = "delimiter=";
  // A tab is shown as a backslash and a t, so the expected text stays readable and both ways of
  // setting a tab give the same line.
  shown += options->delimiter == '\t' ? std::string("\\t") : std::string(1, options->delimiter);
  shown += options->append ? " append" : "";
  shown += options->read.pad_rows ? " pad" : "";
  if (!options->read.value_render.empty()) shown += " value=" + options->read.value_render;
  if (!options->read.date_time_render.empty()) {
    shown += " datetime=" + options->read.date_time_render;
  }
  return shown;
}

// Runs each case with only the named setting set.
void Check(const char* setting, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    std::map<std::string, std::string> environment = {{setting, c.value}};
    // Names other than the tested one get an empty string, which is how the lookup reports an
    // unset setting. Capturing by reference is enough, as the lookup is used only during this
    // call, while `environment` is alive.
    auto options = CsvOptionsFromSettings([&](const char* name) {
      auto found = environment.find(name);
      return found == environment.end() ? std::string() : found->second;
    });
    EXPECT_EQ(Show(options), c.want) << setting << ": " << c.name;
  }
}

TEST(CsvSettings, NoneSetKeepsTheDefaults) {
  EXPECT_EQ(Show(CsvOptionsFromSettings([](const char*) { return std::string(); })),
            "delimiter=,");
}

// The section sign takes two bytes in UTF-8, so it is refused for its length before the ASCII test
// is reached. A line feed and a typed backslash followed by n are different values, yet their
// refusals read the same, because the message shows the line feed as an escape.
TEST(CsvSettings, Delimiter) {
  Check("QUILLMARK_CSV_DELIMITER",
        {
            {"empty is the comma", "", "delimiter=,"},
            {"semicolon", ";", "delimiter=;"},
            {"pipe", "|", "delimiter=|"},
            {"tab as itself", "\t", "delimiter=\\t"},
            {"tab written as \\t", "\\t", "delimiter=\\t"},
            {"comma", ",", "delimiter=,"},
            {"double quote", "\"",
             "error: QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double "
             "quote, CR or LF (a tab as \\t), not \"\"\""},
            {"line feed", "\n",
             "error: QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double "
             "quote, CR or LF (a tab as \\t), not \"\\n\""},
            {"carriage return", "\r",
             "error: QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double "
             "quote, CR or LF (a tab as \\t), not \"\\r\""},
            {"two characters", ";;",
             "error: QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double "
             "quote, CR or LF (a tab as \\t), not \";;\""},
            {"a character beyond ASCII", "§",
             "error: QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double "
             "quote, CR or LF (a tab as \\t), not \"§\""},
            {"other escapes are not read", "\\n",
             "error: QUILLMARK_CSV_DELIMITER must be one ASCII character other than a double "
             "quote, CR or LF (a tab as \\t), not \"\\n\""},
        });
}

// The words match in any letter case, but the value is not trimmed: " 1" is refused although "1"
// is taken.
TEST(CsvSettings, UploadAppend) {
  Check("QUILLMARK_UPLOAD_APPEND",
        {
            {"on", "1", "delimiter=, append"},
            {"off", "0", "delimiter=,"},
            {"empty is off", "", "delimiter=,"},
            {"yes", "yes", "delimiter=, append"},
            {"any letter case", "TRUE", "delimiter=, append"},
            {"No", "No", "delimiter=,"},
            {"other words are refused", "on",
             "error: QUILLMARK_UPLOAD_APPEND must be 1, 0, true, false, yes or no, not \"on\""},
            {"blanks are refused", " 1",
             "error: QUILLMARK_UPLOAD_APPEND must be 1, 0, true, false, yes or no, not \" 1\""},
        });
}

// The value in the last case is two bytes, the digit 1 and a control byte, so it does not count as
// "1". The message spells the second byte out as \x01.
TEST(CsvSettings, PadRows) {
  Check("QUILLMARK_PAD_ROWS",
        {
            {"on", "1", "delimiter=, pad"},
            {"off", "0", "delimiter=,"},
            {"true", "true", "delimiter=, pad"},
            {"a number other than 1 is refused", "2",
             "error: QUILLMARK_PAD_ROWS must be 1, 0, true, false, yes or no, not \"2\""},
            {"control bytes are shown as escapes", "1\x01",
             "error: QUILLMARK_PAD_ROWS must be 1, 0, true, false, yes or no, not \"1\\x01\""},
        });
}

// Unlike the switches, these names must match in letter case too, so "formula" is refused where
// "FORMULA" is taken. The expected messages also pin the comma and "or" that OneOf puts between
// three names.
TEST(CsvSettings, ValueRender) {
  constexpr std::string_view kTakes =
      "must be FORMATTED_VALUE, UNFORMATTED_VALUE or FORMULA, not ";
  Check("QUILLMARK_VALUE_RENDER",
        {
            {"formatted", "FORMATTED_VALUE", "delimiter=, value=FORMATTED_VALUE"},
            {"unformatted", "UNFORMATTED_VALUE", "delimiter=, value=UNFORMATTED_VALUE"},
            {"formula", "FORMULA", "delimiter=, value=FORMULA"},
            {"letter case counts", "formula",
             "error: QUILLMARK_VALUE_RENDER " + std::string(kTakes) + "\"formula\""},
            {"unknown", "RAW", "error: QUILLMARK_VALUE_RENDER " + std::string(kTakes) + "\"RAW\""},
        });
}

// With only two names the refusal joins them by "or" without a comma. "SERIAL" begins an accepted
// name but is still refused, since the whole value must match.
TEST(CsvSettings, DateTimeRender) {
  Check("QUILLMARK_DATETIME_RENDER",
        {
            {"serial", "SERIAL_NUMBER", "delimiter=, datetime=SERIAL_NUMBER"},
            {"string", "FORMATTED_STRING", "delimiter=, datetime=FORMATTED_STRING"},
            {"unknown", "SERIAL",
             "error: QUILLMARK_DATETIME_RENDER must be SERIAL_NUMBER or FORMATTED_STRING, not "
             "\"SERIAL\""},
        });
}

}  // namespace
}  // namespace quillmark::app
