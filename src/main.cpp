// quillmark: CSV upload and download for Google Sheets, and the bet-history workbook.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/account.h"
#include "app/bet_history.h"
#include "app/csv_transfer.h"
#include "app/missing_tab.h"
#include "app/mode_checks.h"
#include "app/settings.h"
#include "app/sheet_client.h"
#include "app/sign_in.h"
#include "google/retry.h"
#include "google/spreadsheet_id.h"
#include "platform/flags.h"
#include "platform/http.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "platform/word_reader.h"

extern char** environ;

namespace quillmark {
namespace {

// The -csvFile value that stands for the standard streams: input for an upload, output for a
// download.
constexpr std::string_view kStandardStream = "-";

// The file the transfer opens for `csv_file`.
std::string CsvPath(const std::string& csv_file, std::string_view stream) {
  return csv_file == kStandardStream ? std::string(stream) : csv_file;
}

void UploadHandler(app::SheetClient& client, const FlagValues& flags,
                   const app::Settings& settings) {
  if (flags.sheet_id.empty() || flags.value_range.empty() || flags.csv_file.empty()) {
    log::Fatal("sheetID, valueRange and csvFile cli arguments have to be provided in \"upload\" mode");
  }
  if (auto option = app::CheckValueInputOption(flags.value_input_option); !option) {
    log::Fatal(option.error().message);
  }
  log::Line(StrCat("Start uploading csv file: ", flags.csv_file, " to google sheet"));
  auto count = app::UploadCsv(client, flags.sheet_id, flags.value_range,
                              CsvPath(flags.csv_file, "/dev/stdin"), flags.value_input_option,
                              settings.csv);
  // An interrupted upload has said what it wrote; it ends as the signal asked.
  if (!count && count.error().kind == ErrorKind::kInterrupted) std::exit(InterruptExitStatus());
  if (!count) {
    log::Fatal(StrCat("CSV upload failed: ",
                      app::ExplainRangeError(client.sheets(), settings.sheets_root, flags.sheet_id,
                                             flags.value_range, count.error().message)));
  }
  log::Line(StrCat("Upload ", flags.csv_file, " successfully. ", *count, " records updated"));
}

void DownloadHandler(app::SheetClient& client, const FlagValues& flags,
                     const app::Settings& settings) {
  if (flags.sheet_id.empty() || flags.value_range.empty() || flags.csv_file.empty()) {
    log::Fatal(
        "sheetID, valueRange and csvFile cli arguments have to be provided in \"download\" mode");
  }
  log::Line(StrCat("Start downloading csv file to ", flags.csv_file));
  auto done =
      app::DownloadCsv(client, flags.sheet_id, flags.value_range,
                       CsvPath(flags.csv_file, "/dev/stdout"), settings.csv);
  if (!done) {
    log::Fatal(StrCat("CSV download failed: ",
                      app::ExplainRangeError(client.sheets(), settings.sheets_root, flags.sheet_id,
                                             flags.value_range, done.error().message)));
  }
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
  // A download to standard output keeps that stream for the records alone.
  if (flags->mode == "download" && flags->csv_file == kStandardStream) log::SendOutputToStderr();
  // An address pasted from the browser stands for the ID in it.
  flags->sheet_id = google::SpreadsheetIdFrom(flags->sheet_id);
  // Said before the sign-in, which may take a while or stop the run.
  if (std::string warning = app::CommandLineWarning(flags->mode, flags->rest); !warning.empty()) {
    log::Warn(warning);
  }

  // Every setting is read and checked here, before anything is sent, whatever the mode.
  const app::SettingVariables variables = app::QuillmarkVariables(environ);
  for (const std::string& warning : app::UnknownSettingWarnings(variables)) log::Warn(warning);
  auto settings = app::ReadSettings(variables);
  if (!settings) log::Fatal(settings.error().message);

  // A closed pipe on the far side of a download shows as a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  auto http = NewCurlHttpClient(settings->test.http);
  SystemClock clock;
  google::Retrier retrier(google::RetrySettings{settings->retries, settings->test.wait_scale},
                          clock);
  auto runner = NewProcessRunner();
  FdWordReader input(STDIN_FILENO);
  app::Runtime runtime{*http, clock, *runner, input};
  if (settings->retries > 0) runtime.retrier = &retrier;

  // The modes about the sign-in itself run instead of it.
  if (flags->mode == "status") return app::PrintSignInStatus(settings->sign_in, clock);
  if (flags->mode == "signout") return app::SignOut(settings->sign_in, *http);

  // Every other run that gets this far signs in first, whatever its mode. The client lives until
  // the process ends; the handlers borrow it.
  app::SheetClient client(app::SignIn(runtime, settings->sign_in), settings->sheets_root);
  client.SetRequestBudget(settings->request_budget);
  if (settings->retries > 0) client.SetRetrier(&retrier);

  const std::string& mode = flags->mode;
  if (mode == "upload") UploadHandler(client, *flags, *settings);
  if (mode == "download") DownloadHandler(client, *flags, *settings);
  // -sheetID names a copy of the workbook; without it, the built-in one.
  if (mode == "bet365") {
    app::RunBetHistoryMenu(client, input, clock,
                           flags->sheet_id.empty() ? app::kSpreadsheetId : flags->sheet_id);
  }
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
