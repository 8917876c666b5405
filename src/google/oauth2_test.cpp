/*
 * Checks the OAuth client against a scripted HTTP server and a fixed clock, so expiries and
 * request counts can be compared exactly. The first tests cover the functions that need no server:
 * reading the configuration, building addresses and headers, and parsing token answers. The
 * TokenEndpoint tests queue answers, make a call and then look at the requests recorded in order.
 * The AuthorizedHttpClient tests use a fixture in which token and API requests share one server,
 * so the position of a request in the list tells which step sent it. Most tests are tables whose
 * rows name themselves in the failure message.
 */
#include "google/oauth2.h"

#include "testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmark::google {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::FixedClock;
using testing::ScriptedHttp;
using testing::SentRequest;

// 2023-11-14T23:13:20.5+01:00: a clock shown in a zone other than UTC, with a fraction.
constexpr Time kNow{1700000000, 500000000, 3600};

// Puts a result on one line, so a table row can state the whole outcome as one text. Empty fields
// leave their bars standing: a configuration with only the redirect address "r" and the scope "s"
// shows as "||||r|[s]".
std::string Show(const Result<OAuthClientConfig>& r) {
  if (!r) return "error:" + r.error().message;
  std::string scopes;
  // Brackets keep the scopes apart and make an empty list differ from a list with one empty scope.
  for (const std::string& s : r->scopes) scopes += "[" + s + "]";
  return r->client_id + "|" + r->client_secret + "|" + r->auth_url + "|" + r->token_url + "|" +
         r->redirect_url + "|" + scopes;
}

// Same idea for tokens: access token, type, refresh token, expiry. A token without expiry ends in
// 0001-01-01T00:00:00Z, the way the zero instant is formatted.
std::string Show(const Result<OAuthToken>& r) {
  if (!r) return "error:" + r.error().message;
  return r->access_token + "|" + r->token_type + "|" + r->refresh_token + "|" +
         FormatRfc3339(r->expiry);
}

// Shows which record is chosen, how missing, null and repeated members count, and which inputs
// fail. Errors of JSON syntax and type are compared only by their "json: " prefix, so the wording
// after it may change.
TEST(ConfigFromJson, Cases) {
  // The two records share no value, so a configuration mixed from both would not match either
  // expected text.
  constexpr std::string_view kWeb =
      R"({"client_id":"w-id","client_secret":"w-secret","auth_uri":"https://a/w",)"
      R"("token_uri":"https://t/w","redirect_uris":["http://localhost/w"]})";
  // Holds two redirect addresses, and the expected text below has only the first.
  constexpr std::string_view kInstalled =
      R"({"client_id":"i-id","client_secret":"i-secret","auth_uri":"https://a/i",)"
      R"("token_uri":"https://t/i","redirect_uris":["http://localhost/i","urn:ietf:oob"]})";
  // Copied into strings because the rows join them with the plus operator, which does not take
  // string views here.
  const std::string web(kWeb), installed(kInstalled);
  const std::string kWebConfig = "w-id|w-secret|https://a/w|https://t/w|http://localhost/w|[s]";
  const std::string kInstalledConfig =
      "i-id|i-secret|https://a/i|https://t/i|http://localhost/i|[s]";
  // The two client errors name the document's source and the record that was chosen.
  const auto kNoCredentials =
      StartsWith("error:SRC holds neither an \"installed\" nor a \"web\" OAuth client ");
  const auto kNoRedirect = StartsWith("error:the \"web\" client in SRC has no redirect address ");

  // `want` is a matcher, so a row can give either a full text, which must match exactly, or only
  // its beginning.
  struct Case {
    std::string name, json;
    ::testing::Matcher<std::string> want;
  };
  // A null "web" falls back to "installed", but a "web" object without redirect addresses does
  // not, since being present is enough to be chosen. In the row with two "web" records, the secret
  // "s" of the first is absent from the result: the last record replaces the earlier one and is
  // not merged with it.
  const Case kCases[] = {
      {"web before installed", R"({"installed":)" + installed + R"(,"web":)" + web + "}",
       kWebConfig},
      {"installed alone", R"({"installed":)" + installed + "}", kInstalledConfig},
      {"web null falls back to installed", R"({"web":null,"installed":)" + installed + "}",
       kInstalledConfig},
      {"neither record", R"({"other":{}})", kNoCredentials},
      {"both null", R"({"web":null,"installed":null})", kNoCredentials},
      {"empty object", "{}", kNoCredentials},
      {"web without redirect_uris does not fall back",
       R"({"web":{"client_id":"w-id"},"installed":)" + installed + "}", kNoRedirect},
      {"redirect_uris null", R"({"web":{"client_id":"w-id","redirect_uris":null}})",
       kNoRedirect},
      {"redirect_uris empty", R"({"web":{"client_id":"w-id","redirect_uris":[]}})", kNoRedirect},
      {"installed without redirect_uris", R"({"installed":{"client_id":"i-id"}})",
       StartsWith("error:the \"installed\" client in SRC has no redirect address ")},
      {"missing keys stay empty", R"({"web":{"redirect_uris":["r"]}})", "||||r|[s]"},
      {"extra keys ignored",
       R"({"x":1,"web":{"client_id":"w-id","project_id":"p","javascript_origins":["o"],)"
       R"("redirect_uris":["r1","r2"],"auth_provider_x509_cert_url":{}}})",
       "w-id||||r1|[s]"},
      {"client_id a number", R"({"web":{"client_id":7,"redirect_uris":["r"]}})",
       StartsWith("error:json: ")},
      {"web a string", R"({"web":"x","installed":)" + installed + "}",
       StartsWith("error:json: ")},
      {"redirect_uris a string", R"({"web":{"redirect_uris":"r"}})", StartsWith("error:json: ")},
      {"empty document", "", StartsWith("error:json: ")},
      {"not JSON", "client_id=x", StartsWith("error:json: ")},
      {"truncated", R"({"web":{"client_id":"x")", StartsWith("error:json: ")},
      {"array", R"([{"web":{}}])", StartsWith("error:json: ")},
      {"a record named twice counts by the last, unmerged",
       R"({"web":{"client_id":"old","client_secret":"s","redirect_uris":["r0"]},)"
       R"("web":{"client_id":"w-id","redirect_uris":["r"]}})",
       "w-id||||r|[s]"},
      {"a key named twice counts by the last",
       R"({"installed":{"client_id":7,"client_id":"i-id","redirect_uris":["a"],)"
       R"("redirect_uris":["b"]}})",
       "i-id||||b|[s]"},
  };
  for (const auto& c : kCases) {
    // "SRC" is the source name that the two client errors must repeat, and the scope "s" shows up
    // as "[s]" in the rows that succeed.
    EXPECT_THAT(Show(ConfigFromJson(c.json, {"s"}, "SRC")), c.want) << c.name;
  }
}

// Compares whole addresses, so the order, the encoding and the absence of parameters are checked
// together.
TEST(AuthCodeUrl, Cases) {
  OAuthClientConfig base;
  // The blank and the slash are there to show the encoding: "id 1/x" must come out as id+1%2Fx.
  base.client_id = "id 1/x";
  base.auth_url = "https://accounts.example/o/oauth2/auth";
  base.redirect_url = "http://localhost:8080/cb";
  base.scopes = {"https://www.googleapis.com/auth/spreadsheets"};

  struct Case {
    std::string name;
    OAuthClientConfig config;
    std::string want;
  };
  std::vector<Case> cases;
  // access_type is handed in as an extra parameter and added last, yet it comes first in the
  // address, which shows that the order is by key and not by insertion.
  cases.push_back({"params in key order, form-encoded", base,
                   "https://accounts.example/o/oauth2/auth?access_type=online&client_id=id+1%2Fx"
                   "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcb&response_type=code"
                   "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fspreadsheets"
                   "&state=state-token"});
  // Each variant starts as a copy of `base`, so only the fields set here differ from the first
  // case.
  OAuthClientConfig with_query = base;
  // The address already has a query, so the parameters must follow an ampersand and not a second
  // question mark.
  with_query.auth_url = "https://accounts.example/auth?hd=x";
  with_query.scopes = {"a", "b"};
  cases.push_back({"endpoint with a query, scopes joined by a blank", with_query,
                   "https://accounts.example/auth?hd=x&access_type=online&client_id=id+1%2Fx"
                   "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcb&response_type=code"
                   "&scope=a+b&state=state-token"});
  // With both fields cleared, neither redirect_uri nor scope may appear, not even with an empty
  // value.
  OAuthClientConfig no_redirect = base;
  no_redirect.redirect_url.clear();
  no_redirect.scopes.clear();
  cases.push_back({"empty redirect and no scopes left out", no_redirect,
                   "https://accounts.example/o/oauth2/auth?access_type=online&client_id=id+1%2Fx"
                   "&response_type=code&state=state-token"});

  for (const auto& c : cases) {
    // The state and the extra parameter are the same for each case; only the configuration varies.
    EXPECT_EQ(AuthCodeUrl(c.config, "state-token", {{"access_type", "online"}}), c.want)
        << c.name;
  }
}

// The three known types are matched in any case and sent in one spelling, an empty type becomes
// Bearer, and an unknown type keeps its own.
TEST(AuthorizationHeader, TokenTypes) {
  struct Case {
    std::string_view type, want;
  };
  constexpr Case kCases[] = {
      {"", "Bearer tok"},    {"bearer", "Bearer tok"}, {"BEARER", "Bearer tok"},
      {"mac", "MAC tok"},    {"Mac", "MAC tok"},       {"basic", "Basic tok"},
      {"BASIC", "Basic tok"}, {"Custom", "Custom tok"},
  };
  for (const auto& c : kCases) {
    // The fields are given in order: access token, type, refresh token, expiry. The last two play
    // no part in the header.
    OAuthToken token{"tok", std::string(c.type), "", Time{}};
    EXPECT_EQ(AuthorizationHeader(token), c.want) << c.type;
  }
}

// Expiries are worked out from kNow, which shows as 23:13:20.5+01:00: 3600 seconds later is
// 00:13:20.5 on the next day, in the same zone and with the same fraction.
TEST(ParseTokenResponse, Cases) {
  // Carries a charset parameter, so rows using it also show that parameters are cut off before the
  // media type is compared.
  constexpr std::string_view kJson = "application/json; charset=utf-8";
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  struct Case {
    std::string_view name, content_type, body;
    ::testing::Matcher<std::string> want;
  };
  // Lifetimes above the cap of 2147483647 seconds all give the same date in 2091, in JSON and in
  // forms. A form lifetime that is no whole number leaves the token without expiry and is no
  // error. The rows with control characters name the member at fault, and the form row writes its
  // line break as %0D%0A, which is found only after decoding.
  const Case kCases[] = {
      {"json", kJson,
       R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expires_in":3600,)"
       R"("scope":"s","id_token":"x"})",
       "a|Bearer|r|2023-11-15T00:13:20.5+01:00"},
      {"json without content type", "", R"({"access_token":"a","expires_in":3600})",
       "a|||2023-11-15T00:13:20.5+01:00"},
      {"form", kForm, "access_token=a%2Fb&token_type=bearer&refresh_token=r&expires_in=3600",
       "a/b|bearer|r|2023-11-15T00:13:20.5+01:00"},
      {"text/plain is a form", "text/plain; charset=utf-8", "access_token=a+b&expires_in=60",
       "a b|||2023-11-14T23:14:20.5+01:00"},
      {"media type in capitals", "Application/X-WWW-Form-Urlencoded", "access_token=a",
       "a|||0001-01-01T00:00:00Z"},
      {"expires_in missing", kJson, R"({"access_token":"a"})", "a|||0001-01-01T00:00:00Z"},
      {"expires_in null", kJson, R"({"access_token":"a","expires_in":null})",
       "a|||0001-01-01T00:00:00Z"},
      {"expires_in zero", kJson, R"({"access_token":"a","expires_in":0})",
       "a|||0001-01-01T00:00:00Z"},
      {"expires_in capped", kJson, R"({"access_token":"a","expires_in":4294967296})",
       "a|||2091-12-03T02:27:27.5+01:00"},
      {"expires_in just above the cap", kJson, R"({"access_token":"a","expires_in":2147483648})",
       "a|||2091-12-03T02:27:27.5+01:00"},
      {"form expires_in capped like json", kForm,
       "access_token=a&expires_in=9223372036854775799", "a|||2091-12-03T02:27:27.5+01:00"},
      {"form expires_in not a number", kForm, "access_token=a&expires_in=soon",
       "a|||0001-01-01T00:00:00Z"},
      {"form expires_in a fraction", kForm, "access_token=a&expires_in=3600.5",
       "a|||0001-01-01T00:00:00Z"},
      {"json access_token missing", kJson, R"({"token_type":"Bearer","expires_in":3600})",
       "error:oauth2: server response missing access_token"},
      {"json access_token empty", kJson, R"({"access_token":""})",
       "error:oauth2: server response missing access_token"},
      {"form access_token missing", kForm, "error=invalid_grant",
       "error:oauth2: server response missing access_token"},
      {"not JSON", kJson, "access_token=a", StartsWith("error:")},
      {"empty body", kJson, "", StartsWith("error:")},
      {"a member named twice counts by the last", kJson,
       R"({"access_token":7,"access_token":"a","token_type":"x","token_type":"Bearer"})",
       "a|Bearer||0001-01-01T00:00:00Z"},
      {"a later null empties the member", kJson, R"({"access_token":"a","access_token":null})",
       "error:oauth2: server response missing access_token"},
      {"line break in the access token", kJson,
       R"({"access_token":"ya29.X\r\nX-Injected: yes","expires_in":3600})",
       "error:oauth2: server response has a control character in access_token"},
      {"tab in the token type", kJson, R"({"access_token":"a","token_type":"Bearer\t"})",
       "error:oauth2: server response has a control character in token_type"},
      {"DEL in the refresh token", kJson, R"({"access_token":"a","refresh_token":"r\u007f"})",
       "error:oauth2: server response has a control character in refresh_token"},
      {"encoded line break in a form", kForm, "access_token=a%0D%0AX-Injected:+yes",
       "error:oauth2: server response has a control character in access_token"},
  };
  for (const auto& c : kCases) {
    // The content type and the body come from the row; the time of receipt is kNow throughout.
    EXPECT_THAT(Show(ParseTokenResponse(c.content_type, c.body, kNow)), c.want) << c.name;
  }
}

// First the shape and the freshness of new states, then the search for a state in a pasted
// address.
TEST(OAuthState, FreshAndCarried) {
  auto first = NewOAuthState();
  auto second = NewOAuthState();
  // Must stop the test on failure, because the next lines read the values.
  ASSERT_TRUE(first && second);
  EXPECT_THAT(*first, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // Two draws of 128 random bits being equal is too unlikely to make this test unsteady.
  EXPECT_NE(*first, *second);

  struct Case {
    std::string_view name, pasted;
    bool carried;
  };
  // The state looked for is "s1" in each row. "s10" begins with it and "xstate=s1" contains the
  // whole pair, so comparing a prefix or searching for plain text would wrongly accept them.
  constexpr Case kCases[] = {
      {"first parameter", "http://localhost/?state=s1&code=c&scope=x", true},
      {"later parameter", "http://localhost/?code=c&state=s1&scope=x", true},
      {"before a fragment", "http://localhost/?code=c&state=s1#top", true},
      {"another value", "http://localhost/?state=s2&code=c", false},
      {"a longer value", "http://localhost/?state=s10&code=c", false},
      {"inside another parameter", "http://localhost/?xstate=s1&code=c", false},
      {"missing", "http://localhost/?code=c&scope=x", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(CarriesState(c.pasted, "s1"), c.carried) << c.name;
}

// The credentials contain characters that form-encoding changes, so the Basic header shows
// that they were encoded before base64.
OAuthClientConfig TokenConfig() {
  // auth_url stays empty, because token requests use only the token address, the credentials and
  // the redirect address.
  OAuthClientConfig config;
  config.client_id = "id 1&x";
  config.client_secret = "s/e+c:r";
  config.token_url = "https://oauth.example/token";
  config.redirect_url = "http://localhost/cb";
  return config;
}

// base64("id+1%26x:s%2Fe%2Bc%3Ar")
constexpr std::string_view kBasic = "Basic aWQrMSUyNng6cyUyRmUlMkJjJTNBcg==";
// The body expected for the code "4/0Ab c": the slash becomes %2F, the blank a plus sign, and the
// keys are in order.
constexpr std::string_view kExchangeBody =
    "code=4%2F0Ab+c&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb";
// The same exchange with the credentials as parameters; in key order they come before the code.
constexpr std::string_view kExchangeBodyWithCredentials =
    "client_id=id+1%26x&client_secret=s%2Fe%2Bc%3Ar&code=4%2F0Ab+c"
    "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb";
// Has neither a type nor a refresh token, so a refresh token in a result made from it can only
// have been carried over.
constexpr std::string_view kGoodToken = R"({"access_token":"at","expires_in":3600})";

// When the header style works on the first request, the second request uses it at once and nothing
// is tried out again.
TEST(TokenEndpoint, BasicAuthFirstAndRemembered) {
  ScriptedHttp http;
  FixedClock clock(kNow);
  TokenEndpoint endpoint(http, clock);
  // The scripted answers are used up in order: this one serves the exchange, the next one the
  // refresh.
  http.AnswerJson(R"({"access_token":"at","token_type":"Bearer","expires_in":3600})");
  http.AnswerJson(kGoodToken);

  EXPECT_EQ(Show(endpoint.Exchange(TokenConfig(), "4/0Ab c")),
            "at|Bearer||2023-11-15T00:13:20.5+01:00");
  // The answer brings no refresh token, so the "rt" in the result is the one passed in.
  EXPECT_EQ(Show(endpoint.Refresh(TokenConfig(), "rt")), "at||rt|2023-11-15T00:13:20.5+01:00");

  // One request for each call; a third would mean that the style was tried out again.
  ASSERT_EQ(http.requests.size(), 2u);
  const SentRequest& exchange = http.requests[0];
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.url, "https://oauth.example/token");
  EXPECT_EQ(exchange.Header("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  // Header gives a list of values, so comparing with a list of one also shows that the header was
  // sent just once.
  EXPECT_EQ(exchange.Header("Authorization"), std::vector<std::string>{std::string(kBasic)});
  EXPECT_EQ(exchange.body, kExchangeBody);
  // The limit of 1 << 20 bytes set on token requests.
  EXPECT_EQ(exchange.max_body_bytes, 1048576u);

  const SentRequest& refresh = http.requests[1];
  EXPECT_EQ(refresh.Header("Authorization"), std::vector<std::string>{std::string(kBasic)});
  // A refresh sends neither a redirect address nor, in the header style, any credentials in the
  // body.
  EXPECT_EQ(refresh.body, "grant_type=refresh_token&refresh_token=rt");
}

// An extra parameter such as the PKCE verifier is sorted in among the others and not appended at
// the end.
TEST(TokenEndpoint, ExchangeCarriesExtraParametersInKeyOrder) {
  ScriptedHttp http;
  FixedClock clock(kNow);
  TokenEndpoint endpoint(http, clock);
  http.AnswerJson(kGoodToken);
  OAuthClientConfig config = TokenConfig();
  config.redirect_url = "http://127.0.0.1:5000";
  // The hyphen, underscore and tilde need no escaping in a form, so the verifier must appear
  // unchanged in the body.
  ASSERT_TRUE(endpoint.Exchange(config, "c", {{"code_verifier", "v-_~1"}}));
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].body,
            "code=c&code_verifier=v-_~1&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000");
}

// Each row makes the first attempt fail in a different way; in all of them the second attempt must
// carry the credentials in the body, and that style must then be remembered.
TEST(TokenEndpoint, FallsBackToCredentialsInBody) {
  struct Case {
    std::string_view name;
    void (*fail_first)(ScriptedHttp&);
  };
  // The rows hold plain function pointers, which lambdas without captures convert to. No retrier
  // is set here, so even a lost connection leads to the other style.
  const Case kCases[] = {
      {"401", [](ScriptedHttp& h) {
         h.AnswerWithLine(401, "401 Unauthorized", "application/json", R"({"error":"invalid_client"})");
       }},
      {"transport error", [](ScriptedHttp& h) { h.FailTransport("connection reset"); }},
      {"answer without access token", [](ScriptedHttp& h) { h.AnswerJson("{}"); }},
      {"answer not JSON", [](ScriptedHttp& h) { h.AnswerJson("<html>"); }},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    TokenEndpoint endpoint(http, clock);
    // The order of the script matters: first the failure, then one token for the second attempt
    // and one for the refresh.
    c.fail_first(http);
    http.AnswerJson(kGoodToken);
    http.AnswerJson(kGoodToken);

    EXPECT_EQ(Show(endpoint.Exchange(TokenConfig(), "4/0Ab c")),
              "at|||2023-11-15T00:13:20.5+01:00")
        << c.name;
    EXPECT_TRUE(endpoint.Refresh(TokenConfig(), "rt")) << c.name;

    // The failed attempt, the second one in the other style, and a single request for the refresh.
    ASSERT_EQ(http.requests.size(), 3u) << c.name;
    EXPECT_EQ(http.requests[0].Header("Authorization"),
              std::vector<std::string>{std::string(kBasic)})
        << c.name;
    EXPECT_EQ(http.requests[0].body, kExchangeBody) << c.name;
    // Neither request after the failure may carry an Authorization header: the credentials go in
    // one place, not in both.
    for (const SentRequest& r : {http.requests[1], http.requests[2]}) {
      EXPECT_TRUE(r.Header("Authorization").empty()) << c.name;
      EXPECT_EQ(r.Header("Content-Type"),
                std::vector<std::string>{"application/x-www-form-urlencoded"})
          << c.name;
    }
    EXPECT_EQ(http.requests[1].body, kExchangeBodyWithCredentials) << c.name;
    // The refresh goes out once, straight in the style that worked.
    EXPECT_EQ(http.requests[2].body,
              "client_id=id+1%26x&client_secret=s%2Fe%2Bc%3Ar&grant_type=refresh_token"
              "&refresh_token=rt")
        << c.name;
  }
}

// An empty id or secret is dropped from the body, while the header still joins both around a
// colon, even when both are empty.
TEST(TokenEndpoint, EmptyCredentialsLeftOutOfBody) {
  struct Case {
    std::string_view id, secret, basic, body;
  };
  constexpr Case kCases[] = {
      {"", "sec", "Basic OnNlYw==", "client_secret=sec&grant_type=refresh_token&refresh_token=rt"},
      {"id", "", "Basic aWQ6", "client_id=id&grant_type=refresh_token&refresh_token=rt"},
      {"", "", "Basic Og==", "grant_type=refresh_token&refresh_token=rt"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    TokenEndpoint endpoint(http, clock);
    // The refusal of the first attempt forces the second one, so both styles can be seen in one
    // run.
    http.AnswerWithLine(401, "401 Unauthorized", "text/plain", "no");
    http.AnswerJson(kGoodToken);
    OAuthClientConfig config = TokenConfig();
    // Overwrites the credentials of the shared configuration; the rest of it stays as TokenConfig
    // made it.
    config.client_id = c.id;
    config.client_secret = c.secret;

    EXPECT_TRUE(endpoint.Refresh(config, "rt"));
    ASSERT_EQ(http.requests.size(), 2u);
    EXPECT_EQ(http.requests[0].Header("Authorization"),
              std::vector<std::string>{std::string(c.basic)});
    EXPECT_EQ(http.requests[1].body, c.body);
  }
}

// What is learned about one token address must not be applied to another.
TEST(TokenEndpoint, StyleIsRememberedPerEndpoint) {
  ScriptedHttp http;
  FixedClock clock(kNow);
  TokenEndpoint endpoint(http, clock);
  OAuthClientConfig first = TokenConfig();
  OAuthClientConfig second = TokenConfig();
  // Only the address differs, so it alone has to be what tells the two apart.
  second.token_url = "https://other.example/token";
  http.AnswerWithLine(401, "401 Unauthorized", "", "");
  http.AnswerJson(kGoodToken);  // first endpoint: credentials in the body
  http.AnswerJson(kGoodToken);  // second endpoint: tries Basic, which works

  EXPECT_TRUE(endpoint.Refresh(first, "rt"));
  EXPECT_TRUE(endpoint.Refresh(second, "rt"));

  // Two requests for the first address and one for the second. With a single style kept for all
  // addresses, the last request would have come without the Basic header.
  ASSERT_EQ(http.requests.size(), 3u);
  EXPECT_EQ(http.requests[2].url, "https://other.example/token");
  EXPECT_EQ(http.requests[2].Header("Authorization"),
            std::vector<std::string>{std::string(kBasic)});
}

// When both styles fail, the error of the second attempt is the one the caller sees.
TEST(TokenEndpoint, BothAttemptsFail) {
  struct Case {
    std::string_view name;
    void (*script)(ScriptedHttp&);
    std::string_view want;
  };
  // The first failure differs from the second in each row, so a message taken from the wrong
  // attempt would not match. In the row with escapes, the control characters 0x1b and 0x07 are
  // shown as \x1b and \x07, while the tab and the line break stay as they are.
  const Case kCases[] = {
      {"status of the second",
       [](ScriptedHttp& h) {
         h.AnswerWithLine(401, "401 Unauthorized", "application/json", "first");
         h.AnswerWithLine(400, "400 Bad Request", "application/json", R"({"error":"invalid_grant"})");
       },
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}"},
      {"service text with escapes shown escaped",
       [](ScriptedHttp& h) {
         h.AnswerWithLine(401, "401 Unauthorized", "application/json", "first");
         h.AnswerWithLine(400, "400 \x1b[31mBad", "text/html", "\x1b]0;title\x07\tbody\n");
       },
       "oauth2: cannot fetch token: 400 \\x1b[31mBad\nResponse: \\x1b]0;title\\x07\tbody\n"},
      {"transport error of the second",
       [](ScriptedHttp& h) {
         h.AnswerWithLine(500, "500 Internal Server Error", "text/html", "<html>");
         h.FailTransport("dial tcp: connection refused");
       },
       "dial tcp: connection refused"},
      {"missing token of the second",
       [](ScriptedHttp& h) {
         h.FailTransport("dial tcp: connection refused");
         h.AnswerJson(R"({"token_type":"Bearer"})");
       },
       "oauth2: server response missing access_token"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    TokenEndpoint endpoint(http, clock);
    c.script(http);
    // Show puts "error:" in front of the message, so the rows need only the message itself.
    EXPECT_EQ(Show(endpoint.Exchange(TokenConfig(), "code")), "error:" + std::string(c.want))
        << c.name;
    // Exactly one attempt in each style; no third request follows.
    EXPECT_EQ(http.requests.size(), 2u) << c.name;
  }
}

// A missing and an empty refresh token in the answer are treated alike: the old one is kept. One
// that is given replaces it.
TEST(TokenEndpoint, RefreshKeepsRefreshTokenWhenAnswerHasNone) {
  struct Case {
    std::string_view answer, want;
  };
  constexpr Case kCases[] = {
      {R"({"access_token":"at"})", "at||old|0001-01-01T00:00:00Z"},
      {R"({"access_token":"at","refresh_token":""})", "at||old|0001-01-01T00:00:00Z"},
      {R"({"access_token":"at","refresh_token":"new"})", "at||new|0001-01-01T00:00:00Z"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    TokenEndpoint endpoint(http, clock);
    // One answer is enough, since the header style works at once.
    http.AnswerJson(c.answer);
    EXPECT_EQ(Show(endpoint.Refresh(TokenConfig(), "old")), c.want) << c.answer;
  }
}

// An assertion is sent once, with no credentials in either place.
TEST(TokenEndpoint, AssertionGoesAloneWithoutClientCredentials) {
  struct Case {
    std::string_view name;
    void (*script)(ScriptedHttp&);
    std::string_view want;
  };
  // The refusal uses the same status and error that would send a code exchange on to the other
  // style; here it must end the call.
  const Case kCases[] = {
      {"accepted", [](ScriptedHttp& h) { h.AnswerJson(R"({"access_token":"at","expires_in":60})"); },
       "at|||2023-11-14T23:14:20.5+01:00"},
      {"refused, not tried again",
       [](ScriptedHttp& h) {
         h.AnswerWithLine(400, "400 Bad Request", "application/json",
                          R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
       },
       "error:oauth2: cannot fetch token: 400 Bad Request\nResponse: "
       R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    TokenEndpoint endpoint(http, clock);
    c.script(http);
    EXPECT_EQ(Show(endpoint.ExchangeAssertion("https://oauth.example/token", "h.c.s")), c.want)
        << c.name;
    // One request in both rows, so a refusal does not start a second attempt.
    ASSERT_EQ(http.requests.size(), 1u) << c.name;
    EXPECT_EQ(http.requests[0].method, "POST");
    EXPECT_EQ(http.requests[0].url, "https://oauth.example/token");
    EXPECT_TRUE(http.requests[0].Header("Authorization").empty()) << c.name;
    // The whole body is compared, which shows that no client_id or client_secret was added; the
    // colons of the grant type are escaped.
    EXPECT_EQ(http.requests[0].body,
              "assertion=h.c.s&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer")
        << c.name;
  }
}

// An authorized client over a scripted server; the token endpoint shares the server.
struct AuthorizedFixture {
  explicit AuthorizedFixture(OAuthToken token)
      : clock(kNow), endpoint(http, clock), client(http, endpoint, clock, TokenConfig(), token) {}

  // The order of these members matters: the endpoint refers to the server and the clock, and the
  // client to all three, so each must be built before its users and destroyed after them.
  ScriptedHttp http;
  FixedClock clock;
  TokenEndpoint endpoint;
  AuthorizedHttpClient client;
};

// Gives the request `payload` as its body, streamed or as one string.
void SetBody(HttpRequest& request, const std::string& payload, bool streamed) {
  // Only one of the two kinds of body is set, so a streamed request keeps an empty `body`.
  if (!streamed) {
    request.body = payload;
    return;
  }
  // The place is kept in the source itself, so a copy of an unsent request starts over.
  request.streamed_body = [payload, offset = size_t{0}](char* buffer, size_t capacity) mutable {
    // Hands out at most `capacity` bytes at a time, and 0 once the payload is used up. With 20
    // bytes and a buffer of 16, the calls give 16, 4 and then 0.
    size_t n = std::min(capacity, payload.size() - offset);
    payload.copy(buffer, n, offset);
    offset += n;
    return n;
  };
  // The size is given separately because the source itself reveals it only by being read to the
  // end.
  request.streamed_body_size = payload.size();
}

// A plain request to an address other than the token endpoint's, so the two are easy to tell apart
// in the recorded list.
HttpRequest ApiRequest() {
  HttpRequest request;
  request.method = "GET";
  request.url = "https://api.example/v1/x";
  return request;
}

// The same types as in the test of AuthorizationHeader, now checked on a request that was really
// sent.
TEST(AuthorizedHttpClient, AddsTheAccessToken) {
  struct Case {
    std::string_view type, want;
  };
  constexpr Case kCases[] = {
      {"", "Bearer tok"}, {"bearer", "Bearer tok"}, {"BEARER", "Bearer tok"},
      {"mac", "MAC tok"}, {"basic", "Basic tok"},   {"Custom", "Custom tok"},
  };
  for (const auto& c : kCases) {
    // An hour of lifetime keeps the early renewal out of this test, so one request must be all
    // there is.
    AuthorizedFixture f(OAuthToken{"tok", std::string(c.type), "", AddSeconds(kNow, 3600)});
    f.http.AnswerJson("{}");
    auto response = f.client.Do(ApiRequest());
    ASSERT_TRUE(response) << c.type;
    EXPECT_EQ(response->body, "{}");
    ASSERT_EQ(f.http.requests.size(), 1u) << c.type;
    EXPECT_EQ(f.http.requests[0].url, "https://api.example/v1/x");
    EXPECT_EQ(f.http.requests[0].Header("Authorization"),
              std::vector<std::string>{std::string(c.want)})
        << c.type;
  }
}

// A token is renewed when its expiry less the ten seconds of margin lies before now; equality does
// not count.
TEST(AuthorizedHttpClient, RenewsShortlyBeforeExpiry) {
  struct Case {
    std::string_view name;
    Time expiry;
    bool renews;
  };
  // At 10 s ahead, expiry less margin equals now, so the token is still used; at 9 s ahead it lies
  // a second back and is renewed. The last row gives the zero instant in another zone: what counts
  // is the instant, not how it is shown.
  const Case kCases[] = {
      {"an hour ahead", AddSeconds(kNow, 3600), false},
      {"11 s ahead", AddSeconds(kNow, 11), false},
      {"10 s ahead, at the margin", AddSeconds(kNow, 10), false},
      {"9 s ahead", AddSeconds(kNow, 9), true},
      {"5 s ahead", AddSeconds(kNow, 5), true},
      {"passed", AddSeconds(kNow, -1), true},
      {"zero expiry never expires", Time{}, false},
      {"zero expiry in another zone", Time{kZeroInstantUnixSeconds, 0, 3600}, false},
  };
  for (const auto& c : kCases) {
    AuthorizedFixture f(OAuthToken{"old", "Bearer", "rt", c.expiry});
    // A token answer is queued only when a renewal is expected. Otherwise it would be handed to
    // the API request.
    if (c.renews) f.http.AnswerJson(R"({"access_token":"new","expires_in":3600})");
    f.http.AnswerJson("{}");
    ASSERT_TRUE(f.client.Do(ApiRequest())) << c.name;

    ASSERT_EQ(f.http.requests.size(), c.renews ? 2u : 1u) << c.name;
    if (c.renews) {
      EXPECT_EQ(f.http.requests[0].url, "https://oauth.example/token") << c.name;
      EXPECT_EQ(f.http.requests[0].body, "grant_type=refresh_token&refresh_token=rt") << c.name;
    }
    // The API request is the last one sent, with or without a renewal before it.
    EXPECT_EQ(f.http.requests.back().Header("Authorization"),
              std::vector<std::string>{c.renews ? "Bearer new" : "Bearer old"})
        << c.name;
  }
}

// A renewal that got no answer has had its tries: the request that needed it fails with a kind
// that no retry of the request sends again, so the tries do not multiply.
TEST(AuthorizedHttpClient, RenewalWithoutAnswerIsNotRetriedByTheRequest) {
  struct Case {
    std::string_view name;
    ErrorKind renewal_failure;
    ErrorKind want;
  };
  // The first two kinds mean that no answer came and are turned into kNoToken; an unusable address
  // keeps its own kind.
  constexpr Case kCases[] = {
      {"no connection", ErrorKind::kNotSent, ErrorKind::kNoToken},
      {"connection lost", ErrorKind::kTransport, ErrorKind::kNoToken},
      {"unusable address", ErrorKind::kInvalidArgument, ErrorKind::kInvalidArgument},
  };
  for (const auto& c : kCases) {
    AuthorizedFixture f(OAuthToken{"old", "Bearer", "rt", AddSeconds(kNow, -1)});
    // Two failures, because without a retrier the renewal may try both styles. An unusable address
    // stops after the first and leaves the second unused.
    f.http.FailTransport("no answer", c.renewal_failure);
    f.http.FailTransport("no answer", c.renewal_failure);
    auto response = f.client.Do(ApiRequest());
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(ErrorKindName(response.error().kind), ErrorKindName(c.want)) << c.name;
    // Even under the most generous rule, kTransient, none of these errors may cause the request to
    // be sent again.
    EXPECT_FALSE(ShouldRetry(response, Resend::kTransient)) << c.name;
  }
}

TEST(AuthorizedHttpClient, EmptyAccessTokenIsRenewed) {
  // The zero expiry alone would mean that the token lasts for good, so only the empty access token
  // can cause the renewal.
  AuthorizedFixture f(OAuthToken{"", "", "rt", Time{}});
  f.http.AnswerJson(R"({"access_token":"new"})");
  f.http.AnswerJson("{}");
  ASSERT_TRUE(f.client.Do(ApiRequest()));
  ASSERT_EQ(f.http.requests.size(), 2u);
  EXPECT_EQ(f.http.requests[1].Header("Authorization"), std::vector<std::string>{"Bearer new"});
}

TEST(AuthorizedHttpClient, ExpiredWithoutRefreshTokenIsNotSent) {
  // Five seconds ahead is not yet expired, but it lies inside the margin of ten, and there is no
  // refresh token to renew with.
  AuthorizedFixture f(OAuthToken{"old", "Bearer", "", AddSeconds(kNow, 5)});
  auto response = f.client.Do(ApiRequest());
  ASSERT_FALSE(response);
  // Only part of the message is compared, because the client puts a prefix about the request in
  // front of it.
  EXPECT_THAT(response.error().message,
              HasSubstr("oauth2: token expired and refresh token is not set"));
  // The failure is found before anything is sent, either to the token endpoint or to the API.
  EXPECT_TRUE(f.http.requests.empty());
}

// Follows the refresh token over three renewals: the first answer replaces "rt1" with "rt2", and
// the later answers bring none.
TEST(AuthorizedHttpClient, RenewedRefreshTokenReplacesTheHeldOne) {
  AuthorizedFixture f(OAuthToken{"old", "Bearer", "rt1", AddSeconds(kNow, -1)});
  // Each renewed token lies inside the margin again, so every request renews.
  f.http.AnswerJson(R"({"access_token":"a1","refresh_token":"rt2","expires_in":1})");
  // The answer to the API request; token answers and API answers take turns in the script as the
  // requests do.
  f.http.AnswerJson("{}");
  f.http.AnswerJson(R"({"access_token":"a2","expires_in":1})");
  f.http.AnswerJson("{}");
  f.http.AnswerJson(R"({"access_token":"a3","expires_in":1})");
  f.http.AnswerJson("{}");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.client.Do(ApiRequest())) << i;

  // Three renewals at the even positions and three API requests at the odd ones.
  ASSERT_EQ(f.http.requests.size(), 6u);
  EXPECT_EQ(f.http.requests[0].body, "grant_type=refresh_token&refresh_token=rt1");
  EXPECT_EQ(f.http.requests[1].Header("Authorization"), std::vector<std::string>{"Bearer a1"});
  // The second renewal already uses the refresh token that came with the first.
  EXPECT_EQ(f.http.requests[2].body, "grant_type=refresh_token&refresh_token=rt2");
  // An answer without a refresh token keeps the held one.
  EXPECT_EQ(f.http.requests[4].body, "grant_type=refresh_token&refresh_token=rt2");
  EXPECT_EQ(f.http.requests[5].Header("Authorization"), std::vector<std::string>{"Bearer a3"});
}

// A renewal that is refused in both styles ends the request with the token error.
TEST(AuthorizedHttpClient, FailedRenewalFailsTheRequest) {
  AuthorizedFixture f(OAuthToken{"old", "Bearer", "rt", AddSeconds(kNow, -1)});
  // The bodies "a" and "b" tell the two attempts apart; the message must show the second.
  f.http.AnswerWithLine(400, "400 Bad Request", "application/json", "a");
  f.http.AnswerWithLine(400, "400 Bad Request", "application/json", "b");
  auto response = f.client.Do(ApiRequest());
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message,
              HasSubstr("oauth2: cannot fetch token: 400 Bad Request\nResponse: b"));
  // Two token attempts, and the request itself never went out.
  ASSERT_EQ(f.http.requests.size(), 2u);
  // The last request still went to the token address, so the API was never called.
  EXPECT_EQ(f.http.requests[1].url, "https://oauth.example/token");
}

// The caller may use its request again afterwards, so Do must work on a copy of its own.
TEST(AuthorizedHttpClient, CallersRequestIsNotChanged) {
  struct Case {
    std::string_view name;
    bool streamed;
  };
  constexpr Case kCases[] = {{"plain body", false}, {"streamed body", true}};
  for (const auto& c : kCases) {
    // No expiry and no refresh token: nothing is renewed, and the request takes the path that
    // makes no second copy.
    AuthorizedFixture f(OAuthToken{"tok", "", "", Time{}});
    f.http.AnswerJson("{}");
    HttpRequest request;
    request.method = "POST";
    request.url = "https://api.example/v1/x:append";
    // The caller's own Authorization header must be replaced on the way out and still be there in
    // the caller's request.
    request.headers = {{"Authorization", "Basic stale"}, {"Content-Type", "application/json"}};
    const std::string payload = R"({"majorDimension":"ROWS","values":[["a","b"]]})";
    SetBody(request, payload, c.streamed);
    request.fresh_connection = true;

    // Passed without std::move, so the parameter of Do is a copy.
    ASSERT_TRUE(f.client.Do(request)) << c.name;

    ASSERT_EQ(f.http.requests.size(), 1u) << c.name;
    const SentRequest& sent = f.http.requests[0];
    EXPECT_EQ(sent.method, "POST") << c.name;
    EXPECT_TRUE(sent.fresh_connection) << c.name;
    // The recorded body holds the full payload for a streamed request too.
    EXPECT_EQ(sent.body, payload) << c.name;
    EXPECT_EQ(sent.Header("Authorization"), std::vector<std::string>{"Bearer tok"}) << c.name;
    EXPECT_EQ(sent.Header("Content-Type"), std::vector<std::string>{"application/json"})
        << c.name;

    // From here on the caller's object is checked, not what was sent.
    ASSERT_EQ(request.headers.size(), 2u) << c.name;
    EXPECT_EQ(request.headers[0].value, "Basic stale") << c.name;
    // A streamed request never had anything in `body`, so it must still be empty.
    EXPECT_EQ(request.body, c.streamed ? "" : payload) << c.name;
    EXPECT_EQ(request.url, "https://api.example/v1/x:append") << c.name;
  }
}

// The wrapper changes the Authorization header only: every other part of the request reaches
// the client below as the caller set it, so a part added to requests later is never lost here.
TEST(AuthorizedHttpClient, EveryPartOfTheRequestReachesTheClientBelow) {
  struct Case {
    std::string_view name;
    bool streamed;
  };
  constexpr Case kCases[] = {{"plain body", false}, {"streamed body", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AuthorizedFixture f(OAuthToken{"tok", "", "", Time{}});
    f.http.AnswerJson("{}");
    const std::string payload = "0123456789abcdefghij";
    HttpRequest request;
    request.method = "PUT";
    request.url = "https://api.example/v1/x:put";
    // The header name is in lower case here and must be removed all the same, while the headers
    // before and after it keep their order.
    request.headers = {{"X-First", "1"}, {"authorization", "Basic stale"}, {"X-Last", "2"}};
    SetBody(request, payload, c.streamed);
    // An odd value that would hardly arise by default, so finding it below means that it was
    // passed on.
    request.max_body_bytes = 4321;
    request.fresh_connection = true;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    // Records what it is called with; the vector is held by reference and has to outlive the
    // calls.
    request.progress = [&reports](uint64_t sent, uint64_t received) {
      reports.emplace_back(sent, received);
    };

    ASSERT_TRUE(f.client.Do(std::move(request)));

    ASSERT_EQ(f.http.requests.size(), 1u);
    const SentRequest& sent = f.http.requests[0];
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.url, "https://api.example/v1/x:put");
    // The two X- headers and the new Authorization; a third old header would show that the stale
    // one was left in.
    ASSERT_EQ(sent.headers.size(), 3u);
    EXPECT_EQ(sent.headers[0].name, "X-First");
    EXPECT_EQ(sent.headers[1].name, "X-Last");
    EXPECT_EQ(sent.Header("Authorization"), std::vector<std::string>{"Bearer tok"});
    EXPECT_EQ(sent.streamed, c.streamed);
    EXPECT_EQ(sent.streamed_size, c.streamed ? payload.size() : 0u);
    EXPECT_EQ(sent.body, payload);
    EXPECT_EQ(sent.max_body_bytes, 4321u);
    EXPECT_TRUE(sent.fresh_connection);
    ASSERT_TRUE(sent.progress);
    // Calls the callback that reached the client below; the pair appearing in `reports` shows that
    // it is the one set above.
    sent.progress(7, 11);
    EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 11}}));
  }
}

}  // namespace
}  // namespace quillmark::google

namespace quillmark::google {
namespace {

// Only the endpoint's refusal of the grant or the client says the saved sign-in is gone; any
// other 400 or 401 says it cannot be renewed however often it is tried.
TEST(TokenEndpoint, RefusalsThatEndTheSavedSignIn) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view content_type, body;
    ErrorKind want;
  };
  // The status and the error word must fit together: invalid_grant ends the sign-in with a 400 but
  // not with a 401, where invalid_client is the word that counts. An error of any other status
  // stays kRefused whatever its body says.
  constexpr Case kCases[] = {
      {"400 invalid_grant", 400, "application/json", R"({"error":"invalid_grant"})",
       ErrorKind::kRevoked},
      {"401 invalid_client", 401, "application/json", R"({"error":"invalid_client"})",
       ErrorKind::kRevoked},
      {"400 invalid_grant as a form", 400, "application/x-www-form-urlencoded",
       "error=invalid_grant", ErrorKind::kRevoked},
      {"401 unauthorized_client (a refresh token of another client)", 401, "application/json",
       R"({"error":"unauthorized_client","error_description":"Unauthorized"})",
       ErrorKind::kRejected},
      {"400 invalid_request", 400, "application/json", R"({"error":"invalid_request"})",
       ErrorKind::kRejected},
      {"401 invalid_grant", 401, "application/json", R"({"error":"invalid_grant"})",
       ErrorKind::kRejected},
      {"400 without a body", 400, "text/html", "<html>", ErrorKind::kRejected},
      {"429", 429, "application/json", R"({"error":"rate_limit_exceeded"})",
       ErrorKind::kRefused},
      {"500", 500, "application/json", R"({"error":"internal_failure"})", ErrorKind::kRefused},
      {"503", 503, "text/html", "<html>", ErrorKind::kRefused},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    TokenEndpoint endpoint(http, clock);
    // Both client authentication styles meet the same answer.
    http.AnswerWithLine(c.status, std::to_string(c.status), std::string(c.content_type),
                        std::string(c.body));
    http.AnswerWithLine(c.status, std::to_string(c.status), std::string(c.content_type),
                        std::string(c.body));
    // A refresh is used because only renewals have their refusals sorted into kinds; a refused
    // exchange is kRefused in each case.
    auto got = endpoint.Refresh(TokenConfig(), "rt");
    ASSERT_FALSE(got) << c.name;
    // The names are compared so that a failure prints readable words.
    EXPECT_EQ(ErrorKindName(got.error().kind), ErrorKindName(c.want)) << c.name;
  }
}

// Renewals are sent again after any transient failure; a code exchange only when it surely did
// not arrive or was answered 429 or 503, since a code works once.
TEST(TokenEndpoint, RetriesAsTheGrantAllows) {
  struct Case {
    std::string_view name;
    bool renewal;
    void (*script)(ScriptedHttp&);
    bool want_token;
    size_t want_requests;
  };
  // The request counts carry the meaning here: two requests can be a resend by the retrier or a
  // second attempt in the other style, and the script decides which. A lost connection during an
  // exchange is followed by the other style only, while the same loss during a renewal is sent
  // again as it was.
  const Case kCases[] = {
      {"renewal: 503, then a token", true,
       [](ScriptedHttp& h) {
         h.Answer(503, "{}");
         h.AnswerJson(R"({"access_token":"new"})");
       },
       true, 2},
      {"renewal: connection lost, then a token", true,
       [](ScriptedHttp& h) {
         h.FailTransport("reset", ErrorKind::kTransport);
         h.AnswerJson(R"({"access_token":"new"})");
       },
       true, 2},
      {"exchange: refused connection, then a token", false,
       [](ScriptedHttp& h) {
         h.FailTransport("refused", ErrorKind::kNotSent);
         h.AnswerJson(R"({"access_token":"new"})");
       },
       true, 2},
      {"exchange: 429, then a token", false,
       [](ScriptedHttp& h) {
         h.Answer(429, "{}");
         h.AnswerJson(R"({"access_token":"new"})");
       },
       true, 2},
      // The code may have been used up: the other authentication style is all that follows.
      {"exchange: connection lost is not resent", false,
       [](ScriptedHttp& h) {
         h.FailTransport("reset", ErrorKind::kTransport);
         h.AnswerWithLine(400, "400 Bad Request", "application/json",
                          R"({"error":"invalid_grant"})");
       },
       false, 2},
      // Every try the run allows, and no second round in the other authentication style.
      {"renewal: never connected", true,
       [](ScriptedHttp& h) {
         // Twelve failures are queued but only six may be used: one try and five retries. A second
         // round in the other style would use up the remaining six.
         for (int i = 0; i < 12; ++i) h.FailTransport("refused", ErrorKind::kNotSent);
       },
       false, 6},
      // An address the client cannot use fails the same way every time.
      {"renewal: unsupported protocol is not resent", true,
       [](ScriptedHttp& h) {
         // Again more failures than needed, so that a wrong extra try meets the same error and
         // shows up in the count.
         for (int i = 0; i < 12; ++i) h.FailTransport("file", ErrorKind::kInvalidArgument);
       },
       false, 1},
      {"exchange: 502 is not resent", false,
       [](ScriptedHttp& h) {
         h.Answer(502, "{}");
         h.AnswerWithLine(400, "400 Bad Request", "application/json",
                          R"({"error":"invalid_grant"})");
       },
       false, 2},
  };
  for (const auto& c : kCases) {
    ScriptedHttp http;
    FixedClock clock(kNow);
    // Allows five retries, which is where the six requests of the row that never connects come
    // from.
    Retrier retrier(RetrySettings{5, 1.0}, clock);
    // Silences the retrier's messages, and the fixed value below takes the chance out of its
    // behaviour, so each run is the same.
    retrier.note = [](std::string_view) {};
    retrier.uniform = [] { return 0.5; };
    TokenEndpoint endpoint(http, clock);
    // Without this call each request would go out once, as in the earlier tests.
    endpoint.SetRetrier(&retrier);
    c.script(http);
    auto got = c.renewal ? endpoint.Refresh(TokenConfig(), "rt")
                         : endpoint.Exchange(TokenConfig(), "code");
    // The result is added to the message, since a bare true or false would not show which error
    // came back.
    EXPECT_EQ(got.has_value(), c.want_token) << c.name << ": " << Show(got);
    EXPECT_EQ(http.requests.size(), c.want_requests) << c.name;
  }
}

// A 401 from the service while a refresh token is at hand: the access token was revoked
// early. The token is renewed once and the request sent again, its body whole.
TEST(AuthorizedHttpClient, A401RenewsOnceAndSendsAgain) {
  struct Case {
    std::string_view name;
    std::string refresh_token;
    bool streamed;
    void (*script)(ScriptedHttp&);
    int want_status;  // 0: the request fails
    size_t want_requests;
  };
  // The usual three requests are the refused one, the renewal and the second send. When the
  // renewal is refused there are three as well, but the last two are the token attempts in both
  // styles, and the API request is not sent again.
  const Case kCases[] = {
      {"renewed and sent again", "rt", false,
       [](ScriptedHttp& h) {
         h.Answer(401, "{}");
         h.AnswerJson(R"({"access_token":"new","expires_in":3600})");
         h.AnswerJson("{}");
       },
       200, 3},
      {"streamed body sent whole again", "rt", true,
       [](ScriptedHttp& h) {
         h.Answer(401, "{}");
         h.AnswerJson(R"({"access_token":"new","expires_in":3600})");
         h.AnswerJson("{}");
       },
       200, 3},
      {"a second 401 is the answer", "rt", false,
       [](ScriptedHttp& h) {
         // After the second 401 the script is empty: another renewal would show in the request
         // count.
         h.Answer(401, "{}");
         h.AnswerJson(R"({"access_token":"new","expires_in":3600})");
         h.Answer(401, "{}");
       },
       401, 3},
      {"the renewal refused fails the request", "rt", false,
       [](ScriptedHttp& h) {
         h.Answer(401, "{}");
         h.AnswerWithLine(400, "400 Bad Request", "application/json",
                          R"({"error":"invalid_grant"})");
         h.AnswerWithLine(400, "400 Bad Request", "application/json",
                          R"({"error":"invalid_grant"})");
       },
       0, 3},
      {"no refresh token: the 401 is the answer", "", false,
       [](ScriptedHttp& h) { h.Answer(401, "{}"); }, 401, 1},
      {"403 is not renewed", "rt", false, [](ScriptedHttp& h) { h.Answer(403, "{}"); }, 403, 1},
  };
  for (const auto& c : kCases) {
    // The token has an hour left, so only the 401 can cause a renewal.
    AuthorizedFixture f(OAuthToken{"old", "Bearer", c.refresh_token, AddSeconds(kNow, 3600)});
    c.script(f.http);
    HttpRequest request = ApiRequest();
    request.method = "POST";
    SetBody(request, "payload", c.streamed);
    auto got = f.client.Do(request);
    // A failed call counts as status 0, so one column covers both answers and errors.
    EXPECT_EQ(got ? got->status : 0, c.want_status) << c.name;
    ASSERT_EQ(f.http.requests.size(), c.want_requests) << c.name;
    EXPECT_EQ(f.http.requests[0].Header("Authorization"), std::vector<std::string>{"Bearer old"});
    // Leaves out the row with the refused renewal, whose third request goes to the token endpoint
    // and not to the API.
    if (c.want_requests == 3 && c.want_status != 0) {
      EXPECT_EQ(f.http.requests[1].body, "grant_type=refresh_token&refresh_token=rt") << c.name;
      EXPECT_EQ(f.http.requests[2].Header("Authorization"), std::vector<std::string>{"Bearer new"})
          << c.name;
      // The first send used up its own body, streamed or not; the second must still carry all of
      // it.
      EXPECT_EQ(f.http.requests[2].body, "payload") << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmark::google
