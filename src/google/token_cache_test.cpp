/*
 * The tests follow a token through its cache file: the JSON text made from it, the text read back,
 * the file read and written on disk, and the decision whether a saved token still serves a run.
 * Tests that touch the disk work in a TempFolder, and loading takes its time from a FixedClock, so
 * results don't depend on when they run. The access check gets mode and user IDs as plain
 * arguments and needs no file at all.
 */
#include "google/token_cache.h"

#include "testing/testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::google {
namespace {

using testing::ReadText;
using testing::TempFolder;
using testing::WriteText;
using testing::FixedClock;

// stat follows symbolic links, so a link whose target is gone counts as not existing, as does a
// path that can't be examined.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

TEST(TokenFileText, Cases) {
  // The three numbers are seconds since 1970 in UTC, nanoseconds, and the offset from UTC in
  // seconds. The offset changes only how the moment is written: 1700000000 is 22:13:20 in UTC,
  // 23:13:20 with 3600 and 16:43:20 with -19800, which is -05:30.
  constexpr Time kExpiry{1700000000, 500000000, 3600};  // 2023-11-14T23:13:20.5+01:00
  struct Case {
    std::string_view name;
    OAuthToken token;
    std::string_view want;
  };
  // The token type and the refresh token are left out when empty, while the access token and the
  // expiry are written in any case; an unset time becomes year 1. The "\n" stands outside the raw
  // strings because an escape inside them would stay two characters. The line separator
  // \xe2\x80\xa8 is cut off from the "c" after it, which would otherwise be taken as a hex digit.
  const Case kCases[] = {
      {"every key, in order",
       {"at", "Bearer", "rt", kExpiry},
       R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt",)"
       R"("expiry":"2023-11-14T23:13:20.5+01:00"})" "\n"},
      {"no refresh token", {"at", "Bearer", "", kExpiry},
       R"({"access_token":"at","token_type":"Bearer","expiry":"2023-11-14T23:13:20.5+01:00"})"
       "\n"},
      {"no token type", {"at", "", "rt", kExpiry},
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T23:13:20.5+01:00"})"
       "\n"},
      {"empty access token kept", {"", "", "", kExpiry},
       R"({"access_token":"","expiry":"2023-11-14T23:13:20.5+01:00"})" "\n"},
      {"zero expiry", {"at", "", "", Time{}},
       R"({"access_token":"at","expiry":"0001-01-01T00:00:00Z"})" "\n"},
      {"whole seconds in UTC", {"at", "", "", Time{1700000000, 0, 0}},
       R"({"access_token":"at","expiry":"2023-11-14T22:13:20Z"})" "\n"},
      {"fraction trimmed, negative offset", {"at", "", "", Time{1700000000, 120000000, -19800}},
       R"({"access_token":"at","expiry":"2023-11-14T16:43:20.12-05:30"})" "\n"},
      {"one nanosecond", {"at", "", "", Time{1700000000, 1, 0}},
       R"({"access_token":"at","expiry":"2023-11-14T22:13:20.000000001Z"})" "\n"},
      {"HTML characters and separators escaped",
       {"<a>&b\xe2\x80\xa8" "c\xe2\x80\xa9", "", "", Time{}},
       R"({"access_token":"\u003ca\u003e\u0026b\u2028c\u2029","expiry":"0001-01-01T00:00:00Z"})"
       "\n"},
      {"quotes, backslashes and control characters", {"q\"b\\c\n\t\x01", "", "x\"", Time{}},
       R"({"access_token":"q\"b\\c\n\t\u0001","refresh_token":"x\"",)"
       R"("expiry":"0001-01-01T00:00:00Z"})" "\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(TokenFileText(c.token), c.want) << c.name;
}

// "access|type|refresh|expiry" of what was read, then "!" and the fault when there was one.
std::string Decoded(std::string_view text) {
  // The token starts out empty and is shown even after a fault, since DecodeTokenFile fills in the
  // fields it could read. An expiry that was never set shows as 0001-01-01T00:00:00Z.
  OAuthToken token;
  Status status = DecodeTokenFile(text, token);
  std::string got = token.access_token + "|" + token.token_type + "|" + token.refresh_token +
                    "|" + FormatRfc3339(token.expiry);
  if (!status) got += " ! " + status.error().message;
  return got;
}

TEST(DecodeTokenFile, RepeatedMembersAndControlCharacters) {
  struct Case {
    std::string_view name, text, want;
  };
  // Only the last value of a repeated member is examined, so the 7 before "at" is no fault, and a
  // null after "rt" leaves the field empty. A fault in one field doesn't stop the others: the
  // expiry is still read after the bad access token. The control characters are JSON escapes,
  // hence the doubled backslashes in the ordinary literal; the parser would refuse them raw before
  // the field check is reached.
  constexpr Case kCases[] = {
      {"the last of a repeated member counts",
       R"({"access_token":"old","access_token":"new","expiry":"2023-11-14T22:13:20Z",)"
       R"("expiry":"2024-01-01T00:00:00Z"})",
       "new|||2024-01-01T00:00:00Z"},
      {"an earlier member of the wrong type is not looked at",
       R"({"access_token":7,"access_token":"at"})", "at|||0001-01-01T00:00:00Z"},
      {"a later null leaves the field empty", R"({"refresh_token":"rt","refresh_token":null})",
       "|||0001-01-01T00:00:00Z"},
      {"line break in the access token",
       "{\"access_token\":\"ya29.X\\r\\nX-Injected: yes\",\"expiry\":\"2024-01-01T00:00:00Z\"}",
       "|||2024-01-01T00:00:00Z ! json: token field access_token holds a control character"},
      {"tab in the token type", R"({"access_token":"at","token_type":"Bearer\t"})",
       "at|||0001-01-01T00:00:00Z ! json: token field token_type holds a control character"},
      {"DEL in the refresh token", R"({"access_token":"at","refresh_token":"r\u007f"})",
       "at|||0001-01-01T00:00:00Z ! json: token field refresh_token holds a control character"},
      {"control character in an ignored member", R"({"access_token":"at","scope":"a\nb"})",
       "at|||0001-01-01T00:00:00Z"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Decoded(c.text), c.want) << c.name;
}

TEST(ReadTokenFile, OnlyASmallRegularFile) {
  TempFolder folder;
  const std::string regular = folder.File("token.json");
  WriteText(regular, R"({"access_token":"at"})");
  const std::string largest = folder.File("largest.json");
  // The cap itself is still allowed, so this file has exactly 1048576 bytes and the next one
  // 1048577.
  WriteText(largest, std::string(kMaxTokenFileBytes, ' '));
  const std::string too_large = folder.File("too-large.json");
  WriteText(too_large, std::string(kMaxTokenFileBytes + 1, ' '));
  const std::string fifo = folder.File("fifo.json");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader that
  // didn't avoid this would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = folder.File("folder.json");
  std::filesystem::create_directory(dir);
  const std::string link = folder.File("link.json");
  std::filesystem::create_symlink(regular, link);

  struct Case {
    std::string name, path, want;
  };
  // /dev/zero never reaches an end, so it has to be refused for its kind and not for its size. A
  // link is judged by the file it leads to. The messages name the path as it was passed in.
  const Case cases[] = {
      {"regular file", regular, R"(ok:{"access_token":"at"})"},
      {"symbolic link to a regular file", link, R"(ok:{"access_token":"at"})"},
      {"exactly the cap", largest, "ok:" + std::to_string(kMaxTokenFileBytes) + " bytes"},
      {"one byte over the cap", too_large,
       "error:read " + too_large + ": file larger than 1048576 bytes"},
      {"FIFO without a writer", fifo, "error:read " + fifo + ": not a regular file"},
      {"folder", dir, "error:read " + dir + ": not a regular file"},
      {"endless device", "/dev/zero", "error:read /dev/zero: not a regular file"},
      {"missing", folder.File("missing.json"),
       "error:open " + folder.File("missing.json") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto text = ReadTokenFile(c.path);
    std::string got;
    if (!text) {
      got = "error:" + text.error().message;
    } else if (text->size() > 100) {
      // Long content is shown by its size, so that a mismatch doesn't print a megabyte of blanks.
      got = "ok:" + std::to_string(text->size()) + " bytes";
    } else {
      got = "ok:" + *text;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(WriteTokenFile, ReplacesTheFileWhole) {
  const OAuthToken token{"at", "Bearer", "rt", Time{1700000000, 0, 0}};
  struct Case {
    std::string_view name;
    // Only whether this is empty matters; the file written below is always 4096 bytes long.
    std::string_view old_content;  // empty: no file before
    mode_t old_mode;
  };
  constexpr Case kCases[] = {
      {"new file", "", 0},
      {"over a longer, readable file", "x", 0644},
  };
  for (const auto& c : kCases) {
    TempFolder folder;
    const std::string path = folder.File("quillmark-token.json");
    if (!c.old_content.empty()) {
      // The old file is much longer than the token's line, so writing over it without replacing it
      // whole would leave a tail of "x".
      WriteText(path, std::string(4096, 'x'));
      ::chmod(path.c_str(), c.old_mode);
    }
    ASSERT_TRUE(WriteTokenFile(path, token).has_value()) << c.name;
    EXPECT_EQ(ReadText(path), TokenFileText(token)) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that stat reports along with the permissions. The second
    // case starts at 0644, so this also shows that the old file's mode isn't carried over.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    // The write is atomic, so a second name in the folder would be a leftover of it.
    EXPECT_EQ(folder.Names().size(), 1u) << c.name << ": no temporary file left";
  }
}

TEST(WriteTokenFile, MissingFolderFailsAndLeavesNothing) {
  TempFolder folder;
  const std::string path = folder.File("missing/quillmark-token.json");
  auto written = WriteTokenFile(path, OAuthToken{"at", "", "", Time{}});
  ASSERT_FALSE(written.has_value());
  // The message has to name the path the caller gave, and not that of any file used on the way to
  // it.
  EXPECT_EQ(written.error().message, "open " + path + ": no such file or directory");
  EXPECT_EQ(folder.Names().size(), 0u);
}

TEST(LoadCachedToken, Cases) {
  // 2023-11-14T22:13:20Z
  const FixedClock clock(Time{1700000000, 0, 0});
  // Stands for no file at all, because empty content is a case of its own with another result: an
  // empty file is "expired", a missing one an "error".
  constexpr std::string_view kMissing = "<missing>";
  struct Case {
    std::string_view name, content, want;
    // Whether the file must be there after the call; for the missing file it is false because
    // there never was one.
    bool kept;
  };
  // With now at 22:13:20, a token without a refresh token needs an expiry of 22:18:20 or later;
  // with one, an expiry equal to now still passes. Text that can't be decoded leaves the expiry at
  // year 1, and expiry is tested before the decoding fault, so it ends as "expired" and the file
  // is deleted. The numeric access token differs: its expiry was read and lies an hour ahead, so
  // the fault itself is returned and the file stays.
  constexpr Case kCases[] = {
      {"missing", kMissing, "error", false},
      {"expiry ahead",
       R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt",)"
       R"("expiry":"2023-11-14T23:13:20Z"})" "\n",
       "at|Bearer|rt|2023-11-14T23:13:20Z", true},
      {"expiry one second past", R"({"access_token":"at","expiry":"2023-11-14T22:13:19Z"})",
       "expired", false},
      {"expiry equal to now, with a refresh token",
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T22:13:20Z"})",
       "at||rt|2023-11-14T22:13:20Z", true},
      {"expiry a nanosecond ahead, with a refresh token",
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T22:13:20.000000001Z"})",
       "at||rt|2023-11-14T22:13:20.000000001Z", true},
      {"expiry with a numeric offset, ahead",
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T23:13:21+01:00"})",
       "at||rt|2023-11-14T23:13:21+01:00", true},
      // Without a refresh token a token must last 5 minutes more.
      {"no refresh token, expiry 1 second short of 5 minutes ahead",
       R"({"access_token":"at","expiry":"2023-11-14T22:18:19Z"})", "expired", false},
      {"no refresh token, expiry a nanosecond short of 5 minutes ahead",
       R"({"access_token":"at","expiry":"2023-11-14T22:18:19.999999999Z"})", "expired", false},
      {"no refresh token, expiry 5 minutes ahead",
       R"({"access_token":"at","expiry":"2023-11-14T22:18:20Z"})", "at|||2023-11-14T22:18:20Z",
       true},
      {"no refresh token, expiry equal to now",
       R"({"access_token":"at","expiry":"2023-11-14T22:13:20Z"})", "expired", false},
      {"a refresh token, expiry 1 minute ahead",
       R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T22:14:20Z"})",
       "at||rt|2023-11-14T22:14:20Z", true},
      {"expiry with a numeric offset, past",
       R"({"access_token":"at","expiry":"2023-11-14T23:13:19+01:00"})", "expired", false},
      {"no expiry", R"({"access_token":"at","refresh_token":"rt"})", "expired", false},
      {"expiry null", R"({"access_token":"at","expiry":null})", "expired", false},
      {"zero expiry", R"({"access_token":"at","expiry":"0001-01-01T00:00:00Z"})", "expired",
       false},
      {"expiry not a time", R"({"access_token":"at","expiry":"tomorrow"})", "expired", false},
      {"empty file", "", "expired", false},
      {"not JSON", "access_token=at", "expired", false},
      {"array", R"([{"access_token":"at","expiry":"2023-11-14T23:13:20Z"}])", "expired", false},
      {"access_token a number, expiry ahead",
       R"({"access_token":7,"expiry":"2023-11-14T23:13:20Z"})", "error", true},
      {"text after the object ignored",
       R"({"access_token":"at","expiry":"2023-11-14T23:13:20Z"} trailing {"x":)",
       "at|||2023-11-14T23:13:20Z", true},
      {"other keys ignored",
       R"({"scope":"s","access_token":"at","expires_in":3600,"expiry":"2023-11-14T23:13:20Z"})",
       "at|||2023-11-14T23:13:20Z", true},
  };
  for (const auto& c : kCases) {
    TempFolder folder;
    const std::string path = folder.File("quillmark-token.json");
    if (c.content != kMissing) WriteText(path, c.content);

    // keep_renewable is left at its default of false, so even a refresh token doesn't save a token
    // whose expiry is past or absent, as the "no expiry" case shows.
    auto token = LoadCachedToken(path, clock);
    std::string got;
    if (token) {
      got = token->access_token + "|" + token->token_type + "|" + token->refresh_token + "|" +
            FormatRfc3339(token->expiry);
    } else {
      // Only kExpired is told apart, since it is the failure that goes with deleting the file; a
      // missing file and a decoding fault both show as "error".
      got = token.error().kind == ErrorKind::kExpired ? "expired" : "error";
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(Exists(path), c.kept) << c.name;
    // Loading must not rewrite a file that it keeps, not even to drop the text after the object or
    // the keys it ignores.
    if (c.kept) {
      EXPECT_EQ(ReadText(path), c.content) << c.name;
    }
  }
}

TEST(CheckTokenCacheAccess, Cases) {
  // The IDs need not exist on the machine, since CheckTokenCacheAccess only compares the two
  // numbers it is given.
  constexpr uid_t kMe = 1002, kOther = 1001;
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::vector<std::string> warnings;
    bool make_private;
  };
  // Ends just before the octal mode, which each case adds together with the rest of the sentence.
  const std::string mine = "the token cache ./c.json could be read by other users (mode ";
  const std::string theirs =
      "the token cache ./c.json belongs to another user (uid 1001); it is used, but that user "
      "can read and replace your sign-in";
  // Any permission bit for group or others leads to a warning: 0602 has 0002 left under the mask
  // 0077, while 0400 has nothing. For another user's file the ownership warning comes first,
  // make_private stays false, and the second warning doesn't claim that the mode was changed.
  const Case cases[] = {
      {"private and mine", 0600, kMe, {}, false},
      {"owner read only", 0400, kMe, {}, false},
      {"readable by all", 0644, kMe, {mine + "0644); its mode is now 0600"}, true},
      {"group may read", 0640, kMe, {mine + "0640); its mode is now 0600"}, true},
      {"others may only write", 0602, kMe, {mine + "0602); its mode is now 0600"}, true},
      {"another user's, private", 0600, kOther, {theirs}, false},
      {"another user's, open", 0644, kOther, {theirs, mine + "0644)"}, false},
  };
  for (const auto& c : cases) {
    // S_IFREG is added because st_mode from stat carries the file type as well; the warning must
    // still say 0644, without the type's digits.
    TokenCacheExposure got = CheckTokenCacheAccess("./c.json", S_IFREG | c.mode, c.owner, kMe);
    EXPECT_EQ(got.warnings, c.warnings) << c.name;
    EXPECT_EQ(got.make_private, c.make_private) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::google
