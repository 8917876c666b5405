#include "app/sheet_client.h"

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
#include "testing/testing.h"

namespace quillmark::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::CapturedStdout;
using testing::FixedClock;
using testing::ReadText;
using testing::StdoutOfExit;
using testing::TempFolder;
using testing::WithoutLogPrefix;
using testing::WorkingFolder;
using testing::WriteText;

TEST(SplitWrites, RangeOfLastRow) {
  struct Case {
    std::string_view updated, want;
  };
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
  EXPECT_EQ(RequestBudgetFromSetting("").value(), google::kDefaultRequestBudget);
  EXPECT_EQ(RequestBudgetFromSetting("1000").value(), 1000u);
  EXPECT_EQ(RequestBudgetFromSetting("10485760").value(), 10485760u);
  for (std::string_view bad : {"0", "-5", "10MB", " 10", "1e6"}) {
    EXPECT_FALSE(RequestBudgetFromSetting(bad)) << bad;
  }
  // More than the service takes in one request is refused, naming its limit.
  for (std::string_view big : {"10485761", "20000000", "200000000"}) {
    auto got = RequestBudgetFromSetting(big);
    ASSERT_FALSE(got) << big;
    EXPECT_EQ(got.error().message,
              "QUILLMARK_REQUEST_LIMIT must be at most 10485760 bytes, the most the service "
              "takes in one request, not " + std::string(big));
  }
}


}  // namespace
}  // namespace quillmark::app
