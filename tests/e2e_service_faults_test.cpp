// The service's bad moments as the fake plays them (scripted faults, the write quota, seeded
// flakiness, compression), first seen by a plain HTTP client, then met by the built binary;
// and the token endpoint's errors over HTTP/2. The binary's runs set QUILLMARK_RETRIES=0: one
// try per request, so each fault shows as it was played.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "fake_google/json_text.h"
#include "fake_google/raw_http_server.h"
#include "fake_google/service_faults.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace e2e {
namespace {

using fake_google::Fault;
using ::testing::HasSubstr;

// The tests set up a fault in a local fake of the service, send requests, and compare the answer,
// the grid left in the fake and the fake's record of requests. Requests come either straight from
// an HTTP client or from runs of the built binary, which reaches the fake through addresses in its
// environment. Scripts, quota, clock and grid belong to the fake, which is new for each test but
// shared by the cases of a loop, so the loops reset what an earlier case left. The last tests
// refuse the sign-in's code exchange, over HTTP/2 or with odd status lines, and read the binary's
// error text.
constexpr char kSheet[] = "faults-sheet";
constexpr char kToken[] = "ya29.service-faults-token";
// Spells out the id in kSheet and the range Sheet1, so a change to either has to be made here too.
constexpr char kValues[] = "/v4/spreadsheets/faults-sheet/values/Sheet1";
// The request body that adds the row of kNewGrid: appended to an emptied sheet it gives kNewGrid,
// appended to kOldGrid it gives the old row followed by the new one.
constexpr char kRow[] = "{\"values\":[[\"new\",\"row\"]]}";
const Grid kOldGrid = {{"old", "values"}};
const Grid kNewGrid = {{"new", "row"}};

// Compared whole with the body the plain client receives. The binary's quota test repeats the
// start of this message, up to the service name, so the two texts change together.
const std::string kQuotaBody =
    "{\"error\":{\"code\":429,\"message\":\"Quota exceeded for quota metric 'Write requests' "
    "and limit 'Write requests per minute per user' of service 'sheets.googleapis.com' for "
    "consumer 'project_number:123456'.\",\"status\":\"RESOURCE_EXHAUSTED\"}}";

// ---- the fake, seen by a plain HTTP client ----------------------------------------------

class ServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The front is chosen before Start; std::nullopt means none, so the client speaks plain HTTP
    // to port(). If Start fails, the fatal assertion in SetUp keeps the test body from running.
    google_.ServeThroughFront(std::nullopt);
    ASSERT_TRUE(google_.Start());
    google_.AddAccessToken(kToken);
    google_.AddSpreadsheet(kSheet);
    google_.SetGrid(kSheet, "Sheet1", kOldGrid);
  }

  // Makes a new client for every call, so a connection that a fault closed is not carried into the
  // next request. Decompression is off so that bodies are compared as they were sent. The Result
  // converts to false when no answer came, which is how closed and stalled connections are told
  // from error statuses.
  httplib::Result Post(const std::string& suffix, const std::string& body = "{}") {
    httplib::Client client("127.0.0.1", google_.port());
    client.set_decompress(false);
    httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
    return client.Post(std::string(kValues) + suffix, headers, body, "application/json");
  }
  httplib::Result Append() { return Post(":append?valueInputOption=RAW", kRow); }
  httplib::Result Clear() { return Post(":clear"); }
  Grid Sheet1() const { return google_.GetGrid(kSheet, "Sheet1").value_or(Grid{{"<none>"}}); }

  FakeGoogle google_;
};

// The status alone cannot tell a fault before applying from one after it: both appends below get a
// 503. The grid does: one leaves just the old row, the other the old and the new.
TEST_F(ServiceFaults, ScriptedFaultsAnswerAndApplyAsTold) {
  struct Case {
    std::string name;
    Endpoint endpoint;  // kValuesAppend or kValuesClear
    Fault fault;
    int status;  // 0: no answer at all
    std::string retry_after;
    Grid left;
  };
  const std::string unavailable = fake_google::TransientErrorJson(503, true);
  const Case cases[] = {
      {"append: 503 before applying", Endpoint::kValuesAppend, Fault::Error(503), 503, "",
       kOldGrid},
      {"append: 503 after applying",
       Endpoint::kValuesAppend,
       Fault::ErrorAfterApplying(503),
       503,
       "",
       {{"old", "values"}, {"new", "row"}}},
      {"append: 502 with Retry-After", Endpoint::kValuesAppend, Fault::Error(502, 7), 502, "7",
       kOldGrid},
      {"append: closed before applying", Endpoint::kValuesAppend, Fault::Close(), 0, "", kOldGrid},
      {"append: closed after applying",
       Endpoint::kValuesAppend,
       Fault::CloseAfterApplying(),
       0,
       "",
       {{"old", "values"}, {"new", "row"}}},
      {"clear: 500 before applying", Endpoint::kValuesClear, Fault::Error(500), 500, "", kOldGrid},
      {"clear: 503 after applying", Endpoint::kValuesClear, Fault::ErrorAfterApplying(503), 503, "",
       Grid{}},
      {"clear: closed after applying", Endpoint::kValuesClear, Fault::CloseAfterApplying(), 0, "",
       Grid{}},
      {"append: stalled after applying", Endpoint::kValuesAppend, Fault::Stall(1, true), 0, "",
       {{"old", "values"}, {"new", "row"}}},
  };
  for (const Case& c : cases) {
    // The served request at the end of the previous case changed the sheet and was recorded, so
    // both are put back first.
    google_.SetGrid(kSheet, "Sheet1", kOldGrid);
    google_.ClearRequests();
    google_.ScriptFaults(c.endpoint, {c.fault});
    httplib::Result result = c.endpoint == Endpoint::kValuesAppend ? Append() : Clear();
    if (c.status == 0) {
      EXPECT_FALSE(result) << c.name << ": an answer came";
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->status, c.status) << c.name;
      EXPECT_EQ(result->body, fake_google::TransientErrorJson(c.status, true)) << c.name;
      EXPECT_EQ(result->get_header_value("Retry-After"), c.retry_after) << c.name;
    }
    EXPECT_EQ(Sheet1(), c.left) << c.name;
    // Read before the second request below, which would make the record two entries long.
    auto recorded = google_.Requests();
    ASSERT_EQ(recorded.size(), 1u) << c.name;
    EXPECT_EQ(recorded[0].fault, c.fault.Describe()) << c.name;
    // The fault is played once; the next request is served.
    result = c.endpoint == Endpoint::kValuesAppend ? Append() : Clear();
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, 200) << c.name;
  }
  // The loop compares bodies with the output of the same function that is expected to build them,
  // so this pins part of the text itself.
  EXPECT_THAT(unavailable, HasSubstr("\"status\":\"UNAVAILABLE\""));
}

// The first append uses up Pass and gets 200, the second gets the 500. The third finds its
// endpoint's script empty and takes the 503 from the script for any endpoint. Both scripts are
// then spent, so the clear gets 200.
TEST_F(ServiceFaults, ScriptsPlayInOrderAndAnEndpointsOwnGoesFirst) {
  google_.ScriptFaults(Endpoint::kValuesAppend, {Fault::Pass(), Fault::Error(500)});
  google_.ScriptFaultsOnAny({Fault::Error(503)});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(Append()->status);
  statuses.push_back(Clear()->status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 503, 200}));
  google_.ScriptFaultsOnAny({Fault::Close()});
  // Drops the pending Close; had it stayed, the clear below would get no answer.
  google_.ClearScriptedFaults();
  EXPECT_EQ(Clear()->status, 200);
}

// On the fake's clock, the clear is at second 0 and the append at second 20, which fills the quota
// of two. The next append, also at second 20, has to wait until the clear is a minute old, hence
// the Retry-After of 60 - 20 = 40.
TEST_F(ServiceFaults, WriteQuotaCountsARollingMinute) {
  google_.SetWriteQuota(2, 100);
  ASSERT_EQ(Clear()->status, 200);
  // Moves the fake's clock, so the test covers a minute without waiting for it.
  google_.AdvanceClock(std::chrono::seconds(20));
  ASSERT_EQ(Append()->status, 200);
  // Reads are not counted.
  httplib::Client client("127.0.0.1", google_.port());
  auto read = client.Get(kValues, {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);

  auto refused = Append();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, kQuotaBody);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "40");
  EXPECT_EQ(Sheet1(), (Grid{{"new", "row"}})) << "the refused append was carried out";
  EXPECT_EQ(google_.FaultedRequests().size(), 1u);
  EXPECT_EQ(google_.FaultedRequests()[0].fault, "429 write quota");

  google_.AdvanceClock(std::chrono::seconds(40));  // the clear leaves the window
  // At second 60 the append of second 20 is still in the window, so one more write fits and the
  // one after it is refused.
  EXPECT_EQ(Append()->status, 200);
  EXPECT_EQ(Append()->status, 429);
  google_.ForgetWrites();
  EXPECT_EQ(Append()->status, 200);
  // A quota of 0 means no limit: five clears in the same moment pass.
  google_.SetWriteQuota(0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Clear()->status, 200);
}

// The clear takes the only write of the minute, so the first append gets the quota's 429 instead
// of the scripted 503, and the sheet stays empty. The 503 is still in the script a minute later
// and is played then, with its row written.
TEST_F(ServiceFaults, AWriteTheQuotaRefusesLeavesTheScriptAsItWas) {
  google_.SetWriteQuota(1);
  google_.ScriptFaults(Endpoint::kValuesAppend, {Fault::ErrorAfterApplying(503)});
  EXPECT_EQ(Clear()->status, 200);
  EXPECT_EQ(Append()->status, 429);
  EXPECT_EQ(Sheet1(), Grid{});
  // A write exactly 60 seconds old no longer counts, so the append has room.
  google_.AdvanceClock(std::chrono::seconds(60));
  EXPECT_EQ(Append()->status, 503);
  EXPECT_EQ(Sheet1(), kNewGrid);
  // A fault that is played before anything is carried out does not count as a write.
  google_.ScriptFaults(Endpoint::kValuesAppend, {Fault::Error(500)});
  // The append carried out under the 503 already fills the quota of one, so a 500 here means that
  // a fault played before applying comes ahead of the quota's check. The 429 that follows is due
  // to that same earlier write.
  EXPECT_EQ(Append()->status, 500);
  EXPECT_EQ(Append()->status, 429);
}

TEST_F(ServiceFaults, FlakyFaultsFollowTheSeed) {
  // Returns the fault names of 40 appends in order, with an empty string for a request that was
  // served. Setting the seed again restarts the sequence, and clearing the record keeps the
  // previous draw out of the list.
  auto draw = [this](uint64_t seed) {
    google_.SetFlaky(0.5, seed);
    google_.ClearRequests();
    for (int i = 0; i < 40; ++i) Append();
    std::vector<std::string> faults;
    for (const auto& request : google_.Requests()) faults.push_back(request.fault);
    return faults;
  };
  const std::vector<std::string> first = draw(7);
  EXPECT_EQ(draw(7), first);
  EXPECT_NE(draw(8), first);
  // At a rate of 0.5 the draw must hold both served and failed requests; a list of one sort would
  // let the seed comparison say little.
  EXPECT_GT(std::count(first.begin(), first.end(), ""), 0);
  EXPECT_LT(std::count(first.begin(), first.end(), ""), 40);
  google_.SetFlaky(0, 7);
  google_.ClearRequests();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Clear()->status, 200);
  EXPECT_TRUE(google_.FaultedRequests().empty());
}

TEST_F(ServiceFaults, FlakyAnswersAreGooglesAndSome503sSayWhenToRetry) {
  // At a rate of 1.0 no request is served. The fixed seed makes the 100 draws repeatable, so
  // whether all seven kinds turn up does not vary from run to run; another seed or a smaller count
  // could miss one.
  google_.SetFlaky(1.0, 11);
  httplib::Client client("127.0.0.1", google_.port());
  const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto result = client.Get(kValues, headers);
    if (!result) {
      seen.insert("closed");
      continue;
    }
    ASSERT_THAT(result->status, ::testing::AnyOf(500, 502, 503));
    std::string retry_after = result->get_header_value("Retry-After");
    // The content type tells the page from the JSON error; matching its start leaves room for a
    // charset after it.
    if (result->get_header_value("Content-Type").starts_with("text/html")) {
      // Google's front end answers some 502s and 503s with its own page.
      EXPECT_THAT(result->status, ::testing::AnyOf(502, 503));
      EXPECT_EQ(result->body, fake_google::FrontEndErrorPage(result->status));
      EXPECT_EQ(retry_after, "");
      seen.insert(std::to_string(result->status) + " page");
      continue;
    }
    EXPECT_EQ(result->body, fake_google::TransientErrorJson(result->status, false));
    if (result->status == 503 && !retry_after.empty()) {
      EXPECT_THAT(retry_after, ::testing::AnyOf("1", "2", "3"));
      seen.insert("503 with Retry-After");
    } else {
      EXPECT_EQ(retry_after, "");
      seen.insert(std::to_string(result->status));
    }
  }
  // Comparing whole sets fails both on a kind that did not turn up and on one that was not
  // expected.
  EXPECT_EQ(seen, (std::set<std::string>{"500", "502", "502 page", "503", "503 page",
                                          "503 with Retry-After", "closed"}));
  // Reads fail before anything is carried out; nothing changed.
  EXPECT_EQ(Sheet1(), kOldGrid);
}

// Compression needs gzip in both headers: the User-Agent must name it and Accept-Encoding must
// accept it. A quality of 0, as in "gzip;q=0", is a refusal although the word is there.
TEST_F(ServiceFaults, CompressesOnlyForAClientThatNamesGzip) {
  struct Case {
    std::string user_agent, accept_encoding;
    bool compressed;
  } cases[] = {
      {"quillmark/0.1.0 (gzip)", "deflate, gzip, br, zstd", true},
      {"quillmark/0.1.0 (gzip)", "gzip", true},
      {"quillmark/0.1.0", "deflate, gzip, br, zstd", false},
      {"quillmark/0.1.0 (gzip)", "", false},
      {"quillmark/0.1.0 (gzip)", "br", false},
      {"quillmark/0.1.0 (gzip)", "gzip;q=0", false},
  };
  for (const Case& c : cases) {
    google_.ClearRequests();
    httplib::Client client("127.0.0.1", google_.port());
    // With decompression on, the client would unpack the body and the check of its first bytes
    // would fail.
    client.set_decompress(false);
    httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken},
                                {"User-Agent", c.user_agent}};
    if (!c.accept_encoding.empty()) headers.emplace("Accept-Encoding", c.accept_encoding);
    auto result = client.Get(kValues, headers);
    ASSERT_TRUE(result) << c.user_agent << " / " << c.accept_encoding;
    EXPECT_EQ(result->get_header_value("Content-Encoding"), c.compressed ? "gzip" : "")
        << c.user_agent << " / " << c.accept_encoding;
    // 1f 8b are the two bytes that open every gzip stream, so the body itself is checked and not
    // just its header.
    EXPECT_EQ(result->body.starts_with("\x1f\x8b"), c.compressed);
    EXPECT_EQ(google_.Requests().at(0).compressed, c.compressed);
  }
}

// ---- the binary, meeting them ----------------------------------------------------------

class ServiceFaultsE2E : public ::testing::Test {
 protected:
  // Sets no grid, so the tests do that themselves. The cached token is good for an hour, which
  // lets a run go to the sheet without a sign-in, and in.csv holds the row of kNewGrid.
  void SetUp() override {
    ASSERT_TRUE(google_.Start());
    google_.AddAccessToken(kToken);
    google_.AddSpreadsheet(kSheet);
    WriteTokenCache(work_, kToken, std::chrono::hours(1));
    WriteFile(work_.File("in.csv"), "new,row\n");
  }

  // Runs the binary in the work folder, where it finds the token cache and where relative names
  // such as in.csv lead. It gives up on a silent connection after 1 second, so a stall has to last
  // longer than that to show. A run that had to be killed counts as a failure.
  RunResult Run(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    options.env = {{"QUILLMARK_CREDENTIALS", Credentials(google_.TokenUrl())},
                   {"QUILLMARK_SHEETS_ENDPOINT", google_.BaseUrl()},
                   {"QUILLMARK_RETRIES", "0"},
                   {"QUILLMARK_TEST_STALL_SECONDS", "1"}};
    options.cwd = work_.path();
    RunResult result = RunQuillmark(options);
    EXPECT_FALSE(result.killed) << result.out;
    return result;
  }
  // An upload clears the range and then appends the rows, so it makes two writes, and a failure
  // between them leaves the sheet empty.
  RunResult Upload() {
    return Run(
        {"-mode", "upload", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", "in.csv"});
  }
  Grid Sheet1() const { return google_.GetGrid(kSheet, "Sheet1").value_or(Grid{{"<none>"}}); }

  FakeGoogle google_;
  TempFolder work_;
};

// The grid shows how far the upload got: old rows if the clear was not carried out, none if it
// stopped between clear and append, the new row if just the append's answer was lost. The error
// exit code is the same in all of them.
TEST_F(ServiceFaultsE2E, ScriptedFaultsOnAnUpload) {
  struct Case {
    std::string name;
    Endpoint endpoint;  // kUnknown: the script of any endpoint
    Fault fault;
    std::string error;  // in the output; empty for a connection closed
    Grid left;
  };
  const Case cases[] = {
      {"clear: 503 before applying", Endpoint::kValuesClear, Fault::Error(503),
       "googleapi: Error 503: The service is currently unavailable.", kOldGrid},
      {"clear: 500 after applying", Endpoint::kValuesClear, Fault::ErrorAfterApplying(500),
       "googleapi: Error 500: Internal error encountered.", Grid{}},
      {"append: 502 before applying", Endpoint::kValuesAppend, Fault::Error(502),
       "googleapi: Error 502: Bad Gateway", Grid{}},
      {"append: 503 after applying", Endpoint::kValuesAppend, Fault::ErrorAfterApplying(503),
       "googleapi: Error 503: The service is currently unavailable.", kNewGrid},
      {"append: closed before applying", Endpoint::kValuesAppend, Fault::Close(), "", Grid{}},
      {"append: closed after applying", Endpoint::kValuesAppend, Fault::CloseAfterApplying(), "",
       kNewGrid},
      {"next request: closed", Endpoint::kUnknown, Fault::Close(), "", kOldGrid},
      {"append: stalled after applying", Endpoint::kValuesAppend, Fault::Stall(2, true),
       "no data moved for 1 seconds; the connection is taken as dead", kNewGrid},
  };
  for (const Case& c : cases) {
    google_.SetGrid(kSheet, "Sheet1", kOldGrid);
    google_.ClearRequests();
    // With the script for any endpoint the fault meets the upload's first request, the clear,
    // which is why the old grid is expected to stay.
    if (c.endpoint == Endpoint::kUnknown) {
      google_.ScriptFaultsOnAny({c.fault});
    } else {
      google_.ScriptFaults(c.endpoint, {c.fault});
    }
    RunResult result = Upload();
    EXPECT_EQ(result.exit_code, 1) << c.name << "\n" << result.out;
    if (!c.error.empty()) {
      EXPECT_THAT(result.out, HasSubstr(c.error)) << c.name;
    }
    EXPECT_EQ(Sheet1(), c.left) << c.name;
    auto faulted = google_.FaultedRequests();
    // One faulted request also shows that the binary did not try again into another fault.
    ASSERT_EQ(faulted.size(), 1u) << c.name;
    EXPECT_EQ(faulted[0].fault, c.fault.Describe()) << c.name;
  }
}

TEST_F(ServiceFaultsE2E, WriteQuotaRefusesTheAppendAfterTheClear) {
  google_.SetGrid(kSheet, "Sheet1", kOldGrid);
  // Room for one write: the clear takes it, the append is refused, and the old rows are gone with
  // nothing in their place.
  google_.SetWriteQuota(1);
  RunResult refused = Upload();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.out,
              HasSubstr("googleapi: Error 429: Quota exceeded for quota metric 'Write requests' "
                        "and limit 'Write requests per minute per user' of service "
                        "'sheets.googleapis.com'"));
  EXPECT_EQ(Sheet1(), Grid{});

  // A minute later, with room for both writes.
  google_.AdvanceClock(std::chrono::seconds(60));
  google_.SetWriteQuota(2);
  RunResult later = Upload();
  EXPECT_EQ(later.exit_code, 0) << later.out;
  EXPECT_EQ(Sheet1(), kNewGrid);
}

TEST_F(ServiceFaultsE2E, DownloadAnswerArrivesCompressed) {
  // Two hundred rows of nearly the same text give an answer worth compressing. The file must come
  // out as plain CSV, so the run has to have unpacked it.
  Grid grid;
  for (int i = 0; i < 200; ++i) grid.push_back({"row " + std::to_string(i), "same text"});
  google_.SetGrid(kSheet, "Sheet1", grid);
  RunResult result = Run(
      {"-mode", "download", "-sheetID", kSheet, "-valueRange", "Sheet1", "-csvFile", "out.csv"});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  std::string want;
  for (const auto& row : grid) want += row[0] + "," + row[1] + "\n";
  EXPECT_EQ(ReadFile(work_.File("out.csv")), want);
  auto reads = google_.RequestsTo(Endpoint::kValuesGet);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].compressed);
  EXPECT_EQ(reads[0].Header("User-Agent"), "quillmark/0.1.0 (gzip)");
  EXPECT_THAT(reads[0].Header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
}

// ---- HTTP/2 ------------------------------------------------------------------------------

constexpr char kClientId[] = "777-h2.apps.googleusercontent.com";
constexpr char kClientSecret[] = "GOCSPX-h2-secret";
constexpr char kAuthCode[] = "4/0Ah2-auth-code";

class Http2E2E : public ::testing::Test {
 protected:
  // The error line of a sign-in whose code exchange is refused with `answer`, the service's
  // address masked as <URL>; the access log of the front when there is one.
  std::string RefusedExchange(std::optional<fake_google::FrontSetup> front, RawAnswer answer,
                              std::string* access_log = nullptr) {
    FakeGoogle google;
    // Each call has its own fake, with the front set before it starts, so the plain run and the
    // HTTP/2 run do not share requests or overrides.
    google.ServeThroughFront(front);
    EXPECT_TRUE(StartWithClient(google, kClientId, kClientSecret, kAuthCode, "ya29.x", ""));
    google.Override(Endpoint::kToken, answer);
    TempFolder work;
    ClientSecretsOptions secrets;
    secrets.client_id = kClientId;
    secrets.client_secret = kClientSecret;
    RunOptions options;
    // The work folder has no token cache, so the run has to sign in and reaches the overridden
    // token endpoint.
    options.env = {{"QUILLMARK_CREDENTIALS", Credentials(google.TokenUrl(), secrets)},
                   {"QUILLMARK_SHEETS_ENDPOINT", google.BaseUrl()},
                   {"QUILLMARK_RETRIES", "0"}};
    // The front's certificate comes from a test authority, which the binary has to be told of
    // before it can verify the connection.
    if (front) options.env.emplace_back("QUILLMARK_TEST_EXTRA_CA", front->ca_file);
    options.cwd = work.path();
    options.path_prefix = browser_.bin_dir();
    options.answer = PasteRedirect(kAuthCode);
    RunResult result = RunQuillmark(options);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    // Masking takes out what differs between runs, such as the address, so that two runs can be
    // compared as text. If the expected line is missing, the whole output is returned and the
    // failed comparison shows it.
    std::string out = MaskAll(result.out);
    size_t at = out.find("<LOG>Unable to retrieve token from web: ");
    std::string line = at == std::string::npos ? out : out.substr(at);
    google.Stop();
    if (access_log != nullptr) *access_log = google.FrontAccessLog();
    return line;
  }

  FakeBrowser browser_;
};

// HTTP/2 carries no reason phrase, so for a 400 the binary has to supply "Bad Request" itself to
// give the same text as over HTTP/1.1.
TEST_F(Http2E2E, TokenEndpointErrorReadsAsItDoesOverHttp11) {
  std::string why;
  std::optional<fake_google::FrontSetup> front = TestFrontSetup(why);
  if (!front) GTEST_SKIP() << "no HTTP/2 TLS front: " << why;
  const RawAnswer refusals[] = {
      {400, kJsonType,
       "{\"error\":\"invalid_grant\",\"error_description\":\"Malformed auth code.\"}"},
      {503, "text/html; charset=UTF-8", "<html><body>503</body></html>"},
  };
  for (const RawAnswer& refusal : refusals) {
    std::string access_log;
    std::string plain = RefusedExchange(std::nullopt, refusal);
    std::string over_http2 = RefusedExchange(front, refusal, &access_log);
    const std::string status = std::to_string(refusal.status);
    EXPECT_EQ(over_http2, plain);
    EXPECT_THAT(over_http2,
                HasSubstr("oauth2: cannot fetch token: " + status +
                          (refusal.status == 400 ? " Bad Request" : " Service Unavailable") +
                          "\nResponse: " + refusal.body + "\n"));
    // Shows that the exchange really went over HTTP/2; without this, equal texts could come from
    // two HTTP/1.1 runs.
    EXPECT_THAT(access_log, HasSubstr("h2 POST /token " + status));
  }
}

TEST_F(Http2E2E, UnknownAuthorityIsRefused) {
  std::string why;
  std::optional<fake_google::FrontSetup> front = TestFrontSetup(why);
  if (!front) GTEST_SKIP() << "no HTTP/2 TLS front: " << why;
  FakeGoogle google;
  google.ServeThroughFront(front);
  ASSERT_TRUE(google.Start());
  google.AddAccessToken(kToken);
  google.AddSpreadsheet(kSheet);
  TempFolder work;
  // With a token at hand the run needs no sign-in, so the failing connection is the one that would
  // carry that token.
  WriteTokenCache(work, kToken, std::chrono::hours(1));
  RunOptions options;
  options.args = {"-mode",       "download", "-sheetID", kSheet,
                  "-valueRange", "Sheet1",   "-csvFile", "out.csv"};
  // An extra authority file without the front's: the certificate cannot be verified.
  WriteFile(work.File("other.pem"), "");
  options.env = {{"QUILLMARK_CREDENTIALS", Credentials(google.TokenUrl())},
                 {"QUILLMARK_SHEETS_ENDPOINT", google.BaseUrl()},
                 {"QUILLMARK_TEST_EXTRA_CA", work.File("other.pem")}};
  options.cwd = work.path();
  RunResult result = RunQuillmark(options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.out, HasSubstr("SSL certificate problem"));
  // The handshake fails before a request is sent, so no read reaches the fake.
  EXPECT_TRUE(google.RequestsTo(Endpoint::kValuesGet).empty());
}

// A missing or blank reason is filled in from the code, as "400" becomes "400 Bad Request". A
// reason the server sent is kept, however odd, and a code without a usual text, here 418, is shown
// alone.
TEST(StatusLineE2E, StatusLineWithoutAReasonGetsTheUsualOne) {
  constexpr char kBody[] = "{\"error\":\"invalid_grant\"}";
  struct Case {
    std::string status_line;  // as sent, after "HTTP/1.1 "
    std::string shown;
  } cases[] = {
      {"400 Bad Request", "400 Bad Request"},
      {"400 ", "400 Bad Request"},
      {"400", "400 Bad Request"},
      {"503  ", "503 Service Unavailable"},
      {"400 Not What You Think", "400 Not What You Think"},
      {"418 ", "418"},
  };
  for (const Case& c : cases) {
    // The raw server sends the status line byte for byte, trailing spaces included. The handler
    // holds references to c and kBody, which outlive the server since it ends with the loop's
    // pass.
    fake_google::RawHttpServer token_endpoint([&](const fake_google::RawRequest&) {
      fake_google::RawReply reply;
      reply.raw = "HTTP/1.1 " + c.status_line + "\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + std::to_string(std::string_view(kBody).size()) + "\r\n\r\n" +
                  kBody;
      return reply;
    });
    ASSERT_TRUE(token_endpoint.Start());
    TempFolder work;
    FakeBrowser browser;
    ClientSecretsOptions secrets;
    secrets.client_id = kClientId;
    secrets.client_secret = kClientSecret;
    RunOptions options;
    // No address for the sheet is set: the run stops at the refused code exchange, before it would
    // need one.
    options.env = {
        {"QUILLMARK_CREDENTIALS", Credentials(token_endpoint.BaseUrl() + "token", secrets)},
        {"QUILLMARK_RETRIES", "0"}};
    options.cwd = work.path();
    options.path_prefix = browser.bin_dir();
    options.answer = PasteRedirect(kAuthCode);
    RunResult result = RunQuillmark(options);
    EXPECT_EQ(result.exit_code, 1) << c.status_line;
    EXPECT_THAT(result.out, HasSubstr("Unable to retrieve token from web: oauth2: cannot fetch "
                                      "token: " +
                                      c.shown + "\nResponse: " + kBody + "\n"))
        << "\"" << c.status_line << "\"";
  }
}

}  // namespace
}  // namespace e2e
