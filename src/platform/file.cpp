#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What a signal during the copy into the target says before the run ends; the path follows.
constexpr std::string_view kKeptNote =
    "quillmark: stopped while copying the download into its file; the complete download is "
    "kept in ";
// Why a file in a folder that every user may write to (as /tmp) is not written.
constexpr std::string_view kOthersInSharedFolder =
    ": belongs to another user in a folder that every user may write to (sticky, as /tmp); "
    "it is not written through, so choose a file of your own or another folder";

// ---- the temporary file that a signal removes ----
//
// At most one temporary file is being written at any time. Its path sits in a fixed buffer, so
// the signal handler needs nothing but unlink() and raise(), both safe in a handler.

constexpr size_t kMaxTempPath = 4096;
char g_temp_path[kMaxTempPath];
volatile sig_atomic_t g_temp_armed = 0;
// While the complete temporary file is copied into the target, a signal that still arrives (on
// a thread of the HTTP library, where it is not blocked) keeps the file and says where it is.
char g_kept_note[kMaxTempPath + 128];
size_t g_kept_note_size = 0;
volatile sig_atomic_t g_temp_kept = 0;

extern "C" void RemoveTempAndReraise(int signal_number) {
  int saved_errno = errno;
  if (g_temp_armed && g_temp_kept) {
    (void)!::write(STDERR_FILENO, g_kept_note, g_kept_note_size);
  } else if (g_temp_armed) {
    ::unlink(g_temp_path);
  }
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
  g_temp_kept = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The signals that end a run and remove its temporary file.
sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal_number);
  return set;
}

// Holds back the ending signals while the temporary file is copied into the target, so that
// neither copy is lost part way: a signal that comes meanwhile acts once the copy is done. The
// temporary file is kept, and named on standard error, should one act earlier all the same.
class CopyGuard {
 public:
  explicit CopyGuard(const std::string& temp_path) {
    sigset_t ending = EndingSignals();
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &ending, &previous_) == 0;
    if (g_temp_armed && temp_path == g_temp_path) {
      std::string note = StrCat(kKeptNote, temp_path, "\n");
      if (note.size() <= sizeof g_kept_note) {
        std::memcpy(g_kept_note, note.data(), note.size());
        g_kept_note_size = note.size();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_temp_kept = 1;
      }
    }
  }
  CopyGuard(const CopyGuard&) = delete;
  CopyGuard& operator=(const CopyGuard&) = delete;
  // Lets the held signals act; the temporary file must be dealt with before.
  ~CopyGuard() {
    g_temp_kept = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
  bool blocked_ = false;
};

// ---- paths ----

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The path of the file open on `fd`, as the system found it when the file was opened: symbolic
// links are followed by the system itself, with the protections it applies to links in shared
// folders. Empty where the system does not tell.
std::string PathOfOpenFile(int fd) {
#if defined(F_GETPATH)
  char path[MAXPATHLEN];
  if (::fcntl(fd, F_GETPATH, path) == 0) return path;
  return {};
#elif defined(__linux__)
  char path[kMaxTempPath];
  std::string link = StrCat("/proc/self/fd/", fd);
  ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path || path[0] != '/') return {};
  return std::string(path, static_cast<size_t>(n));
#else
  (void)fd;
  return {};
#endif
}

// Refuses a file or link of another user in a folder that every user may write to and whose
// sticky bit keeps users from removing each other's files (as /tmp): such a name may have been
// put there to send the run's bytes where that user wants them. The folder's owner, who may
// replace anything in it anyway, is trusted, as the system trusts it for links.
Status RefuseOthersInSharedFolder(const std::string& folder, uid_t owner, std::string_view shown) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return {};
  bool shared = (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0;
  if (!shared || owner == ::geteuid() || owner == info.st_uid) return {};
  return Fail(ErrorKind::kInvalidArgument, StrCat("open ", shown, kOthersInSharedFolder));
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

// Copies the bytes [begin, end) of `from` to the same place in `to`. Errors name the file they
// concern.
Status CopyRange(int from, std::string_view from_path, int to, std::string_view to_path,
                 off_t begin, off_t end) {
  char chunk[1 << 16];
  while (begin < end) {
    size_t want = static_cast<size_t>(std::min<off_t>(end - begin, sizeof chunk));
    ssize_t n = ::pread(from, chunk, want, begin);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("read", from_path, errno));
    if (n == 0) return Fail(ErrorKind::kIo, StrCat("read ", from_path, ": file shrank"));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(to, chunk + done, static_cast<size_t>(n - done), begin + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(SystemError("write", to_path, errno));
      if (w == 0) return Fail(ErrorKind::kIo, StrCat("write ", to_path, ": short write"));
      done += w;
    }
    begin += n;
  }
  return {};
}

// Makes room in `to` for `new_size` bytes without touching its first `old_size` bytes: space is
// reserved where the system can, and the part past the old end is written first and made
// durable. On failure the file has its old content and size again.
Status GrowFirst(int from, std::string_view from_path, int to, std::string_view to_path,
                 off_t old_size, off_t new_size) {
  auto undo = [&](Error error) -> Status {
    (void)!::ftruncate(to, old_size);
    return std::unexpected(std::move(error));
  };
#ifdef __linux__
  // A file system without reservations (EOPNOTSUPP) relies on the writes below alone.
  if (new_size > 0 && ::fallocate(to, 0, 0, new_size) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS && errno != EINVAL) {
    return undo(SystemError("write", to_path, errno));
  }
#endif
  if (new_size <= old_size) return {};
  if (auto s = CopyRange(from, from_path, to, to_path, old_size, new_size); !s) {
    return undo(s.error());
  }
  // Some file systems find out that the room is missing only when the data goes to the disk.
  if (auto s = SyncFile(to, to_path); !s) return undo(s.error());
  return {};
}

// Writes the whole content of `from` into the existing file open on `to`, over its old content:
// the file keeps its inode, owner, group, permission bits and every hard link. The new content
// must fit before the first old byte is overwritten, so a full disk leaves the old file as it
// was. Not atomic against a crash of the machine, which may leave a mix of old and new; the
// ending signals wait until the copy is done (see CopyGuard).
Status CopyInto(int from, std::string_view from_path, int to, std::string_view to_path) {
  struct stat old_info {}, new_info {};
  if (::fstat(to, &old_info) != 0) return std::unexpected(SystemError("stat", to_path, errno));
  if (::fstat(from, &new_info) != 0) {
    return std::unexpected(SystemError("stat", from_path, errno));
  }
  off_t old_size = old_info.st_size, new_size = new_info.st_size;
  if (auto s = GrowFirst(from, from_path, to, to_path, old_size, new_size); !s) return s;
  if (auto s = CopyRange(from, from_path, to, to_path, 0, std::min(old_size, new_size)); !s) {
    return s;
  }
  if (new_size < old_size && ::ftruncate(to, new_size) != 0) {
    return std::unexpected(SystemError("truncate", to_path, errno));
  }
  return SyncFile(to, to_path);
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

std::string FollowedPath(std::string_view path) {
  std::string name(path);
  struct stat info {};
  if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return name;
  // Only a link to a regular file is followed: what a link to a device or a pipe leads to is
  // never replaced.
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return name;
  File linked(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!linked.is_open()) return name;
  if (::fstat(linked.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return name;
  std::string followed = PathOfOpenFile(linked.fd());
  return followed.empty() ? name : followed;
}

Status CheckReplaceable(std::string_view path) {
  std::string target = FollowedPath(path);
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Fail(ErrorKind::kInvalidArgument, StrCat(path, " is a folder"));
  }
  std::string folder = FolderOf(target);
  if (::stat(folder.c_str(), &info) != 0) {
    return std::unexpected(SystemError("open", folder, errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return Fail(ErrorKind::kInvalidArgument, StrCat(folder, " is not a folder"));
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Fail(ErrorKind::kIo, StrCat("the folder ", folder, " takes no new file (",
                                       ErrnoText(errno), ")"));
  }
  return {};
}

Status WriteFileAtomically(std::string_view path, std::string_view bytes, mode_t mode) {
  std::string target(path);
  struct stat link_info {};
  struct stat target_info {};
  bool leads_nowhere = ::stat(target.c_str(), &target_info) != 0 && errno == ENOENT;
  bool leads_to_file = !leads_nowhere && S_ISREG(target_info.st_mode);
  // A link to a regular file (or to none yet) is followed by the system, with its protections
  // for links in shared folders; a link to anything else (a device, a pipe) is itself replaced.
  if (::lstat(target.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode) &&
      (leads_to_file || leads_nowhere)) {
    File linked(::open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode));
    if (!linked.is_open()) return std::unexpected(SystemError("open", path, errno));
    struct stat opened {};
    std::string followed = PathOfOpenFile(linked.fd());
    if (::fstat(linked.fd(), &opened) == 0 && S_ISREG(opened.st_mode) && !followed.empty()) {
      target = std::move(followed);
    }
  }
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
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      final_path_(std::move(other.final_path_)),
      in_place_(other.in_place_),
      temp_elsewhere_(other.temp_elsewhere_),
      created_(std::exchange(other.created_, false)) {}

ReplacingFile::~ReplacingFile() { Abandon(); }

void ReplacingFile::Abandon() {
  file_ = File();
  target_ = File();
  if (!temp_path_.empty()) RemoveTemp(std::exchange(temp_path_, {}));
  // The empty file made where a dangling link pointed goes as well.
  if (std::exchange(created_, false)) ::unlink(final_path_.c_str());
}

const std::string& ReplacingFile::write_path() const {
  return temp_elsewhere_ ? temp_path_ : path_;
}

Result<ReplacingFile> ReplacingFile::Open(std::string_view path) {
  std::string name(path);
  struct stat name_info {};
  bool named = ::lstat(name.c_str(), &name_info) == 0;
  if (named) {
    if (auto refused = RefuseOthersInSharedFolder(FolderOf(name), name_info.st_uid, path);
        !refused) {
      return std::unexpected(refused.error());
    }
  }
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
  }
  bool link = named && S_ISLNK(name_info.st_mode);
  File target;
  bool created = false;
  if (exists || link) {
    // The old file stays until the new one is complete, but it must take writing now, as it
    // would have to for writing in place. Opened as a file that may be created, so that the
    // system's protection of files in shared folders applies; the system follows the links.
    target = File(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!target.is_open()) return std::unexpected(SystemError("open", path, errno));
    if (::fstat(target.fd(), &info) != 0) {
      return std::unexpected(SystemError("stat", path, errno));
    }
    // A link that pointed nowhere now points at the empty file just made.
    created = !exists;
    exists = true;
  }
  std::string final_path = name;
  if (link) {
    final_path = PathOfOpenFile(target.fd());
    if (!final_path.empty()) {
      if (auto refused = RefuseOthersInSharedFolder(FolderOf(final_path), info.st_uid, path);
          !refused) {
        if (created) ::unlink(final_path.c_str());
        return std::unexpected(refused.error());
      }
    }
  }
  auto in_place = [&](ReplacingFile replacing) -> Result<ReplacingFile> {
    replacing.target_ = std::move(target);
    replacing.final_path_ = final_path;
    replacing.in_place_ = true;
    replacing.created_ = created;
    return replacing;
  };
  if (final_path.empty()) {
    // Where the linked file lies is not known: its content is replaced in place.
    final_path = name;
    return OpenForCopy(name, final_path, std::move(target), created);
  }
  mode_t mode = exists && !created ? (info.st_mode & 07777) : (0666 & ~CreationMask());
  RemoveAbandonedTemps(FolderOf(final_path), final_path);
  std::string temp;
  auto file = CreateTempBeside(final_path, path, temp);
  if (!file && exists) return OpenForCopy(name, final_path, std::move(target), created);
  if (!file) return std::unexpected(file.error());
  ReplacingFile replacing(std::move(*file), name, temp);
  if (exists && !created && RenameWouldHarm(info, replacing.fd())) {
    // The private temporary file only gathers the answer, which then goes into the old file.
    return in_place(std::move(replacing));
  }
  if (::fchmod(replacing.fd(), mode) != 0) {
    return std::unexpected(SystemError("chmod", path, errno));
  }
  replacing.final_path_ = final_path;
  replacing.target_ = std::move(target);
  replacing.created_ = created;
  return replacing;
}

Result<ReplacingFile> ReplacingFile::OpenForCopy(const std::string& name,
                                                 const std::string& final_path, File target,
                                                 bool created) {
  // The folder takes no new file, but the file may be written: the answer gathers in the
  // temporary folder and is copied in once complete.
  std::string folder = TempFolder();
  std::string in_folder = StrCat(folder, "/", NameOf(final_path));
  RemoveAbandonedTemps(folder, in_folder);
  std::string temp;
  auto file = CreateTempBeside(in_folder, folder, temp);
  if (!file) {
    if (created) ::unlink(final_path.c_str());
    return std::unexpected(file.error());
  }
  ReplacingFile replacing(std::move(*file), name, temp);
  replacing.target_ = std::move(target);
  replacing.final_path_ = final_path;
  replacing.in_place_ = true;
  replacing.temp_elsewhere_ = true;
  replacing.created_ = created;
  return replacing;
}

Status ReplacingFile::Restart() {
  if (direct()) {
    return Fail(ErrorKind::kIo, StrCat("write ", path_, ": written bytes cannot be taken back"));
  }
  if (::ftruncate(fd(), 0) != 0) {
    return std::unexpected(SystemError("truncate", write_path(), errno));
  }
  if (::lseek(fd(), 0, SEEK_SET) != 0) {
    return std::unexpected(SystemError("seek", write_path(), errno));
  }
  return {};
}

Status ReplacingFile::CopyIntoTarget() {
  if (!target_.is_open()) {
    target_ = File(::open(final_path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!target_.is_open()) return std::unexpected(SystemError("open", path_, errno));
  }
  Status copied;
  {
    CopyGuard guard(temp_path_);
    copied = CopyInto(fd(), write_path(), target_.fd(), path_);
    if (copied) {
      created_ = false;
      copied = target_.Close(path_);
    }
    // The temporary file goes before the held signals act.
    Abandon();
  }
  return copied;
}

Status ReplacingFile::Commit() {
  if (direct()) return file_.Close(path_);
  auto fail = [&](Error error) -> Status {
    Abandon();
    return std::unexpected(std::move(error));
  };
  if (in_place_) return CopyIntoTarget();
  if (auto s = SyncFile(fd(), path_); !s) return fail(s.error());
  if (auto s = file_.Close(path_); !s) return fail(s.error());
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    int err = errno;
    // A folder may refuse the rename although the file takes writing (a sticky folder, a
    // file that is a mount point): the complete answer then goes into the old file.
    if ((err == EPERM || err == EACCES || err == EBUSY) && target_.is_open()) {
      file_ = File(::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file_.is_open()) return fail(SystemError("open", write_path(), errno));
      return CopyIntoTarget();
    }
    return fail(SystemError("rename", path_, err));
  }
  created_ = false;
  ForgetTemp(std::exchange(temp_path_, {}));
  target_ = File();
  SyncFolder(FolderOf(final_path_));
  return {};
}

}  // namespace quillmark
