// A local stand-in for Google's OAuth 2.0 token endpoint and the Sheets API v4 endpoints a run
// meets (values.get, values.append, values.update, values.clear, spreadsheets.get and the grid
// requests of spreadsheets.batchUpdate), served over plain HTTP on 127.0.0.1 from a background
// thread, or through an HTTP/2 TLS front (see tls_front.h). Spreadsheets live in memory, so
// what a run uploads can be read back. Every request is recorded for assertions. All methods
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_google/oauth_text.h"
#include "fake_google/service_faults.h"
#include "fake_google/spreadsheet_model.h"
#include "fake_google/tls_front.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fake_google {

enum class Endpoint {
  kToken,
  kValuesGet,
  kValuesAppend,
  kValuesClear,
  kValuesUpdate,    // PUT .../values/{range}
  kSpreadsheetGet,  // GET /v4/spreadsheets/{id}
  kBatchUpdate,     // POST /v4/spreadsheets/{id}:batchUpdate
  kAuthorize,
  kUnknown,
  kRevoke,  // POST /revoke
};

struct RecordedRequest {
  Endpoint endpoint = Endpoint::kUnknown;
  std::string method;
  // The path exactly as it arrived, percent-encoding included ("/v4/spreadsheets/x/values/
  // Sheet1%21A%3AC"), and without the query.
  std::string raw_path;
  std::string raw_query;
  FormFields query;  // decoded, in arrival order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For the Sheets endpoints: the decoded spreadsheet id and range.
  std::string spreadsheet_id;
  std::string range;
  // The fault played on this request ("503 after applying", "closed before applying", "429
  // write quota"); empty when it was served as usual.
  std::string fault;
  // The answer's body went out gzip-compressed.
  bool compressed = false;

  // The first header of that name (any letter case), nullopt when missing.
  std::optional<std::string> Header(std::string_view name) const;
  std::optional<std::string> Query(std::string_view name) const;
  // The body read as a form (token requests).
  FormFields Form() const;
};

// A canned answer that replaces what the fake would have answered.
struct RawAnswer {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::string location = {};  // a "Location" header when not empty
};

// What the token endpoint answers to a request it accepts.
// The limits the real service enforces; each may be changed per test. 0 lifts a limit.
struct ServiceLimits {
  // Bytes of one request body.
  size_t max_body_bytes = 10'485'760;
  // Characters (not bytes) of one cell's text in an append.
  size_t max_cell_characters = 50'000;
  // Cells of all tabs' grids of one workbook, each tab counted as rows x columns.
  int64_t max_workbook_cells = 10'000'000;
};

struct TokenAnswer {
  enum class Format { kJson, kForm, kTextPlainForm };
  Format format = Format::kJson;
  // Issued access token; empty issues a fresh generated one ("ya29.fake-N-...").
  std::string access_token;
  bool include_access_token = true;
  std::string token_type = "Bearer";
  // Sent only when set.
  std::optional<std::string> refresh_token;
  // The literal value text of expires_in (a JSON number, "null", "1e3", or any form value);
  // left out when nullopt.
  std::optional<std::string> expires_in = "3599";
};

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // Binds 127.0.0.1 on a port the system chooses and serves from a background thread, and
  // starts the HTTP/2 TLS front when one is set. Returns false when the socket cannot be bound
  // or the front cannot start. Settings may be changed before and after.
  bool Start();
  // Stops serving and joins the thread. Called by the destructor.
  void Stop();

  // "http://127.0.0.1:PORT/" ("https://127.0.0.1:PORT/" through a front): the Sheets service
  // root; the token endpoint is TokenUrl(). The authorization endpoint AuthUrl(), which only a
  // browser visits, is always served plainly.
  std::string BaseUrl() const;
  std::string TokenUrl() const;
  std::string AuthUrl() const;
  // The plain HTTP port the service itself listens on.
  int port() const { return port_; }

  // Serves through an HTTP/2 TLS front with this setup (before Start only); nullopt serves
  // plainly. A fake that is told neither takes the process-wide choice below.
  void ServeThroughFront(std::optional<FrontSetup> setup);
  // The process-wide choice for fakes started afterwards (the e2e harness's switch).
  static void ServeAllThroughFront(std::optional<FrontSetup> setup);
  static std::optional<FrontSetup> AllThroughFront();
  // True when this fake is reached through a front.
  bool through_front() const { return front_ != nullptr; }
  // The front's access log (TlsFront::access_log); empty without a front.
  std::string FrontAccessLog() const { return front_ ? front_->access_log() : std::string(); }

  // Off closes each connection after one answer; on (the default) keeps it for up to 100
  // requests. Before Start only.
  void SetKeepAlive(bool on);

  // Whether the requests recorded keep their bodies: on (the default) for tests that look at
  // them; off for a service that runs long and is sent hundreds of megabytes.
  void KeepRequestBodies(bool on);

  // --- Token endpoint -----------------------------------------------------------------------

  // The client the endpoint knows; anything else is refused with 401 invalid_client.
  void SetClient(std::string client_id, std::string client_secret);
  // Which client authentication styles are accepted: the "Authorization: Basic" header and the
  // client_id/client_secret body parameters. Both by default.
  void AcceptClientAuth(bool basic_header, bool body_params);
  // Authorization codes accepted once each by grant_type=authorization_code.
  void AddAuthCode(std::string code);
  // Accepts every non-empty code (for the sandbox, where codes come from a real browser).
  void AcceptAnyAuthCode(bool on);
  // The authorization endpoint (a browser's GET of the authorization address) consents at once:
  // it answers 302 to the redirect_uri with state, a fresh code bound to that redirect_uri and
  // to the code_challenge, and the scope. With `deny` it answers with error=access_denied
  // instead. The exchange of a bound code must name the same redirect_uri and, when a
  // challenge was given, a code_verifier whose S256 challenge matches (else 400).
  void DenyAuthorization(bool deny);
  // Codes the authorization endpoint issued, oldest first.
  std::vector<std::string> IssuedAuthCodes() const;
  // When set, the code exchange must name this redirect_uri (else 400 redirect_uri_mismatch).
  void ExpectRedirectUri(std::optional<std::string> uri);
  // Refresh tokens accepted by grant_type=refresh_token; issued ones are added too.
  void AddRefreshToken(std::string token);
  // A service account whose assertions (grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer)
  // are checked against this PEM public key. An accepted assertion gets an access token in the
  // shape of SetTokenAnswer, without refresh token or scope.
  void AddServiceAccount(std::string client_email, std::string public_key_pem);
  void SetTokenAnswer(TokenAnswer answer);
  // On: the exchange of a code whose authorization asked for offline access
  // (access_type=offline) issues a fresh refresh token, as Google does, when the token answer
  // names none. Off by default.
  void IssueRefreshTokensForOfflineAccess(bool on);
  // The revocation endpoint (POST /revoke, form field "token"): a known refresh or access
  // token is forgotten and answered 200; any other is answered 400 invalid_token.
  // Tokens revoked there so far, oldest first.
  std::vector<std::string> RevokedTokens() const;
  // Access tokens issued so far, oldest first.
  std::vector<std::string> IssuedAccessTokens() const;

  // --- Sheets endpoints ---------------------------------------------------------------------

  // Bearer tokens the Sheets endpoints accept, besides the issued ones.
  void AddAccessToken(std::string token);
  void RevokeAccessToken(const std::string& token);
  // Creates a spreadsheet with these tabs (the first is the default tab of ranges without one).
  void AddSpreadsheet(std::string id, std::vector<std::string> tabs = {"Sheet1"});
  void AddTab(const std::string& id, std::string tab);
  // Replaces a tab's cells; the tab is created when missing.
  void SetGrid(const std::string& id, const std::string& tab, Grid grid);
  // A tab's cells as written (a formula as its text), trailing empty cells and rows left out;
  // nullopt for an unknown tab. Writes whose late landing is due are carried out first.
  std::optional<Grid> GetGrid(const std::string& id, const std::string& tab) const;

  // The limits checked on every request (the defaults are the real service's).
  void SetLimits(ServiceLimits limits);
  ServiceLimits limits() const;

  // --- Fault injection ----------------------------------------------------------------------

  // The next `times` requests to `endpoint` (every one when times < 0) get `answer` in place
  // of the real one, before any checking; the state is left unchanged.
  void Override(Endpoint endpoint, RawAnswer answer, int times = -1);
  void ClearOverride(Endpoint endpoint);
  // The next `count` answers, of any endpoint, send their headers and half of the body, then
  // close the connection.
  void CutNextAnswers(int count);
  // The same for the next `count` answers of `endpoint` only.
  void CutNextAnswersTo(Endpoint endpoint, int count);

  // --- The service's bad moments, played --------------------------------------------------
  // Faults reach the token endpoint and the Sheets endpoints, never the authorization page.
  // For each request the first of these that has something to say decides: Override and the
  // cuts above, then its endpoint's script, the script of any endpoint, the flaky draw; the
  // write quota is checked before a write (clear, append, update, batchUpdate) is carried out,
  // and a write it refuses leaves the scripts as they were. A write whose fault lands it late
  // (Fault::LandLate, Fault::ErrorThenLandLate) is kept and carried out once its time on the
  // fake's clock has come: checked before each later request is served and in GetGrid.

  // The next requests to `endpoint` meet these faults, one request each, in order, after any
  // scripted before (Fault::Pass() lets one through), e.g. "the next append is carried out,
  // then answered 503": ScriptFaults(Endpoint::kValuesAppend, {Fault::ErrorAfterApplying(503)}).
  void ScriptFaults(Endpoint endpoint, std::vector<Fault> faults);
  // The same for the next requests of any endpoint; an endpoint's own script goes first.
  void ScriptFaultsOnAny(std::vector<Fault> faults);
  // Forgets every scripted fault not yet played.
  void ClearScriptedFaults();
  // At most `per_minute` writes (clears, appends, updates, batchUpdates) in any 60 seconds of
  // the fake's clock; a write past it is answered 429 with Google's quota body and not carried
  // out. 0 (the default) lifts the quota. `retry_after_percent` of those answers carry
  // Retry-After: the whole seconds until a write is admitted again.
  void SetWriteQuota(int per_minute, int retry_after_percent = 0);
  // Forgets the writes counted so far: the quota's window starts afresh.
  void ForgetWrites();
  // Moves the fake's clock on, so the quota's window passes and late writes come due without
  // waiting.
  void AdvanceClock(std::chrono::seconds by);
  // A `rate` share of requests (0 to 1) fail, drawn from `seed`: 500, 502 or 503 answers
  // (some 503 with Retry-After) and connections closed without an answer, before or (writes
  // only) after the request was carried out; some 502 and 503 answers are the front end's HTML
  // page. 0 turns it off.
  void SetFlaky(double rate, uint64_t seed);
  // `percent` of the flaky draw's faults that lose a write's answer (a connection closed, a
  // 502) land 1 to `max_seconds` seconds later instead of at once. Off (0) by default.
  void SetLateLandings(int percent, int max_seconds);

  // --- Records ------------------------------------------------------------------------------

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(Endpoint endpoint) const;
  // The recorded requests that met a fault.
  std::vector<RecordedRequest> FaultedRequests() const;
  void ClearRequests();

 private:
  struct OverrideEntry {
    RawAnswer answer;
    int times;
  };

  // A write kept to be carried out at `due` on the fake's clock.
  struct LateWrite {
    RecordedRequest request;
    FakeClock::time_point due;
  };

  void Handle(const httplib::Request& request, httplib::Response& response);
  RawAnswer HandleToken(const RecordedRequest& request);
  RawAnswer HandleAuthorize(const RecordedRequest& request);
  RawAnswer HandleSheets(const RecordedRequest& request);
  RawAnswer HandleRevoke(const RecordedRequest& request);
  // Carries out an authorized Sheets request on its workbook and answers it.
  static RawAnswer ServeSheets(Spreadsheet& sheet, const ServiceLimits& limits,
                               const RecordedRequest& request);
  // Carries out the late writes that are due, oldest first.
  void LandDueWritesLocked() const;
  FakeClock::time_point NowLocked() const { return FakeClock::now() + clock_offset_; }
  std::string IssueAccessTokenLocked();
  // The scripted or drawn fault of a request, or the quota's refusal; kNone to serve it.
  // Notes in `request.fault` what was chosen.
  Fault NextFaultLocked(RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::optional<std::optional<FrontSetup>> front_setup_;  // unset: the process-wide choice
  std::unique_ptr<TlsFront> front_;

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  bool keep_request_bodies_ = true;
  std::string client_id_ = "123456-fake.apps.googleusercontent.com";
  std::string client_secret_ = "GOCSPX-fake-client-secret";
  bool accept_basic_ = true;
  bool accept_body_ = true;
  std::set<std::string> auth_codes_;
  bool accept_any_code_ = false;
  std::optional<std::string> expected_redirect_uri_;
  struct Grant {
    std::string redirect_uri, challenge, method;
    bool offline = false;
  };
  std::map<std::string, Grant> grants_;  // by code
  std::vector<std::string> issued_codes_;
  bool deny_authorization_ = false;
  std::set<std::string> refresh_tokens_;
  std::map<std::string, std::string> service_accounts_;  // public key by address
  TokenAnswer token_answer_;
  bool refresh_for_offline_ = false;
  std::vector<std::string> revoked_;
  std::vector<std::string> issued_;
  std::set<std::string> access_tokens_;
  // Mutable: reading a grid first lands the late writes that are due.
  mutable std::map<std::string, Spreadsheet> spreadsheets_;
  mutable std::vector<LateWrite> late_writes_;
  ServiceLimits limits_;
  std::map<Endpoint, OverrideEntry> overrides_;
  int answers_to_cut_ = 0;
  std::map<Endpoint, int> endpoint_answers_to_cut_;
  int issued_count_ = 0;
  std::map<Endpoint, std::deque<Fault>> scripted_faults_;
  std::deque<Fault> scripted_any_;
  WriteQuota write_quota_;
  int quota_retry_after_percent_ = 0;
  FakeClock::duration clock_offset_{};
  FlakyFaults flaky_;
};

}  // namespace fake_google
