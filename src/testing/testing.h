// What the unit tests share: a scripted HTTP client, a fixed clock, a temporary folder, file
// helpers, the log-prefix matcher and death tests whose child's standard output is kept. Linked
// into the unit tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "google/values_json.h"
#include "platform/csv.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/timefmt.h"

namespace quillmark::testing {

// The bytes of `document` (which must outlive the source), handed out at most `piece` at a time.
CsvByteSource PiecesOf(std::string_view document, size_t piece);

// ---- HTTP ----

// What the scripted client saw of one request. A streamed body is read through in small
// pieces into `body`.
struct SentRequest {
  std::string method, url, body;
  std::vector<HttpHeader> headers;
  size_t max_body_bytes = 0;
  bool fresh_connection = false;
  bool streamed = false;
  size_t streamed_size = 0;
  HttpProgress progress;

  // Values of every header with this name, in order.
  std::vector<std::string> Header(std::string_view name) const;
};

// Answers requests from a queue, in order, and records them. A request with no answer left is
// a test failure.
class ScriptedHttp : public HttpClient {
 public:
  // An answer whose status line is the bare code.
  void Answer(int status, std::string_view body,
              std::string_view content_type = "application/json");
  void AnswerWithLine(int status, std::string_view status_line, std::string_view content_type,
                      std::string_view body);
  // 200 OK with a JSON body.
  void AnswerJson(std::string_view body);
  // An answer carrying a Retry-After header.
  void AnswerRetryAfter(int status, std::string_view retry_after, std::string_view body = "{}");
  // No answer at all: the request fails with `message`, of `kind` (kNotSent: never left;
  // kTransport: lost on the way).
  void FailTransport(std::string_view message, ErrorKind kind = ErrorKind::kOther);

  Result<HttpResponse> Do(HttpRequest request) override;

  std::vector<SentRequest> requests;

 private:
  std::deque<Result<HttpResponse>> answers_;
};

// ---- time ----

// A clock that stands still until told otherwise. Sleeping moves it on at once by the time
// asked for, and adds that time to `slept`.
class FixedClock : public Clock {
 public:
  explicit FixedClock(Time now) : now(now) {}
  Time Now() const override { return now; }
  void Sleep(std::chrono::milliseconds duration) const override;
  mutable Time now;
  mutable std::chrono::milliseconds slept{0};
  // Each wait asked for, in order.
  mutable std::vector<std::chrono::milliseconds> sleeps;
};

// ---- files ----

// A fresh folder under the test temp folder, removed with everything in it (made writable
// first, so a test may take its permissions away).
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The names in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

// Works in another folder for the life of the object.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& path);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::string previous_;
};

// Creates or truncates the file and gives it `mode`.
void WriteText(const std::string& path, std::string_view text, mode_t mode = 0644);
// The whole file; empty when it cannot be read.
std::string ReadText(const std::string& path);

// ---- log lines ----

// The log prefix, "2024/03/09 07:05:01 ", as a regular expression, and its length.
inline constexpr std::string_view kLogPrefixPattern =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
inline constexpr size_t kLogPrefixSize = 20;

// The text of a log line after its date-time prefix, or a note when the prefix is wrong.
std::string WithoutLogPrefix(std::string_view line);

// What `write` sends to standard output through the log writer.
std::string CapturedStdout(const std::function<void()>& write);

// ---- texts ----

// A text result as "ok:" + the text, or "error:" + the message, for comparing in tables.
inline std::string Show(const Result<std::string>& r) {
  return r ? "ok:" + *r : "error:" + r.error().message;
}

// ---- values ----

using google::RowSource;
using google::ValueGrid;
using google::ValueRow;

// Cells that lie back to back in one buffer, as a parsed CSV file holds them; `valid_utf8` is
// what the source claims of them.
class PackedRows : public RowSource {
 public:
  explicit PackedRows(const ValueGrid& grid, bool valid_utf8 = true) : valid_utf8_(valid_utf8) {
    for (const ValueRow& row : grid) {
      widths_.emplace_back();
      for (const std::string& cell : row) {
        buffer_ += cell;
        widths_.back().push_back(cell.size());
      }
    }
  }
  size_t row_count() const override { return widths_.size(); }
  void Row(size_t row, std::vector<std::string_view>& cells) const override {
    size_t at = 0;
    for (size_t r = 0; r < row; ++r) {
      for (size_t w : widths_[r]) at += w;
    }
    cells.clear();
    for (size_t w : widths_[row]) {
      cells.push_back(std::string_view(buffer_).substr(at, w));
      at += w;
    }
  }
  bool all_valid_utf8() const override { return valid_utf8_; }
  std::string_view packed_cells() const override { return buffer_; }

 private:
  bool valid_utf8_;
  std::string buffer_;
  std::vector<std::vector<size_t>> widths_;
};

// A grid as "[a|b][c]", one bracketed row after another, for comparing in tables.
inline std::string ShowGrid(const ValueGrid& grid) {
  std::string out;
  for (const ValueRow& row : grid) {
    out += "[";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
    out += "]";
  }
  return out;
}

// The usage text the tool prints for `program` as its argument zero, as the tests expect it
// byte for byte. Header-only: the end-to-end tests use it too.
inline std::string ExpectedUsage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n"
         "  -csvFile string\n"
         "    \tpath to csv file\n"
         "  -mode string\n"
         "    \ttask mode\n"
         "  -sheetID string\n"
         "    \tGoogle sheet ID\n"
         "  -valueInputOption string\n"
         "    \thow to write the cell value, one of: USER_ENTERED or RAW (default \"RAW\")\n"
         "  -valueRange string\n"
         "    \tvalue range\n";
}

// ---- another user ----

// Why tests that need an unprivileged user cannot run here ("" when they can): they switch
// from root to other ids, which needs root on a system with setresuid (not macOS).
std::string WhyNoUserSwitch();

// Runs `body` in a child process with user `uid`, group `gid` and the supplementary `groups`
// (none when empty) and returns what it returned, or a text saying why it could not run.
std::string RunAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                      const std::function<std::string()>& body);

// ---- death tests ----

// Runs `run` as a death test that must exit with `exit_code` and a standard error that
// matches `stderr_pattern`, and returns what it wrote to standard output. `case_index` tells
// apart the runs of one test (a table's rows); failures name the caller's SCOPED_TRACE.
std::string StdoutOfExit(const std::function<void()>& run, int exit_code,
                         const std::string& stderr_pattern, size_t case_index = 0);

}  // namespace quillmark::testing
