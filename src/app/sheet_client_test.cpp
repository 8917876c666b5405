/*
 * Pins two pure functions behind the sheet client's writes, with no service or network involved.
 * The first test feeds setting strings to the parser of the request budget and checks the number
 * or the refusal. The second runs a table of stopped uploads through WrittenCountLine and compares
 * whole sentences, so a change of wording there must be made here too.
 */
#include "app/sheet_client.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmark::app {
namespace {

TEST(SplitWrites, RequestBudgetFromSetting) {
  EXPECT_EQ(RequestBudgetFromSetting("").value(), google::kDefaultRequestBudget);
  EXPECT_EQ(RequestBudgetFromSetting("1000").value(), 1000u);
  // The limit itself is accepted; 10485761 below is the first value refused.
  EXPECT_EQ(RequestBudgetFromSetting("10485760").value(), 10485760u);
  // The whole string has to be a number: 10MB is not read as 10.
  for (std::string_view bad : {"0", "-5", "10MB", " 10", "1e6"}) {
    EXPECT_FALSE(RequestBudgetFromSetting(bad)) << bad;
  }
  // More than the service takes in one request is refused, naming its limit.
  for (std::string_view big : {"10485761", "20000000", "200000000"}) {
    auto got = RequestBudgetFromSetting(big);
    // Stops the test here, since error() may be read only from a failed result.
    ASSERT_FALSE(got) << big;
    EXPECT_EQ(got.error().message,
              "QUILLMARK_REQUEST_LIMIT must be at most 10485760 bytes, the most the service "
              "takes in one request, not " + std::string(big));
  }
}

// What an upload that stopped says of its records: verified counts, both counts when the last
// part's fate is open, and "missing" only for records that surely did not land.
TEST(SplitWrites, WrittenCountLine) {
  struct Case {
    std::string name;
    size_t written, total;
    // The second value counts the last part's records in doubt, the third says whether they may
    // still land: 120 written with 100 in doubt gives "120 or 220" of 300, leaving 80 surely
    // missing.
    google::PartFailure failure;
    // Changes the text only when surely nothing was written.
    bool range_cleared;
    std::string want;
  };
  // The message "x" appears in no expected line; the kind alone chooses between "failure" and
  // "interruption".
  const Error kFailed{"x", ErrorKind::kRefused};
  const Error kInterrupted{"interrupted", ErrorKind::kInterrupted};
  const Case cases[] = {
      {"some written, surely", 120, 300, {kFailed}, true,
       "120 of 300 records were written before the failure; the rest are missing"},
      {"none written after the clear", 0, 3, {kFailed}, true,
       "0 of 3 records were written: the range was cleared and nothing was written; the "
       "spreadsheet's version history (File \u203a Version history) holds the earlier values"},
      {"none written, nothing cleared", 0, 3, {kFailed}, false,
       "0 of 3 records were written before the failure; the sheet is as it was"},
      {"the last part may still land", 120, 300, {kInterrupted, 100, true}, true,
       "120 or 220 of 300 records were written before the interruption (the last 100 may still "
       "land); the rest are missing"},
      {"the last part's fate could not be checked", 0, 2, {kFailed, 2, false}, true,
       "0 or 2 of 2 records were written before the failure (whether the last 2 landed could "
       "not be checked)"},
      {"all written, then interrupted", 2, 2, {kInterrupted}, true,
       "2 of 2 records were written before the interruption"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrittenCountLine(c.written, c.total, c.failure, c.range_cleared), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace quillmark::app
