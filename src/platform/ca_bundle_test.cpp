/*
 * Runs CaBundleWithExtra on small files in a temporary folder and compares the joined text byte
 * for byte, then checks the error for extra paths that cannot be read. The contents only look like
 * PEM, which is enough because the joining never parses them.
 */
#include "platform/ca_bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/testing.h"

namespace quillmark {
namespace {

using testing::TempFolder;
using testing::WriteText;

// Has no final line end, unlike kExtra, so the "both" case passes only when one is put between the
// two.
constexpr char kSystem[] = "-----BEGIN CERTIFICATE-----\nsystem\n-----END CERTIFICATE-----";
constexpr char kExtra[] = "-----BEGIN CERTIFICATE-----\nextra\n-----END CERTIFICATE-----\n";

TEST(CaBundleTest, ExtraAuthoritiesComeAfterTheDefaultOnes) {
  TempFolder folder;
  const std::string system = folder.File("system.pem");
  const std::string extra = folder.File("extra.pem");
  WriteText(system, kSystem);
  WriteText(extra, kExtra);
  struct Case {
    const char* name;
    std::string default_path, extra_path;
    std::optional<std::string> want;  // nullopt: no bundle of our own
  } cases[] = {
      {"no setting", system, "", std::nullopt},
      {"both", system, extra, std::string(kSystem) + "\n" + kExtra},
      {"no default bundle", "", extra, kExtra},
      {"unreadable default bundle", folder.File("missing.pem"), extra, kExtra},
  };
  for (const Case& c : cases) {
    auto bundle = CaBundleWithExtra(c.default_path, c.extra_path);
    ASSERT_TRUE(bundle.has_value()) << c.name << ": " << bundle.error().message;
    EXPECT_EQ(*bundle, c.want) << c.name;
  }
}

TEST(CaBundleTest, UnreadableExtraFileIsAnError) {
  TempFolder folder;
  // The second path is the folder itself, which exists but is no regular file, so existence alone
  // must not be enough.
  for (const std::string& path : {folder.File("missing.pem"), folder.path()}) {
    auto bundle = CaBundleWithExtra("", path);
    ASSERT_FALSE(bundle.has_value()) << path;
    EXPECT_EQ(bundle.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_TRUE(bundle.error().message.starts_with("QUILLMARK_TEST_EXTRA_CA: "))
        << bundle.error().message;
  }
}

}  // namespace
}  // namespace quillmark
