// Running the built quillmark binary as a child process for end-to-end tests, and the files
// and settings such a run needs: a scratch working directory, a stand-in browser command, the
// client-secrets setting and a token cache file.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_google/fake_google.h"
#include "fake_google/oauth_text.h"
#include "testing/testing.h"

namespace e2e {

using fake_google::Endpoint;
using fake_google::FakeGoogle;
using fake_google::FormEncode;
using fake_google::Grid;
using fake_google::RawAnswer;
using fake_google::RecordedRequest;
using fake_google::TokenAnswer;
using quillmark::testing::TempFolder;

// The binary under test, fixed at build time.
std::string QuillmarkBinary();

// ---- the HTTP/2 TLS front ----
//
// With QUILLMARK_E2E_FRONT=h2 in the test's environment, every FakeGoogle started by a test is
// reached through an HTTP/2 TLS front (nghttpx) with a throwaway certificate authority, and
// every run of the binary trusts that authority through QUILLMARK_TEST_EXTRA_CA. The tests
// themselves are unchanged; ctest runs a chosen set of them a second time so. Without nghttpx
// or openssl those runs skip, saying why.
inline constexpr char kFrontSwitch[] = "QUILLMARK_E2E_FRONT";

// The warning the tool writes on standard error when QUILLMARK_TEST_EXTRA_CA names `ca_file`.
std::string ExtraCaWarning(const std::string& ca_file);

// The front's certificates, made once per test process; nullopt with `why` when it cannot run.
std::optional<fake_google::FrontSetup> TestFrontSetup(std::string& why);

struct RunOptions {
  std::vector<std::string> args;  // after argument zero
  // Argument zero; the binary's path when empty.
  std::string argv0;
  // Set in the child's environment on top of the inherited one, from which every QUILLMARK_*
  // variable has been removed (with the front switched on, QUILLMARK_TEST_EXTRA_CA is then
  // set to its authority, before these).
  std::vector<std::pair<std::string, std::string>> env;
  // Written to standard input, which is then closed; nullopt gives an input that is at its end
  // from the start (the null device). See `answer` for input that depends on the output.
  std::optional<std::string> stdin_text;
  // When set, standard input stays open: after each piece of standard output the function is
  // called with all of it so far, until it returns a text; that text (after `stdin_text`, if
  // any) is written and standard input is closed. Should the run end first, input is closed.
  std::function<std::optional<std::string>(const std::string& out)> answer;
  // Working directory of the child; the current one when empty.
  std::string cwd;
  // Put in front of the inherited PATH ("dir:$PATH"); `path` replaces PATH entirely.
  std::string path_prefix;
  std::optional<std::string> path;
  // Called with the child's process id once it has started (to send it a signal).
  std::function<void(int pid)> on_start;
  // Words put in front of the binary (and of any test wrapper), such as setpriv and its
  // options, to run it as another user.
  std::vector<std::string> run_as;
  // A run still going after this long is killed (a hung test fails instead of blocking ctest).
  std::chrono::seconds kill_after{60};
};

struct RunResult {
  // The exit status, or 128 + the signal number when a signal ended the run.
  int exit_code = -1;
  std::string out;
  std::string err;
  bool killed = false;
  // A signal ended the run and the system wrote a core file for it.
  bool core_dumped = false;
};

// The exit status by which the test wrapper reports errors it found (valgrind's
// --error-exitcode).
inline constexpr int kWrapperErrorExit = 99;

// Runs the binary and waits for it, draining both output pipes while feeding standard input.
// When QUILLMARK_TEST_WRAPPER is set in the test's environment, its words (split on blanks) are
// put in front of the binary's path, e.g. "valgrind -q --error-exitcode=99"; `argv0` is then
// ignored and `kill_after` stretched tenfold. A run that ends with kWrapperErrorExit is reported
// as a test failure carrying the wrapper's report: its --log-file=...%p... file when it names
// one, else the run's standard error. With such a log file, "definitely lost" memory in it also
// fails a run that exited with status 0 (not one that ended in a fatal stop or an abort).
RunResult RunQuillmark(const RunOptions& options);

// A directory with executable `xdg-open` and `open` scripts that append one line per call to a
// record file: the command name and its arguments, separated by tabs. They exit with
// `exit_status`.
class FakeBrowser {
 public:
  explicit FakeBrowser(int exit_status = 0);
  // The directory to put first on PATH.
  const std::string& bin_dir() const { return dir_.path(); }
  // The recorded calls, one per element: {command, arg1, arg2, ...}.
  std::vector<std::vector<std::string>> Calls() const;

 private:
  TempFolder dir_;
};

using fake_google::ClientSecretsOptions;

// The OAuth client configuration setting: the base64 of ClientSecretsJson(token_uri, options).
std::string Credentials(std::string_view token_uri, const ClientSecretsOptions& options = {});

// The requests that wrote values (appends and exact writes), in the order they came.
std::vector<RecordedRequest> ValueWrites(const FakeGoogle& google);

// Records r001,v001 to rN,vN as a CSV file's text, and as the grid they make in a sheet.
std::string Records(int count);
Grid RecordsGrid(int count);

// What every end-to-end test starts from: a working folder for the runs and a stand-in browser
// opener first on PATH. Each test brings its own fake service and names it per run.
class E2ETest : public ::testing::Test {
 protected:
  // A run of `args` in the working folder, with the opener first on PATH, the credentials
  // setting for `secrets` and the token endpoint at `token_url`, and the Sheets service at
  // `sheets_root`.
  RunOptions OptionsFor(std::vector<std::string> args, std::string_view token_url,
                        std::string_view sheets_root,
                        const ClientSecretsOptions& secrets = {}) const;
  // The same against `google`.
  RunOptions OptionsFor(std::vector<std::string> args, const FakeGoogle& google,
                        const ClientSecretsOptions& secrets = {}) const {
    return OptionsFor(std::move(args), google.TokenUrl(), google.BaseUrl(), secrets);
  }
  // Runs the binary; a run that had to be killed fails the test.
  RunResult RunChecked(const RunOptions& options) const;
  // A fake service started afresh: it knows `token`, and holds `sheet` with one tab, Sheet1,
  // filled with `grid`; the working folder's token cache holds `token` for an hour. Null when
  // the service cannot start.
  std::unique_ptr<FakeGoogle> StartOneSheetService(std::string_view token, std::string_view sheet,
                                                   const Grid& grid) const;

  TempFolder work_;
  FakeBrowser browser_;
};

// Writes dir/quillmark-token.json holding a token that expires `expires_in` from now (negative:
// expired), in the file's own form.
void WriteTokenCache(const TempFolder& dir, std::string_view access_token,
                     std::chrono::seconds expires_in, std::string_view refresh_token = {});

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);

// True when the system has /dev/full, the device whose every write fails for want of space
// (Linux has it, macOS does not); tests of write faults use it and skip without it.
bool HasDevFull();

// The log prefix, "2024/03/09 07:05:01 ", as a regular expression.
inline constexpr char kLogPrefixPattern[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Replaces the log prefix at the start of every line by "<LOG>", so output can be compared
// byte for byte.
std::string MaskLogPrefixes(std::string_view text);

// True when `line` starts with a log prefix.
bool HasLogPrefix(std::string_view line);

// Every log prefix masked by "<LOG>", also one in the middle of a line: a formatted text
// without a line end is followed on the same line by the next log line.
std::string MaskAll(const std::string& text);

// The names in a folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder);

// The permission bits of a file; 0 when it does not exist.
mode_t ModeOf(const std::string& path);

// Why the binary cannot be run as another user here ("" when it can): that needs root and
// setpriv, so not macOS.
std::string WhyNoOtherUser();

// RunOptions::run_as for user `uid` with group `gid` and the supplementary `groups`.
std::vector<std::string> AsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {});

// ---- what the tool prints ----

// The interactive sign-in.
inline constexpr char kPrompt[] =
    "Go to the following link in your browser then type the authorization code: \n";
inline constexpr char kBrowserOk[] = "<LOG>Command finished with error: <nil> \n";
inline constexpr char kMatched[] = "Mathched oauth code: \n";
inline constexpr char kSaving[] = "Saving credential file to: ./quillmark-token.json\n";

// The service's refusal of a token it does not know, and the type of its JSON answers.
inline constexpr char kUnauthenticated[] =
    "googleapi: Error 401: Request had invalid authentication credentials. Expected OAuth 2 "
    "access token, login cookie or other valid authentication credential. See "
    "https://developers.google.com/identity/sign-in/web/devconsole-project.";
inline constexpr char kJsonType[] = "application/json; charset=UTF-8";

// Upload and download lines, log prefixes masked.
std::string UploadStart(std::string_view csv);
std::string Cleared(std::string_view range, std::string_view sheet_id);
std::string Writing(std::string_view range);
std::string UploadDone(std::string_view csv, int64_t count);
std::string DownloadStart(std::string_view path);
std::string DownloadDone(std::string_view path);

// ---- the interactive sign-in ----

// The address printed after the authorization prompt, once its line is complete; anything
// before the prompt is skipped.
std::optional<std::string> PrintedAddress(const std::string& out);

// The state parameter of an authorization address; empty without one.
std::string StateOf(const std::string& address);

// An answer for RunOptions::answer: once the address is printed, pastes the redirect the
// browser shows after consent, with the address's state and `code` percent-encoded as Google
// sends it. `before_paste` runs just before.
std::function<std::optional<std::string>(const std::string&)> PasteRedirect(
    std::string code, std::function<void()> before_paste = {});

// Starts the fake service with one OAuth client that takes `auth_code` and answers it with
// these tokens. False when the service cannot start.
[[nodiscard]] bool StartWithClient(FakeGoogle& google, std::string_view client_id,
                                   std::string_view client_secret, std::string_view auth_code,
                                   std::string_view access_token, std::string_view refresh_token);

// The OAuth client, code and tokens the sign-in tests share with the fake service.
namespace test_client {
inline constexpr char kClientId[] = "987-e2e.apps.googleusercontent.com";
// Needs form encoding in the Basic header: "+", "/" and "=".
inline constexpr char kClientSecret[] = "GOCSPX-s3cr+t/=e2e";
inline constexpr char kAuthCode[] = "4/0Afake-AUTH-code";
inline constexpr char kAuthCodeEscaped[] = "4%2F0Afake-AUTH-code";
inline constexpr char kAccessToken[] = "ya29.ISSUED-access-token";
inline constexpr char kRefreshToken[] = "1//ISSUED-refresh-token";
inline constexpr char kCachedToken[] = "ya29.CACHED-access-token";
inline constexpr char kTokenFile[] = "quillmark-token.json";
inline constexpr char kScopeParam[] = "&scope=https://www.googleapis.com/auth/spreadsheets";
}  // namespace test_client

}  // namespace e2e
