// End-to-end: service-account assertions over HTTP against the fake token endpoint, which checks
// them as the real one does, and the token they earn used on the Sheets endpoints.
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>
#include <sys/stat.h>

#include "e2e_harness.h"
#include "fake_google/fake_google.h"
#include "google/service_account.h"
#include "gtest/gtest.h"
#include "platform/http.h"
#include "google/oauth2.h"
#include "testing/service_account_keys.h"

namespace e2e {
namespace {

using quillmark::google::JwtClaims;
using quillmark::testing::SharedRsaKeyPair;

// The one account SetUp registers with the fake, and the issuer in every case but "unknown
// account".
constexpr char kEmail[] = "nightly@quillmark-test.iam.gserviceaccount.com";
// The cases below vary this value: with "openid " in front it is accepted, with ".readonly" added
// it is refused. The scope therefore has to match as a whole entry of the list, not as a
// substring.
constexpr char kScope[] = "https://www.googleapis.com/auth/spreadsheets";

// Each test gets a fixture of its own, so the request and token counts checked below start from
// zero. The fake knows one account and one spreadsheet; http_ serves the tests that call the
// library in this process, while the later ones run the built tool.
class ServiceAccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the public half goes to the fake. The tests sign with the private half of the same
    // shared pair, so an assertion signed with any other key fails the signature check.
    google_.AddServiceAccount(kEmail, SharedRsaKeyPair().public_key_pem);
    google_.AddSpreadsheet("nightly", {"Sheet1"});
    google_.SetGrid("nightly", "Sheet1", {{"a", "b"}});
    // A failed assertion here makes gtest skip the test body, so no test runs with http_ still
    // null.
    ASSERT_TRUE(google_.Start());
    // Through the test front, this process's own client trusts its authority as the tool does.
    quillmark::HttpTestSettings test;
    // Without a front, extra_ca keeps its default.
    if (auto front = fake_google::FakeGoogle::AllThroughFront()) test.extra_ca = front->ca_file;
    http_ = quillmark::NewCurlHttpClient(test);
  }

  // Whole seconds from the same clock that is handed to the token endpoint and to the sign-in.
  int64_t Now() const { return clock_.Now().unix_seconds; }

  // Members are destroyed in reverse order, so the HTTP client goes before the fake it talks to.
  fake_google::FakeGoogle google_;
  quillmark::SystemClock clock_;
  std::unique_ptr<quillmark::HttpClient> http_;
};

// Each case signs its claims, sends them to the token endpoint and reduces the outcome to one
// string, "ok" or "error|description", so that accepted and refused assertions are compared the
// same way.
TEST_F(ServiceAccountE2E, TokenEndpointChecksTheAssertion) {
  // A valid key that was never registered for kEmail: signing succeeds here and only the
  // endpoint's check fails.
  const std::string other_key = quillmark::testing::NewRsaKeyPair().private_key_pem;
  const std::string token_url = google_.TokenUrl();
  // Read once, so that the span between the two times of a case is exact: now + 3600 is the full
  // hour allowed, now + 3601 one second too many.
  const int64_t now = Now();
  const std::string kTimeFrame =
      "invalid_grant|Invalid JWT: Token must be a short-lived token (60 minutes) and in a "
      "reasonable timeframe. Check your iat and exp values in the JWT claim.";
  struct Case {
    std::string name;
    JwtClaims claims;
    std::string private_key_pem;
    std::string want;  // "ok", or error|description
  };
  const std::string key = SharedRsaKeyPair().private_key_pem;
  // The claims are the account, scope, audience, issue time and expiry. Each refused case departs
  // from the good one in one respect: "expired" and "made in the future" both span exactly 3600
  // seconds, so they are refused for where they lie in time and not for their length.
  const Case kCases[] = {
      {"good", {kEmail, kScope, token_url, now, now + 3600}, key, "ok"},
      {"scope among others", {kEmail, std::string("openid ") + kScope, token_url, now, now + 60},
       key, "ok"},
      {"signed with another key", {kEmail, kScope, token_url, now, now + 3600}, other_key,
       "invalid_grant|Invalid JWT Signature."},
      {"unknown account", {"someone@else.iam.gserviceaccount.com", kScope, token_url, now, now + 3600},
       key, "invalid_grant|Invalid grant: account not found"},
      {"other audience", {kEmail, kScope, "https://oauth2.googleapis.com/token", now, now + 3600},
       key, "invalid_grant|Invalid JWT: Failed audience check. The right audience is " + token_url},
      {"an hour and a second", {kEmail, kScope, token_url, now, now + 3601}, key, kTimeFrame},
      {"exp before iat", {kEmail, kScope, token_url, now, now - 1}, key, kTimeFrame},
      {"expired", {kEmail, kScope, token_url, now - 7200, now - 3600}, key, kTimeFrame},
      {"made in the future", {kEmail, kScope, token_url, now + 3600, now + 7200}, key, kTimeFrame},
      {"no scope", {kEmail, "", token_url, now, now + 3600}, key,
       "invalid_scope|Invalid OAuth scope or ID token audience provided."},
      {"read-only scope", {kEmail, std::string(kScope) + ".readonly", token_url, now, now + 3600},
       key, "invalid_scope|Invalid OAuth scope or ID token audience provided."},
  };
  for (const Case& c : kCases) {
    auto signer = quillmark::RsaPrivateKey::FromPem(c.private_key_pem);
    ASSERT_TRUE(signer) << c.name;
    auto jwt = quillmark::google::SignJwt(*signer, c.claims);
    ASSERT_TRUE(jwt) << c.name;
    quillmark::google::TokenEndpoint endpoint(*http_, clock_);
    auto token = endpoint.ExchangeAssertion(token_url, *jwt);
    // If the message lacks the expected prefix, or what follows is not JSON, the full message
    // stays in got and shows up in the failed comparison.
    std::string got = "ok";
    if (!token) {
      got = token.error().message;
      constexpr std::string_view kPrefix = "oauth2: cannot fetch token: 400 Bad Request\nResponse: ";
      if (got.starts_with(kPrefix)) {
        std::string body = got.substr(kPrefix.size());
        simdjson::dom::parser parser;
        simdjson::dom::element json;
        if (parser.parse(body).get(json) == simdjson::SUCCESS) {
          // The strings are copied because the parsed values are views into memory the parser
          // owns, and the parser ends with this block. A missing field makes value() throw, which
          // gtest reports as a failure.
          got = std::string(json["error"].get_string().value()) + "|" +
                std::string(json["error_description"].get_string().value());
        }
      }
    } else {
      // An assertion earns an access token alone; when that runs out, a new assertion is signed
      // instead of a refresh token being used.
      EXPECT_TRUE(token->refresh_token.empty()) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ServiceAccountE2E, MalformedAssertionsAreRefused) {
  // A signed JWT has three parts separated by dots. The list covers no text at all, two parts,
  // four parts, and three-part strings whose contents are unusable, such as "!!", which is outside
  // the base64url alphabet.
  for (std::string_view assertion : {"", "a.b", "a.b.c.d", "e30.bm90IGpzb24.e30", "!!.e30.e30"}) {
    quillmark::google::TokenEndpoint endpoint(*http_, clock_);
    auto token = endpoint.ExchangeAssertion(google_.TokenUrl(), assertion);
    ASSERT_FALSE(token) << assertion;
    // The whole message is compared, so the status line and the response body must both be passed
    // on unchanged.
    EXPECT_EQ(token.error().message,
              "oauth2: cannot fetch token: 400 Bad Request\nResponse: "
              R"({"error":"invalid_grant","error_description":"Invalid JWT: Malformed."})")
        << assertion;
  }
}

TEST_F(ServiceAccountE2E, SignedInAccountReadsTheSpreadsheet) {
  TempFolder dir;
  const std::string path = dir.File("sa.json");
  WriteFile(path, quillmark::testing::ServiceAccountKeyJson(
                      kEmail, SharedRsaKeyPair().private_key_pem, google_.TokenUrl()));
  // The mode has to be narrowed before the sign-in: a key file that others can read earns a
  // warning, and this test expects none.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto signed_in = quillmark::google::SignInWithServiceAccount(path, *http_, clock_);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->warning, "");

  quillmark::HttpRequest request;
  // BaseUrl() ends with a slash, so the path is added without one. No Authorization header is set
  // here; the signed-in client supplies it.
  request.url = google_.BaseUrl() + "v4/spreadsheets/nightly/values/Sheet1";
  auto response = signed_in->client->Do(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200) << response->body;
  EXPECT_NE(response->body.find(R"(["a","b"])"), std::string::npos) << response->body;
  // One token request in total: the token obtained at sign-in also serves the read.
  EXPECT_EQ(google_.RequestsTo(fake_google::Endpoint::kToken).size(), 1u);
}

TEST_F(ServiceAccountE2E, RefusedKeyStopsTheSignIn) {
  TempFolder dir;
  const std::string path = dir.File("sa.json");
  // The key file is well formed and names the registered account, but its key is a new one, so the
  // refusal can only come from the signature check.
  WriteFile(path, quillmark::testing::ServiceAccountKeyJson(
                      kEmail, quillmark::testing::NewRsaKeyPair().private_key_pem,
                      google_.TokenUrl()));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto signed_in = quillmark::google::SignInWithServiceAccount(path, *http_, clock_);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message,
            std::string("QUILLMARK_SERVICE_ACCOUNT: no access token for ") + kEmail +
                " (check in the Google Cloud console that the service account and this key are "
                "enabled, and that this machine's clock is right): oauth2: cannot fetch token: "
                "400 Bad Request\nResponse: "
                R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
  // The token is fetched during the sign-in itself, so a bad key is reported before any values are
  // asked for.
  EXPECT_TRUE(google_.RequestsTo(fake_google::Endpoint::kValuesGet).empty());
}

// The built tool, run as a scheduled job would run it: the key file and the service root, no
// client-secrets document, no token file and no input.
RunResult RunWithServiceAccount(const fake_google::FakeGoogle& google, const TempFolder& work,
                                const std::string& key_file, std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  // No token endpoint is set here: the tool takes that address from the key file, which the tests
  // write with the fake's TokenUrl().
  options.env = {{"QUILLMARK_SERVICE_ACCOUNT", key_file},
                 {"QUILLMARK_SHEETS_ENDPOINT", google.BaseUrl()}};
  // Relative names in the arguments, such as in.csv and out.csv, resolve in this folder.
  options.cwd = work.path();
  return RunQuillmark(options);
}

// Output lines without their date-time prefix.
std::string WithoutDates(const std::string& text) {
  // With multiline, ^ matches at the start of each line, so every line of a longer output loses
  // its prefix, including the space after the time.
  static const std::regex kDate("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ",
                                std::regex::multiline);
  return std::regex_replace(text, kDate, "");
}

TEST_F(ServiceAccountE2E, ScheduledUploadAndDownloadNeedNoPromptNorTokenFile) {
  TempFolder work;
  const std::string key_file = work.File("sa.json");
  WriteFile(key_file, quillmark::testing::ServiceAccountKeyJson(
                          kEmail, SharedRsaKeyPair().private_key_pem, google_.TokenUrl()));
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  WriteFile(work.File("in.csv"), "x,y\n1,2\n");

  RunResult upload = RunWithServiceAccount(
      google_, work, key_file,
      {"-mode", "upload", "-sheetID", "nightly", "-valueRange", "Sheet1", "-csvFile", "in.csv"});
  EXPECT_EQ(upload.exit_code, 0) << upload.out << upload.err;
  EXPECT_EQ(upload.err, "");
  // The upload replaces the a,b row from SetUp; the download below then reads back these same two
  // rows in a separate process.
  EXPECT_EQ(google_.GetGrid("nightly", "Sheet1"), (fake_google::Grid{{"x", "y"}, {"1", "2"}}));

  RunResult download = RunWithServiceAccount(
      google_, work, key_file,
      {"-mode", "download", "-sheetID", "nightly", "-valueRange", "Sheet1", "-csvFile", "out.csv"});
  EXPECT_EQ(download.exit_code, 0) << download.out << download.err;
  EXPECT_EQ(download.err, "");
  EXPECT_EQ(ReadFile(work.File("out.csv")).value_or("<none>"), "x,y\n1,2\n");
  EXPECT_FALSE(ReadFile(work.File("quillmark-token.json")));
  // One token for each run: nothing is saved between them, so the second process signs in again.
  EXPECT_EQ(google_.RequestsTo(fake_google::Endpoint::kToken).size(), 2u);
}

TEST_F(ServiceAccountE2E, TokenNearItsExpiryIsRenewedBeforeTheNextRequest) {
  // Tokens that last less than the five minutes of margin: each request of the run needs a
  // fresh one, as every request would once a long run nears its token's expiry.
  fake_google::TokenAnswer short_lived;
  // 200 seconds is below the margin of 300, so a token counts as due for renewal from the moment
  // it is issued.
  short_lived.expires_in = "200";
  google_.SetTokenAnswer(short_lived);
  TempFolder work;
  const std::string key_file = work.File("sa.json");
  WriteFile(key_file, quillmark::testing::ServiceAccountKeyJson(
                          kEmail, SharedRsaKeyPair().private_key_pem, google_.TokenUrl()));
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  WriteFile(work.File("in.csv"), "x,y\n1,2\n");
  RunResult upload = RunWithServiceAccount(
      google_, work, key_file,
      {"-mode", "upload", "-sheetID", "nightly", "-valueRange", "Sheet1", "-csvFile", "in.csv"});
  EXPECT_EQ(upload.exit_code, 0) << upload.out << upload.err;

  // The sign-in's token, then one before the clear and one before the append.
  const std::vector<std::string> issued = google_.IssuedAccessTokens();
  ASSERT_EQ(issued.size(), 3u);
  std::vector<std::string> sent;
  // Token requests are left out, which leaves the clear and the append in the order they arrived.
  for (const auto& request : google_.Requests()) {
    if (request.endpoint != fake_google::Endpoint::kToken) {
      sent.push_back(request.Header("Authorization").value_or("<none>"));
    }
  }
  // issued[0], from the sign-in, is never sent, because it is already inside the margin when the
  // clear is prepared. Comparing the whole list also proves that only two Sheets requests were
  // made.
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer " + issued[1], "Bearer " + issued[2]}));
}

TEST_F(ServiceAccountE2E, KeyFileFailureEndsTheRunBeforeTheSheetsService) {
  TempFolder work;
  const std::string key_file = work.File("sa.json");
  // Valid JSON of another credential type, so the run stops at the type check and not at parsing.
  WriteFile(key_file, R"({"type":"authorized_user"})");
  RunResult run = RunWithServiceAccount(
      google_, work, key_file,
      {"-mode", "download", "-sheetID", "nightly", "-valueRange", "Sheet1", "-csvFile", "out.csv"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(WithoutDates(run.out),
            "QUILLMARK_SERVICE_ACCOUNT: the key file " + key_file +
                " is not a service-account key (\"type\" is \"authorized_user\", not "
                "\"service_account\"); set QUILLMARK_SERVICE_ACCOUNT to the path of a service "
                "account's JSON key file, as the Google Cloud console downloads it (IAM & Admin > "
                "Service Accounts > Keys > Add key)\n");
  // This covers the token endpoint too: the file is rejected before anything is sent.
  EXPECT_TRUE(google_.Requests().empty());
}

TEST_F(ServiceAccountE2E, KeyFileOthersMayReadGetsAWarning) {
  TempFolder work;
  const std::string key_file = work.File("sa.json");
  WriteFile(key_file, quillmark::testing::ServiceAccountKeyJson(
                          kEmail, SharedRsaKeyPair().private_key_pem, google_.TokenUrl()));
  // chmod sets the mode exactly, whatever the umask, so the 0644 quoted in the warning is
  // predictable.
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  RunResult run = RunWithServiceAccount(
      google_, work, key_file,
      {"-mode", "download", "-sheetID", "nightly", "-valueRange", "Sheet1", "-csvFile", "out.csv"});
  // The warning does not stop the run: it goes to standard error and the download still succeeds.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "warning: QUILLMARK_SERVICE_ACCOUNT: the key file " + key_file +
                                       " can be read by other users (mode 0644); make it private "
                                       "with: chmod 600 " + key_file + "\n");
}

}  // namespace
}  // namespace e2e
