#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/big_buffer.h"
#include "platform/text.h"

namespace quillmark {
namespace {

Error SystemError(std::string_view step, std::string_view path, int err) {
  return Error{StrCat(step, " ", path, ": ", ErrnoText(err)), ErrnoKind(err)};
}

// ---- the temporary file that a signal removes ----
//
// At most one temporary file is being written at any time. Its path sits in a fixed buffer, so
// the signal handler needs nothing but unlink() and raise(), both safe in a handler.

constexpr size_t kMaxTempPath = 4096;
char g_temp_path[kMaxTempPath];
volatile sig_atomic_t g_temp_armed = 0;

extern "C" void RemoveTempAndReraise(int signal_number) {
  int saved_errno = errno;
  if (g_temp_armed) ::unlink(g_temp_path);
  // The handler was installed to run once (SA_RESETHAND): the signal raised again now ends the
  // process as it would have without us, once this handler returns.
  ::raise(signal_number);
  errno = saved_errno;
}

void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
    // A signal the process was started with ignored (a background job) stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveTempAndReraise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Puts `path` where the signal handler finds it. A path too long for the buffer, or a second
// file while one is registered, is left to the owner's own clean-up.
bool RegisterTemp(const std::string& path) {
  if (g_temp_armed || path.size() >= kMaxTempPath) return false;
  std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_temp_armed = 1;
  InstallSignalHandlers();
  return true;
}

void UnregisterTemp() {
  g_temp_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ---- paths ----

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// `path` with symbolic links in its last part followed, also to a target that does not exist
// yet. Links in the folders above need no following: the folder is the same either way.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char target[kMaxTempPath];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) break;
    std::string link(target, static_cast<size_t>(n));
    path = link.starts_with('/') ? link : FolderOf(path) + "/" + link;
  }
  return path;
}

mode_t CreationMask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The start of the names of the temporary files for `target`; the process id and six random
// characters follow: "out.csv.tmp-4711-Ab3xYz".
std::string TempPrefix(const std::string& target) { return target + ".tmp-"; }

// Creates a private temporary file named after `target` (a path: its folder is where the file
// goes), registered for removal by a signal. The error names `shown`, the path as the caller
// gave it.
Result<File> CreateTempBeside(const std::string& target, std::string_view shown,
                              std::string& temp_path) {
  temp_path = StrCat(TempPrefix(target), static_cast<long long>(::getpid()), "-XXXXXX");
  int fd = ::mkstemp(temp_path.data());
  if (fd < 0) return std::unexpected(SystemError("open", shown, errno));
  File file(fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  RegisterTemp(temp_path);
  return file;
}

// The temporary file is gone (renamed or removed): the signal handler forgets it.
void ForgetTemp(const std::string& temp_path) {
  if (g_temp_armed && temp_path == g_temp_path) UnregisterTemp();
}

void RemoveTemp(const std::string& temp_path) {
  ::unlink(temp_path.c_str());
  ForgetTemp(temp_path);
}

// Best effort: makes a rename in `folder` durable.
void SyncFolder(const std::string& folder) {
  File dir(::open(folder.c_str(), O_RDONLY | O_CLOEXEC));
  if (dir.is_open()) ::fsync(dir.fd());
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder for temporary files when none can be made beside the target.
std::string TempFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

// Removes the temporary files for `target` in `folder` that a process of this user left when
// it was killed before it could clean up: the process named in the file's name is gone. A file
// of a live process, or of another user, is left alone.
void RemoveAbandonedTemps(const std::string& folder, const std::string& target) {
  std::string prefix = TempPrefix(NameOf(target));
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    long long pid = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The pid, a dash and the six characters mkstemp filled in.
    if (error != std::errc() || pid <= 0 || std::string_view(end, rest.end()).size() != 7 ||
        *end != '-') {
      continue;
    }
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::string path = StrCat(folder, "/", name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    ::unlink(path.c_str());
  }
  ::closedir(dir);
}

// Writes the whole content of `from` (read from its start) into the existing file `target`,
// over its old content: the file keeps its inode, owner, group, permission bits and every
// hard link. Not atomic: a crash part way leaves a mix of old and new.
Status CopyInto(int from, const std::string& target, std::string_view shown) {
  File to(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (!to.is_open()) return std::unexpected(SystemError("open", shown, errno));
  if (::lseek(from, 0, SEEK_SET) != 0) return std::unexpected(SystemError("seek", shown, errno));
  char chunk[1 << 16];
  off_t total = 0;
  for (;;) {
    ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("read", shown, errno));
    if (n == 0) break;
    if (auto s = WriteAll(to.fd(), std::string_view(chunk, static_cast<size_t>(n)), shown); !s) {
      return s;
    }
    total += n;
  }
  if (::ftruncate(to.fd(), total) != 0) {
    return std::unexpected(SystemError("truncate", shown, errno));
  }
  if (auto s = SyncFile(to.fd(), shown); !s) return s;
  return to.Close(shown);
}

// True when renaming a new file over the existing `info` would harm it: another owner or group
// than the new file can be given, or more than one name for the file. `temp` gets the target's
// owner and group where the system allows it.
bool RenameWouldHarm(const struct stat& info, int temp) {
  if (info.st_nlink > 1) return true;
  struct stat mine {};
  if (::fstat(temp, &mine) != 0) return true;
  if (mine.st_uid == info.st_uid && mine.st_gid == info.st_gid) return false;
  return ::fchown(temp, info.st_uid, info.st_gid) != 0;
}

// True when `info` is the file open on standard output or standard error.
int StandardStreamOf(const struct stat& info) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && stream.st_dev == info.st_dev &&
        stream.st_ino == info.st_ino) {
      return fd;
    }
  }
  return -1;
}

// Reads `fd` to its end, failing past `max_bytes`.
Status ReadToEnd(int fd, std::string_view path, size_t max_bytes, std::string& data) {
  char chunk[1 << 16];
  for (;;) {
    // Read straight into spare room when there is some, else through the chunk.
    bool into_data = data.capacity() > data.size();
    char* where = chunk;
    size_t room = sizeof chunk;
    size_t old_size = data.size();
    if (into_data) {
      room = data.capacity() - old_size;
      // The read writes over the new bytes: they are not zeroed first.
      ResizeForOverwrite(data, data.capacity());
      where = data.data() + old_size;
    }
    ssize_t n = ::read(fd, where, room);
    int err = errno;
    if (into_data) data.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("read", path, err));
    if (n == 0) return {};
    if (!into_data) data.append(chunk, static_cast<size_t>(n));
    if (data.size() > max_bytes) {
      return Fail(ErrorKind::kInvalidArgument,
                  StrCat("read ", path, ": file larger than ", max_bytes, " bytes"));
    }
  }
}

}  // namespace

// ---- File ----

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::Release() { return std::exchange(fd_, -1); }

Status File::Close(std::string_view path) {
  int fd = Release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(SystemError("close", path, errno));
  }
  return {};
}

Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("write", path, errno));
    if (n == 0) return Fail(ErrorKind::kIo, StrCat("write ", path, ": short write"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncFile(int fd, std::string_view path) {
#ifdef F_FULLFSYNC
  // fsync leaves the data in the disk's own cache here; F_FULLFSYNC flushes that too. Some
  // file systems (network ones) do not offer it, and fsync is the best they give.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) == 0) return {};
  // A target that cannot be synced (a pipe, a terminal) has nothing to make durable.
  if (errno == EINVAL || errno == ENOTSUP) return {};
  return std::unexpected(SystemError("sync", path, errno));
}

Result<std::string> ReadRegularFile(std::string_view path, size_t max_bytes) {
  std::string name(path);
  // Not blocking on open, so that a FIFO without a writer is turned away instead of waited on.
  File file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(SystemError("open", path, errno));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(SystemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("read ", path, ": not a regular file"));
  }
  if (static_cast<uint64_t>(info.st_size) > max_bytes) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("read ", path, ": file larger than ", max_bytes, " bytes"));
  }
  try {
    std::string data;
    ReserveLarge(data, static_cast<size_t>(info.st_size) + 1);
    if (auto read = ReadToEnd(file.fd(), path, max_bytes, data); !read) {
      return std::unexpected(read.error());
    }
    return data;
  } catch (const std::bad_alloc&) {
    return Fail(StrCat("read ", path, ": not enough memory"));
  }
}

Result<std::string> ReadWholeFile(std::string_view path) {
  std::string name(path);
  File file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(SystemError("open", path, errno));
  try {
    std::string data;
    struct stat info {};
    if (::fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      // Room for the whole file and the padding its readers want, in one allocation.
      ReserveLarge(data, static_cast<size_t>(info.st_size) + 64);
    }
    if (auto read = ReadToEnd(file.fd(), path, SIZE_MAX, data); !read) {
      return std::unexpected(read.error());
    }
    return data;
  } catch (const std::bad_alloc&) {
    return Fail(StrCat("read ", path, ": not enough memory"));
  }
}

Status WriteFileAtomically(std::string_view path, std::string_view bytes, mode_t mode) {
  std::string target(path);
  std::string temp;
  auto file = CreateTempBeside(target, path, temp);
  if (!file) return std::unexpected(file.error());
  auto fail = [&](Error error) -> Status {
    *file = File();
    RemoveTemp(temp);
    return std::unexpected(std::move(error));
  };
  if (::fchmod(file->fd(), mode) != 0) return fail(SystemError("chmod", path, errno));
  if (auto s = WriteAll(file->fd(), bytes, path); !s) return fail(s.error());
  if (auto s = SyncFile(file->fd(), path); !s) return fail(s.error());
  if (auto s = file->Close(path); !s) return fail(s.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(SystemError("rename", path, errno));
  ForgetTemp(temp);
  SyncFolder(FolderOf(target));
  return {};
}

// ---- ReplacingFile ----

ReplacingFile::ReplacingFile(File file, std::string path, std::string temp_path)
    : file_(std::move(file)), path_(std::move(path)), temp_path_(std::move(temp_path)) {}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      final_path_(std::move(other.final_path_)),
      in_place_(other.in_place_) {}

ReplacingFile::~ReplacingFile() { Abandon(); }

void ReplacingFile::Abandon() {
  file_ = File();
  if (!temp_path_.empty()) RemoveTemp(std::exchange(temp_path_, {}));
}

Result<ReplacingFile> ReplacingFile::Open(std::string_view path) {
  std::string name(path);
  struct stat info {};
  bool exists = ::stat(name.c_str(), &info) == 0;
  auto direct = [&]() -> Result<ReplacingFile> {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(SystemError("open", path, errno));
    return ReplacingFile(File(fd), name, {});
  };
  if (exists && !S_ISREG(info.st_mode)) return direct();
  if (exists) {
    if (int stream = StandardStreamOf(info); stream >= 0) {
      // The log lines share this file: the records follow them on the same open file.
      int fd = ::fcntl(stream, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(SystemError("open", path, errno));
      return ReplacingFile(File(fd), name, {});
    }
    // The old file stays until the new one is complete, but the target must take writing now,
    // as it would have to for writing in place.
    File probe(::open(name.c_str(), O_WRONLY | O_CLOEXEC));
    if (!probe.is_open()) return std::unexpected(SystemError("open", path, errno));
  }
  // Links are followed only to a regular file or to none: a link to a device or a pipe may
  // name no path at all (/dev/stdout on a pipe).
  std::string final_path = FollowLinks(name);
  mode_t mode = exists ? (info.st_mode & 07777) : (0666 & ~CreationMask());
  RemoveAbandonedTemps(FolderOf(final_path), final_path);
  std::string temp;
  auto file = CreateTempBeside(final_path, path, temp);
  if (!file && exists) return OpenForCopy(name, final_path);
  if (!file) return std::unexpected(file.error());
  ReplacingFile replacing(std::move(*file), name, temp);
  replacing.final_path_ = final_path;
  if (exists && RenameWouldHarm(info, replacing.fd())) {
    // The private temporary file only gathers the answer, which then goes into the old file.
    replacing.in_place_ = true;
    return replacing;
  }
  if (::fchmod(replacing.fd(), mode) != 0) {
    return std::unexpected(SystemError("chmod", path, errno));
  }
  return replacing;
}

Result<ReplacingFile> ReplacingFile::OpenForCopy(const std::string& name,
                                                 const std::string& final_path) {
  // The folder takes no new file, but the file may be written: the answer gathers in the
  // temporary folder and is copied in once complete.
  std::string folder = TempFolder();
  std::string in_folder = StrCat(folder, "/", NameOf(final_path));
  RemoveAbandonedTemps(folder, in_folder);
  std::string temp;
  auto file = CreateTempBeside(in_folder, name, temp);
  if (!file) return std::unexpected(file.error());
  ReplacingFile replacing(std::move(*file), name, temp);
  replacing.final_path_ = final_path;
  replacing.in_place_ = true;
  return replacing;
}

Status ReplacingFile::Restart() {
  if (direct()) {
    return Fail(ErrorKind::kIo, StrCat("write ", path_, ": written bytes cannot be taken back"));
  }
  if (::ftruncate(fd(), 0) != 0) return std::unexpected(SystemError("truncate", path_, errno));
  if (::lseek(fd(), 0, SEEK_SET) != 0) return std::unexpected(SystemError("seek", path_, errno));
  return {};
}

Status ReplacingFile::Commit() {
  if (direct()) return file_.Close(path_);
  auto fail = [&](Error error) -> Status {
    Abandon();
    return std::unexpected(std::move(error));
  };
  if (in_place_) {
    Status copied = CopyInto(fd(), final_path_, path_);
    Abandon();
    return copied;
  }
  if (auto s = SyncFile(fd(), path_); !s) return fail(s.error());
  if (auto s = file_.Close(path_); !s) return fail(s.error());
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    int err = errno;
    // A folder may refuse the rename although the file takes writing (a sticky folder, a
    // file that is a mount point): the complete answer then goes into the old file.
    struct stat info {};
    if ((err == EPERM || err == EACCES || err == EBUSY) &&
        ::stat(final_path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      file_ = File(::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file_.is_open()) return fail(SystemError("open", path_, errno));
      Status copied = CopyInto(fd(), final_path_, path_);
      Abandon();
      return copied;
    }
    return fail(SystemError("rename", path_, err));
  }
  ForgetTemp(std::exchange(temp_path_, {}));
  SyncFolder(FolderOf(final_path_));
  return {};
}

}  // namespace quillmark
