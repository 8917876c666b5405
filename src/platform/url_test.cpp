/*
 * Checks the escaping, form and address rules through tables of inputs and expected texts. Results
 * and parsed forms are turned into strings by Show, so one comparison covers both the value and
 * the error message. The Show below handles parsed forms, and the one brought in from the testing
 * helpers handles the decoded strings. Escaping and unescaping run each input through the query
 * and the path version side by side, which brings out where the two differ.
 */
#include "platform/url.h"

#include "testing/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmark {
namespace {

using testing::Show;

// Writes the pairs in order as "[key=value]" and then the error, if there is one. An expected text
// without " error:" therefore also asserts that no error was recorded.
std::string Show(const FormValues& v) {
  std::string out;
  for (const auto& [key, value] : v.pairs) out += "[" + key + "=" + value + "]";
  if (v.error) out += " error:" + v.error->message;
  return out;
}

TEST(Escape, Cases) {
  struct Case {
    std::string_view input, query, path;
  };
  // The two columns differ only for a blank: '+' in a query, "%20" in a path. The accented letter
  // is two bytes in UTF-8 and becomes two escapes. The last row gives its length, because a view
  // made from the bare literal would end at the leading NUL and be empty.
  constexpr Case kCases[] = {
      {"", "", ""},
      {"azAZ09-_.~", "azAZ09-_.~", "azAZ09-_.~"},
      {"https://www.googleapis.com/auth/spreadsheets",
       "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fspreadsheets",
       "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fspreadsheets"},
      {"Sheet1!A:C", "Sheet1%21A%3AC", "Sheet1%21A%3AC"},
      {"01/01/2021 00:30:00", "01%2F01%2F2021+00%3A30%3A00", "01%2F01%2F2021%2000%3A30%3A00"},
      {"'My Tab'!A1", "%27My+Tab%27%21A1", "%27My%20Tab%27%21A1"},
      {"a+b=c&d;e?f#g@h$i,j\"k", "a%2Bb%3Dc%26d%3Be%3Ff%23g%40h%24i%2Cj%22k",
       "a%2Bb%3Dc%26d%3Be%3Ff%23g%40h%24i%2Cj%22k"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(QueryEscape(c.input), c.query) << c.input;
    EXPECT_EQ(PathEscape(c.input), c.path) << c.input;
  }
}

TEST(EncodeForm, Cases) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view want;
  };
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61). In the row with equal keys,
  // b=2 stays ahead of b=1 because it was given first; the values play no part in the order.
  const Case kCases[] = {
      {"empty", {}, ""},
      {"sorted by key",
       {{"state", "state-token"},
        {"access_type", "online"},
        {"scope", "https://www.googleapis.com/auth/spreadsheets"},
        {"response_type", "code"},
        {"client_id", "id 1"}},
       "access_type=online&client_id=id+1&response_type=code"
       "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fspreadsheets&state=state-token"},
      {"equal keys keep order", {{"b", "2"}, {"a", "z"}, {"b", "1"}}, "a=z&b=2&b=1"},
      {"empty value kept", {{"code", ""}}, "code="},
      {"sorted by raw key, upper case first", {{"a", "1"}, {"B", "2"}}, "B=2&a=1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(EncodeForm(c.pairs), c.want) << c.name;
}

TEST(Unescape, Cases) {
  struct Case {
    std::string_view input, path, query;
  };
  // The columns part ways only at a bare '+'; an escaped "%2B" is a plus sign in both. The message
  // shows at most the '%' and two characters, so "%2g1" is reported as "%2g". In "ok%41%4" the
  // part decoded before the fault is not returned. The line break in the last row must appear
  // escaped in the message.
  constexpr Case kCases[] = {
      {"", "ok:", "ok:"},
      {"4/0AX4XfWh", "ok:4/0AX4XfWh", "ok:4/0AX4XfWh"},
      {"4%2F0AX4", "ok:4/0AX4", "ok:4/0AX4"},
      {"%2f%2F", "ok://", "ok://"},
      {"a+b", "ok:a+b", "ok:a b"},
      {"%2B", "ok:+", "ok:+"},
      {"%e2%82%ac", "ok:\xe2\x82\xac", "ok:\xe2\x82\xac"},
      {"%2", "error:invalid URL escape \"%2\"", "error:invalid URL escape \"%2\""},
      {"%", "error:invalid URL escape \"%\"", "error:invalid URL escape \"%\""},
      {"ab%zz", "error:invalid URL escape \"%zz\"", "error:invalid URL escape \"%zz\""},
      {"%2g1", "error:invalid URL escape \"%2g\"", "error:invalid URL escape \"%2g\""},
      {"ok%41%4", "error:invalid URL escape \"%4\"", "error:invalid URL escape \"%4\""},
      {"%\n", "error:invalid URL escape \"%\\n\"", "error:invalid URL escape \"%\\n\""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Show(PathUnescape(c.input)), c.path) << c.input;
    EXPECT_EQ(Show(QueryUnescape(c.input)), c.query) << c.input;
  }
}

TEST(ParseForm, Cases) {
  struct Case {
    std::string_view name, body, want;
  };
  // A semicolon costs everything up to the next '&', so "a=1;b=2&c=3" keeps only c. Errors follow
  // two rules: of several decoding errors the first stays, but a semicolon error overwrites
  // whatever came before it. The last two rows each hold two bad pairs to pin this down.
  constexpr Case kCases[] = {
      {"empty", "", ""},
      {"token response",
       "access_token=ya29.a0&token_type=bearer&expires_in=3599&refresh_token=1%2F%2F0g",
       "[access_token=ya29.a0][token_type=bearer][expires_in=3599][refresh_token=1//0g]"},
      {"plus is blank", "scope=a+b%20c", "[scope=a b c]"},
      {"no equals sign", "flag&x=1", "[flag=][x=1]"},
      {"value holds equals", "k=a=b", "[k=a=b]"},
      {"empty pairs skipped", "&&a=1&", "[a=1]"},
      {"repeated key kept in order", "a=1&a=2", "[a=1][a=2]"},
      {"semicolon drops the pair", "a=1;b=2&c=3",
       "[c=3] error:invalid semicolon separator in query"},
      {"bad escape in key", "%zz=1&b=2", "[b=2] error:invalid URL escape \"%zz\""},
      {"bad escape in value", "a=%&b=2", "[b=2] error:invalid URL escape \"%\""},
      {"first decode error kept", "a=%1&b=%2x", " error:invalid URL escape \"%1\""},
      {"semicolon error replaces earlier one", "a=%1&b;",
       " error:invalid semicolon separator in query"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Show(ParseForm(c.body)), c.want) << c.name;
}

TEST(FormValue, FirstOrEmpty) {
  // "b" is present with an empty value and "c" is absent, yet both read as "". "a" is given twice
  // and the first value wins; keys are matched by exact case, so "A" finds nothing.
  const FormValues values = ParseForm("a=1&b=&a=2");
  EXPECT_EQ(FormValue(values, "a"), "1");
  EXPECT_EQ(FormValue(values, "b"), "");
  EXPECT_EQ(FormValue(values, "c"), "");
  EXPECT_EQ(FormValue(values, "A"), "");
}

}  // namespace
// Tokens go only where nobody on the way can read them.
TEST(IsPrivateTransport, Cases) {
  struct Case {
    std::string_view address;
    bool want;
  };
  constexpr Case kCases[] = {
      {"https://oauth2.googleapis.com/token", true},
      {"HTTPS://sheets.googleapis.com/", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://127.3.4.5/token", true},
      {"http://localhost/token", true},
      {"http://LocalHost:9/", true},
      {"http://[::1]:443/token", true},
      {"http://oauth2.googleapis.com/token", false},
      {"http://10.0.0.1/token", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://[::2]/", false},
      {"http://localhost.evil.example/", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1/token", false},
      {"https://", false},
      {"https://accounts.google.com/\x1b]0;title\x07", false},
      {"https://accounts.google.com/ x", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsPrivateTransport(c.address), c.want) << c.address;
}

}  // namespace quillmark
