/*
 * Checks the encoder that both PKCE values pass through, then the challenge against a published
 * example, then fresh verifiers for their shape and for being different.
 */
#include "google/pkce.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quillmark::google {
namespace {

TEST(PkceTest, Base64UrlHasNoPaddingAndTheUrlSafeAlphabet) {
  struct Case {
    std::string input, want;
  };
  // The bytes fb ff split into the six-bit groups 62, 63 and 60, so "-_8" shows both characters in
  // which this alphabet differs from plain base64.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff", "-_8"},
      {"\x3e\x3f\xff", "Pj__"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64Url(c.input), c.want) << c.input;
}

// The example of RFC 7636, appendix B.
TEST(PkceTest, ChallengeOfTheRfcExample) {
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                  125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                  191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  std::string verifier =
      EncodeBase64Url(std::string(reinterpret_cast<const char*>(octets), sizeof octets));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(PkceChallenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, FreshVerifiersAreLongEnoughAndDiffer) {
  auto first = NewPkceVerifier();
  auto second = NewPkceVerifier();
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(first && second);
  // 43 to 128 characters of the unreserved set.
  EXPECT_THAT(*first, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace quillmark::google
