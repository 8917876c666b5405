#include "app/browser.h"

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
  const std::string url = "https://accounts.example/auth?client_id=a+b&state=s";
#ifdef __APPLE__
  const std::vector<std::string> want_argv = {"open", "-a", "Google Chrome", url};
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
  const Case kCases[] = {
      {{}, "Command finished with error: <nil> \n"},
      {Fail("exit status 3"), failed + "exit status 3" + cure},
      {Fail("not found on the PATH"), failed + "not found on the PATH" + cure},
  };
  for (const auto& c : kCases) {
    ScriptedRunner runner(c.outcome);
    std::string out = CapturedStdout([&] { OpenBrowser(url, runner); });
    EXPECT_EQ(WithoutLogPrefix(out), c.want);
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_EQ(runner.runs[0], want_argv);
  }
}


}  // namespace
}  // namespace quillmark::app
