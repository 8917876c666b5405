/*
 * Tests the search for the authorization code in a pasted address, its percent-decoding and the
 * fatal stop on a bad escape. FindAuthCode is checked alone first, as it prints nothing and
 * returns the raw text. ParseAuthCode is then checked together with its output, because the line
 * it prints is part of what it promises. The fatal cases go through StdoutOfExit, since the call
 * does not return.
 */
#include "google/auth_code.h"

#include "testing/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace quillmark::google {
namespace {

TEST(FindAuthCode, Cases) {
  struct Case {
    std::string_view name, input;
    // Tells an empty code that was found ("code=&scope") from no code at all; the text is empty in
    // both.
    bool found;
    std::string_view code;
  };
  constexpr Case kCases[] = {
      {"redirect address",
       "http://localhost/?state=state-token&code=4/0AX4XfWh&scope=https://www.googleapis.com/"
       "auth/spreadsheets",
       true, "4/0AX4XfWh"},
      {"leftmost code=", "code=a&x=code=b&scope", true, "a&x=code=b"},
      {"shortest up to the first &scope", "code=a&scope=1&scope=2", true, "a"},
      {"&scope as a prefix of a longer name", "code=a&scopes=1", true, "a"},
      {"code= inside a longer name", "?xcode=a&scope", true, "a"},
      {"code= right after code=", "code=code=a&scope", true, "code=a"},
      {"empty code", "code=&scope", true, ""},
      {"no &scope", "http://localhost/?code=abc&state=x", false, ""},
      {"&scope only before code=", "?&scope=x&code=abc", false, ""},
      {"capital Code", "Code=abc&scope", false, ""},
      {"capital Scope", "code=abc&Scope", false, ""},
      {"bare code", "4/0AX4XfWh", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : kCases) {
    AuthCodeMatch match = FindAuthCode(c.input);
    EXPECT_EQ(match.found, c.found) << c.name;
    EXPECT_EQ(match.code, c.code) << c.name;
  }
}

TEST(FindAuthCode, MegabyteInputs) {
  // About a megabyte of starts without an end. A search that began again at each "code=" would
  // scan the rest some 209,000 times; the missing "&scope" has to be settled in one pass.
  std::string many_starts;
  for (int i = 0; i < (1 << 20) / 5; ++i) many_starts += "code=";
  EXPECT_FALSE(FindAuthCode(many_starts).found);

  std::string with_end = many_starts + "&scope";
  AuthCodeMatch match = FindAuthCode(with_end);
  ASSERT_TRUE(match.found);
  // The leftmost "code=" is the start and takes 5 bytes; all the later copies belong to the code.
  EXPECT_EQ(match.code.size(), many_starts.size() - 5);

  // The end marker is one letter short, so the whole text is scanned in vain.
  std::string long_code = "code=" + std::string(1 << 20, 'a') + "&scop";
  EXPECT_FALSE(FindAuthCode(long_code).found);
}

TEST(ParseAuthCode, Decoding) {
  struct Case {
    std::string_view input, want, out;
  };
  // A "+" stays a plus, as the decoding is that of a path and not of a form. Hex digits may be in
  // either case. The message appears for an empty code too, but not when no code is found.
  constexpr Case kCases[] = {
      {"http://localhost/?state=s&code=4%2F0AX4+b&scope=x", "4/0AX4+b",
       "Mathched oauth code: \n"},
      {"code=%e2%82%AC&scope", "\xe2\x82\xac", "Mathched oauth code: \n"},
      {"code=&scope", "", "Mathched oauth code: \n"},
      {"code=4%2F0AX4", "", ""},
      {"4/0AX4", "", ""},
  };
  for (const auto& c : kCases) {
    std::string out;
    log::CaptureStdoutForTesting(&out);
    std::string code = ParseAuthCode(c.input);
    // The capture is ended before the checks, so it no longer points at a string that goes out of
    // scope with this round.
    log::CaptureStdoutForTesting(nullptr);
    EXPECT_EQ(code, c.want) << c.input;
    EXPECT_EQ(out, c.out) << c.input;
  }
}

TEST(ParseAuthCodeDeathTest, BadEscapeEndsTheRun) {
  // The escapes fail in three ways: digits that are not hex, one digit, and none. The code is cut
  // at "&scope" before decoding, so the text after it cannot complete an escape.
  constexpr std::string_view kInputs[] = {"code=%zz&scope", "code=4%2&scope", "code=abc%&scope"};
  const std::string kBefore = "Mathched oauth code: \nfail to unescape url\n";
  for (size_t i = 0; i < std::size(kInputs); ++i) {
    const std::string_view input = kInputs[i];
    SCOPED_TRACE(input);
    std::string out = testing::StdoutOfExit([&] { ParseAuthCode(input); }, 1, "^$", i);
    // Stops the test here on a mismatch, because the substr below needs output at least as long as
    // the expected beginning.
    ASSERT_TRUE(out.starts_with(kBefore)) << out;
    EXPECT_EQ(testing::WithoutLogPrefix(out.substr(kBefore.size())), "Exit...\n");
  }
}

}  // namespace
}  // namespace quillmark::google
