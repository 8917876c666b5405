/*
 * Checks how much room is set aside for an answer body, and what the libcurl client makes of raw
 * HTTP answers sent over a loopback socket. The size calculation is tested alone, from a table of
 * header values. Each client case starts a server thread with a canned answer, sends it one
 * request from a new client and flattens the outcome into a string to compare. The consumer cases
 * add a log of the consumer's calls, which shows whether the body went there or stayed in the
 * response.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/text.h"

namespace quillmark {
namespace {

constexpr size_t kCap = size_t{1} << 30;

TEST(AnswerBodyReservation, NeverBeyondTheCap) {
  struct Case {
    std::string_view name, header;
    size_t max_bytes, want;
  };
  // 1048570 + 64 = 1048634 is past 1 << 20 = 1048576, so that row expects the cap. Digits too many
  // for 64 bits still count as a number and give the cap, while malformed values give 0.
  const Case kCases[] = {
      {"announced size and the spare room", "129", kCap, 129 + kAnswerSpareBytes},
      {"blanks around the value", " \t 7 ", kCap, 7 + kAnswerSpareBytes},
      {"empty body", "0", kCap, kAnswerSpareBytes},
      {"lying header", "900000000000", kCap, kCap},
      {"lying header, small cap", "900000000000", 1 << 20, 1 << 20},
      {"size past 64 bits", "99999999999999999999999999999", kCap, kCap},
      {"size past 64 bits, largest cap", "99999999999999999999999999999", SIZE_MAX, SIZE_MAX},
      {"no room for the spare bytes", "1048570", 1 << 20, 1 << 20},
      {"exactly the cap", "1048576", 1 << 20, 1 << 20},
      {"missing value", "", kCap, 0},
      {"only blanks", "  ", kCap, 0},
      {"negative", "-5", kCap, 0},
      {"trailing letters", "12abc", kCap, 0},
      {"two values", "12, 12", kCap, 0},
  };
  for (const auto& c : kCases) {
    size_t got = AnswerBodyReservation(c.header, c.max_bytes);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got, c.max_bytes) << c.name;
  }
}

// Serves one connection on 127.0.0.1: reads the request's head and sends `answer`, then closes.
class OneAnswerServer {
 public:
  // Any failure here leaves port_ at 0 and no thread running, which started() reports.
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // sin_port stays 0, so the system picks a free port; getsockname below writes it back into
    // `address`.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and the port is known. A client may connect before the
    // thread reaches accept, as the backlog holds the connection. The thread uses `this`, so the
    // object must stay where it is.
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneAnswerServer() {
    // Joined before the socket is closed, since Serve() accepts on it. Serve() waits without limit
    // for a connection, so a started server must be sent a request.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  std::string Url() const { return StrCat("http://127.0.0.1:", port_, "/values"); }
  bool started() const { return port_ != 0; }

 private:
  void Serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char chunk[4096];
    // Searches all that was read so far, so a blank line split between two reads is still found.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    std::string_view rest = answer_;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      // One write may take only part of the answer; the loop goes on with what is left.
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }

  std::string answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(CurlHttpClient, AnswerBodyReservedFromContentLength) {
  struct Case {
    std::string_view name, answer, want;
  };
  const Case kCases[] = {
      {"body as announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "ok:200 {}"},
      {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", "ok:200 {}"},
      // Room for 900 GB cannot be had: had it been asked for, the answer would have failed
      // for want of memory instead of ending early.
      {"lying length", "HTTP/1.1 200 OK\r\nContent-Length: 900000000000\r\n\r\n{}",
       "error:Get \"URL\": transfer closed with 899999999998 bytes remaining to read"},
  };
  for (const auto& c : kCases) {
    OneAnswerServer server{std::string(c.answer)};
    ASSERT_TRUE(server.started()) << c.name;
    HttpRequest request;
    request.url = server.Url();
    // A new client for each case, so no connection is carried over from the previous server.
    auto response = NewCurlHttpClient()->Do(request);
    std::string got =
        response ? StrCat("ok:", response->status, " ", response->body)
                 : StrCat("error:", response.error().message);
    // The port changes from run to run, so the address is replaced by a fixed word before
    // comparing.
    size_t url = got.find(server.Url());
    if (url != std::string::npos) got.replace(url, server.Url().size(), "URL");
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Records what a consumer was handed: "begin" and the bytes taken, or fails at a given byte.
class RecordingConsumer : public AnswerConsumer {
 public:
  explicit RecordingConsumer(bool refuse = false) : refuse_(refuse) {}
  // Nothing is cleared, so a second call would show in the log as another "begin;".
  Status Begin() override {
    log_ += "begin;";
    return {};
  }
  Status Take(std::string_view bytes) override {
    // Refuses before logging, so a refused body leaves only "begin;".
    if (refuse_) return Fail(ErrorKind::kCorrupt, "json: not a values answer");
    // Pieces are joined without a mark, so the result does not depend on how the body was split:
    // the chunks of 3, 2 and 3 bytes read as one text.
    log_.append(bytes);
    return {};
  }
  const std::string& log() const { return log_; }

 private:
  bool refuse_;
  std::string log_;
};

// The body of a 2xx answer goes to the consumer as it arrives; an error answer stays in the
// response for its message; a consumer's error is the request's, word for word.
TEST(CurlHttpClient, SuccessfulAnswersGoToTheConsumer) {
  struct Case {
    std::string_view name, answer;
    bool refuse;
    std::string_view want;
  };
  const Case kCases[] = {
      {"200 streamed", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"values\":[]}", false,
       "ok:200 body= taken=begin;{\"values\":[]}"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"v\r\n2\r\n\":\r\n"
       "3\r\n[]}\r\n0\r\n\r\n", false, "ok:200 body= taken=begin;{\"v\":[]}"},
      {"empty 200 still begins", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "ok:200 body= taken=begin;"},
      {"error answer kept", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy",
       false, "ok:503 body=busy taken="},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false,
       "ok:200 body= taken=begin;{}"},
      {"consumer refuses", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true,
       "error:corrupt json: not a values answer taken=begin;"},
  };
  for (const auto& c : kCases) {
    OneAnswerServer server{std::string(c.answer)};
    ASSERT_TRUE(server.started()) << c.name;
    RecordingConsumer consumer(c.refuse);
    HttpRequest request;
    request.url = server.Url();
    request.consumer = &consumer;
    auto response = NewCurlHttpClient()->Do(request);
    std::string got =
        response ? StrCat("ok:", response->status, " body=", response->body)
                 : StrCat("error:", ErrorKindName(response.error().kind), " ",
                          response.error().message);
    // The log is added to failures too, which shows that a refusing consumer was begun first.
    EXPECT_EQ(StrCat(got, " taken=", consumer.log()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmark
