/*
 * Builds each message as one string and passes it to the writer of its stream, which holds its
 * lock while it appends to a capture string or calls write() until the bytes are gone. Nothing is
 * buffered here, so the functions that end the run can call _exit straight after writing, without
 * exit handlers or stdio flushing. Redirecting and capturing change the standard output writer in
 * place.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace quillmark::log {
namespace {

// `mu` guards `fd` and `capture` as well as the writing. The capture string is not owned and must
// outlive its use here.
struct StreamWriter {
  int fd;
  std::mutex mu;
  std::string* capture = nullptr;

  void Write(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mu);
    if (capture != nullptr) {
      capture->append(bytes);
      return;
    }
    // write() may take only part: if 4 of 10 bytes go out, the next turn sends the other 6. Empty
    // text makes no system call.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        // An interrupted call that returns an error has written nothing, so repeating it
        // duplicates no bytes.
        if (errno == EINTR) continue;
        return;  // Nowhere left to report a failing standard stream.
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// Built on first use, so it works even when called during static initialization.
StreamWriter& Stdout() {
  static StreamWriter writer{STDOUT_FILENO, {}, nullptr};
  return writer;
}

StreamWriter& Stderr() {
  static StreamWriter writer{STDERR_FILENO, {}, nullptr};
  return writer;
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

[[noreturn]] void WriteReportAndExit(std::string_view message, std::string_view where) {
  std::string report = "panic: ";
  report.append(message);
  report.append("\n\n");
  report.append("quillmark aborted the run (exit status 2) at this step:\n\t");
  report.append(where);
  report.append("\n");
  WriteStderr(report);
  _exit(2);
}

}  // namespace

void WriteStdout(std::string_view bytes) { Stdout().Write(bytes); }
void WriteStderr(std::string_view bytes) { Stderr().Write(bytes); }

std::string FormatPrefix(const std::tm& local) {
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 print as 2024/03.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string FormatLine(const std::tm& local, std::string_view text) {
  std::string line = FormatPrefix(local);
  line.append(text);
  // The empty check must come first, since back() needs at least one character.
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  return line;
}

void Line(std::string_view text) { WriteStdout(FormatLine(LocalNow(), text)); }

void Println(std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (std::string_view part : parts) {
    // A flag rather than a test for an empty line, so an empty first part still gets its blank: ""
    // and "b" give " b".
    if (!first) line.push_back(' ');
    line.append(part);
    first = false;
  }
  line.push_back('\n');
  WriteStdout(line);
}

void Warn(std::string_view text) {
  std::string line = "warning: ";
  line.append(text);
  line.push_back('\n');
  WriteStderr(line);
}

void Print(std::string_view text) { WriteStdout(text); }

void Fatal(std::string_view text) {
  Line(text);
  _exit(1);
}

void Abort(std::string_view message, std::string_view where) {
  Line(message);
  WriteReportAndExit(message, where);
}

void Panic(std::string_view message, std::string_view where) {
  WriteReportAndExit(message, where);
}

void SendOutputToStderr() {
  // Waits for a write in progress, so no message is split between the two descriptors.
  std::lock_guard<std::mutex> lock(Stdout().mu);
  Stdout().fd = STDERR_FILENO;
}

void CaptureStdoutForTesting(std::string* sink) {
  std::lock_guard<std::mutex> lock(Stdout().mu);
  Stdout().capture = sink;
}

}  // namespace quillmark::log
