#include "platform/progress.h"

#include <unistd.h>

#include <cstdio>

#include "platform/log.h"

namespace quillmark {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kQuietStart = std::chrono::seconds(2);
// Back to the start of the line, then clear to its end.
constexpr std::string_view kCarriageReturn = "\r";
constexpr std::string_view kClearToEnd = "\x1b[K";

std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string Rate(uint64_t bytes, double seconds) {
  if (seconds <= 0) return "- MB/s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB/s", static_cast<double>(bytes) / 1e6 / seconds);
  return text;
}

double SecondsSince(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

}  // namespace

ProgressLine::ProgressLine(bool terminal, Writer write, Clock now)
    : terminal_(terminal), write_(std::move(write)), now_(std::move(now)) {}

ProgressLine ProgressLine::ForStderr() {
  return ProgressLine(::isatty(STDERR_FILENO) == 1, log::WriteStderr,
                      [] { return std::chrono::steady_clock::now(); });
}

void ProgressLine::Show(std::string_view text) {
  if (!terminal_) return;
  auto now = now_();
  if (drawn_ && now - last_draw_ < kRedrawInterval) return;
  std::string line(kCarriageReturn);
  line += text;
  line += kClearToEnd;
  write_(line);
  drawn_ = true;
  last_draw_ = now;
}

void ProgressLine::Erase() {
  if (!drawn_) return;
  write_(std::string(kCarriageReturn) + std::string(kClearToEnd));
  drawn_ = false;
}

std::string UploadProgressText(size_t records, size_t records_total, uint64_t bytes,
                               uint64_t bytes_total, double seconds) {
  return "Uploading: " + std::to_string(records) + " of " + std::to_string(records_total) +
         " records, " + Megabytes(bytes) + " of " + Megabytes(bytes_total) + " MB, " +
         Rate(bytes, seconds);
}

std::string DownloadProgressText(uint64_t bytes, double seconds) {
  return "Downloading: " + Megabytes(bytes) + " MB received, " + Rate(bytes, seconds);
}

UploadProgress::UploadProgress(ProgressLine& line, size_t records_total, uint64_t bytes_total,
                               size_t requests)
    : line_(line),
      start_(line.Now()),
      records_total_(records_total),
      bytes_total_(bytes_total),
      at_once_(requests > 1) {}

void UploadProgress::StartRequest(size_t records, uint64_t bytes) {
  records_before_ += records_now_;
  bytes_before_ += bytes_now_;
  records_now_ = records;
  bytes_now_ = bytes;
  Sent(0);
}

void UploadProgress::Sent(uint64_t sent) {
  if (!line_.terminal()) return;
  auto now = line_.Now();
  if (!at_once_ && now - start_ < kQuietStart) return;
  // Records of the current request counted in proportion to its bytes sent.
  size_t records = records_before_;
  if (bytes_now_ > 0) {
    records += static_cast<size_t>(static_cast<double>(records_now_) *
                                   static_cast<double>(std::min(sent, bytes_now_)) /
                                   static_cast<double>(bytes_now_));
  }
  uint64_t bytes = bytes_before_ + std::min(sent, bytes_now_);
  line_.Show(UploadProgressText(records, records_total_, bytes, bytes_total_,
                                SecondsSince(start_, now)));
}

std::string QuotaWaitText(size_t records, size_t records_total, std::chrono::milliseconds wait) {
  auto seconds = (wait.count() + 999) / 1000;
  return "Uploading: " + std::to_string(records) + " of " + std::to_string(records_total) +
         " records; waiting " + std::to_string(seconds) + " s for the service's write quota";
}

void UploadProgress::Waiting(std::chrono::milliseconds wait) {
  if (!line_.terminal()) return;
  // Drawn at once, however recently the line was.
  line_.Erase();
  line_.Show(QuotaWaitText(records_before_, records_total_, wait));
}

std::string SettleWaitText(size_t records, size_t records_total, std::chrono::milliseconds left) {
  auto seconds = (left.count() + 999) / 1000;
  return "Uploading: " + std::to_string(records) + " of " + std::to_string(records_total) +
         " records; waiting up to " + std::to_string(seconds) +
         " s for the service to settle the last request";
}

void UploadProgress::Settling(std::chrono::milliseconds left) {
  if (!line_.terminal()) return;
  line_.Erase();
  line_.Show(SettleWaitText(records_before_, records_total_, left));
}

DownloadProgress::DownloadProgress(ProgressLine& line) : line_(line), start_(line.Now()) {}

void DownloadProgress::Received(uint64_t received) {
  if (!line_.terminal()) return;
  auto now = line_.Now();
  if (now - start_ < kQuietStart) return;
  line_.Show(DownloadProgressText(received, SecondsSince(start_, now)));
}

}  // namespace quillmark
