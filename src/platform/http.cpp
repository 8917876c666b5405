#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace quillmark {
namespace {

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

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  size_t body_offset = 0;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t limit = transfer->request->max_body_bytes;
  std::string& body = transfer->response->body;
  if (limit == 0) {
    body.append(data, n);
  } else if (body.size() < limit) {
    body.append(data, std::min(n, limit - body.size()));
  }
  return n;
}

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
    transfer->response->content_type.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    if (name.size() == 12 && strncasecmp(name.data(), "content-type", 12) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      transfer->response->content_type = std::string(value);
    }
    if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0 &&
        transfer->request->max_body_bytes == 0) {
      // Room for the whole body and the padding its JSON decoder wants, in one allocation.
      size_t length = std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
      if (length > 0 && length < (size_t{1} << 40)) transfer->response->body.reserve(length + 64);
    }
  }
  return n;
}

size_t OnReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->request->streamed_body(buffer, size * count);
}

// Tells the request's progress function how far the transfer has come.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->request->progress(static_cast<uint64_t>(sent), static_cast<uint64_t>(received));
  return 0;
}

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient() = default;
  ~CurlHttpClient() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }

  Result<HttpResponse> Do(const HttpRequest& request) override {
    std::string failure_prefix = RequestFailurePrefix(request);
    // The library starts with the first request, so a run that sends none starts at once.
    if (handle_ == nullptr) {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      handle_ = curl_easy_init();
    }
    if (handle_ == nullptr) return Fail(failure_prefix + "cannot start the HTTP client");
    CURL* curl = handle_;
    // Reset keeps the connection cache, so connections are reused across requests.
    curl_easy_reset(curl);

    HttpResponse response;
    Transfer transfer{&request, &response, 0};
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
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillmark/0.1");
    if (request.progress) {
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.fresh_connection) {
      // A request on a new connection is never silently resent on another one.
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    }

    curl_slist* headers = nullptr;
    for (const HttpHeader& h : request.headers) {
      headers = curl_slist_append(headers, StrCat(h.name, ": ", h.value).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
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
    if (code != CURLE_OK) {
      std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      return Fail(failure_prefix + detail);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    std::string_view line = response.status_line;
    if (line.size() <= 3 || line.find(' ') == std::string_view::npos) {
      // No reason phrase on the wire: supply the usual one.
      std::string_view reason = ReasonPhrase(response.status);
      response.status_line = StrCat(response.status, reason.empty() ? "" : " ", reason);
    }
    return response;
  }

 private:
  CURL* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpClient> NewCurlHttpClient() { return std::make_unique<CurlHttpClient>(); }

}  // namespace quillmark
