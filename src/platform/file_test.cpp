/*
 * Runs the file reading and writing functions against real files, FIFOs, links, mounts and
 * processes. Most tests set up a fresh TempFolder, act on one path, then check the outcome, the
 * bytes and often the folder's listing, so that a stray temporary file fails a test as wrong bytes
 * do. Replace plays the usual life of a ReplacingFile (open, write, commit or drop); tests that
 * must act between those steps drive the object themselves. Ownership is played by running code as
 * another user and signals by forked children, and tests whose setup the system does not permit
 * are skipped.
 */
#include "platform/file.h"

#include "testing/testing.h"

#include <fcntl.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {
namespace {

using testing::ReadText;
using testing::TempFolder;
using testing::WriteText;

// Follows symbolic links, as stat does. The mask drops the file type and keeps the permission,
// set-id and sticky bits: a regular file with st_mode 0100600 gives 0600. If stat fails, the test
// is marked as failed and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Root passes the permission checks that mode bits impose on others, so tests that count on a
// refused open or create cannot hold for it. The effective id is asked because access is decided
// by it.
bool RunningAsRoot() { return ::geteuid() == 0; }

TEST(File, ClosesItsDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  { File file(fd); }
  // F_GETFD fails on a number that is not open. This holds as long as nothing opens a file between
  // the closing brace and this line, since the system hands out the lowest free number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed with the object";

  File moved(::open("/dev/null", O_RDONLY));
  // Taken before the move, because afterwards `moved` no longer holds the number.
  int kept = moved.fd();
  File target = std::move(moved);
  // A source that still held the number would close it a second time in its destructor, perhaps
  // after the number had gone to another file.
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(target.fd(), kept);
  EXPECT_TRUE(target.Close("/dev/null").has_value());
  EXPECT_FALSE(target.is_open());
}

// The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9. Value and error are
// folded into one string, "ok:" or "error:" in front, so a single comparison checks which of the
// two came back and what it holds.
TEST(ReadRegularFile, Cases) {
  TempFolder folder;
  WriteText(folder.File("ten"), "0123456789");
  WriteText(folder.File("empty"), "");
  // No process writes to this FIFO, so a plain blocking open for reading would wait without end.
  // The case thus also shows that the refusal comes without waiting for a writer.
  ASSERT_EQ(::mkfifo(folder.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name, path;
    size_t cap;
    std::string want;
  };
  const Case cases[] = {
      {"within the cap", folder.File("ten"), 10, "ok:0123456789"},
      {"empty", folder.File("empty"), 10, "ok:"},
      {"over the cap", folder.File("ten"), 9,
       "error:read " + folder.File("ten") + ": file larger than 9 bytes"},
      {"FIFO", folder.File("fifo"), 10,
       "error:read " + folder.File("fifo") + ": not a regular file"},
      {"folder", folder.path(), 10, "error:read " + folder.path() + ": not a regular file"},
      {"device", "/dev/zero", 10, "error:read /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    auto text = ReadRegularFile(c.path, c.cap);
    EXPECT_EQ(text ? "ok:" + *text : "error:" + text.error().message, c.want) << c.name;
  }
}

TEST(ReadWholeFile, ReadsAFifoToItsEnd) {
  TempFolder folder;
  const std::string fifo = folder.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until the other end is opened too, so reader and writer need a process
  // each.
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    // More than a pipe usually holds (64 KiB on Linux), so the bytes arrive over several reads and
    // a reader that stopped after the first would return too little.
    std::string big(200000, 'y');
    (void)!::write(fd, big.data(), big.size());
    // Ends the child without running destructors, so its copy of `folder` does not clean up what
    // the parent still uses. It also closes the write end, which gives the reader its end of file.
    _exit(0);
  }
  // Must come before the wait for the child: the child stays blocked in open until this side
  // reads, so waiting first would hang both.
  auto text = ReadWholeFile(fifo);
  ::waitpid(writer, nullptr, 0);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(200000, 'y'));
}

TEST(WriteFileAtomically, WritesWithTheModeAndLeavesNoTemporaryFile) {
  TempFolder folder;
  const std::string path = folder.File("target");
  ASSERT_TRUE(WriteFileAtomically(path, "first", 0600).has_value());
  EXPECT_EQ(ReadText(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The 16 bytes here are longer than "second", so an overwrite that did not shorten the file
  // would leave a tail. The mode 0644 differs from the 0600 asked for next, which shows that the
  // argument decides and not the old file's mode.
  WriteText(path, "older and longer", 0644);
  ASSERT_TRUE(WriteFileAtomically(path, "second", 0600).has_value());
  EXPECT_EQ(ReadText(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"target"});
}

// A link to a regular file (or to none yet) is followed: the file is replaced in its own folder
// and the link stays. A link to anything else is itself replaced, and what it led to is left
// alone.
TEST(WriteFileAtomically, SymbolicLinks) {
  struct Case {
    std::string name;
    std::string make;  // "file", "nothing", "fifo": what the link leads to
    bool link_stays;
  };
  const Case cases[] = {{"to a file", "file", true},
                        {"to nothing yet", "nothing", true},
                        {"to a pipe", "fifo", false}};
  for (const auto& c : cases) {
    TempFolder folder;
    std::filesystem::create_directory(folder.File("real"));
    const std::string target = folder.File("real/token.json");
    if (c.make == "file") WriteText(target, "old", 0644);
    if (c.make == "fifo") {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    const std::string link = folder.File("link.json");
    // The link's text is relative and is resolved from the folder that holds the link, not from
    // the working directory. Code that follows the link by hand has to join the two.
    std::filesystem::create_symlink("real/token.json", link);
    ASSERT_TRUE(WriteFileAtomically(link, "new", 0600).has_value()) << c.name;
    EXPECT_EQ(std::filesystem::is_symlink(link), c.link_stays) << c.name;
    // In the pipe case this reads the regular file that took the link's place. Were the link still
    // leading to the FIFO, the read would find no writer there.
    EXPECT_EQ(ReadText(link), "new") << c.name;
    if (c.link_stays) {
      EXPECT_EQ(ModeOf(target), 0600u) << c.name;
      EXPECT_EQ(ReadText(target), "new") << c.name;
    } else {
      // The name was replaced, not what it pointed to, so the pipe is still a pipe.
      EXPECT_TRUE(std::filesystem::is_fifo(target)) << c.name;
    }
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"link.json", "real"})) << c.name;
  }
}

TEST(WriteFileAtomically, FailureLeavesTheOldFile) {
  if (RunningAsRoot()) GTEST_SKIP() << "root writes in any folder";
  TempFolder folder;
  const std::string path = folder.File("target");
  WriteText(path, "old");
  ::chmod(folder.path().c_str(), 0500);
  // With mode 0500 the folder can be listed and entered but takes no new entry. The file itself
  // could still be written, yet the call fails: unlike ReplacingFile, this function does not fall
  // back to writing in place.
  auto written = WriteFileAtomically(path, "new", 0600);
  ::chmod(folder.path().c_str(), 0700);
  // The folder's mode is put back before this check, because a failed ASSERT leaves the test at
  // once and a folder of mode 0500 could not be emptied.
  ASSERT_FALSE(written.has_value());
  // The message names the path the caller gave, not a temporary name.
  EXPECT_EQ(written.error().message, "open " + path + ": permission denied");
  EXPECT_EQ(ReadText(path), "old");
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"target"});
}

// What a ReplacingFile leaves: writes `bytes`, then commits or drops the object.
std::string Replace(const std::string& path, std::string_view bytes, bool commit) {
  // Failures come back as text instead of assertions, so a test can compare the whole outcome,
  // also when this runs as another user through RunAsUser, which hands back the string.
  auto file = ReplacingFile::Open(path);
  if (!file) return "open failed: " + file.error().message;
  if (auto s = WriteAll(file->fd(), bytes, path); !s) return "write failed";
  // Without a commit, `file` goes out of scope at the return, and its destructor has to remove the
  // temporary file. That is what "dropped" means in the tests.
  if (commit) {
    if (auto s = file->Commit(); !s) return "commit failed: " + s.error().message;
  }
  return "ok";
}

TEST(ReplacingFile, TargetChangesOnlyOnCommit) {
  struct Case {
    std::string_view name;
    bool existing;
    mode_t old_mode;
    bool commit;
    std::string_view want_content;  // "<none>": no file
    mode_t want_mode;
  };
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 a new file is expected to get 0666 & ~022 = 0644.
  const mode_t new_mode = 0666 & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  const Case cases[] = {
      {"new file, committed", false, 0, true, "new", new_mode},
      {"new file, dropped", false, 0, false, "<none>", 0},
      {"existing file, committed, keeps its mode", true, 0640, true, "new", 0640},
      {"existing file, dropped, stays byte for byte", true, 0640, false, "old content\n", 0640},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const std::string path = folder.File("out.csv");
    if (c.existing) WriteText(path, "old content\n", c.old_mode);
    EXPECT_EQ(Replace(path, "new", c.commit), "ok") << c.name;
    // An empty listing proves two things at once: the target was not made and no temporary file
    // stayed. There is then no content or mode to compare.
    if (c.want_content == "<none>") {
      EXPECT_TRUE(folder.Names().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(ReadText(path), c.want_content) << c.name;
    // For an existing file the mode must be the old 0640. Under the common umask 022 a newly made
    // file would have 0644, so a mode that was not carried over shows here.
    EXPECT_EQ(ModeOf(path), c.want_mode) << c.name;
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"out.csv"}) << c.name;
  }
}

TEST(ReplacingFile, ThroughASymbolicLinkTheLinkStays) {
  TempFolder folder;
  std::filesystem::create_directory(folder.File("real"));
  const std::string target = folder.File("real/out.csv");
  WriteText(target, "old", 0600);
  std::filesystem::create_symlink("real/out.csv", folder.File("link.csv"));
  // A link to a file not yet there: the file is made where the link points.
  std::filesystem::create_symlink("real/later.csv", folder.File("dangling.csv"));

  EXPECT_EQ(Replace(folder.File("link.csv"), "new", true), "ok");
  EXPECT_TRUE(std::filesystem::is_symlink(folder.File("link.csv")));
  EXPECT_EQ(ReadText(target), "new");
  // The mode kept is that of the file behind the link.
  EXPECT_EQ(ModeOf(target), 0600u);

  EXPECT_EQ(Replace(folder.File("dangling.csv"), "later", true), "ok");
  EXPECT_TRUE(std::filesystem::is_symlink(folder.File("dangling.csv")));
  EXPECT_EQ(ReadText(folder.File("real/later.csv")), "later");
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"dangling.csv", "link.csv", "real"}));
}

TEST(ReplacingFile, RestartForgetsWhatWasWritten) {
  TempFolder folder;
  const std::string path = folder.File("out.csv");
  auto file = ReplacingFile::Open(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(WriteAll(file->fd(), "first member\n", path).has_value());
  // Has to drop the bytes and also go back to the start. Going back alone would leave "lastt
  // member\n", as the 4 new bytes cover only part of the 13 old ones; cutting alone would put 13
  // zero bytes before "last".
  ASSERT_TRUE(file->Restart().has_value());
  ASSERT_TRUE(WriteAll(file->fd(), "last", path).has_value());
  ASSERT_TRUE(file->Commit().has_value());
  EXPECT_EQ(ReadText(path), "last");
}

TEST(ReplacingFile, TargetsThatAreNotRegularFilesAreWrittenDirectly) {
  TempFolder folder;
  auto null = ReplacingFile::Open("/dev/null");
  ASSERT_TRUE(null.has_value());
  // Nothing is gathered for a direct target: bytes go out as they are written. That is why Restart
  // must fail below while Commit, with nothing left to move, succeeds.
  EXPECT_TRUE(null->direct());
  EXPECT_FALSE(null->Restart().has_value()) << "bytes gone to a device cannot be taken back";
  EXPECT_TRUE(null->Commit().has_value());

  // A folder is not a regular file either, but it is refused when opened, before a caller has
  // produced any bytes for it.
  auto dir = ReplacingFile::Open(folder.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message, "open " + folder.path() + ": is a directory");
}

TEST(ReplacingFile, OpenFailsBeforeAnythingIsWritten) {
  TempFolder folder;
  const std::string in_missing = folder.File("missing/out.csv");
  auto file = ReplacingFile::Open(in_missing);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "open " + in_missing + ": no such file or directory");
  // Returns instead of skipping, since the first half has been checked and holds for root as well.
  if (RunningAsRoot()) return;
  const std::string read_only = folder.File("read-only.csv");
  WriteText(read_only, "keep", 0444);
  // The folder would permit a rename over this file, because a rename asks for write access to the
  // folder and not to the file. Open must therefore test the file's own mode 0444.
  auto refused = ReplacingFile::Open(read_only);
  ASSERT_FALSE(refused.has_value()) << "a file the user may not write is not replaced either";
  EXPECT_EQ(refused.error().message, "open " + read_only + ": permission denied");
  EXPECT_EQ(ReadText(read_only), "keep");
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"read-only.csv"});
}

TEST(ReplacingFile, FolderThatTakesNoNewFileIsWrittenInPlace) {
  if (RunningAsRoot()) GTEST_SKIP() << "root writes in any folder";
  TempFolder folder;
  const std::string path = folder.File("out.csv");
  WriteText(path, "old and longer");
  ::chmod(folder.path().c_str(), 0500);
  // No temporary file can be made beside the target in a 0500 folder, but the file itself takes
  // writing. The new content is shorter than the old, so the in-place path must also cut the file
  // to its new length.
  EXPECT_EQ(Replace(path, "new", true), "ok");
  ::chmod(folder.path().c_str(), 0700);
  EXPECT_EQ(ReadText(path), "new");
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT while a temporary file exists remove it; the process
// still ends by that signal.
TEST(ReplacingFile, SignalRemovesTheTemporaryFile) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    TempFolder folder;
    const std::string path = folder.File("out.csv");
    WriteText(path, "old");
    int ready[2];
    // The child sends one byte once its temporary file holds data. Without this, the signal could
    // arrive before there is anything to remove and the test would prove nothing.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = ReplacingFile::Open(path);
      if (!file || !WriteAll(file->fd(), "partial", path)) _exit(3);
      (void)!::write(ready[1], "r", 1);
      // The child must not end by itself, so that only the signal can end it.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child exits early this read returns 0 and
    // the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(folder.Names().size(), 2u) << "the temporary file exists while writing";
    ::kill(child, signal_number);
    int status = 0;
    // Waits for the child's end before the folder is listed, since the removal happens while the
    // child is dying.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells death by the signal from a handler that cleans up and then calls exit: a shell or
    // other parent sees the difference in the status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << signal_number;
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"out.csv"}) << signal_number;
    EXPECT_EQ(ReadText(path), "old") << signal_number;
  }
}

// ---- folders shared with other users ----

struct Ids {
  uid_t uid;
  gid_t gid;
};

// Who a process runs as: besides user and primary group, the supplementary groups, through which
// it may reach files shared with a group.
struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Inode, owner, group and mode of a file, as "ino 12 1001:3000 0660".
std::string Shape(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  // The masked mode is at most 7777, so four digits and the closing null fit.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "ino " + std::to_string(info.st_ino) + " " + std::to_string(info.st_uid) + ":" +
         std::to_string(info.st_gid) + " " + mode;
}

// A user of group 3000, downloading into folders and files that other users share with it.
TEST(ReplacingFile, SharedFoldersKeepTheFileItsOwnerAndItsLinks) {
  if (std::string why = testing::WhyNoUserSwitch(); !why.empty()) GTEST_SKIP() << why;
  const Identity kUser{1002, 1002, {3000}};
  struct Case {
    std::string name;
    mode_t folder_mode;
    Ids folder;
    mode_t file_mode;
    Ids file;
    bool hard_link;
    bool same_inode;  // written in place, not renamed over
    std::string want_commit;
  };
  // A rename puts a new inode, owned by the running user, under the name. It is right only where
  // owner, group and links survive it: the last two rows, where the user owns the file and belongs
  // to its group. Elsewhere the file is written in place: the 0555 folder takes no temporary file,
  // a file of user 1001 would change owner, a sticky folder refuses renames over others' files,
  // and a second name would be left with the old content.
  const Case cases[] = {
      {"read-only folder, writable file", 0555, {1002, 1002}, 0666, {1002, 1002}, false, true,
       "ok"},
      {"shared folder, another member's file", 0770, {0, 3000}, 0660, {1001, 3000}, false, true,
       "ok"},
      {"sticky folder, the folder owner's file", 01777, {1001, 1001}, 0666, {1001, 1001},
       false, true, "ok"},
      {"own file with a second name", 0755, {1002, 1002}, 0644, {1002, 1002}, true, true, "ok"},
      {"own file, group of the folder's other member", 0770, {1002, 3000}, 0640, {1002, 3000},
       false, false, "ok"},
      {"own file in own folder", 0755, {1002, 1002}, 0640, {1002, 1002}, false, false, "ok"},
  };
  for (const auto& c : cases) {
    TempFolder top;
    ::chmod(top.path().c_str(), 0755);
    const std::string folder = top.File("shared");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/team.csv";
    WriteText(path, "old content\n", c.file_mode);
    // The mode is set again after the owner, so that it is exactly the row's mode whatever the
    // umask took away at creation.
    ASSERT_EQ(::chown(path.c_str(), c.file.uid, c.file.gid), 0);
    ::chmod(path.c_str(), c.file_mode);
    if (c.hard_link) {
      ASSERT_EQ(::link(path.c_str(), (folder + "/link.csv").c_str()), 0);
    }
    ASSERT_EQ(::chown(folder.c_str(), c.folder.uid, c.folder.gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    // Taken after the setup is complete, as changes of owner and mode would otherwise count as a
    // difference.
    const std::string before = Shape(path);

    // A download that fails part way leaves the file as it was.
    EXPECT_EQ(testing::RunAsUser(kUser.uid, kUser.gid, kUser.groups,
                                 [&] { return Replace(path, "partial", false); }),
              "ok")
        << c.name;
    EXPECT_EQ(ReadText(path), "old content\n") << c.name;
    EXPECT_EQ(Shape(path), before) << c.name;

    EXPECT_EQ(testing::RunAsUser(kUser.uid, kUser.gid, kUser.groups,
                                 [&] { return Replace(path, "new\n", true); }),
              c.want_commit)
        << c.name;
    EXPECT_EQ(ReadText(path), "new\n") << c.name;
    std::string after = Shape(path);
    if (c.same_inode) {
      EXPECT_EQ(after, before) << c.name << ": same inode, owner, group and mode";
    } else {
      // The old file exists until the rename, so the new one cannot have been given the same inode
      // number.
      EXPECT_NE(after, before) << c.name << ": renamed over";
      // Cuts off the inode number: the search starts at index 4, behind "ino ", so "ino 12
      // 1001:3000 0660" becomes " 1001:3000 0660".
      EXPECT_EQ(after.substr(after.find(' ', 4)), before.substr(before.find(' ', 4)))
          << c.name << ": owner, group and mode kept";
    }
    if (c.hard_link) {
      // The second name shows the new content only if the shared inode itself was written.
      EXPECT_EQ(ReadText(folder + "/link.csv"), "new\n") << c.name;
    }
    std::vector<std::string> want = {"team.csv"};
    if (c.hard_link) want = {"link.csv", "team.csv"};
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared
    // with the sorted `want`.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want) << c.name << ": no temporary file left";
  }
}

TEST(ReplacingFile, FolderAndFileBothClosedFailsAndKeepsTheFile) {
  if (std::string why = testing::WhyNoUserSwitch(); !why.empty()) GTEST_SKIP() << why;
  TempFolder top;
  ::chmod(top.path().c_str(), 0755);
  const std::string path = top.File("keep.csv");
  WriteText(path, "old", 0644);
  // User 1002 has no supplementary groups here and can write neither to the 0755 folder nor to the
  // 0644 file, so both the rename and the in-place way are closed. The failure comes from Open,
  // before any byte is written.
  EXPECT_EQ(testing::RunAsUser(1002, 1002, {}, [&] { return Replace(path, "new", true); }),
            "open failed: open " + path + ": permission denied");
  EXPECT_EQ(ReadText(path), "old");
}

// A rename the folder refuses although the file takes writing: over a file that is a mount
// point the system answers EBUSY, and the complete bytes go into the file instead.
TEST(ReplacingFile, RefusedRenameWritesIntoTheFile) {
#ifdef __linux__
  TempFolder folder;
  const std::string path = folder.File("mounted.csv");
  const std::string source = folder.File("source.csv");
  WriteText(path, "under the mount");
  WriteText(source, "old");
  if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount a file here (" << std::strerror(errno) << ")";
  }
  std::string outcome = Replace(path, "new", true);
  // Read while the mount stands: once it is gone, the path shows "under the mount" again.
  std::string seen = ReadText(path);
  ::umount2(path.c_str(), MNT_DETACH);
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(ReadText(source), "new") << "written into the mounted file itself";
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"mounted.csv", "source.csv"}));
#else
  GTEST_SKIP() << "bind mounts of files are a Linux matter";
#endif
}

TEST(ReplacingFile, TemporaryFilesOfGoneProcessesAreRemoved) {
  TempFolder folder;
  const std::string path = folder.File("out.csv");
  WriteText(path, "old");
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  // The child must be reaped, because an ended process that nobody has waited for still holds its
  // id and would look alive.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = "out.csv.tmp-" + std::to_string(gone) + "-Ab3xYz";
  // The parent process stands for another program that is still running and may still be writing
  // its temporary file.
  const std::string alive = "out.csv.tmp-" + std::to_string(::getppid()) + "-Cd4wVu";
  const std::string other = "other.csv.tmp-" + std::to_string(gone) + "-Ef5tSr";
  // Five characters at the end instead of six, so the name does not have the form of a temporary
  // file and must be left alone.
  const std::string odd = "out.csv.tmp-" + std::to_string(gone) + "-short";
  for (const std::string& name : {dead, alive, other, odd}) WriteText(folder.File(name), "x");
  EXPECT_EQ(Replace(path, "new", true), "ok");
  // Only `dead` is gone: it alone has this target's name, the id of an ended process and a
  // six-character ending. The process ids decide the order of the names, hence the sort.
  std::vector<std::string> want = {alive, odd, other, "out.csv"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folder.Names(), want);
}

TEST(ReplacingFile, TemporaryFileNamesCarryTheProcessId) {
  TempFolder folder;
  const std::string path = folder.File("out.csv");
  auto file = ReplacingFile::Open(path);
  ASSERT_TRUE(file.has_value());
  std::vector<std::string> names = folder.Names();
  // The target does not exist yet, so the one name in the folder is the temporary file's.
  ASSERT_EQ(names.size(), 1u);
  const std::string prefix = "out.csv.tmp-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(names[0].starts_with(prefix) && names[0].size() == prefix.size() + 6) << names[0];
}

// ---- the in-place copy: a full disk, a full $TMPDIR, a signal ----

// A small file system of its own, mounted for the life of the object where the system lets
// this process mount one (as root on Linux).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string_view size) {
#ifdef __linux__
    // Mode 1777 lets other users create files in the mount, which is needed when a test writes
    // there through RunAsUser.
    std::string options = "size=" + std::string(size) + ",mode=1777";
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      // The object is still built when the mount fails, and its paths then lie in an ordinary
      // folder without the size limit. Tests must therefore look at why_not() before they rely on
      // a full disk.
      why_not_ = std::string("cannot mount a small file system here (") + std::strerror(errno) +
                 "), so a full disk cannot be played";
    }
#else
    (void)size;
    why_not_ = "a small file system is mounted only on Linux";
#endif
  }
  // The body runs before the members are destroyed, so the mount is gone by the time `folder_` is.
  // MNT_DETACH takes the mount away even if something in it is still open.
  ~SmallFileSystem() {
#ifdef __linux__
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
#endif
  }
  // Why no file system could be mounted; empty when one was.
  const std::string& why_not() const { return why_not_; }
  std::string File(std::string_view name) const { return folder_.File(name); }
  const std::string& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
#ifdef __linux__
  bool mounted_ = false;
#endif
  std::string why_not_;
};

std::string Repeated(char c, size_t n) { return std::string(n, c); }

// A target written in place (it has a second name) on a file system without room for the new
// content keeps its old content and size, and no temporary file stays.
TEST(ReplacingFile, FullDiskKeepsTheOldFile) {
  SmallFileSystem disk("1536k");
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  const std::string path = disk.File("out.csv");
  const std::string old_content = Repeated('o', 200 * 1024);
  WriteText(path, old_content);
  ASSERT_EQ(::link(path.c_str(), disk.File("second.csv").c_str()), 0);
  // The sizes make the commit fail and not the write. The old 200 KiB and the temporary 1024 KiB
  // come to 1224 KiB and fit in 1536; growing the target to 1024 KiB as well would need 2048 KiB.
  const std::string new_content = Repeated('n', 1024 * 1024);
  auto file = ReplacingFile::Open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_TRUE(WriteAll(file->fd(), new_content, file->write_path()).has_value());
  auto committed = file->Commit();
  ASSERT_FALSE(committed.has_value()) << "1 MB more cannot fit";
  EXPECT_EQ(committed.error().message, "write " + path + ": no space left on device");
  // Compared as a bool so that a failure does not print hundreds of kilobytes.
  EXPECT_EQ(ReadText(path) == old_content, true) << "old content and size as before";
  EXPECT_EQ(ReadText(path).size(), old_content.size());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(disk.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.csv", "second.csv"}));
}

// The answer gathered in a full $TMPDIR (the target's folder takes no new file) is blamed on
// the temporary file, not on the target, whose file system has room.
TEST(ReplacingFile, FullTemporaryFolderIsNamed) {
  if (std::string why = testing::WhyNoUserSwitch(); !why.empty()) GTEST_SKIP() << why;
  SmallFileSystem temp("64k");
  if (!temp.why_not().empty()) GTEST_SKIP() << temp.why_not();
  TempFolder top;
  ::chmod(top.path().c_str(), 0755);
  const std::string folder = top.File("ro");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/t.csv";
  WriteText(path, "old", 0644);
  ASSERT_EQ(::chown(path.c_str(), 1002, 1002), 0);
  ASSERT_EQ(::chown(folder.c_str(), 1002, 1002), 0);
  // Mode 0555 keeps even the folder's owner from adding a file, which sends the temporary file to
  // $TMPDIR. The target itself stays writable for user 1002.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  // The return type is spelled out because the returns differ in type: a string literal and
  // std::string.
  std::string said = testing::RunAsUser(1002, 1002, {}, [&]() -> std::string {
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    auto file = ReplacingFile::Open(path);
    if (!file) return "open failed: " + file.error().message;
    // 256 KiB cannot fit in the 64 KiB mount, so the write itself fails. write_path() supplies the
    // name for the error, here the temporary file's.
    auto written = WriteAll(file->fd(), Repeated('n', 256 * 1024), file->write_path());
    if (written) return "written";
    return written.error().message;
  });
  // The process id and the ending of the temporary name vary, so the message is checked at its two
  // ends.
  const std::string prefix = "write " + temp.path() + "/t.csv.tmp-";
  EXPECT_TRUE(said.starts_with(prefix)) << said;
  EXPECT_TRUE(said.ends_with(": no space left on device")) << said;
  EXPECT_EQ(ReadText(path), "old");
}

// SIGTERM while the complete answer is copied into the old file: the copy runs to its end, then
// the signal ends the process. The target holds the old or the new content whole, never a mix.
TEST(ReplacingFile, SignalDuringTheCopyLeavesOneWholeFile) {
  // Where the signal lands differs from run to run, so several rounds give it more chances to hit
  // the copy.
  for (int round = 0; round < 3; ++round) {
    TempFolder folder;
    const std::string path = folder.File("out.csv");
    const std::string old_content = Repeated('o', 3 * 1024 * 1024);
    const std::string new_content = Repeated('n', 8 * 1024 * 1024);
    WriteText(path, old_content);
    // The second name forces the in-place copy; a rename would leave nothing to interrupt.
    ASSERT_EQ(::link(path.c_str(), folder.File("second.csv").c_str()), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = ReplacingFile::Open(path);
      if (!file || !WriteAll(file->fd(), new_content, path)) _exit(3);
      (void)!::write(ready[1], "r", 1);
      // The ready byte goes out just before this call, so the signal may land before, during or
      // after the copy. A failed commit exits with 4, which the parent sees as an end without a
      // signal.
      if (!file->Commit()) _exit(4);
      // The signal held during the copy acts now.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string seen = ReadText(path);
    // Old content is right if the signal came before the copy began, new content if it came later.
    // The letter counts in the message show how far a broken copy got.
    EXPECT_TRUE(seen == new_content || seen == old_content)
        << "a mix of " << std::count(seen.begin(), seen.end(), 'n') << " new and "
        << std::count(seen.begin(), seen.end(), 'o') << " old bytes";
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"out.csv", "second.csv"}));
  }
}

// ---- sticky folders every user may write to ----

// In a folder such as /tmp, a name another user made there may point where that user wants the
// run's bytes to go: a file or link of another user is refused, naming why; the user's own
// and the folder owner's are written.
TEST(ReplacingFile, OtherUsersNamesInStickyFoldersAreRefused) {
  if (std::string why = testing::WhyNoUserSwitch(); !why.empty()) GTEST_SKIP() << why;
  constexpr uid_t kUser = 1002, kOther = 1001;
  struct Case {
    std::string name;
    bool link;    // the name is a symbolic link to the user's own file elsewhere
    uid_t owner;  // of the name itself
    uid_t folder_owner;
    std::string want;  // "ok", or the end of the error
  };
  const std::string refused =
      ": belongs to another user in a folder that every user may write to (sticky, as /tmp); "
      "it is not written through, so choose a file of your own or another folder";
  // The owner of the name decides, not the owner of what it leads to: the second row is refused
  // although the link points to the user's own file. User 1001 is refused where root owns the
  // folder and accepted in the last row, where 1001 owns it.
  const Case cases[] = {
      {"another user's file", false, kOther, 0, refused},
      {"another user's link to the user's own file", true, kOther, 0, refused},
      {"the user's own file", false, kUser, 0, "ok"},
      {"the user's own link", true, kUser, 0, "ok"},
      {"a file of the folder's owner", false, kOther, kOther, "ok"},
  };
  for (const auto& c : cases) {
    TempFolder top;
    ::chmod(top.path().c_str(), 0755);
    const std::string shared = top.File("shared");
    const std::string home = top.File("home");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    const std::string own = home + "/important.txt";
    WriteText(own, "private", 0600);
    ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
    const std::string path = shared + "/report.csv";
    if (c.link) {
      ASSERT_EQ(::symlink(own.c_str(), path.c_str()), 0);
    } else {
      WriteText(path, "old", 0666);
    }
    // lchown changes the link itself. chown would follow it and give the user's own file to the
    // other user.
    ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    // Set last and by chmod, since the umask may have taken bits from the mode given to mkdir, and
    // the sticky bit is needed for the rule to apply.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    std::string said = testing::RunAsUser(kUser, kUser, {}, [&] {
      return Replace(path, "sheet data", true);
    });
    if (c.want == "ok") {
      EXPECT_EQ(said, "ok") << c.name;
      // Through a link the bytes land in the file it points to, so that file is read.
      EXPECT_EQ(ReadText(c.link ? own : path), "sheet data") << c.name;
    } else {
      EXPECT_EQ(said, "open failed: open " + path + c.want) << c.name;
      // In the refused link case this is the file that would have been overwritten; in the refused
      // file case it is an unrelated file that must stay as it was.
      EXPECT_EQ(ReadText(own), "private") << c.name;
      EXPECT_EQ(ModeOf(own), 0600u) << c.name;
      if (!c.link) {
        EXPECT_EQ(ReadText(path), "old") << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace quillmark
