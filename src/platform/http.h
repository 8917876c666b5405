// HTTP requests, behind an interface so tests can stand in for the network.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace quillmark {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Produces the request body piece by piece: fills up to `capacity` bytes of `buffer` and
// returns how many it wrote; 0 ends the body. A copy of a request not yet sent must carry the
// whole body again (it may be sent a second time), so a source keeps its place in itself, not in
// state it shares with its copies.
using BodySource = std::function<size_t(char* buffer, size_t capacity)>;

// Told, while a request is under way, how many bytes of its body went out and how many of the
// answer's came in so far.
using HttpProgress = std::function<void(uint64_t sent, uint64_t received)>;

// Takes the body of a 2xx answer piece by piece as it arrives, so that a large answer never sits
// in memory whole. Error answers are kept in the response as always.
class AnswerConsumer {
 public:
  virtual ~AnswerConsumer() = default;
  // A 2xx answer begins. Called again when the request is sent once more after part of an
  // earlier answer came in: what that one delivered is to be forgotten.
  virtual Status Begin() = 0;
  // The next bytes of the body. An error stops the transfer and becomes the request's error,
  // as it is; such a request is not sent again.
  virtual Status Take(std::string_view bytes) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // When set, the body is streamed from here instead of `body`; `streamed_body_size` bytes.
  BodySource streamed_body;
  size_t streamed_body_size = 0;
  // Most bytes of the answer body read; 0 reads all. Reading stops at the cap: the answer is
  // the part kept, and no further byte is taken from the peer.
  size_t max_body_bytes = 0;
  // Sends the request on a new connection, never on one kept from an earlier request. Used for
  // requests that must not be resent when a kept connection turns out to be dead.
  bool fresh_connection = false;
  // When set, called now and then while the request is under way.
  HttpProgress progress;
  // Abandons the request, failing it with kInterrupted, once InterruptRequested() is true.
  bool abandon_on_interrupt = false;
  // When set, the body of a 2xx answer goes here instead of into the response (not owned; it
  // outlives the request and its copies). A client may still leave the body in the response, as
  // clients that stand in for the network in tests do; the caller then hands it over itself.
  AnswerConsumer* consumer = nullptr;
};

struct HttpResponse {
  int status = 0;
  // Code and reason, as "400 Bad Request".
  std::string status_line;
  // Value of the Content-Type header, empty when missing.
  std::string content_type;
  std::string body;
  // Value of the Retry-After header, empty when missing.
  std::string retry_after = {};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and waits for the whole answer. Fails only when no answer arrived
  // (connection, TLS, reading); any HTTP status is a response. The error's kind tells why:
  // kNotSent when no connection was made (the request surely never arrived), kUntrusted when
  // the certificate did not verify, kInterrupted when abandoned on an interrupt, kTransport when
  // the request may have arrived. The request is taken whole, so a
  // client that wraps another changes what it needs and passes the rest on as it came; callers
  // move large bodies in.
  virtual Result<HttpResponse> Do(HttpRequest request) = 0;
};

// How a failed request's error begins: the method with only its first letter in capitals, and
// the address in quotes, as in `Post "https://host/path": `.
inline std::string RequestFailurePrefix(const HttpRequest& request) {
  std::string prefix;
  for (size_t i = 0; i < request.method.size(); ++i) {
    char c = request.method[i];
    prefix.push_back(i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return prefix + " \"" + request.url + "\": ";
}

// Bytes of room kept past the end of a large answer body, so that a reader that pads the body
// (the JSON decoder) finds the room already there.
inline constexpr size_t kAnswerSpareBytes = 64;

// The room set aside for an answer body before it arrives, from the value of its Content-Length
// header: the announced size and kAnswerSpareBytes, but never more than `max_bytes`, the most
// the body may grow to, whatever the header claims. 0 when the value is not a decimal number.
size_t AnswerBodyReservation(std::string_view content_length, size_t max_bytes);

// Limits only tests change, so that they need neither minutes nor gigabytes, and an authority
// of theirs to trust. 0 or empty keeps the client's own.
struct HttpTestSettings {
  // Seconds without a byte moved after which a transfer is taken as dead (lower only).
  int64_t stall_seconds = 0;
  // Most bytes of one answer body (lower only).
  int64_t max_answer_bytes = 0;
  // A PEM file of authorities trusted besides the system's.
  std::string extra_ca;
  // Every bound of a request (stall, processing time, slowest rate) shortened by this factor.
  int64_t time_scale = 0;
};

// The HTTPS client of the process, on libcurl: one handle for the run, so connections are
// reused between requests. Sets no time-out.
std::unique_ptr<HttpClient> NewCurlHttpClient(HttpTestSettings test = {});

}  // namespace quillmark
