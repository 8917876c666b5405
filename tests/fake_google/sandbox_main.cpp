// quillmark-sandbox: the fake Google service as a program, for trying quillmark by hand without
// a Google account. Serves on 127.0.0.1 until SIGINT or SIGTERM and prints what a run needs.
// It enforces the real service's limits unless told otherwise, and plays its bad moments:
//
//   quillmark-sandbox [--request-limit BYTES] [--cell-limit CHARACTERS] [--workbook-cells CELLS]
//                     [--write-quota N] [--flaky RATE] [--seed N] [--late-landings PERCENT]
//                     [--late-seconds N] [--http2] [--key-folder FOLDER]
//
// where 0 lifts a limit. --write-quota: writes (clears, appends, updates, batchUpdates)
// admitted in any 60 seconds (60 by default); past it they are answered 429 (half of them with
// Retry-After) and not carried out. --flaky: the share of requests (0 to 1) that fail as the
// service's do now and then (500, 502, 503, some as the front end's HTML page, a connection
// closed; writes also after being carried out), drawn from --seed (1 by default).
// --late-landings: the share (0 to 100, 0 by default) of those failures that lose a write's
// answer (a connection closed, a 502) whose write lands 1 to --late-seconds (5 by default)
// seconds later instead of at once, as the service finishes work it had begun. --http2: serves
// through an HTTP/2 TLS front (nghttpx) with a throwaway certificate authority, which
// QUILLMARK_TEST_EXTRA_CA makes the tool trust. It makes a service account with a fresh key
// pair and writes its key file, sandbox-service-account.json, into FOLDER (left there), or
// into a temporary folder that goes away when the sandbox stops.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fake_google/fake_google.h"
#include "fake_google/oauth_text.h"
#include "testing/service_account_keys.h"

namespace {

constexpr char kBetHistoryWorkbook[] = "1b7t1_HDsZOpCHpkSrHvWGG6rwMiXK-QKnySbnL9UrTj";
constexpr char kAccessToken[] = "ya29.sandbox-access-token";
constexpr char kServiceAccount[] = "sandbox@quillmark-sandbox.iam.gserviceaccount.com";
constexpr char kKeyFileName[] = "sandbox-service-account.json";

struct Options {
  fake_google::ServiceLimits limits;
  int write_quota = 60;
  double flaky = 0;
  uint64_t seed = 1;
  int late_landings = 0;
  int late_seconds = 5;
  bool http2 = false;
  std::string key_folder;
};

// Reads the options; false on anything it does not know.
bool ReadOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--http2") {
      options.http2 = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string_view text = argv[i + 1];
    if (name == "--key-folder") {
      options.key_folder = text;
      continue;
    }
    if (name == "--flaky") {
      // strtod, as floating-point from_chars is missing from some standard libraries.
      std::string copy(text);
      char* end = nullptr;
      double rate = std::strtod(copy.c_str(), &end);
      if (copy.empty() || end != copy.c_str() + copy.size() || !(rate >= 0 && rate <= 1)) {
        return false;
      }
      options.flaky = rate;
      continue;
    }
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return false;
    if (name == "--request-limit") {
      options.limits.max_body_bytes = static_cast<size_t>(value);
    } else if (name == "--cell-limit") {
      options.limits.max_cell_characters = static_cast<size_t>(value);
    } else if (name == "--workbook-cells") {
      options.limits.max_workbook_cells = value;
    } else if (name == "--write-quota" && value <= 1'000'000) {
      options.write_quota = static_cast<int>(value);
    } else if (name == "--late-landings" && value <= 100) {
      options.late_landings = static_cast<int>(value);
    } else if (name == "--late-seconds" && value >= 1 && value <= 3600) {
      options.late_seconds = static_cast<int>(value);
    } else if (name == "--seed") {
      options.seed = static_cast<uint64_t>(value);
    } else {
      return false;
    }
  }
  return true;
}

// Writes `content` as a new file only its owner may read; false when it cannot.
bool WritePrivateFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ReadOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: quillmark-sandbox [--request-limit BYTES] [--cell-limit CHARACTERS] "
                 "[--workbook-cells CELLS] [--write-quota N] [--flaky RATE] [--seed N] "
                 "[--late-landings PERCENT] [--late-seconds N] [--http2] [--key-folder FOLDER]"
                 "   (0 lifts a limit)\n");
    return 2;
  }
  std::string front_dir;
  std::optional<fake_google::FrontSetup> front;
  if (options.http2) {
    std::string pattern = "/tmp/quillmark-sandbox-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "quillmark-sandbox: cannot make a folder for the certificates\n");
      return 1;
    }
    front_dir = pattern;
    std::string why;
    front = fake_google::MakeFrontSetup(front_dir, why);
    if (!front) {
      std::fprintf(stderr, "quillmark-sandbox: no HTTP/2 TLS front: %s\n", why.c_str());
      return 1;
    }
  }

  // Blocked before the server's threads start, so they inherit the mask and only sigwait
  // below receives the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A connection closed as a fault may make a later write to it fail; that must not end us.
  signal(SIGPIPE, SIG_IGN);

  fake_google::FakeGoogle google;
  google.SetLimits(options.limits);
  // Nothing reads the requests back here, and a benchmark sends hundreds of megabytes.
  google.KeepRequestBodies(false);
  google.SetWriteQuota(options.write_quota, 50);
  google.SetFlaky(options.flaky, options.seed);
  google.SetLateLandings(options.late_landings, options.late_seconds);
  google.ServeThroughFront(front);
  google.AcceptAnyAuthCode(true);
  // A sign-in that asks for offline access gets a refresh token, as from Google.
  google.IssueRefreshTokensForOfflineAccess(true);
  google.AddAccessToken(kAccessToken);
  google.AddSpreadsheet("sandbox", {"Sheet1"});
  google.AddSpreadsheet(kBetHistoryWorkbook, {"data-clean", "raw-api"});
  if (!google.Start()) {
    std::fprintf(stderr, "quillmark-sandbox: cannot bind 127.0.0.1\n");
    return 1;
  }

  // The service account's key file, with the sandbox's token endpoint as its token_uri.
  std::string temporary_folder;
  std::string key_folder = options.key_folder;
  if (key_folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/quillmark-sandbox-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "quillmark-sandbox: cannot make a folder for the key file: %s\n",
                   std::strerror(errno));
      return 1;
    }
    key_folder = temporary_folder = pattern;
  }
  const quillmark::testing::RsaKeyPair key_pair = quillmark::testing::NewRsaKeyPair();
  google.AddServiceAccount(kServiceAccount, key_pair.public_key_pem);
  const std::string key_file = key_folder + "/" + kKeyFileName;
  if (!WritePrivateFile(key_file, quillmark::testing::ServiceAccountKeyJson(
                                      kServiceAccount, key_pair.private_key_pem,
                                      google.TokenUrl()))) {
    std::fprintf(stderr, "quillmark-sandbox: cannot write %s: %s\n", key_file.c_str(),
                 std::strerror(errno));
    return 1;
  }

  auto expiry = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  // The browser is sent to the sandbox's own consent page, which agrees at once and sends it on
  // to the client's redirect address with a code (and, when asked, offline access).
  fake_google::ClientSecretsOptions client;
  client.auth_uri = google.AuthUrl();
  std::string credentials =
      fake_google::Base64Encode(fake_google::ClientSecretsJson(google.TokenUrl(), client));
  std::printf("Fake Google service at %s (spreadsheets: sandbox, %s)\n", google.BaseUrl().c_str(),
              kBetHistoryWorkbook);
  std::printf("export QUILLMARK_SHEETS_ENDPOINT=%s\n", google.BaseUrl().c_str());
  std::printf("export QUILLMARK_CREDENTIALS=%s\n", credentials.c_str());
  if (front) std::printf("export QUILLMARK_TEST_EXTRA_CA=%s\n", front->ca_file.c_str());
  std::printf("write quota: %d a minute; flaky: %g (seed %llu); late landings: %d%%, up to %d s\n",
              options.write_quota, options.flaky, static_cast<unsigned long long>(options.seed),
              options.late_landings, options.late_seconds);
  // Not an export line: with it set, a run signs in as the service account and the user
  // sign-in the lines above set up is never used.
  std::printf("service account %s; to sign in as it, put this before a command:\n",
              kServiceAccount);
  std::printf("QUILLMARK_SERVICE_ACCOUNT=%s\n", key_file.c_str());
  std::printf("access token: %s\n", kAccessToken);
  std::printf("token cache line for ./quillmark-token.json (any pasted code is accepted too):\n%s",
              fake_google::TokenCacheJson(kAccessToken, expiry).c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  google.Stop();
  std::error_code ignored;
  if (!temporary_folder.empty()) std::filesystem::remove_all(temporary_folder, ignored);
  if (!front_dir.empty()) std::filesystem::remove_all(front_dir, ignored);
  return 0;
}
