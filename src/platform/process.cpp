#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "platform/text.h"

extern char** environ;

namespace quillmark {
namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

#if !defined(POSIX_SPAWN_CLOEXEC_DEFAULT) && \
    !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
// Where the system has no way to close every other descriptor in the child, each descriptor
// open now that would be inherited is closed there by name.
void CloseInheritable(posix_spawn_file_actions_t& actions) {
  long most = ::sysconf(_SC_OPEN_MAX);
  int last = most > 0 && most < 65536 ? static_cast<int>(most) : 65536;
  for (int fd = STDERR_FILENO + 1; fd < last; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) posix_spawn_file_actions_addclose(&actions, fd);
  }
}
#endif

// A process that has already ended, or never started.
class EndedProcess : public StartedProcess {
 public:
  explicit EndedProcess(Status outcome) : outcome_(std::move(outcome)) {}
  std::optional<Status> Ended() override { return outcome_; }

 private:
  Status outcome_;
};

// How a process ended, from its wait status.
Status Outcome(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return {};
    return Fail(StrCat("exit status ", code));
  }
  if (WIFSIGNALED(wstatus)) {
    return Fail(StrCat("signal: ", LowerFirst(strsignal(WTERMSIG(wstatus)))));
  }
  return Fail("exit status unknown");
}

// A child of this process, asked now and then whether it has ended.
class ChildProcess : public StartedProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  std::optional<Status> Ended() override {
    if (outcome_) return outcome_;
    int wstatus = 0;
    pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) return std::nullopt;
    outcome_ = got < 0 ? Status(Fail(ErrorKind::kIo, StrCat("wait: ", ErrnoText(errno))))
                       : Outcome(wstatus);
    return outcome_;
  }

 private:
  pid_t pid_;
  std::optional<Status> outcome_;
};

class PosixProcessRunner : public ProcessRunner {
 public:
  Status Run(const std::vector<std::string>& argv) override {
    auto pid = Spawn(argv);
    if (!pid) return std::unexpected(pid.error());
    int wstatus = 0;
    while (waitpid(*pid, &wstatus, 0) < 0) {
      if (errno != EINTR) return Fail(ErrorKind::kIo, StrCat("wait: ", ErrnoText(errno)));
    }
    return Outcome(wstatus);
  }

  std::unique_ptr<StartedProcess> Start(const std::vector<std::string>& argv) override {
    auto pid = Spawn(argv);
    if (!pid) return std::make_unique<EndedProcess>(std::unexpected(pid.error()));
    return std::make_unique<ChildProcess>(*pid);
  }

 private:
  // Starts argv[0] from the PATH with its standard streams on the null device.
  static Result<pid_t> Spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return Fail(ErrorKind::kInvalidArgument, "exec: no command");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process reaches the program: no socket of the HTTP library, no
    // listener, no file.
    short flags = POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
    CloseInheritable(actions);
#endif

    // The child starts with default signal handling, whatever this process ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc == ENOENT) return Fail(ErrorKind::kNotFound, "not found on the PATH");
    if (rc != 0) return Fail(ErrorKind::kIo, StrCat("cannot be started: ", ErrnoText(rc)));
    return pid;
  }
};

}  // namespace

std::unique_ptr<StartedProcess> ProcessRunner::Start(const std::vector<std::string>& argv) {
  return std::make_unique<EndedProcess>(Run(argv));
}

std::unique_ptr<ProcessRunner> NewProcessRunner() { return std::make_unique<PosixProcessRunner>(); }

}  // namespace quillmark
