// quillmark-sandbox: the fake Google service as a program, for trying quillmark by hand without
// a Google account. Serves on 127.0.0.1 until SIGINT or SIGTERM and prints what a run needs.
// It enforces the real service's limits unless told otherwise:
//
//   quillmark-sandbox [--request-limit BYTES] [--cell-limit CHARACTERS] [--workbook-cells CELLS]
//
// where 0 lifts a limit.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fake_google/fake_google.h"
#include "fake_google/oauth_text.h"

namespace {

constexpr char kBetHistoryWorkbook[] = "1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj";
constexpr char kAccessToken[] = "ya29.sandbox-access-token";

// Reads the options into `limits`; false on anything it does not know.
bool ReadOptions(int argc, char** argv, fake_google::ServiceLimits& limits) {
  for (int i = 1; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) return false;
    std::string_view text = argv[i + 1];
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return false;
    if (name == "--request-limit") {
      limits.max_body_bytes = static_cast<size_t>(value);
    } else if (name == "--cell-limit") {
      limits.max_cell_characters = static_cast<size_t>(value);
    } else if (name == "--workbook-cells") {
      limits.max_workbook_cells = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fake_google::ServiceLimits limits;
  if (!ReadOptions(argc, argv, limits)) {
    std::fprintf(stderr,
                 "usage: quillmark-sandbox [--request-limit BYTES] [--cell-limit CHARACTERS] "
                 "[--workbook-cells CELLS]   (0 lifts a limit)\n");
    return 2;
  }

  // Blocked before the server's threads start, so they inherit the mask and only sigwait
  // below receives the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fake_google::FakeGoogle google;
  google.SetLimits(limits);
  google.AcceptAnyAuthCode(true);
  google.AddAccessToken(kAccessToken);
  google.AddSpreadsheet("sandbox", {"Sheet1"});
  google.AddSpreadsheet(kBetHistoryWorkbook, {"data-clean", "raw-api"});
  if (!google.Start()) {
    std::fprintf(stderr, "quillmark-sandbox: cannot bind 127.0.0.1\n");
    return 1;
  }

  auto expiry = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  std::string credentials =
      fake_google::Base64Encode(fake_google::ClientSecretsJson(google.TokenUrl()));
  std::printf("Fake Google service at %s (spreadsheets: sandbox, %s)\n", google.BaseUrl().c_str(),
              kBetHistoryWorkbook);
  std::printf("export QUILLMARK_SHEETS_ENDPOINT=%s\n", google.BaseUrl().c_str());
  std::printf("export QUILLMARK_CREDENTIALS=%s\n", credentials.c_str());
  std::printf("access token: %s\n", kAccessToken);
  std::printf("token cache line for ./quillmark-token.json (any pasted code is accepted too):\n%s",
              fake_google::TokenCacheJson(kAccessToken, expiry).c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  google.Stop();
  return 0;
}
