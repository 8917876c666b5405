/*
 * Tests the writing of the token file and the decoding of the credentials setting, the parts of
 * the sign-in that need neither browser nor token endpoint. The token cases switch into a fresh
 * temporary folder, so their relative paths resolve there and no case sees another's files. Calls
 * that return are checked by their result and captured output; calls that end the run go through
 * StdoutOfExit, which hands back what was printed before the exit. The log prefix is stripped
 * before a fatal line is compared.
 */
#include "app/sign_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "google/token_cache.h"
#include "platform/log.h"
#include "testing/testing.h"

namespace quillmark::app {
namespace {

using ::testing::StartsWith;

using testing::CapturedStdout;
using testing::ReadText;
using testing::StdoutOfExit;
using testing::TempFolder;
using testing::WithoutLogPrefix;
using testing::WorkingFolder;
using testing::WriteText;

using google::OAuthToken;
using google::TokenFileText;

TEST(SaveToken, WritesPrivateFile) {
  const OAuthToken token{"at", "Bearer", "", Time{1700000000, 0, 3600}};
  struct Case {
    std::string_view name;
    bool existing;
  };
  constexpr Case kCases[] = {{"new file", false}, {"over a readable 0644 file", true}};
  for (const auto& c : kCases) {
    TempFolder folder;
    WorkingFolder cwd(folder.path());
    // The old content is 4096 bytes, so a write that did not replace the whole file would leave
    // trailing x's and fail the comparison. Its 0644 mode would show through below if the mode of
    // the old file were kept.
    if (c.existing) WriteText("quillmark-token.json", std::string(4096, 'x'), 0644);

    std::string out = CapturedStdout([&] { SaveToken("./quillmark-token.json", token); });

    EXPECT_EQ(out, "Saving credential file to: ./quillmark-token.json\n") << c.name;
    EXPECT_EQ(ReadText("quillmark-token.json"), TokenFileText(token)) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat("quillmark-token.json", &info), 0) << c.name;
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    // Nothing else is left in the folder.
    size_t entries = 0;
    // A temporary file left behind by the write would raise the count to 2.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) ++entries;
    EXPECT_EQ(entries, 1u) << c.name;
  }
}

TEST(SaveTokenDeathTest, UnwritableFolderEndsTheRun) {
  // Relative paths, so that the text is the same in the death test's child.
  constexpr std::string_view kPaths[] = {"missing/quillmark-token.json",
                                         "a-file/quillmark-token.json"};
  for (size_t i = 0; i < std::size(kPaths); ++i) {
    const std::string_view path = kPaths[i];
    TempFolder folder;
    WorkingFolder cwd(folder.path());
    // A regular file stands where the second path needs a folder; the first path names a folder
    // that does not exist at all.
    WriteText("a-file", "x");
    SCOPED_TRACE(path);
    std::string out =
        StdoutOfExit([&] { SaveToken(path, OAuthToken{"at", "", "", Time{}}); }, 1, "^$", i);
    std::string saving = "Saving credential file to: " + std::string(path) + "\n";
    EXPECT_THAT(out, StartsWith(saving)) << path;
    // EXPECT_THAT does not stop the test, and substr throws when its start lies past the end, so
    // the rest is cut off after the prefix is known to be there.
    if (out.starts_with(saving)) {
      std::string line = WithoutLogPrefix(std::string_view(out).substr(saving.size()));
      EXPECT_THAT(line, StartsWith("Unable to cache oauth token: ")) << path;
      // The first newline is also the last character, so the reason fits on one line.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << path;
    }
  }
}

TEST(DecodeCredentialsSetting, Valid) {
  struct Case {
    std::string_view setting, want;
  };
  // Line breaks inside and after the base64 text are skipped, and an empty setting decodes to an
  // empty document instead of ending the run.
  constexpr Case kCases[] = {
      {"eyJ3ZWIiOnt9fQ==", R"({"web":{}})"},
      {"eyJ3ZWIi\r\nOnt9fQ==\n", R"({"web":{}})"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeCredentialsSetting(c.setting), c.want) << c.setting;
}

TEST(DecodeCredentialsSettingDeathTest, InvalidIsAFatalStop) {
  // In order: the padding is missing, a space stands inside the text, a foreign character takes
  // the place of padding, and more data follows the padding.
  constexpr std::string_view kBad[] = {"eyJ3ZWIiOnt9fQ", "eyJ3ZWIi Ont9fQ==", "eyJ3ZWIiOnt9fQ=*",
                                       "e30=e30="};
  for (size_t i = 0; i < std::size(kBad); ++i) {
    const std::string_view setting = kBad[i];
    SCOPED_TRACE(setting);
    EXPECT_EQ(WithoutLogPrefix(StdoutOfExit([&] { DecodeCredentialsSetting(setting); }, 1, "^$", i)),
              "Fail to decode credentials\n");
  }
}

}  // namespace
}  // namespace quillmark::app
