// Catching the browser's return from an authorization on the loopback interface: a small
// listener that answers only the redirect's own request, while a pasted address on standard
// input is still accepted in its place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/word_reader.h"

namespace quillmark::google {

// An http redirect address on the loopback interface, taken apart.
struct LoopbackAddress {
  std::string host;  // "localhost", "127.0.0.1" or "[::1]", letter case as written
  int port = 0;      // 0 when the address names none
  std::string path;  // as written: empty or starting with "/"
};

// The parts of `redirect` when it is http://localhost, http://127.0.0.1 or http://[::1], with
// or without a port (1 to 65535) and a path; nullopt for any other address, one with a query,
// a fragment or user information included.
std::optional<LoopbackAddress> ParseLoopbackAddress(std::string_view redirect);

// What ended a wait.
struct RedirectReturn {
  enum class Source { kBrowser, kPaste, kNothing };
  Source source = Source::kNothing;
  // The pasted word; or the address the browser asked for, as "http://host:port/path?query".
  std::string text;
};

class LoopbackListener {
 public:
  // The most of a request that is read; a longer one is answered 431 and dropped.
  static constexpr size_t kMaxRequestBytes = 8192;

  // Listens on the loopback interface only, on the address's port or, when it names none, on a
  // port the system chooses: on 127.0.0.1 and ::1 for localhost (::1 left out where the system
  // has no IPv6), on the one named otherwise. Fails with the system's reason when the port is
  // taken or cannot be bound.
  static Result<std::unique_ptr<LoopbackListener>> Open(const LoopbackAddress& address);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The redirect address with the listener's port in it: "http://localhost:50123/path".
  const std::string& redirect_uri() const { return redirect_uri_; }

  // Waits for whichever comes first: a GET of the redirect's path whose query carries
  // state=`state` exactly, or a word on `input` (-1 for none) read as WordReader reads it, one
  // byte at a time so that nothing after the word is consumed. The end of the input does not
  // end the wait. Other requests are answered and the wait goes on: 400 without the state, 404
  // for another path, 405 for another method, 431 when longer than kMaxRequestBytes; peers
  // not on the loopback address are dropped unanswered. Returns kNothing once `timeout` has
  // passed. Once anything is returned the listening sockets are closed; a browser's request
  // stays open for AnswerBrowser. A request with the state but with neither a code nor an
  // error is answered 400 too. When `tend` is set, the wait calls it about every 100 ms, and
  // before taking what arrived, until it returns true: the caller's task (an opener that may
  // stay in the foreground) never holds up the listener or the input.
  Result<RedirectReturn> Wait(int input, std::string_view state,
                              std::chrono::milliseconds timeout,
                              std::function<bool()> tend = {});

  // Answers the browser's request that Wait returned with a short HTML page holding `message`,
  // and closes its connection. Does nothing when no request is held.
  void AnswerBrowser(int status, std::string_view message);

 private:
  struct Connection {
    File socket;
    std::string request;
  };

  LoopbackListener() = default;
  void CloseListeners();
  void AcceptAll(int listener);
  // Reads what `connection` sent; true when it holds the request the wait is for.
  bool ReadRequest(Connection& connection, std::string_view state);

  std::string host_, path_, redirect_uri_;
  int port_ = 0;
  std::vector<File> listeners_;
  std::vector<Connection> connections_;
  File held_;
  WordAccumulator word_;
};

// A complete HTTP answer with a short HTML page holding `message`.
std::string BrowserPage(int status, std::string_view message);

}  // namespace quillmark::google
