#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmark {
namespace {

// The started program gets its three standard streams and nothing else of this process: a
// descriptor left open without close-on-exec (as a library's socket may be) does not reach it.
TEST(ProcessRunner, ProgramSeesNoOtherDescriptor) {
  struct Case {
    std::string name;
    bool close_on_exec;
  };
  const Case cases[] = {{"inheritable descriptor", false}, {"close-on-exec descriptor", true}};
  for (const auto& c : cases) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    constexpr int kHigh = 57;
    ASSERT_EQ(::dup2(pipe_ends[1], kHigh), kHigh);
    if (c.close_on_exec) ::fcntl(kHigh, F_SETFD, FD_CLOEXEC);
    auto runner = NewProcessRunner();
    // Exit 0 only when neither descriptor is open in the program.
    const std::string script = "[ ! -e /dev/fd/" + std::to_string(kHigh) + " ] && [ ! -e /dev/fd/" +
                               std::to_string(pipe_ends[0]) + " ]";
    auto ran = runner->Run({"sh", "-c", script});
    EXPECT_TRUE(ran.has_value()) << c.name << ": " << (ran ? "" : ran.error().message);
    ::close(kHigh);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
  }
}

// The standard streams are there, on the null device.
TEST(ProcessRunner, ProgramHasItsStandardStreams) {
  auto runner = NewProcessRunner();
  auto ran = runner->Run({"sh", "-c", "[ -e /dev/fd/0 ] && [ -e /dev/fd/1 ] && [ -e /dev/fd/2 ]"});
  EXPECT_TRUE(ran.has_value());
}

}  // namespace
}  // namespace quillmark
