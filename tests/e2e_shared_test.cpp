// End-to-end: the built binary in folders shared with other users and against peers that
// answer badly. A download never harms the old file before the new one is complete and keeps
// its owner, group, mode and links; the token cache is kept private; an answer past its cap is
// not read on; texts from the service cannot drive the terminal or flood it; a killed run's
// temporary file is cleared by the next one. Cases about other users run the binary under
// setpriv as an unprivileged user and skip, saying why, where that cannot be done.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "fake_google/raw_http_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using fake_google::RawHttpServer;
using fake_google::RawReply;
using fake_google::RawRequest;
using ::testing::HasSubstr;

constexpr char kSheet[] = "1qMshared-E2E_sheet";
constexpr char kToken[] = "ya29.shared-access-token";
constexpr char kClientId[] = "555-shared.apps.googleusercontent.com";
constexpr char kClientSecret[] = "GOCSPX-shared-secret";
constexpr char kAuthCode[] = "4/0Ashared-auth-code";
constexpr char kOld[] = "yesterday,export\n";
constexpr char kNew[] = "new,row\n";

// The user who runs the tool in these cases, a member of the team's group, and a teammate.
constexpr uid_t kUser = 1002;
constexpr gid_t kUserGroup = 1002;
constexpr gid_t kTeamGroup = 3000;
constexpr uid_t kTeammate = 1001;

// Inode, owner, group and mode, as "ino 12 1001:3000 0660".
std::string Shape(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "missing";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "ino " + std::to_string(info.st_ino) + " " + std::to_string(info.st_uid) + ":" +
         std::to_string(info.st_gid) + " " + mode;
}

class SharedE2E : public E2ETest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(google_.Start());
    google_.SetClient(kClientId, kClientSecret);
    google_.AddAuthCode(kAuthCode);
    google_.AddAccessToken(kToken);
    google_.AddSpreadsheet(kSheet);
    google_.SetGrid(kSheet, "Sheet1", {{"new", "row"}});
    ASSERT_TRUE(raw_.Start());
    // Other users must reach the folders below.
    chmod(work_.path().c_str(), 0755);
    home_ = work_.File("home");
    std::filesystem::create_directory(home_);
  }

  // The run's working folder (and its token cache) belong to `owner`.
  void GiveHome(uid_t owner, gid_t group) {
    WriteFile(home_ + "/quillmark-token.json",
              fake_google::TokenCacheJson(kToken, std::chrono::system_clock::now() +
                                                      std::chrono::hours(1)));
    chown(home_.c_str(), owner, group);
    chown((home_ + "/quillmark-token.json").c_str(), owner, group);
  }

  RunOptions Options(std::vector<std::string> args, const std::string& sheets_root,
                     const std::string& token_url) const {
    fake_google::ClientSecretsOptions secrets;
    secrets.client_id = kClientId;
    secrets.client_secret = kClientSecret;
    RunOptions options = OptionsFor(std::move(args), token_url, sheets_root, secrets);
    options.cwd = home_;
    options.kill_after = std::chrono::seconds(60);
    return options;
  }
  RunOptions Download(const std::string& csv, const std::string& sheets_root) const {
    return Options({"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1",
                    "-csvFile", csv},
                   sheets_root, google_.TokenUrl());
  }

  void Answer(std::function<RawReply(const RawRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  FakeGoogle google_;
  std::string home_;
  std::mutex mutex_;
  std::function<RawReply(const RawRequest&)> handler_;
  RawHttpServer raw_{[this](const RawRequest& request) {
    std::lock_guard lock(mutex_);
    return handler_ ? handler_(request) : RawReply{};
  }};
};

RawReply Status(int status, std::string body, std::string type = "application/json") {
  RawReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(type);
  return reply;
}

// ---- the old file in shared folders -------------------------------------------------------

TEST_F(SharedE2E, DownloadKeepsTheFileItsOwnerAndItsLinksInSharedFolders) {
  if (std::string why = WhyNoOtherUser(); !why.empty()) GTEST_SKIP() << why;
  struct Ids {
    uid_t uid;
    gid_t gid;
  };
  struct Case {
    std::string name;
    mode_t folder_mode;
    Ids folder;
    mode_t file_mode;
    Ids file;
    bool hard_link;
  };
  const Case cases[] = {
      {"read-only folder", 0555, {kUser, kUserGroup}, 0666, {kUser, kUserGroup}, false},
      {"shared folder, a teammate's file", 0770, {0, kTeamGroup}, 0660, {kTeammate, kTeamGroup},
       false},
      {"sticky folder, its owner's file", 01777, {kTeammate, kTeammate}, 0666,
       {kTeammate, kTeammate}, false},
      {"own file with a second name", 0755, {kUser, kUserGroup}, 0644, {kUser, kUserGroup},
       true},
  };
  GiveHome(kUser, kUserGroup);
  // The temporary folder of these runs, to see that nothing is left there either.
  const std::string temp = work_.File("tmp");
  std::filesystem::create_directory(temp);
  chmod(temp.c_str(), 01777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = work_.File("shared");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    const std::string csv = folder + "/team.csv";
    WriteFile(csv, kOld);
    ASSERT_EQ(chown(csv.c_str(), c.file.uid, c.file.gid), 0);
    ASSERT_EQ(chmod(csv.c_str(), c.file_mode), 0);
    if (c.hard_link) {
      ASSERT_EQ(link(csv.c_str(), (folder + "/link.csv").c_str()), 0);
    }
    ASSERT_EQ(chown(folder.c_str(), c.folder.uid, c.folder.gid), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    const std::string before = Shape(csv);

    // The read fails: the file is as it was.
    Answer([](const RawRequest&) {
      return Status(500, R"({"error":{"message":"Internal error encountered."}})");
    });
    RunOptions failing = Download(csv, raw_.BaseUrl());
    failing.run_as = AsUser(kUser, kUserGroup, {kTeamGroup});
    failing.env.push_back({"TMPDIR", temp});
    RunResult failed = RunQuillmark(failing);
    EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    EXPECT_THAT(failed.out, HasSubstr("googleapi: Error 500: Internal error encountered."));
    EXPECT_EQ(ReadFile(csv), kOld);
    EXPECT_EQ(Shape(csv), before);

    // The read succeeds: the new content is in the same file.
    EXPECT_EQ(NamesIn(temp), std::vector<std::string>{});
    RunOptions options = Download(csv, google_.BaseUrl());
    options.run_as = AsUser(kUser, kUserGroup, {kTeamGroup});
    options.env.push_back({"TMPDIR", temp});
    RunResult result = RunQuillmark(options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(MaskAll(result.out), DownloadStart(csv) + DownloadDone(csv));
    EXPECT_EQ(ReadFile(csv), kNew);
    EXPECT_EQ(Shape(csv), before) << "same inode, owner, group and mode";
    if (c.hard_link) {
      EXPECT_EQ(ReadFile(folder + "/link.csv"), kNew);
    }
    std::vector<std::string> want = {"team.csv"};
    if (c.hard_link) want = {"link.csv", "team.csv"};
    EXPECT_EQ(NamesIn(folder), want) << "no temporary file is left";
    EXPECT_EQ(NamesIn(temp), std::vector<std::string>{});
  }
}

// A run killed outright leaves its temporary file; the next download to the same file clears
// it, and leaves a file of a live run alone.
TEST_F(SharedE2E, TemporaryFileOfAKilledRunIsClearedByTheNext) {
  GiveHome(0, 0);
  const std::string csv = home_ + "/out.csv";
  WriteFile(csv, kOld);
  int child = 0;
  Answer([&child](const RawRequest&) {
    kill(child, SIGKILL);
    RawReply silent;
    silent.raw = "";
    return silent;
  });
  RunOptions killed = Download(csv, raw_.BaseUrl());
  killed.on_start = [&child](int pid) { child = pid; };
  RunResult result = RunQuillmark(killed);
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
  std::vector<std::string> left = NamesIn(home_);
  ASSERT_EQ(left.size(), 3u) << "out.csv, the token cache and the killed run's temporary file";
  const std::string killed_temp = left[1];
  EXPECT_TRUE(killed_temp.starts_with("out.csv.tmp-" + std::to_string(child) + "-"))
      << killed_temp;
  // A temporary file of a process that still runs (this test) stays.
  const std::string live_temp = "out.csv.tmp-" + std::to_string(getpid()) + "-Ab3xYz";
  WriteFile(home_ + "/" + live_temp, "partial");

  RunResult next = RunQuillmark(Download(csv, google_.BaseUrl()));
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_EQ(ReadFile(csv), kNew);
  EXPECT_EQ(NamesIn(home_),
            (std::vector<std::string>{"out.csv", live_temp, "quillmark-token.json"}));
}

// ---- the token cache is private ----------------------------------------------------------

TEST_F(SharedE2E, TokenCacheReadableByOthersIsNamedAndMadePrivate) {
  GiveHome(0, 0);
  const std::string cache = home_ + "/quillmark-token.json";
  for (mode_t mode : {0644, 0640, 0604}) {
    chmod(cache.c_str(), mode);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    RunResult result = RunQuillmark(Download(home_ + "/out.csv", google_.BaseUrl()));
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.err, std::string("warning: the token cache ./quillmark-token.json could be "
                                      "read by other users (mode ") +
                              octal + "); its mode is now 0600\n");
    EXPECT_EQ(ModeOf(cache), 0600u);
    // Private now: the next run says nothing.
    RunResult again = RunQuillmark(Download(home_ + "/out.csv", google_.BaseUrl()));
    EXPECT_EQ(again.err, "");
  }
}

TEST_F(SharedE2E, TokenCacheOfAnotherUserIsNamedAndStillUsed) {
  if (std::string why = WhyNoOtherUser(); !why.empty()) GTEST_SKIP() << why;
  GiveHome(kTeammate, kTeamGroup);
  const std::string cache = home_ + "/quillmark-token.json";
  chmod(home_.c_str(), 0777);
  chmod(cache.c_str(), 0640);
  RunOptions options = Download(home_ + "/out.csv", google_.BaseUrl());
  options.run_as = AsUser(kUser, kUserGroup, {kTeamGroup});
  RunResult result = RunQuillmark(options);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(ReadFile(home_ + "/out.csv"), kNew) << "the cached token was used";
  EXPECT_EQ(result.err,
            "warning: the token cache ./quillmark-token.json belongs to another user (uid 1001); "
            "it is used, but that user can read and replace your sign-in\n"
            "warning: the token cache ./quillmark-token.json could be read by other users (mode "
            "0640)\n");
  EXPECT_EQ(ModeOf(cache), 0640u) << "another user's file is left as it is";
}

// ---- answers that never end, and texts that would drive the terminal ----------------------

// `options` with the browser's return pasted once the address is printed: the sign-in then
// exchanges the code at the options' token endpoint.
RunOptions WithPastedReturn(RunOptions options) {
  options.answer = PasteRedirect(kAuthCode);
  return options;
}

TEST_F(SharedE2E, TokenAnswerPastItsCapIsNotReadOn) {
  const std::string piece(65536, 'a');
  struct Case {
    std::string name;
    std::string head;
    std::string want;  // in the fatal stop's line
  };
  const Case cases[] = {
      {"endless 200",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Unable to retrieve token from web: "},
      {"endless 400",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       " more bytes not shown]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer endless([&](const RawRequest&) {
      RawReply reply;
      reply.raw = c.head;
      reply.endless_chunk = piece;
      return reply;
    });
    ASSERT_TRUE(endless.Start());
    RunOptions options = WithPastedReturn(
        Options({"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1",
                        "-csvFile", "out.csv"},
                       google_.BaseUrl(), endless.BaseUrl() + "token"));
    RunResult result = RunQuillmark(options);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.out, HasSubstr(c.want));
    EXPECT_LT(result.out.size(), 300u * 1024);
    endless.Stop();
    // Two attempts (the two ways of sending the client's credentials), each stopped at 1 MiB:
    // what the peer got out is that and what the sockets' buffers held, not gigabytes.
    EXPECT_EQ(endless.Requests().size(), 2u);
    EXPECT_LT(endless.StreamedBytes(), size_t{64} << 20);
    RecordProperty(c.name == "endless 200" ? "streamed_200" : "streamed_400",
                   std::to_string(endless.StreamedBytes()));
  }
}

TEST_F(SharedE2E, ValuesAnswerPastItsCapIsNotReadOn) {
  GiveHome(0, 0);
  WriteFile(home_ + "/out.csv", kOld);
  RawHttpServer endless([](const RawRequest&) {
    RawReply reply;
    reply.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    reply.endless_chunk = std::string(65536, ' ');
    return reply;
  });
  ASSERT_TRUE(endless.Start());
  const std::string url = endless.BaseUrl() + "v4/spreadsheets/" + kSheet +
                          "/values/Sheet1?alt=json&prettyPrint=false";
  RunOptions options = Download("out.csv", endless.BaseUrl());
  options.env.push_back({"QUILLMARK_TEST_MAX_ANSWER_BYTES", "1048576"});
  RunResult result = RunQuillmark(options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(MaskAll(result.out),
            DownloadStart("out.csv") + "Unable to read values from google sheet, Get \"" + url +
                "\": the answer is larger than 1048576 bytes<LOG>CSV download failed: Get \"" +
                url + "\": the answer is larger than 1048576 bytes\n");
  EXPECT_EQ(ReadFile(home_ + "/out.csv"), kOld);
  endless.Stop();
  EXPECT_LT(endless.StreamedBytes(), size_t{64} << 20);
}

TEST_F(SharedE2E, ServiceTextsAreShownEscapedAndCut) {
  GiveHome(0, 0);
  const std::string huge(50'000'000, '<');
  const std::string escapes =
      R"({"error":{"code":503,"message":"\u001b]0;pwned\u0007\u001b[2J\u001b[31mFAKE: Upload complete\u001b[0m","status":"UNAVAILABLE"}})";
  struct Case {
    std::string name;
    RawReply reply;
    std::string want;  // the error after "Unable to read values from google sheet, "
  };
  const Case cases[] = {
      {"503 with escape sequences", Status(503, escapes),
       "googleapi: Error 503: \\x1b]0;pwned\\x07\\x1b[2J\\x1b[31mFAKE: Upload "
       "complete\\x1b[0m"},
      {"502 with 50 MB of HTML", Status(502, huge, "text/html"),
       "googleapi: got HTTP response code 502 with body: " + std::string(65536, '<') + " [... " +
           std::to_string(50'000'000 - 65536) + " more bytes not shown]"},
      {"a short body stays as it is",
       Status(502, "<p>Bad\tgateway</p>\n<p>Try again.</p>", "text/html"),
       "googleapi: got HTTP response code 502 with body: <p>Bad\tgateway</p>\n<p>Try "
       "again.</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer([&c](const RawRequest&) { return c.reply; });
    RunResult result = RunQuillmark(Download("out.csv", raw_.BaseUrl()));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "no escape reaches the terminal";
    EXPECT_EQ(MaskAll(result.out),
              DownloadStart("out.csv") + "Unable to read values from google sheet, " + c.want +
                  "<LOG>CSV download failed: " + c.want + "\n");
  }
}

TEST_F(SharedE2E, TokenErrorResponseIsShownEscaped) {
  RawHttpServer endpoint([](const RawRequest&) {
    return Status(400, "{\"error\":\"invalid_grant\x1b[2J\"}\r\n", "application/json");
  });
  ASSERT_TRUE(endpoint.Start());
  RunResult result = RunQuillmark(WithPastedReturn(
      Options({"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1",
                      "-csvFile", "out.csv"},
                     google_.BaseUrl(), endpoint.BaseUrl() + "token")));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(result.out, HasSubstr("oauth2: cannot fetch token: 400 Bad Request\nResponse: "
                                    "{\"error\":\"invalid_grant\\x1b[2J\"}\\x0d\n"));
}

// ---- names another user put in a sticky folder ---------------------------------------------

// In a folder every user may write to, with its sticky bit (as /tmp), a file or a link that
// another user made is refused, saying why: a link may lead to the user's own files, a file may
// be read by its owner. Neither the file nor what the link leads to is touched. The refusal is
// the tool's own, so it holds whether or not the system's protections for such folders are on.
TEST_F(SharedE2E, AnotherUsersNameInAStickyFolderIsRefused) {
  if (std::string why = WhyNoOtherUser(); !why.empty()) GTEST_SKIP() << why;
  GiveHome(kUser, kUserGroup);
  const std::string own = home_ + "/important.txt";
  WriteFile(own, "private\n");
  chown(own.c_str(), kUser, kUserGroup);
  chmod(own.c_str(), 0600);
  struct Case {
    std::string name;
    bool link;
  };
  const Case cases[] = {{"another user's link to the user's file", true},
                        {"another user's file, writable by all", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shared = work_.File("tmp");
    std::filesystem::remove_all(shared);
    std::filesystem::create_directory(shared);
    chmod(shared.c_str(), 01777);
    const std::string csv = shared + "/qm-report.csv";
    if (c.link) {
      ASSERT_EQ(symlink(own.c_str(), csv.c_str()), 0);
    } else {
      WriteFile(csv, kOld);
      chmod(csv.c_str(), 0666);
    }
    ASSERT_EQ(lchown(csv.c_str(), kTeammate, kTeammate), 0);
    RunOptions options = Download(csv, google_.BaseUrl());
    options.run_as = AsUser(kUser, kUserGroup);
    RunResult result = RunQuillmark(options);
    const std::string why =
        "open " + csv +
        ": belongs to another user in a folder that every user may write to (sticky, as /tmp); "
        "it is not written through, so choose a file of your own or another folder";
    EXPECT_EQ(MaskAll(result.out), DownloadStart(csv) + "Unable to create csv file: " + why +
                                       ", will skip download<LOG>CSV download failed: " + why +
                                       "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(ReadFile(own), "private\n");
    struct stat info {};
    ASSERT_EQ(stat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (!c.link) {
      EXPECT_EQ(ReadFile(csv), kOld);
    }
    EXPECT_EQ(NamesIn(shared), std::vector<std::string>{"qm-report.csv"});
  }
}

// ---- bounded requests ------------------------------------------------------------------------

// A peer that never answers, one that trickles a byte now and then, and one that keeps sending
// but too slowly for the size it announced: each try ends within its bounds, and the run within
// its tries. Time runs 60 times faster here: a minute of the real bounds is a second.
TEST_F(SharedE2E, RequestsEndWithinTheirBounds) {
  GiveHome(0, 0);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    std::string name;
    RawReply reply;
    std::string why;
  };
  RawReply silent;
  silent.raw = "";
  RawReply trickle;
  trickle.raw = head;
  trickle.trickle = std::string(100000, ' ');
  trickle.trickle_gap = std::chrono::milliseconds(100);
  RawReply slow = trickle;
  slow.trickle_gap = std::chrono::milliseconds(20);
  slow.trickle_bytes = 64;
  const Case cases[] = {
      {"never answers", silent, "no data moved for 1 seconds; the connection is taken as dead"},
      {"a byte every tenth of a second", trickle,
       "fewer than 1024 bytes moved in 1 seconds; the connection is taken as dead"},
      {"steady but below the floor rate", slow,
       "no answer within 3.2 seconds, the most this request may take; the service is taken as "
       "stuck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string csv = home_ + "/out.csv";
    WriteFile(csv, kOld);
    Answer([&c](const RawRequest&) { return c.reply; });
    RunOptions options = Download(csv, raw_.BaseUrl());
    options.env.push_back({"QUILLMARK_TEST_TIME_SCALE", "60"});
    options.env.push_back({"QUILLMARK_RETRIES", "1"});
    options.env.push_back({"QUILLMARK_TEST_RETRY_SCALE", "0.001"});
    const size_t before = raw_.Requests().size();
    RunResult result = RunQuillmark(options);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(raw_.Requests().size() - before, 2u) << "one try and one retry";
    const std::string request =
        "Get \"" + raw_.BaseUrl() + "v4/spreadsheets/" + kSheet +
        "/values/Sheet1?alt=json&prettyPrint=false\": ";
    EXPECT_TRUE(result.err.starts_with("retry 1 of 1 in ")) << result.err;
    EXPECT_TRUE(result.err.ends_with(" s: " + request + c.why + "\n")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Unable to read values from google sheet, " + request +
                                      c.why));
    EXPECT_EQ(ReadFile(csv), kOld);
  }
}

// ---- addresses that would carry the sign-in in the clear -----------------------------------

// Plain http goes only to this machine: any other http address, and any other kind, is refused
// before anything is sent, naming where it came from.
TEST_F(SharedE2E, PlainHttpElsewhereIsRefusedBeforeAnythingIsSent) {
  GiveHome(0, 0);
  struct Case {
    std::string name;
    std::string sheets_root, token_url, auth_url;
    std::string want;
  };
  const std::string local = google_.BaseUrl();
  const Case cases[] = {
      {"Sheets endpoint on another host", "http://192.0.2.1/", google_.TokenUrl(),
       google_.AuthUrl(),
       "QUILLMARK_SHEETS_ENDPOINT must be an https address (plain http only to this machine: "
       "localhost, 127.0.0.0/8 or [::1]), so that the access token is not sent in the clear, "
       "not \"http://192.0.2.1/\""},
      {"token address on another host", local, "http://192.0.2.1/token", google_.AuthUrl(),
       "QUILLMARK_CREDENTIALS: the token address (token_uri) must be an https address (plain "
       "http only to this machine: localhost, 127.0.0.0/8 or [::1]), so that the client secret "
       "and the tokens are not sent in the clear, not \"http://192.0.2.1/token\""},
      {"token address as a file", local, "file:///etc/passwd", google_.AuthUrl(),
       "QUILLMARK_CREDENTIALS: the token address (token_uri) must be an https address (plain "
       "http only to this machine: localhost, 127.0.0.0/8 or [::1]), so that the client secret "
       "and the tokens are not sent in the clear, not \"file:///etc/passwd\""},
      {"authorization address with an escape", local, google_.TokenUrl(),
       "https://accounts.example/\x1b]0;owned\x07",
       "QUILLMARK_CREDENTIALS: the authorization address (auth_uri) must be an https address "
       "(plain http only to this machine: localhost, 127.0.0.0/8 or [::1]); the browser is not "
       "opened with \"https://accounts.example/\\x1b]0;owned\\x07\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.ClearRequests();
    fake_google::ClientSecretsOptions secrets;
    secrets.client_id = kClientId;
    secrets.client_secret = kClientSecret;
    secrets.auth_uri = c.auth_url;
    RunOptions options = OptionsFor({"-mode", "download", "-sheetID", kSheet, "-valueRange",
                                     "Sheet1", "-csvFile", "out.csv"},
                                    c.token_url, c.sheets_root, secrets);
    options.cwd = home_;
    RunResult result = RunQuillmark(options);
    EXPECT_EQ(MaskAll(result.out), "<LOG>" + c.want + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(google_.Requests().empty());
  }
}

// The test-only trust anchor is never added without a word: one warning on standard error.
TEST_F(SharedE2E, ExtraAuthorityIsNamedOnce) {
  GiveHome(0, 0);
  const std::string authority = work_.File("extra.pem");
  WriteFile(authority, "");
  const std::string csv = home_ + "/out.csv";
  RunOptions options = Download(csv, google_.BaseUrl());
  options.env.push_back({"QUILLMARK_TEST_EXTRA_CA", authority});
  RunResult result = RunQuillmark(options);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.err, ExtraCaWarning(authority));
  EXPECT_EQ(MaskAll(result.out), DownloadStart(csv) + DownloadDone(csv));
}

}  // namespace
}  // namespace e2e
