/*
 * Runs a small HTTP server on one background thread. Start sets up the listening socket and a wake
 * pipe, then launches Serve, which polls these and the open connections. Bytes that arrive go
 * through OnReadable into the connection's buffer, TakeRequest cuts whole requests from it, and
 * the handler's reply decides what is sent and whether the connection stays. Handler and sends run
 * on that same thread, so a slow one holds up the other connections and Stop. The request log and
 * the counters are shared with callers under mutex_.
 */
#include "fake_google/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fake_google {
namespace {

// Comparing the sizes first keeps std::equal from reading past the end of b.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The text only fills the status line; a status not listed, such as 429, goes out as "429 Status".
std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A client that has gone away must make a send fail with EPIPE, not end the process with
// SIGPIPE: macOS has an option per socket for that, Linux a flag per send.
#if defined(SO_NOSIGPIPE)
constexpr int kSendFlags = 0;
void KeepSigpipeAway(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
void KeepSigpipeAway(int) {}
#endif

// Marks `fd` to be closed in programs the tests start (SOCK_CLOEXEC and accept4 are
// Linux-only).
void CloseOnExec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

// send may accept only part of the bytes, so this loops until all are handed over. The sockets are
// blocking: a client that does not read can hold the server thread here.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Takes one whole request off the front of `pending`; false while it is still incomplete.
bool TakeRequest(std::string& pending, RawRequest& request) {
  // The views below point into pending, so what the request keeps must be copied out before the
  // erase at the end.
  size_t head_end = pending.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string_view head(pending.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t first_space = request_line.find(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4.
  size_t second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  request.target =
      std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  // OnReadable reuses one RawRequest for several requests, so the headers of the previous one must
  // go.
  request.headers.clear();
  size_t content_length = 0;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    request.headers.emplace_back(name, value);
    if (EqualsIgnoringCase(name, "Content-Length")) {
      // The copy provides the terminating zero that strtoull needs and a string_view lacks.
      // Without this header the length stays 0 and the body is empty.
      content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    }
  }
  size_t body_start = head_end + 4;
  // Nothing has been removed from pending yet, so the next call parses the same head again once
  // more of the body is there.
  if (pending.size() < body_start + content_length) return false;
  request.body = pending.substr(body_start, content_length);
  // Bytes after the body belong to the next request and stay for the next call.
  pending.erase(0, body_start + content_length);
  return true;
}

}  // namespace

// State of one accepted client. It has no destructor that closes fd: Serve does that, which lets
// it move connections between vectors freely.
struct RawHttpServer::Connection {
  int fd = -1;
  int id = 0;
  std::string pending;
};

std::optional<std::string> RawRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {}

RawHttpServer::~RawHttpServer() { Stop(); }

// The port in the address is left 0, so the system picks a free one and getsockname reads it back.
// After a failure the descriptors opened so far stay in the members until Stop closes them.
bool RawHttpServer::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  CloseOnExec(listen_fd_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe(wake_pipe_) != 0) {
    return false;
  }
  CloseOnExec(wake_pipe_[0]);
  CloseOnExec(wake_pipe_[1]);
  port_ = ntohs(address.sin_port);
  // The thread starts last because Serve reads the descriptors without a lock.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Can be called again, or without a successful Start: the thread is then not joinable and closed
// descriptors are -1.
void RawHttpServer::Stop() {
  if (thread_.joinable()) {
    char byte = 0;
    while (write(wake_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // Joining before the closes below keeps the thread from polling descriptors that are already
    // closed.
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string RawHttpServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<RawRequest> RawHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int RawHttpServer::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void RawHttpServer::Serve() {
  std::vector<Connection> connections;
  for (;;) {
    // Entry 0 is the wake pipe, entry 1 the listener, and connection i sits at i + 2; the list is
    // rebuilt each round as connections come and go.
    std::vector<pollfd> fds = {{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    std::vector<int> open;
    // Taken before any reading, so a connection whose end is noticed only in this pass still
    // counts as open.
    for (const Connection& c : connections) open.push_back(c.id);
    std::vector<Connection> kept;
    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      // Any event leads to a read, hang-ups and errors included, since the read then reports the
      // end.
      if (fds[i + 2].revents == 0 || OnReadable(c, open)) {
        kept.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    connections = std::move(kept);

    // Accepting comes after the loop above, as a new connection has no entry in fds. One is taken
    // per round; poll reports the listener again while others wait.
    if (fds[1].revents & POLLIN) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) {
        CloseOnExec(fd);
        KeepSigpipeAway(fd);
        std::lock_guard lock(mutex_);
        connections.push_back(Connection{fd, ++accepted_, {}});
      }
    }
  }
  for (const Connection& c : connections) close(c.fd);
}

void RawHttpServer::SendEndlessly(int fd, std::string_view piece) {
  char size[32];
  // Chunk framing is the size in hexadecimal, the data and a line end: a 26-byte piece becomes
  // "1a", CRLF, the piece, CRLF, 32 bytes in all.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string chunk = std::string(size) + std::string(piece) + "\r\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // A client that stopped reading leaves the socket full: a short wait tells it apart from
    // one that is still reading.
    pollfd room{fd, POLLOUT, 0};
    if (poll(&room, 1, 2000) <= 0 || !(room.revents & POLLOUT)) return;
    // MSG_DONTWAIT makes a full socket answer EAGAIN instead of blocking, so the deadline is
    // checked again.
    ssize_t n = send(fd, chunk.data(), chunk.size(), kSendFlags | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    {
      std::lock_guard lock(mutex_);
      streamed_ += static_cast<size_t>(n);
    }
    // A partly sent chunk is finished before the next one starts.
    if (static_cast<size_t>(n) < chunk.size() &&
        !SendAll(fd, std::string_view(chunk).substr(static_cast<size_t>(n)))) {
      return;
    }
    std::lock_guard lock(mutex_);
    // Adds the rest of a split chunk: with 20 of 32 bytes counted above, 12 remain; after a full
    // send it adds 0. The lock is not held during SendAll, so StreamedBytes does not wait for the
    // client.
    streamed_ += chunk.size() - static_cast<size_t>(n);
  }
}

// piece must be at least 1, or bytes would never get shorter; OnReadable ensures that. Five bytes
// sent two at a time go out as 2, 2 and 1.
void RawHttpServer::SendTrickle(int fd, std::string_view bytes, size_t piece,
                                std::chrono::milliseconds gap) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!bytes.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::string_view now = bytes.substr(0, piece);
    if (!SendAll(fd, now)) return;
    bytes.remove_prefix(now.size());
    {
      std::lock_guard lock(mutex_);
      streamed_ += now.size();
    }
    // The gap ends early when the client closes (the socket reads as ended).
    pollfd closed{fd, POLLIN, 0};
    if (poll(&closed, 1, static_cast<int>(gap.count())) > 0) {
      char ignored[256];
      // Data from the client is read and dropped, which also cuts this gap short; 0 or an error
      // ends the sending.
      if (recv(fd, ignored, sizeof ignored, MSG_DONTWAIT) <= 0) return;
    }
  }
}

size_t RawHttpServer::StreamedBytes() const {
  std::lock_guard lock(mutex_);
  return streamed_;
}

// Reads once per poll event, so the read does not wait for more, then answers every request that
// is complete, including several sent together.
bool RawHttpServer::OnReadable(Connection& connection, const std::vector<int>& open) {
  char buffer[65536];
  ssize_t n = read(connection.fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  connection.pending.append(buffer, static_cast<size_t>(n));

  RawRequest request;
  while (TakeRequest(connection.pending, request)) {
    request.connection = connection.id;
    request.open_connections = open;
    {
      // The request is logged before the handler runs, and the lock is released by then, so a
      // handler may call Requests() and finds the current one in it.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    RawReply reply = handler_(request);
    if (!reply.answer) return false;
    // Checked first, so trickle wins when endless_chunk is set too.
    if (reply.trickle) {
      if (reply.raw && !SendAll(connection.fd, *reply.raw)) return false;
      SendTrickle(connection.fd, *reply.trickle, std::max<size_t>(reply.trickle_bytes, 1),
                  reply.trickle_gap);
      return false;
    }
    // Without raw, endless_chunk is ignored and the ordinary answer below goes out.
    if (reply.raw && reply.endless_chunk) {
      if (!SendAll(connection.fd, *reply.raw)) return false;
      SendEndlessly(connection.fd, *reply.endless_chunk);
      return false;
    }
    if (reply.raw) {
      // An empty raw sends nothing and counts as success, so the connection stays open unless
      // close_after is set.
      if (!SendAll(connection.fd, *reply.raw) || reply.close_after) return false;
      continue;
    }
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         std::string(Reason(reply.status)) + "\r\n";
    if (!reply.content_type.empty()) answer += "Content-Type: " + reply.content_type + "\r\n";
    // Content-Length tells the client where the body ends, as the connection may stay open after
    // it.
    answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    if (!SendAll(connection.fd, answer) || reply.close_after) return false;
  }
  return true;
}

}  // namespace fake_google
