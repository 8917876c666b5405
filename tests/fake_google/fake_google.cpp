/*
 * Runs an HTTP server on the loopback interface that answers OAuth and spreadsheet requests from
 * state held in memory. Handle receives each request, has Classify name its endpoint, and then
 * picks one answer while holding `mutex_`: an override, a size refusal, a fault, or the result of
 * the matching handler. The answer is sent after the lock is released, possibly cut short, stalled
 * or dropped. Methods that tests use to set up or inspect this state take the same lock, so the
 * Handle... helpers and those ending in Locked must be called with it held and must not take it
 * again.
 */
#include "fake_google/fake_google.h"

#include <httplib.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <initializer_list>
#include <random>
#include <regex>

#include "fake_google/batch_update.h"
#include "fake_google/json_text.h"
#include "fake_google/jwt_grant.h"
#include "fake_google/spreadsheet_get.h"
#include "google/pkce.h"

namespace fake_google {
namespace {

constexpr char kJsonType[] = "application/json; charset=UTF-8";
constexpr char kUnauthenticated[] =
    "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
    "cookie or other valid authentication credential. See "
    "https://developers.google.com/identity/sign-in/web/devconsole-project.";
constexpr char kScope[] = "https://www.googleapis.com/auth/spreadsheets";
constexpr char kJwtBearer[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  // The casts matter too, since std::tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

RawAnswer Json(int status, std::string body) {
  return RawAnswer{status, kJsonType, std::move(body)};
}

// The token endpoint's errors: {"error":"invalid_grant","error_description":"..."}.
RawAnswer OAuthError(int status, std::string_view error, std::string_view description) {
  return Json(status, "{\"error\":" + JsonQuote(error) +
                          ",\"error_description\":" + JsonQuote(description) + "}");
}

RawAnswer GoogleError(int code, std::string_view message, std::string_view status) {
  return Json(code, GoogleErrorJson(code, message, status));
}

RawAnswer InvalidArgument(std::string_view message) {
  return GoogleError(400, message, "INVALID_ARGUMENT");
}

// Characters of valid UTF-8 text: the bytes that start one.
size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx and is not counted, so a two-byte letter such
  // as "é" counts once.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Makes 16 characters by taking base-62 digits off a random number. The process-wide counter is
// mixed into the first draw, so that the suffixes do not rest on the random device alone.
std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  std::random_device device;
  uint64_t value = (static_cast<uint64_t>(device()) << 32) ^ device() ^ ++counter;
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out.push_back(kChars[value % 62]);
    value /= 62;
    // A 64-bit value has at most 11 base-62 digits, fewer than the 16 needed, so a new one is
    // drawn when it runs out.
    if (value == 0) value = (static_cast<uint64_t>(device()) << 32) ^ device();
  }
  return out;
}

// These endpoints count against the write quota and can land late. A new endpoint that changes a
// spreadsheet has to be added here to be treated alike.
bool IsWrite(const RecordedRequest& request) {
  return request.endpoint == Endpoint::kValuesAppend ||
         request.endpoint == Endpoint::kValuesClear ||
         request.endpoint == Endpoint::kValuesUpdate || request.endpoint == Endpoint::kBatchUpdate;
}

// The answer a fault puts in place of the service's: its JSON error, or the front end's page.
RawAnswer FaultAnswer(const Fault& fault, const RecordedRequest& request) {
  if (fault.html_page) {
    return RawAnswer{fault.status, "text/html; charset=UTF-8", FrontEndErrorPage(fault.status)};
  }
  return Json(fault.status, TransientErrorJson(fault.status, IsWrite(request)));
}

// The service compresses only for a client that lists gzip in Accept-Encoding and also names
// gzip in its User-Agent.
bool AcceptsGzip(const RecordedRequest& request) {
  std::string agent = request.Header("User-Agent").value_or("");
  if (agent.find("gzip") == std::string::npos) return false;
  std::string accepted = request.Header("Accept-Encoding").value_or("");
  for (char& c : accepted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = accepted.find("gzip");
  if (at == std::string::npos) return false;
  size_t end = accepted.find(',', at);
  // Cuts out the gzip entry with its parameters: "deflate, gzip;q=0.5, br" leaves "gzip;q=0.5".
  // Spaces are removed next, so "gzip; q=0" is recognised as well.
  std::string item = accepted.substr(at, end == std::string::npos ? end : end - at);
  item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
  // A weight of zero means the client does not want gzip. As "gzip;q=0.5" also contains ";q=0",
  // the second search lets fractions through.
  return item.find(";q=0") == std::string::npos || item.find(";q=0.") != std::string::npos;
}

#ifdef CPPHTTPLIB_ZLIB_SUPPORT
bool CanGzip() { return true; }

std::string Gzip(const std::string& text) {
  httplib::detail::gzip_compressor compressor;
  std::string out;
  // `true` marks this as the last piece of input, so the stream is finished in one call. The
  // callback may run several times, hence the append.
  compressor.compress(text.data(), text.size(), true, [&out](const char* data, size_t size) {
    out.append(data, size);
    return true;
  });
  return out;
}
#else
// An httplib built without zlib: answers stay uncompressed.
bool CanGzip() { return false; }
// Only here so that Handle compiles: with CanGzip() false, no answer is marked as compressed and
// this is not called.
std::string Gzip(const std::string& text) { return text; }
#endif

// Ends the connection between our `local_port` and the peer's `remote_port` without a byte
// more: the descriptor is found among the open ones and shut down (httplib closes it later).
void CloseConnection(int local_port, int remote_port) {
  // Starts after the three standard streams. Numbers that are not open, or are not sockets, fail
  // getsockname and are passed over.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) {
      continue;
    }
    // Connections accepted by the server share its local port, so the peer's port is needed to
    // tell this one from the others.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        ntohs(peer.sin_port) != remote_port) {
      continue;
    }
    // shutdown ends the traffic but leaves the descriptor open. Closing it here would free its
    // number for reuse while httplib still means to close it.
    shutdown(fd, SHUT_RDWR);
    return;
  }
}

// A query parameter that names one of `names`: nullopt when it is absent, the index of the one
// it names, or an error answer as the service gives for an unknown name.
std::optional<RawAnswer> EnumQuery(const RecordedRequest& request, std::string_view parameter,
                                   std::string_view field, std::string_view type,
                                   std::initializer_list<std::string_view> names, size_t& index) {
  std::optional<std::string> value = request.Query(parameter);
  // `index` keeps what the caller put there, so the caller's starting value is the default for an
  // absent parameter.
  if (!value) return std::nullopt;
  index = 0;
  for (std::string_view name : names) {
    if (*value == name) return std::nullopt;
    // The order of `names` carries meaning: with FORMATTED_VALUE, UNFORMATTED_VALUE and FORMULA,
    // "FORMULA" gives 2, which ServeSheets casts to an enum.
    ++index;
  }
  return InvalidArgument("Invalid value at '" + std::string(field) +
                         "' (type.googleapis.com/google.apps.sheets.v4." + std::string(type) +
                         "), \"" + *value + "\"");
}

// Rows of cells already written as JSON values.
std::string RenderedJson(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j > 0) out.push_back(',');
      out += rows[i][j];
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

// Reads the body of an append or update: a ValueRange, whose "range" member goes to `range`
// when given. Fails with the message the service would give.
std::optional<std::string> ParseValueRange(const std::string& body, size_t max_cell_characters,
                                           AppendGrid& rows, std::string* range = nullptr) {
  // An empty body is accepted and means no rows, as do an absent "values" and a null one further
  // down.
  if (body.empty()) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto error = parser.parse(body).get(document)) {
    return std::string("Invalid JSON payload received. ") + simdjson::error_message(error);
  }
  simdjson::dom::object object;
  if (document.get(object)) return "Invalid JSON payload received. Expected an object.";
  bool by_columns = false;
  std::string_view dimension;
  // An absent majorDimension, or one that is not a string, leaves the default of rows.
  if (!object["majorDimension"].get(dimension)) {
    if (dimension == "COLUMNS") {
      by_columns = true;
    } else if (dimension != "ROWS" && dimension != "DIMENSION_UNSPECIFIED") {
      return "Invalid value at 'data.major_dimension' (type.googleapis.com/"
             "google.apps.sheets.v4.Dimension), \"" +
             std::string(dimension) + "\"";
    }
  }
  std::string_view range_text;
  // The assignment copies the text, which is needed because `range_text` points into memory of the
  // parser, and that ends with this function.
  if (range != nullptr && !object["range"].get(range_text)) *range = range_text;
  simdjson::dom::element values;
  if (object["values"].get(values)) return std::nullopt;
  if (values.is_null()) return std::nullopt;
  simdjson::dom::array outer;
  if (values.get(outer))
    return "Invalid value at 'data.values' (type.googleapis.com/google.protobuf.ListValue)";
  size_t i = 0;
  for (simdjson::dom::element line : outer) {
    simdjson::dom::array inner;
    if (line.get(inner)) {
      return "Invalid value at 'data.values[" + std::to_string(i) +
             "]' (type.googleapis.com/google.protobuf.ListValue)";
    }
    // An empty optional stands for a JSON null and stays distinct from the empty string "".
    std::vector<std::optional<std::string>> cells;
    for (simdjson::dom::element cell : inner) {
      switch (cell.type()) {
        case simdjson::dom::element_type::STRING: {
          std::string_view text = cell.get_string().value();
          // A character takes at least one byte, so text whose byte size is within the limit needs
          // no counting. Only longer text is walked through, and a limit of 0 turns the check off.
          if (max_cell_characters > 0 && text.size() > max_cell_characters &&
              CharacterCount(text) > max_cell_characters) {
            return "Your input contains more than the maximum of " +
                   std::to_string(max_cell_characters) + " characters in a single cell.";
          }
          cells.emplace_back(std::string(text));
          break;
        }
        case simdjson::dom::element_type::BOOL:
          // Cells travel on as text, so a JSON true becomes the word TRUE.
          cells.emplace_back(cell.get_bool().value() ? "TRUE" : "FALSE");
          break;
        case simdjson::dom::element_type::NULL_VALUE:
          cells.emplace_back(std::nullopt);
          break;
        case simdjson::dom::element_type::INT64:
        case simdjson::dom::element_type::UINT64:
        case simdjson::dom::element_type::DOUBLE:
          cells.emplace_back(simdjson::minify(cell));
          break;
        default:
          // Nested arrays and objects end up here. Every earlier cell of the line has added one
          // entry, so cells.size() is the column of the offending one.
          return "Invalid values[" + std::to_string(i) + "][" + std::to_string(cells.size()) +
                 "]: " + simdjson::minify(cell);
      }
    }
    rows.push_back(std::move(cells));
    ++i;
  }
  // The lines read so far are columns and are turned into rows: [["a","b"],["c"]] becomes the rows
  // a, c and b, null. The row count is the length of the longest column.
  if (by_columns) {
    size_t longest = 0;
    for (const auto& column : rows) longest = std::max(longest, column.size());
    AppendGrid transposed(longest);
    for (size_t r = 0; r < longest; ++r) {
      for (const auto& column : rows) {
        // Short columns are padded with empty optionals, so all transposed rows have the same
        // length.
        transposed[r].push_back(r < column.size() ? column[r] : std::nullopt);
      }
    }
    rows = std::move(transposed);
  }
  return std::nullopt;
}

// The valueInputOption of an append or update, or the service's refusal.
std::optional<RawAnswer> InputOptionRefusal(const std::string& option) {
  // Callers pass an empty string for a missing parameter, so a missing option and an empty one get
  // the same refusal.
  if (option.empty()) {
    return InvalidArgument("Invalid valueInputOption: INPUT_VALUE_OPTION_UNSPECIFIED");
  }
  if (option != "RAW" && option != "USER_ENTERED") {
    return InvalidArgument(
        "Invalid value at 'value_input_option' "
        "(type.googleapis.com/google.apps.sheets.v4.ValueInputOption), \"" +
        option + "\"");
  }
  return std::nullopt;
}

// What an append or update reports of its write; like Google's JSON, members with a zero or
// empty value are left out.
std::string UpdatesJson(const std::string& id_json, const AppendOutcome& outcome) {
  std::string updates = "{\"spreadsheetId\":" + id_json;
  if (!outcome.updated_range.empty()) {
    updates += ",\"updatedRange\":" + JsonQuote(outcome.updated_range);
  }
  for (auto [name, count] : {std::pair{"updatedRows", outcome.updated_rows},
                             std::pair{"updatedColumns", outcome.updated_columns},
                             std::pair{"updatedCells", outcome.updated_cells}}) {
    // A write that touched nothing therefore reports only the ids and ranges it has, without any
    // counts.
    if (count != 0) updates += ",\"" + std::string(name) + "\":" + std::to_string(count);
  }
  return updates + "}";
}

// Splits "/v4/spreadsheets/{id}/values/{range}[:append|:clear]", "/v4/spreadsheets/{id}" and
// "/v4/spreadsheets/{id}:batchUpdate" as they arrived.
void Classify(RecordedRequest& request) {
  // Works on the path before percent-decoding, so an encoded slash inside an id or a range does
  // not split it. A path or method that fits nothing leaves the endpoint as kUnknown, and the code
  // below relies on it having started as that.
  if (request.raw_path == "/token") {
    request.endpoint = Endpoint::kToken;
    return;
  }
  if (request.raw_path == "/o/oauth2/auth") {
    request.endpoint = Endpoint::kAuthorize;
    return;
  }
  if (request.raw_path == "/revoke") {
    request.endpoint = Endpoint::kRevoke;
    return;
  }
  static const std::regex kValuesPath("^/v4/spreadsheets/([^/]+)/values/([^/]+)$");
  // The colon is excluded from the id, so "{id}:batchUpdate" cannot pass for a spreadsheet whose
  // id contains the suffix.
  static const std::regex kSpreadsheetPath("^/v4/spreadsheets/([^/:]+)$");
  static const std::regex kBatchUpdatePath("^/v4/spreadsheets/([^/:]+):batchUpdate$");
  std::smatch match;
  if (request.method == "GET" && std::regex_match(request.raw_path, match, kSpreadsheetPath)) {
    request.endpoint = Endpoint::kSpreadsheetGet;
  } else if (request.method == "POST" &&
             std::regex_match(request.raw_path, match, kBatchUpdatePath)) {
    request.endpoint = Endpoint::kBatchUpdate;
  }
  if (request.endpoint != Endpoint::kUnknown) {
    // Both branches above leave the id in the first group of `match`, so it has to be read before
    // the next regex_match overwrites it.
    std::string id = match[1];
    request.spreadsheet_id = PercentDecode(id, false).value_or(id);
    return;
  }
  if (!std::regex_match(request.raw_path, match, kValuesPath)) return;
  std::string id = match[1];
  std::string range = match[2];
  if (request.method == "GET") {
    request.endpoint = Endpoint::kValuesGet;
  } else if (request.method == "PUT") {
    request.endpoint = Endpoint::kValuesUpdate;
  } else if (request.method == "POST") {
    for (auto [suffix, endpoint] : {std::pair{":append", Endpoint::kValuesAppend},
                                    std::pair{":clear", Endpoint::kValuesClear}}) {
      std::string_view tail = suffix;
      // Only the end of the range is examined, so "A1:B2:append" becomes "A1:B2" with its own
      // colon kept. The size test demands at least one character before the suffix, so ":append"
      // alone is not an append.
      if (range.size() > tail.size() && range.ends_with(tail)) {
        range.resize(range.size() - tail.size());
        request.endpoint = endpoint;
      }
    }
    if (request.endpoint == Endpoint::kUnknown) return;
  } else {
    return;
  }
  // Decoding comes last, once the path has been split. Text that does not decode is kept as it
  // arrived.
  request.spreadsheet_id = PercentDecode(id, false).value_or(id);
  request.range = PercentDecode(range, false).value_or(range);
}

}  // namespace

// Returns the first header whose name matches, whatever its case.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::Query(std::string_view name) const {
  return FormValue(query, name);
}

FormFields RecordedRequest::Form() const { return ParseForm(body); }

FakeGoogle::FakeGoogle() : server_(std::make_unique<httplib::Server>()) {
  // The handler captures `this`, so the server must not run longer than the object. The destructor
  // sees to that through Stop().
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  };
  // httplib matches the decoded path; [\s\S] lets decoded line ends through too.
  server_->Get(R"([\s\S]*)", handler);
  server_->Post(R"([\s\S]*)", handler);
  server_->Put(R"([\s\S]*)", handler);
  SetKeepAlive(true);
}

// Joins the serving thread before the members it uses go away. Destroying a std::thread that is
// still joinable would end the process.
FakeGoogle::~FakeGoogle() { Stop(); }

// Binds first, so that the port is known before the thread starts, then waits until the server
// accepts connections. After a failure past the bind, the thread is left for Stop() to join.
bool FakeGoogle::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // Shared with the thread, which sets it when listening ends for whatever reason. Without it, the
  // wait below would spin forever if the accept loop never started.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, finished] {
    server_->listen_after_bind();
    *finished = true;
  });
  // Stop() only takes effect once the accept loop runs.
  while (!server_->is_running() && !*finished) std::this_thread::yield();
  if (*finished) return false;
  // A setup chosen for this object takes precedence over the one shared by all of them.
  std::optional<FrontSetup> setup =
      front_setup_.has_value() ? *front_setup_ : AllThroughFront();
  if (setup) {
    front_ = std::make_unique<TlsFront>();
    // The directory part of the certificate's path is handed to the front, so "/tmp/x/cert.pem"
    // gives "/tmp/x".
    std::string dir = setup->cert_file.substr(0, setup->cert_file.rfind('/'));
    if (!front_->Start(*setup, port_, dir)) {
      std::fprintf(stderr, "fake_google: the HTTP/2 TLS front did not start: %s\n",
                   front_->log().c_str());
      // Dropping the front makes BaseUrl() give the plain server's address again. The server
      // itself keeps running until Stop().
      front_.reset();
      return false;
    }
  }
  return true;
}

// May be called more than once: after the join the thread is no longer joinable, and the method
// returns early. The front is stopped first, while the server it was started on is still up.
void FakeGoogle::Stop() {
  if (front_) front_->Stop();
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

namespace {
// Shared by all FakeGoogle objects in the process, and so guarded by a mutex of its own instead of
// `mutex_`.
std::mutex all_front_mutex;
std::optional<FrontSetup> all_front;
}  // namespace

// Takes effect at the next Start(), which is where the setup is read. A running server is not
// changed.
void FakeGoogle::ServeThroughFront(std::optional<FrontSetup> setup) {
  front_setup_ = std::move(setup);
}

void FakeGoogle::ServeAllThroughFront(std::optional<FrontSetup> setup) {
  std::lock_guard lock(all_front_mutex);
  all_front = std::move(setup);
}

std::optional<FrontSetup> FakeGoogle::AllThroughFront() {
  std::lock_guard lock(all_front_mutex);
  return all_front;
}

std::string FakeGoogle::BaseUrl() const {
  // The result has to end in a slash, as TokenUrl() appends "token" directly.
  if (front_) return front_->BaseUrl();
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string FakeGoogle::TokenUrl() const { return BaseUrl() + "token"; }

// Names the plain server even when a front is running, unlike TokenUrl().
std::string FakeGoogle::AuthUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/o/oauth2/auth";
}

void FakeGoogle::DenyAuthorization(bool deny) {
  std::lock_guard lock(mutex_);
  deny_authorization_ = deny;
}

std::vector<std::string> FakeGoogle::IssuedAuthCodes() const {
  std::lock_guard lock(mutex_);
  return issued_codes_;
}

// A maximum of one request per connection makes the server close it after each answer.
void FakeGoogle::SetKeepAlive(bool on) { server_->set_keep_alive_max_count(on ? 100 : 1); }

// Affects requests recorded from now on. Bodies already kept stay until ClearRequests().
void FakeGoogle::KeepRequestBodies(bool on) {
  std::lock_guard lock(mutex_);
  keep_request_bodies_ = on;
}

void FakeGoogle::SetClient(std::string client_id, std::string client_secret) {
  std::lock_guard lock(mutex_);
  client_id_ = std::move(client_id);
  client_secret_ = std::move(client_secret);
}

// With both off, the grants that need a client are refused as invalid_client. The JWT grant still
// works, since it skips client authentication.
void FakeGoogle::AcceptClientAuth(bool basic_header, bool body_params) {
  std::lock_guard lock(mutex_);
  accept_basic_ = basic_header;
  accept_body_ = body_params;
}

// A code added here has no entry in `grants_`, so HandleToken checks neither a PKCE verifier nor a
// redirect address of its own for it. It is used up by the first successful exchange.
void FakeGoogle::AddAuthCode(std::string code) {
  std::lock_guard lock(mutex_);
  auth_codes_.insert(std::move(code));
}

void FakeGoogle::AcceptAnyAuthCode(bool on) {
  std::lock_guard lock(mutex_);
  accept_any_code_ = on;
}

// Applies to every code that is exchanged, in addition to the address remembered for a code from
// HandleAuthorize. nullopt switches this check off.
void FakeGoogle::ExpectRedirectUri(std::optional<std::string> uri) {
  std::lock_guard lock(mutex_);
  expected_redirect_uri_ = std::move(uri);
}

void FakeGoogle::AddRefreshToken(std::string token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.insert(std::move(token));
}

void FakeGoogle::AddServiceAccount(std::string client_email, std::string public_key_pem) {
  std::lock_guard lock(mutex_);
  service_accounts_[std::move(client_email)] = std::move(public_key_pem);
}

void FakeGoogle::SetTokenAnswer(TokenAnswer answer) {
  std::lock_guard lock(mutex_);
  token_answer_ = std::move(answer);
}

std::vector<std::string> FakeGoogle::IssuedAccessTokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

void FakeGoogle::AddAccessToken(std::string token) {
  std::lock_guard lock(mutex_);
  access_tokens_.insert(std::move(token));
}

void FakeGoogle::RevokeAccessToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  access_tokens_.erase(token);
}

void FakeGoogle::AddSpreadsheet(std::string id, std::vector<std::string> tabs) {
  std::lock_guard lock(mutex_);
  Spreadsheet sheet{id, {}};
  for (auto& name : tabs) sheet.AddTab(std::move(name));
  // Replaces a spreadsheet already stored under this id. The id was copied into `sheet` above, so
  // moving it into the key is harmless.
  spreadsheets_[std::move(id)] = std::move(sheet);
}

void FakeGoogle::AddTab(const std::string& id, std::string tab) {
  std::lock_guard lock(mutex_);
  // operator[] creates the spreadsheet if the id is new, which is why its id is set right after. A
  // tab that already exists keeps its contents.
  auto& sheet = spreadsheets_[id];
  sheet.id = id;
  if (!sheet.FindTab(tab)) sheet.AddTab(std::move(tab));
}

void FakeGoogle::SetGrid(const std::string& id, const std::string& tab, Grid grid) {
  std::lock_guard lock(mutex_);
  auto& sheet = spreadsheets_[id];
  sheet.id = id;
  Tab* target = sheet.FindTab(tab);
  if (!target) target = &sheet.AddTab(tab);
  // The old contents go first, so positions that the new grid does not cover end up empty instead
  // of keeping earlier values.
  target->cells.clear();
  target->typed.clear();
  for (size_t r = 0; r < grid.size(); ++r) {
    for (size_t c = 0; c < grid[r].size(); ++c) {
      target->SetCell(static_cast<int64_t>(r), static_cast<int64_t>(c), std::move(grid[r][c]));
    }
  }
}

std::optional<Grid> FakeGoogle::GetGrid(const std::string& id, const std::string& tab) const {
  std::lock_guard lock(mutex_);
  // Delayed writes that have come due are carried out first, so the caller sees the grid as it
  // stands at this moment of the fake clock.
  LandDueWritesLocked();
  auto sheet = spreadsheets_.find(id);
  if (sheet == spreadsheets_.end()) return std::nullopt;
  auto& tabs = sheet->second.tabs;
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].name == tab) return ReadRange(sheet->second, GridRange{.tab = i});
  }
  return std::nullopt;
}

void FakeGoogle::SetLimits(ServiceLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

ServiceLimits FakeGoogle::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

void FakeGoogle::Override(Endpoint endpoint, RawAnswer answer, int times) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier override of the endpoint. A positive `times` is counted down by Handle, a
  // negative one lasts until it is cleared, and 0 has no effect.
  overrides_[endpoint] = OverrideEntry{std::move(answer), times};
}

void FakeGoogle::ClearOverride(Endpoint endpoint) {
  std::lock_guard lock(mutex_);
  overrides_.erase(endpoint);
}

void FakeGoogle::CutNextAnswers(int count) {
  std::lock_guard lock(mutex_);
  // Sets the counter anew rather than adding to what is left of it.
  answers_to_cut_ = count;
}

void FakeGoogle::CutNextAnswersTo(Endpoint endpoint, int count) {
  std::lock_guard lock(mutex_);
  endpoint_answers_to_cut_[endpoint] = count;
}

void FakeGoogle::ScriptFaults(Endpoint endpoint, std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  auto& queue = scripted_faults_[endpoint];
  // Appends to faults still waiting, so scripts given in several calls run one after the other.
  queue.insert(queue.end(), faults.begin(), faults.end());
}

void FakeGoogle::ScriptFaultsOnAny(std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  scripted_any_.insert(scripted_any_.end(), faults.begin(), faults.end());
}

void FakeGoogle::ClearScriptedFaults() {
  std::lock_guard lock(mutex_);
  scripted_faults_.clear();
  scripted_any_.clear();
}

// `retry_after_percent` is the share of refusals that carry a Retry-After header: 100 or more
// gives it to each one, 0 to none, and a value between leaves it to a draw from `flaky_`.
void FakeGoogle::SetWriteQuota(int per_minute, int retry_after_percent) {
  std::lock_guard lock(mutex_);
  write_quota_.SetLimit(per_minute);
  quota_retry_after_percent_ = retry_after_percent;
}

void FakeGoogle::ForgetWrites() {
  std::lock_guard lock(mutex_);
  write_quota_.Forget();
}

void FakeGoogle::AdvanceClock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  // Lets a test get past a quota window without waiting. The JWT check is not moved along, as
  // HandleToken passes it the real system time.
  clock_offset_ += by;
}

void FakeGoogle::SetFlaky(double rate, uint64_t seed) {
  std::lock_guard lock(mutex_);
  flaky_.Set(rate, seed);
}

void FakeGoogle::SetLateLandings(int percent, int max_seconds) {
  std::lock_guard lock(mutex_);
  flaky_.SetLateLandings(percent, max_seconds);
}

// Carries out the delayed writes whose time has come. No timer does this: Handle and GetGrid call
// it before they look at the spreadsheets, so a write appears to have landed on time.
void FakeGoogle::LandDueWritesLocked() const {
  const FakeClock::time_point now = NowLocked();
  // Kept in arrival order; one that is not yet due may stand before one that is.
  for (auto it = late_writes_.begin(); it != late_writes_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    if (auto sheet = spreadsheets_.find(it->request.spreadsheet_id);
        sheet != spreadsheets_.end()) {
      // Goes straight to ServeSheets, so neither the token nor the quota nor a fault is considered
      // again. The answer is dropped, as its client is long gone. If the spreadsheet no longer
      // exists, the write is discarded.
      ServeSheets(sheet->second, limits_, it->request);
    }
    // erase returns the following entry, so the loop must not advance by itself here.
    it = late_writes_.erase(it);
  }
}

std::vector<RecordedRequest> FakeGoogle::FaultedRequests() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& request : requests_) {
    if (!request.fault.empty()) out.push_back(request);
  }
  return out;
}

std::vector<RecordedRequest> FakeGoogle::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeGoogle::RequestsTo(Endpoint endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& request : requests_) {
    if (request.endpoint == endpoint) out.push_back(request);
  }
  return out;
}

void FakeGoogle::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Works in two halves: everything that reads or changes the fake's state happens under the lock,
// and the sending, with its stalls, happens after it. A stalled connection therefore does not hold
// up other requests.
void FakeGoogle::Handle(const httplib::Request& http_request, httplib::Response& response) {
  RecordedRequest request;
  request.method = http_request.method;
  // The raw target is used because Classify has to see the path undecoded. Without a question
  // mark, substr takes the whole target as the path.
  size_t question = http_request.target.find('?');
  request.raw_path = http_request.target.substr(0, question);
  if (question != std::string::npos) request.raw_query = http_request.target.substr(question + 1);
  request.query = ParseForm(request.raw_query);
  for (const auto& [name, value] : http_request.headers) request.headers.emplace_back(name, value);
  request.body = http_request.body;
  Classify(request);

  RawAnswer answer;
  bool cut = false;
  bool close = false;
  int stall_seconds = 0;
  std::optional<int> retry_after;
  {
    std::lock_guard lock(mutex_);
    LandDueWritesLocked();
    auto found = overrides_.find(request.endpoint);
    // Stays without a fault when an override or the size limit answers, so such requests use up
    // neither a script entry nor any quota.
    Fault fault;
    if (found != overrides_.end() && found->second.times != 0) {
      // Copied before the entry may be erased on the next line.
      answer = found->second.answer;
      if (found->second.times > 0 && --found->second.times == 0) overrides_.erase(found);
    } else if (limits_.max_body_bytes > 0 && request.body.size() > limits_.max_body_bytes) {
      // Checked before anything else, the credentials included.
      answer = InvalidArgument("Request payload size exceeds the limit: " +
                               std::to_string(limits_.max_body_bytes) + " bytes.");
    } else if (fault = NextFaultLocked(request);
               fault.kind != Fault::Kind::kNone && !fault.after_applying) {
      // Refused before anything is carried out (the quota's 429 is one such answer), or kept
      // to land later.
      if (fault.land_after && IsWrite(request)) {
        // The whole request is kept, body included, because it is replayed later by
        // LandDueWritesLocked. Reads are left out, having nothing to land.
        late_writes_.push_back({request, NowLocked() + std::chrono::seconds(*fault.land_after)});
      }
      // Closing and stalling faults need no answer, since nothing will be sent for them.
      if (fault.kind == Fault::Kind::kAnswer) answer = FaultAnswer(fault, request);
    } else if (request.endpoint == Endpoint::kToken) {
      answer = HandleToken(request);
    } else if (request.endpoint == Endpoint::kAuthorize) {
      answer = HandleAuthorize(request);
    } else if (request.endpoint == Endpoint::kRevoke) {
      answer = HandleRevoke(request);
    } else {
      answer = HandleSheets(request);
    }
    if (fault.kind == Fault::Kind::kAnswer) {
      // After applying, the service's answer is lost and this one goes out instead.
      if (fault.after_applying) answer = FaultAnswer(fault, request);
      retry_after = fault.retry_after;
    }
    // A stall differs from a close only in the wait before it, so both take the same way out
    // below.
    close = fault.kind == Fault::Kind::kClose || fault.kind == Fault::Kind::kStall;
    if (fault.kind == Fault::Kind::kStall) stall_seconds = fault.stall_seconds;
    if (answers_to_cut_ > 0) {
      --answers_to_cut_;
      cut = true;
    }
    // operator[] adds a zero entry for an endpoint without a counter. A request that both counters
    // apply to lowers both, yet it is only one cut answer.
    if (int& left = endpoint_answers_to_cut_[request.endpoint]; left > 0) {
      --left;
      cut = true;
    }
    // Settled before the request is recorded, so that the record tells whether the answer went out
    // compressed.
    request.compressed = !close && !answer.body.empty() && !answer.content_type.empty() &&
                         AcceptsGzip(request) && CanGzip();
    requests_.push_back(request);
    // Swapping with an empty string gives the memory back, which clear() need not do. A delayed
    // write is unaffected, as it has its own copy.
    if (!keep_request_bodies_) std::string().swap(requests_.back().body);
  }

  if (close) {
    // A stall sends nothing for its time (or until the fake stops), then ends like a close.
    auto stall_end = std::chrono::steady_clock::now() + std::chrono::seconds(stall_seconds);
    // Sleeps in steps of 20 ms and looks at the server each time, so Stop() is not kept waiting
    // for a long stall to run out.
    while (std::chrono::steady_clock::now() < stall_end && server_->is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Not a byte of answer: the connection ends under the server, whose write then fails.
    CloseConnection(http_request.local_port, http_request.remote_port);
    return;
  }
  response.status = answer.status;
  if (!answer.location.empty()) response.set_header("Location", answer.location);
  if (retry_after) response.set_header("Retry-After", std::to_string(*retry_after));
  if (request.compressed) {
    // Comes before the cut below, so a cut answer is half of the compressed bytes.
    answer.body = Gzip(answer.body);
    response.set_header("Content-Encoding", "gzip");
  }
  if (cut) {
    // Declares the whole length, sends half, then fails the write so httplib drops the
    // connection: the client sees a body that ends early.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    // At least one byte is declared, so an empty body also ends too early: one byte is promised
    // and none is sent.
    size_t declared = std::max<size_t>(body->size(), 1);
    size_t half = body->size() / 2;
    response.set_content_provider(declared,
                                  answer.content_type.empty() ? "text/plain" : answer.content_type,
                                  [body, half](size_t offset, size_t, httplib::DataSink& sink) {
                                    // For a body of 100 bytes, the first call sends bytes 0 to 49
                                    // and the next one, at offset 50, reports failure while 100
                                    // were declared.
                                    if (offset >= half) return false;
                                    sink.write(body->data() + offset, half - offset);
                                    return true;
                                  });
  } else if (answer.content_type.empty() || answer.body.empty()) {
    response.body = std::move(answer.body);
    if (!answer.content_type.empty()) response.set_header("Content-Type", answer.content_type);
  } else {
    // Given with its length, the body goes out as it is: httplib compresses only bodies set
    // whole, and only by Accept-Encoding, where the service also wants "gzip" in User-Agent.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    // The provider runs after Handle has returned, so the lambda shares ownership of the body.
    response.set_content_provider(body->size(), answer.content_type,
                                  [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                    sink.write(body->data() + offset,
                                               std::min(length, body->size() - offset));
                                    return true;
                                  });
  }
}

// Chooses the fault for this request: first from the endpoint's own script, then from the script
// for any endpoint, and last from `flaky_`. A quota refusal can take its place. What was chosen is
// noted in `request.fault`.
Fault FakeGoogle::NextFaultLocked(RecordedRequest& request) {
  if (request.endpoint == Endpoint::kAuthorize || request.endpoint == Endpoint::kUnknown) {
    return Fault::Pass();
  }
  const bool is_write = IsWrite(request);
  // A script's entry is used up only by a request that gets past the quota.
  std::deque<Fault>* script = nullptr;
  if (auto& own = scripted_faults_[request.endpoint]; !own.empty()) {
    script = &own;
  } else if (!scripted_any_.empty()) {
    script = &scripted_any_;
  }
  // The script entry is only looked at here and removed further down, once the quota has let the
  // request through.
  Fault fault = script != nullptr ? script->front() : flaky_.Next(is_write);
  // Only requests that will be carried out, now or later, count against the quota. One that a
  // fault turns away beforehand costs nothing.
  if (fault.kind == Fault::Kind::kNone || fault.after_applying || fault.land_after) {
    int wait = 0;
    if (is_write && !write_quota_.Admit(FakeClock::now() + clock_offset_, wait)) {
      request.fault = "429 write quota";
      Fault refusal = Fault::Error(429);
      // The test for 100 comes first, so a certain outcome takes no draw from `flaky_` and does
      // not shift its later results.
      if (quota_retry_after_percent_ >= 100 ||
          (quota_retry_after_percent_ > 0 && flaky_.Chance(quota_retry_after_percent_))) {
        refusal.retry_after = wait;
      }
      return refusal;
    }
  }
  if (script != nullptr) script->pop_front();
  request.fault = fault.Describe();
  return fault;
}

std::string FakeGoogle::IssueAccessTokenLocked() {
  // The counter also numbers refresh tokens, so the numbers of access tokens may have gaps.
  ++issued_count_;
  return "ya29.fake-" + std::to_string(issued_count_) + "-" + RandomSuffix();
}

// Checks the method, the content type, the client and the grant in that order, and only then
// changes any state. A refused exchange thus uses up neither the code nor its grant.
RawAnswer FakeGoogle::HandleToken(const RecordedRequest& request) {
  if (request.method != "POST") return OAuthError(405, "invalid_request", "Method not allowed");
  std::string content_type = request.Header("Content-Type").value_or("");
  // Only the beginning is compared, so a charset parameter after the type is accepted.
  if (!StartsWithIgnoringCase(content_type, "application/x-www-form-urlencoded")) {
    return OAuthError(400, "invalid_request", "Invalid Content-Type");
  }
  FormFields form = request.Form();
  std::string grant = FormValue(form, "grant_type").value_or("");
  // A service-account assertion authenticates itself; no client goes with it.
  const bool assertion_grant = grant == kJwtBearer;
  bool offline_grant = false;

  // Client authentication: the Basic header when present, else the body parameters.
  std::optional<std::string> authorization = request.Header("Authorization");
  bool client_ok = assertion_grant;
  if (!assertion_grant && authorization && StartsWithIgnoringCase(*authorization, "Basic ")) {
    auto decoded = Base64Decode(std::string_view(*authorization).substr(6));
    if (accept_basic_ && decoded) {
      size_t colon = decoded->find(':');
      if (colon != std::string::npos) {
        auto id = PercentDecode(std::string_view(*decoded).substr(0, colon), true);
        auto secret = PercentDecode(std::string_view(*decoded).substr(colon + 1), true);
        // An id or secret that failed to decode is an empty optional and so does not equal the
        // expected one. Once a Basic header is present, the body parameters are not consulted,
        // even if the header is wrong.
        client_ok = id == client_id_ && secret == client_secret_;
      }
    }
  } else if (auto id = FormValue(form, "client_id"); id && !assertion_grant) {
    client_ok = accept_body_ && *id == client_id_ &&
                FormValue(form, "client_secret").value_or("") == client_secret_;
  }
  if (!client_ok) return OAuthError(401, "invalid_client", "Unauthorized");

  if (assertion_grant) {
    // TokenUrl() names the front when there is one, so the assertion is checked against the
    // address that clients are given.
    auto refusal = CheckJwtAssertion(
        FormValue(form, "assertion").value_or(""), service_accounts_, TokenUrl(), kScope,
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    if (refusal) return OAuthError(400, refusal->error, refusal->description);
  } else if (grant == "authorization_code") {
    std::string code = FormValue(form, "code").value_or("");
    if (auto found = grants_.find(code); found != grants_.end()) {
      // Remembered now because the grant is erased before the refresh token is decided on.
      offline_grant = found->second.offline;
    }
    bool known = auth_codes_.contains(code) || (accept_any_code_ && !code.empty());
    if (!known) return OAuthError(400, "invalid_grant", "Malformed auth code.");
    if (expected_redirect_uri_ && FormValue(form, "redirect_uri") != expected_redirect_uri_) {
      return OAuthError(400, "redirect_uri_mismatch", "Bad Request");
    }
    // Only codes issued by HandleAuthorize have a grant. Their exchange must repeat the redirect
    // address given there and, if a challenge was sent, bring the matching verifier.
    if (auto grant = grants_.find(code); grant != grants_.end()) {
      if (FormValue(form, "redirect_uri") != grant->second.redirect_uri) {
        return OAuthError(400, "redirect_uri_mismatch", "Bad Request");
      }
      if (!grant->second.challenge.empty()) {
        std::optional<std::string> verifier = FormValue(form, "code_verifier");
        if (!verifier) return OAuthError(400, "invalid_request", "Missing code verifier.");
        // S256 is the only method accepted. A challenge sent without a method was stored as
        // "plain" and is refused here.
        if (grant->second.method != "S256" ||
            quillmark::google::PkceChallenge(*verifier) != grant->second.challenge) {
          return OAuthError(400, "invalid_grant", "Invalid code verifier.");
        }
      }
      grants_.erase(grant);
    }
    // Makes the code good for one exchange, unless AcceptAnyAuthCode is on.
    auth_codes_.erase(code);
  } else if (grant == "refresh_token") {
    // A refresh token is not used up: it works again until it is revoked.
    if (!refresh_tokens_.contains(FormValue(form, "refresh_token").value_or(""))) {
      return OAuthError(400, "invalid_grant", "Token has been expired or revoked.");
    }
  } else {
    return OAuthError(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
  }

  const TokenAnswer& shape = token_answer_;
  std::string access_token;
  if (shape.include_access_token) {
    // A fixed token from the configured answer is handed out as it is, and otherwise a fresh one
    // is made. Either way it is added to `access_tokens_`, so HandleSheets will accept it.
    access_token = shape.access_token.empty() ? IssueAccessTokenLocked() : shape.access_token;
    issued_.push_back(access_token);
    access_tokens_.insert(access_token);
  }
  // A service account gets neither a refresh token nor the scope back.
  std::optional<std::string> refresh_token = shape.refresh_token;
  // A new refresh token is made only if the configured answer has none, the code was requested
  // with offline access, and the switch for it is on.
  if (!refresh_token && offline_grant && refresh_for_offline_) {
    refresh_token = "1//fake-refresh-" + std::to_string(++issued_count_) + "-" + RandomSuffix();
  }
  const bool with_refresh = refresh_token && !assertion_grant;
  if (with_refresh) refresh_tokens_.insert(*refresh_token);

  // Members in the order Google writes them.
  std::vector<std::pair<std::string, std::string>> members;
  if (shape.include_access_token) members.emplace_back("access_token", access_token);
  if (shape.expires_in) members.emplace_back("expires_in", *shape.expires_in);
  if (with_refresh) members.emplace_back("refresh_token", *refresh_token);
  if (!assertion_grant) members.emplace_back("scope", kScope);
  members.emplace_back("token_type", shape.token_type);

  std::string body;
  if (shape.format == TokenAnswer::Format::kJson) {
    body = "{";
    for (const auto& [name, value] : members) {
      if (body.size() > 1) body.push_back(',');
      // expires_in goes into the JSON without quotes, so its configured text decides whether it
      // reads as a number or something else.
      body += JsonQuote(name) + ":" + (name == "expires_in" ? value : JsonQuote(value));
    }
    body += "}";
    return Json(200, body);
  }
  for (const auto& [name, value] : members) {
    if (!body.empty()) body.push_back('&');
    body += FormEncode(name) + "=" + FormEncode(value);
  }
  // The two other formats share the same name=value body and differ only in the content type.
  return RawAnswer{200,
                   shape.format == TokenAnswer::Format::kForm ? "application/x-www-form-urlencoded"
                                                              : "text/plain; charset=utf-8",
                   body};
}

// Plays the consent page: approval or denial is immediate, without asking anyone. Problems with
// the method, the client, the response type or a missing redirect address are shown as a page, and
// only later outcomes are sent back by redirect.
RawAnswer FakeGoogle::HandleAuthorize(const RecordedRequest& request) {
  auto page = [](int status, std::string text) {
    return RawAnswer{status, "text/html; charset=utf-8", "<html><body>" + text + "</body></html>",
                     ""};
  };
  if (request.method != "GET") return page(405, "Method not allowed");
  if (request.Query("client_id") != client_id_) return page(401, "invalid_client");
  if (request.Query("response_type") != "code") return page(400, "unsupported_response_type");
  std::optional<std::string> redirect = request.Query("redirect_uri");
  if (!redirect || redirect->empty()) return page(400, "redirect_uri_mismatch");
  std::string location = *redirect + "?state=" + FormEncode(request.Query("state").value_or(""));
  if (deny_authorization_) return RawAnswer{302, "", "", location + "&error=access_denied"};
  std::string code = "4/0Afake-issued-" + std::to_string(issued_codes_.size() + 1) + "-" +
                     RandomSuffix();
  issued_codes_.push_back(code);
  auth_codes_.insert(code);
  // Ties the code to what its exchange must match: the redirect address, the PKCE challenge and
  // its method, and whether offline access was requested.
  grants_[code] = Grant{*redirect, request.Query("code_challenge").value_or(""),
                        request.Query("code_challenge_method").value_or("plain"),
                        request.Query("access_type") == "offline"};
  location += "&code=" + FormEncode(code) + "&scope=" + FormEncode(kScope);
  return RawAnswer{302, "", "", location};
}

void FakeGoogle::IssueRefreshTokensForOfflineAccess(bool on) {
  std::lock_guard lock(mutex_);
  refresh_for_offline_ = on;
}

std::vector<std::string> FakeGoogle::RevokedTokens() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

RawAnswer FakeGoogle::HandleRevoke(const RecordedRequest& request) {
  if (request.method != "POST") return OAuthError(405, "invalid_request", "Method not allowed");
  std::string token = FormValue(request.Form(), "token").value_or("");
  if (token.empty()) return OAuthError(400, "invalid_request", "Missing required parameter: token");
  // The sum, unlike `||`, evaluates both sides, so the token is removed from both sets. Access
  // tokens obtained with a revoked refresh token stay valid.
  const bool known = refresh_tokens_.erase(token) + access_tokens_.erase(token) > 0;
  if (!known) return OAuthError(400, "invalid_token", "Token expired or revoked");
  revoked_.push_back(token);
  return Json(200, "{}");
}

RawAnswer FakeGoogle::HandleSheets(const RecordedRequest& request) {
  // An unknown path is answered with 404 before the credentials are looked at. For known paths a
  // bad token gives 401, even if the spreadsheet does not exist either.
  if (request.endpoint == Endpoint::kUnknown) {
    return GoogleError(404, "Requested entity was not found.", "NOT_FOUND");
  }
  std::optional<std::string> authorization = request.Header("Authorization");
  if (!authorization || !StartsWithIgnoringCase(*authorization, "Bearer ") ||
      !access_tokens_.contains(authorization->substr(7))) {
    return GoogleError(401, kUnauthenticated, "UNAUTHENTICATED");
  }
  auto found = spreadsheets_.find(request.spreadsheet_id);
  if (found == spreadsheets_.end()) {
    return GoogleError(404, "Requested entity was not found.", "NOT_FOUND");
  }
  return ServeSheets(found->second, limits_, request);
}

// Carries out one classified request on one spreadsheet, using nothing but its arguments. This
// lets HandleSheets and LandDueWritesLocked share it, so a delayed write behaves like a prompt
// one.
RawAnswer FakeGoogle::ServeSheets(Spreadsheet& sheet, const ServiceLimits& limits,
                                  const RecordedRequest& request) {
  const std::string id_json = JsonQuote(sheet.id);
  if (request.endpoint == Endpoint::kSpreadsheetGet) {
    auto body = SpreadsheetJson(sheet, request.Query("fields"));
    if (!body) return InvalidArgument(body.error());
    return Json(200, *body);
  }
  if (request.endpoint == Endpoint::kBatchUpdate) {
    auto applied = ApplyBatchUpdate(sheet, request.body, limits.max_workbook_cells);
    if (!applied) return InvalidArgument(applied.error());
    std::string replies;
    // Each request gets one empty reply, so two applied requests give "{},{}".
    for (size_t i = 0; i < *applied; ++i) replies += i == 0 ? "{}" : ",{}";
    return Json(200, "{\"spreadsheetId\":" + id_json + ",\"replies\":[" + replies + "]}");
  }
  // Needed only from here on, since the two endpoints above address the whole spreadsheet and
  // carry no range.
  std::optional<GridRange> range = ParseA1Range(sheet, request.range);
  if (!range) return InvalidArgument("Unable to parse range: " + request.range);

  switch (request.endpoint) {
    case Endpoint::kValuesGet: {
      // Zero is the first name in each list below, so it serves as the default when the parameter
      // is absent.
      size_t value_render = 0, date_time_render = 0;
      if (auto refused = EnumQuery(request, "valueRenderOption", "value_render_option",
                                   "ValueRenderOption",
                                   {"FORMATTED_VALUE", "UNFORMATTED_VALUE", "FORMULA"},
                                   value_render)) {
        return *refused;
      }
      if (auto refused = EnumQuery(request, "dateTimeRenderOption", "date_time_render_option",
                                   "DateTimeRenderOption", {"SERIAL_NUMBER", "FORMATTED_STRING"},
                                   date_time_render)) {
        return *refused;
      }
      std::string body =
          "{\"range\":" + JsonQuote(FormatRange(sheet, *range)) + ",\"majorDimension\":\"ROWS\"";
      auto rendered = RenderRange(sheet, *range, static_cast<ValueRender>(value_render),
                                  static_cast<DateTimeRender>(date_time_render));
      if (!rendered.empty()) body += ",\"values\":" + RenderedJson(rendered);
      return Json(200, body + "}");
    }
    case Endpoint::kValuesAppend: {
      std::string option = request.Query("valueInputOption").value_or("");
      if (auto refused = InputOptionRefusal(option)) return *refused;
      size_t insert = 0;
      if (auto refused = EnumQuery(request, "insertDataOption", "insert_data_option",
                                   "InsertDataOption", {"OVERWRITE", "INSERT_ROWS"}, insert)) {
        return *refused;
      }
      AppendGrid rows;
      if (auto error = ParseValueRange(request.body, limits.max_cell_characters, rows)) {
        return InvalidArgument(*error);
      }
      if (limits.max_workbook_cells > 0 && !rows.empty()) {
        // The grid grows to hold the rows; a workbook past the limit refuses the whole append.
        const Tab& tab = sheet.tabs[range->tab];
        const AppendPlace place = FindAppendPlace(sheet, *range);
        size_t widest = 0;
        for (const auto& row : rows) widest = std::max(widest, row.size());
        // `place.row` is a zero-based index, so adding the number of rows gives the row count
        // needed. Five rows placed at row 998 of a 1000-row tab need max(1000, 1003) = 1003.
        int64_t rows_after =
            std::max<int64_t>(tab.row_count, place.row + static_cast<int64_t>(rows.size()));
        int64_t columns_after =
            std::max<int64_t>(tab.column_count, place.column + static_cast<int64_t>(widest));
        // Swaps this tab's old area for its new one in the workbook's total. The append is refused
        // before anything is written.
        int64_t cells_after =
            WorkbookCells(sheet) - tab.row_count * tab.column_count + rows_after * columns_after;
        if (cells_after > limits.max_workbook_cells) {
          return InvalidArgument(
              "This action would increase the number of cells in the workbook above the limit "
              "of " +
              std::to_string(limits.max_workbook_cells) + " cells.");
        }
      }
      AppendOutcome outcome =
          AppendRows(sheet, *range, rows, option == "USER_ENTERED", insert == 1);
      std::string body = "{\"spreadsheetId\":" + id_json;
      if (!outcome.table_range.empty()) body += ",\"tableRange\":" + JsonQuote(outcome.table_range);
      return Json(200, body + ",\"updates\":" + UpdatesJson(id_json, outcome) + "}");
    }
    case Endpoint::kValuesUpdate: {
      std::string option = request.Query("valueInputOption").value_or("");
      if (auto refused = InputOptionRefusal(option)) return *refused;
      AppendGrid rows;
      std::string body_range;
      if (auto error =
              ParseValueRange(request.body, limits.max_cell_characters, rows, &body_range)) {
        return InvalidArgument(*error);
      }
      if (!body_range.empty()) {
        std::optional<GridRange> named = ParseA1Range(sheet, body_range);
        // The range in the body is optional. Both are compared in the form FormatRange gives them,
        // so different spellings of the same range agree.
        if (!named || FormatRange(sheet, *named) != FormatRange(sheet, *range)) {
          return InvalidArgument("Requested range (" + request.range +
                                 ") and the range of the values (" + body_range +
                                 ") must be the same.");
        }
      }
      auto outcome = UpdateCells(sheet, *range, rows, option == "USER_ENTERED");
      if (!outcome) return InvalidArgument(outcome.error());
      return Json(200, UpdatesJson(id_json, *outcome));
    }
    case Endpoint::kValuesClear: {
      ClearRange(sheet, *range);
      return Json(200, "{\"spreadsheetId\":" + id_json +
                           ",\"clearedRange\":" + JsonQuote(FormatRange(sheet, *range)) + "}");
    }
    default:
      return GoogleError(404, "Requested entity was not found.", "NOT_FOUND");
  }
}

}  // namespace fake_google
