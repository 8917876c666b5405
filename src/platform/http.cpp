#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "platform/big_buffer.h"
#include "platform/ca_bundle.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/text.h"

namespace quillmark {
namespace {

constexpr std::string_view kExtraCaWarning =
    " is set: this run also trusts the certificate authorities in ";
constexpr std::string_view kExtraCaWarningEnd = " (a setting for tests; unset it otherwise)";

// Reason phrases for answers that carry none (HTTP/2 has no reason phrase).
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The most an answer body may grow to once decoded. A values answer of a full spreadsheet (10
// million cells) is a few hundred megabytes; a body past this is a fault of the answer, such as
// a compressed body that expands without end, and is never held whole.
constexpr size_t kMaxAnswerBytes = size_t{1} << 30;

// The bounds of one request. No byte moved either way for kStallLimit ends it: the peer is taken
// as gone. So does a trickle, fewer than kTrickleBytes in any kStallLimit, which would otherwise
// keep a request alive for hours. And no request lasts longer than the service's own processing
// time plus the time its bodies (sent, and received as far as announced or seen) take at
// kFloorBytesPerSecond.
constexpr std::chrono::milliseconds kStallLimit{60'000};
constexpr curl_off_t kTrickleBytes = 1024;
constexpr std::chrono::milliseconds kProcessingTime{180'000};
constexpr double kFloorBytesPerSecond = 8 * 1024;

// Keep-alive probes on an idle connection, so a peer that vanished is noticed.
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 20;
constexpr long kConnectTimeoutSeconds = 60;

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  size_t body_offset = 0;
  // Why a callback stopped the transfer; the request's error then.
  std::string stopped_because;
  // The stall watch: bytes moved so far and when the count last changed; the bytes moved at the
  // start of the current window of stall_limit; the request's start.
  std::chrono::milliseconds stall_limit = kStallLimit;
  std::chrono::milliseconds processing_time = kProcessingTime;
  double floor_bytes_per_second = kFloorBytesPerSecond;
  size_t max_answer_bytes = kMaxAnswerBytes;
  // The body passed the request's max_body_bytes and the transfer was stopped there.
  bool capped = false;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_moved;
  curl_off_t window_moved = 0;
  std::chrono::steady_clock::time_point window_start;
  std::chrono::steady_clock::time_point started;
  bool interrupted = false;
  // Room to set aside for the body before its first byte is kept, from Content-Length.
  size_t body_reservation = 0;
  // The status of the answer whose headers came last, from its status line.
  int status = 0;
  // The request's consumer was told that this answer begins; bytes it took so far.
  bool consumer_began = false;
  size_t consumed = 0;
  // The consumer's error, which stopped the transfer.
  std::optional<Error> consumer_error;
};

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// Hands a piece of a 2xx answer to the request's consumer; false stops the transfer.
bool Consume(Transfer& transfer, std::string_view piece) {
  AnswerConsumer& consumer = *transfer.request->consumer;
  if (!transfer.consumer_began) {
    transfer.consumer_began = true;
    if (auto began = consumer.Begin(); !began) {
      transfer.consumer_error = began.error();
      return false;
    }
  }
  if (piece.size() > transfer.max_answer_bytes - transfer.consumed) {
    transfer.stopped_because =
        StrCat("the answer is larger than ", transfer.max_answer_bytes, " bytes");
    return false;
  }
  transfer.consumed += piece.size();
  if (auto taken = consumer.Take(piece); !taken) {
    transfer.consumer_error = taken.error();
    return false;
  }
  return true;
}

// Why a transfer that got no answer failed, for callers that decide whether to send again.
ErrorKind FailureKind(CURL* curl, CURLcode code, const Transfer& transfer) {
  if (transfer.interrupted) return ErrorKind::kInterrupted;
  switch (code) {
    // An address the client cannot use fails the same way however often it is tried.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::kInvalidArgument;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ErrorKind::kUntrusted;
    default:
      break;
  }
  // A transfer that never reached the point of sending (no connection, no handshake) has no
  // pre-transfer time.
  curl_off_t pretransfer = 0;
  if (curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
      pretransfer == 0) {
    return ErrorKind::kNotSent;
  }
  return ErrorKind::kTransport;
}

// Sets aside room for the whole answer at its first byte, so a large body is not copied over and
// over as it grows.
void ReserveForBody(Transfer& transfer) {
  std::string& body = transfer.response->body;
  if (transfer.body_reservation > body.capacity()) ReserveLarge(body, transfer.body_reservation);
  transfer.body_reservation = 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t limit = transfer->request->max_body_bytes;
  std::string& body = transfer->response->body;
  if (limit == 0 && transfer->request->consumer != nullptr && IsSuccess(transfer->status)) {
    return Consume(*transfer, std::string_view(data, n)) ? n : 0;
  }
  try {
    if (limit == 0) {
      if (body.empty()) ReserveForBody(*transfer);
      if (n > transfer->max_answer_bytes - body.size()) {
        transfer->stopped_because =
            StrCat("the answer is larger than ", transfer->max_answer_bytes, " bytes");
        return 0;
      }
      body.append(data, n);
    } else {
      size_t kept = std::min(n, limit - body.size());
      body.append(data, kept);
      // Nothing past the cap is read: the transfer stops, and the answer is what was kept.
      if (kept < n) {
        transfer->capped = true;
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    transfer->stopped_because = "not enough memory for the answer";
    return 0;
  }
  return n;
}

// "60 seconds", "1.5 seconds".
std::string SecondsText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return StrCat(span.count() / 1000, " seconds");
  char text[32];
  std::snprintf(text, sizeof text, "%.1f seconds", static_cast<double>(span.count()) / 1000.0);
  return text;
}

// Why the request has run past its bounds, or "" while it keeps within them.
std::string PastBounds(Transfer& transfer, curl_off_t download_total, curl_off_t downloaded,
                       curl_off_t upload_total, curl_off_t uploaded) {
  auto now = std::chrono::steady_clock::now();
  curl_off_t moved = downloaded + uploaded;
  if (moved != transfer.moved) {
    transfer.moved = moved;
    transfer.last_moved = now;
  }
  if (now - transfer.last_moved >= transfer.stall_limit) {
    return StrCat("no data moved for ", SecondsText(transfer.stall_limit),
                  "; the connection is taken as dead");
  }
  if (now - transfer.window_start >= transfer.stall_limit) {
    if (moved - transfer.window_moved < kTrickleBytes) {
      return StrCat("fewer than ", kTrickleBytes, " bytes moved in ",
                    SecondsText(transfer.stall_limit), "; the connection is taken as dead");
    }
    transfer.window_start = now;
    transfer.window_moved = moved;
  }
  double body_bytes = static_cast<double>(std::max(upload_total, uploaded)) +
                      static_cast<double>(std::max(download_total, downloaded));
  auto ceiling = transfer.processing_time +
                 std::chrono::milliseconds(static_cast<int64_t>(
                     body_bytes * 1000.0 / transfer.floor_bytes_per_second));
  if (now - transfer.started >= ceiling) {
    return StrCat("no answer within ",
                  SecondsText(std::chrono::duration_cast<std::chrono::milliseconds>(ceiling)),
                  ", the most this request may take; the service is taken as stuck");
  }
  return {};
}

// Called by libcurl about once a second and whenever data moves: tells the request's progress
// function how far the transfer has come, and fails the transfer once it runs past its bounds.
int OnProgress(void* user, curl_off_t download_total, curl_off_t downloaded,
               curl_off_t upload_total, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->request->abandon_on_interrupt && InterruptRequested()) {
    transfer->interrupted = true;
    transfer->stopped_because = "interrupted";
    return 1;
  }
  if (transfer->request->progress) {
    transfer->request->progress(static_cast<uint64_t>(uploaded),
                                static_cast<uint64_t>(downloaded));
  }
  std::string past = PastBounds(*transfer, download_total, downloaded, upload_total, uploaded);
  if (past.empty()) return 0;
  transfer->stopped_because = std::move(past);
  return 1;
}

// A limit that a test setting may lower, so that tests need neither ten minutes nor a gigabyte.
long long TestLimit(int64_t setting, long long limit) {
  return setting > 0 && setting < limit ? setting : limit;
}

// A header line break would let a value add headers of its own.
bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer) starts the headers afresh.
    size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    transfer->response->status_line = std::string(rest);
    transfer->status = 0;
    for (char c : rest.substr(0, 3)) {
      transfer->status = c >= '0' && c <= '9' ? transfer->status * 10 + (c - '0') : -1000;
    }
    transfer->response->content_type.clear();
    transfer->response->retry_after.clear();
    transfer->body_reservation = 0;
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    if (name.size() == 11 && strncasecmp(name.data(), "retry-after", 11) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      transfer->response->retry_after = std::string(value.substr(0, 64));
      return n;
    }
    if (name.size() == 12 && strncasecmp(name.data(), "content-type", 12) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      try {
        transfer->response->content_type = std::string(value);
      } catch (const std::bad_alloc&) {
        transfer->stopped_because = "not enough memory for the answer";
        return 0;
      }
    } else if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0) {
      transfer->body_reservation =
          AnswerBodyReservation(line.substr(colon + 1), transfer->max_answer_bytes);
    }
  }
  return n;
}

size_t OnReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->request->streamed_body(buffer, size * count);
}

// Sets up the watch over the bounds of one transfer. A test's time scale shortens every bound
// by that factor (a whole number), so that a minute passes in a second.
void WatchForStalls(CURL* curl, Transfer& transfer, const HttpTestSettings& test) {
  long long scale = test.time_scale > 1 ? test.time_scale : 1;
  transfer.stall_limit = kStallLimit / scale;
  // The older test setting gives the stall limit in seconds.
  if (test.stall_seconds > 0) transfer.stall_limit = std::chrono::seconds(test.stall_seconds);
  transfer.processing_time = kProcessingTime / scale;
  transfer.floor_bytes_per_second = kFloorBytesPerSecond * static_cast<double>(scale);
  transfer.moved = -1;
  transfer.last_moved = std::chrono::steady_clock::now();
  transfer.window_start = transfer.last_moved;
  transfer.window_moved = 0;
  transfer.started = transfer.last_moved;
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(HttpTestSettings test) : test_(std::move(test)) {}
  ~CurlHttpClient() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }

  Result<HttpResponse> Do(HttpRequest request) override {
    std::string failure_prefix = RequestFailurePrefix(request);
    // The library starts with the first request, so a run that sends none starts at once.
    if (handle_ == nullptr) {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      handle_ = curl_easy_init();
    }
    if (handle_ == nullptr) {
      return Fail(ErrorKind::kTransport, failure_prefix + "cannot start the HTTP client");
    }
    CURL* curl = handle_;
    // Reset keeps the connection cache, so connections are reused across requests.
    curl_easy_reset(curl);

    for (const HttpHeader& h : request.headers) {
      if (HasLineBreak(h.name) || HasLineBreak(h.value)) {
        return Fail(ErrorKind::kInvalidArgument,
                    failure_prefix + "a request header holds a line break");
      }
    }

    HttpResponse response;
    Transfer transfer;
    transfer.request = &request;
    transfer.response = &response;
    transfer.max_answer_bytes = static_cast<size_t>(
        TestLimit(test_.max_answer_bytes, static_cast<long long>(kMaxAnswerBytes)));
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Values answers and append bodies run to hundreds of megabytes: larger pieces mean fewer
    // system calls and callbacks.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // The service compresses an answer only for a client whose name says it takes gzip.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillmark/" QUILLMARK_VERSION " (gzip)");
    // Only HTTP and HTTPS are spoken, also after a redirect: an address from a settings file
    // never reads a local file or reaches another kind of server.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The path goes out as written: "/../" in a range or ID is data, not a step up.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    WatchForStalls(curl, transfer, test_);
    if (auto trusted = TrustTestAuthority(curl); !trusted) {
      return Fail(trusted.error().kind, failure_prefix + trusted.error().message);
    }
    if (request.fresh_connection) {
      // A request on a new connection is never silently resent on another one.
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
      // Nor is its connection kept afterwards: the next such request opens its own anyway.
      curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }

    curl_slist* headers = nullptr;
    for (const HttpHeader& h : request.headers) {
      headers = curl_slist_append(headers, StrCat(h.name, ": ", h.value).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    if (request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // A body sent as a POST's, under the method asked for.
      if (request.method == "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
      if (request.streamed_body) {
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnReadBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.streamed_body_size));
      } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
      }
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // The consumer's own error is the request's, whatever the transfer made of the stop.
    if (transfer.consumer_error) return std::unexpected(*transfer.consumer_error);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.capped)) {
      std::string detail = !transfer.stopped_because.empty() ? transfer.stopped_because
                           : error_text[0] != '\0'           ? error_text
                                                             : curl_easy_strerror(code);
      return Fail(FailureKind(curl, code, transfer), failure_prefix + detail);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    // An empty 2xx answer begins and ends at once: a consumer forgets an earlier try all the same.
    if (request.consumer != nullptr && request.max_body_bytes == 0 &&
        IsSuccess(response.status) && !transfer.consumer_began) {
      if (auto began = request.consumer->Begin(); !began) return std::unexpected(began.error());
    }
    // "400 Bad Request"; HTTP/2 gives "400 " or "400", and so may an HTTP/1.1 server.
    std::string_view line = response.status_line;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() <= 3 || line.find(' ') == std::string_view::npos) {
      // No reason phrase on the wire: supply the usual one.
      std::string_view reason = ReasonPhrase(response.status);
      response.status_line = StrCat(response.status, reason.empty() ? "" : " ", reason);
    }
    return response;
  }

 private:
  // With the test-only setting, the run also trusts the authorities of that file; the
  // library's default bundle stays trusted and every certificate is still verified.
  Status TrustTestAuthority(CURL* curl) {
    if (!ca_bundle_loaded_) {
      // A trust anchor added without a word could let another party read the run's traffic.
      if (!test_.extra_ca.empty()) {
        log::Warn(StrCat(kTestExtraCaSetting, kExtraCaWarning, test_.extra_ca, kExtraCaWarningEnd));
      }
      const char* default_bundle = nullptr;
      curl_easy_getinfo(curl, CURLINFO_CAINFO, &default_bundle);
      auto bundle =
          CaBundleWithExtra(default_bundle == nullptr ? "" : default_bundle, test_.extra_ca);
      if (!bundle) return std::unexpected(bundle.error());
      ca_bundle_ = std::move(*bundle);
      ca_bundle_loaded_ = true;
    }
    if (!ca_bundle_) return {};
    curl_blob blob{ca_bundle_->data(), ca_bundle_->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    return {};
  }

  HttpTestSettings test_;
  CURL* handle_ = nullptr;
  bool ca_bundle_loaded_ = false;
  std::optional<std::string> ca_bundle_;
};

}  // namespace

size_t AnswerBodyReservation(std::string_view content_length, size_t max_bytes) {
  std::string_view digits = content_length;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
    digits.remove_prefix(1);
  }
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (digits.empty()) return 0;
  size_t size = 0;
  bool past_cap = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    // Past the cap the exact figure no longer matters.
    past_cap = past_cap || __builtin_mul_overflow(size, size_t{10}, &size) ||
               __builtin_add_overflow(size, static_cast<size_t>(c - '0'), &size) ||
               size > max_bytes;
  }
  if (past_cap || max_bytes - size < kAnswerSpareBytes) return max_bytes;
  return size + kAnswerSpareBytes;
}

std::unique_ptr<HttpClient> NewCurlHttpClient(HttpTestSettings test) {
  return std::make_unique<CurlHttpClient>(std::move(test));
}

}  // namespace quillmark
