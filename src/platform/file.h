// Files: a descriptor that closes itself, reading a whole file with a size cap, writing a file
// whole or not at all, and a file that replaces its target only once it is complete. Every
// error text names the step and the path, as in "open out.csv: permission denied".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillmark {

// An open file descriptor, closed when the object goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release();
  // Closes now; fails with the system's text when the close reports an error.
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Writes every byte of `bytes` to `fd`, retrying short and interrupted writes.
Status WriteAll(int fd, std::string_view bytes, std::string_view path);

// Makes what was written to `fd` durable: on the disk itself where the system tells its cache
// apart from the disk (F_FULLFSYNC), through fsync otherwise.
Status SyncFile(int fd, std::string_view path);

// Reads a whole regular file of at most `max_bytes`. Anything else counts as unreadable: a
// missing file, a folder, a FIFO or a device (never waited on or read from), a larger file.
// Memory that cannot be had for the content fails the read as well.
Result<std::string> ReadRegularFile(std::string_view path, size_t max_bytes);

// Reads a whole file of any kind (a FIFO too), up to its end. Memory that cannot be had for the
// content fails the read.
Result<std::string> ReadWholeFile(std::string_view path);

// The path of the file that `path` names, with its symbolic links followed by the system; `path`
// itself when it is no link, when the link leads nowhere yet, or when the system does not tell.
std::string FollowedPath(std::string_view path);

// Why no file can be written at `path` by replacing it (WriteFileAtomically), or nothing when
// one can: it is a folder, its folder is missing or not a folder, or the folder takes no new
// file. Links are followed as WriteFileAtomically follows them. The text names the path.
Status CheckReplaceable(std::string_view path);

// Writes `bytes` as the whole content of `path` with permission bits `mode`: a new file beside
// the target is written, synced and renamed over it, so the target holds either its old content
// or all of `bytes`. A symbolic link is followed by the system: the file it points to is
// replaced in its own folder, and the link stays. No temporary file stays behind, also when
// SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process part way.
Status WriteFileAtomically(std::string_view path, std::string_view bytes, mode_t mode);

// A file written to replace `path` once complete. For a regular file (or a path that does not
// exist yet) the bytes go to a temporary file in the folder of the final target, a symbolic
// link followed by the system; Commit syncs it and renames it over the target, which meanwhile
// keeps its old content. The new file gets the old file's permission bits, owner and group, or
// 0666 less the process's file-creation mask. Where a new file would harm the old one (its
// owner or group cannot be given to the new file, it has more than one name) or the folder
// refuses it (no new file can be made there: the temporary file then lies in $TMPDIR, else
// /tmp; the rename is refused, as in a sticky folder), Commit instead writes the complete bytes
// into the existing file, which keeps its inode, owner, group and mode. That copy is not atomic
// against a crash of the machine, but it starts only once the new content has room (a full disk
// leaves the old file as it was), and SIGINT, SIGTERM, SIGHUP and SIGQUIT wait until it is
// done. A target that is not a regular file (a FIFO, a device, standard output) is written
// directly. In a folder that every user may write to and that has its sticky bit (as /tmp), a
// file or link of another user (not the folder's owner) is refused. Temporary files are named
// "<target>.tmp-<process id>-XXXXXX"; opening removes those of this user whose process is gone.
// Dropping the object without a successful Commit removes the temporary file; so do SIGINT,
// SIGTERM, SIGHUP and SIGQUIT.
class ReplacingFile {
 public:
  // Opens the way to `path` before anything is written. Fails with "open <path>: ..." when the
  // target could not be written: a missing folder, a folder as target, no permission, a file
  // or link of another user in a shared sticky folder.
  static Result<ReplacingFile> Open(std::string_view path);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  // Where the bytes go.
  int fd() const { return file_.fd(); }
  // The path that errors in writing to fd() name: the temporary file when it lies in another
  // folder than the target (so a full $TMPDIR is not blamed on the target), else the target.
  const std::string& write_path() const;
  // True when bytes go straight to the target, so nothing written can be taken back.
  bool direct() const { return temp_path_.empty(); }
  // The size of the pieces to write in: large for a temporary file, which nobody sees before
  // Commit; 4096 bytes where the bytes go straight to the target and each write may be seen as
  // it happens (a pipe, a device, a file written in place).
  size_t piece_bytes() const { return direct() ? 4096 : size_t{1} << 20; }
  // Throws away what was written so far (the temporary file starts again empty). Fails for a
  // direct target, which has already taken the bytes.
  Status Restart();
  // Makes the written bytes the target's content: sync, close and rename, or copy them into
  // the existing file.
  Status Commit();

 private:
  ReplacingFile(File file, std::string path, std::string temp_path);
  // An existing file, open on `target`, in a folder that takes no new file.
  static Result<ReplacingFile> OpenForCopy(const std::string& name, const std::string& final_path,
                                           File target, bool created);
  // Copies the complete temporary file into the target and removes it.
  Status CopyIntoTarget();
  void Abandon();

  File file_;
  File target_;            // the existing target, open for writing; none for a new file
  std::string path_;       // as the caller named it, for error texts
  std::string temp_path_;  // empty when writing directly
  std::string final_path_; // the target with symbolic links followed
  bool in_place_ = false;   // Commit copies into the existing file instead of renaming
  bool temp_elsewhere_ = false;  // the temporary file lies in $TMPDIR
  bool created_ = false;    // the target was made empty through a dangling link
};

}  // namespace quillmark
