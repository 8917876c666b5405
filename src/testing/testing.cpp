#include "testing/testing.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/log.h"

namespace quillmark::testing {

CsvByteSource PiecesOf(std::string_view document, size_t piece) {
  auto at = std::make_shared<size_t>(0);
  return [document, piece, at](char* buffer, size_t capacity) -> Result<size_t> {
    size_t n = std::min({capacity, piece, document.size() - *at});
    if (n > 0) std::memcpy(buffer, document.data() + *at, n);
    *at += n;
    return n;
  };
}

std::vector<std::string> SentRequest::Header(std::string_view name) const {
  std::vector<std::string> values;
  for (const HttpHeader& h : headers) {
    if (h.name == name) values.push_back(h.value);
  }
  return values;
}

void ScriptedHttp::Answer(int status, std::string_view body, std::string_view content_type) {
  AnswerWithLine(status, std::to_string(status), content_type, body);
}

void ScriptedHttp::AnswerWithLine(int status, std::string_view status_line,
                                  std::string_view content_type, std::string_view body) {
  answers_.push_back(HttpResponse{status, std::string(status_line), std::string(content_type),
                                  std::string(body), ""});
}

void ScriptedHttp::AnswerRetryAfter(int status, std::string_view retry_after,
                                    std::string_view body) {
  answers_.push_back(HttpResponse{status, std::to_string(status), "application/json",
                                  std::string(body), std::string(retry_after)});
}

void ScriptedHttp::AnswerJson(std::string_view body) {
  AnswerWithLine(200, "200 OK", "application/json; charset=utf-8", body);
}

void ScriptedHttp::FailTransport(std::string_view message, ErrorKind kind) {
  answers_.push_back(std::unexpected(Error{std::string(message), kind}));
}

Result<HttpResponse> ScriptedHttp::Do(HttpRequest request) {
  SentRequest sent{.method = request.method,
                   .url = request.url,
                   .body = request.body,
                   .headers = request.headers,
                   .max_body_bytes = request.max_body_bytes,
                   .fresh_connection = request.fresh_connection,
                   .progress = request.progress};
  if (request.streamed_body) {
    sent.streamed = true;
    sent.streamed_size = request.streamed_body_size;
    sent.body.clear();
    char chunk[7];
    while (size_t n = request.streamed_body(chunk, sizeof chunk)) sent.body.append(chunk, n);
    EXPECT_EQ(sent.body.size(), request.streamed_body_size) << request.url;
  }
  requests.push_back(std::move(sent));
  if (answers_.empty()) {
    ADD_FAILURE() << "unexpected request to " << request.url;
    return Fail("no answer scripted");
  }
  Result<HttpResponse> answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void FixedClock::Sleep(std::chrono::milliseconds duration) const {
  slept += duration;
  sleeps.push_back(duration);
  auto nanos = static_cast<int64_t>(now.nanos) + duration.count() % 1000 * 1000000;
  now = AddSeconds(now, duration.count() / 1000 + nanos / 1000000000);
  now.nanos = static_cast<int32_t>(nanos % 1000000000);
}

TempFolder::TempFolder() {
  std::string pattern = ::testing::TempDir() + "quillmark-test-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  EXPECT_FALSE(path_.empty()) << pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  ::chmod(path_.c_str(), 0700);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::Names() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

WorkingFolder::WorkingFolder(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(path);
}

WorkingFolder::~WorkingFolder() { std::filesystem::current_path(previous_); }

void WriteText(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string WithoutLogPrefix(std::string_view line) {
  std::string prefix(line.substr(0, kLogPrefixSize));
  if (!::testing::Matches(::testing::MatchesRegex(std::string(kLogPrefixPattern)))(prefix)) {
    return "no log prefix: " + std::string(line);
  }
  return std::string(line.substr(kLogPrefixSize));
}

std::string CapturedStdout(const std::function<void()>& write) {
  std::string out;
  log::CaptureStdoutForTesting(&out);
  write();
  log::CaptureStdoutForTesting(nullptr);
  return out;
}

namespace {

// A file for the standard output of a death test's child, named after the test and the case so
// that the parent and the child agree on it under either death-test style (the threadsafe style
// runs the whole test again in the child).
std::string ChildStdoutPath(size_t case_index) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "quillmark-" + info->test_suite_name() + "." + info->name() +
         "." + std::to_string(case_index) + ".stdout";
}

// In the child: sends standard output to `path`.
void SendStdoutTo(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

}  // namespace

std::string StdoutOfExit(const std::function<void()>& run, int exit_code,
                         const std::string& stderr_pattern, size_t case_index) {
  const std::string path = ChildStdoutPath(case_index);
  ::unlink(path.c_str());
  EXPECT_EXIT(
      {
        SendStdoutTo(path);
        run();
      },
      ::testing::ExitedWithCode(exit_code), stderr_pattern);
  std::string out = ReadText(path);
  ::unlink(path.c_str());
  return out;
}

std::string WhyNoUserSwitch() {
#ifdef __APPLE__
  return "switching users is not tried on macOS";
#else
  if (::geteuid() != 0) return "not run as root, so no other user can be taken on";
  return "";
#endif
}

std::string RunAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                      const std::function<std::string()>& body) {
#ifdef __APPLE__
  // setresuid and setresgid are not offered here; WhyNoUserSwitch says so first.
  (void)uid, (void)gid, (void)groups, (void)body;
  return "cannot switch users here";
#else
  int result[2];
  if (::pipe(result) != 0) return "cannot make a pipe";
  pid_t child = ::fork();
  if (child < 0) return "cannot fork";
  if (child == 0) {
    ::close(result[0]);
    std::string said;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      said = "cannot switch to the user";
    } else {
      said = body();
    }
    size_t at = 0;
    while (at < said.size()) {
      ssize_t n = ::write(result[1], said.data() + at, said.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(result[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child did not end normally";
  return said;
#endif
}

}  // namespace quillmark::testing
