/*
 * Puts a TLS proxy, nghttpx, on a loopback port in front of a plain backend port, with a
 * short-lived certificate authority made by openssl. MakeFrontSetup comes first: it finds both
 * programs and writes the keys and certificates whose paths Start hands to nghttpx. Start launches
 * the child and returns true once its port accepts connections; after that BaseUrl gives the
 * address to use. Start and Stop share pid_, which is set to -1 whenever no child is left to end,
 * and the destructor calls Stop.
 */
#include "fake_google/tls_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace fake_google {
namespace {

// Runs `argv` with its output in `log`; its exit status, or -1 when it cannot start.
int RunTool(std::vector<std::string> argv, const std::string& log) {
  // The pointers lead into the strings of `argv`, which must not change until the spawn; the list
  // has to end with a null pointer.
  std::vector<char*> pointers;
  for (auto& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets several runs share one log. File actions run in the order they were added, so
  // descriptor 1 must be opened before it is duplicated onto 2.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (error != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port that was free a moment ago: the system picks one for a socket that is then closed.
int FreePort() {
  // Binding to port 0, left by the zeroed address, makes the system choose; getsockname then tells
  // which port it was. A failure at any step returns 0, which Start takes as a lost try.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Tells whether something listens on the loopback port. The connection is closed at once without a
// TLS handshake, so true says nothing about the certificate.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened reads as an empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // openssl opens the file.
  std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace

// The first folder with an executable of this name wins: the two Homebrew openssl folders, then
// PATH, then the usual system folders for a PATH that lacks them.
std::optional<std::string> FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Homebrew keeps its openssl out of the common folders, where the system's may be older.
  std::string dirs = "/opt/homebrew/opt/openssl@3/bin:/usr/local/opt/openssl@3/bin:" +
                     std::string(path == nullptr ? "" : path) +
                     ":/usr/sbin:/usr/local/sbin:/usr/bin:/opt/homebrew/bin:/usr/local/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An unset or empty PATH leaves "::" in the list; the empty piece is skipped rather than
    // turned into "/name".
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// On failure returns nullopt with the reason in `why`; on success `why` is left alone. `dir` must
// already exist, as nothing here creates it.
std::optional<FrontSetup> MakeFrontSetup(const std::string& dir, std::string& why) {
  std::optional<std::string> nghttpx = FindTool("nghttpx");
  std::optional<std::string> openssl = FindTool("openssl");
  if (!nghttpx || !openssl) {
    // When both programs are missing, nghttpx is the one named.
    why = std::string(nghttpx ? "openssl" : "nghttpx") +
          " is not installed (scripts/install-deps installs it)";
    return std::nullopt;
  }
  FrontSetup setup{*nghttpx, dir + "/server.pem", dir + "/server.key", dir + "/ca.pem"};
  const std::string log = dir + "/openssl.log";
  const std::string ca_key = dir + "/ca.key", request = dir + "/server.csr";
  WriteText(dir + "/ca.ext",
            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\n");
  // Clients compare the host they connect to with subjectAltName, so it must list the loopback
  // address that BaseUrl uses.
  WriteText(dir + "/server.ext",
            "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
            "authorityKeyIdentifier=keyid\n");
  // The order matters, as steps read files that earlier ones wrote: the authority's key, its
  // request and its self-signed certificate, then the server's key, its request and the
  // certificate signed by the authority. Both certificates last two days.
  std::vector<std::vector<std::string>> steps = {
      {*openssl, "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ca_key},
      {*openssl, "req", "-new", "-key", ca_key, "-subj", "/CN=Quillmark test authority", "-out",
       dir + "/ca.csr"},
      {*openssl, "x509", "-req", "-in", dir + "/ca.csr", "-signkey", ca_key, "-days", "2",
       "-extfile", dir + "/ca.ext", "-out", setup.ca_file},
      {*openssl, "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", setup.key_file},
      {*openssl, "req", "-new", "-key", setup.key_file, "-subj", "/CN=localhost", "-out", request},
      {*openssl, "x509", "-req", "-in", request, "-CA", setup.ca_file, "-CAkey", ca_key,
       "-set_serial", "2", "-days", "2", "-extfile", dir + "/server.ext", "-out", setup.cert_file},
  };
  for (const auto& step : steps) {
    // The first failure ends the work. step[1] is the openssl subcommand, such as "req", and the
    // log holds the output of the earlier steps too.
    if (RunTool(step, log) != 0) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      why = "openssl " + step[1] + " failed: " + text.str();
      return std::nullopt;
    }
  }
  return setup;
}

TlsFront::~TlsFront() { Stop(); }

bool TlsFront::Start(const FrontSetup& setup, int backend_port, const std::string& log_dir) {
  // The backend port in the names keeps fronts for different backends apart in one folder.
  log_file_ = log_dir + "/nghttpx-" + std::to_string(backend_port) + ".log";
  access_log_file_ = log_dir + "/nghttpx-" + std::to_string(backend_port) + ".access";
  // The chosen port may be taken between the check and nghttpx's bind: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (port_ == 0) continue;
    // The empty configuration file keeps the machine's own nghttpx settings out. With
    // --single-process the spawned pid is the process that serves, so the signal and the wait in
    // Stop reach it directly.
    std::vector<std::string> argv = {
        setup.nghttpx,
        "--conf=/dev/null",
        "--frontend=127.0.0.1," + std::to_string(port_),
        "--backend=127.0.0.1," + std::to_string(backend_port),
        "--single-process",
        "--workers=1",
        "--no-via",
        "--no-ocsp",
        "--no-add-x-forwarded-proto",
        // Shorter than the fake's own keep-alive, so a kept backend connection is never one
        // the fake has just closed.
        "--backend-keep-alive-timeout=1s",
        "--log-level=WARN",
        "--errorlog-file=" + log_file_,
        "--accesslog-file=" + access_log_file_,
        "--accesslog-format=$alpn $method $path $status",
        setup.key_file,
        setup.cert_file,
    };
    std::vector<char*> pointers;
    for (auto& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int error = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed launch would not be cured by another port, so there is no further try; pid_ is
    // reset so that Stop does not signal a meaningless number.
    if (error != 0) {
      pid_ = -1;
      return false;
    }
    // Each try gets ten seconds, polled every 10 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns 0 while the child runs. The exit is checked before the port, because
      // Accepts would also succeed against another program that had taken it.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // it ended: most likely the port was taken
      }
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Does nothing after the break above, where pid_ is already -1; after a timeout it ends the
    // child before the next try replaces pid_.
    Stop();
  }
  return false;
}

void TlsFront::Stop() {
  // Makes a repeated Stop harmless and keeps 0 and -1 away from kill, which would take them as
  // groups of processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waiting collects the exit status, so no zombie stays behind; an interrupted wait is repeated.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string TlsFront::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

// Read anew at each call, so it shows what has been written so far: nghttpx's error log and its
// standard output and error, which share this file.
std::string TlsFront::log() const { return ReadText(log_file_); }

std::string TlsFront::access_log() const { return ReadText(access_log_file_); }

}  // namespace fake_google
