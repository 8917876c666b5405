// For death tests: a child's standard output caught in a file that the parent reads afterwards.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quillmark::testing_util {

// A file for the standard output of a death test's child, named after the test and the case so
// that the parent and the child agree on it under either death-test style (the threadsafe style
// runs the whole test again in the child).
inline std::string ChildStdoutPath(size_t case_index = 0) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "quillmark-" + info->test_suite_name() + "." + info->name() +
         "." + std::to_string(case_index) + ".stdout";
}

// In the child: sends standard output to `path`.
inline void SendStdoutTo(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

// In the parent: what the child wrote, after which the file is gone.
inline std::string ReadAndRemove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path.c_str());
  return text.str();
}

}  // namespace quillmark::testing_util
