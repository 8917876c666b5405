// End-to-end: the built binary against hostile services and careless hands, on small fault
// servers on 127.0.0.1. A download that fails in any way keeps yesterday's file byte for byte
// and leaves no temporary file; a dead peer does not hang the run; only HTTP and HTTPS are
// spoken and paths go out as written; lying answers cannot crash the run or leave a core file;
// tokens never become headers; the token cache is only ever a small regular file; and a JSON
// member named twice counts by its last value.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "fake_google/raw_http_server.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using fake_google::RawHttpServer;
using fake_google::RawReply;
using fake_google::RawRequest;

// The tests run the built binary against two local servers: a fake service that knows the client,
// code, token and sheet named here, and a raw server whose reply a test picks through Answer. A
// test first prepares the working folder, with or without a cached token and an earlier export,
// then builds the options and waits for the child to end. It judges the run by exit status, masked
// output, the files left behind and the requests the fake service recorded. Folder and servers
// last for a whole test, so the tests that loop over cases put back the files, codes or recorded
// requests a case depends on.
constexpr char kSheet[] = "1qMhostile-E2E_sheet";
constexpr char kToken[] = "ya29.hostile-access-token";
constexpr char kTokenFile[] = "quillmark-token.json";
// Differs from the "new,row\n" a successful download writes, so one comparison tells a kept file
// from a replaced one.
constexpr char kOldExport[] = "yesterday,export\n\"with\nlines\",2\n";
constexpr char kAuthCode[] = "4/0Ahostile-auth-code";
constexpr char kClientId[] = "555-hostile.apps.googleusercontent.com";
constexpr char kClientSecret[] = "GOCSPX-hostile-secret";

// The gzip form of `size` zero bytes, made by the system's gzip.
std::string GzipOfZeros(size_t size) {
  std::string command = "head -c " + std::to_string(size) + " /dev/zero | gzip -c";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string bytes;
  // An empty result stands for failure; the caller asserts that the bytes are not empty before it
  // uses them.
  if (pipe == nullptr) return bytes;
  char buffer[65536];
  // Appends exactly the n bytes read: compressed data may hold zero bytes, and the last piece is
  // usually shorter than the buffer.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.append(buffer, n);
  ::pclose(pipe);
  return bytes;
}

// For well-formed answers, described by status and body; Raw is for those whose exact bytes or
// silence matter.
RawReply Status(int status, std::string body) {
  RawReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// `raw` as the whole answer ("" sends nothing and keeps the connection silent), then the
// connection closed or kept.
RawReply Raw(std::string raw, bool close_after = false) {
  RawReply reply;
  reply.raw = std::move(raw);
  // Closing after a partial text gives the client a cut-off answer, while an empty text on a kept
  // connection gives it nothing to read and no end.
  reply.close_after = close_after;
  return reply;
}

// Holds the servers and builds run options. A failed assertion in SetUp keeps the test body from
// running, so tests can take both servers as started.
class HostileE2E : public E2ETest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(google_.Start());
    google_.SetClient(kClientId, kClientSecret);
    google_.AddAuthCode(kAuthCode);
    google_.AddAccessToken(kToken);
    google_.AddSpreadsheet(kSheet);
    // This one row is what a successful download of Sheet1 writes, as "new,row\n".
    google_.SetGrid(kSheet, "Sheet1", {{"new", "row"}});
    ASSERT_TRUE(raw_.Start());
  }

  // Takes the Sheets root and the token address separately, so a test can point one of them at the
  // raw server or at a file address while the other stays on the fake service.
  RunOptions Options(std::vector<std::string> args, const std::string& sheets_root,
                     const std::string& token_url) const {
    fake_google::ClientSecretsOptions secrets;
    secrets.client_id = kClientId;
    secrets.client_secret = kClientSecret;
    RunOptions options = OptionsFor(std::move(args), token_url, sheets_root, secrets);
    // Half the harness default; a run that hangs is reported as killed instead of holding up the
    // whole suite.
    options.kill_after = std::chrono::seconds(30);
    return options;
  }
  RunOptions Download(std::string range = "Sheet1", std::string sheet = kSheet) const {
    return Options({"-mode", "download", "-sheetID", sheet, "-valueRange", range, "-csvFile",
                    "out.csv"},
                   google_.BaseUrl(), google_.TokenUrl());
  }

  // What the raw server answers to the next requests.
  void Answer(std::function<RawReply(const RawRequest&)> handler) {
    // The raw server's callback holds the same lock while it runs the handler, so a swap waits for
    // a reply being made. A handler must therefore not call Answer itself: the mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  FakeGoogle google_;
  std::mutex mutex_;
  // Tests store lambdas that refer to their own local variables, so requests must end before the
  // test body returns; RunQuillmark waits for the child, which keeps to this.
  std::function<RawReply(const RawRequest&)> handler_;
  // Declared after mutex_ and handler_, which its callback uses through this: members are
  // destroyed in reverse order, so the server goes first.
  RawHttpServer raw_{[this](const RawRequest& request) {
    std::lock_guard lock(mutex_);
    return handler_ ? handler_(request) : RawReply{};
  }};
};

// ---- the download keeps the old file ----------------------------------------------------

TEST_F(HostileE2E, FailedDownloadKeepsTheOldFileByteForByte) {
  // The full request address, query included, because the tool quotes it in transport errors and
  // the expected texts are compared against it.
  const std::string url = raw_.BaseUrl() + "v4/spreadsheets/" + kSheet +
                          "/values/Sheet1?alt=json&prettyPrint=false";
  const std::string transport = "Get \"" + url + "\": ";
  // 8 MiB of zeros, eight times the 1048576-byte cap set below, yet only a few kilobytes when
  // compressed. The case fails unless the limit counts expanded bytes.
  const std::string bomb = GzipOfZeros(8 << 20);
  ASSERT_FALSE(bomb.empty());
  // Set by on_start for each run and read by the handlers that send a signal, so the signal goes
  // out once the request has reached the server.
  int child = 0;
  struct Case {
    std::string name;
    std::function<RawReply(const RawRequest&)> reply;
    int exit_code;
    std::string failure;  // the error after "Unable to read values from google sheet, "
    bool exact = true;    // else the start of a transport error
  };
  const Case cases[] = {
      {"401", [](const RawRequest&) {
         // An HTTP refusal is printed with its status and the message taken from the JSON body,
         // without the address prefix that transport errors carry.
         return Status(401, R"({"error":{"message":"Expired."}})");
       },
       1, "googleapi: Error 401: Expired."},
      {"429", [](const RawRequest&) {
         return Status(429, R"({"error":{"message":"Quota."}})");
       },
       1, "googleapi: Error 429: Quota."},
      {"connection dropped mid-answer", [](const RawRequest&) {
         // Promises 100 bytes, sends 12 and closes, so the client can tell the body is incomplete.
         return Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"values\":[[", true);
       },
       1, transport, false},
      {"peer that accepts and never answers", [](const RawRequest&) {
         // Only the stall limit can end this run; the 2 seconds in the expected text come from
         // QUILLMARK_TEST_STALL_SECONDS below.
         return Raw("");
       },
       1, transport + "no data moved for 2 seconds; the connection is taken as dead"},
      {"Content-Length of 900 GB", [](const RawRequest&) {
         // The 18 bytes sent are complete JSON, so a client that ignored the announced length
         // would accept them and replace the file; the run must fail instead.
         return Raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 900000000000\r\n\r\n{\"values\":[[\"a\"]]}",
                    true);
       },
       1, transport, false},
      {"gzip answer that expands past the cap", [&bomb](const RawRequest&) {
         // The length is truthful here, that of the compressed bytes, so nothing in the headers
         // gives the expanded size away.
         return Raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
       },
       1, transport + "the answer is larger than 1048576 bytes"},
      {"Ctrl-C while the answer is awaited", [&child](const RawRequest&) {
         ::kill(child, SIGINT);
         // Silence after the signal leaves no answer to act on, so the expected status is that of
         // the signal: 128 + 2 = 130.
         return Raw("");
       },
       128 + SIGINT, ""},
      {"SIGTERM while the answer is awaited", [&child](const RawRequest&) {
         ::kill(child, SIGTERM);
         return Raw("");
       },
       128 + SIGTERM, ""},
  };
  for (const auto& c : cases) {
    // A token valid for an hour takes the run straight to the sheet request, without a sign-in.
    // Old file and mode are set afresh so that no case relies on the one before.
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
    WriteFile(work_.File("out.csv"), kOldExport);
    ::chmod(work_.File("out.csv").c_str(), 0640);
    Answer(c.reply);
    RunOptions options = Options({"-mode", "download", "-sheetID", kSheet, "-valueRange",
                                  "Sheet1", "-csvFile", "out.csv"},
                                 raw_.BaseUrl(), google_.TokenUrl());
    // Shrinks the stall time to 2 seconds and the answer cap to 1 MiB, so both limits are reached
    // quickly and with little data.
    options.env.push_back({"QUILLMARK_TEST_STALL_SECONDS", "2"});
    options.env.push_back({"QUILLMARK_TEST_MAX_ANSWER_BYTES", "1048576"});
    options.on_start = [&child](int pid) { child = pid; };
    RunResult result = RunQuillmark(options);

    EXPECT_FALSE(result.killed) << c.name;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    // MaskAll is needed because the error text has no line end: the next log prefix follows in the
    // middle of the same line.
    std::string out = MaskAll(result.out);
    const std::string head =
        "<LOG>Start downloading csv file to out.csv\nUnable to read values from google sheet, ";
    if (c.exit_code == 1) {
      ASSERT_TRUE(out.starts_with(head)) << c.name << "\n" << out;
      std::string rest = out.substr(head.size());
      size_t middle = rest.find("<LOG>CSV download failed: ");
      ASSERT_NE(middle, std::string::npos) << c.name << "\n" << out;
      // What stands between the fixed opening and the next log line is the error itself, for
      // example "googleapi: Error 429: Quota.".
      std::string error = rest.substr(0, middle);
      if (c.exact) {
        EXPECT_EQ(error, c.failure) << c.name;
      } else {
        // The wording after the address may vary, but there must be some: a bare prefix without a
        // cause fails.
        EXPECT_TRUE(error.starts_with(c.failure) && error.size() > c.failure.size()) << error;
      }
    } else {
      // A run ended by a signal prints nothing after its start line.
      EXPECT_EQ(out, "<LOG>Start downloading csv file to out.csv\n") << c.name;
    }
    EXPECT_EQ(ReadFile(work_.File("out.csv")), kOldExport) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(work_.File("out.csv").c_str(), &info), 0);
    // Checked besides the content, since a file rewritten with the same bytes could still come
    // back with other permissions.
    EXPECT_EQ(info.st_mode & 0777, 0640u) << c.name;
    // The names come sorted, and the exact list makes any leftover file fail the case, whatever it
    // is called.
    EXPECT_EQ(NamesIn(work_.path()), (std::vector<std::string>{"out.csv", kTokenFile}))
        << c.name << ": no temporary file is left";
  }
}

TEST_F(HostileE2E, DownloadReplacesTheFileThroughASymbolicLink) {
  WriteTokenCache(work_, kToken, std::chrono::hours(1));
  std::filesystem::create_directory(work_.File("exports"));
  WriteFile(work_.File("exports/sheet.csv"), kOldExport);
  ::chmod(work_.File("exports/sheet.csv").c_str(), 0604);
  // The link's target is relative and so resolves from the folder holding the link, which is also
  // the child's working directory.
  std::filesystem::create_symlink("exports/sheet.csv", work_.File("out.csv"));
  RunResult result = RunQuillmark(Download());
  EXPECT_EQ(result.exit_code, 0) << result.out;
  // Renaming a new file over out.csv would turn the link into a regular file and leave the real
  // export old; this check and the next catch both.
  EXPECT_TRUE(std::filesystem::is_symlink(work_.File("out.csv")));
  EXPECT_EQ(ReadFile(work_.File("exports/sheet.csv")), "new,row\n");
  struct stat info {};
  ASSERT_EQ(::stat(work_.File("exports/sheet.csv").c_str(), &info), 0);
  // 0604 is not a mode that common umask settings give a new file, so finding it shows that the
  // old file's mode was carried over.
  EXPECT_EQ(info.st_mode & 0777, 0604u);
  // A temporary file made beside the link's target would show up here, not in the working folder.
  EXPECT_EQ(NamesIn(work_.File("exports")), std::vector<std::string>{"sheet.csv"});
}

// ---- lying answers and core files --------------------------------------------------------

TEST_F(HostileE2E, ACrashLeavesNoCoreFile) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  struct rlimit unlimited = before;
  // The child inherits this limit. With a soft limit of 0 the system would write no core file
  // anyway, and the test would pass whatever the tool did.
  unlimited.rlim_cur = before.rlim_max;
  ::setrlimit(RLIMIT_CORE, &unlimited);
  WriteTokenCache(work_, kToken, std::chrono::hours(1));
  int child = 0;
  // SIGQUIT makes a core file by default: the run is taken down while it holds the token.
  Answer([&child](const RawRequest&) {
    ::kill(child, SIGQUIT);
    return Raw("");
  });
  RunOptions options = Options({"-mode", "download", "-sheetID", kSheet, "-valueRange",
                                "Sheet1", "-csvFile", "out.csv"},
                               raw_.BaseUrl(), google_.TokenUrl());
  options.on_start = [&child](int pid) { child = pid; };
  RunResult result = RunQuillmark(options);
  ::setrlimit(RLIMIT_CORE, &before);
  // 128 + 3 = 131: the signal did end the run, so the missing core file is not due to the run
  // having survived.
  EXPECT_EQ(result.exit_code, 128 + SIGQUIT);
  EXPECT_FALSE(result.core_dumped);
  // Covers a core file written into the working directory, and an out.csv that should not exist
  // either.
  EXPECT_EQ(NamesIn(work_.path()), std::vector<std::string>{kTokenFile});
}

// ---- protocols and paths -----------------------------------------------------------------

TEST_F(HostileE2E, OnlyHttpAndHttpsAreSpoken) {
  // A recognisable text: were the file address followed, its content could turn up in the output,
  // which is searched for it.
  const std::string secret_file = work_.File("local-secret.txt");
  WriteFile(secret_file, "local file content\n");
  RunOptions options = Options({}, google_.BaseUrl(), "file://" + secret_file);
  // Not expected to be used, as the refusal comes before the prompt. Were the prompt reached, the
  // sign-in would go on to the token address instead of waiting for input.
  options.answer = PasteRedirect(kAuthCode);
  RunResult result = RunQuillmark(options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out.find("local file content"), std::string::npos) << result.out;
  // Refused before anything is sent, the browser included.
  EXPECT_EQ(MaskAll(result.out),
            "<LOG>QUILLMARK_CREDENTIALS: the token address (token_uri) must be an https address "
            "(plain http only to this machine: localhost, 127.0.0.0/8 or [::1]), so that the "
            "client secret and the tokens are not sent in the clear, not \"file://" +
                secret_file + "\"\n");
  EXPECT_FALSE(std::filesystem::exists(work_.File(kTokenFile)));
}

// Standard URL clean-up removes dot segments: "/v4/spreadsheets/../values/Sheet1" would become
// "/v4/values/Sheet1", a different resource. The path recorded by the service must still have
// them.
TEST_F(HostileE2E, PathsGoOutAsWritten) {
  struct Case {
    std::string name, sheet, range, raw_path;
  };
  const Case cases[] = {
      {"range ..", kSheet, "..", std::string("/v4/spreadsheets/") + kSheet + "/values/.."},
      {"range .", kSheet, ".", std::string("/v4/spreadsheets/") + kSheet + "/values/."},
      {"sheet ID ..", "..", "Sheet1", "/v4/spreadsheets/../values/Sheet1"},
  };
  for (const auto& c : cases) {
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
    WriteFile(work_.File("out.csv"), kOldExport);
    // Drops the previous case's requests, so the count of one below belongs to this run.
    google_.ClearRequests();
    RunResult result = RunQuillmark(Download(c.range, c.sheet));
    EXPECT_EQ(result.exit_code, 1) << c.name << "\n" << result.out;
    // A range the service cannot read is followed by one request for the tabs' names.
    auto reads = google_.RequestsTo(Endpoint::kValuesGet);
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(reads.size(), 1u) << c.name;
    EXPECT_EQ(reads[0].raw_path, c.raw_path) << c.name;
    EXPECT_EQ(ReadFile(work_.File("out.csv")), kOldExport) << c.name;
  }
}

// ---- tokens are data ---------------------------------------------------------------------

TEST_F(HostileE2E, ControlCharacterInATokenFromTheEndpointIsRefused) {
  struct Case {
    std::string name, field;
    TokenAnswer answer;
  };
  TokenAnswer access;
  access.access_token = "ya29.X\r\nX-Injected: yes";
  TokenAnswer type;
  type.access_token = kToken;
  // The access token beside it is a good one, so the refusal can only come from the field under
  // test; the refresh token case does the same.
  type.token_type = "Bearer\nX-Injected: yes";
  TokenAnswer refresh;
  refresh.access_token = kToken;
  refresh.refresh_token = std::string("1//r\x01");
  const Case cases[] = {{"access token", "access_token", access},
                        {"token type", "token_type", type},
                        {"refresh token", "refresh_token", refresh}};
  // Basic authentication is refused, so the answer refused is that of the second, last attempt.
  google_.AcceptClientAuth(false, true);
  for (const auto& c : cases) {
    // Without a cache file the run has to sign in, which is what brings the prepared answer into
    // play.
    std::filesystem::remove(work_.File(kTokenFile));
    google_.SetTokenAnswer(c.answer);
    google_.AddAuthCode(kAuthCode);
    google_.ClearRequests();
    RunOptions options = Download();
    options.answer = PasteRedirect(kAuthCode);
    RunResult result = RunQuillmark(options);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    std::string out = MaskAll(result.out);
    const std::string fatal = "<LOG>Unable to retrieve token from web: oauth2: server response "
                              "has a control character in " + c.field + "\n";
    // Only the end is compared, since the prompt and an address with its own state value come
    // before it.
    EXPECT_TRUE(out.ends_with(fatal)) << c.name << "\n" << out;
    EXPECT_FALSE(std::filesystem::exists(work_.File(kTokenFile))) << c.name;
    // The refusal comes before the token is used: no request for values went out.
    EXPECT_TRUE(google_.RequestsTo(Endpoint::kValuesGet).empty()) << c.name;
  }
}

TEST_F(HostileE2E, ControlCharacterInTheCachedTokenMakesTheFileUndecodable) {
  // Far in the future, so an expired token cannot be the reason the cache is passed over.
  const std::string expiry = "2999-01-01T00:00:00Z";
  // The doubled backslashes put the JSON escapes \r\n into the file, not real line breaks. The
  // file is valid JSON, and the control characters appear only once the string is decoded.
  WriteFile(work_.File(kTokenFile),
            "{\"access_token\":\"" + std::string(kToken) +
                "\\r\\nX-Injected: yes\",\"expiry\":\"" + expiry + "\"}\n");
  TokenAnswer answer;
  // Different from the cached token, so the Authorization header and the new cache file show which
  // of the two was used.
  answer.access_token = "ya29.fresh-token";
  google_.SetTokenAnswer(answer);
  RunOptions options = Download();
  options.answer = PasteRedirect(kAuthCode);
  RunResult result = RunQuillmark(options);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  // Copied unchanged into a header line, the decoded token would end that line and start a header
  // of its own named X-Injected; no request of the run may carry one.
  for (const auto& request : google_.Requests()) {
    EXPECT_FALSE(request.Header("X-Injected")) << request.raw_path;
  }
  auto gets = google_.RequestsTo(Endpoint::kValuesGet);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("Authorization"), "Bearer ya29.fresh-token");
  auto cache = ReadFile(work_.File(kTokenFile));
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->starts_with("{\"access_token\":\"ya29.fresh-token\"")) << *cache;
}

// ---- the token cache file ----------------------------------------------------------------

TEST_F(HostileE2E, TokenCacheThatIsNotASmallRegularFileIsUnreadable) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    int exit_code;
    std::string refused = "";  // the line that refuses it before the browser opens
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, 0},
      {"endless device", [](const std::string& p) {
         // Reading this to its end would never finish.
         std::filesystem::create_symlink("/dev/zero", p);
       },
       0},
      {"file over 1 MiB", [](const std::string& p) {
         // Valid JSON with a good token, followed by 1048576 spaces, so the size is the only
         // ground for rejecting it. If it were accepted, no sign-in prompt would appear and the
         // case would fail.
         WriteFile(p, "{\"access_token\":\"" + std::string(kToken) +
                          "\",\"expiry\":\"2999-01-01T00:00:00Z\"}" +
                          std::string(1 << 20, ' '));
       },
       0},
      // Unreadable, and a folder cannot be replaced by the new file either: refused before the
      // browser opens.
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }, 1,
       "<LOG>Unable to cache oauth token: ./quillmark-token.json is a folder; choose another "
       "place with QUILLMARK_TOKEN_FILE\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(work_.File(kTokenFile));
    c.make(work_.File(kTokenFile));
    TokenAnswer answer;
    answer.access_token = kToken;
    google_.SetTokenAnswer(answer);
    google_.AddAuthCode(kAuthCode);
    RunOptions options = Download();
    options.answer = PasteRedirect(kAuthCode);
    // Leaves room for a normal sign-in while a blocked open or an endless read still shows up as a
    // killed run.
    options.kill_after = std::chrono::seconds(15);
    RunResult result = RunQuillmark(options);
    EXPECT_FALSE(result.killed) << c.name;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.out;
    std::string out = MaskAll(result.out);
    if (!c.refused.empty()) {
      // Compared whole, so a prompt printed before the refusal would fail the case.
      EXPECT_EQ(out, c.refused) << c.name;
    } else {
      EXPECT_TRUE(out.starts_with("Go to the following link in your browser")) << c.name;
    }
    if (c.exit_code == 0) {
      // symlink_status does not follow links, so in the device case the link itself must have been
      // replaced by a regular file, not written through.
      EXPECT_TRUE(std::filesystem::is_regular_file(
          std::filesystem::symlink_status(work_.File(kTokenFile))))
          << c.name;
      EXPECT_EQ(ReadFile(work_.File("out.csv")), "new,row\n") << c.name;
    }
    // remove_all also copes with the folder case, and it deletes a link without touching what the
    // link points to.
    std::filesystem::remove_all(work_.File(kTokenFile));
    std::filesystem::remove(work_.File("out.csv"));
    EXPECT_TRUE(NamesIn(work_.path()).empty()) << c.name << ": no temporary file is left";
  }
}

// ---- repeated members --------------------------------------------------------------------

TEST_F(HostileE2E, RepeatedJsonMemberCountsByItsLastValue) {
  WriteTokenCache(work_, kToken, std::chrono::hours(1));
  struct Case {
    std::string name, body, want;
  };
  std::string many_rows;
  // 300 rows of 16 characters and 299 commas make 5099 bytes, so the first member is spread over
  // more than one 4096-byte block.
  for (int i = 0; i < 300; ++i) many_rows += (i ? "," : "") + std::string("[\"first-member\"]");
  const Case cases[] = {
      {"two values members", R"({"values":[["first"]],"range":"Sheet1","values":[["last","row"]]})",
       "last,row\n"},
      {"the first fills more than a buffer",
       R"({"values":[)" + many_rows + R"(],"values":[["last"]]})", "last\n"},
      {"a later null", R"({"values":[["first"]],"values":null})", ""},
  };
  for (const auto& c : cases) {
    google_.Override(Endpoint::kValuesGet, RawAnswer{200, "application/json", c.body});
    RunResult result = RunQuillmark(Download());
    EXPECT_EQ(result.exit_code, 0) << c.name << "\n" << result.out;
    EXPECT_EQ(ReadFile(work_.File("out.csv")), c.want) << c.name;
  }
  // From here on the service's own grid is served again, which the last check relies on.
  google_.ClearOverride(Endpoint::kValuesGet);

  // The token endpoint's answer: the last access_token is the one the service knows.
  std::filesystem::remove(work_.File(kTokenFile));
  google_.AddAuthCode(kAuthCode);
  // The service was told only of kToken. Had the tool kept "ya29.first", the read would be refused
  // and out.csv would not hold the grid's row.
  google_.Override(Endpoint::kToken,
                   RawAnswer{200, "application/json",
                             std::string(R"({"access_token":"ya29.first","access_token":")") +
                                 kToken + R"(","expires_in":3599})"});
  RunOptions options = Download();
  options.answer = PasteRedirect(kAuthCode);
  RunResult result = RunQuillmark(options);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(ReadFile(work_.File("out.csv")), "new,row\n");
}

}  // namespace
}  // namespace e2e
