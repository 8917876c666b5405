// A progress line on standard error for long transfers, drawn only when standard error is a
// terminal: anywhere else (pipes, files, cron) nothing at all is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillmark {

// One line redrawn in place: at most 10 times a second, erased by Erase or on destruction.
class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Writer = std::function<void(std::string_view)>;

  // Draws with `write` when `terminal`; does nothing otherwise.
  ProgressLine(bool terminal, Writer write, Clock now);
  ~ProgressLine() { Erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The line for standard error, drawn when it is a terminal.
  static ProgressLine ForStderr();

  bool terminal() const { return terminal_; }
  std::chrono::steady_clock::time_point Now() const { return now_(); }
  // Shows `text` unless the line was drawn less than a tenth of a second ago.
  void Show(std::string_view text);
  // Removes the line, if one is drawn, leaving the cursor at the start of the emptied line.
  void Erase();

 private:
  bool terminal_;
  Writer write_;
  Clock now_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// Progress of an upload sent in one or more requests. Shown from the start when it takes more
// than one request, otherwise once it has run for 2 seconds.
class UploadProgress {
 public:
  UploadProgress(ProgressLine& line, size_t records_total, uint64_t bytes_total, size_t requests);
  // A request starts with `records` records in `bytes` bytes of body.
  void StartRequest(size_t records, uint64_t bytes);
  // `sent` bytes of the current request's body went out.
  void Sent(uint64_t sent);
  // The upload is over, done or failed: the line goes.
  void Finish() { line_.Erase(); }
  // The next request waits `wait` for the service's write quota: the line says so.
  void Waiting(std::chrono::milliseconds wait);
  // A request's outcome is unknown and the service may still carry it out: the line says how
  // long the upload waits at most to see whether it does.
  void Settling(std::chrono::milliseconds left);

 private:
  ProgressLine& line_;
  std::chrono::steady_clock::time_point start_;
  size_t records_total_;
  uint64_t bytes_total_;
  bool at_once_;
  size_t records_before_ = 0, records_now_ = 0;
  uint64_t bytes_before_ = 0, bytes_now_ = 0;
};

// Progress of a download, shown once it has run for 2 seconds.
class DownloadProgress {
 public:
  explicit DownloadProgress(ProgressLine& line);
  // `received` bytes of the answer came in.
  void Received(uint64_t received);
  void Finish() { line_.Erase(); }

 private:
  ProgressLine& line_;
  std::chrono::steady_clock::time_point start_;
};

// The texts of the line: "Uploading: 1200 of 50000 records, 0.1 of 4.2 MB, 1.3 MB/s" and
// "Downloading: 12.5 MB received, 6.2 MB/s". A megabyte is 1,000,000 bytes.
std::string UploadProgressText(size_t records, size_t records_total, uint64_t bytes,
                               uint64_t bytes_total, double seconds);
std::string DownloadProgressText(uint64_t bytes, double seconds);
// "Uploading: 1200 of 50000 records; waiting 12 s for the service's write quota".
std::string QuotaWaitText(size_t records, size_t records_total, std::chrono::milliseconds wait);
// "Uploading: 1200 of 50000 records; waiting up to 170 s for the service to settle the last
// request".
std::string SettleWaitText(size_t records, size_t records_total, std::chrono::milliseconds left);

}  // namespace quillmark
