/*
 * Runs the quillmark binary as a child process for end-to-end tests and captures its output and
 * exit status, with fixtures and expected texts around it. Typically StartOneSheetService brings
 * up a fake service and a token cache, OptionsFor builds the options, and RunChecked passes them
 * to RunQuillmark. The child learns of the fake through its environment and finds the fake browser
 * at the head of PATH. If the front switch is set, a global test environment routes the fakes
 * through one HTTP/2 TLS front before the tests start, and RunQuillmark adjusts the child's
 * environment and captured stderr to match.
 */
#include "e2e_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "gtest/gtest.h"

extern char** environ;

namespace e2e {
namespace {

constexpr char kTokenCacheName[] = "quillmark-token.json";

// Reads errno, so call it before anything else can change that; a call that returns its error code
// instead needs errno set first.
[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The child's environment: ours without QUILLMARK_* and PATH, then PATH, QUILLMARK_RETRIES=0
// and the options' pairs.
std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  std::string inherited_path = "/usr/local/bin:/usr/bin:/bin";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view pair = *entry;
    // Settings from the developer's shell must not leak into a run, or results would differ
    // between machines.
    if (pair.starts_with("QUILLMARK_")) continue;
    if (pair.starts_with("PATH=")) {
      inherited_path = std::string(pair.substr(5));
      continue;
    }
    env.emplace_back(pair);
  }
  // options.path replaces the whole PATH, even when it is an empty string. Otherwise the prefix
  // goes in front: "/tmp/b" with an inherited "/usr/bin" gives "/tmp/b:/usr/bin".
  std::string path = options.path.value_or(
      options.path_prefix.empty() ? inherited_path : options.path_prefix + ":" + inherited_path);
  env.push_back("PATH=" + path);
  // Each request once unless a test asks for retries: a fault a test plays ends the run there,
  // and a test of retries says how many it wants.
  env.push_back("QUILLMARK_RETRIES=0");
  if (auto front = FakeGoogle::AllThroughFront()) {
    env.push_back("QUILLMARK_TEST_EXTRA_CA=" + front->ca_file);
  }
  // The options come last, so they win over all that was set above, PATH and the retries included.
  // Comparing with the "=" keeps a pair for A from removing one for AB.
  for (const auto& [name, value] : options.env) {
    std::erase_if(env, [&](const std::string& pair) { return pair.starts_with(name + "="); });
    env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged. The closing null is
// how posix_spawn finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// A child may exit before reading all its input. With SIGPIPE ignored, our write then fails with
// EPIPE, which the loop in RunQuillmark handles, instead of ending the whole test process.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// A pipe whose ends are closed in the children we start (pipe2 is Linux-only).
bool CloseOnExecPipe(int fds[2]) {
  // A child that inherited the write end of its own stdin pipe would never see end of input. The
  // dup2 copies made at the spawn do not carry the flag, so descriptors 0 to 2 stay open.
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// The cast is needed because isdigit is undefined for negative values, which a plain char can
// hold.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The words of QUILLMARK_TEST_WRAPPER, split on blanks; empty when it is not set.
std::vector<std::string> WrapperWords() {
  const char* setting = std::getenv("QUILLMARK_TEST_WRAPPER");
  std::vector<std::string> words;
  std::istringstream in(setting == nullptr ? "" : setting);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// `name` looked up in our own PATH, since the child may be given a PATH without it.
std::string FindProgram(const std::string& name) {
  // posix_spawn does no PATH search of its own, so it happens here; a name with a slash is already
  // a path.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH element means the current folder, as in a shell.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The file in which the wrapper logs the run of process `pid`, from its --log-file=PATTERN
// (%p standing for the process id); nullopt when it names none.
std::optional<std::string> WrapperLogPath(const std::vector<std::string>& wrapper, pid_t pid) {
  constexpr std::string_view kLogFile = "--log-file=";
  for (const std::string& word : wrapper) {
    if (!word.starts_with(kLogFile)) continue;
    std::string path = word.substr(kLogFile.size());
    // With pid 412, "--log-file=/tmp/run.%p" gives "/tmp/run.412". The loop ends because the
    // digits put in never form another "%p".
    for (size_t at; (at = path.find("%p")) != std::string::npos;) {
      path.replace(at, 2, std::to_string(pid));
    }
    return path;
  }
  return std::nullopt;
}

// Fails the test when the wrapper found errors: its own exit status says so, and memory the
// run lost is counted at a normal exit only. A fatal stop ends the process with _exit, which
// leaves whatever is still allocated unreachable without that meaning a leak.
void CheckWrapperReport(const std::vector<std::string>& wrapper, const std::string& command,
                        pid_t pid, const RunResult& result) {
  std::optional<std::string> log_path = WrapperLogPath(wrapper, pid);
  std::optional<std::string> log = log_path ? ReadFile(*log_path) : std::nullopt;
  // With no log file named, the report is the child's stderr. The check for lost memory is then
  // not made, as it needs `log`.
  std::string report =
      log_path ? "(" + *log_path + ")\n" + log.value_or("<cannot read it>") : result.err;
  if (result.exit_code == kWrapperErrorExit) {
    ADD_FAILURE() << "the test wrapper reported errors (exit status " << kWrapperErrorExit
                  << ") in the run of" << command << "\n"
                  << report;
  } else if (result.exit_code == 0 && log && log->find("definitely lost") != std::string::npos) {
    ADD_FAILURE() << "the test wrapper reported memory lost at a normal exit in the run of"
                  << command << "\n"
                  << report;
  }
}

// Switches every fake of the test process to the front when the test's environment asks.
class FrontEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* front = std::getenv(kFrontSwitch);
    if (front == nullptr || *front == '\0') return;
    // Both a wrong value and a front that cannot be made keep googletest from running the tests:
    // the first as a failure, the second as a skip with its reason.
    if (std::string_view(front) != "h2") {
      FAIL() << kFrontSwitch << " must be h2 or empty, not \"" << front << "\"";
    }
    std::string why;
    std::optional<fake_google::FrontSetup> setup = TestFrontSetup(why);
    if (!setup) GTEST_SKIP() << "no HTTP/2 TLS front: " << why;
    FakeGoogle::ServeAllThroughFront(setup);
  }
  void TearDown() override { FakeGoogle::ServeAllThroughFront(std::nullopt); }
};

// Registration happens during static initialization, before main can start the tests. googletest
// takes ownership of the object, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const front_environment =
    ::testing::AddGlobalTestEnvironment(new FrontEnvironment);

}  // namespace

std::string QuillmarkBinary() { return QUILLMARK_BINARY; }

std::optional<fake_google::FrontSetup> TestFrontSetup(std::string& why) {
  // Made once and kept for the life of the process: every front of it serves this certificate.
  static const TempFolder dir;
  // The order of these statics matters: the folder and the failure text must exist before `setup`
  // is made from them. A failed attempt is kept too, so later calls return nullopt with the same
  // reason.
  static std::string failure;
  static const std::optional<fake_google::FrontSetup> setup =
      fake_google::MakeFrontSetup(dir.path(), failure);
  why = failure;
  return setup;
}

std::vector<RecordedRequest> ValueWrites(const FakeGoogle& google) {
  std::vector<RecordedRequest> writes;
  for (auto& request : google.Requests()) {
    if (request.endpoint == Endpoint::kValuesAppend || request.endpoint == Endpoint::kValuesUpdate) {
      writes.push_back(std::move(request));
    }
  }
  return writes;
}

// Numbers start at 1 and are padded to at least three digits: Records(2) is
// "r001,v001\nr002,v002\n".
std::string Records(int count) {
  std::string csv;
  for (int i = 1; i <= count; ++i) {
    char record[32];
    std::snprintf(record, sizeof record, "r%03d,v%03d\n", i, i);
    csv += record;
  }
  return csv;
}
// Holds the same cells as Records(count), so the two formats must be changed together.
Grid RecordsGrid(int count) {
  Grid grid;
  for (int i = 1; i <= count; ++i) {
    char key[16], value[16];
    std::snprintf(key, sizeof key, "r%03d", i);
    std::snprintf(value, sizeof value, "v%03d", i);
    grid.push_back({key, value});
  }
  return grid;
}

// The child runs in work_, the folder StartOneSheetService writes the token cache to. Pairs a test
// appends to env later override these, since ChildEnvironment applies them in order.
RunOptions E2ETest::OptionsFor(std::vector<std::string> args, std::string_view token_url,
                              std::string_view sheets_root,
                              const ClientSecretsOptions& secrets) const {
  RunOptions options;
  options.args = std::move(args);
  options.env = {{"QUILLMARK_CREDENTIALS", Credentials(token_url, secrets)},
                 {"QUILLMARK_SHEETS_ENDPOINT", std::string(sheets_root)}};
  options.cwd = work_.path();
  options.path_prefix = browser_.bin_dir();
  return options;
}

std::unique_ptr<FakeGoogle> E2ETest::StartOneSheetService(std::string_view token,
                                                          std::string_view sheet,
                                                          const Grid& grid) const {
  auto google = std::make_unique<FakeGoogle>();
  // The caller must check for null before using the service.
  if (!google->Start()) return nullptr;
  google->AddAccessToken(std::string(token));
  google->AddSpreadsheet(std::string(sheet), {"Sheet1"});
  google->SetGrid(std::string(sheet), "Sheet1", grid);
  // The cached token is the one the fake was just given, dated an hour ahead.
  WriteTokenCache(work_, token, std::chrono::hours(1));
  return google;
}

// EXPECT rather than ASSERT, so the result still reaches the test. A non-zero exit is not a
// failure here; the test judges it.
RunResult E2ETest::RunChecked(const RunOptions& options) const {
  RunResult result = RunQuillmark(options);
  EXPECT_FALSE(result.killed) << "the run hung; output so far:\n" << result.out;
  return result;
}

// Must equal the tool's warning byte for byte, as RunQuillmark searches stderr for this text and
// removes nothing when it differs.
std::string ExtraCaWarning(const std::string& ca_file) {
  return "warning: QUILLMARK_TEST_EXTRA_CA is set: this run also trusts the certificate "
         "authorities in " +
         ca_file + " (a setting for tests; unset it otherwise)\n";
}

// Spawns the child, serves its pipes from one poll loop until both outputs end, then reaps it. One
// loop for all pipes is needed because a child blocked on a full stderr would never finish the
// stdout we were waiting for. Throws when a system call fails; the child's own failure is reported
// in the result.
RunResult RunQuillmark(const RunOptions& options) {
  IgnoreSigpipeOnce();
  const bool piped_stdin = options.stdin_text.has_value() || static_cast<bool>(options.answer);
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (!CloseOnExecPipe(out_pipe) || !CloseOnExecPipe(err_pipe)) Die("pipe");
  if (piped_stdin && !CloseOnExecPipe(in_pipe)) Die("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    // Without input the child gets end of file at once and cannot wait on the terminal of the test
    // run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // Our SIGPIPE is ignored; the child gets the default back, as from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal and a blocked mask both survive exec, so the child is given the SIGPIPE
  // default and an empty mask explicitly.
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string binary = QuillmarkBinary();
  std::vector<std::string> argv_texts{options.argv0.empty() ? binary : options.argv0};
  // A wrapper runs the binary by its path; argument zero cannot be chosen then.
  const std::vector<std::string> wrapper = WrapperWords();
  std::string program = binary;
  // With the wrapper "valgrind -q" and the argument "x", the command becomes: valgrind -q BINARY
  // x.
  if (!wrapper.empty()) {
    program = FindProgram(wrapper.front());
    argv_texts = wrapper;
    argv_texts.push_back(binary);
  }
  // run_as goes outermost, in front of any wrapper. It starts what follows by name, so without a
  // wrapper the real binary path replaces a chosen argv0. Its first word must be a path, as it is
  // not looked up.
  if (!options.run_as.empty()) {
    program = options.run_as.front();
    if (wrapper.empty()) argv_texts = {binary};
    argv_texts.insert(argv_texts.begin(), options.run_as.begin(), options.run_as.end());
  }
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = ChildEnvironment(options);
  // Taken only now that both vectors are complete; a later insertion could move the strings and
  // leave these pointers dangling.
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);

  pid_t pid = 0;
  int spawn_error =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Our copies of the child's ends must go: while we held a write end open, reading would never
  // reach end of file and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (piped_stdin) close(in_pipe[0]);
  if (spawn_error != 0) {
    // posix_spawn returns its error and need not set errno, which Die reads.
    errno = spawn_error;
    Die("posix_spawn " + program);
  }
  // Runs before any output is read and before the deadline is set. The pid cannot be reused yet,
  // even if the child has ended, since it is reaped only after the loop.
  if (options.on_start) options.on_start(pid);

  RunResult result;
  int in_fd = piped_stdin ? in_pipe[1] : -1;
  // Writable means room for some bytes, not for all of `pending`. A blocking write of a long text
  // could stall while the child itself waits for us to drain its output.
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  std::string pending = options.stdin_text.value_or("");
  // True when no answer is owed: there is no callback, it has answered, or the child closed its
  // input.
  bool answered = !options.answer;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // A wrapper such as valgrind slows the run down many times.
  const auto deadline =
      std::chrono::steady_clock::now() + options.kill_after * (wrapper.empty() ? 1 : 10);

  auto close_fd = [](int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  };

  // End of file on both outputs ends the loop, not the child's exit, so output still in the pipes
  // is not lost.
  while (out_fd >= 0 || err_fd >= 0) {
    // Closing gives the child its end of input, but not while a callback may still have text to
    // send.
    if (in_fd >= 0 && pending.empty() && answered) close_fd(in_fd);
    pollfd fds[3];
    int count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    // Polled only with text to send; an idle pipe is usually writable and would make poll return
    // at once, over and over.
    if (in_fd >= 0 && !pending.empty()) fds[count++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped to 0 because a negative timeout makes poll wait forever. That is wanted only after
    // the kill, to collect the remaining output.
    int ready = poll(fds, count, result.killed ? -1 : std::max<int>(0, left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) Die("poll");
    if (ready == 0) {
      kill(pid, SIGKILL);
      result.killed = true;
      close_fd(in_fd);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      // Any event counts, not just POLLIN: a hangup may come alone, and the read below then
      // returns 0 and closes our end.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t written = write(in_fd, pending.data(), pending.size());
        if (written > 0) {
          // A partial write keeps the rest for the next round.
          pending.erase(0, static_cast<size_t>(written));
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
          pending.clear();  // the child closed its input
          answered = true;
          close_fd(in_fd);
        }
        continue;
      }
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      bool is_out = fds[i].fd == out_fd;
      if (n <= 0) {
        close_fd(is_out ? out_fd : err_fd);
        continue;
      }
      (is_out ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      if (is_out && !answered) {
        // The callback sees all of stdout so far, since a prompt may be split over several reads.
        // It is asked again after more output until it returns a text, then no more.
        if (auto text = options.answer(result.out)) {
          pending += *text;
          answered = true;
        }
      }
    }
  }
  close_fd(in_fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  // Follows the shell's convention: death by SIGKILL (9) gives 137. A timeout gives the same
  // number, so `killed` tells them apart.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#ifdef WCOREDUMP
  result.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
#endif
  // The front's authority, set by the harness and not by the test, has its warning taken out,
  // so the tests compare the same bytes with the front and without it.
  auto front = FakeGoogle::AllThroughFront();
  // A test that sets this variable itself is interested in the warning, so it then stays in.
  bool own_ca = std::any_of(options.env.begin(), options.env.end(), [](const auto& pair) {
    return pair.first == "QUILLMARK_TEST_EXTRA_CA";
  });
  if (front && !own_ca) {
    const std::string warning = ExtraCaWarning(front->ca_file);
    if (size_t at = result.err.find(warning); at != std::string::npos) {
      result.err.erase(at, warning.size());
    }
  }
  if (!wrapper.empty()) {
    std::string command;
    // Each word brings its own leading blank, which is why the failure messages end in "run of"
    // without one.
    for (const std::string& word : argv_texts) command += " " + word;
    CheckWrapperReport(wrapper, command, pid, result);
  }
  return result;
}

// Puts scripts under both names by which a browser is opened on Linux and macOS. Each call appends
// one line to "calls", the script's name and its arguments separated by tabs, and `exit_status`
// lets a test play a browser that fails. The folder's path stands in single quotes, so it must not
// contain one.
FakeBrowser::FakeBrowser(int exit_status) {
  // Only shell built-ins, so the scripts also work with a PATH that holds nothing else.
  std::string script =
      "#!/bin/sh\n"
      "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; "
      "done; printf '\\n'; } >> '" +
      dir_.File("calls") +
      "'\n"
      "exit " +
      std::to_string(exit_status) + "\n";
  for (const char* name : {"xdg-open", "open"}) {
    WriteFile(dir_.File(name), script);
    chmod(dir_.File(name).c_str(), 0755);
  }
}

// Reverses the script's format: "open\tA" becomes {"open", "A"}. No file means no calls and gives
// an empty list. An argument holding a tab or newline would come back split.
std::vector<std::vector<std::string>> FakeBrowser::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(ReadFile(dir_.File("calls")).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> call;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      call.push_back(line.substr(start, tab - start));
    }
    call.push_back(line.substr(start));
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string Credentials(std::string_view token_uri, const ClientSecretsOptions& options) {
  return fake_google::Base64Encode(fake_google::ClientSecretsJson(token_uri, options));
}

// A negative `expires_in` writes a token that has already expired.
void WriteTokenCache(const TempFolder& dir, std::string_view access_token,
                     std::chrono::seconds expires_in, std::string_view refresh_token) {
  WriteFile(dir.File(kTokenCacheName),
            fake_google::TokenCacheJson(access_token, std::chrono::system_clock::now() + expires_in,
                                        refresh_token));
}

// nullopt means the file could not be read, while an empty file gives an empty string: copying
// nothing sets failbit on `content`, not on `in`.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  out.close();
  // A token cache is kept private, as the tool itself writes it; one that others can read is
  // warned about, which the tests of that warning set up on purpose.
  if (std::string_view(path).ends_with(std::string("/") + kTokenCacheName)) {
    chmod(path.c_str(), 0600);
  }
}

// Writes to /dev/full fail with "no space left", which Linux offers and macOS does not.
bool HasDevFull() { return access("/dev/full", W_OK) == 0; }

bool HasLogPrefix(std::string_view line) {
  // "dddd/dd/dd dd:dd:dd "
  static constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !IsDigit(line[i]) : line[i] != kShape[i]) return false;
  }
  return true;
}

// Masks a prefix only at the start of a line: "0000/00/00 00:00:00 Done\n" becomes "<LOG>Done\n".
// A last line without a newline is kept as it is.
std::string MaskLogPrefixes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    if (HasLogPrefix(line)) {
      out += "<LOG>";
      // 20 is the length of kShape in HasLogPrefix; change them together.
      line.remove_prefix(20);
    }
    out += line;
    start = end;
  }
  return out;
}

// Unlike MaskLogPrefixes, replaces matches of the pattern found within a line too.
std::string MaskAll(const std::string& text) {
  static const std::regex kPrefix(kLogPrefixPattern);
  return std::regex_replace(text, kPrefix, "<LOG>");
}

// Sorted because directory_iterator promises no order. Subfolders are listed but not entered, and
// a missing folder throws.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. 0 also means that
// stat failed.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// This and the next few functions build expected output to be compared byte for byte. "<LOG>"
// stands where the masking functions put it, so mask the real output first.
std::string UploadStart(std::string_view csv) {
  return "<LOG>Start uploading csv file: " + std::string(csv) + " to google sheet\n";
}

// The two blanks after each colon are part of the expected text.
std::string Cleared(std::string_view range, std::string_view sheet_id) {
  return "Clear data in spread sheet:  " + std::string(range) +
         "\nValues cleared for spread sheet (ID):  " + std::string(sheet_id) + "\n";
}

std::string Writing(std::string_view range) {
  return "Writing values to spreadsheet:  " + std::string(range) + "\n";
}

std::string UploadDone(std::string_view csv, int64_t count) {
  return "<LOG>Upload " + std::string(csv) + " successfully. " + std::to_string(count) +
         " records updated\n";
}

std::string DownloadStart(std::string_view path) {
  return "<LOG>Start downloading csv file to " + std::string(path) + "\n";
}

std::string DownloadDone(std::string_view path) {
  return "<LOG>Download " + std::string(path) + " successfully.\n";
}

// Gives nullopt until the newline after the address has arrived, so a caller looking at partial
// output never takes half an address.
std::optional<std::string> PrintedAddress(const std::string& out) {
  size_t at = out.find(kPrompt);
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + std::string_view(kPrompt).size();
  size_t end = out.find('\n', begin);
  if (end == std::string::npos) return std::nullopt;
  return out.substr(begin, end - begin);
}

// The value stays encoded as it stood: "?a=1&state=q%2F7&b=2" gives "q%2F7". The [?&] keeps a
// parameter such as "xstate" from matching. Without a state the result is empty.
std::string StateOf(const std::string& address) {
  static const std::regex kState("[?&]state=([^&]*)");
  std::smatch match;
  return std::regex_search(address, match, kState) ? match[1].str() : std::string();
}

// Makes a callback for RunOptions::answer that plays the user pasting the redirect address.
// `before_paste` runs once the address is complete, just before the text is sent. The state goes
// back unchanged, being encoded already, while the code is encoded here; the final newline ends
// the pasted line.
std::function<std::optional<std::string>(const std::string&)> PasteRedirect(
    std::string code, std::function<void()> before_paste) {
  return [code, before_paste](const std::string& out) -> std::optional<std::string> {
    auto address = PrintedAddress(out);
    if (!address) return std::nullopt;
    if (before_paste) before_paste();
    return "http://localhost/?state=" + StateOf(*address) + "&code=" + FormEncode(code) +
           "&scope=https://www.googleapis.com/auth/spreadsheets\n";
  };
}

// Prepares a fake for a sign-in with `auth_code`, the code a test can hand to PasteRedirect. False
// means the fake did not start and nothing was set.
bool StartWithClient(FakeGoogle& google, std::string_view client_id,
                     std::string_view client_secret, std::string_view auth_code,
                     std::string_view access_token, std::string_view refresh_token) {
  if (!google.Start()) return false;
  google.SetClient(std::string(client_id), std::string(client_secret));
  google.AddAuthCode(std::string(auth_code));
  TokenAnswer answer;
  answer.access_token = access_token;
  answer.refresh_token = refresh_token;
  google.SetTokenAnswer(answer);
  return true;
}

// An empty result means AsUser can be used; otherwise it is the reason to give when skipping.
std::string WhyNoOtherUser() {
#ifdef __APPLE__
  return "running as another user is not tried on macOS";
#else
  if (geteuid() != 0) return "not run as root, so no other user can be taken on";
  if (access("/usr/bin/setpriv", X_OK) != 0) return "no /usr/bin/setpriv here";
  return "";
#endif
}

std::vector<std::string> AsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(gid)};
  // setpriv wants to be told about supplementary groups when the group id changes; groups {4, 27}
  // become "--groups=4,27".
  if (groups.empty()) {
    words.push_back("--clear-groups");
  } else {
    std::string list;
    for (gid_t group : groups) list += (list.empty() ? "" : ",") + std::to_string(group);
    words.push_back("--groups=" + list);
  }
  // Ends setpriv's own options, so nothing in the command after it is read as one.
  words.push_back("--");
  return words;
}

}  // namespace e2e
