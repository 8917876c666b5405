// quillmark: CSV upload and download for Google Sheets, and the bet-history workbook.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/bet_history.h"
#include "app/csv_settings.h"
#include "app/csv_transfer.h"
#include "app/sheet_client.h"
#include "app/sign_in.h"
#include "google/retry.h"
#include "google/sheets.h"
#include "platform/flags.h"
#include "platform/http.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "platform/word_reader.h"

namespace quillmark {
namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The body budget of one append request: QUILLMARK_REQUEST_LIMIT, at most the service's
// limit. Benchmarks that need one larger request set QUILLMARK_TEST_REQUEST_LIMIT instead.
Result<size_t> RequestBudget() {
  if (std::string test = Setting("QUILLMARK_TEST_REQUEST_LIMIT"); !test.empty()) {
    long long bytes = std::atoll(test.c_str());
    if (bytes > 0) return static_cast<size_t>(bytes);
  }
  return app::RequestBudgetFromSetting(Setting("QUILLMARK_REQUEST_LIMIT"));
}

// For the tests only: every wait of the retries and of the write pacing multiplied by this.
double TestWaitScale() {
  std::string scale = Setting("QUILLMARK_TEST_RETRY_SCALE");
  double value = scale.empty() ? 1.0 : std::atof(scale.c_str());
  return value >= 0 && value <= 1 ? value : 1.0;
}

void UploadHandler(app::SheetClient& client, const FlagValues& flags,
                   const app::CsvOptions& csv_options) {
  if (flags.sheet_id.empty() || flags.value_range.empty() || flags.csv_file.empty()) {
    log::Fatal("sheetID, valueRange and csvFile cli arguments have to be provided in \"upload\" mode");
  }
  log::Line(StrCat("Start uploading csv file: ", flags.csv_file, " to google sheet"));
  auto count = app::UploadCsv(client, flags.sheet_id, flags.value_range, flags.csv_file,
                              flags.value_input_option, csv_options);
  // An interrupted upload has said what it wrote; it ends as the signal asked.
  if (!count && count.error().kind == ErrorKind::kInterrupted) std::exit(InterruptExitStatus());
  if (!count) log::Fatal(StrCat("CSV upload failed: ", count.error().message));
  log::Line(StrCat("Upload ", flags.csv_file, " successfully. ", *count, " records updated"));
}

void DownloadHandler(app::SheetClient& client, const FlagValues& flags,
                     const app::CsvOptions& csv_options) {
  if (flags.sheet_id.empty() || flags.value_range.empty() || flags.csv_file.empty()) {
    log::Fatal(
        "sheetID, valueRange and csvFile cli arguments have to be provided in \"download\" mode");
  }
  log::Line(StrCat("Start downloading csv file to ", flags.csv_file));
  auto done =
      app::DownloadCsv(client, flags.sheet_id, flags.value_range, flags.csv_file, csv_options);
  if (!done) log::Fatal(StrCat("CSV download failed: ", done.error().message));
  log::Line(StrCat("Download ", flags.csv_file, " successfully."));
}

int Run(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "quillmark";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto flags = ParseFlags(args);
  if (!flags) {
    log::WriteStderr(FlagFailureText(flags.error(), program));
    return 2;
  }

  // Settings that would change what the run sends are read before anything is sent.
  auto retries = google::RetriesFromSetting(Setting("QUILLMARK_RETRIES"));
  if (!retries) log::Fatal(retries.error().message);
  auto budget = flags->mode == "upload" ? RequestBudget() : Result<size_t>(size_t{0});
  if (!budget) log::Fatal(budget.error().message);

  // The CSV settings are checked before anything is sent, whatever the mode.
  auto csv_options = app::CsvOptionsFromSettings([](const char* name) { return Setting(name); });
  if (!csv_options) log::Fatal(csv_options.error().message);

  // A closed pipe on the far side of a download shows as a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  auto http = NewCurlHttpClient();
  SystemClock clock;
  google::Retrier retrier(google::RetrySettings{*retries, TestWaitScale()}, clock);
  auto runner = NewProcessRunner();
  FdWordReader input(STDIN_FILENO);
  std::string sheets_root = Setting("QUILLMARK_SHEETS_ENDPOINT");
  if (sheets_root.empty()) sheets_root = std::string(google::kDefaultSheetsRoot);
  app::Runtime runtime{*http, clock, *runner, input, Setting("QUILLMARK_CREDENTIALS"),
                         sheets_root};
  runtime.offline_access = Setting("QUILLMARK_OFFLINE_ACCESS") == "1";
  runtime.loopback_redirect = Setting("QUILLMARK_LOOPBACK_REDIRECT") == "1";
  if (*retries > 0) runtime.retrier = &retrier;
  // For the tests only: a shorter wait for the browser's return than the ten minutes.
  if (std::string wait = Setting("QUILLMARK_TEST_LOOPBACK_WAIT_MS"); !wait.empty()) {
    runtime.loopback_wait = std::chrono::milliseconds(std::atoll(wait.c_str()));
  }

  runtime.service_account_key = Setting("QUILLMARK_SERVICE_ACCOUNT");
  if (std::string path = Setting("QUILLMARK_TOKEN_FILE"); !path.empty()) {
    runtime.token_cache_path = std::move(path);
  }

  // Every run that gets this far signs in first, whatever its mode. The client lives until the
  // process ends; the handlers borrow it.
  app::SheetClient client(app::SignIn(runtime), sheets_root);
  if (*budget > 0) client.SetRequestBudget(*budget);
  if (*retries > 0) client.SetRetrier(&retrier);

  const std::string& mode = flags->mode;
  if (mode == "upload") UploadHandler(client, *flags, *csv_options);
  if (mode == "download") DownloadHandler(client, *flags, *csv_options);
  if (mode == "bet365") app::RunBetHistoryMenu(client, input, clock);
  return 0;
}

}  // namespace
}  // namespace quillmark

int main(int argc, char** argv) {
  // The process holds the client secret and the access token: a crash leaves no core file.
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  return quillmark::Run(argc, argv);
}
