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

// Writes `bytes` as the whole content of `path` with permission bits `mode`: a new file beside
// the target is written, synced and renamed over it, so the target holds either its old content
// or all of `bytes`. No temporary file stays behind, also when SIGINT, SIGTERM, SIGHUP or
// SIGQUIT ends the process part way.
Status WriteFileAtomically(std::string_view path, std::string_view bytes, mode_t mode);

// A file written to replace `path` once complete. For a regular file (or a path that does not
// exist yet) the bytes go to a temporary file in the folder of the final target, a symbolic
// link followed; Commit syncs it and renames it over the target, which meanwhile keeps its old
// content. The new file gets the old file's permission bits, owner and group, or 0666 less the
// process's file-creation mask. Where a new file would harm the old one (its owner or group
// cannot be given to the new file, it has more than one name) or the folder refuses it (no new
// file can be made there: the temporary file then lies in $TMPDIR, else /tmp; the rename is
// refused, as in a sticky folder), Commit instead writes the complete bytes into the existing
// file, which keeps its inode, owner, group and mode; that copy is not atomic. A target that
// is not a regular file (a FIFO, a device, standard output) is written directly. Temporary
// files are named "<target>.tmp-<process id>-XXXXXX"; opening removes those of this user whose
// process is gone. Dropping the object without a successful Commit removes the temporary file;
// so do SIGINT, SIGTERM, SIGHUP and SIGQUIT.
class ReplacingFile {
 public:
  // Opens the way to `path` before anything is written. Fails with "open <path>: ..." when the
  // target could not be written: a missing folder, a folder as target, no permission.
  static Result<ReplacingFile> Open(std::string_view path);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  // Where the bytes go.
  int fd() const { return file_.fd(); }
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
  // An existing file in a folder that takes no new file.
  static Result<ReplacingFile> OpenForCopy(const std::string& name, const std::string& final_path);
  void Abandon();

  File file_;
  std::string path_;       // as the caller named it, for error texts
  std::string temp_path_;  // empty when writing directly
  std::string final_path_; // the target with symbolic links followed
  bool in_place_ = false;   // Commit copies into the existing file instead of renaming
};

}  // namespace quillmark
