// quillmark: CSV upload and download for Google Sheets, and the bet-history workbook.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bet365/bet365-history.h"
#include "google/service_account.h"
#include "platform/flags.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/sheets.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "platform/word_reader.h"
#include "utils/quillmark_util.h"

namespace quillmark {
namespace {

constexpr std::string_view kCopyPasteLabel =
    "Copy paste the generated bet365 url in browser to access the history page: ";

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The sign-in as a service account, when QUILLMARK_SERVICE_ACCOUNT names a key file: no
// client-secrets document, no token file, no browser. A failure ends the run with its log line;
// a key file others may read gets a warning line on standard error.
std::unique_ptr<utils::QuillmarkUtil> ServiceAccountUtil(std::string_view key_file,
                                                         utils::Runtime& runtime) {
  auto signed_in = google::SignInWithServiceAccount(key_file, runtime.http, runtime.clock);
  if (!signed_in) log::Fatal(signed_in.error().message);
  if (!signed_in->warning.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    log::WriteStderr(log::FormatLine(local, signed_in->warning));
  }
  return std::make_unique<utils::QuillmarkUtil>(
      std::make_unique<TokenEndpoint>(runtime.http, runtime.clock), std::move(signed_in->client),
      runtime.sheets_root);
}

void UploadHandler(utils::QuillmarkUtil& gsUtil, const FlagValues& flags) {
  if (flags.sheet_id.empty() || flags.value_range.empty() || flags.csv_file.empty()) {
    log::Fatal("sheetID, valueRange and csvFile cli arguments have to be provided in \"upload\" mode");
  }
  auto budget = utils::RequestBudgetFromSetting(Setting("QUILLMARK_REQUEST_LIMIT"));
  if (!budget) log::Fatal(budget.error().message);
  gsUtil.SetRequestBudget(*budget);
  log::Line(StrCat("Start uploading csv file: ", flags.csv_file, " to google sheet"));
  auto count = gsUtil.ImportCSV(flags.sheet_id, flags.value_range, flags.csv_file,
                                flags.value_input_option);
  if (!count) log::Fatal(StrCat("CSV upload failed: ", count.error().message));
  log::Line(StrCat("Upload ", flags.csv_file, " successfully. ", *count, " records updated"));
}

void DownloadHandler(utils::QuillmarkUtil& gsUtil, const FlagValues& flags) {
  if (flags.sheet_id.empty() || flags.value_range.empty() || flags.csv_file.empty()) {
    log::Fatal(
        "sheetID, valueRange and csvFile cli arguments have to be provided in \"download\" mode");
  }
  log::Line(StrCat("Start downloading csv file to ", flags.csv_file));
  auto done = gsUtil.DownloadCSV(flags.sheet_id, flags.value_range, flags.csv_file);
  if (!done) log::Fatal(StrCat("CSV download failed: ", done.error().message));
  log::Line(StrCat("Download ", flags.csv_file, " successfully."));
}

void Bet365Menu(utils::QuillmarkUtil& gsUtil, WordReader& input, const Clock& clock) {
  log::Println({"Please choose the following options: "});
  log::Println({"1. generate bet365 histroy url"});
  log::Println({"2. update bet history sheet"});
  auto userOption = input.ReadWord();
  if (!userOption) log::Fatal(StrCat("Unable to read user option: ", userOption.error().message));
  if (*userOption == "1") {
    std::string historyURL = bet365::GenerateBetHistoryURL(gsUtil, clock);
    // Written as a joined line: the label ends in a blank, and joining adds one more.
    log::Line(StrCat(kCopyPasteLabel, " ", historyURL));
  } else if (*userOption == "2") {
    bet365::UpdateBetHistorySheet(gsUtil);
  } else {
    log::Fatal(StrCat("Invaild input options: ", *userOption));
  }
}

int Run(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "quillmark";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto flags = ParseFlags(args);
  if (!flags) {
    log::WriteStderr(FlagFailureText(flags.error(), program));
    return 2;
  }

  // A closed pipe on the far side of a download shows as a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  auto http = NewCurlHttpClient();
  SystemClock clock;
  auto runner = NewProcessRunner();
  FdWordReader input(STDIN_FILENO);
  std::string sheets_root = Setting("QUILLMARK_SHEETS_ENDPOINT");
  if (sheets_root.empty()) sheets_root = std::string(kDefaultSheetsRoot);
  utils::Runtime runtime{*http, clock, *runner, input, Setting("QUILLMARK_CREDENTIALS"),
                         sheets_root};
  runtime.offline_access = Setting("QUILLMARK_OFFLINE_ACCESS") == "1";
  runtime.loopback_redirect = Setting("QUILLMARK_LOOPBACK_REDIRECT") == "1";
  // For the tests only: a shorter wait for the browser's return than the ten minutes.
  if (std::string wait = Setting("QUILLMARK_TEST_LOOPBACK_WAIT_MS"); !wait.empty()) {
    runtime.loopback_wait = std::chrono::milliseconds(std::atoll(wait.c_str()));
  }

  // The client lives until the process ends; handlers borrow it.
  std::string service_account = Setting("QUILLMARK_SERVICE_ACCOUNT");
  std::unique_ptr<utils::QuillmarkUtil> gsUtil = service_account.empty()
                                                     ? utils::NewQuillmarkUtil(runtime)
                                                     : ServiceAccountUtil(service_account, runtime);

  const std::string& mode = flags->mode;
  if (mode == "upload") UploadHandler(*gsUtil, *flags);
  if (mode == "download") DownloadHandler(*gsUtil, *flags);
  if (mode == "bet365") Bet365Menu(*gsUtil, input, clock);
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
