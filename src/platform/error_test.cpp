// The kind each main source of errors gives its failures, so that callers can act on the kind
// and never need to read the message.
#include "platform/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "google/oauth2.h"
#include "google/sheets.h"
#include "google/token_cache.h"
#include "google/values_json.h"
#include "platform/base64.h"
#include "platform/csv.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/timefmt.h"
#include "platform/url.h"

namespace quillmark {
namespace {

// The table reaches across the layers on purpose: it pins the kind at every place one is born.
using namespace google;  // NOLINT(build/namespaces)

// The error of a failed result, or a note that it did not fail.
template <typename T>
Error ErrorOf(const Result<T>& result) {
  // No row below wants kOther, so an operation that succeeds by mistake shows up as a kind
  // mismatch, with this note as its message.
  if (result) return Error{"(did not fail)", ErrorKind::kOther};
  return result.error();
}

// Each row provokes one failure through the real function and names the kind it must carry. The
// calls sit in lambdas, so building the table runs none of them; the loop at the end does.
TEST(ErrorKinds, WhereErrorsAreBorn) {
  struct Case {
    std::string_view name;
    // Returns a plain Error, not a Result, so that operations with different value types fit in
    // one table.
    std::function<Error()> fail;
    ErrorKind want;
  };
  // The size row reads this source file with a limit of 16 bytes: fstat reports more, so it is
  // turned down before any read. It needs the source at its compiled path when the test runs, or
  // the kind would be kNotFound. The closed descriptor is -1: write sets EBADF, and ErrnoKind
  // turns every errno but ENOENT into kIo.
  const Case kCases[] = {
      {"file: missing", [] { return ErrorOf(ReadWholeFile("/nonexistent-quillmark/x.csv")); },
       ErrorKind::kNotFound},
      {"file: a folder where a file should be", [] { return ErrorOf(ReadRegularFile("/", 1024)); },
       ErrorKind::kInvalidArgument},
      {"file: larger than allowed", [] { return ErrorOf(ReadRegularFile(__FILE__, 16)); },
       ErrorKind::kInvalidArgument},
      {"file: write to a closed descriptor", [] { return ErrorOf(WriteAll(-1, "x", "out")); },
       ErrorKind::kIo},
      {"process: program missing",
       [] { return ErrorOf(NewProcessRunner()->Run({"quillmark-no-such-program"})); },
       ErrorKind::kNotFound},
      {"process: no command", [] { return ErrorOf(NewProcessRunner()->Run({})); },
       ErrorKind::kInvalidArgument},
      {"http: nobody listening",
       [] {
         // The row counts on nothing listening on port 1 of this machine: the connection is
         // refused, so no request goes out and the kind is kNotSent, not the wider kTransport.
         HttpRequest request;
         request.url = "http://127.0.0.1:1/";
         return ErrorOf(NewCurlHttpClient()->Do(request));
       },
       ErrorKind::kNotSent},
      {"sheets: error status", [] { return AnswerError(HttpResponse{403, "403", "", "{}", ""}); },
       ErrorKind::kRefused},
      {"sheets: append answer not JSON", [] { return ErrorOf(ParseAppendUpdates("<html>")); },
       ErrorKind::kCorrupt},
      {"sheets: clear answer not an object", [] { return ErrorOf(ParseClearAnswer("[]")); },
       ErrorKind::kCorrupt},
      {"values answer not JSON", [] { return ErrorOf(ParseValuesAnswer("<html>")); },
       ErrorKind::kCorrupt},
      {"oauth2: client secrets not JSON",
       [] { return ErrorOf(ConfigFromJson("nope", {}, "QUILLMARK_CREDENTIALS")); },
       ErrorKind::kCorrupt},
      {"oauth2: no client in the secrets",
       [] { return ErrorOf(ConfigFromJson("{}", {}, "QUILLMARK_CREDENTIALS")); },
       ErrorKind::kInvalidArgument},
      {"oauth2: token answer without a token",
       [] { return ErrorOf(ParseTokenResponse("application/json", "{}", Time{})); },
       ErrorKind::kCorrupt},
      {"oauth2: token expired, nothing to renew it with",
       [] {
         // Locals are destroyed in reverse order, so the client and the endpoint go before the
         // clock and the HTTP client they were built with.
         auto http = NewCurlHttpClient();
         SystemClock clock;
         TokenEndpoint endpoint(*http, clock);
         AuthorizedHttpClient client(*http, endpoint, clock, OAuthClientConfig{}, OAuthToken{});
         HttpRequest request;
         // The same address gives kNotSent in the row for a missing listener, so kExpired here
         // shows that the token stopped the request, not the connection.
         request.url = "http://127.0.0.1:1/";
         return ErrorOf(client.Do(request));
       },
       ErrorKind::kExpired},
      {"csv: a quote in a bare field", [] { return ErrorOf(ReadCsv("a,b\"c\n")); },
       ErrorKind::kCorrupt},
      {"csv: records of different lengths", [] { return ErrorOf(ReadCsv("a,b\nc\n")); },
       ErrorKind::kCorrupt},
      {"token file: not JSON",
       [] {
         OAuthToken token;
         Status status = DecodeTokenFile("nope", token);
         // The short form leaves the kind at its default, kOther, which matches what ErrorOf gives
         // for a success.
         return status ? Error{"(did not fail)"} : status.error();
       },
       ErrorKind::kCorrupt},
      {"token file: missing",
       [] { return ErrorOf(ReadTokenFile("/nonexistent-quillmark/token.json")); },
       ErrorKind::kNotFound},
      {"base64: not base64", [] { return ErrorOf(DecodeBase64("!!!")); }, ErrorKind::kCorrupt},
      {"url: bad escape", [] { return ErrorOf(PathUnescape("%zz")); }, ErrorKind::kCorrupt},
      {"time: not a time", [] { return ErrorOf(ParseRfc3339("yesterday")); }, ErrorKind::kCorrupt},
  };
  for (const auto& c : kCases) {
    Error error = c.fail();
    // Comparing names makes a mismatch print as "corrupt" against "I/O" instead of bare numbers.
    // It is as strict as comparing kinds only while each kind has a name of its own. EXPECT lets
    // the remaining rows run after a mismatch.
    EXPECT_EQ(ErrorKindName(error.kind), ErrorKindName(c.want)) << c.name << ": " << error.message;
  }
}

// An error made without a kind has the default one, so that the many places that only pass a
// message on stay as they are.
TEST(ErrorKinds, DefaultKind) {
  EXPECT_EQ(Error{"x"}.kind, ErrorKind::kOther);
  Status failed = Fail("x");
  EXPECT_EQ(failed.error().kind, ErrorKind::kOther);
  // Fail takes the kind first, while Error stores the message first; the two checks below would
  // catch a mix-up between them.
  Status refused = Fail(ErrorKind::kRefused, "x");
  EXPECT_EQ(refused.error().kind, ErrorKind::kRefused);
  EXPECT_EQ(refused.error().message, "x");
}

}  // namespace
}  // namespace quillmark
