/*
 * Waits on a loopback address for the browser to come back from the authorization, while also
 * accepting the address as pasted input. ParseLoopbackAddress decides whether a redirect address
 * qualifies, Open binds the sockets and settles the port, and Wait runs one poll loop over the
 * input, the listeners and the open connections. Wait keeps the connection that brought the
 * answer, so AnswerBrowser can send the final page once the caller knows the outcome. Requests
 * that are not the awaited return are answered at once and the wait goes on.
 */
#include "google/loopback_redirect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file.h"
#include "platform/text.h"

namespace quillmark::google {
namespace {

// Connections beyond this many are not waited on: the oldest one is dropped.
constexpr size_t kMaxConnections = 16;

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Close-on-exec keeps the socket out of programs the run starts. Non-blocking mode is what ends
// the loops in AcceptAll and ReadRequest: they go on until the call would block, and would
// otherwise hang the wait.
void SetDescriptorFlags(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  // Where this option exists, writing to a browser that has gone gives an error instead of a
  // signal that ends the process.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// A listening socket on the IPv4 or IPv6 loopback address; `port` 0 lets the system choose.
// Not open, with errno set, when it cannot be had.
File ListenOn(bool ipv6, int port) {
  File socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  if (!socket.is_open()) return socket;
  int fd = socket.fd();
  SetDescriptorFlags(fd);
  // Lets a fixed port be bound again while closed connections of an earlier run still linger on
  // it.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int result;
  // The IPv6 socket is kept to IPv6, so it does not compete with the IPv4 socket that Open may
  // hold on the same port.
  if (ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0 || ::listen(fd, 16) != 0) {
    // Closing the socket may change errno, and Open reads it to choose between going on, trying
    // again and failing.
    int err = errno;
    socket = File();
    errno = err;
  }
  return socket;
}

// Asks the socket itself, since with port 0 the number is known only after the bind. Gives 0 when
// the address cannot be had.
int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool PeerIsLoopback(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
  if (address.ss_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
  }
  return false;
}

// Writes all of `bytes`, waiting a short while for room when the socket is full.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      // A write may take only part of the bytes; the view shrinks to what is left.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      // Waits at most one second for room. After that, or on another error, the rest of the answer
      // is given up so that a stalled peer cannot hold the sign-in.
      if (::poll(&wait, 1, 1000) > 0) continue;
    }
    return;
  }
}

// Answers on `socket` and closes it.
void Reply(File socket, int status, std::string_view message) {
  int fd = socket.fd();
  SendAll(fd, BrowserPage(status, message));
  // What the peer sent beyond what was read is taken first: closing with unread bytes would
  // reset the connection and could discard the answer before the browser reads it.
  char sink[4096];
  // The socket does not block, so this ends when nothing is waiting. The limit of 16 reads, 64 KiB
  // at most, stops a peer that keeps sending.
  for (int i = 0; i < 16 && ::read(fd, sink, sizeof sink) > 0; ++i) {
  }
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Characters that cannot be shown as they are inside the page.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// True when the query has the pair state=`state`, byte for byte.
bool QueryCarriesState(std::string_view query, std::string_view state) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    // The query is split at "&" before the test, so "xstate=abc" does not pass for "state=abc".
    // Nothing is percent-decoded: the state has to come back in the form it is passed in.
    if (pair.starts_with("state=") && pair.substr(6) == state) return true;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

// True when the query has a pair with this key.
bool QueryHasKey(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    // Without a "=", find gives npos and the whole pair is the key, so a bare "code" counts as
    // present, as does "code=" with an empty value.
    if (pair.substr(0, pair.find('=')) == key) return true;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

// How often the wait looks after its caller's task while that is not done.
constexpr int64_t kTendEveryMs = 100;

constexpr std::string_view kNoCodePage =
    "This address carries neither an authorization code nor an error, so it is not the return "
    "from the sign-in. Quillmark is still waiting for that.";

constexpr std::string_view kStateMismatchPage =
    "Sign-in refused: state mismatch. This address does not belong to the sign-in Quillmark is "
    "waiting for. Go back to the terminal and use the address it printed.";

}  // namespace

std::optional<LoopbackAddress> ParseLoopbackAddress(std::string_view redirect) {
  constexpr std::string_view kScheme = "http://";
  if (redirect.size() < kScheme.size() ||
      !EqualsIgnoreCase(redirect.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = redirect.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  LoopbackAddress address;
  address.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address holds colons itself, so a port is looked for only after the closing bracket.
  // The brackets stay part of the host, which is how Open recognizes "[::1]".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // The whole host has to match, so a longer name that merely begins with "localhost" is refused.
  if (!EqualsIgnoreCase(host, "localhost") && host != "127.0.0.1" && host != "[::1]") {
    return std::nullopt;
  }
  address.host = std::string(host);
  if (!port.empty()) {
    // Five digits give at most 99999, so the sum below cannot overflow an int before the range is
    // checked.
    if (port.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    address.port = value;
  }
  return address;
}

std::string BrowserPage(int status, std::string_view message) {
  // The body is built first because its length after escaping goes into Content-Length.
  std::string body = StrCat(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Quillmark</title></head>"
      "<body><p>",
      HtmlEscape(message), "</p></body></html>\n");
  // The page is shown under an address that may carry the code: no-store keeps it out of caches,
  // and no-referrer keeps that address from being passed on by the browser.
  return StrCat("HTTP/1.1 ", status, " ", Reason(status),
                "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", body.size(),
                "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                "Connection: close\r\n\r\n",
                body);
}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Open(const LoopbackAddress& address) {
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener());
  bool localhost = EqualsIgnoreCase(address.host, "localhost");
  bool ipv6_only = address.host == "[::1]";
  // A port the system chooses for 127.0.0.1 may be taken on ::1; a few fresh tries settle it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Drops the sockets of the try before, so the system can choose another port.
    listener->CloseListeners();
    File first = ListenOn(ipv6_only, address.port);
    if (!first.is_open()) {
      return Fail(ErrorKind::kIo,
                  StrCat("listen on ", address.host, ":", address.port, ": ", ErrnoText(errno)));
    }
    listener->port_ = PortOf(first.fd());
    listener->listeners_.push_back(std::move(first));
    if (!localhost) break;
    // Uses the port the first socket got, because the redirect address can name just one.
    File second = ListenOn(true, listener->port_);
    if (second.is_open()) {
      listener->listeners_.push_back(std::move(second));
      break;
    }
    // No IPv6 on this system: the browser can only come back on 127.0.0.1.
    if (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL || errno == EPROTONOSUPPORT) break;
    // Another try helps only when the system chose the port and it was taken on ::1. A fixed port
    // would clash again, and attempt 7 is the last of the eight.
    if (address.port != 0 || errno != EADDRINUSE || attempt == 7) {
      int err = errno;
      listener->CloseListeners();
      return Fail(ErrorKind::kIo,
                  StrCat("listen on [::1]:", listener->port_, ": ", ErrnoText(err)));
    }
  }
  listener->host_ = address.host;
  // A browser asks for "/" when the address has no path, so that is what requests are compared
  // with. The redirect address keeps the path as it was given, with the port really in use.
  listener->path_ = address.path.empty() ? "/" : address.path;
  listener->redirect_uri_ = StrCat("http://", address.host, ":", listener->port_, address.path);
  return listener;
}

LoopbackListener::~LoopbackListener() = default;

// Closes the unfinished connections as well as the listeners. The connection in held_ is not
// touched, which is why Wait moves it there first.
void LoopbackListener::CloseListeners() {
  listeners_.clear();
  connections_.clear();
}

void LoopbackListener::AcceptAll(int listener) {
  for (;;) {
    // One poll event may stand for several waiting connections, so they are taken until accept has
    // no more to give.
    File socket(::accept(listener, nullptr, nullptr));
    if (!socket.is_open()) {
      if (errno == EINTR) continue;
      return;
    }
    SetDescriptorFlags(socket.fd());
    if (!PeerIsLoopback(socket.fd())) continue;
    // New connections go to the back, so the front one is the oldest. Dropping it keeps idle
    // connections from shutting out the browser.
    if (connections_.size() == kMaxConnections) connections_.erase(connections_.begin());
    connections_.push_back(Connection{std::move(socket), {}});
  }
}

// Reads what has arrived and keeps it in the connection, so a request may come in pieces over
// several calls. True means the awaited return, with its full address left in connection.request.
// False with the socket still open means more is to come; false with it closed means the
// connection is finished.
bool LoopbackListener::ReadRequest(Connection& connection, std::string_view state) {
  char buffer[2048];
  for (;;) {
    // One byte over the limit may be read, which is how a request that is too large shows. The
    // loop goes on only at or below the limit, so room is at least 1; a read of 0 bytes would look
    // like a closed connection.
    size_t room = kMaxRequestBytes + 1 - connection.request.size();
    ssize_t n = ::read(connection.socket.fd(), buffer, std::min(room, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      // Gone before a whole request arrived.
      connection.socket = File();
      return false;
    }
    connection.request.append(buffer, static_cast<size_t>(n));
    std::string_view request = connection.request;
    size_t head_end = request.find("\r\n\r\n");
    // Bare newlines are accepted as the end of the headers too.
    if (head_end == std::string_view::npos) head_end = request.find("\n\n");
    if (head_end == std::string_view::npos) {
      if (request.size() > kMaxRequestBytes) {
        Reply(std::move(connection.socket), 431, "The request is too large.");
        return false;
      }
      continue;
    }
    // The request line: METHOD TARGET VERSION.
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The target lies between the first two spaces: "GET /cb?state=s&code=4 HTTP/1.1" gives the
    // path "/cb" and the query "state=s&code=4".
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
      Reply(std::move(connection.socket), 400, "Bad request.");
      return false;
    }
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    int status = 0;
    std::string_view message;
    // The first failed check picks the answer. The path comes first, so a browser's side request,
    // such as one for an icon, gets a plain 404. The state is compared before the code is looked
    // for, so a return from another sign-in is reported as a mismatch.
    if (path != path_) {
      status = 404;
      message = "Not found.";
    } else if (method != "GET") {
      status = 405;
      message = "Only GET is answered here.";
    } else if (!QueryCarriesState(query, state)) {
      status = 400;
      message = kStateMismatchPage;
    } else if (!QueryHasKey(query, "code") && !QueryHasKey(query, "error")) {
      // The return from the authorization always brings one of the two; without them this
      // cannot be it, and the real return may still come.
      status = 400;
      message = kNoCodePage;
    }
    if (status != 0) {
      Reply(std::move(connection.socket), status, message);
      return false;
    }
    // Rebuilds the full address, the same form a user would paste. The target is a view into
    // connection.request, so the new string has to be complete before it replaces the old one, as
    // it is here.
    connection.request = StrCat("http://", host_, ":", port_, target);
    return true;
  }
}

// Returns with the first of a pasted word, a matching browser request or the end of the time.
// After the deadline the result is returned with neither source nor text set here. Pass a negative
// input to wait for the browser alone. The function in tend runs after successful polls until it
// returns true, and is then dropped.
Result<RedirectReturn> LoopbackListener::Wait(int input, std::string_view state,
                                              std::chrono::milliseconds timeout,
                                              std::function<bool()> tend) {
  // A fixed point on the steady clock: wake-ups do not lengthen the wait, and changes to the
  // system time do not move it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  RedirectReturn result;
  std::vector<pollfd> fds;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The list is built anew each round, as connections come and go and the input may have ended.
    fds.clear();
    if (input >= 0) fds.push_back({input, POLLIN, 0});
    for (const File& socket : listeners_) fds.push_back({socket.fd(), POLLIN, 0});
    for (const Connection& c : connections_) fds.push_back({c.socket.fd(), POLLIN, 0});
    // The cast to milliseconds cut off a fraction, so 1 is added to keep poll from waking just
    // before the deadline. The cap of one day, 86,400,000 ms, fits the int that poll takes.
    int64_t slice = std::min<int64_t>(left.count() + 1, 24 * 3600 * 1000);
    if (tend) slice = std::min<int64_t>(slice, kTendEveryMs);
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(slice));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(ErrorKind::kIo, StrCat("poll: ", ErrnoText(errno)));
    // What the caller looks after is seen to before anything that arrived.
    if (tend && tend()) tend = nullptr;
    if (ready == 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == input) {
        char c = 0;
        // Reads a single byte, so whatever follows the word stays in the input for later readers.
        // Poll reports the remaining bytes again in the next round.
        ssize_t n = ::read(input, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // At the end of the input, a word begun without a closing separator still counts; an empty
        // one does not.
        bool ended = n == 1 ? word_.Add(c) : !word_.word().empty();
        if (ended) {
          result.source = RedirectReturn::Source::kPaste;
          result.text = word_.word();
          CloseListeners();
          return result;
        }
        // The input is over (or unreadable); the browser may still come back.
        if (n != 1) input = -1;
        continue;
      }
      if (std::any_of(listeners_.begin(), listeners_.end(),
                      [&p](const File& socket) { return socket.fd() == p.fd; })) {
        AcceptAll(p.fd);
        continue;
      }
      for (size_t i = 0; i < connections_.size(); ++i) {
        // Matched by descriptor and not by position, because accepting or removing connections
        // since the poll may have shifted the list.
        if (connections_[i].socket.fd() != p.fd) continue;
        if (ReadRequest(connections_[i], state)) {
          // Taken out before CloseListeners clears the list, which would close the connection
          // before AnswerBrowser can use it.
          held_ = std::move(connections_[i].socket);
          result.source = RedirectReturn::Source::kBrowser;
          result.text = std::move(connections_[i].request);
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
          CloseListeners();
          return result;
        }
        // Answered or gone, so it leaves the list. One that is still open stays and is polled for
        // the rest of its request.
        if (!connections_[i].socket.is_open()) {
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      }
    }
  }
  CloseListeners();
  return result;
}

// Sends the final page to the browser that Wait kept, and does nothing when none is held, as after
// a paste or a timeout. The connection is closed with the answer.
void LoopbackListener::AnswerBrowser(int status, std::string_view message) {
  if (!held_.is_open()) return;
  Reply(std::move(held_), status, message);
}

}  // namespace quillmark::google
