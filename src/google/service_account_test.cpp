/*
 * Checks sign-in from the key file to the authorized request, with real files in temporary
 * folders, a clock the test moves by hand and HTTP answers queued before the call that consumes
 * them. Many tests walk a table of cases and compare whole messages, so a change of wording in the
 * code has to be made here too. The requests that were sent are recorded, which lets a test count
 * the exchanges and decode the assertion out of a request body. One RSA key pair is shared, so its
 * public half verifies what the code signed.
 */
#include "google/service_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include "platform/base64.h"
#include "testing/testing.h"
#include "platform/url.h"
#include "testing/service_account_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillmark::google {
namespace {

using testing::FixedClock;
using testing::ScriptedHttp;
using testing::SharedEcPrivateKeyPem;
using testing::SharedRsaKeyPair;
using testing::ServiceAccountKeyJson;
using testing::TempFolder;
using testing::WriteText;

// 2023-11-14T22:13:20Z.
constexpr Time kNow{1700000000, 0, 0};
constexpr std::string_view kEmail = "uploader@quillmark-test.iam.gserviceaccount.com";
constexpr std::string_view kTokenUri = "https://oauth2.example/token";

// Spelt out again because the constant in the implementation sits in an unnamed namespace; a
// change there has to be repeated here.
const std::string kCure =
    "; set QUILLMARK_SERVICE_ACCOUNT to the path of a service account's JSON key file, as the "
    "Google Cloud console downloads it (IAM & Admin > Service Accounts > Keys > Add key)";

// Passes every check in ReadServiceAccountKeyFile, so a test that alters one thing sees the
// failure of that thing alone.
std::string GoodKeyJson() {
  return ServiceAccountKeyJson(kEmail, SharedRsaKeyPair().private_key_pem, kTokenUri);
}

// `text` with every "{path}" replaced by `path`.
std::string WithPath(std::string_view text, std::string_view path) {
  std::string out(text);
  // Resumes after the inserted path, so a path that itself contained "{path}" would not be
  // expanded again and the loop ends. The 6 is the length of "{path}".
  for (size_t at = out.find("{path}"); at != std::string::npos; at = out.find("{path}", at)) {
    out.replace(at, 6, path);
    at += path.size();
  }
  return out;
}

// Flattens success and failure into one string, so a table holds both as plain text. The warning
// is left out here; WarnsWhenOthersMayRead checks it.
std::string Show(const Result<ServiceAccountKeyFile>& r) {
  if (!r) return "error:" + r.error().message;
  return "ok:" + r->key.client_email + " " + r->key.token_uri;
}

TEST(ReadServiceAccountKeyFile, RefusesWhatIsNotAUsableKey) {
  // A member left out of a good key, by its name.
  auto without = [](std::string_view name) {
    simdjson::dom::parser parser;
    simdjson::dom::object object = parser.parse(GoodKeyJson()).get_object().value();
    std::string json = "{";
    for (auto [key, value] : object) {
      if (key == name) continue;
      // The comma depends on whether anything follows the opening brace yet, so leaving out the
      // first member does not start the object with a comma.
      if (json.size() > 1) json += ",";
      // to_string writes the value back as JSON, so the line breaks inside the PEM text stay
      // escaped.
      json += "\"" + std::string(key) + "\":" + simdjson::to_string(value);
    }
    return json + "}";
  };
  struct Case {
    std::string name;
    std::string content;  // written to the file, unless the case is a path of its own
    std::string want;
  };
  const std::string pem = SharedRsaKeyPair().private_key_pem;
  // Ordered roughly as the code checks: parsing, object, type, members, private key. A PEM text
  // cut in half has lost its END line and counts as no key at all. The last case holds only
  // spaces, which is not JSON either, so its message proves that the size is checked first.
  const Case kCases[] = {
      {"good key", GoodKeyJson(), "ok:" + std::string(kEmail) + " " + std::string(kTokenUri)},
      {"not JSON", "type=service_account",
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key (not "
       "valid JSON)"},
      {"empty file", "",
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key (not "
       "valid JSON)"},
      {"array", "[]",
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key (not "
       "a JSON object)"},
      {"OAuth client", R"({"installed":{"client_id":"x","redirect_uris":["http://localhost"]}})",
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key (no "
       "\"type\": \"service_account\")"},
      {"user credentials", R"({"type":"authorized_user","client_id":"x","refresh_token":"y"})",
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key "
       "(\"type\" is \"authorized_user\", not \"service_account\")"},
      {"type not text", R"({"type":1})",
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key (no "
       "\"type\": \"service_account\")"},
      {"no client_email", without("client_email"),
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key "
       "(\"client_email\" is missing, empty or not text)"},
      {"no private_key", without("private_key"),
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key "
       "(\"private_key\" is missing, empty or not text)"},
      {"no token_uri", without("token_uri"),
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key "
       "(\"token_uri\" is missing, empty or not text)"},
      {"empty token_uri", ServiceAccountKeyJson(kEmail, pem, ""),
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a service-account key "
       "(\"token_uri\" is missing, empty or not text)"},
      {"key not PEM", ServiceAccountKeyJson(kEmail, "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", kTokenUri),
       "error:QUILLMARK_SERVICE_ACCOUNT: the private key in {path} cannot be used (no private "
       "key in PEM form)"},
      {"key cut short", ServiceAccountKeyJson(kEmail, pem.substr(0, pem.size() / 2), kTokenUri),
       "error:QUILLMARK_SERVICE_ACCOUNT: the private key in {path} cannot be used (no private "
       "key in PEM form)"},
      {"EC key", ServiceAccountKeyJson(kEmail, SharedEcPrivateKeyPem(), kTokenUri),
       "error:QUILLMARK_SERVICE_ACCOUNT: the private key in {path} cannot be used (the key is "
       "of type id-ecPublicKey, not RSA)"},
      {"one byte over 1 MiB", std::string(kMaxServiceAccountKeyBytes + 1, ' '),
       "error:QUILLMARK_SERVICE_ACCOUNT: the key file {path} is over 1 MiB, too large for a "
       "service-account key"},
  };
  for (const Case& c : kCases) {
    TempFolder folder;
    const std::string path = folder.File("key.json");
    WriteText(path, c.content, 0600);
    std::string want = WithPath(c.want, path);
    // Only failures carry the cure; the good key's line stays as it is.
    if (want.starts_with("error:")) want += kCure;
    EXPECT_EQ(Show(ReadServiceAccountKeyFile(path)), want) << c.name;
  }
}

TEST(ReadServiceAccountKeyFile, RefusesWhatIsNotARegularFile) {
  TempFolder folder;
  const std::string fifo = folder.File("fifo");
  // Nobody opens this FIFO for writing, so a blocking open() in the code would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name, path, want;
  };
  // The folder, the FIFO and the device all open without an error and are refused by the file type
  // from fstat. /dev/null would otherwise read as an empty file and be blamed for its JSON.
  const Case kCases[] = {
      {"missing", folder.File("missing.json"),
       "QUILLMARK_SERVICE_ACCOUNT: cannot read the key file {path}: no such file or directory"},
      {"missing folder", folder.File("no/key.json"),
       "QUILLMARK_SERVICE_ACCOUNT: cannot read the key file {path}: no such file or directory"},
      {"folder", folder.path(),
       "QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a regular file"},
      {"FIFO, not waited on", fifo,
       "QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a regular file"},
      {"device", "/dev/null", "QUILLMARK_SERVICE_ACCOUNT: the key file {path} is not a regular file"},
      {"empty path", "", "QUILLMARK_SERVICE_ACCOUNT is empty"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Show(ReadServiceAccountKeyFile(c.path)), "error:" + WithPath(c.want, c.path) + kCure)
        << c.name;
  }
}

TEST(ReadServiceAccountKeyFile, UnreadableFileNamesItsPath) {
  // Root passes the permission check, so open() would succeed and the expected failure never come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempFolder folder;
  const std::string path = folder.File("key.json");
  WriteText(path, GoodKeyJson(), 0000);
  EXPECT_EQ(Show(ReadServiceAccountKeyFile(path)),
            "error:QUILLMARK_SERVICE_ACCOUNT: cannot read the key file " + path +
                ": permission denied" + kCure);
}

TEST(ReadServiceAccountKeyFile, WarnsWhenOthersMayRead) {
  struct Case {
    mode_t mode;
    std::string_view want;
  };
  // 0640 and 0604 set one read bit each, showing that either the group or the others suffice; 0700
  // shows that the owner's bits do not matter.
  constexpr Case kCases[] = {
      {0600, ""},
      {0400, ""},
      {0700, ""},
      {0640,
       "QUILLMARK_SERVICE_ACCOUNT: the key file {path} can be read by other users (mode 0640); "
       "make it private with: chmod 600 {path}"},
      {0604,
       "QUILLMARK_SERVICE_ACCOUNT: the key file {path} can be read by other users (mode 0604); "
       "make it private with: chmod 600 {path}"},
      {0644,
       "QUILLMARK_SERVICE_ACCOUNT: the key file {path} can be read by other users (mode 0644); "
       "make it private with: chmod 600 {path}"},
  };
  for (const Case& c : kCases) {
    TempFolder folder;
    const std::string path = folder.File("key.json");
    // The file must end up with exactly this mode: if the umask took the group bit away, 0640
    // would become 0600 and no warning would come.
    WriteText(path, GoodKeyJson(), c.mode);
    auto file = ReadServiceAccountKeyFile(path);
    // A file that others can read is still accepted; only the warning tells.
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->warning, WithPath(c.want, path)) << std::oct << c.mode;
  }
}

// The three parts of a JWT.
std::vector<std::string> JwtParts(std::string_view jwt) {
  // Splits at each dot and adds the rest at the end, so n dots give n + 1 parts and a text without
  // a dot gives one. Callers check for three before they index.
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t dot = jwt.find('.'); dot != std::string_view::npos; dot = jwt.find('.', begin)) {
    parts.emplace_back(jwt.substr(begin, dot - begin));
    begin = dot + 1;
  }
  parts.emplace_back(jwt.substr(begin));
  return parts;
}

// Returns the decoding error as text, so a comparison fails with the reason shown instead of
// reading a value that is not there.
std::string Decoded(std::string_view part) {
  auto bytes = DecodeBase64Url(part);
  return bytes ? *bytes : "undecodable: " + bytes.error().message;
}

// The address may vary but the RSA key is the shared one, so signatures made with it verify with
// SharedRsaKeyPair's public half. FromPem is dereferenced unchecked, which relies on that PEM
// being good.
ServiceAccountKey TestKey(std::string_view email = kEmail) {
  return ServiceAccountKey{std::string(email), std::string(kTokenUri),
                           *RsaPrivateKey::FromPem(SharedRsaKeyPair().private_key_pem)};
}

TEST(SignJwt, DecodesToTheClaimsAndVerifies) {
  struct Case {
    std::string_view name;
    std::string email;
    Time now;
    std::string_view want_claims;
  };
  // The claims are compared as text, so the order of members counts as well. In the second case
  // 999999999 does not round the time up and 3600 does not shift it: iat stays 1700000000 and exp
  // is 3600 seconds later.
  const Case kCases[] = {
      {"plain", std::string(kEmail), kNow,
       R"({"iss":"uploader@quillmark-test.iam.gserviceaccount.com",)"
       R"("scope":"https://www.googleapis.com/auth/spreadsheets",)"
       R"("aud":"https://oauth2.example/token","iat":1700000000,"exp":1700003600})"},
      {"fraction and zone play no part", "a@b.iam.gserviceaccount.com",
       Time{1700000000, 999999999, 3600},
       R"({"iss":"a@b.iam.gserviceaccount.com",)"
       R"("scope":"https://www.googleapis.com/auth/spreadsheets",)"
       R"("aud":"https://oauth2.example/token","iat":1700000000,"exp":1700003600})"},
      {"quote in the address is escaped", "a\"b@c", kNow,
       R"({"iss":"a\"b@c","scope":"https://www.googleapis.com/auth/spreadsheets",)"
       R"("aud":"https://oauth2.example/token","iat":1700000000,"exp":1700003600})"},
  };
  for (const Case& c : kCases) {
    ServiceAccountKey key = TestKey(c.email);
    auto jwt = SignJwt(key.private_key, AssertionClaims(key, c.now));
    ASSERT_TRUE(jwt) << c.name;
    // Plus, slash and the padding sign belong to ordinary base64; base64url without padding must
    // contain none of them.
    EXPECT_EQ(jwt->find_first_of("+/="), std::string::npos) << c.name;
    std::vector<std::string> parts = JwtParts(*jwt);
    ASSERT_EQ(parts.size(), 3u) << c.name;
    EXPECT_EQ(Decoded(parts[0]), R"({"alg":"RS256","typ":"JWT"})") << c.name;
    EXPECT_EQ(Decoded(parts[1]), c.want_claims) << c.name;
    std::string signed_part = parts[0] + "." + parts[1];
    std::string signature = Decoded(parts[2]);
    // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit shared key.
    EXPECT_EQ(signature.size(), 256u) << c.name;
    EXPECT_TRUE(testing::VerifyRs256(SharedRsaKeyPair().public_key_pem, signed_part,
                                          signature))
        << c.name;
    // Another key pair's public half does not accept it, nor does a changed claim.
    EXPECT_FALSE(testing::VerifyRs256(testing::NewRsaKeyPair().public_key_pem,
                                           signed_part, signature))
        << c.name;
    EXPECT_FALSE(testing::VerifyRs256(SharedRsaKeyPair().public_key_pem,
                                           signed_part + "x", signature))
        << c.name;
  }
}

// 3599 rather than 3600, so an expiry taken from the answer differs from the one filled in when
// the answer has none.
constexpr std::string_view kTokenAnswer =
    R"({"access_token":"ya29.first","expires_in":3599,"token_type":"Bearer"})";

// The claims of the assertion a token request carried.
std::string AssertionClaimsOf(const testing::SentRequest& request) {
  FormValues form = ParseForm(request.body);
  // Exactly two form fields are accepted, the grant type and the assertion, so an extra one fails
  // the test too. Misfits come back as a text that no expected claims can equal.
  if (form.pairs.size() != 2 ||
      FormValue(form, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    return "not a jwt-bearer grant: " + request.body;
  }
  std::vector<std::string> parts = JwtParts(FormValue(form, "assertion"));
  return parts.size() == 3 ? Decoded(parts[1]) : "not a JWT";
}

TEST(ServiceAccountTokenSource, RenewsWithinFiveMinutesOfExpiry) {
  struct Case {
    std::string_view name;
    int64_t later;  // seconds after the first token was fetched
    bool renews;
  };
  // The first token expires at kNow + 3599.
  constexpr Case kCases[] = {
      {"just fetched", 0, false},
      {"6 minutes ahead", 3599 - 360, false},
      {"5 minutes ahead, at the margin", 3599 - 300, false},
      {"a second inside 5 minutes", 3599 - 299, true},
      {"a minute ahead", 3599 - 60, true},
      {"passed", 4000, true},
  };
  // The margin is 300 seconds, so the first token serves up to and including kNow + 3299; 3599 -
  // 299 is 3300 and renews. A new source for each case keeps one case's token out of the next.
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    ServiceAccountTokenSource source(TestKey(), http, clock);
    http.AnswerJson(kTokenAnswer);
    auto first = source.Token();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->access_token, "ya29.first");
    EXPECT_EQ(first->expiry.unix_seconds, kNow.unix_seconds + 3599);

    clock.now = AddSeconds(kNow, c.later);
    if (c.renews) http.AnswerJson(R"({"access_token":"ya29.second","expires_in":3599})");
    auto token = source.Token();
    ASSERT_TRUE(token) << c.name;
    EXPECT_EQ(token->access_token, c.renews ? "ya29.second" : "ya29.first") << c.name;
    // The count tells a held token from a fetched one: one request if it was reused, two if it was
    // exchanged again.
    ASSERT_EQ(http.requests.size(), c.renews ? 2u : 1u) << c.name;
    // A renewal signs a new assertion at the moved time; without one, the last request is still
    // the first exchange, made at kNow.
    const int64_t iat = c.renews ? kNow.unix_seconds + c.later : kNow.unix_seconds;
    EXPECT_EQ(http.requests.back().url, kTokenUri) << c.name;
    EXPECT_TRUE(http.requests.back().Header("Authorization").empty()) << c.name;
    EXPECT_EQ(AssertionClaimsOf(http.requests.back()),
              R"({"iss":"uploader@quillmark-test.iam.gserviceaccount.com",)"
              R"("scope":"https://www.googleapis.com/auth/spreadsheets",)"
              R"("aud":"https://oauth2.example/token","iat":)" +
                  std::to_string(iat) + ",\"exp\":" + std::to_string(iat + 3600) + "}")
        << c.name;
  }
}

TEST(ServiceAccountTokenSource, AnswerWithoutExpiryLastsAsLongAsTheAssertion) {
  ScriptedHttp http;
  FixedClock clock(kNow);
  ServiceAccountTokenSource source(TestKey(), http, clock);
  // No expires_in, so the expiry becomes kNow + 3600.
  http.AnswerJson(R"({"access_token":"ya29.first"})");
  ASSERT_TRUE(source.Token());
  // 3600 - 300 is the last second at which the token is reused; one second later it is fetched
  // again.
  clock.now = AddSeconds(kNow, 3300);
  ASSERT_TRUE(source.Token());
  EXPECT_EQ(http.requests.size(), 1u);
  clock.now = AddSeconds(kNow, 3301);
  http.AnswerJson(R"({"access_token":"ya29.second"})");
  ASSERT_TRUE(source.Token());
  EXPECT_EQ(http.requests.size(), 2u);
}

TEST(ServiceAccountTokenSource, FailuresNameTheSettingAndTheAccount) {
  struct Case {
    std::string_view name;
    std::function<void(ScriptedHttp&)> answer;
    std::string_view want;
  };
  // Only the refusal by the endpoint gets the advice about key and clock, placed before the colon;
  // the other two go straight from the account to the reason.
  const Case kCases[] = {
      {"refused",
       [](ScriptedHttp& http) {
         http.AnswerWithLine(400, "400 Bad Request", "application/json; charset=utf-8",
                             R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
       },
       "QUILLMARK_SERVICE_ACCOUNT: no access token for "
       "uploader@quillmark-test.iam.gserviceaccount.com (check in the Google Cloud console that "
       "the service account and this key are enabled, and that this machine's clock is right): "
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: "
       R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"},
      {"no answer",
       [](ScriptedHttp& http) {
         http.FailTransport("Post \"https://oauth2.example/token\": connection refused");
       },
       "QUILLMARK_SERVICE_ACCOUNT: no access token for "
       "uploader@quillmark-test.iam.gserviceaccount.com: Post \"https://oauth2.example/token\": "
       "connection refused"},
      {"answer without a token", [](ScriptedHttp& http) { http.AnswerJson("{}"); },
       "QUILLMARK_SERVICE_ACCOUNT: no access token for "
       "uploader@quillmark-test.iam.gserviceaccount.com: oauth2: server response missing "
       "access_token"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    ServiceAccountTokenSource source(TestKey(), http, clock);
    c.answer(http);
    auto token = source.Token();
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().message, c.want) << c.name;
  }
}

TEST(SignInWithServiceAccount, FetchesTheFirstTokenAndAuthorizesRequests) {
  TempFolder folder;
  const std::string path = folder.File("key.json");
  // Readable by others, so there is a warning to hand through.
  WriteText(path, GoodKeyJson(), 0644);
  ScriptedHttp http;
  FixedClock clock(kNow);
  http.AnswerJson(kTokenAnswer);
  auto signed_in = SignInWithServiceAccount(path, http, clock);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->client_email, kEmail);
  EXPECT_NE(signed_in->warning, "");
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url, kTokenUri);

  http.AnswerJson("{}");
  HttpRequest request;
  request.url = "https://sheets.example/v4/spreadsheets/x/values/A1";
  ASSERT_TRUE(signed_in->client->Do(request));
  // One request more, not two: the token from sign-in is reused.
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[1].Header("Authorization"), std::vector<std::string>{"Bearer ya29.first"});

  // In the middle of a long run the token is renewed before the next request.
  clock.now = AddSeconds(kNow, 3400);
  http.AnswerJson(R"({"access_token":"ya29.second","expires_in":3599})");
  http.AnswerJson("{}");
  ASSERT_TRUE(signed_in->client->Do(request));
  ASSERT_EQ(http.requests.size(), 4u);
  EXPECT_EQ(http.requests[2].url, kTokenUri);
  EXPECT_EQ(http.requests[3].Header("Authorization"),
            std::vector<std::string>{"Bearer ya29.second"});
}

TEST(SignInWithServiceAccount, FailsBeforeAnyOtherRequest) {
  TempFolder folder;
  ScriptedHttp http;
  FixedClock clock(kNow);
  auto missing = SignInWithServiceAccount(folder.File("missing.json"), http, clock);
  ASSERT_FALSE(missing);
  // The file is read before the source exists, so nothing can have been sent.
  EXPECT_TRUE(http.requests.empty());

  const std::string path = folder.File("key.json");
  WriteText(path, GoodKeyJson(), 0600);
  http.AnswerWithLine(400, "400 Bad Request", "application/json",
                      R"({"error":"invalid_grant","error_description":"Invalid grant: account not found"})");
  auto refused = SignInWithServiceAccount(path, http, clock);
  ASSERT_FALSE(refused);
  // Token() rewrites the message but keeps the kind the endpoint gave.
  EXPECT_EQ(refused.error().kind, ErrorKind::kRefused);
  EXPECT_EQ(http.requests.size(), 1u);
}

// The signed assertion travels only where nobody on the way can read it: a token address in
// plain http to another machine, or of another kind, is refused before anything is sent.
TEST(SignInWithServiceAccount, TokenAddressInTheClearIsRefused) {
  constexpr std::string_view kAddresses[] = {"http://192.0.2.1/token", "file:///etc/passwd"};
  for (std::string_view address : kAddresses) {
    TempFolder folder;
    ScriptedHttp http;
    FixedClock clock(kNow);
    const std::string path = folder.File("key.json");
    WriteText(path,
              ServiceAccountKeyJson(kEmail, SharedRsaKeyPair().private_key_pem, std::string(address)),
              0600);
    auto refused = SignInWithServiceAccount(path, http, clock);
    ASSERT_FALSE(refused) << address;
    // Ends at the quoted address, without kCure: this failure is built with Fail, not
    // KeyFileFailure.
    EXPECT_EQ(refused.error().message,
              "QUILLMARK_SERVICE_ACCOUNT: the key file " + path +
                  " gives a token address (token_uri) that is not https (plain http only to this "
                  "machine: localhost, 127.0.0.0/8 or [::1]), so the signed assertion would go in "
                  "the clear: \"" + std::string(address) + "\"")
        << address;
    EXPECT_TRUE(http.requests.empty()) << address;
  }
}

TEST(ShareWithServiceAccountHint, NamesTheAddress) {
  EXPECT_EQ(ShareWithServiceAccountHint(kEmail),
            "share the spreadsheet with the service account "
            "uploader@quillmark-test.iam.gserviceaccount.com (Share, then add that address as an "
            "Editor)");
}

// The assertion exchange is sent again after a passing failure; a 401 from the service (the
// token revoked early) earns a fresh token once, and the request goes again.
TEST(ServiceAccountTokenSource, RetriedAndRenewedAfterA401) {
  ScriptedHttp http;
  FixedClock clock(kNow);
  Retrier retrier(RetrySettings{5, 1.0}, clock);
  // Notes are dropped and the random draw is fixed, so each run behaves alike.
  retrier.note = [](std::string_view) {};
  retrier.uniform = [] { return 0.5; };
  auto source = std::make_unique<ServiceAccountTokenSource>(TestKey(), http, clock);
  // Set through the source before ownership passes to the client. Only a bare pointer is handed
  // over, so the retrier is declared first and outlives both.
  source->SetRetrier(&retrier);
  AuthorizedHttpClient client(http, std::move(source));
  // The script in order: the exchange fails, its retry brings the first token, the service answers
  // 401, a second exchange brings the new token, and the repeated request succeeds. The clock is
  // not moved, so the first token is not due; only Renew() clearing it makes the second exchange
  // happen.
  http.Answer(503, "{}");
  http.AnswerJson(kTokenAnswer);
  http.Answer(401, "{}");
  http.AnswerJson(R"({"access_token":"ya29.second","expires_in":3599})");
  http.AnswerJson("{}");
  HttpRequest request;
  request.url = "https://sheets.example/v4/x";
  auto got = client.Do(request);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  ASSERT_EQ(http.requests.size(), 5u);
  // Index 2 is the first service request, after two exchanges; index 4 is its repeat, after the
  // exchange at 3.
  EXPECT_EQ(http.requests[2].Header("Authorization"),
            std::vector<std::string>{"Bearer ya29.first"});
  EXPECT_EQ(http.requests[4].Header("Authorization"),
            std::vector<std::string>{"Bearer ya29.second"});
}

}  // namespace
}  // namespace quillmark::google
