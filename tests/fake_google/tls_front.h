// An HTTP/2 TLS front for the fake service: nghttpx, started as a child process, takes TLS
// connections on 127.0.0.1 (HTTP/2, or HTTP/1.1 for clients that ask for it) and passes each
// request on to the plain HTTP port behind it, as Google's front ends do. Its certificate is
// signed by a throwaway certificate authority made at test time with the openssl program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace fake_google {

// What a front needs: the nghttpx program and the server's certificate and key; `ca_file` is
// the authority a client must trust for it.
struct FrontSetup {
  std::string nghttpx;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
};

// `name` found on PATH or in the folders system programs live in (/usr/sbin, Homebrew's);
// nullopt when it is nowhere.
std::optional<std::string> FindTool(const std::string& name);

// Makes a certificate authority and a server certificate for 127.0.0.1 and localhost, valid
// for two days, in `dir` (which must exist); nullopt with `why` set when nghttpx or openssl is
// missing or openssl fails.
std::optional<FrontSetup> MakeFrontSetup(const std::string& dir, std::string& why);

class TlsFront {
 public:
  TlsFront() = default;
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Starts nghttpx in front of 127.0.0.1:`backend_port` and waits until it takes connections.
  // False when it cannot start; its log then says why (log()).
  bool Start(const FrontSetup& setup, int backend_port, const std::string& log_dir);
  // Ends the process and waits for it. Called by the destructor.
  void Stop();

  // "https://127.0.0.1:PORT/".
  std::string BaseUrl() const;
  // What nghttpx wrote to its error log.
  std::string log() const;
  // One line per request it passed on: "PROTOCOL METHOD PATH STATUS", as "h2 POST /token 400"
  // (nghttpx writes the line once the answer is complete).
  std::string access_log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_file_;
  std::string access_log_file_;
};

}  // namespace fake_google
