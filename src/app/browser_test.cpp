/*
 * Checks how the browser command is started and how its end is logged, mostly with scripted
 * runners so that no browser opens. OpenBrowser is tested through a runner that answers at once
 * and records its arguments. StartBrowser is tested through a process that reports its end only
 * after a set number of questions, which shows that polling logs a single line. The last test uses
 * the real runner with a short shell command, to show that starting does not wait.
 */
#include "app/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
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

using testing::CapturedStdout;
using testing::WithoutLogPrefix;

// Answers Run with a fixed outcome and keeps the arguments. It leaves Start as inherited, which
// the test of a runner that can only wait depends on.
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
  // The address is one argument of its own, so its "&" needs no quoting. The expected log text
  // quotes "Google Chrome" because that argument holds a blank, and leaves the address out.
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
    // A new runner for each case keeps the count of runs at one.
    ScriptedRunner runner(c.outcome);
    std::string out = CapturedStdout([&] { OpenBrowser(url, runner); });
    EXPECT_EQ(WithoutLogPrefix(out), c.want);
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_EQ(runner.runs[0], want_argv);
  }
}

// An opener that runs on: its outcome is known only from the `ends_after`-th question on.
class SlowProcess : public StartedProcess {
 public:
  SlowProcess(Status outcome, int ends_after) : outcome_(std::move(outcome)), left_(ends_after) {}
  std::optional<Status> Ended() override {
    // The count goes down before it is tested: with 3, the first two questions leave 2 and 1 and
    // get no answer, the third leaves 0 and gets the outcome. Later questions get the same outcome
    // again.
    if (--left_ > 0) return std::nullopt;
    return outcome_;
  }

 private:
  Status outcome_;
  int left_;
};

class SlowRunner : public ProcessRunner {
 public:
  SlowRunner(Status outcome, int ends_after) : outcome_(std::move(outcome)), ends_after_(ends_after) {}
  // StartBrowser must go through Start. Were it to wait in Run, this failure would turn up in the
  // log line and the cases expecting "<nil>" would fail.
  Status Run(const std::vector<std::string>&) override { return Fail("not to be waited for"); }
  std::unique_ptr<StartedProcess> Start(const std::vector<std::string>&) override {
    return std::make_unique<SlowProcess>(outcome_, ends_after_);
  }

 private:
  Status outcome_;
  int ends_after_;
};

TEST(StartBrowser, LogsOnceWhenTheCommandHasEnded) {
  struct Case {
    std::string name;
    Status outcome;
    int ends_after;
    std::string want_tail;
  };
  // The failing case names just the status, because the command's name before it differs between
  // systems.
  const Case cases[] = {
      {"ends at once", {}, 1, "Command finished with error: <nil> \n"},
      {"ends on the third look", {}, 3, "Command finished with error: <nil> \n"},
      {"fails later", Fail("exit status 4"), 2, "exit status 4"},
  };
  for (const auto& c : cases) {
    SlowRunner runner(c.outcome, c.ends_after);
    std::string out = CapturedStdout([&] {
      BrowserOpening opening = StartBrowser("https://accounts.example/auth", runner);
      // Asks one time fewer than the process needs, so each of these looks must find it running;
      // for ends_after 1 the loop is skipped.
      for (int look = 1; look < c.ends_after; ++look) {
        EXPECT_FALSE(opening.Ended()) << c.name << ": still running at look " << look;
      }
      EXPECT_TRUE(opening.Ended()) << c.name;
      // The second true comes from the remembered state, without asking the process or logging
      // again. The count of line ends below depends on that.
      EXPECT_TRUE(opening.Ended()) << c.name << ": stays ended";
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": one line\n" << out;
    EXPECT_THAT(out, HasSubstr(c.want_tail)) << c.name;
  }
}

TEST(StartBrowser, ARunnerThatCanOnlyWaitEndsAtOnce) {
  // Start falls back on Run here: the command has been run once and its outcome is ready at the
  // first question.
  ScriptedRunner runner(Status{});
  std::string out = CapturedStdout([&] {
    BrowserOpening opening = StartBrowser("https://accounts.example/auth", runner);
    EXPECT_TRUE(opening.Ended());
  });
  EXPECT_EQ(WithoutLogPrefix(out), "Command finished with error: <nil> \n");
  EXPECT_EQ(runner.runs.size(), 1u);
}

// The real runner: a program that stays in the foreground does not hold up the caller.
TEST(StartBrowser, TheRealRunnerReturnsBeforeTheProgramEnds) {
  auto runner = NewProcessRunner();
  auto process = runner->Start({"sh", "-c", "sleep 1; exit 5"});
  // Holds as long as Start returns well within the second that the shell sleeps.
  EXPECT_FALSE(process->Ended().has_value()) << "still running";
  std::optional<Status> outcome;
  // Polls for up to about 6 seconds (300 times 20 ms) and stops at the first outcome, which the
  // condition itself stores.
  for (int i = 0; i < 300 && !(outcome = process->Ended()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(outcome.has_value());
  // The outer optional tells that the program ended, the inner Status whether it succeeded; both
  // must be looked at.
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message, "exit status 5");
  // A program that cannot be found still yields a process, whose first question reports the
  // failure.
  auto missing = runner->Start({"quillmark-no-such-program"});
  auto ended = missing->Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().message, "not found on the PATH");
}

}  // namespace
}  // namespace quillmark::app
