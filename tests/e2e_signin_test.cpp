// End-to-end: the two opt-in sign-in settings. QUILLMARK_OFFLINE_ACCESS asks for a refresh token
// and renews an expired cached token through it; QUILLMARK_LOOPBACK_REDIRECT catches the
// browser's return on the loopback redirect address, with PKCE. A stand-in browser, started in
// the background by the fake opener, plays the user's browser against the fake authorization
// endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "gmock/gmock.h"
#include "google/pkce.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using namespace test_client;

using fake_google::FormValue;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kScopeQuery[] = "scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fspreadsheets";

constexpr char kSignedInPage[] = "Quillmark is signed in; you can close this tab.";

std::string QueryOf(const std::string& address) {
  size_t question = address.find('?');
  return question == std::string::npos ? "" : address.substr(question + 1);
}

std::string Param(const std::string& address, const std::string& key) {
  return FormValue(fake_google::ParseForm(QueryOf(address)), key).value_or("");
}

// A fake opener that records its calls and starts the stand-in browser in the background with
// the given plan (see stand_in_browser.cpp), so that the opener itself returns at once.
class StandInOpener {
 public:
  // `then` is the rest of the opener's shell script, run once the stand-in has been started;
  // $record names the stand-in's record file. The default ends the opener at once.
  explicit StandInOpener(const std::string& plan, const std::string& then = "exit 0\n") {
    WriteFile(dir_.File("plan"), plan);
    std::string script =
        "#!/bin/sh\n"
        "record='" + dir_.File("record") + "'\n"
        "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; "
        "printf '\\n'; } >> '" +
        dir_.File("calls") +
        "'\n"
        "for a in \"$@\"; do last=\"$a\"; done\n"
        "'" STAND_IN_BROWSER "' '" +
        dir_.File("plan") + "' '" + dir_.File("record") +
        "' \"$last\" </dev/null >/dev/null 2>&1 &\n" +
        then;
    for (const char* name : {"xdg-open", "open"}) {
      WriteFile(dir_.File(name), script);
      chmod(dir_.File(name).c_str(), 0755);
    }
  }
  const std::string& bin_dir() const { return dir_.path(); }

  // The stand-in's record, one line per request, once it has finished (or after 20 seconds).
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
      std::string text = ReadFile(dir_.File("record")).value_or("");
      if (text.ends_with("done\n")) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
          if (line != "done") lines.push_back(line);
        }
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the stand-in browser did not finish";
    return lines;
  }

 private:
  TempFolder dir_;
};

// A socket listening on 127.0.0.1 at a port the system chose, which it holds until destroyed.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 1);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
int FreePort() { return TakenPort().port(); }

class SignInE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartWithClient(google_, kClientId, kClientSecret, kAuthCode, kAccessToken,
                                kRefreshToken));
    google_.AddSpreadsheet("sheet-1");
    google_.SetGrid("sheet-1", "Sheet1", {{"a", "b"}, {"1", "2"}});
  }

  RunOptions Options(std::vector<std::pair<std::string, std::string>> settings,
                     const std::string& redirect = "http://localhost",
                     std::vector<std::string> args = {}) const {
    fake_google::ClientSecretsOptions secrets;
    secrets.client_id = kClientId;
    secrets.client_secret = kClientSecret;
    secrets.redirect_uris = {redirect};
    secrets.auth_uri = google_.AuthUrl();
    RunOptions options = OptionsFor(std::move(args), google_, secrets);
    options.env.emplace_back("TZ", "UTC0");
    options.env.insert(options.env.end(), settings.begin(), settings.end());
    options.kill_after = std::chrono::seconds(30);
    return options;
  }

  // Texts no output and no page may show: the client secret, codes, tokens and verifiers.
  std::vector<std::string> Secrets() const {
    std::vector<std::string> secrets = {kClientSecret,  FormEncode(kClientSecret),
                                        kAuthCode,      kAuthCodeEscaped,
                                        kAccessToken,   kRefreshToken,
                                        kCachedToken,   "0Afake-AUTH-code",
                                        "0Afake-issued-"};
    for (const auto& request : google_.RequestsTo(Endpoint::kToken)) {
      if (auto verifier = FormValue(request.Form(), "code_verifier")) secrets.push_back(*verifier);
    }
    return secrets;
  }

  void ExpectNoSecrets(const std::string& text) const {
    for (const std::string& secret : Secrets()) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }

  RunResult Run(const RunOptions& options) const {
    RunResult result = RunChecked(options);
    ExpectNoSecrets(result.out);
    ExpectNoSecrets(result.err);
    return result;
  }

  // The authorization address for the fake's endpoint, parameters in key order.
  std::string ExpectedAddress(const std::string& address, const std::string& redirect,
                              bool offline, bool pkce) const {
    std::string want = google_.AuthUrl() + "?access_type=" + (offline ? "offline" : "online") +
                       "&client_id=" + FormEncode(kClientId);
    if (pkce) {
      want += "&code_challenge=" + Param(address, "code_challenge") +
              "&code_challenge_method=S256";
    }
    if (offline) want += "&prompt=consent";
    return want + "&redirect_uri=" + FormEncode(redirect) + "&response_type=code&" +
           kScopeQuery + "&state=" + Param(address, "state");
  }

  // The one code exchange: its redirect_uri is the printed one and its verifier matches the
  // printed challenge.
  void ExpectExchangeBoundTo(const std::string& address) {
    auto requests = google_.RequestsTo(Endpoint::kToken);
    ASSERT_EQ(requests.size(), 1u);
    auto form = requests[0].Form();
    EXPECT_EQ(FormValue(form, "grant_type"), "authorization_code");
    EXPECT_EQ(FormValue(form, "redirect_uri"), Param(address, "redirect_uri"));
    std::string verifier = FormValue(form, "code_verifier").value_or("");
    EXPECT_THAT(verifier, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
    EXPECT_EQ(quillmark::google::PkceChallenge(verifier), Param(address, "code_challenge"));
  }

  std::string TokenPath() const { return work_.File(kTokenFile); }

  FakeGoogle google_;
};

TEST_F(SignInE2ETest, OfflineAccessAsksForARefreshTokenAndLaterRunsRenewWithoutTheBrowser) {
  const std::pair<std::string, std::string> offline{"QUILLMARK_OFFLINE_ACCESS", "1"};
  RunOptions first = Options({offline});
  first.answer = [](const std::string& out) -> std::optional<std::string> {
    auto address = PrintedAddress(out);
    if (!address) return std::nullopt;
    return "http://localhost/?state=" + Param(*address, "state") + "&code=" + kAuthCodeEscaped +
           kScopeParam + "\n";
  };
  RunResult result = Run(first);
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(*address, ExpectedAddress(*address, "http://localhost", true, false));
  EXPECT_EQ(MaskLogPrefixes(result.out), kPrompt + *address + "\n" + kBrowserOk + kMatched + kSaving);
  EXPECT_EQ(result.exit_code, 0);
  std::string saved = ReadFile(TokenPath()).value_or("");
  EXPECT_THAT(saved, HasSubstr(std::string("\"refresh_token\":\"") + kRefreshToken + "\""));
  struct stat info {};
  ASSERT_EQ(stat(TokenPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // An hour later the access token has run out; the refresh token renews it.
  WriteTokenCache(work_, kCachedToken, std::chrono::seconds(-60), kRefreshToken);
  const std::string expired = *ReadFile(TokenPath());
  google_.ClearRequests();
  std::string csv = work_.File("out.csv");
  RunResult later = Run(Options({offline}, "http://localhost",
                                {"-mode", "download", "-sheetID", "sheet-1", "-valueRange",
                                 "Sheet1", "-csvFile", csv}));
  EXPECT_EQ(MaskLogPrefixes(later.out), "<LOG>Start downloading csv file to " + csv +
                                            "\n<LOG>Download " + csv + " successfully.\n");
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(ReadFile(csv), "a,b\n1,2\n");
  auto renewals = google_.RequestsTo(Endpoint::kToken);
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(FormValue(renewals[0].Form(), "grant_type"), "refresh_token");
  EXPECT_EQ(FormValue(renewals[0].Form(), "refresh_token"), kRefreshToken);
  EXPECT_EQ(ReadFile(TokenPath()), expired) << "a renewal is never written back";
  EXPECT_EQ(browser_.Calls().size(), 1u) << "only the first run opened the browser";

  // A run without the setting (a job without the user's settings) renews it all the same, and
  // keeps the file.
  google_.ClearRequests();
  RunResult without = Run(Options({}, "http://localhost",
                                  {"-mode", "download", "-sheetID", "sheet-1", "-valueRange",
                                   "Sheet1", "-csvFile", csv}));
  EXPECT_FALSE(PrintedAddress(without.out)) << without.out;
  EXPECT_EQ(without.exit_code, 0) << without.out;
  EXPECT_EQ(google_.RequestsTo(Endpoint::kToken).size(), 1u);
  EXPECT_EQ(ReadFile(TokenPath()), expired);
  EXPECT_EQ(browser_.Calls().size(), 1u);
}

// A renewal that fails on the way or meets a busy endpoint keeps the saved sign-in for a later
// run; only the endpoint's refusal of the refresh token removes it.
TEST_F(SignInE2ETest, RenewalThatFailsOnTheWayKeepsTheCache) {
  struct Case {
    std::string name;
    int status;  // 0: nobody answers at the token endpoint
    std::string retries;
  };
  const Case cases[] = {
      {"503", 503, "0"}, {"429", 429, "0"}, {"500", 500, "0"},
      {"503 every time, with retries", 503, "2"}, {"refused connection", 0, "0"},
  };
  for (const Case& c : cases) {
    WriteTokenCache(work_, kCachedToken, std::chrono::seconds(-60), kRefreshToken);
    const std::string saved = *ReadFile(TokenPath());
    google_.ClearRequests();
    google_.Override(Endpoint::kToken,
                     RawAnswer{c.status, "application/json", R"({"error":"backendError"})"});
    RunOptions options = Options({{"QUILLMARK_RETRIES", c.retries},
                                  {"QUILLMARK_TEST_RETRY_SCALE", "0.001"}});
    if (c.status == 0) {
      fake_google::ClientSecretsOptions secrets;
      secrets.client_id = kClientId;
      secrets.client_secret = kClientSecret;
      secrets.redirect_uris = {"http://localhost"};
      secrets.auth_uri = google_.AuthUrl();
      options.env[0] = {"QUILLMARK_CREDENTIALS", Credentials("http://127.0.0.1:1/token", secrets)};
    }
    RunResult result = Run(options);
    google_.ClearOverride(Endpoint::kToken);
    EXPECT_FALSE(PrintedAddress(result.out)) << c.name << "\n" << result.out;
    EXPECT_THAT(MaskLogPrefixes(result.out),
                ::testing::StartsWith("<LOG>Unable to renew the saved sign-in "
                                      "(./quillmark-token.json is kept; run again later): "))
        << c.name;
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(ReadFile(TokenPath()), saved) << c.name;
    if (c.retries == "2") {
      // Tried three times in all: a busy endpoint is not asked again the other way.
      EXPECT_EQ(google_.RequestsTo(Endpoint::kToken).size(), 3u) << c.name;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    }
  }
}

TEST_F(SignInE2ETest, RefusedRenewalFallsBackToTheBrowser) {
  WriteTokenCache(work_, kCachedToken, std::chrono::seconds(-60), "1//REVOKED-refresh-token");
  RunResult result = Run(Options({{"QUILLMARK_OFFLINE_ACCESS", "1"}}));
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(MaskLogPrefixes(result.out),
            "<LOG>The saved sign-in could not be renewed (oauth2: cannot fetch token: 400 Bad "
            "Request); sign in again in the browser\n" +
                std::string(kPrompt) + *address + "\n" + kBrowserOk +
                "<LOG>Unable to read authorization code: EOF\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

// A refusal no retry can cure (a refresh token of another client: Google answers 401
// unauthorized_client) ends the run with one line that says what to do, sent once, without the
// browser; the file stays for the user to decide on.
TEST_F(SignInE2ETest, RenewalRefusedForGoodEndsWithOneLine) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string shown;  // the status as the line gives it
  };
  const Case cases[] = {
      {"unauthorized_client", 401,
       R"({"error":"unauthorized_client","error_description":"Unauthorized"})",
       "401 Unauthorized"},
      {"another 400", 400, R"({"error":"invalid_request"})", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    WriteTokenCache(work_, kCachedToken, std::chrono::seconds(-60), kRefreshToken);
    const std::string saved = *ReadFile(TokenPath());
    google_.ClearRequests();
    google_.Override(Endpoint::kToken, RawAnswer{c.status, "application/json", c.body});
    RunResult result = Run(Options({{"QUILLMARK_RETRIES", "3"},
                                    {"QUILLMARK_TEST_RETRY_SCALE", "0.001"}}));
    google_.ClearOverride(Endpoint::kToken);
    EXPECT_EQ(MaskLogPrefixes(result.out),
              "<LOG>The token endpoint will not renew the saved sign-in in "
              "./quillmark-token.json (oauth2: cannot fetch token: " +
                  c.shown +
                  "); delete ./quillmark-token.json and run again to sign in\n")
        << c.name;
    EXPECT_EQ(result.err, "") << c.name << ": nothing is retried";
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(ReadFile(TokenPath()), saved) << c.name;
    // Each way of sending the client's credentials once.
    EXPECT_EQ(google_.RequestsTo(Endpoint::kToken).size(), 2u) << c.name;
    EXPECT_EQ(browser_.Calls().size(), 0u) << c.name;
  }
}

// A token address the client cannot use fails the same way every time: it is tried once, in one
// way of sending the credentials, and the line does not ask to run again later.
TEST_F(SignInE2ETest, MalformedTokenAddressIsTriedOnce) {
  WriteTokenCache(work_, kCachedToken, std::chrono::seconds(-60), kRefreshToken);
  const std::string saved = *ReadFile(TokenPath());
  fake_google::ClientSecretsOptions secrets;
  secrets.client_id = kClientId;
  secrets.client_secret = kClientSecret;
  secrets.redirect_uris = {"http://localhost"};
  secrets.auth_uri = google_.AuthUrl();
  RunOptions options = Options({{"QUILLMARK_RETRIES", "3"},
                                {"QUILLMARK_TEST_RETRY_SCALE", "0.001"}});
  options.env[0] = {"QUILLMARK_CREDENTIALS", Credentials("https://[::1/token", secrets)};
  RunResult result = Run(options);
  EXPECT_THAT(MaskLogPrefixes(result.out),
              ::testing::StartsWith("<LOG>Unable to renew the saved sign-in "
                                    "(./quillmark-token.json is kept): Post \"https://[::1/token\": "));
  EXPECT_EQ(result.err, "") << "no retry";
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(ReadFile(TokenPath()), saved);
  EXPECT_TRUE(google_.RequestsTo(Endpoint::kToken).empty());
}

// The stand-in browser consents at the fake authorization endpoint and follows its redirect to
// the listener; standard input is at its end from the start, which does not end the wait.
TEST_F(SignInE2ETest, BrowserReturnCompletesTheSignIn) {
  struct Case {
    std::string name;
    std::string redirect;
    std::string listened;  // the redirect the address must carry, as a regular expression
    bool offline;
  };
  const std::string fixed = std::to_string(FreePort());
  const Case cases[] = {
      {"localhost, port chosen", "http://localhost", "http://localhost:[0-9]+", false},
      {"127.0.0.1 with a path", "http://127.0.0.1/oauth/cb", "http://127.0.0.1:[0-9]+/oauth/cb",
       false},
      {"fixed port, with offline access", "http://localhost:" + fixed + "/",
       "http://localhost:" + fixed + "/", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(TokenPath());
    google_.ClearRequests();
    StandInOpener opener("authorize\nget {RETURN}\n");
    std::vector<std::pair<std::string, std::string>> settings = {
        {"QUILLMARK_LOOPBACK_REDIRECT", "1"}};
    if (c.offline) settings.emplace_back("QUILLMARK_OFFLINE_ACCESS", "1");
    RunOptions options = Options(settings, c.redirect);
    options.path_prefix = opener.bin_dir();
    RunResult result = Run(options);
    std::vector<std::string> record = opener.Record();
    for (const std::string& page : record) ExpectNoSecrets(page);
    auto address = PrintedAddress(result.out);
    ASSERT_TRUE(address) << c.name << "\n" << result.out;
    std::string redirect = Param(*address, "redirect_uri");
    EXPECT_TRUE(std::regex_match(redirect, std::regex(c.listened))) << c.name << ": " << redirect;
    EXPECT_EQ(*address, ExpectedAddress(*address, redirect, c.offline, true)) << c.name;
    EXPECT_EQ(MaskLogPrefixes(result.out),
              kPrompt + *address + "\n" + kBrowserOk + kMatched + kSaving)
        << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.exit_code, 0) << c.name;
    ExpectExchangeBoundTo(*address);
    ASSERT_EQ(record.size(), 2u) << c.name;
    EXPECT_THAT(record[0], ::testing::StartsWith("302\t")) << c.name;
    EXPECT_THAT(record[1], ::testing::StartsWith("200\t")) << c.name;
    EXPECT_THAT(record[1], HasSubstr(kSignedInPage)) << c.name;
    std::string saved = ReadFile(TokenPath()).value_or("");
    EXPECT_THAT(saved, HasSubstr(std::string("\"access_token\":\"") + kAccessToken)) << c.name;
  }
}

// An opener that stays in the foreground (a terminal browser) until the browser's first visit
// to the listener has been answered: the listener is served while it runs, a return with the
// state but neither code nor error is refused, and the opener's line follows when it ends.
TEST_F(SignInE2ETest, ListenerIsServedWhileTheOpenerRuns) {
  StandInOpener opener("authorize\nget {REDIRECT}/?state={STATE}&scope=x\nget {RETURN}\n",
                       "i=0\n"
                       "while [ $i -lt 150 ] && [ \"$(grep -c . \"$record\" 2>/dev/null)\" != 2 ]; do\n"
                       "  sleep 0.1; i=$((i+1))\n"
                       "done\n"
                       "exit 0\n");
  RunOptions options = Options({{"QUILLMARK_LOOPBACK_REDIRECT", "1"}});
  options.path_prefix = opener.bin_dir();
  options.kill_after = std::chrono::seconds(40);
  RunResult result = Run(options);
  std::vector<std::string> record = opener.Record();
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(MaskLogPrefixes(result.out),
            kPrompt + *address + "\n" + kBrowserOk + kMatched + kSaving);
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(record.size(), 3u);
  EXPECT_THAT(record[1], ::testing::StartsWith("400\t")) << "answered while the opener ran";
  EXPECT_THAT(record[1], HasSubstr("neither an authorization code nor an error"));
  EXPECT_THAT(record[2], ::testing::StartsWith("200\t"));
  ExpectExchangeBoundTo(*address);
}

// The pasted address is read while the opener still runs: the opener sees the token cache
// written before it gives up.
TEST_F(SignInE2ETest, PasteIsReadWhileTheOpenerRuns) {
  WriteFile(work_.File("opener-saw"), "");
  const std::string script =
      "i=0\n"
      "while [ $i -lt 100 ] && [ ! -e '" + TokenPath() + "' ]; do sleep 0.1; i=$((i+1)); done\n"
      "if [ -e '" + TokenPath() + "' ]; then echo token >> '" + work_.File("opener-saw") +
      "'; else echo nothing >> '" + work_.File("opener-saw") + "'; fi\n"
      "exit 0\n";
  StandInOpener opener("sleep 1\n", script);
  RunOptions options = Options({{"QUILLMARK_LOOPBACK_REDIRECT", "1"}});
  options.path_prefix = opener.bin_dir();
  options.answer = [](const std::string& out) -> std::optional<std::string> {
    auto address = PrintedAddress(out);
    if (!address) return std::nullopt;
    return Param(*address, "redirect_uri") + "/?state=" + Param(*address, "state") +
           "&code=" + kAuthCodeEscaped + kScopeParam + "\n";
  };
  RunResult result = Run(options);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_THAT(result.out, HasSubstr(std::string(kMatched) + kSaving));
  std::string saw;
  for (int i = 0; i < 200 && saw.empty(); ++i) {
    saw = ReadFile(work_.File("opener-saw")).value_or("");
    if (saw.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(saw, "token\n") << "the sign-in did not wait for the opener";
  opener.Record();
}

TEST_F(SignInE2ETest, WrongStateIsRefusedAndTheRightOneThenAccepted) {
  StandInOpener opener(
      "authorize\n"
      "get {REDIRECT}/?state=0123456789abcdef0123456789abcdef&code=4%2FWRONG" +
      std::string(kScopeParam) +
      "\n"
      "get {REDIRECT}/?code=4%2FWRONG" +
      kScopeParam + "\nget {RETURN}\n");
  RunOptions options = Options({{"QUILLMARK_LOOPBACK_REDIRECT", "1"}});
  options.path_prefix = opener.bin_dir();
  RunResult result = Run(options);
  std::vector<std::string> record = opener.Record();
  for (const std::string& page : record) ExpectNoSecrets(page);
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(MaskLogPrefixes(result.out), kPrompt + *address + "\n" + kBrowserOk + kMatched + kSaving);
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(record.size(), 4u);
  EXPECT_THAT(record[1], ::testing::StartsWith("400\t"));
  EXPECT_THAT(record[1], HasSubstr("state mismatch"));
  EXPECT_THAT(record[2], ::testing::StartsWith("400\t"));
  EXPECT_THAT(record[3], ::testing::StartsWith("200\t"));
  EXPECT_THAT(record[3], HasSubstr(kSignedInPage));
  ExpectExchangeBoundTo(*address);
}

// The browser never comes back; the pasted address wins, and the word after it is left for the
// menu, which reads it as before.
TEST_F(SignInE2ETest, PasteThatComesFirstWins) {
  RunOptions options = Options({{"QUILLMARK_LOOPBACK_REDIRECT", "1"}}, "http://localhost",
                               {"-mode", "bet365"});
  options.answer = [](const std::string& out) -> std::optional<std::string> {
    auto address = PrintedAddress(out);
    if (!address) return std::nullopt;
    return Param(*address, "redirect_uri") + "/?state=" + Param(*address, "state") +
           "&code=" + kAuthCodeEscaped + kScopeParam + " 3\n";
  };
  RunResult result = Run(options);
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(MaskLogPrefixes(result.out),
            kPrompt + *address + "\n" + kBrowserOk + kMatched + kSaving +
                "Please choose the following options: \n1. generate bet365 histroy url\n"
                "2. update bet history sheet\n<LOG>Invaild input options: 3\n");
  EXPECT_EQ(result.exit_code, 1);
  ExpectExchangeBoundTo(*address);
  EXPECT_EQ(FormValue(google_.RequestsTo(Endpoint::kToken)[0].Form(), "code"), kAuthCode);
}

TEST_F(SignInE2ETest, TakenPortFallsBackToThePaste) {
  TakenPort taken;
  const std::string redirect = "http://localhost:" + std::to_string(taken.port());
  RunOptions options = Options({{"QUILLMARK_LOOPBACK_REDIRECT", "1"}}, redirect);
  options.answer = [redirect](const std::string& out) -> std::optional<std::string> {
    auto address = PrintedAddress(out);
    if (!address) return std::nullopt;
    return redirect + "/?state=" + Param(*address, "state") + "&code=" + kAuthCodeEscaped +
           kScopeParam + "\n";
  };
  RunResult result = Run(options);
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(*address, ExpectedAddress(*address, redirect, false, true));
  EXPECT_EQ(MaskLogPrefixes(result.out),
            "<LOG>Cannot wait for the browser's return (listen on localhost:" +
                std::to_string(taken.port()) +
                ": address already in use); paste the address the browser shows once access is "
                "granted\n" +
                kPrompt + *address + "\n" + kBrowserOk + kMatched + kSaving);
  EXPECT_EQ(result.exit_code, 0);
  ExpectExchangeBoundTo(*address);
}

TEST_F(SignInE2ETest, AccessDeniedInTheBrowserEndsTheRun) {
  google_.DenyAuthorization(true);
  StandInOpener opener("authorize\nget {RETURN}\n");
  RunOptions options = Options({{"QUILLMARK_LOOPBACK_REDIRECT", "1"}});
  options.path_prefix = opener.bin_dir();
  RunResult result = Run(options);
  std::vector<std::string> record = opener.Record();
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(MaskLogPrefixes(result.out),
            kPrompt + *address + "\n" + kBrowserOk +
                "<LOG>Unable to retrieve token from web: access was denied in the browser; run "
                "quillmark again and allow access to sign in\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(google_.RequestsTo(Endpoint::kToken).empty()) << "no exchange of an empty code";
  ASSERT_EQ(record.size(), 2u);
  EXPECT_THAT(record[1], ::testing::StartsWith("403\t"));
  EXPECT_THAT(record[1], HasSubstr("Access was denied"));
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

TEST_F(SignInE2ETest, NoReturnWithinTheWaitIsFatal) {
  RunOptions options = Options(
      {{"QUILLMARK_LOOPBACK_REDIRECT", "1"}, {"QUILLMARK_TEST_LOOPBACK_WAIT_MS", "1000"}});
  RunResult result = Run(options);
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(MaskLogPrefixes(result.out),
            kPrompt + *address + "\n" + kBrowserOk +
                "<LOG>Unable to read authorization code: the browser did not come back within 1 "
                "second and no address was pasted; run quillmark again to sign in\n");
  EXPECT_EQ(result.exit_code, 1);
}

TEST_F(SignInE2ETest, RedirectThatIsNotLoopbackKeepsThePaste) {
  RunResult result = Run(Options({{"QUILLMARK_LOOPBACK_REDIRECT", "1"}}, "urn:ietf:wg:oauth:2.0:oob"));
  auto address = PrintedAddress(result.out);
  ASSERT_TRUE(address) << result.out;
  EXPECT_EQ(*address, ExpectedAddress(*address, "urn:ietf:wg:oauth:2.0:oob", false, false));
  EXPECT_EQ(MaskLogPrefixes(result.out),
            "<LOG>QUILLMARK_LOOPBACK_REDIRECT has no effect: the client's redirect address is not "
            "an http loopback address (localhost, 127.0.0.1 or [::1]); paste the address "
            "instead\n" +
                std::string(kPrompt) + *address + "\n" + kBrowserOk +
                "<LOG>Unable to read authorization code: EOF\n");
  EXPECT_EQ(result.exit_code, 1);
}

}  // namespace
}  // namespace e2e
