#include "platform/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillmark {
namespace {

using std::chrono::milliseconds;

// A progress line writing into `drawn` on a clock the test moves.
struct TestLine {
  explicit TestLine(bool terminal)
      : line(terminal, [this](std::string_view text) { drawn += text; },
             [this] { return now; }) {}
  std::chrono::steady_clock::time_point now{};
  std::string drawn;
  ProgressLine line;
};

TEST(ProgressLine, RedrawsAtMostTenTimesASecondAndErases) {
  TestLine t(true);
  t.line.Show("one");
  t.now += milliseconds(50);
  t.line.Show("skipped");
  t.now += milliseconds(50);
  t.line.Show("two");
  t.line.Erase();
  t.line.Erase();
  EXPECT_EQ(t.drawn, "\rone\x1b[K\rtwo\x1b[K\r\x1b[K");
}

TEST(ProgressLine, WritesNothingOffATerminal) {
  TestLine t(false);
  t.line.Show("one");
  t.line.Erase();
  EXPECT_EQ(t.drawn, "");
}

TEST(UploadProgress, ShownAtOnceForSeveralRequestsElseAfterTwoSeconds) {
  {
    TestLine t(true);
    UploadProgress progress(t.line, 300, 3'000'000, 3);
    progress.StartRequest(100, 1'000'000);
    t.now += milliseconds(500);
    progress.Sent(500'000);
    progress.Finish();
    EXPECT_EQ(t.drawn,
              "\rUploading: 0 of 300 records, 0.0 of 3.0 MB, - MB/s\x1b[K"
              "\rUploading: 50 of 300 records, 0.5 of 3.0 MB, 1.0 MB/s\x1b[K\r\x1b[K");
  }
  {
    TestLine t(true);
    UploadProgress progress(t.line, 100, 4'000'000, 1);
    progress.StartRequest(100, 4'000'000);
    t.now += milliseconds(1999);
    progress.Sent(1'000'000);
    EXPECT_EQ(t.drawn, "");
    t.now += milliseconds(1);
    progress.Sent(1'000'000);
    EXPECT_EQ(t.drawn, "\rUploading: 25 of 100 records, 1.0 of 4.0 MB, 0.5 MB/s\x1b[K");
  }
}

TEST(DownloadProgress, ShownAfterTwoSeconds) {
  TestLine t(true);
  DownloadProgress progress(t.line);
  t.now += milliseconds(1000);
  progress.Received(1'000'000);
  t.now += milliseconds(1500);
  progress.Received(5'000'000);
  progress.Finish();
  EXPECT_EQ(t.drawn, "\rDownloading: 5.0 MB received, 2.0 MB/s\x1b[K\r\x1b[K");
}

}  // namespace
}  // namespace quillmark
