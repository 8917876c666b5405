/*
 * Drives the loopback listener from outside with real sockets and pipes, on a single thread. A
 * test opens a listener, connects a client and writes its request before calling Wait, so the
 * bytes are already queued in the kernel when Wait starts. After Wait returns, the test reads the
 * answer back until the listener closes the connection; for a request that was taken,
 * AnswerBrowser has to run before that read, or the read would block. Two further tests need no
 * listener: one checks address parsing, the other the HTML answer as a string.
 */
#include "google/loopback_redirect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quillmark::google {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Compared as a whole by the listener, so the cases below vary it slightly: cut short, with one
// character added, or placed under another key.
constexpr char kState[] = "0123456789abcdef0123456789abcdef";
// Spent in full wherever a test expects nothing to arrive, which is why it is small. kLong is just
// an upper limit for waits that end as soon as their request or word is there.
constexpr auto kShort = std::chrono::milliseconds(150);
constexpr auto kLong = std::chrono::milliseconds(10000);

// A client socket connected to the loopback address, or -1.
int Connect(int port, bool ipv6 = false) {
  // A failed socket call needs no branch of its own: connect on descriptor -1 fails too, and the
  // caller gets -1 either way.
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int result;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects and sends `request` whole; the answer is read later with Answer().
int Send(int port, std::string_view request, bool ipv6 = false) {
  // Works before the listener has accepted anything, because the kernel completes the handshake
  // for a listening socket and buffers the bytes. That is what lets one thread play both browser
  // and listener.
  int fd = Connect(port, ipv6);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    // A short write would leave a truncated request and make the later result misleading, so the
    // count is checked here.
    EXPECT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
  }
  return fd;
}

// Everything the listener sent back, up to its closing the connection.
std::string Answer(int fd) {
  std::string out;
  char buffer[4096];
  // Ends on 0 when the peer closes and on -1 on an error. The read blocks while the connection
  // stays open, so call this once the listener has answered.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fd);
  return out;
}

// The target goes in verbatim, so the caller does any percent-encoding. The empty line at the end
// completes the request head.
std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

int PortOf(const LoopbackListener& listener) {
  const std::string& uri = listener.redirect_uri();
  size_t colon = uri.rfind(':');
  return std::stoi(uri.substr(colon + 1));
}

// Binding is tried because a system can create IPv6 sockets and still have no ::1 address. The
// port stays 0, so the system picks a free one and a busy port cannot spoil the probe.
bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class LoopbackRedirectTest : public ::testing::Test {
 protected:
  // Writing to a connection the other end has closed raises SIGPIPE, which by default kills the
  // whole test process. Ignored, the write fails with EPIPE instead. The setting is process-wide
  // and is not restored.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // Returns null after recording a failure. ASSERT macros need a function returning void, so
  // EXPECT is used here and each test asserts the pointer itself.
  std::unique_ptr<LoopbackListener> Open(std::string_view redirect) {
    auto address = ParseLoopbackAddress(redirect);
    EXPECT_TRUE(address) << redirect;
    if (!address) return nullptr;
    auto listener = LoopbackListener::Open(*address);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
    return listener ? std::move(*listener) : nullptr;
  }
};

TEST(ParseLoopbackAddressTest, LoopbackAddressesOnly) {
  struct Case {
    std::string redirect;
    std::optional<std::string> host = {};  // nullopt: not a loopback redirect
    int port = 0;
    std::string path = {};
  };
  // The port limits are tested from both sides: 1 and 65535 pass, 0 and 65536 do not. An absent
  // port is fine and reads as 0, while a colon with nothing after it is refused.
  const Case cases[] = {
      {"http://localhost", "localhost"},
      {"http://localhost/", "localhost", 0, "/"},
      {"http://LocalHost:8085/callback", "LocalHost", 8085, "/callback"},
      {"HTTP://127.0.0.1:1", "127.0.0.1", 1},
      {"http://[::1]:65535/x/y", "[::1]", 65535, "/x/y"},
      {"http://[::1]", "[::1]"},
      {"https://localhost", std::nullopt},
      {"urn:ietf:wg:oauth:2.0:oob", std::nullopt},
      {"http://localhost.example.com", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"http://example.com/localhost", std::nullopt},
      {"http://user@localhost", std::nullopt},
      {"http://localhost:0", std::nullopt},
      {"http://localhost:65536", std::nullopt},
      {"http://localhost:", std::nullopt},
      {"http://localhost:80a", std::nullopt},
      {"http://localhost/?x=1", std::nullopt},
      {"http://localhost/#top", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = ParseLoopbackAddress(c.redirect);
    // Stops on a disagreement, so past the next line both optionals are known to hold a value and
    // can be dereferenced.
    ASSERT_EQ(address.has_value(), c.host.has_value()) << c.redirect;
    if (!address) continue;
    EXPECT_EQ(address->host, *c.host) << c.redirect;
    EXPECT_EQ(address->port, c.port) << c.redirect;
    EXPECT_EQ(address->path, c.path) << c.redirect;
  }
}

TEST_F(LoopbackRedirectTest, RedirectAddressCarriesTheChosenPort) {
  auto listener = Open("http://localhost");
  ASSERT_TRUE(listener);
  // MatchesRegex has to match the whole string, so this also shows that no slash is added when the
  // address has no path.
  EXPECT_THAT(listener->redirect_uri(), ::testing::MatchesRegex("http://localhost:[0-9]+"));
  EXPECT_GT(PortOf(*listener), 0);

  auto with_path = Open("http://127.0.0.1/cb");
  ASSERT_TRUE(with_path);
  EXPECT_THAT(with_path->redirect_uri(), ::testing::MatchesRegex("http://127.0.0.1:[0-9]+/cb"));
}

TEST_F(LoopbackRedirectTest, BrowserReturnIsTakenAndAnswered) {
  auto listener = Open("http://localhost");
  ASSERT_TRUE(listener);
  int port = PortOf(*listener);
  // The %2F is there to show that the query comes back as sent: the expected text below still has
  // it encoded.
  std::string target = std::string("/?state=") + kState + "&code=4%2F0Ab&scope=x";
  int browser = Send(port, Get(target));
  auto got = listener->Wait(-1, kState, kLong);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, RedirectReturn::Source::kBrowser);
  EXPECT_EQ(got->text, "http://localhost:" + std::to_string(port) + target);
  // The browser's own connection is still open at this point; new ones are refused because the
  // listening sockets are gone.
  EXPECT_EQ(Connect(port), -1) << "the listener is closed once the return is taken";

  listener->AnswerBrowser(200, "Signed <in>");
  std::string answer = Answer(browser);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  // The angle brackets in the message must arrive escaped, or the browser would read them as
  // markup.
  EXPECT_THAT(answer, HasSubstr("<p>Signed &lt;in&gt;</p>"));
}

TEST_F(LoopbackRedirectTest, LocalhostIsServedOnBothLoopbackAddresses) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  auto listener = Open("http://localhost/cb");
  ASSERT_TRUE(listener);
  int port = PortOf(*listener);
  // Carries a wrong state, so the wait has to answer it over IPv4 and still go on to take the IPv6
  // request. Both are served by one listener on the same port number.
  int v4 = Send(port, Get("/cb?state=wrong"));
  int v6 = Send(port, Get(std::string("/cb?state=") + kState + "&code=c"), true);
  auto got = listener->Wait(-1, kState, kLong);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, RedirectReturn::Source::kBrowser);
  EXPECT_THAT(Answer(v4), StartsWith("HTTP/1.1 400 "));
  listener->AnswerBrowser(200, "ok");
  EXPECT_THAT(Answer(v6), StartsWith("HTTP/1.1 200 "));
}

// Requests that are not the run's return are answered and the wait goes on to the right one.
TEST_F(LoopbackRedirectTest, OtherRequestsAreAnsweredAndTheWaitGoesOn) {
  struct Case {
    std::string name, request, status_line;
  };
  // A target the listener would accept. The POST and the oversized request use it, so the method
  // or the size alone explains their refusal.
  const std::string right = std::string("/cb?state=") + kState + "&code=c";
  // The near misses check whole names and values: "xstate" is not "state", "codes" is not "code",
  // and a trailing "&" adds an empty pair that counts for nothing. The 9000 filler bytes push the
  // last request past the limit of 8192.
  const Case cases[] = {
      {"no state", Get("/cb?code=c"), "HTTP/1.1 400 Bad Request\r\n"},
      {"wrong state", Get("/cb?state=0123&code=c"), "HTTP/1.1 400 Bad Request\r\n"},
      {"state as a prefix", Get(std::string("/cb?state=") + kState + "0"),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"state under another key", Get(std::string("/cb?xstate=") + kState),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"another path", Get(std::string("/favicon.ico?state=") + kState),
       "HTTP/1.1 404 Not Found\r\n"},
      {"path prefix", Get(std::string("/cbx?state=") + kState), "HTTP/1.1 404 Not Found\r\n"},
      {"state but neither code nor error", Get(std::string("/cb?state=") + kState),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"state and an empty key only", Get(std::string("/cb?state=") + kState + "&codes=x&"),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"post", "POST " + right + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"no request line target", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"too large", "GET " + right + " HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    // Each case needs its own listener, since a Wait that returns closes the listening sockets
    // even when it timed out.
    auto listener = Open("http://127.0.0.1/cb");
    ASSERT_TRUE(listener);
    int port = PortOf(*listener);
    int wrong = Send(port, c.request);
    // Sent only once the first has been answered, so the order is certain.
    auto first = listener->Wait(-1, kState, kShort);
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->source, RedirectReturn::Source::kNothing) << c.name;
    std::string answer = Answer(wrong);
    EXPECT_THAT(answer, StartsWith(c.status_line)) << c.name;
    EXPECT_THAT(answer, HasSubstr("<html>")) << c.name;
    // The page must not echo the expected state to a client that failed to present a valid
    // request.
    EXPECT_THAT(answer, Not(HasSubstr(kState))) << c.name;
  }
}

TEST_F(LoopbackRedirectTest, WrongStateThenRightState) {
  auto listener = Open("http://127.0.0.1");
  ASSERT_TRUE(listener);
  int port = PortOf(*listener);
  // Accepted in the order they connected, so the wrong one is answered first.
  int wrong = Send(port, Get("/?state=nope&code=c&scope=s"));
  int right = Send(port, Get(std::string("/?state=") + kState + "&code=c&scope=s"));
  auto got = listener->Wait(-1, kState, kLong);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, RedirectReturn::Source::kBrowser);
  std::string answer = Answer(wrong);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 "));
  // The page text tells this refusal apart from the one for a missing code, which is a 400 as
  // well.
  EXPECT_THAT(answer, HasSubstr("state mismatch"));
  listener->AnswerBrowser(200, "ok");
  EXPECT_THAT(Answer(right), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(LoopbackRedirectTest, PastedWordIsReadWithoutWhatFollowsIt) {
  auto listener = Open("http://localhost");
  ASSERT_TRUE(listener);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The leading blanks are skipped and the word ends at the space before "2". What follows has to
  // stay in the pipe for the next reader.
  std::string typed = " \n\thttp://localhost/?state=s&code=c 2\nnext";
  ASSERT_EQ(::write(pipe_fds[1], typed.data(), typed.size()), ssize_t(typed.size()));
  auto got = listener->Wait(pipe_fds[0], kState, kLong);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, RedirectReturn::Source::kPaste);
  EXPECT_EQ(got->text, "http://localhost/?state=s&code=c");
  EXPECT_EQ(Connect(PortOf(*listener)), -1) << "the listener is closed once a word is pasted";
  ::close(pipe_fds[1]);
  // Reads the same descriptor after Wait: getting "2" proves that nothing beyond the separator was
  // consumed. The write end is closed first so that "next", which has no blank after it, ends at
  // the end of input instead of blocking.
  FdWordReader rest(pipe_fds[0]);
  EXPECT_EQ(rest.ReadWord().value_or("?"), "2");
  EXPECT_EQ(rest.ReadWord().value_or("?"), "next");
  ::close(pipe_fds[0]);
}

TEST_F(LoopbackRedirectTest, WordCutShortByTheEndOfInputIsStillAWord) {
  auto listener = Open("http://localhost");
  ASSERT_TRUE(listener);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // No blank follows the word, so closing the write end is what completes it.
  ASSERT_EQ(::write(pipe_fds[1], "\nword", 5), 5);
  ::close(pipe_fds[1]);
  auto got = listener->Wait(pipe_fds[0], kState, kLong);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, RedirectReturn::Source::kPaste);
  EXPECT_EQ(got->text, "word");
}

TEST_F(LoopbackRedirectTest, EndOfInputDoesNotEndTheWait) {
  auto listener = Open("http://localhost");
  ASSERT_TRUE(listener);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Blanks alone make no word, so the end of input leaves nothing to return and the wait runs to
  // its time limit.
  ASSERT_EQ(::write(pipe_fds[1], " \n", 2), 2);
  ::close(pipe_fds[1]);
  auto nothing = listener->Wait(pipe_fds[0], kState, kShort);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->source, RedirectReturn::Source::kNothing) << "only the time limit ends it";
  ::close(pipe_fds[0]);

  // The second half uses an input that is at its end from the start, and a browser request must
  // still get through. It carries an error in place of a code, which also counts as a return.
  auto again = Open("http://localhost");
  ASSERT_TRUE(again);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[1]);
  int browser = Send(PortOf(*again), Get(std::string("/?state=") + kState + "&error=e"));
  auto got = again->Wait(pipe_fds[0], kState, kLong);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, RedirectReturn::Source::kBrowser);
  again->AnswerBrowser(200, "ok");
  Answer(browser);
}

TEST_F(LoopbackRedirectTest, TakenPortFails) {
  auto first = Open("http://127.0.0.1");
  ASSERT_TRUE(first);
  std::string port = std::to_string(PortOf(*first));
  for (std::string redirect : {"http://127.0.0.1:" + port, "http://localhost:" + port + "/"}) {
    auto address = ParseLoopbackAddress(redirect);
    ASSERT_TRUE(address);
    auto second = LoopbackListener::Open(*address);
    ASSERT_FALSE(second) << redirect;
    EXPECT_THAT(second.error().message, HasSubstr(port)) << redirect;
  }
}

// The return without a code or an error is answered 400 and the real one is still taken.
TEST_F(LoopbackRedirectTest, ReturnWithoutCodeOrErrorIsRefusedAndTheWaitGoesOn) {
  auto listener = Open("http://127.0.0.1");
  ASSERT_TRUE(listener);
  int port = PortOf(*listener);
  int empty = Send(port, Get(std::string("/?state=") + kState + "&scope=s"));
  // Differs from the refused request just by "code=" with no value: the key's presence decides,
  // not its content.
  int right = Send(port, Get(std::string("/?state=") + kState + "&code=&scope=s"));
  auto got = listener->Wait(-1, kState, kLong);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, RedirectReturn::Source::kBrowser);
  EXPECT_THAT(got->text, HasSubstr("&code=&scope=s")) << "an empty code is still a code";
  std::string answer = Answer(empty);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(answer, HasSubstr("neither an authorization code nor an error"));
  listener->AnswerBrowser(200, "ok");
  EXPECT_THAT(Answer(right), StartsWith("HTTP/1.1 200 OK"));
}

// A task of the caller's that takes its time does not hold up the wait, and is looked after
// until it is done.
TEST_F(LoopbackRedirectTest, TheCallersTaskIsTendedWhileWaiting) {
  auto listener = Open("http://127.0.0.1");
  ASSERT_TRUE(listener);
  int calls = 0;
  // 450 ms leaves room for about four rounds of 100 ms, one more than the three needed. A further
  // call after the true result would raise the count to 4 and fail the check below.
  auto nothing = listener->Wait(-1, kState, std::chrono::milliseconds(450), [&calls] {
    ++calls;
    return calls == 3;
  });
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->source, RedirectReturn::Source::kNothing);
  EXPECT_EQ(calls, 3) << "asked about every 100 ms until done, then no more";

  auto again = Open("http://127.0.0.1");
  ASSERT_TRUE(again);
  // Already queued when Wait starts, so a count of at least 1 shows that the task was called
  // before the request was taken.
  int browser = Send(PortOf(*again), Get(std::string("/?state=") + kState + "&code=c"));
  int tended = 0;
  auto got = again->Wait(-1, kState, kLong, [&tended] {
    ++tended;
    return false;  // an opener that never ends
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, RedirectReturn::Source::kBrowser);
  EXPECT_GE(tended, 1) << "looked at before the return was taken";
  again->AnswerBrowser(200, "ok");
  Answer(browser);
}

TEST(BrowserPageTest, ShortHtmlWithItsLength) {
  std::string page = BrowserPage(400, "a & b");
  size_t head_end = page.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Skips the four bytes of the empty line that ends the head. Content-Length has to count the
  // body after escaping, where "&" has grown to the five bytes of "&amp;".
  std::string body = page.substr(head_end + 4);
  EXPECT_THAT(page, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(page, HasSubstr("Content-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_THAT(page, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(body, HasSubstr("<p>a &amp; b</p>"));
}

}  // namespace
}  // namespace quillmark::google
