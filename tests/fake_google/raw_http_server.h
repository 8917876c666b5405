// A bare HTTP/1.1 server on 127.0.0.1 over plain POSIX sockets, for tests that need control of
// the connections themselves: which request came on which connection, and answers that never
// come or connections dropped after an answer. One thread serves every connection through
// poll(); connections stay open between requests until the client or a reply closes them.
// Request bodies must carry Content-Length (chunked bodies are not read).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fake_google {

struct RawRequest {
  // Connections are numbered from 1 in the order they were accepted.
  int connection = 0;
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connections open when the request had arrived whole, this one included.
  std::vector<int> open_connections;

  // The first header of that name (any letter case), nullopt when missing.
  std::optional<std::string> Header(std::string_view name) const;
};

// What the server does with a request it has read whole.
struct RawReply {
  // False closes the connection without sending a byte of answer.
  bool answer = true;
  int status = 200;
  std::string content_type = "application/json; charset=UTF-8";
  std::string body;
  // Closes the connection right after the answer, although the answer, having no
  // "Connection: close", lets the client expect to reuse it.
  bool close_after = false;
  // When set, these bytes go out as the whole answer, status line and headers included, in
  // place of the fields above; empty sends nothing and keeps the connection open and silent.
  std::optional<std::string> raw;
  // When set, after `raw` this piece goes out again and again as one chunk of a chunked body,
  // without end, until the client stops reading or closes (or 30 seconds pass); the connection
  // is then closed. The bytes sent are counted in StreamedBytes().
  std::optional<std::string> endless_chunk;
  // When set, after `raw` these bytes go out `trickle_bytes` at a time with `trickle_gap` after
  // each piece, until they are all sent, the client closes, or 30 seconds pass; the connection
  // is then closed.
  std::optional<std::string> trickle;
  std::chrono::milliseconds trickle_gap{100};
  size_t trickle_bytes = 1;
};

class RawHttpServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  explicit RawHttpServer(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // Binds a port the system chooses and serves from a background thread; false when the socket
  // cannot be set up.
  bool Start();
  // Stops serving, closes every connection and joins the thread. Called by the destructor.
  void Stop();

  // "http://127.0.0.1:PORT/".
  std::string BaseUrl() const;
  // Requests read whole so far, in arrival order.
  std::vector<RawRequest> Requests() const;
  // Connections accepted so far.
  int ConnectionCount() const;
  // Body bytes sent by endless answers so far, framing included.
  size_t StreamedBytes() const;

 private:
  struct Connection;

  void Serve();
  // Sends `piece` as chunks of a body that never ends, counting the bytes.
  void SendEndlessly(int fd, std::string_view piece);
  void SendTrickle(int fd, std::string_view bytes, size_t piece, std::chrono::milliseconds gap);
  // Reads what has arrived; false when the connection is to be closed.
  bool OnReadable(Connection& connection, const std::vector<int>& open);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  int accepted_ = 0;
  size_t streamed_ = 0;
};

}  // namespace fake_google
